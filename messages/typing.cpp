// Chat states both ways: a received one becomes the "typing" event (never stored), and the
// user's own goes to a chat partner or a joined room when the privacy settings allow it.
#include <fmt/format.h>

#include "accounts/blocking.h"
#include "accounts/conn.h"
#include "core/app.h"
#include "messages/send.h"

namespace velkin {

void Conn::onTyping(std::string_view state, const xmpp::Chat& chat) {
    if (blocking_->isBlocked(chat.Remote)) return;
    std::string jid, who;
    {
        const Settings settings = app_.store().Settings();
        std::lock_guard lock(mu_);
        const std::string bare = normalJID(bareOf(chat.Remote));
        auto conv = convs_.find(bare);
        if (chat.Type == "groupchat") {
            const std::string nick(resourceOf(chat.Remote));
            // The room repeats the account's own state back to it.
            if (conv == convs_.end() || nick.empty() || nick == conv->second.Nick) return;
            jid = bare;
            who = nick;
            if (auto o = conv->second.Occupants.find(nick); o != conv->second.Occupants.end() && !o->second.Real.empty()) {
                who = o->second.Real;
            }
        } else {
            const bool privateChat = conv != convs_.end() && conv->second.Kind == "muc";
            jid = privateChat ? normalJID(chat.Remote) : bare;
            who = displayNameLocked(bare, settings);
        }
    }
    app_.hub.Publish("typing", [&](JsonWriter& w) {
        w.object([&] {
            w.member("account", id_);
            w.member("jid", jid);
            w.member("state", state);
            w.member("who", who);
        });
    });
}

Result<void> Conn::SendTyping(std::string_view to, std::string_view kind, std::string_view state) {
    if (!isChatState(state)) return fail(std::string(errBadState));
    if (!app_.store().Settings().Privacy.SendTyping || blocking_->isBlocked(to)) return {};
    const std::string key = normalJID(to);
    std::string type = "chat";
    {
        std::lock_guard lock(mu_);
        auto it = convs_.find(key);
        if (it != convs_.end() && it->second.Kind == "muc") {
            if (!it->second.Joined) return {};
            type = "groupchat";
        } else if (kind == "muc") {
            return {};  // a room that is not open
        }
    }
    return raw(typingStanza(key, type, state));
}

}  // namespace velkin
