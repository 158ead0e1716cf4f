// Starting a program of the user's: directly, never through a shell, with stdin from
// /dev/null, no descriptor of the engine above 2, in a process group of its own that is killed
// whole at the deadline (and once the program ends, so what it left running there cannot hold
// the pipes open); standard output and error go into one buffer, read to the end.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkin {

// Whether the program's standard error is a pipe of its own (each stream kept to its own
// budget) or the same pipe as its standard output, so the output keeps the order in which the
// program wrote it.
enum class OutputStreams { separate, merged };

struct ProcessSpec {
    std::string program;            // the path started, also its argv[0]
    std::vector<std::string> args;  // after argv[0]
    // Set in the program's environment: the engine's own with any inherited entry of these
    // names left out, since getenv reads the first of duplicates.
    std::vector<std::pair<std::string, std::string>> env;
    std::filesystem::path workDir;  // empty: the engine's own
    std::chrono::milliseconds deadline{std::chrono::seconds(30)};
    std::size_t streamBudget = std::numeric_limits<std::size_t>::max();  // bytes kept of each stream
    std::size_t totalBudget = std::numeric_limits<std::size_t>::max();   // bytes kept of both together
    OutputStreams streams = OutputStreams::separate;
};

struct ProcessRun {
    std::string output;                  // both streams as they came, within the budgets
    std::optional<std::string> failure;  // "exit status 3", "signal: killed", "fork/exec …: …"
    bool deadlinePassed = false;         // the group was killed at the deadline
};

// Runs the program to its end or its deadline; the output past the budgets is read and dropped.
ProcessRun runProcess(const ProcessSpec& spec);

}  // namespace velkin
