// The alerts inbox as the App keeps it (a list under the App's lock, newest first, never on
// disk). The rules that add items live with the watch rules; the App's pruning pass calls
// pruneInbox of App (defined in inbox.cpp).
#pragma once
#include <string>

#include "platform/json.h"
#include "platform/time.h"

namespace velkin {

struct InboxItem {
    std::string ID{};        // "id"
    Time TS{};               // "ts"
    std::string Rule{};      // "rule"
    std::string Account{};   // "account"
    std::string ConvJID{};   // "jid"
    std::string ConvName{};  // "convName"
    std::string Kind{};      // "kind": "chat" or "muc"
    std::string From{};      // "from"
    std::string Body{};      // "body"
    bool Done = false;       // "done"
    bool operator==(const InboxItem&) const = default;
};

void toJson(JsonWriter& w, const InboxItem& item);

}  // namespace velkin
