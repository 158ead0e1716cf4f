/*
 * Runs an engine program as a child process on a loopback port, reads its output, restarts it when
 * it asks for that and keeps the reason it ended. startServer picks the address, starts the child
 * and polls it over HTTP until it answers, exits or runs out of time. A supervisor thread waits
 * for each child in turn and either starts the next or records the result. The pid, start count,
 * reader threads, stop flag and result are shared under mu_, and the destructor kills the child
 * before joining the threads.
 */
#include "velkin-app/core/engine_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/http_client.h"
#include "velkin-app/core/shell_text.h"

namespace velkin::shell {

namespace {

std::string signalName(int signal) {
    // the texts Go's process state prints, for the signals an engine meets
    switch (signal) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGHUP: return "hangup";
    default: return ::strsignal(signal);
    }
}

void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

// Exit code 0 gives no error, exit code 3 gives "exit status 3", and death by SIGKILL gives
// "signal: killed".
std::optional<Error> exitError(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return std::nullopt;
        return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) return Error("signal: " + signalName(WTERMSIG(status)));
    return Error(fmt::format("wait status {}", status));
}

// Death by a signal gives -1, which cannot be mistaken for an exit code such as the 75 that asks
// for a restart.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::vector<std::string> engineEnvironment(char** environment) {
    std::vector<std::string> out;
    for (char** entry = environment; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // Inherited values are dropped so that the child sees one entry for each name, the one
        // added below. The "=" in the prefix keeps variables whose names merely begin the same
        // way.
        if (text.starts_with("VELKIN_SHELL=") || text.starts_with("VELKIN_SUPERVISED=")) continue;
        out.emplace_back(text);
    }
    out.emplace_back("VELKIN_SHELL=1");
    out.emplace_back("VELKIN_SUPERVISED=1");
    return out;
}

std::vector<std::string> engineArguments(std::string_view address, std::string_view velkinArgs) {
    std::vector<std::string> arguments{"-open", "none", "-addr", std::string(address), "-share-addr", "off"};
    for (auto& word : splitWords(velkinArgs)) arguments.push_back(std::move(word));
    return arguments;
}

// Binding to port 0 makes the system choose a free port, which getsockname then reads back. The
// socket is closed on return so that the engine can bind the port itself.
Result<std::string> pickAddress() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failf("listen tcp 127.0.0.1:0: socket: {}", errnoText(errno));
    FileDescriptor socket(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)
        return failf("listen tcp 127.0.0.1:0: bind: {}", errnoText(errno));
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return failf("listen tcp 127.0.0.1:0: {}", errnoText(errno));
    return fmt::format("127.0.0.1:{}", ntohs(address.sin_port));
}

EngineServer::EngineServer(std::string base, EngineOutput output) : base_(std::move(base)), output_(std::move(output)) {}

// The order matters: once the supervisor has been joined, no restart can add another reader. The
// readers are joined without the lock, so an output callback that calls pid() or starts() can
// still finish.
EngineServer::~EngineServer() {
    stop();
    if (supervisor_.joinable()) supervisor_.join();
    std::vector<std::thread> readers;
    {
        std::lock_guard lock(mu_);
        readers.swap(readers_);
    }
    for (auto& reader : readers)
        if (reader.joinable()) reader.join();
}

// Call it once per object: after a success supervisor_ is joinable, and assigning another thread
// to it would terminate the program. After a failure done_ is set, so waitDone returns at once and
// err() holds the reason.
Result<void> EngineServer::start(const std::filesystem::path& program, std::vector<std::string> arguments) {
    program_ = program;
    arguments_ = std::move(arguments);
    pid_t first = 0;
    {
        std::lock_guard lock(mu_);
        auto started = startEngine();
        if (!started) {
            done_ = true;
            err_ = started.error();
            doneChanged_.notify_all();
            return std::unexpected(started.error());
        }
        first = *started;
    }
    supervisor_ = std::thread([this, first] { supervise(first); });
    return {};
}

// The caller must hold mu_, as start and supervise do, because pid_, starts_ and readers_ change
// here. They are left alone when the start fails.
Result<pid_t> EngineServer::startEngine() {
    // The -1 marks a descriptor that was not opened, so the cleanup can skip it if the first pipe2
    // fails.
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        int error = errno;
        for (int fd : {out[0], out[1], err[0], err[1]}) closeQuietly(fd);
        return failf("starting {}: pipe: {}", program_.string(), errnoText(error));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lack the close-on-exec flag, so the child keeps these two while the
    // original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::vector<std::string> argumentTexts{program_.string()};
    argumentTexts.insert(argumentTexts.end(), arguments_.begin(), arguments_.end());
    std::vector<char*> argv;
    // argv points into argumentTexts, which must therefore stay unchanged until the spawn is done;
    // envp depends on environmentTexts in the same way.
    for (auto& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);
    auto environmentTexts = engineEnvironment(environ);
    std::vector<char*> envp;
    for (auto& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns its error number instead of setting errno. The write ends are closed by
    // now in both cases; held open here, they would keep the readers from seeing the end of the
    // output.
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return failf("starting {}: fork/exec {}: {}", program_.string(), program_.string(), errnoText(spawned));
    }
    // The thread owns the read end and closes it when done. Without a callback it still reads and
    // discards, since a full pipe would block the engine.
    auto reader = [](std::function<void(int)> read, int fd) {
        return std::thread([read = std::move(read), fd] {
            if (read) read(fd);
            else {
                char buffer[4096];
                while (::read(fd, buffer, sizeof buffer) > 0) {
                }
            }
            ::close(fd);
        });
    };
    readers_.push_back(reader(output_.standardOutput, out[0]));
    readers_.push_back(reader(output_.standardError, err[0]));
    pid_ = pid;
    // Counts the first start too, so two restarts give 3.
    ++starts_;
    return pid;
}

void EngineServer::supervise(pid_t current) {
    for (;;) {
        int status = 0;
        while (::waitpid(current, &status, 0) < 0 && errno == EINTR) {
        }
        // The lock is taken after the wait, so stop() and pid() stay usable while the engine runs.
        std::unique_lock lock(mu_);
        pid_ = 0;
        // stopping_ is tested under the lock that stop() takes, and the lock is held through the
        // restart. A stop() therefore either prevents the new start or finds the new pid to kill.
        if (!stopping_ && exitCode(status) == 75) {
            auto next = startEngine();
            if (next) {
                current = *next;
                continue;
            }
            err_ = next.error();
        } else {
            err_ = exitError(status);
        }
        done_ = true;
        doneChanged_.notify_all();
        return;
    }
}

void EngineServer::stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // pid_ is 0 when no child is running, and kill with pid 0 would signal this process's own
    // group. The call does not wait for the child to end; the supervisor does that.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

bool EngineServer::waitDone(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    // The condition is tested before waiting, so a run that has already ended returns true at
    // once, and a limit of 0 ms makes this a plain query.
    return doneChanged_.wait_for(lock, limit, [&] { return done_; });
}

// No error can mean still running as well as ended with exit code 0; waitDone tells the two apart.
std::optional<Error> EngineServer::err() const {
    std::lock_guard lock(mu_);
    return err_;
}

pid_t EngineServer::pid() const {
    std::lock_guard lock(mu_);
    return pid_;
}

int EngineServer::starts() const {
    std::lock_guard lock(mu_);
    return starts_;
}

// On each early return after the server object exists, its destructor kills any running child and
// joins the threads.
Result<std::unique_ptr<EngineServer>> startServer(StartOptions options) {
    auto address = pickAddress();
    if (!address) return std::unexpected(address.error());
    auto server = std::make_unique<EngineServer>("http://" + *address, std::move(options.output));
    if (auto started = server->start(options.program, engineArguments(*address, options.velkinArgs)); !started)
        return std::unexpected(started.error());

    auto deadline = std::chrono::steady_clock::now() + options.readyTimeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is cut to whole milliseconds, so 0.4 ms becomes 0 and the request is
        // skipped rather than sent with a zero timeout.
        if (left.count() > 0) {
            HttpClientRequest request;
            request.url = server->base() + "/api/session";
            request.totalTimeout = left;
            auto answer = httpExchange(request, {});
            // Any response head counts as ready, whatever its status.
            if (answer.gotHead) return server;
        }
        if (server->waitDone(std::chrono::milliseconds(0))) {
            auto why = server->err();
            return failf("velkin exited at start: {}", why ? why->message() : std::string("<nil>"));
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            server->stop();
            return fail("velkin did not start in time");
        }
        // Waits 100 ms between tries, or less near the deadline: with 30 ms left it waits 30.
        // Waiting on the end of the run instead of sleeping reports an early exit at once.
        auto wait = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), deadline - now);
        if (server->waitDone(std::chrono::duration_cast<std::chrono::milliseconds>(wait))) {
            auto why = server->err();
            return failf("velkin exited at start: {}", why ? why->message() : std::string("<nil>"));
        }
    }
}

}  // namespace velkin::shell
