// Presence of the account's contacts: one record per roster contact with its online
// resources, the view of a contact the page draws, and the pure rules behind them (which
// resource shows, since when a contact shows its state). The Conn keeps these records under
// its state lock and handles received presence on its receive task (conn_presence.cpp).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/time.h"
#include "xmpp/stanza.h"

namespace velkin {

// One online resource of a contact.
struct resPresence {
    Time Since;               // since when it has shown Show
    std::string SinceSource;  // "presence" (its delay stamp) or "observed", or kept from before
    std::string Show;         // "available", "away", "xa", "dnd" or whatever came
    std::string Status;
    std::int64_t Priority = 0;
    bool operator==(const resPresence&) const = default;
};

// One roster entry, keyed by its lower-case bare JID.
struct Contact {
    Time StateSince;          // zero when unknown
    std::string StateSource;  // "presence", "observed", "transition", "unknown", ...
    bool PresenceKnown = false;
    std::string observedShow;
    std::string JID;
    std::string Name;  // the roster name
    std::vector<std::string> Groups;
    std::map<std::string, resPresence> Res;  // by resource; the order breaks ties
    std::string Avatar;
    Time vcardAt;
};

// The contact as the page sees it ("contact" events, the account view).
struct ContactView {
    std::string StateSource;
    Time StateSince;
    std::string JID;
    std::string Name;
    std::vector<std::string> Groups;
    std::string Show;  // "offline" without resources
    std::string Status;
    std::string Avatar;
    std::string Alias;
    std::string RosterName;
    std::string Important;  // the colour of a matching important person
};
void toJson(JsonWriter& w, const ContactView& v);

// The names a view shows, looked up by the Conn (aliases, directories, important people).
struct ContactNames {
    std::string name;       // the display name
    std::string alias;
    std::string important;  // colour, or empty
};

// Builds the view and moves the contact's state-since bookkeeping on (so it is called with the
// Conn's state lock held).
ContactView contactView(Contact& contact, const ContactNames& names, const Time& now);

// The presence's show as kept: empty and "chat" become "available".
std::string keptShow(std::string_view show);
// The leading decimal integer of a priority text, 0 when there is none or it is out of range.
std::int64_t parsePriority(std::string_view text);
// The record for a resource's new presence, keeping the previous record's time when the show
// is unchanged.
resPresence presenceRecord(std::string_view show, std::int64_t priority, const xmpp::Presence& presence,
                           const resPresence* previous, const Time& now);

// The text after the first "/", or empty.
std::string_view resourceOf(std::string_view jid);

}  // namespace velkin
