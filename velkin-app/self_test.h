// The self test and the debug channel, each on a thread of its own once the main window exists.
#pragma once

namespace velkin::shell {

void startSelfTest();
void startDebugChannel();

}  // namespace velkin::shell
