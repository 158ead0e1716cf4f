// Delivery's pure parts: the duplicate test shared with the reload of stored history, and the
// mention tests it uses (the room code owns the mention patterns).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "messages/msg.h"
#include "platform/json.h"

namespace velkin {

class Hub;

// The "message" event: one message added to a conversation, with the conversation's counters
// as they are after it. A delivered message also tells the important-person tint and count;
// the user's own echo and the engine's notices carry neither. Every writer of the event goes
// through this record.
struct MessageEvent {
    std::string account{};
    std::string jid{};
    std::string kind{};
    std::int64_t mentions = 0;
    const Msg* msg = nullptr;
    std::string name{};
    std::int64_t unread = 0;
    std::optional<std::string> vipColor{};
    std::optional<std::int64_t> vipUnread{};

    // Publishes the record as "message" on the hub.
    void publish(Hub& hub) const;
};
// Members in name order; the two important-person members only when set.
void toJson(JsonWriter& w, const MessageEvent& event);

// Messages a live copy is compared with; history copies are compared with all kept.
inline constexpr std::size_t liveDuplicateWindow = 100;

// Whether b is another copy of the kept message a.
bool duplicateOf(const Msg& a, const Msg& b);

// The text names one of the names as a word of its own, in any letter case.
bool mentionsAny(std::string_view text, std::span<const std::string> names);
// The text calls the whole room: "@all", "@here", "@channel" or "@everyone" as a word.
bool mentionsRoom(std::string_view text);

}  // namespace velkin
