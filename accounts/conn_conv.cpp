/*
 * Builds the key a conversation is filed under, places messages in its in-memory list and writes
 * the conversation as JSON. insertMsg trims the list each time it adds a message, while appendMsg
 * lets it grow past keptMsgs until the next insertMsg. writeConvView reads that same list and
 * carries only its newest end. Nothing here takes a lock, so the caller has to keep the Conv
 * unchanged while one of these runs.
 */
#include "accounts/conn_conv.h"

#include <algorithm>
#include <iterator>

#include "platform/utf8.h"

namespace velkin {

std::string_view kindName(ConvKind kind) { return kind == ConvKind::room ? "muc" : "chat"; }

std::string convKey(std::string_view jid) {
    const std::size_t slash = jid.find('/');
    std::string key = toLower(jid.substr(0, slash));
    if (slash != std::string_view::npos) key.append(jid.substr(slash));
    return key;
}

void insertMsg(Conv& conv, Msg m, Placement placement) {
    auto& msgs = conv.Msgs;
    // A copy no earlier than the last message skips the search and goes to the end.
    if (placement == Placement::byTime && !msgs.empty() && m.TS.before(msgs.back().TS)) {
        auto at = std::upper_bound(msgs.begin(), msgs.end(), m.TS,
                                   [](const Time& t, const Msg& kept) { return t.before(kept.TS); });
        msgs.insert(at, std::move(m));
    } else {
        msgs.push_back(std::move(m));
    }
    // Counts the excess after adding, so lines from appendMsg are trimmed too: a list of 2003
    // loses its first three. A history copy older than everything in a full list is itself the one
    // dropped.
    if (msgs.size() > keptMsgs) msgs.erase(msgs.begin(), msgs.begin() + std::ptrdiff_t(msgs.size() - keptMsgs));
}

void appendMsg(Conv& conv, Msg m) { conv.Msgs.push_back(std::move(m)); }

void toJson(JsonWriter& w, const Occupant& o) {
    w.object([&] {
        w.member("nick", o.Nick);
        w.member("role", o.Role);
        w.member("affil", o.Affil);
        w.member("show", o.Show);
        w.member("status", o.Status);
        w.member("jid", o.JID);
        w.member("real", o.Real, Omit::whenEmpty);
        w.member("avatar", o.Avatar, Omit::whenEmpty);
    });
}

void writeConvView(JsonWriter& w, const Conv& conv, WithMessages messages) {
    std::vector<const Occupant*> occupants;
    occupants.reserve(conv.Occupants.size());
    for (const auto& [nick, o] : conv.Occupants) occupants.push_back(&o);
    // Stable, so nicks that differ only in case keep the map's order, "Bob" before "bob".
    std::stable_sort(occupants.begin(), occupants.end(),
                     [](const Occupant* a, const Occupant* b) { return toLower(a->Nick) < toLower(b->Nick); });
    w.object([&] {
        w.member("jid", conv.JID);
        w.member("kind", kindName(conv.Kind));
        w.member("name", conv.Name);
        w.member("subject", conv.Subject);
        w.member("joined", conv.Joined);
        w.member("nick", conv.Nick);
        w.member("notify", conv.Notify);
        w.member("unread", conv.Unread);
        w.member("mentions", conv.Mentions);
        w.member("vipUnread", conv.VIPUnread);
        w.member("vipColor", conv.VIPColor);
        w.member("avatar", conv.Avatar, Omit::whenEmpty);
        w.key("msgs");
        if (messages == WithMessages::newest) {
            // Comparing first keeps the unsigned subtraction from wrapping: 101 messages skip 1,
            // 40 skip none.
            const std::size_t skip = conv.Msgs.size() > viewMsgs ? conv.Msgs.size() - viewMsgs : 0;
            w.array([&] {
                for (auto it = conv.Msgs.begin() + static_cast<std::ptrdiff_t>(skip); it != conv.Msgs.end(); ++it) {
                    w.value(*it);
                }
            });
            w.member("msgCount", conv.Msgs.size());
            w.member("moreMsgs", skip > 0);
        } else {
            w.null();
        }
        w.key("occupants");
        w.array([&] {
            for (const Occupant* o : occupants) w.value(*o);
        });
    });
}

}  // namespace velkin
