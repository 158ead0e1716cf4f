// The work of other parts that a session starts or a handler calls at its place: encryption
// set-up, carbons, the archive catch-up, the message pipeline and the system lines
// of a chat. Each part replaces its body here when it lands; until then each does nothing, which
// is what each of them does for an account that has the feature switched off.
#include "accounts/conn.h"

namespace velkin {

void Conn::omemoSetup() {}

void Conn::pgpSetup() {}

void Conn::enableCarbons() {}

void Conn::catchUp(std::stop_token) {}

// Messages are dropped until the message pipeline is in.
void Conn::onChat(const xmpp::Chat&) {}

void Conn::presenceNote(const std::string&, const std::string&) {}

void Conn::systemMsg(const std::string&, const std::string&) {}

}  // namespace velkin
