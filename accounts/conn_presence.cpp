// Presence on an account: what the account announces, and every presence it receives
// (subscription requests, contacts' resources, presence before the roster, room occupants).
#include "accounts/avatars.h"
#include "accounts/blocking.h"
#include "accounts/conn.h"
#include "core/app.h"
#include "core/contact_prefs.h"
#include "messages/deliver.h"
#include "messages/rooms.h"
#include "platform/utf8.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

// Presence arriving in this span after up_ is still stored and published, but makes no log line
// and no note. The comparison is strict, so exactly 20 seconds still counts as quiet.
constexpr std::chrono::seconds quietAfterOnline{20};
constexpr std::chrono::minutes avatarRefresh{30};
// Limits how many bare JIDs early_ takes in; a JID already buffered goes on being updated once the
// limit is reached.
constexpr std::size_t maxEarlyJIDs = 2000;

// A kind outside these four words matches nothing, so no note is sent for it.
bool asksFor(const PresenceNote& note, std::string_view kind) {
    return (kind == "online" && note.Online) || (kind == "offline" && note.Offline) ||
           (kind == "away" && note.Away) || (kind == "back" && note.Back);
}

}  // namespace

// An empty `to` builds the general announcement. With an address, which sendPresence uses for
// rooms, the priority and the capabilities are left out.
std::string Conn::presenceXML(std::string_view to) {
    const StatusChoice status = app_.EffectiveStatus();
    std::int64_t priority;
    {
        std::lock_guard lock(mu_);
        priority = cfg_.Priority;
    }
    const std::string avatar = avatars_->own();
    XmlWriter w;
    w.open("presence", {{"to", to, XmlWriter::Omit::whenEmpty}});
    if (to.empty()) w.element("priority", std::to_string(priority));
    // In XMPP, plain availability is expressed by having no show element, so "available" is never
    // written out.
    if (!status.Show.empty() && status.Show != "available") w.element("show", status.Show);
    if (!status.Message.empty()) w.element("status", status.Message);
    // The photo element is written even for an empty hash: that announces having no picture, while
    // leaving it out would say nothing about one.
    w.open("x", {{"xmlns", xmpp::ns::vcardUpdate}}).element("photo", avatar).close();
    if (to.empty()) w.raw(capsXML());
    w.close();
    return w.take();
}

void Conn::sendPresence() {
    (void)raw(presenceXML(""));
    std::vector<std::string> rooms;
    {
        // Addresses are gathered under the table's lock and written after it is released, so no
        // stream write happens while the table is held. Rooms need their own copy because a server
        // passes the general presence only to roster subscribers.
        auto table = conversations_.lock();
        for (const auto& [jid, conv] : conversations_.allLocked()) {
            if (conv.Kind == ConvKind::room && conv.Joined) rooms.push_back(conv.JID + "/" + conv.Nick);
        }
    }
    for (const auto& to : rooms) (void)raw(presenceXML(to));
}

void Conn::onPresence(const xmpp::Presence& p) {
    // The lower-cased bare JID is the key for the roster, the conversations and the early buffer.
    // The resource keeps its case, since resources that differ only in case are different ones.
    const std::string bare = toLower(bareOf(p.From));
    const std::string resource(resourceOf(p.From));

    // Comes before the roster lookup, so a blocked contact who is still on the roster is not
    // approved automatically.
    if (p.Type == "subscribe" && blocking_->isBlocked(p.From)) return;
    // These must leave here: further down, whatever is not "unavailable" is recorded as an
    // available resource, so a "subscribed" would show the contact online.
    if (p.Type == "probe" || p.Type == "subscribed" || p.Type == "unsubscribe" || p.Type == "unsubscribed") return;
    if (p.Type == "subscribe") {
        bool known;
        {
            std::lock_guard lock(mu_);
            known = roster_.contains(bare);
        }
        // Someone already on the roster is approved without asking; anyone else becomes an event
        // for the page, and no answer is sent from here.
        if (known) {
            (void)raw(XmlWriter::emptyElement("presence", {{"to", bare}, {"type", "subscribed"}}));
        } else {
            app_.hub.Publish("subscribe", [&](JsonWriter& w) {
                w.object([&] {
                    w.member("account", id_);
                    w.member("jid", bare);
                });
            });
        }
        return;
    }

    bool room;
    {
        auto table = conversations_.lock();
        auto& convs = conversations_.allLocked();
        auto it = convs.find(bare);
        room = it != convs.end() && it->second.Kind == ConvKind::room;
    }
    // Precedes the error check below, so errors from a room still reach rooms_, while errors from
    // other senders are dropped.
    if (room) {
        rooms_->onPresence(bare, resource, p);
        return;
    }
    if (p.Type == "error") return;

    const Time now = clock_->now();
    const bool unavailable = p.Type == "unavailable";
    std::optional<ContactView> before;
    ContactView after;
    bool fetch = false;
    Settings settings = app_.store().Settings();
    {
        std::lock_guard lock(mu_);
        auto it = roster_.find(bare);
        // Not on the roster: the presence is kept in early_ and nothing is published or logged.
        if (it == roster_.end()) {
            auto buffered = early_.find(bare);
            if (buffered == early_.end()) {
                // Going offline needs no new entry, since nothing is buffered for this sender yet.
                if (unavailable || early_.size() > maxEarlyJIDs) return;
                buffered = early_.emplace(bare, std::map<std::string, resPresence>{}).first;
            }
            auto& resources = buffered->second;
            if (unavailable) {
                resources.erase(resource);
            } else {
                auto prev = resources.find(resource);
                // The right side of an assignment is evaluated first, so presenceRecord gets the
                // old record before it is overwritten, or null for a new resource.
                resources[resource] = presenceRecord(keptShow(p.Show), parsePriority(p.Priority), p,
                                                     prev == resources.end() ? nullptr : &prev->second, now);
            }
            return;
        }
        Contact& c = it->second;
        const bool notable = !up_.isZero() && now.since(up_) > quietAfterOnline;
        // Taken before the contact changes in place. An empty `before` also tells the code after
        // the lock to skip the log and the note.
        if (notable) before = contactView(c, namesFor(c, settings), now);
        if (!c.PresenceKnown) c.StateSince = Time();
        c.PresenceKnown = true;
        if (unavailable) {
            // Only this resource goes; if the contact has others, the view built below still
            // reflects them.
            c.Res.erase(resource);
        } else {
            auto prev = c.Res.find(resource);
            c.Res[resource] = presenceRecord(keptShow(p.Show), parsePriority(p.Priority), p,
                                             prev == c.Res.end() ? nullptr : &prev->second, now);
            if (c.vcardAt.isZero() || now.since(c.vcardAt) > avatarRefresh) {
                // Stamped under the lock before the fetch starts, so a burst of presences from one
                // contact starts one fetch, not several.
                c.vcardAt = now;
                fetch = true;
            }
        }
        after = contactView(c, namesFor(c, settings), now);
    }
    app_.hub.Publish("contact", [&](JsonWriter& w) {
        w.object([&] {
            w.member("account", id_);
            w.member("contact", after);
        });
    });

    if (before) {
        const std::string text = presenceEvent(before->Show, before->Status, after.Show, after.Status);
        // An empty text means no change worth telling, which rules out the note as well as the log
        // line.
        if (!text.empty()) {
            app_.logEvent(Event{.Kind = "contact",
                                .Acct = id_,
                                .JID = bare,
                                .Name = after.Name,
                                .Text = text,
                                .Show = after.Show,
                                .Status = after.Status});
            if (settings.PresenceNotes) {
                auto note = settings.PresenceNotes->find(id_ + "|" + bare);
                if (note != settings.PresenceNotes->end() && asksFor(note->second, presenceKind(before->Show, after.Show)))
                    delivery_->presenceNote(bare, after.Name + " " + text);
            }
        }
    }
    // Runs as its own task after the lock is released; `bare` is copied because this call's local
    // may be gone by then.
    if (fetch) spawn([this, bare] { avatars_->fetchForContact(bare); });
}

}  // namespace velkin
