// The request record most account-level routes share (convReq), its runner convRoute, and
// finding an account's live connection. The contact and room routes use them too.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame.h"
#include "platform/http/router.h"
#include "platform/json_read.h"
#include "server/host.h"

namespace velkin {

class App;
class Conn;

// Every member is optional: an absent key leaves it empty.
struct convReq {
    std::string ClientMessageID;  // "client_message_id"
    std::string Account;
    std::string JID;
    std::string Kind;
    std::string Body;
    std::string Nick;
    std::string Password;
    bool Save = false;
    std::string Notify;
    std::string Name;
    std::string Group;
    std::vector<std::string> Groups;
    std::string To;
    bool Accept = false;
    bool Focused = false;
    bool MD = false;
    std::string Upload;
};
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, convReq& v);

// The caller's App; behind the request guard there always is one, but a route reached without
// one answers what the guard would.
[[nodiscard]] Result<std::shared_ptr<App>> callerApp(Host& host, const HttpRequest& request);

// The account's XMPP connection, or "unknown account" (also for an App whose connections are
// placeholders that never connect).
[[nodiscard]] Result<std::shared_ptr<Conn>> mustLiveConn(App& app, std::string_view accountID);

// A JSON object written member by member, as a route's value.
ApiValue objectValue(const std::function<void(JsonWriter&)>& members);

// Decodes a convReq, finds the account's connection and runs the operation; answers its error
// or {"ok":true}.
using convOperation = std::function<Result<void>(App& app, Conn& conn, const convReq& request)>;
handler convRoute(std::shared_ptr<Host> host, convOperation operation);

// Every connection of the App reloads its open conversations from the history store (after
// an unlock or a conversion).
void reloadAllHistory(App& app);

// The conversation routes whose operations exist: open, close, mark read, the messages of an
// open chat, sending, chat states, and the personal dictionary.
void registerConvRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
