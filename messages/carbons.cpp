#include "messages/carbons.h"

#include <algorithm>

#include "accounts/account_event.h"
#include "accounts/conn.h"
#include "core/app.h"
#include "messages/archive.h"
#include "platform/utf8.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

using namespace std::chrono_literals;

constexpr auto discoTimeout = 8s;
constexpr auto switchTimeout = 15s;

}  // namespace

void Carbons::enable() {
    if (!conn_.app().store().SettingsView()->Privacy.Carbons) return;
    auto info = conn_.discoInfo(conn_.domain(), discoTimeout);
    if (info.error) return;
    const auto& features = info.info.Features;
    if (std::find(features.begin(), features.end(), xmpp::ns::carbons) == features.end()) return;
    IQOutcome r = conn_.iqWait("set", "", XmlWriter::emptyElement("enable", {{"xmlns", xmpp::ns::carbons}}), switchTimeout);
    if (r.error) return;
    switched(true);
}

bool Carbons::on() const {
    std::lock_guard lock(mu_);
    return on_;
}

void Carbons::sessionStarted() {
    conn_.spawn([this] { enable(); });
}

void Carbons::sessionEnded() {
    std::lock_guard lock(mu_);
    on_ = false;
}

void Carbons::switched(bool on) {
    {
        std::lock_guard lock(mu_);
        on_ = on;
    }
    AccountEvent{.id = conn_.accountID(), .carbons = on}.publish(conn_.app().hub);
}

void Carbons::set(bool on) {
    if (conn_.stateNow() != ConnState::online) return;
    if (on) {
        enable();
        return;
    }
    IQOutcome r = conn_.iqWait("set", "", XmlWriter::emptyElement("disable", {{"xmlns", xmpp::ns::carbons}}), switchTimeout);
    if (r.error) return;
    switched(false);
}

bool Carbons::handle(const xmpp::Chat& chat) {
    const xmpp::XMLElement* carbon = nullptr;
    for (const auto& e : chat.OtherElem) {
        if (e.XMLName.space == xmpp::ns::carbons && (e.XMLName.local == "received" || e.XMLName.local == "sent")) carbon = &e;
    }
    if (!carbon) return false;
    // Only the server speaks for the account's other devices, and it does so from the bare
    // address in a one-to-one message: anyone else's wrapper is a forgery and is dropped.
    if (toLower(chat.Remote) != conn_.ownBare() || chat.Type == "groupchat") return true;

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
    conn_.chatReceiver().receive(sent ? Out::yes : Out::no, Retried::no, c);
    return true;
}

}  // namespace velkin
