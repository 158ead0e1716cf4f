// Message carbons: the server copies what the account's other devices send and receive in
// one-to-one chats to this connection too. Switched on after every login when the user allows
// it and the server offers it, on and off when the setting changes, and unwrapped into the
// one-to-one handler as the account's own message (sent) or the contact's (received).
#include <algorithm>

#include <fmt/format.h>

#include "accounts/conn.h"
#include "core/app.h"
#include "messages/archive.h"
#include "platform/utf8.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

using namespace std::chrono_literals;

constexpr auto discoTimeout = 8s;
constexpr auto switchTimeout = 15s;

}  // namespace

void Conn::enableCarbons() {
    if (!app_.store().Settings().Privacy.Carbons) return;
    auto info = discoInfo(domain(), discoTimeout);
    if (info.error) return;
    const auto& features = info.info.Features;
    if (std::find(features.begin(), features.end(), xmpp::ns::carbons) == features.end()) return;
    IQOutcome r = iqWait("set", "", fmt::format("<enable xmlns='{}'/>", xmpp::ns::carbons), switchTimeout);
    if (r.error) return;
    carbonsSwitched(true);
}

void Conn::carbonsSwitched(bool on) {
    {
        std::lock_guard lock(mu_);
        carbons_ = on;
    }
    app_.hub.Publish("account", [&](JsonWriter& w) {
        w.object([&] {
            w.member("carbons", on);
            w.member("id", id_);
        });
    });
}

void Conn::setCarbons(bool on) {
    if (stateNow() != stateOnline) return;
    if (on) {
        enableCarbons();
        return;
    }
    IQOutcome r = iqWait("set", "", fmt::format("<disable xmlns='{}'/>", xmpp::ns::carbons), switchTimeout);
    if (r.error) return;
    carbonsSwitched(false);
}

bool Conn::onCarbon(const xmpp::Chat& chat) {
    const xmpp::XMLElement* carbon = nullptr;
    for (const auto& e : chat.OtherElem) {
        if (e.XMLName.space == xmpp::ns::carbons && (e.XMLName.local == "received" || e.XMLName.local == "sent")) carbon = &e;
    }
    if (!carbon) return false;
    // Only the server speaks for the account's other devices, and it does so from the bare
    // address in a one-to-one message: anyone else's wrapper is a forgery and is dropped.
    if (toLower(chat.Remote) != ownBare_ || chat.Type == "groupchat") return true;

    auto fwd = decodeForwarded(*carbon);
    // Room messages reach every device from the room itself.
    if (!fwd || fwd->type == "groupchat") return true;
    if (fwd->body.empty() && fwd->other.empty()) return true;

    const bool sent = carbon->XMLName.local == "sent";
    xmpp::Chat c;
    c.Remote = sent ? fwd->to : fwd->from;
    if (c.Remote.empty()) return true;
    c.Type = fwd->type;
    c.Text = fwd->body;
    c.ID = fwd->id;
    c.OriginID = fwd->originID;
    c.OtherElem = fwd->other;
    for (const auto& e : c.OtherElem) c.Other.push_back(e.String());
    // Stamped on arrival and without a server id: the copy is as live as the original.
    onChatDirX(sent ? Out::yes : Out::no, Retried::no, c);
    return true;
}

}  // namespace velkin
