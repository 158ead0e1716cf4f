// What the operating system tells the alerts code: the user's idle time, the alert sounds it
// has, and whether a command-line notifier is installed.
#pragma once
#include <chrono>
#include <string>
#include <vector>

namespace velkin {

// The time since the user's last input; zero where the system does not say (here).
std::chrono::nanoseconds SystemIdle();

// The system's alert sound names, sorted; empty where it keeps none as sound files.
std::vector<std::string> SystemSounds();

// The path of "terminal-notifier" on the search path, looked up once; empty when absent.
const std::string& notifierPath();

}  // namespace velkin
