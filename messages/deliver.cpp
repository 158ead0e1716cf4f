// Delivery: where every received message, one-to-one or room, live or from an archive,
// becomes part of its conversation; and the system lines, which take a short road of their own.
#include "messages/deliver.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "accounts/conn.h"
#include "core/app.h"
#include "messages/archive.h"
#include "messages/deliver_rules.h"
#include "messages/send.h"
#include "platform/id.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace velkin {

void toJson(JsonWriter& w, const MessageEvent& e) {
    w.object([&] {
        w.member("account", e.account);
        w.member("jid", e.jid);
        w.member("kind", e.kind);
        w.member("mentions", e.mentions);
        w.key("msg");
        w.value(*e.msg);
        w.member("name", e.name);
        w.member("unread", e.unread);
        if (e.vipColor) w.member("vipColor", *e.vipColor);
        if (e.vipUnread) w.member("vipUnread", *e.vipUnread);
    });
}

void MessageEvent::publish(Hub& hub) const {
    hub.Publish("message", [&](JsonWriter& w) { toJson(w, *this); });
}

namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds absDiff(const Time& a, const Time& b) {
    return a.before(b) ? b.since(a) : a.since(b);
}

bool noIDs(const Msg& m) { return m.ID.empty() && m.MID.empty() && m.OID.empty(); }

std::string_view bareOfJID(std::string_view jid) { return jid.substr(0, jid.find('/')); }

}  // namespace

bool duplicateOf(const Msg& a, const Msg& b) {
    const bool sameSender = a.FromJID == b.FromJID;
    if (sameSender && ((!b.ID.empty() && b.ID == a.ID) || (!b.MID.empty() && b.MID == a.MID))) return true;
    if (b.History && sameSender && a.Body == b.Body && absDiff(a.TS, b.TS) < 3s) return true;
    if (!b.History && !b.Out && noIDs(a) && noIDs(b) && sameSender && a.Body == b.Body && !b.TS.before(a.TS) &&
        b.TS.since(a.TS) < 1500ms)
        return true;
    if (a.History != b.History && bareOfJID(a.FromJID) == bareOfJID(b.FromJID) && a.Out == b.Out &&
        a.Body == b.Body && absDiff(a.TS, b.TS) < 120s)
        return true;
    return false;
}

Delivery::Delivery(Conn& conn) : conn_(conn), app_(conn.app()), id_(conn.accountID()) {}

Delivered Delivery::deliver(const std::string& convJID, Msg m, Incoming in, const Account& account, Backlog backlog) {
    if (m.History && app_.hist && app_.hist->Forgotten(id_, m)) return Delivered::dropped;
    // The in-memory window below holds only the newest messages; the saved history knows every
    // archive id and origin id it holds, so an archive copy of an older message stops here.
    if (!m.System && app_.hist && app_.hist->Knows(id_, convJID, m)) return Delivered::dropped;
    in.Account = account;
    const bool own = m.Out, system = m.System;

    std::string kind = in.Kind;
    if (!own && !system && !m.Mention) {
        std::string nick;
        {
            auto lock = conn_.conversations().lock();
            if (Conv* conv = conn_.conversations().findLocked(convJID)) {
                nick = conv->Nick;
                kind = std::string(kindName(conv->Kind));
            }
        }
        const std::string names[] = {nick, std::string(account.JID.substr(0, account.JID.find('@'))), account.Nick};
        if (mentionsAny(m.Body, names) || (kind == "muc" && mentionsRoom(m.Body))) {
            m.Mention = true;
            in.Mention = true;
        }
    }

    std::optional<Feed> feed;
    DeliveryRules& rules = app_.deliveryRules();
    if (!own && !system) feed = rules.feedOf(in);
    if (feed) m.setFeed(feed->Name);
    m.UID = newID();
    FeedMatchResult match;
    if (feed) {
        match = rules.applyMatches(*feed, m.Body);
        m.setColor(match.color);
        m.Bold = match.bold && !match.color.empty();
        m.setDevice(match.device);
        m.setMatchID(match.matchID);
    }
    if (!own && !system) {
        in.VIP = rules.vipFor(*app_.store().SettingsView(), in);
        if (in.VIP) m.setVIP(in.VIP->Color);
    }

    std::vector<std::string> cleared;
    {
        auto lock = conn_.conversations().lock();
        Conv* conv = conn_.conversations().findLocked(convJID);
        if (conv) {
            const auto& kept = conv->Msgs;
            const std::size_t from =
                m.History || kept.size() <= liveDuplicateWindow ? 0 : kept.size() - liveDuplicateWindow;
            for (std::size_t i = kept.size(); i-- > from;) {
                if (!duplicateOf(kept[i], m)) continue;
                lock.unlock();
                if (!m.History) {
                    logf("[{}] dropped a duplicate live message from {} (id={} stanza-id={} origin-id={}): {}",
                         prefixRunes(id_, 4), m.FromJID, quote(m.MID), quote(m.ID), quote(m.OID),
                         quote(cutRunes(m.Body, 40)));
                }
                return Delivered::dropped;
            }
            if (feed) {
                if (match.surface && !rules.toldAlready(kept, m.Feed(), m.MatchID(), m.Device(), m.Body)) m.Surface = true;
                if (!feed->HideAll && !rules.isRepeat(kept, m.Feed(), m.Body)) m.Surface = true;
                in.Surface = m.Surface;
                if (match.clear) {
                    for (Msg& k : conv->Msgs) {
                        if (k.Feed() == m.Feed() && !k.Cleared && rules.mentionsDevice(k.Body, m.Device())) {
                            k.Cleared = true;
                            cleared.push_back(k.UID);
                        }
                    }
                    m.Cleared = true;
                }
            }
        }
    }
    if (!cleared.empty()) {
        app_.hub.Publish("feed-cleared", [&](JsonWriter& w) {
            w.object([&] {
                w.member("account", id_);
                w.member("jid", convJID);
                w.member("uids", cleared);
            });
        });
    }
    if (feed && match.clear && !match.device.empty()) rules.clearInboxFor(convJID, match.device);

    RuleVerdict verdict;
    if (!own && !m.History && !system) {
        verdict = rules.evaluate(in);
        m.Highlight = verdict.highlight;
    }

    const auto settingsView = app_.store().SettingsView();

    const Settings& settings = *settingsView;
    // A message no newer than what the user had read in this chat (before a restart, say) was
    // read already.
    const bool restored = backlog == Backlog::restored;
    Time readUpTo = conn_.archive().readUpTo(convJID);
    // A restored chat never read here: of its page, only what came after the account's first
    // login here was ever shown here as unread; the rest came before this engine knew the
    // account. Without that moment, nothing of the page is known to have been unread.
    if (restored && readUpTo.isZero()) readUpTo = conn_.archive().firstLoginHere();
    // Archive stamps carry whole seconds while the read position has the engine's own
    // precision: a copy stamped in the read position's second is the message read last, or
    // came in the same burst before it, so it was read (a message that came unread within
    // that same second after it is rarer than a burst read at once).
    const bool readBefore = !own && !system && (readUpTo.isZero() ? restored : !m.TS.after(readUpTo));
    // A chat restored with nothing saved gets its newest page back as history copies: what
    // came after its read position was unread before the restart and is unread again.
    const bool fresh = !m.History || restored;
    const bool counts = !own && fresh && !system && !readBefore &&
                        (m.Mention || ((!feed || m.Surface) && !rules.fromBot(settings, in)));
    bool shown = false;
    std::int64_t unread = 0, mentions = 0, vipUnread = 0;
    std::string vipColor, name;
    {
        auto lock = conn_.conversations().lock();
        Conv* conv = conn_.conversations().findLocked(convJID);
        // The user closed a chat while its message was on the way: the message opens it
        // again, as any incoming message does; a room that was left takes nothing.
        if (!conv && kind == "chat") conv = &conn_.conversations().openLocked(convJID, ConvKind::chat, in.ConvName);
        if (!conv) return Delivered::dropped;
        insertMsg(*conv, m, m.History ? Placement::byTime : Placement::atEnd);
        shown = app_.IsActive(id_, conv->JID);
        if (counts && !shown) {
            ++conv->Unread;
            if (m.Mention) ++conv->Mentions;
            if (in.VIP) {
                ++conv->VIPUnread;
                conv->VIPColor = in.VIP->Color;
            }
        }
        unread = conv->Unread;
        mentions = conv->Mentions;
        vipUnread = conv->VIPUnread;
        vipColor = conv->VIPColor;
        kind = std::string(kindName(conv->Kind));
        name = conv->Name;
    }

    // Seen as it came, in the chat the user has open.
    if (shown && !own && !system) conn_.archive().markRead(convJID, m.TS);
    const bool skip = settings.BotsSkipHistory && !m.Out && settings.isBot(m.FromJID);
    const History::Stored stored =
        !skip && app_.hist ? app_.hist->Append(id_, convJID, kind, name, m) : History::Stored::notSaved;
    if (stored == History::Stored::full) conn_.archive().turnedAway(convJID);
    // A live message with its archive's id is the newest that archive has given us; noted
    // after it is saved, so a kill in between leaves the position before it, never past it
    // (while the history is locked the position does not move at all).
    if (!m.History && !m.ID.empty()) conn_.archive().tookIn(kind == "muc" ? convKey(convJID) : "", m.ID);

    MessageEvent{.account = id_,
                 .jid = convJID,
                 .kind = kind,
                 .mentions = mentions,
                 .msg = &m,
                 .name = name,
                 .unread = unread,
                 .vipColor = vipColor,
                 .vipUnread = vipUnread}
        .publish(app_.hub);

    if (verdict.actions) {
        verdict.actions([this, convJID, kind](const std::string& text) { return autoReply(convJID, kind, text); });
    }
    return readBefore ? Delivered::readBefore : Delivered::added;
}

void Delivery::systemMsg(const std::string& convJID, const std::string& text) {
    Msg m;
    m.Body = text;
    m.TS = conn_.clock().now();
    m.System = true;
    std::string kind, name;
    const std::string key = convKey(convJID);
    {
        auto lock = conn_.conversations().lock();
        Conv* conv = conn_.conversations().findLocked(key);
        if (!conv) return;
        appendMsg(*conv, m);
        kind = std::string(kindName(conv->Kind));
        name = conv->Name;
    }
    MessageEvent{.account = id_, .jid = key, .kind = kind, .msg = &m, .name = name}.publish(app_.hub);
}

void Delivery::presenceNote(const std::string& bareJID, const std::string& text) {
    bool open;
    {
        auto lock = conn_.conversations().lock();
        open = conn_.conversations().findLocked(bareJID) != nullptr;
    }
    if (!open) conn_.conversations().open(bareJID);
    systemMsg(bareJID, text);
}

Result<void> Delivery::autoReply(const std::string& convJID, const std::string& kind, const std::string& text) {
    return conn_.sender().sendWith(convJID, kind, text, Markdown::no, "");
}

}  // namespace velkin
