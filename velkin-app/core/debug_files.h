// The file drop of the debug channel: another process of this user writes a script to cmd.js,
// the shell answers in out.txt. The folder is $XDG_RUNTIME_DIR/velkin-app (the temporary folder
// only when that variable is unset), and it is used only when it is a real folder of this user
// that nobody else can enter: a command from another user would run with the page's full rights.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace velkin::shell {

namespace fs = std::filesystem;

// The folder to use, made with mode 0700 when missing, or why the channel stays off.
[[nodiscard]] Result<fs::path> debugFolder();
// The same checks on a given folder (made when missing).
[[nodiscard]] Result<fs::path> checkDebugFolder(const fs::path& folder);

// The command waiting in folder/cmd.js, removed once read; none when there is no file, it is
// empty, a link, not a regular file or not this user's.
std::optional<std::string> takeCommand(const fs::path& folder);

// Replaces folder/out.txt (mode 0600) through a temporary file.
[[nodiscard]] Result<void> writeAnswer(const fs::path& folder, std::string_view answer);

}  // namespace velkin::shell
