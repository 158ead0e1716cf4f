// Messages of joined rooms: a topic change, or a room message (the account's own coming back
// from the room among them) handed to delivery, with its mention worked out here.
#include "accounts/conn.h"
#include "messages/deliver.h"
#include "core/app.h"
#include "messages/mentions.h"
#include "messages/msg_ext.h"
#include "messages/rooms.h"
#include "messages/typing.h"
#include "platform/id.h"
#include "xmpp/namespaces.h"

namespace velkin {

void Rooms::onMessage(const xmpp::Chat& chat) {
    if (const auto* state = findElem(chat.OtherElem, xmpp::ns::chatStates); state && chat.Text.empty()) {
        conn_.typing().received(state->XMLName.local, chat);
        return;
    }
    // Corrections, retractions and reactions change an earlier message instead.
    const MsgExt ext = parseExt(chat);
    if ((!ext.replace.empty() || !ext.retract.empty() || ext.hasReactions) &&
        conn_.messageActions().applyReceived(chat, ext))
        return;
    const std::string room = convKey(bareOf(chat.Remote));
    const std::string nick(resourceOf(chat.Remote));

    bool self = false, mention = false;
    std::string real, realJID, notify, roomName;
    Account account;
    {
        const auto settingsView = conn_.app().store().SettingsView();
        const Settings& settings = *settingsView;
        account = conn_.cfgCopy();
        auto lock = conn_.conversations().lock();
        Conv* conv = conn_.conversations().findLocked(room);
        // A room that is not open (closed, or never joined here) is not listened to.
        if (!conv || conv->Kind != ConvKind::room) return;
        if (chat.HasSubject && chat.Text.empty()) {
            conv->Subject = chat.Subject;
            const bool fromOwnNick = !nick.empty() && nick == conv->Nick;
            const std::string roomJID = conv->JID;
            JsonWriter view;
            writeConvView(view, *conv, WithMessages::no);
            lock.unlock();
            conn_.app().hub.Publish("conv", [&](JsonWriter& w) {
                w.object([&] {
                    w.member("account", conn_.accountID());
                    w.key("conv");
                    w.raw(view.text());
                });
            });
            answerTopic(roomJID, fromOwnNick, chat.Subject);
            return;
        }
        if (chat.Text.empty()) return;
        self = !nick.empty() && nick == conv->Nick;
        mention = !self && mentions(chat.Text, conv->Nick, account.JID);
        if (auto o = conv->Occupants.find(nick); o != conv->Occupants.end()) {
            real = o->second.Real;
            realJID = o->second.JID;
        } else if (!nick.empty()) {
            real = conn_.realNameLocked("", nick, settings);
        }
        notify = conv->Notify;
        roomName = conv->Name;
    }

    const bool history = chat.Stamp != Time{};
    Msg m;
    // Only the room itself may name a room message's id; anyone else's claim is dropped.
    if (convKey(chat.StanzaID.By) == room) m.ID = chat.StanzaID.ID;
    m.MID = chat.ID;
    m.OID = chat.OriginID;
    m.From = nick;
    m.FromJID = chat.Remote;
    m.Body = chat.Text;
    m.TS = history ? chat.Stamp : conn_.clock().now();
    m.Out = self;
    m.History = history;
    m.Mention = mention;
    m.System = nick.empty();
    m.MD = findElem(chat.OtherElem, xmpp::ns::markdown) != nullptr;
    m.setReal(real);

    Incoming in;
    in.Kind = "muc";
    in.ConvJID = room;
    in.ConvName = roomName;
    in.From = nick;
    in.Body = chat.Text;
    in.Mention = mention;
    in.RoomNotify = notify;
    in.Self = self;
    in.Real = real;
    in.SenderJID = realJID;

    conn_.messageActions().attachReply(room, m, ext);
    (void)conn_.delivery().deliver(room, std::move(m), std::move(in), account);
}

}  // namespace velkin
