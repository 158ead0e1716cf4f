// The work of other parts that a session starts at its place: the encryption set-up. Each
// part replaces its body here when it lands; until then each does nothing, which is what it
// does for an account that has the feature switched off.
#include "accounts/conn.h"

namespace velkin {

void Conn::omemoSetup() {}

void Conn::pgpSetup() {}

}  // namespace velkin
