// The away digest as the App holds it: the record the page shows after the user comes back,
// and the App's hooks that build it (defined in digest.cpp).
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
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

// The return detector's state: the last time the user was seen active, and when the current
// away period began (zero when none).
struct ReturnState {
    Time lastActive{};
    Time awaySince{};
};
// One observation of the user (idle time and status show). Away is an away status ("away",
// "xa", "dnd") or idle for at least the auto-away minutes (at least 1); active is idle under
// 20 seconds; in between nothing changes. An active observation after an away period, or after
// a gap since the last active one, of at least minAwayHours (at least 1) is a return: its start
// comes back.
struct ReturnRules {
    bool enabled = true;
    std::int64_t minAwayHours = 3;
    std::int64_t autoAwayMinutes = 10;
};
std::optional<Time> consumeReturn(ReturnState& state, const ReturnRules& rules, const Time& now,
                                  std::chrono::nanoseconds idle, std::string_view show);

class App;
// Forgets the current digest; publishes nothing. Summaries still running go on, and their
// progress and summary events still go out, but the digest itself is not sent again.
void DismissDigest(App& app);

// The texts a digest shows in place of summaries.
inline constexpr std::string_view digestQuestion =
    "Summarize what happened while I was away: key events, decisions, unresolved questions, and actions that need my "
    "attention.";
inline constexpr std::string_view digestTooLongText =
    "Summary took too long. Message counts are available; try a shorter period or a smaller local model.";
// "Summaries need an AI. " and the model choice's error, without its "no local LLM found. ".
std::string digestNote(std::string_view pickError);

}  // namespace velkin
