// Group chat rooms on one account: the room services of the account's server, one service's
// room directory, the public facts of rooms, joining (the saved rooms and the ones left open
// are joined at every login), what a joined room lets the user change (its subject,
// invitations, the own nick), the messages and presence rooms send, and room invitations read
// out of received messages. Start at `Rooms`, the feature on a connection; the free functions
// before it build and judge what it sends and receives.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/feature.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/result.h"
#include "xmpp/stanza.h"

namespace velkin {

// One chat-room service of the account's server; the JID in lower case.
struct RoomService {
    std::string jid{};
    std::string name{};
    bool operator==(const RoomService&) const = default;
};
void toJson(JsonWriter& w, const RoomService& s);

// One room of a service's directory; the JID in lower case, the name never empty when the JID
// has a local part.
struct RoomEntry {
    std::string jid{};
    std::string name{};
    bool operator==(const RoomEntry&) const = default;
};
void toJson(JsonWriter& w, const RoomEntry& e);

// The public facts of one room. `known`: the room says whether it needs a password.
struct RoomInfo {
    std::string jid{};
    std::string name{};
    bool known = false;
    bool passwordProtected = false;
    bool membersOnly = false;
    bool moderated = false;
    bool persistent = false;
    std::int64_t occupants = 0;
    std::string description{};
    std::string error{};  // left out of the JSON when empty
    bool operator==(const RoomInfo&) const = default;
};
void toJson(JsonWriter& w, const RoomInfo& i);

// A room invitation read from a message, for the message handler to act on.
struct inviteInfo {
    std::string Room{};
    std::string From{};
    std::string Reason{};
    std::string Password{};
    bool operator==(const inviteInfo&) const = default;
};

// The texts rooms fail with.
inline constexpr std::string_view errNotInRoom = "you are not in that room";
inline constexpr std::string_view errNotRoomService = "that isn't a chat-room service on your server";
inline constexpr std::string_view errInvitee = "enter the person's full address";
inline constexpr std::string_view errNick = "that nickname isn't allowed";
inline constexpr std::string_view errUnknownService = "not on a known chat service";
inline constexpr std::string_view errNoAnswer = "no answer";
inline constexpr std::string_view errRoomAddress = "room address must look like user@example.com";
inline constexpr std::string_view errAlertLevel = "invalid level";

// Limits and time-outs.
inline constexpr std::chrono::minutes roomCacheAge{10};
inline constexpr std::size_t maxServiceProbes = 25;
inline constexpr std::chrono::seconds serviceProbeTimeout{6};
inline constexpr std::size_t maxRoomEntries = 3000;
inline constexpr std::size_t maxRoomInfos = 60;
inline constexpr std::size_t roomInfoSlots = 8;
inline constexpr std::chrono::seconds roomInfoTimeout{4};
inline constexpr std::chrono::seconds roomOpenTimeout{12};

// ---- what discovery answers mean ----

// Whether a probed item is a chat-room service: it has the MUC feature or a conference identity.
bool isRoomService(const xmpp::DiscoResult& info);
// The service record of a probed item, its name from the item or else the first identity.
RoomService roomServiceFrom(const xmpp::DiscoItem& item, const xmpp::DiscoResult& info);
// A service's directory: the first 3000 items, named, sorted by name ignoring case.
std::vector<RoomEntry> roomEntries(const std::vector<xmpp::DiscoItem>& items);
// The facts of a room from its discovery info (features and every form's fields).
RoomInfo roomInfoFrom(std::string_view jid, const xmpp::DiscoResult& info);
// Whether a lower-case JID names a room (local part, "@", domain) on one of the services.
bool onKnownService(std::string_view jid, const std::vector<RoomService>& services);

// ---- what the user gives ----

// Whether an address the user typed can name a room: one "@" with something on both sides,
// and no blank or "/".
bool looksLikeRoom(std::string_view jid);
// Whether the level is one a room alerts at: "all", "mentions" or "none".
bool isAlertLevel(std::string_view level);

// The trimmed, lower-cased invitee, or errInvitee.
[[nodiscard]] Result<std::string> checkInvitee(std::string_view invitee);
// The trimmed nick when it is 1 to 100 bytes without "/", "@", "<" or ">", else errNick.
[[nodiscard]] Result<std::string> checkNick(std::string_view nick);

// ---- what is sent ----

// A new subject as it is sent: trimmed, cut to 1000 characters.
std::string topicText(std::string_view subject);
// The subject message with topicText of the subject, carrying `id` when one is given (the
// room's refusal comes back under it).
std::string subjectStanza(std::string_view room, std::string_view subject, std::string_view id = {});
// What a room's refusal of a new subject says: its own text when it gives one, else its
// condition.
Error topicRefusal(const xmpp::Chat& refusal);
// The invitation through the room; the reason cut to 200 characters, its element always there.
std::string inviteStanza(std::string_view room, std::string_view invitee, std::string_view reason);

// ---- what is received ----

// The first invitation among the message's raw children: a direct one (jabber:x:conference with
// a room JID) or one sent through a room (muc#user with an invite naming its sender).
std::optional<inviteInfo> parseInvite(const xmpp::Chat& message);

// ---- the cache of one connection ----

// Service lists and room facts, reused for 10 minutes; failures are never stored, and entries
// are replaced, never removed. Its lock is a leaf, never held during a query.
class RoomCache {
public:
    using Monotonic = Clock::Monotonic;
    // The stored services when there are some and they are younger than roomCacheAge at `now`.
    std::optional<std::vector<RoomService>> services(Monotonic now);
    void storeServices(std::vector<RoomService> services, Monotonic now);
    std::optional<RoomInfo> info(const std::string& jid, Monotonic now);
    void storeInfo(const RoomInfo& info, Monotonic now);

private:
    std::mutex mu_;
    std::vector<RoomService> services_;
    Monotonic servicesAt_{};
    std::map<std::string, RoomInfo> infos_;
    std::map<std::string, Monotonic> infoAt_;
};

// ---- the feature ----

class Conn;

// The rooms of one connection. It keeps no room state of its own beyond the cache: a room is a
// conversation of kind "muc" in the connection's table, read and changed under the Conn's
// state lock. Room messages reach it from the one-to-one road's type switch and the archive,
// room presence from the Conn's presence routing.
//
// Locks: the cache's lock is a leaf, never held during a query; the Conn's state lock is
// never held across a write or a query.
class Rooms final : public ConnFeature {
public:
    explicit Rooms(Conn& conn) : conn_(conn) {}
    Rooms(const Rooms&) = delete;
    Rooms& operator=(const Rooms&) = delete;

    // Joins the saved rooms marked to join on connect, then the rooms still open from the
    // last session (with the saved password of each).
    void sessionStarted() override;

    // ---- browsing ----
    // The room services of the account's server, probed and cached for 10 minutes.
    [[nodiscard]] Result<std::vector<RoomService>> services();
    // Whether the JID (any case) is one of the account's room services; false when they
    // cannot be listed.
    bool knownService(std::string_view service);
    // The directory of one of the account's room services.
    [[nodiscard]] Result<std::vector<RoomEntry>> list(std::string_view service);
    // One entry per JID, in order, at most 60; failures stay inside the entries. `cancel`
    // ends the waits for a query slot (entries not yet asked keep only their JID).
    std::vector<RoomInfo> infos(std::stop_token cancel, const std::vector<std::string>& jids);

    // ---- joining and joined rooms ----
    // Opens the room's conversation (publishing "conv") and asks to join it under the nick
    // (empty: the account's nick, or else the local part of its JID); the room's presence
    // answer settles it. The room's history is asked for from a minute before the newest kept
    // message (at most a week back), else its last 50 messages.
    void join(std::string_view room, std::string_view nick, std::string_view password);
    // What a joined room lets the user change. Each fails with errNotInRoom unless the room
    // (any case) is open and joined. A new subject waits for the room's answer: the subject
    // coming back, or its refusal (topicRefusal); one the room has already is not sent. The
    // invitee must be a full address (errInvitee). The nick is judged before the room
    // (errNick), is in force at once and goes back when the room refuses it.
    [[nodiscard]] Result<void> setTopic(std::string_view room, std::string_view subject);
    [[nodiscard]] Result<void> invite(std::string_view room, std::string_view invitee, std::string_view reason);
    [[nodiscard]] Result<void> changeNick(std::string_view room, std::string_view nick);

    // ---- what the user asks for on the page ----
    enum class SaveRoom { no, yes };
    // Joins the room the user typed, trimmed and in lower case (errRoomAddress unless it looks
    // like a room). With SaveRoom::yes the room is then saved to join on connect under the
    // nick; the password goes to the secret store with the entry (never into the settings
    // file) and an empty one removes the password kept for the room. A room saved anew alerts
    // on mentions.
    [[nodiscard]] Result<void> joinFromUser(std::string_view address, std::string_view nick,
                                            std::string_view password, SaveRoom save);
    // The alert level (errAlertLevel unless isAlertLevel) of the open room and its saved entry.
    [[nodiscard]] Result<void> setAlertLevel(std::string_view room, std::string_view level);
    // Removes the saved entry and its password; the room stays joined and its conversation
    // open.
    [[nodiscard]] Result<void> forget(std::string_view room);

    // ---- what rooms send ----
    // A message of type groupchat: a chat state, a correction, retraction or reaction, a new
    // subject, or a room message for delivery. Subjects and messages of rooms that are not
    // open are dropped.
    void onMessage(const xmpp::Chat& chat);
    // The presence of `nick` in the open room `room` (bare, lower case): occupants coming and
    // going, the own join and nick changes settled, refusals as lines in the room.
    void onPresence(const std::string& room, const std::string& nick, const xmpp::Presence& p);

private:
    // Opens a room this account's join has just made, with the service's default settings
    // (the server keeps it locked until then); a refusal becomes a line in the room. Waits
    // for the server's answer, so never on the receive task.
    void openNew(const std::string& room);
    // A new subject of the room (its JID as the conversation has it) came: it answers the
    // changes asked for that subject, or any asked of it when it came from the own nick.
    void answerTopic(const std::string& roomJID, bool fromOwnNick, const std::string& subject);

    struct TopicAsk {
        std::string room;     // lower case
        std::string subject;  // as sent
    };

    Conn& conn_;
    RoomCache cache_;
    std::mutex topicMu_;                        // a leaf
    std::map<std::string, TopicAsk> topicAsks_;  // [topicMu_] by request id: changes waiting for the room
};

}  // namespace velkin
