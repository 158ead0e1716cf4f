// Small helpers for tests that start real programs: temporary folders, free loopback ports,
// and running a command with a deadline while capturing what it prints.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace velkin::testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    [[nodiscard]] static Result<TempDir> create(std::string_view prefix = "velkin-test-");
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    // Leaves the folder in place, e.g. to look at a failed run.
    void keep() { keep_ = true; }

private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    void remove();

    std::filesystem::path path_;
    bool keep_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's choice for port 0).
[[nodiscard]] Result<std::uint16_t> freeTcpPort();

// Whether something accepts TCP connections on 127.0.0.1:port within the timeout.
bool tcpAccepts(std::uint16_t port,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

struct CommandResult {
    int exitCode = -1;  // 128 + signal number when the command was killed by a signal
    std::string out;
    std::string err;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs argv[0] (searched on PATH) with stdin from /dev/null and the given variables set on
// top of this process's environment. A command still running at the deadline is killed with
// its whole process group and reported as ErrorCode::timeout.
[[nodiscard]] Result<CommandResult> runCommand(const std::vector<std::string>& argv,
                                               const Environment& environment,
                                               std::chrono::milliseconds timeout);

// Reads KEY=value lines as a shell would assign them: a value may be made of single-quoted
// parts and backslash escapes ('it'\''s'). Lines without '=' are skipped; an unterminated
// quote is an error.
[[nodiscard]] Result<std::map<std::string, std::string>> parseShellAssignments(
    std::string_view text);

}  // namespace velkin::testsupport
