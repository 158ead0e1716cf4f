#include "api/room_routes.h"

#include <functional>
#include <stop_token>
#include <vector>

#include "accounts/conn.h"
#include "api/conv_routes.h"
#include "api/frame.h"
#include "api/route.h"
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

// The browsing queries go to the server, so they need the account online; asking while it
// connects would only wait for a time-out and blame the service.
template <class Work>
HttpHandler roomQuery(std::shared_ptr<Host> host, Work work) {
    return accountRoute<roomQueryReq>(
        std::move(host), [work = std::move(work)](App&, Conn& c, const roomQueryReq& r) -> Result<ApiValue> {
            if (c.stateNow() != ConnState::online) return fail("connect this account first");
            return work(c, r);
        });
}

template <class T>
Result<ApiValue> listAnswer(Result<std::vector<T>> list) {
    if (!list) return std::unexpected(std::move(list.error()));
    return ApiValue(*list);
}

}  // namespace

void registerRoomRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/rooms/join", accountRoute<convReq>(host, join));
    router.handle("POST /api/rooms/notify", accountRoute<convReq>(host, notify));
    router.handle("POST /api/rooms/forget", accountRoute<convReq>(host, forget));
    // The room checks (joined, nick, invitee) are the Rooms feature's.
    router.handle("POST /api/rooms/topic", accountRoute<roomReq>(host, [](App&, Conn& c, const roomReq& r) {
                      return c.rooms().setTopic(r.JID, r.Text);
                  }));
    router.handle("POST /api/rooms/invite", accountRoute<roomReq>(host, [](App&, Conn& c, const roomReq& r) {
                      return c.rooms().invite(r.JID, r.Who, r.Text);
                  }));
    router.handle("POST /api/rooms/nick", accountRoute<roomReq>(host, [](App&, Conn& c, const roomReq& r) {
                      return c.rooms().changeNick(r.JID, r.Text);
                  }));
    router.handle("POST /api/rooms/services", roomQuery(host, [](Conn& c, const roomQueryReq&) {
                      return listAnswer(c.rooms().services());
                  }));
    router.handle("POST /api/rooms/list", roomQuery(host, [](Conn& c, const roomQueryReq& r) {
                      return listAnswer(c.rooms().list(r.Service));
                  }));
    // Every entry carries its own error, so the call as a whole succeeds once the account is
    // online. The HTTP layer gives no sign of a client that went away; each room query is
    // bounded by its own time-out instead.
    router.handle("POST /api/rooms/info", roomQuery(host, [](Conn& c, const roomQueryReq& r) {
                      return Result<ApiValue>(ApiValue(c.rooms().infos(std::stop_token{}, r.JIDs)));
                  }));
}

}  // namespace velkin
