// The engine's notification lines as native notifications, and clicks on them.
#pragma once
#include "velkin-app/core/shell_messages.h"

namespace velkin::shell {

// Reads one engine process's standard output until it ends: notification lines are shown,
// every other line is printed on the shell's own standard output.
void forwardOutput(int fd);

}  // namespace velkin::shell
