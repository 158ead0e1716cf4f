#include "api/room_routes.h"

#include <functional>
#include <stop_token>
#include <vector>

#include "accounts/conn.h"
#include "api/conv_routes.h"
#include "api/frame.h"
#include "core/app.h"
#include "messages/rooms.h"

namespace velkin {

namespace {

Result<void> join(App&, Conn& conn, const convReq& r) {
    return conn.rooms().joinFromUser(r.JID, r.Nick, r.Password, r.Save ? Rooms::SaveRoom::yes : Rooms::SaveRoom::no);
}

Result<void> notify(App&, Conn& conn, const convReq& r) { return conn.rooms().setAlertLevel(r.JID, r.Notify); }

Result<void> forget(App&, Conn& conn, const convReq& r) { return conn.rooms().forget(r.JID); }

// What the subject, invitation and nick routes read; keys matched ignoring case like every body.
struct roomReq {
    std::string Account;
    std::string JID;
    std::string Text;
    std::string Who;
};
Result<void> fromJson(const JsonObjectReader& in, roomReq& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("text", v.Text),
                     jsonField("who", v.Who));
}

// What the room browsing routes read.
struct roomQueryReq {
    std::string Account;
    std::string Service;
    std::vector<std::string> JIDs;
};
Result<void> fromJson(const JsonObjectReader& in, roomQueryReq& v) {
    return in.fields(jsonField("account", v.Account), jsonField("service", v.Service), jsonField("jids", v.JIDs));
}

// The joined-room changes: decode, find the connection, run; the operation's error or
// {"ok":true}. The room checks (joined, nick, invitee) are the Rooms feature's.
using roomOperation = std::function<Result<void>(App& app, const roomReq& request)>;
handler roomRoute(std::shared_ptr<Host> host, roomOperation operation) {
    return [host = std::move(host), operation = std::move(operation)](HttpRequest& request) -> Result<ApiValue> {
        auto app = callerApp(*host, request);
        if (!app) return std::unexpected(app.error());
        auto req = body<roomReq>(request);
        if (!req) return std::unexpected(req.error());
        if (auto conn = mustLiveConn(**app, req->Account); !conn) return std::unexpected(conn.error());
        if (auto done = operation(**app, *req); !done) return std::unexpected(done.error());
        return ApiValue();
    };
}

// The browsing queries go to the server, so they need the account online; asking while it
// connects would only wait for a time-out and blame the service.
using roomQueryOperation = std::function<Result<ApiValue>(App& app, const roomQueryReq& request)>;
handler roomQuery(std::shared_ptr<Host> host, roomQueryOperation operation) {
    return [host = std::move(host), operation = std::move(operation)](HttpRequest& request) -> Result<ApiValue> {
        auto app = callerApp(*host, request);
        if (!app) return std::unexpected(app.error());
        auto req = body<roomQueryReq>(request);
        if (!req) return std::unexpected(req.error());
        auto conn = mustLiveConn(**app, req->Account);
        if (!conn) return std::unexpected(conn.error());
        if ((*conn)->stateNow() != stateOnline) return fail("connect this account first");
        return operation(**app, *req);
    };
}

template <class T>
Result<ApiValue> listAnswer(Result<std::vector<T>> list) {
    if (!list) return std::unexpected(std::move(list.error()));
    return ApiValue(*list);
}

}  // namespace

void registerRoomRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/rooms/join", wrap(convRoute(host, join)));
    router.handle("POST /api/rooms/notify", wrap(convRoute(host, notify)));
    router.handle("POST /api/rooms/forget", wrap(convRoute(host, forget)));
    router.handle("POST /api/rooms/topic", wrap(roomRoute(host, [](App& app, const roomReq& r) {
                      return app.SetTopic(r.Account, r.JID, r.Text);
                  })));
    router.handle("POST /api/rooms/invite", wrap(roomRoute(host, [](App& app, const roomReq& r) {
                      return app.Invite(r.Account, r.JID, r.Who, r.Text);
                  })));
    router.handle("POST /api/rooms/nick", wrap(roomRoute(host, [](App& app, const roomReq& r) {
                      return app.ChangeNick(r.Account, r.JID, r.Text);
                  })));
    router.handle("POST /api/rooms/services", wrap(roomQuery(host, [](App& app, const roomQueryReq& r) {
                      return listAnswer(app.RoomServices(r.Account));
                  })));
    router.handle("POST /api/rooms/list", wrap(roomQuery(host, [](App& app, const roomQueryReq& r) {
                      return listAnswer(app.RoomList(r.Account, r.Service));
                  })));
    // Every entry carries its own error, so the call as a whole succeeds once the account is
    // online. The HTTP layer gives no sign of a client that went away; each room query is
    // bounded by its own time-out instead.
    router.handle("POST /api/rooms/info", wrap(roomQuery(host, [](App& app, const roomQueryReq& r) {
                      return listAnswer(app.RoomInfos(r.Account, std::stop_token{}, r.JIDs));
                  })));
}

}  // namespace velkin
