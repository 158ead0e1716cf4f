// The supervised engine: one velkin-server child on a fixed loopback port for the whole run,
// restarted on the same port when it exits with 75 (after it installed an update), killed
// when the shell stops it. `done` tells the rest of the shell that the engine ended for good.
#pragma once
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "platform/result.h"

namespace velkin::shell {

// What the shell does with the output of each engine process: each reader gets the read end of
// one pipe, runs on a thread of its own and must read until the end (then the descriptor is
// closed for it). stdout carries the notification lines; stderr the log, which passes through.
struct EngineOutput {
    std::function<void(int fd)> standardOutput;
    std::function<void(int fd)> standardError;
};

class EngineServer {
public:
    EngineServer(std::string base, EngineOutput output);
    ~EngineServer();  // stops the engine and joins the threads
    EngineServer(const EngineServer&) = delete;
    EngineServer& operator=(const EngineServer&) = delete;

    const std::string& base() const { return base_; }

    // Starts the first process and the supervisor.
    [[nodiscard]] Result<void> start(const std::filesystem::path& program, std::vector<std::string> arguments);
    // Marks the engine as stopping and kills the running process at once.
    void stop();
    // Waits until the engine has ended for good, at most `limit`; true when it has.
    bool waitDone(std::chrono::milliseconds limit) const;
    bool isDone() const { return waitDone(std::chrono::milliseconds(0)); }
    // Why it ended (read after done): none for exit status 0.
    std::optional<Error> err() const;
    // The running engine's process id, 0 between processes and after the end.
    pid_t pid() const;
    // How many processes have been started so far.
    int starts() const;

private:
    [[nodiscard]] Result<pid_t> startEngine();  // under mu_
    void supervise(pid_t first);

    const std::string base_;
    EngineOutput output_;
    std::filesystem::path program_;
    std::vector<std::string> arguments_;

    // mu_ guards pid_, stopping_, err_, done_ and starts_; never held across a wait for a
    // process or a read of its output.
    mutable std::mutex mu_;
    mutable std::condition_variable doneChanged_;
    pid_t pid_ = 0;
    bool stopping_ = false;
    bool done_ = false;
    int starts_ = 0;
    std::optional<Error> err_;
    std::vector<std::thread> readers_;  // guarded by mu_
    std::thread supervisor_;
};

// "exit status 3", "signal: killed": why a process ended, as waitpid told it; none for 0.
std::optional<Error> exitError(int waitStatus);
// The exit code of a wait status; -1 for a process that ended by a signal.
int exitCode(int waitStatus);

// The environment for the engine: this process's own, with VELKIN_SHELL=1 and
// VELKIN_SUPERVISED=1 in place of any inherited entries of those names (the C library reads
// the first of duplicate entries, so appending alone would not win).
std::vector<std::string> engineEnvironment(char** environment);

// The fixed part of the engine's command line and the words of VELKIN_ARGS after it.
std::vector<std::string> engineArguments(std::string_view address, std::string_view velkinArgs);

// A free loopback address, "127.0.0.1:PORT", from binding port 0 and letting it go again.
[[nodiscard]] Result<std::string> pickAddress();

struct StartOptions {
    std::filesystem::path program;
    std::string velkinArgs;
    std::chrono::milliseconds readyTimeout{20'000};
    EngineOutput output;
};

// Picks the port, starts the engine under supervision and polls GET /api/session until any HTTP
// answer comes: "velkin did not start in time" (engine killed) or "velkin exited at start: …".
[[nodiscard]] Result<std::unique_ptr<EngineServer>> startServer(StartOptions options);

}  // namespace velkin::shell
