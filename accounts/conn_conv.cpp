#include "accounts/conn_conv.h"

#include <algorithm>

#include "platform/utf8.h"

namespace velkin {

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
    std::stable_sort(occupants.begin(), occupants.end(),
                     [](const Occupant* a, const Occupant* b) { return toLower(a->Nick) < toLower(b->Nick); });
    w.object([&] {
        w.member("jid", conv.JID);
        w.member("kind", conv.Kind);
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
        if (messages == WithMessages::yes) {
            w.array([] {});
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
