// Group chat rooms beyond joining them and their messages: the room services of the account's
// server, one service's room directory, the public facts of rooms, and what a joined room lets
// the user change (its subject, invitations, the own nick); and room invitations read out of
// received messages. The operations that talk to the server are Conn's (declared with the
// connection, built in rooms.cpp); what they read and write is built and judged here.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The trimmed, lower-cased invitee, or errInvitee.
Result<std::string> checkInvitee(std::string_view invitee);
// The trimmed nick when it is 1 to 100 bytes without "/", "@", "<" or ">", else errNick.
Result<std::string> checkNick(std::string_view nick);

// ---- what is sent ----

// The subject message: trimmed, cut to 1000 characters.
std::string subjectStanza(std::string_view room, std::string_view subject);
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

}  // namespace velkin
