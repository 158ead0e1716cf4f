// Finding the engine program and, when it ships beside the shell, the private copy of it that
// the engine's own updater may replace: the data folder's engines/<sha256>/velkin-server.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace velkin::shell {

namespace fs = std::filesystem;

// "../velkin" and "./velkin" beside the working folder are looked at only by development builds:
// a released shell started from a download folder never runs a program planted there.
enum class WorkingFolderCandidates { no, yes };

struct EngineSearch {
    std::string velkinBin;             // VELKIN_BIN ("" when unset)
    std::optional<fs::path> ownPath;   // the shell's own program, when known
    WorkingFolderCandidates workingFolder = WorkingFolderCandidates::no;
    fs::path dataFolder;               // where the copy goes (dataFolder() by default)
};

// The search as the running shell sees it: the environment, /proc/self/exe, and the working
// folder candidates when the version is "dev".
EngineSearch currentSearch(std::string_view version);

// JABBER_DATA_DIR when set, else $XDG_CONFIG_HOME (or ~/.config) plus "Skellion".
[[nodiscard]] Result<fs::path> dataFolder();

// The absolute path of the engine to run, or "can't find the velkin program (set VELKIN_BIN);
// looked in [a b c]".
[[nodiscard]] Result<fs::path> findVelkin(const EngineSearch& search);

// The copy of `engine` under dataFolder/engines/<sha256>/, made when it is missing; an existing
// copy is used as it is, since the engine's updater may have replaced it.
[[nodiscard]] Result<fs::path> writableEngine(const fs::path& engine, const fs::path& dataFolder);

}  // namespace velkin::shell
