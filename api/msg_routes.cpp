/*
 * Passes the user's actions on a single message to the account's connection. Both routes read a
 * JSON body into a request struct, and accountRoute supplies the Conn the handler works on. An
 * action goes to messageActions and a forget to conversations; their results become the answer.
 */
#include "api/msg_routes.h"

#include "accounts/conn.h"
#include "api/conv_routes.h"
#include "api/route.h"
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
    router.handle("POST /api/msg/action", accountRoute<ActionRequest>(host, [](App&, Conn& c, const ActionRequest& r) -> Result<void> {
                      // Counts bytes and not characters, so text in a script with three-byte
                      // letters reaches the limit after 6666 of them. Exactly 20000 bytes still
                      // pass.
                      if (r.Body.size() > maxActionBody) return fail("message too long");
                      return c.messageActions().perform(r.JID, r.Action, r.UID, r.Body, r.Emoji);
                  }));
    router.handle("POST /api/msg/forget", accountRoute<ForgetRequest>(host, [](App&, Conn& c, const ForgetRequest& r) {
                      // Hide defaults to false, so a request that leaves it out keeps the message
                      // in the chat.
                      return c.conversations().forgetMsg(r.JID, r.UID, r.Hide ? Conversations::FromChat::remove : Conversations::FromChat::keep);
                  }));
}

}  // namespace velkin
