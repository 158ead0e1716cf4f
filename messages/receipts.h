// Delivery receipts and read markers, both ways. A chat partner's receipt or marker steps the
// status of the account's own message ("delivered", then "seen"); the account confirms the
// messages that ask for it and marks the newest markable message of a chat read once the user
// has seen it, as far as the privacy settings allow. The one-to-one road
// (messages/incoming.cpp) hands received ones to `onReceipt` and asks for the answers; reading
// a chat (`Conversations::markRead`) sends the marker.
#pragma once
#include <string_view>
#include <vector>

#include "accounts/feature.h"
#include "xmpp/namespaces.h"
#include "xmpp/stanza.h"

namespace velkin {

class Conn;
struct MsgExt;

// No state of its own: it reads and marks the conversations' messages under the Conn's state
// lock.
class Receipts final : public ConnFeature {
public:
    explicit Receipts(Conn& conn) : conn_(conn) {}
    Receipts(const Receipts&) = delete;
    Receipts& operator=(const Receipts&) = delete;

    std::vector<std::string_view> discoFeatures() const override { return {xmpp::ns::receipts, xmpp::ns::markers}; }

    // The receipt or markers a chat partner sent: the own messages they name in the open chat
    // become "delivered" or "seen"; a message that is seen stays seen.
    void onReceipt(const xmpp::Chat& chat, const MsgExt& ext);
    // Confirms that the message with this id arrived (unless the settings say no or the peer
    // is blocked).
    void sendDelivered(std::string_view peer, std::string_view id);
    // Marks the newest message the chat partner sent read, when it asked for a marker and has
    // none yet (unless the settings say no or the peer is blocked).
    void sendDisplayed(std::string_view convJID);

private:
    Conn& conn_;
};

}  // namespace velkin
