// Chat states both ways: a received one becomes the "typing" event (never stored), and the
// user's own goes to a chat partner or a joined room when the privacy settings allow it. The
// one-to-one road and the room road hand received states to `received`; the page's typing
// route calls `send`.
#pragma once
#include <string_view>
#include <vector>

#include "accounts/feature.h"
#include "platform/result.h"
#include "xmpp/namespaces.h"
#include "xmpp/stanza.h"

namespace velkin {

class Conn;

// No state of its own: it reads the conversations under the Conn's state lock.
class Typing final : public ConnFeature {
public:
    explicit Typing(Conn& conn) : conn_(conn) {}
    Typing(const Typing&) = delete;
    Typing& operator=(const Typing&) = delete;

    std::vector<std::string_view> discoFeatures() const override { return {xmpp::ns::chatStates}; }

    // Publishes a chat partner's or a room occupant's state as "typing", named as the page
    // shows them; nothing for a blocked sender, a room that is not open, or the room's echo of
    // the account's own state.
    void received(std::string_view state, const xmpp::Chat& chat);
    // The user's chat state to a chat partner or an open room: errBadState for a word that is
    // not a chat state; nothing is sent (and no error) when the settings say no, the peer is
    // blocked, or the room is not joined.
    [[nodiscard]] Result<void> send(std::string_view to, std::string_view kind, std::string_view state);

private:
    Conn& conn_;
};

}  // namespace velkin
