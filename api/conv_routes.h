// The request record most account-level routes share (convReq), read through accountRoute
// (api/route.h) by the conversation, contact and room routes, and the conversation routes.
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

// A JSON object written member by member, as a route's value.
ApiValue objectValue(const std::function<void(JsonWriter&)>& members);

// The conversation routes whose operations exist: open, close, mark read, the messages of an
// open chat, sending, chat states, and the personal dictionary.
void registerConvRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
