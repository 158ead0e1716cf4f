// Message carbons: the server copies what the account's other devices send and receive in
// one-to-one chats to this connection too. Switched on after every login when the user allows
// it and the server offers it, on and off when the setting changes, and unwrapped into the
// one-to-one road as the account's own message (sent) or the contact's (received).
#pragma once
#include <mutex>
#include <string_view>
#include <vector>

#include "accounts/feature.h"
#include "xmpp/namespaces.h"
#include "xmpp/stanza.h"

namespace velkin {

class Conn;

class Carbons final : public ConnFeature {
public:
    explicit Carbons(Conn& conn) : conn_(conn) {}
    Carbons(const Carbons&) = delete;
    Carbons& operator=(const Carbons&) = delete;

    // Takes every carbon wrapper: a genuine one goes on as the copied message, a forged one
    // is dropped.
    bool handle(const xmpp::Chat& chat) override;
    std::vector<std::string_view> discoFeatures() const override { return {xmpp::ns::carbons}; }

    void sessionStarted() override;
    void sessionEnded() override;

    // Asks the server to switch carbons on, where the setting allows and the server offers
    // them; blocks for the answer, so never on the receive task.
    void enable();
    // Switches to `on` when the account is online (on only where the setting allows it).
    void set(bool on);
    // Whether the server has confirmed carbons for this session.
    bool on() const;

private:
    // Keeps the switch the server confirmed and tells the page.
    void switched(bool on);

    Conn& conn_;
    mutable std::mutex mu_;  // a leaf
    bool on_ = false;        // [mu]
};

}  // namespace velkin
