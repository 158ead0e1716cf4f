// The roster as the server keeps it. `Roster` is the account's roster feature: it applies the
// server's roster (the answer to the fetch a session starts with, and pushes, only from the
// own server) and makes the user's edits, each a request the server answers; the server's
// push then changes the contacts. Start at `iqRoutes` and `addContact`. Beside it: decoding
// roster data, the group elements of an edit, and the lenient decoding used for every
// fragment a server sends.
//
// The contacts stay on the Conn, under its `mu_` (`roster_`, `rosterOrder_`, and `early_`
// for the presence of addresses not on the roster yet): presence, names, pictures, cards and
// the account view read them together with the conversations under that one lock, so Roster
// reads and changes them under it too.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/feature.h"
#include "accounts/presence.h"
#include "platform/result.h"
#include "platform/xml.h"
#include "xmpp/stanza.h"

namespace velkin {

class Conn;

// Decodes the first element of a received fragment leniently (missing end tags supplied,
// unknown entities left as text); fails only when there is no element.
[[nodiscard]] Result<XmlDocument> lenientDecode(std::string_view fragment);

struct RosterItem {
    std::string JID;
    std::string Name;
    std::string Sub;  // "both", "to", "from", "none" or "remove"
    std::vector<std::string> Groups;
};

// The `item` children of a jabber:iq:roster query.
[[nodiscard]] Result<std::vector<RosterItem>> decodeRoster(std::string_view fragment);

// The group elements of a roster edit: names trimmed; empty ones, repeats, names over 80 bytes
// and any past the 20th dropped.
std::string groupXML(const std::vector<std::string>& names);

// The user's answer to a contact who asks to see the account's presence.
enum class SubscriptionAnswer { refuse, approve };

class Roster final : public ConnFeature {
public:
    explicit Roster(Conn& conn) : conn_(conn) {}
    Roster(const Roster&) = delete;
    Roster& operator=(const Roster&) = delete;

    // The answer to the roster fetch and the server's roster pushes.
    IqRoutes iqRoutes() override;

    // Sets a contact's name and groups (see groupXML).
    [[nodiscard]] Result<void> setItem(std::string_view jid, std::string_view name,
                                       const std::vector<std::string>& groups);
    // Adds the address's bare JID in lower case and asks to see its presence; "enter a full
    // address like name@server" when it has no local part.
    [[nodiscard]] Result<void> addContact(std::string_view address, std::string_view name,
                                          const std::vector<std::string>& groups);
    // Renames a group on every contact in it (an empty new name takes them out of it), one
    // edit per contact, stopping at the first the server refuses.
    [[nodiscard]] Result<void> renameGroup(std::string_view oldName, std::string_view newName);
    [[nodiscard]] Result<void> removeContact(std::string_view jid);
    // Answers a subscription request; approving also asks to see the contact's presence.
    [[nodiscard]] Result<void> answerSubscription(std::string_view jid, SubscriptionAnswer answer);

    // A copy of the contact with this bare JID (any letter case), or none.
    std::optional<Contact> contact(std::string_view bareJID);
    // How many JIDs not on the roster have presence kept for them.
    std::size_t earlyCount();

private:
    // Adds, changes and removes contacts as the server's items say (a new contact takes the
    // presence kept for it), renames the one-to-one chats, and publishes "account-sync".
    void apply(std::string_view fragment);

    Conn& conn_;
};

}  // namespace velkin
