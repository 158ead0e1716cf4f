/*
 * Steps the status of own messages when a partner's receipt or marker names them, and writes the
 * receipts and markers the account sends back. Both senders first ask the privacy settings and the
 * block list, then hand the stanza over without reporting a failure. Messages are looked up under
 * the conversations' lock, and what is needed later is copied out before it is released.
 */
#include "messages/receipts.h"

#include "accounts/blocking.h"
#include "accounts/conn.h"
#include "core/app.h"
#include "messages/incoming.h"
#include "platform/id.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

void Receipts::onReceipt(const xmpp::Chat& c, const MsgExt& x) {
    const std::string key = convKey(bareOf(c.Remote));
    // Received comes before displayed, so a stanza that carries both ends at "seen".
    const std::pair<const std::string*, std::string_view> pairs[] = {{&x.received, "delivered"},
                                                                     {&x.displayed, "seen"}};
    for (const auto& [ref, status] : pairs) {
        if (ref->empty()) continue;
        std::string uid;
        {
            auto lock = conn_.conversations().lock();
            Conv* conv = conn_.conversations().findLocked(key);
            if (!conv || conv->Kind != ConvKind::chat) continue;
            const int i = findMsg(conv->Msgs, *ref);
            if (i < 0) continue;
            const Msg& m = conv->Msgs[std::size_t(i)];
            // A repeated receipt stops here and causes no second patch.
            if (!m.Out || m.Status == "seen" || m.Status == status) continue;
            uid = m.UID;
        }
        // A receipt never steps a read message back, also if one came in meanwhile.
        conn_.conversations().patchMsg(key, uid, [status](Msg& m) {
            if (m.Status != "seen") m.Status = status;
        });
    }
}

void Receipts::sendDelivered(std::string_view peer, std::string_view id) {
    if (!conn_.app().store().SettingsView()->Privacy.SendDelivered || conn_.blocking().isBlocked(peer)) return;
    XmlWriter w;
    w.open("message", {{"to", peer}, {"type", "chat"}, {"id", newID()}});
    w.empty("received", {{"xmlns", xmpp::ns::receipts}, {"id", id}});
    w.close();
    (void)conn_.rawSoon(w.take());
}

void Receipts::sendDisplayed(std::string_view convJID) {
    if (!conn_.app().store().SettingsView()->Privacy.SendRead || conn_.blocking().isBlocked(convJID)) return;
    std::string to, mid;
    {
        auto lock = conn_.conversations().lock();
        Conv* conv = conn_.conversations().findLocked(convJID);
        if (!conv || conv->Kind != ConvKind::chat) return;
        for (auto it = conv->Msgs.rbegin(); it != conv->Msgs.rend(); ++it) {
            if (it->Out || it->System || it->History) continue;
            // The partner's newest live message alone decides: if it asks for no marker, has one
            // already or carries no id, older ones are not tried.
            if (!it->Markable || it->Marked || it->MID.empty()) return;
            // Set under the lock, so a second call finds the message marked and sends nothing.
            it->Marked = true;
            mid = it->MID;
            to = it->FromJID.empty() ? conv->JID : it->FromJID;
            break;
        }
    }
    if (mid.empty()) return;
    XmlWriter w;
    w.open("message", {{"to", to}, {"type", "chat"}, {"id", newID()}});
    w.empty("displayed", {{"xmlns", xmpp::ns::markers}, {"id", mid}});
    w.close();
    (void)conn_.rawSoon(w.take());
}

}  // namespace velkin
