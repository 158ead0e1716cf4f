// The work of other parts that a session starts at its place: encryption set-up,
// carbons, the archive catch-up. Each part replaces its body here when it lands; until then
// each does nothing, which is what each of them does for an account that has the feature
// switched off.
#include "accounts/conn.h"

namespace velkin {

void Conn::omemoSetup() {}

void Conn::pgpSetup() {}

}  // namespace velkin
