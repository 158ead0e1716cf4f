// The roster feature: the server's roster applied, the user's edits; and the decoding of
// roster data.
#include "accounts/roster.h"

#include <algorithm>

#include "accounts/conn.h"
#include "core/app.h"
#include "platform/utf8.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

constexpr std::size_t maxGroups = 20;
// Compared with std::string::size, so it counts bytes: 41 letters of two bytes each make 82 and
// are dropped.
constexpr std::size_t maxGroupBytes = 80;

}  // namespace

Result<XmlDocument> lenientDecode(std::string_view fragment) { return parseLenient(fragment); }

Result<std::vector<RosterItem>> decodeRoster(std::string_view fragment) {
    VELKIN_TRY(doc, lenientDecode(fragment));
    std::vector<RosterItem> items;
    for (const auto& node : doc.root.children) {
        if (node.name.local != "item") continue;
        RosterItem item{std::string(node.attr("jid")), std::string(node.attr("name")),
                        std::string(node.attr("subscription")), {}};
        for (const auto& g : node.children) {
            if (g.name.local == "group") item.Groups.push_back(g.text);
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::string groupXML(const std::vector<std::string>& names) {
    std::vector<std::string> taken;
    std::string out;
    for (const auto& raw : names) {
        // Counts the names kept, not those read, so blanks and repeats use up none of the twenty
        // places.
        if (taken.size() == maxGroups) break;
        // Trimmed first, so that the length limit and the search for repeats see the name as it
        // will be sent.
        const std::string name(trimSpace(raw));
        if (name.empty() || name.size() > maxGroupBytes) continue;
        if (std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
        taken.push_back(name);
        out += XmlWriter().element("group", name).take();
    }
    return out;
}

// ---- the server's roster ----

IqRoutes Roster::iqRoutes() {
    // The handler captures this, so the routes must not outlive the Roster. It returns false to
    // leave a get unhandled, and true once the stanza needs nothing more, which covers ignored
    // senders and errors too.
    return {
        {xmpp::ns::roster, "query",
         [this](const xmpp::IQ& iq) {
             if (iq.Type == "get") return false;
             // RFC 6121: a roster push from anybody but the own account is ignored, not answered.
             if (!conn_.fromOwnServer(iq.From)) return true;
             // The contacts change before the push is acknowledged. A result is applied the same
             // way but gets no acknowledgement.
             if (iq.Type == "set" || iq.Type == "result") apply(iq.Query);
             if (iq.Type == "set") conn_.ackPush(iq);
             return true;
         }},
    };
}

void Roster::apply(std::string_view fragment) {
    auto items = decodeRoster(fragment);
    if (!items) return;
    {
        const auto settingsView = conn_.app_.store().SettingsView();
        const Settings& settings = *settingsView;
        // mu_ is taken before the conversations' lock below. Code that needs both must keep that
        // order, or two threads could each wait for the other.
        std::lock_guard lock(conn_.mu_);
        for (const auto& item : *items) {
            const std::string key = toLower(item.JID);
            if (key.empty()) continue;
            if (item.Sub == "remove") {
                // roster_ and rosterOrder_ must hold the same keys, so both lose this one. For an
                // unknown JID neither changes.
                conn_.roster_.erase(key);
                auto& order = conn_.rosterOrder_;
                if (auto at = std::find(order.begin(), order.end(), key); at != order.end()) order.erase(at);
                continue;
            }
            auto it = conn_.roster_.find(key);
            if (it == conn_.roster_.end()) {
                Contact c;
                c.JID = key;
                // Presence that came before the roster item moves into the new contact. Its entry
                // is then erased, so that early_ holds just addresses that are not on the roster.
                if (auto buffered = conn_.early_.find(key); buffered != conn_.early_.end()) {
                    c.Res = std::move(buffered->second);
                    c.PresenceKnown = !c.Res.empty();
                    conn_.early_.erase(buffered);
                }
                it = conn_.roster_.emplace(key, std::move(c)).first;
                conn_.rosterOrder_.push_back(key);
            }
            // Both fields are replaced, not merged: a group the server no longer lists disappears.
            // A known contact keeps its place in rosterOrder_.
            it->second.Name = item.Name;
            it->second.Groups = item.Groups;
        }
        auto table = conn_.conversations().lock();
        // Runs once after the items, when the names are final. Conversations of another kind, or
        // with a resource in their JID, keep their names.
        for (auto& [jid, conv] : conn_.conversations().allLocked()) {
            if (conv.Kind == ConvKind::chat && jid.find('/') == std::string::npos)
                conv.Name = conn_.displayNameLocked(jid, settings);
        }
    }
    conn_.publishAccountSync();
}

std::optional<Contact> Roster::contact(std::string_view bareJID) {
    std::lock_guard lock(conn_.mu_);
    auto it = conn_.roster_.find(toLower(bareJID));
    if (it == conn_.roster_.end()) return std::nullopt;
    return it->second;
}

std::size_t Roster::earlyCount() {
    std::lock_guard lock(conn_.mu_);
    return conn_.early_.size();
}

// ---- the user's edits ----

Result<void> Roster::setItem(std::string_view jid, std::string_view name, const std::vector<std::string>& groups) {
    XmlWriter w;
    w.open("query", {{"xmlns", xmpp::ns::roster}});
    // groupXML returns finished, escaped elements, so they go in raw; escaping them again would
    // turn the tags into text.
    w.open("item", {{"jid", jid}, {"name", name}}).raw(groupXML(groups)).close();
    w.close();
    const std::string inner = w.take();
    IQOutcome r = conn_.iqWait("set", "", inner, requestTimeout);
    if (r.error) return std::unexpected(*r.error);
    return {};
}

Result<void> Roster::addContact(std::string_view address, std::string_view name,
                                const std::vector<std::string>& groups) {
    const std::string jid = toLower(bareOf(trimSpace(address)));
    if (jid.find('@') == std::string::npos) return fail("enter a full address like name@server");
    // The subscription request goes out only once the server has accepted the item.
    if (auto r = setItem(jid, name, groups); !r) return r;
    return conn_.raw(XmlWriter::emptyElement("presence", {{"to", jid}, {"type", "subscribe"}}));
}

Result<void> Roster::renameGroup(std::string_view oldName, std::string_view newName) {
    const std::string from(trimSpace(oldName));
    const std::string to(trimSpace(newName));
    struct Change {
        std::string jid, name;
        std::vector<std::string> groups;
    };
    std::vector<Change> changes;
    {
        // The changes are collected under mu_ and sent after it is released: setItem waits for the
        // server, and apply needs mu_ to take in the pushes that follow.
        std::lock_guard lock(conn_.mu_);
        for (const auto& [jid, c] : conn_.roster_) {
            if (std::find(c.Groups.begin(), c.Groups.end(), from) == c.Groups.end()) continue;
            std::vector<std::string> groups;
            for (const auto& g : c.Groups) {
                // Renaming A to B for a contact in A and B gives B twice, and the second is
                // dropped. An empty new name is skipped, which takes the contact out of the group.
                const std::string& next = g == from ? to : g;
                if (next.empty() || std::find(groups.begin(), groups.end(), next) != groups.end()) continue;
                groups.push_back(next);
            }
            changes.push_back({c.JID, c.Name, std::move(groups)});
        }
    }
    // Edits made before a failure stay in force. If nobody is in the group, nothing is sent and
    // the call succeeds.
    for (const auto& change : changes) {
        if (auto r = setItem(change.jid, change.name, change.groups); !r) return r;
    }
    return {};
}

Result<void> Roster::removeContact(std::string_view jid) {
    const std::string inner = XmlWriter()
                                  .open("query", {{"xmlns", xmpp::ns::roster}})
                                  .empty("item", {{"jid", jid}, {"subscription", "remove"}})
                                  .close()
                                  .take();
    IQOutcome r = conn_.iqWait("set", "", inner, requestTimeout);
    if (r.error) return std::unexpected(*r.error);
    return {};
}

Result<void> Roster::answerSubscription(std::string_view jid, SubscriptionAnswer answer) {
    const bool approve = answer == SubscriptionAnswer::approve;
    // If this first stanza cannot be sent, the request for the contact's own presence is not
    // tried.
    if (auto r = conn_.raw(
            XmlWriter::emptyElement("presence", {{"to", jid}, {"type", approve ? "subscribed" : "unsubscribed"}}));
        !r)
        return r;
    if (!approve) return {};
    return conn_.raw(XmlWriter::emptyElement("presence", {{"to", jid}, {"type", "subscribe"}}));
}

}  // namespace velkin
