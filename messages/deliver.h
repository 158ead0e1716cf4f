// Delivery: where every received message, one-to-one or room, live or from an archive, becomes
// part of its conversation (duplicates, the delivery rules, mentions, unread counting, history
// and the "message" event), and the engine's notices. Beside it its pure parts: the duplicate
// test shared with the reload of stored history, and the mention tests (the room code owns
// the mention patterns).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "messages/incoming.h"
#include "messages/msg.h"
#include "platform/json.h"
#include "platform/result.h"

namespace velkin {

class App;
class Conn;
class Hub;
struct Account;
struct Incoming;

// What became of a delivered message: part of its conversation; part of it but no older
// than the conversation's read position (read before, so neither counted nor answered); or
// dropped (a copy of a message already there or already saved, a forgotten one, or one for a
// room that was left).
enum class Delivered { added, readBefore, dropped };

// One per account, made by its Conn and reached as conn.delivery().
class Delivery {
public:
    explicit Delivery(Conn& conn);
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // Makes a received message part of its conversation: duplicates, rules, insertion,
    // unread counting, history and the "message" event. A message the saved history already
    // holds (by archive id or origin id) is dropped as a copy, so it is neither stored nor
    // counted again. A history copy counts as nothing new, unless it is restored (Backlog)
    // and came after the chat's read position. Without the Conn's locks.
    Delivered deliver(const std::string& convJID, Msg m, Incoming in, const Account& account,
                      Backlog backlog = Backlog::no);
    // Appends an engine notice to an open conversation and publishes it; not stored.
    void systemMsg(const std::string& convJID, const std::string& text);
    // Opens the chat when needed, then adds the notice.
    void presenceNote(const std::string& bareJID, const std::string& text);
    // The automatic replies of the rules' actions, sent as plain text.
    [[nodiscard]] Result<void> autoReply(const std::string& convJID, const std::string& kind, const std::string& text);

private:
    Conn& conn_;
    App& app_;
    const std::string& id_;
};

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
