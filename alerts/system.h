// What the desktop tells the alerts code: the user's idle time, the alert sounds it can play
// (the freedesktop sound theme, under the names the settings have always used), and where a
// program lies on the search path.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velkin {

// The time since the user's last input, asked on the session bus: GNOME's idle monitor, else
// the screen saver service; zero when neither answers (or there is no session bus).
std::chrono::nanoseconds SystemIdle();

// The alert sound names whose theme file is installed, sorted; empty without the theme.
std::vector<std::string> SystemSounds();

// The theme file that plays the sound `name`; only the last path element of the name counts.
// Empty for a name the table does not know.
std::filesystem::path soundFile(std::string_view name);

// Whether this process can reach a session bus: the environment names one, or the runtime
// folder has one. Without it nothing asks the bus (no bus is started on the fly).
bool sessionBusKnown();

// The full path of the program `name` in the folders of `searchPath` (a PATH value), or empty.
std::string findProgram(std::string_view name, std::string_view searchPath);

}  // namespace velkin
