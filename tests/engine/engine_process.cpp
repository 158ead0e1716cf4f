/*
 * Spawns the engine in its own process group with both output streams on one pipe, and lets a test
 * follow the log, send signals and collect the exit status. Starting it hands the pipe's read end
 * to a thread that appends to output_ under mutex_ and wakes waiters through changed_; waitExit
 * reaps the child and waits on the same condition for the last lines. ServingEngine and runToExit
 * build on that: one keeps an engine answering on a free port, the other sees a run to its end.
 * The remaining code changes open-file limits and occupies a port.
 */
#include "tests/engine/engine_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "tests/engine/http_client.h"
#include "tests/support/launch_token.h"

// POSIX has the program declare this itself; start() copies the test's own environment from it.
extern char** environ;

namespace velkin::enginetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef VELKIN_SERVER_PATH
#error "VELKIN_SERVER_PATH must name the engine binary"
#endif

std::string serverBinary() { return VELKIN_SERVER_PATH; }

namespace {

// Folds a wait status into one number as shells do: an exit code stays as it is, death by a signal
// is 128 plus its number, so SIGKILL (9) gives 137.
int exitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Result<std::unique_ptr<EngineProcess>> EngineProcess::start(EngineRun run) {
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"VELKIN_RESTARTED", std::nullopt},
        {"QUORVEL_RESTARTED", std::nullopt},
        {"VELKIN_SHELL", std::nullopt},
        // no keychain in tests: secrets stay in memory
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
    };
    // The run's entries follow the defaults, so a test's {"VELKIN_SHELL", "1"} beats the removal
    // above when both go through settings.
    env.insert(env.end(), run.env.begin(), run.env.end());
    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view line(*entry);
        std::string_view key = line.substr(0, line.find('='));
        bool replaced = false;
        // A name in env drops the inherited entry whether it is set anew or removed; otherwise the
        // child could get the same name twice.
        for (const auto& [k, v] : env) replaced = replaced || k == key;
        if (!replaced) envStrings.emplace_back(line);
    }
    // The last setting of a name wins; none removes it.
    std::map<std::string, std::optional<std::string>> settings;
    for (const auto& [key, value] : env) settings[key] = value;
    for (const auto& [key, value] : settings)
        if (value) envStrings.push_back(key + "=" + *value);
    std::vector<char*> envp;
    // The pointers reach into envStrings, which must not grow after this: a push_back could move
    // the strings.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = run.args;
    // The binary's path is both argv[0] and the path given to posix_spawn, which does not search
    // PATH.
    args.insert(args.begin(), serverBinary());
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps these two descriptors out of other programs the test starts; a stray
    // write end would hold back the end of output. The dup2 copies below lose that flag, so the
    // engine keeps them.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    // Changes the folder in the child alone. File actions run before the program is loaded, so a
    // relative binary path is looked up from there.
    if (!run.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, run.cwd.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid_)
    // reach the engine and its children without hitting the test.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return fail(fmt::format("start {}: {}", args[0], std::strerror(spawned)));
    }
    std::unique_ptr<EngineProcess> process(new EngineProcess());
    process->pid_ = pid;
    // Must be set before the thread starts, as rememberLaunchToken reads it there. It comes from
    // the merged settings, so it is the value the engine really got.
    if (auto data = settings.find("JABBER_DATA_DIR"); data != settings.end() && data->second)
        process->dataDir_ = *data->second;
    int readFd = pipeFds[0];
    // The raw pointer stays good when the unique_ptr is moved, and the destructor joins the thread
    // before the object goes.
    process->reader_ = std::thread([p = process.get(), readFd] { p->readOutput(readFd); });
    return process;
}

// Runs on the reading thread until every write end of the pipe is closed, which is why start()
// closes its own after the spawn.
void EngineProcess::readOutput(int fd) {
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The token is remembered before the line that shows it can be waited for: whoever sees
        // the engine's start-up lines can talk to it.
        if (!tokenRemembered_) rememberLaunchToken(output_ + std::string(chunk, static_cast<std::size_t>(n)));
        std::lock_guard lock(mutex_);
        output_.append(chunk, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
    // Set after a read error too, so waiters wake at once instead of sleeping out their timeouts.
    std::lock_guard lock(mutex_);
    outputEnded_ = true;
    changed_.notify_all();
}

// Gets the whole output with the newest chunk, so a line split over two reads is still found; it
// is tried again with each chunk until one succeeds.
void EngineProcess::rememberLaunchToken(std::string_view output) {
    auto printed = testsupport::launchInLog(output);
    if (!printed) return;
    tokenRemembered_ = true;
    std::optional<std::string> kept;
    if (!dataDir_.empty()) kept = testsupport::readLaunchToken(dataDir_);
    testsupport::rememberLaunchToken(printed->port, kept.value_or(printed->token));
}

// stop() comes first: killing the group closes the write ends and lets readOutput return. Joining
// first would last as long as the engine runs.
EngineProcess::~EngineProcess() {
    stop();
    // Programs the engine started (a stand-in browser) may hold the pipe; they are in its group.
    if (reader_.joinable()) reader_.join();
}

std::string EngineProcess::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

bool EngineProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Text printed before the call counts too, as the whole output is searched. The search is
    // repeated below because the wait also ends at the timeout or the end of output.
    changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos || outputEnded_; });
    return output_.find(text) != std::string::npos;
}

// Polls without blocking and checks once before looking at the deadline, so 0ms asks "has it
// ended?". A child can be reaped only once, hence the kept status_; it is not under mutex_, so
// waitExit, stop and sendSignal belong to one thread.
std::optional<int> EngineProcess::waitExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = exitStatus(status);
            // Let the reader take the last lines.
            std::unique_lock lock(mutex_);
            // Bounded, because a program the engine started may still hold the pipe open.
            changed_.wait_for(lock, 2s, [&] { return outputEnded_; });
            return status_;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// A negative pid addresses the whole group. The last SIGKILL is for children that outlived an
// engine which ended on SIGTERM.
void EngineProcess::stop() {
    if (status_) {
        ::kill(-pid_, SIGKILL);  // whatever it started
        return;
    }
    ::kill(-pid_, SIGTERM);
    if (!waitExit(5s)) {
        ::kill(-pid_, SIGKILL);
        waitExit(5s);
    }
    ::kill(-pid_, SIGKILL);
}

void EngineProcess::sendSignal(int signal) {
    // Once reaped, the pid may belong to another process, so nothing is sent.
    if (!status_) ::kill(pid_, signal);
}

// A failed start leaves status at -1 and puts the error message in output. The time is taken
// before stop(), so shutting down a late engine is not counted.
EngineExit runToExit(EngineRun run, std::chrono::milliseconds timeout) {
    EngineExit result;
    auto started = std::chrono::steady_clock::now();
    auto process = EngineProcess::start(std::move(run));
    if (!process) {
        result.output = process.error().message();
        return result;
    }
    auto status = (*process)->waitExit(timeout);
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    result.status = status.value_or(-1);
    (*process)->stop();
    result.output = (*process)->output();
    return result;
}

// Counts the entries of /proc/<pid>/fd: with 20 open, room 5 gives a limit of 25 and room -3 gives
// 17. Lowering the limit closes nothing already open.
rlim_t leaveOpenFileRoom(pid_t pid, long room) {
    std::error_code ec;
    long open = 0;
    for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec))
        ++open;
    if (ec || open + room <= 0) return 0;
    const auto limit = static_cast<rlim_t>(open + room);
    const rlimit lowered{limit, limit};
    if (::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) != 0) return 0;
    return limit;
}

OpenFileLimitRaised::OpenFileLimitRaised() {
    if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) return;
    rlimit raised = before_;
    // Raising the soft limit up to the hard one needs no privilege, and the untouched hard limit
    // lets the destructor put the old pair back.
    raised.rlim_cur = before_.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
}

OpenFileLimitRaised::~OpenFileLimitRaised() { ::setrlimit(RLIMIT_NOFILE, &before_); }

// The deadline is checked before each try, so a zero timeout asks nothing and a fetch already
// begun may run past it.
bool waitUntilServing(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto reply = fetch(port, "GET", "/api/session", {{"Host", fmt::format("127.0.0.1:{}", port)}});
        if (reply && reply->status == 200) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

Result<std::unique_ptr<ServingEngine>> ServingEngine::start(std::vector<std::string> extraArgs, EngineRun base) {
    std::unique_ptr<ServingEngine> engine(new ServingEngine());
    auto data = testsupport::TempDir::create("velkin-engine-");
    if (!data) return std::unexpected(data.error());
    engine->data_.emplace(std::move(*data));
    // The free port is found by binding and closing, so another program (a test running beside
    // this one) can take it before the engine binds it: then a new port, a few times.
    for (int attempt = 1;; ++attempt) {
        auto port = testsupport::freeTcpPort();
        if (!port) return std::unexpected(port.error());
        engine->port_ = *port;

        EngineRun run = base;
        std::vector<std::string> args = {"-addr", fmt::format("127.0.0.1:{}", *port), "-open", "none", "-share-addr", "off"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        args.insert(args.end(), run.args.begin(), run.args.end());
        run.args = std::move(args);
        // Placed first so that a JABBER_DATA_DIR in base.env wins; dataDir() still names the temp
        // folder then.
        run.env.insert(run.env.begin(), {"JABBER_DATA_DIR", engine->data_->path().string()});
        auto process = EngineProcess::start(std::move(run));
        if (!process) return std::unexpected(process.error());
        engine->process_ = std::move(*process);
        // the engine ends at once when it can't listen: no need to wait out the deadline then
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        bool serving = false;
        while (!serving && std::chrono::steady_clock::now() < deadline) {
            // Short slices, so an engine that has ended is noticed within about half a second.
            serving = waitUntilServing(*port, 500ms);
            if (!serving && engine->process_->waitExit(0ms)) break;
        }
        // an answer from an engine that has ended came from whatever else took the port
        if (serving && !engine->process_->waitExit(0ms)) return engine;
        // Attempts 1 and 2 may be repeated, and only for a taken port; the third failure, or
        // another cause, is reported with the log.
        if (attempt < 3 && engine->process_->output().find("address already in use") != std::string::npos) {
            engine->process_->stop();
            continue;
        }
        return fail("engine did not serve:\n" + engine->process_->output());
    }
}

// Nothing accepts the connections: listening is enough to keep the port. On failure fd_ is -1 and
// holding() is false.
PortHolder::PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Resetting fd_ makes a second call do nothing, as when the destructor follows an explicit
// release.
void PortHolder::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace velkin::enginetest
