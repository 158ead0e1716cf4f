// The away digest as the App holds it: the record the page shows after the user comes back,
// and the App's hooks that build it (defined in digest.cpp).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/time.h"

namespace velkin {

struct DigestItem {
    std::string Progress{};  // "progress", left out when empty
    std::string Account{};   // "account"
    std::string JID{};       // "jid"
    std::string Name{};      // "name"
    std::string Kind{};      // "kind"
    int64_t Count = 0;       // "count"
    int64_t Mentions = 0;    // "mentions"
    int64_t Auto = 0;        // "auto"
    std::vector<std::string> Senders{};  // "senders"
    Time First{};            // "first"
    Time Last{};             // "last"
    std::string Summary{};   // "summary"
    bool Pending = false;    // "pending"
    bool operator==(const DigestItem&) const = default;
};

struct Digest {
    std::string ID{};                  // "id"
    Time Until{};                      // "until"
    Time Since{};                      // "since"
    Time Built{};                      // "built"
    std::vector<DigestItem> Items{};   // "items", at most 12
    std::string Note{};                // "note"
    bool operator==(const Digest&) const = default;
};

void toJson(JsonWriter& w, const DigestItem& item);
void toJson(JsonWriter& w, const Digest& digest);

}  // namespace velkin
