// Where the one-to-one handler hands work to parts that are not in yet: PEP events and the
// encryption receivers. Each part replaces its piece here when it lands. Until then an
// encrypted payload is read as not encrypted (the body the sender put beside it is shown).
#include "accounts/conn.h"
#include "messages/deliver.h"
#include "messages/incoming.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

EncResult plainText(const xmpp::Chat& chat) {
    EncResult r;
    r.text = chat.Text;
    return r;
}

}  // namespace

void Conn::onPEPEvent(const xmpp::Chat&) {}

EncResult Conn::omemoReceive(const xmpp::XMLElement&, Out, const xmpp::Chat& chat) { return plainText(chat); }

EncResult Conn::omemo1Receive(const xmpp::XMLElement&, Out, const xmpp::Chat& chat) { return plainText(chat); }

EncResult Conn::pgpReceive(const xmpp::XMLElement&, Out, const xmpp::Chat& chat) { return plainText(chat); }

bool Conn::pgpKeysCached(Out, const xmpp::Chat&) { return true; }

void Conn::pgpDefer(std::function<void()> job) { job(); }

}  // namespace velkin
