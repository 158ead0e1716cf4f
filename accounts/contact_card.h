// The information card of a contact, chat partner or room occupant: what the roster knows,
// and what the entity answers about itself (vCard, client software, local time, idle time),
// asked all at once so the card takes the longest single wait, not their sum.
//
// `ContactCards::card` builds one for an account; the free functions below read the answers
// and word the card's texts.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/conn_conv.h"
#include "platform/json.h"
#include "platform/time.h"

namespace velkin {

class Conn;

// One online resource of the card's entity.
struct ResInfo {
    std::string Resource{};
    std::string Show{};
    std::string Status{};
    std::int64_t Priority = 0;
    std::string Idle{};    // left out when empty
    std::string Client{};  // left out when empty
    std::string Time{};    // left out when empty
};
void toJson(JsonWriter& w, const ResInfo& r);

struct UserInfo {
    std::string StateSource;
    velkin::Time ObservedStateSince;
    std::string Show;
    velkin::Time StateSince;
    std::string JID;
    std::string Name;
    std::string Alias;
    std::string DirName;
    std::string RosterName;
    bool InRoster = false;
    std::vector<std::string> Groups;
    std::string Avatar;
    std::vector<ResInfo> Resources;
    std::map<std::string, std::string> VCard;  // label to text
    std::string LastSeen;
    std::string Software;
    bool Blocked = false;
    std::optional<Occupant> Room;  // room occupants only
    std::string RoomName;          // the room's bare JID, room occupants only
};
void toJson(JsonWriter& w, const UserInfo& u);

// "active now", "idle 5 min", "idle 3h 07m", "idle 4 days".
std::string idleText(std::int64_t seconds);
// The entity's local time as "3:07 PM (UTC+02:00)"; empty when either text cannot be read.
std::string localTimeText(std::string_view utc, std::string_view tzo);
// The trimmed non-empty members, in order.
std::vector<std::string> nonEmpty(const std::vector<std::string>& texts);
// "just now", or the span to the nearest minute ("2m0s ago", "1h5m0s ago").
std::string lastSeenText(std::int64_t seconds);

// The readable fields of a vcard-temp vCard (see the card's "vcard" map).
std::map<std::string, std::string> vcardFields(std::string_view vcard);

// The software line of a jabber:iq:version answer ("" when it names no software).
std::string softwareText(std::string_view versionQuery);

// The seconds and text of a jabber:iq:last answer, when its seconds can be used (0 to ten
// years).
struct LastActivity {
    std::int64_t seconds = 0;
    std::string text;
};
std::optional<LastActivity> parseLastActivity(std::string_view query);

class ContactCards {
public:
    explicit ContactCards(Conn& conn) : conn_(conn) {}
    ContactCards(const ContactCards&) = delete;
    ContactCards& operator=(const ContactCards&) = delete;

    // The card of a contact or chat partner (empty nick) or of a room occupant (the room's JID
    // and the nick); blocks until every question is answered or timed out (at most 8 s).
    UserInfo card(std::string_view jid, std::string_view nick);

private:
    Conn& conn_;
};

}  // namespace velkin
