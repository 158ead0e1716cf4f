/*
 * Turns incoming chat states into "typing" events and outgoing ones into stanzas. Both directions
 * drop blocked peers, then look up the conversation to tell a room from a person. What they need
 * is worked out under the locks, and the event or stanza goes out after these are released.
 */
#include "messages/typing.h"

#include <fmt/format.h>

#include "accounts/blocking.h"
#include "accounts/conn.h"
#include "core/app.h"
#include "messages/send.h"

namespace velkin {

void Typing::received(std::string_view state, const xmpp::Chat& chat) {
    if (conn_.blocking().isBlocked(chat.Remote)) return;
    std::string jid, who;
    {
        const auto settingsView = conn_.app().store().SettingsView();
        const Settings& settings = *settingsView;
        // Inside this block the name state is the lock and hides the parameter; the publish below
        // uses the parameter again.
        auto state = conn_.lockState();
        auto table = conn_.conversations().lock();
        const std::string bare = normalJID(bareOf(chat.Remote));
        const Conv* conv = conn_.conversations().findLocked(bare);
        if (chat.Type == "groupchat") {
            const std::string nick(resourceOf(chat.Remote));
            // The room repeats the account's own state back to it.
            if (!conv || nick.empty() || nick == conv->Nick) return;
            jid = bare;
            who = nick;
            // An occupant whose real address is known is shown by it instead of by the nick.
            if (auto o = conv->Occupants.find(nick); o != conv->Occupants.end() && !o->second.Real.empty()) {
                who = o->second.Real;
            }
        } else {
            // A state that is not groupchat but comes from a room's address belongs to a private
            // chat, so the nick has to stay in the jid.
            const bool privateChat = conv && conv->Kind == ConvKind::room;
            jid = privateChat ? normalJID(chat.Remote) : bare;
            who = conn_.displayNameLocked(bare, settings);
        }
    }
    conn_.app().hub.Publish("typing", [&](JsonWriter& w) {
        w.object([&] {
            w.member("account", conn_.accountID());
            w.member("jid", jid);
            w.member("state", state);
            w.member("who", who);
        });
    });
}

Result<void> Typing::send(std::string_view to, std::string_view kind, std::string_view state) {
    if (!isChatState(state)) return fail(std::string(errBadState));
    if (!conn_.app().store().SettingsView()->Privacy.SendTyping || conn_.blocking().isBlocked(to)) return {};
    const std::string key = normalJID(to);
    std::string type = "chat";
    {
        auto lock = conn_.conversations().lock();
        const Conv* conv = conn_.conversations().findLocked(key);
        if (conv && conv->Kind == ConvKind::room) {
            if (!conv->Joined) return {};
            type = "groupchat";
        } else if (kind == "muc") {
            return {};  // a room that is not open
        }
    }
    return conn_.raw(typingStanza(key, type, state));
}

}  // namespace velkin
