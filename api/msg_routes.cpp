#include "api/msg_routes.h"

#include "accounts/conn.h"
#include "api/conv_routes.h"
#include "core/app.h"
#include "messages/msg_ext.h"

namespace velkin {

namespace {

// The longest text an action may carry, in bytes.
constexpr std::size_t maxActionBody = 20000;

struct ActionRequest {
    std::string Account;
    std::string JID;
    std::string Action;
    std::string UID;
    std::string Body;
    std::string Emoji;
};
Result<void> fromJson(const JsonObjectReader& in, ActionRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("action", v.Action),
                     jsonField("uid", v.UID), jsonField("body", v.Body), jsonField("emoji", v.Emoji));
}

struct ForgetRequest {
    std::string Account;
    std::string JID;
    std::string UID;
    bool Hide = false;
};
Result<void> fromJson(const JsonObjectReader& in, ForgetRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("uid", v.UID),
                     jsonField("hide", v.Hide));
}

}  // namespace

void registerMsgRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/msg/action", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      auto app = callerApp(*host, request);
                      if (!app) return std::unexpected(app.error());
                      auto req = body<ActionRequest>(request);
                      if (!req) return std::unexpected(req.error());
                      auto conn = mustLiveConn(**app, req->Account);
                      if (!conn) return std::unexpected(conn.error());
                      if (req->Body.size() > maxActionBody) return fail("message too long");
                      if (auto done = (*conn)->messageActions().perform(req->JID, req->Action, req->UID, req->Body,
                                                                        req->Emoji);
                          !done)
                          return std::unexpected(done.error());
                      return ApiValue();
                  }));
    router.handle("POST /api/msg/forget", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      auto app = callerApp(*host, request);
                      if (!app) return std::unexpected(app.error());
                      auto req = body<ForgetRequest>(request);
                      if (!req) return std::unexpected(req.error());
                      auto conn = mustLiveConn(**app, req->Account);
                      if (!conn) return std::unexpected(conn.error());
                      const auto fromChat = req->Hide ? Conn::FromChat::remove : Conn::FromChat::keep;
                      if (auto done = (*conn)->ForgetMsg(req->JID, req->UID, fromChat); !done)
                          return std::unexpected(done.error());
                      return ApiValue();
                  }));
}

}  // namespace velkin
