// The real velkin-server as a child process: started with chosen arguments, environment and
// working folder, its log read as it comes, stopped (its whole process group) when the test is
// done. Every engine a test starts listens on 127.0.0.1 with a temp data folder.
#pragma once
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "tests/support/process.h"

namespace velkin::enginetest {

// The binary under test (set by the build).
std::string serverBinary();

struct EngineRun {
    std::vector<std::string> args;
    // Set on top of the test's environment; a value of none removes the variable. The restart
    // markers and the shell marker are removed unless a test sets them.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::filesystem::path cwd;  // empty: the test's own
};

class EngineProcess {
public:
    [[nodiscard]] static Result<std::unique_ptr<EngineProcess>> start(EngineRun run);
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    // Standard error and output so far, interleaved as written.
    std::string output() const;
    // Waits until the output holds text or the engine has ended; true when it holds it.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout);
    // The exit status once the engine has ended within the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL after a few seconds.
    void stop();
    pid_t pid() const { return pid_; }
    // One signal to the engine itself (not the processes it started).
    void sendSignal(int signal);

private:
    EngineProcess() = default;
    void readOutput(int fd);

    // Once the start-up line with the launch address is read: the token goes to the helpers
    // that talk to this engine (tests/support/launch_token.h), from the data folder when the
    // engine uses the one it was given, else (with -demo) from the line.
    void rememberLaunchToken(std::string_view output);

    pid_t pid_ = -1;
    std::filesystem::path dataDir_;  // JABBER_DATA_DIR as given; empty for none
    bool tokenRemembered_ = false;   // the reading thread's only
    // output_ is written by the reading thread alone, so that thread reads it without the lock
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool outputEnded_ = false;
};

// Runs the engine to its end (for paths that must stop it), killed at the deadline.
struct EngineExit {
    int status = -1;  // -1: still running at the deadline
    std::string output;
    std::chrono::milliseconds took{0};
};
EngineExit runToExit(EngineRun run, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// An engine serving on a free port with a temp data folder, -open none and -share-addr off,
// ready (its session route answers) when made.
class ServingEngine {
public:
    [[nodiscard]] static Result<std::unique_ptr<ServingEngine>> start(std::vector<std::string> extraArgs = {},
                                                                      EngineRun base = {});
    std::uint16_t port() const { return port_; }
    EngineProcess& process() { return *process_; }
    const std::filesystem::path& dataDir() const { return data_->path(); }

private:
    ServingEngine() = default;
    std::uint16_t port_ = 0;
    std::optional<testsupport::TempDir> data_;
    std::unique_ptr<EngineProcess> process_;
};

// Lowers a running engine's open-file limit (soft and hard) to what it has open now and `room`
// more (fewer when negative: it must then close some before it can open one): the new limit,
// or 0 when it could not be set.
rlim_t leaveOpenFileRoom(pid_t pid, long room);

// This process's open-file soft limit raised to its hard one while this lives, for a test that
// holds more connections than the usual 1,024.
class OpenFileLimitRaised {
public:
    OpenFileLimitRaised();
    ~OpenFileLimitRaised();
    OpenFileLimitRaised(const OpenFileLimitRaised&) = delete;
    OpenFileLimitRaised& operator=(const OpenFileLimitRaised&) = delete;

private:
    rlimit before_{};
};

// Waits until GET /api/session with the right Host answers 200.
bool waitUntilServing(std::uint16_t port, std::chrono::milliseconds timeout);

// Holds a TCP port on 127.0.0.1 by listening on it, until released.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port);
    ~PortHolder() { release(); }
    bool holding() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

}  // namespace velkin::enginetest
