// Received iq stanzas (replies, discovery, roster pushes, the features' routes, everything else) and
// the roster edits the user makes.
#include "accounts/roster.h"

#include <algorithm>

#include <fmt/format.h>

#include "accounts/conn.h"
#include "core/app.h"
#include "platform/utf8.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

constexpr std::size_t maxGroups = 20;
constexpr std::size_t maxGroupBytes = 80;

}  // namespace

Result<XmlDocument> lenientDecode(std::string_view fragment) { return parseLenient(fragment); }

Result<std::vector<RosterItem>> decodeRoster(std::string_view fragment) {
    auto doc = lenientDecode(fragment);
    if (!doc) return std::unexpected(doc.error());
    std::vector<RosterItem> items;
    for (const auto& node : doc->root.children) {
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
        if (taken.size() == maxGroups) break;
        const std::string name(trimSpace(raw));
        if (name.empty() || name.size() > maxGroupBytes) continue;
        if (std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
        taken.push_back(name);
        out += "<group>" + esc(name) + "</group>";
    }
    return out;
}

// ---- received iq stanzas ----

bool Conn::fromOwnServer(std::string_view from) const { return from.empty() || normalJID(from) == ownBare_; }

void Conn::ackPush(const xmpp::IQ& iq) {
    if (iq.From.empty()) {
        (void)raw(fmt::format("<iq type='result' id='{}'/>", esc(iq.ID)));
    } else {
        (void)raw(fmt::format("<iq type='result' to='{}' id='{}'/>", esc(iq.From), esc(iq.ID)));
    }
}

IqRoutes Conn::ownIqRoutes() {
    return {
        {xmpp::ns::discoInfo, "query",
         [this](const xmpp::IQ& iq) {
             if (iq.Type != "get") return false;
             answerDisco(iq);
             return true;
         }},
        {xmpp::ns::roster, "query",
         [this](const xmpp::IQ& iq) {
             if (iq.Type == "get") return false;
             // RFC 6121: a roster push from anybody but the own account is ignored, not answered.
             if (!fromOwnServer(iq.From)) return true;
             if (iq.Type == "set" || iq.Type == "result") applyRoster(iq.Query);
             if (iq.Type == "set") ackPush(iq);
             return true;
         }},
    };
}

void Conn::onIQ(const xmpp::IQ& iq) {
    if (deliverPending(iq)) return;
    for (const auto& route : iqRoutes_) {
        if (route.space != iq.Payload.space || route.local != iq.Payload.local) continue;
        if (route.handle(iq)) return;
        break;
    }
    if (iq.Type != "get" && iq.Type != "set") return;  // a stray result or error
    (void)write([&](ConnStream& s) -> Result<void> {
        auto sent = s.ErrorServiceUnavailable(iq.Payload.space, "", iq);
        if (!sent) return std::unexpected(sent.error());
        return {};
    });
}

void Conn::applyRoster(std::string_view fragment) {
    auto items = decodeRoster(fragment);
    if (!items) return;
    {
        const Settings settings = app_.store().Settings();
        std::lock_guard lock(mu_);
        for (const auto& item : *items) {
            const std::string key = toLower(item.JID);
            if (key.empty()) continue;
            if (item.Sub == "remove") {
                roster_.erase(key);
                if (auto at = std::find(rosterOrder_.begin(), rosterOrder_.end(), key); at != rosterOrder_.end())
                    rosterOrder_.erase(at);
                continue;
            }
            auto it = roster_.find(key);
            if (it == roster_.end()) {
                Contact c;
                c.JID = key;
                if (auto buffered = early_.find(key); buffered != early_.end()) {
                    c.Res = std::move(buffered->second);
                    c.PresenceKnown = !c.Res.empty();
                    early_.erase(buffered);
                }
                it = roster_.emplace(key, std::move(c)).first;
                rosterOrder_.push_back(key);
            }
            it->second.Name = item.Name;
            it->second.Groups = item.Groups;
        }
        for (auto& [jid, conv] : convs_) {
            if (conv.Kind == "chat" && jid.find('/') == std::string::npos) conv.Name = displayNameLocked(jid, settings);
        }
    }
    publishAccountSync();
}

// ---- roster edits ----

Result<void> Conn::setRosterItem(std::string_view jid, std::string_view name, const std::vector<std::string>& groups) {
    const std::string inner = fmt::format("<query xmlns='jabber:iq:roster'><item jid='{}' name='{}'>{}</item></query>",
                                          esc(jid), esc(name), groupXML(groups));
    IQOutcome r = iqWait("set", "", inner, requestTimeout);
    if (r.error) return std::unexpected(*r.error);
    return {};
}

Result<void> Conn::AddContact(std::string_view address, std::string_view name, const std::vector<std::string>& groups) {
    const std::string jid = toLower(bareOf(trimSpace(address)));
    if (jid.find('@') == std::string::npos) return fail("enter a full address like name@server");
    if (auto r = setRosterItem(jid, name, groups); !r) return r;
    return raw(fmt::format("<presence to='{}' type='subscribe'/>", esc(jid)));
}

Result<void> Conn::RenameGroup(std::string_view oldName, std::string_view newName) {
    const std::string from(trimSpace(oldName));
    const std::string to(trimSpace(newName));
    struct Change {
        std::string jid, name;
        std::vector<std::string> groups;
    };
    std::vector<Change> changes;
    {
        std::lock_guard lock(mu_);
        for (const auto& [jid, c] : roster_) {
            if (std::find(c.Groups.begin(), c.Groups.end(), from) == c.Groups.end()) continue;
            std::vector<std::string> groups;
            for (const auto& g : c.Groups) {
                const std::string& next = g == from ? to : g;
                if (next.empty() || std::find(groups.begin(), groups.end(), next) != groups.end()) continue;
                groups.push_back(next);
            }
            changes.push_back({c.JID, c.Name, std::move(groups)});
        }
    }
    for (const auto& change : changes) {
        if (auto r = setRosterItem(change.jid, change.name, change.groups); !r) return r;
    }
    return {};
}

Result<void> Conn::RemoveContact(std::string_view jid) {
    const std::string inner =
        fmt::format("<query xmlns='jabber:iq:roster'><item jid='{}' subscription='remove'/></query>", esc(jid));
    IQOutcome r = iqWait("set", "", inner, requestTimeout);
    if (r.error) return std::unexpected(*r.error);
    return {};
}

Result<void> Conn::Subscription(std::string_view jid, bool approve) {
    if (auto r = raw(fmt::format("<presence to='{}' type='{}'/>", esc(jid), approve ? "subscribed" : "unsubscribed"));
        !r)
        return r;
    if (!approve) return {};
    return raw(fmt::format("<presence to='{}' type='subscribe'/>", esc(jid)));
}

}  // namespace velkin
