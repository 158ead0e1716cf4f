/*
 * Runs one program as a child process and gathers what it prints until it ends or its deadline
 * comes. Arguments, environment and pipes are prepared first, then posix_spawn starts the child in
 * a new process group. A poll loop drains the pipes through two LimitedWriters into one string,
 * while it also watches the clock and reaps the child. The wait status becomes a failure text at
 * the end, once the child has been reaped.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace velkin {

namespace {

// Passes on at most `budget` bytes into the shared buffer and drops the rest silently.
class LimitedWriter {
public:
    LimitedWriter(std::string& into, std::size_t budget, std::size_t total) : into_(into), left_(budget), total_(total) {}
    void write(std::string_view bytes) {
        // Room is measured on the shared string, so bytes the other writer added count too. With a
        // total of 10 and a stream budget of 8, one stream that wrote 8 leaves the other 2.
        const std::size_t room = total_ > into_.size() ? total_ - into_.size() : 0;
        const std::size_t take = std::min({left_, bytes.size(), room});
        into_.append(bytes.substr(0, take));
        left_ -= take;
    }

private:
    std::string& into_;
    std::size_t left_;
    std::size_t total_;
};

// The engine's environment without the variables the program is given, then those.
std::vector<std::string> environmentFor(const ProcessSpec& spec) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& own : spec.env) replaced = replaced || name == own.first;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [name, value] : spec.env) env.push_back(name + "=" + value);
    return env;
}

}  // namespace

ProcessRun runProcess(const ProcessSpec& spec) {
    ProcessRun run;
    std::vector<std::string> args{spec.program};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args has to be complete here and stay untouched
    // until the spawn: growing it could move the strings.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environmentFor(spec);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const bool merged = spec.streams == OutputStreams::merged;
    int out[2], err[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other programs started meanwhile, whose copy of a
    // write end would hold back the end of file.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        run.failure = fmt::format("couldn't start the program: {}", std::strerror(errno));
        return run;
    }
    if (!merged && ::pipe2(err, O_CLOEXEC) != 0) {
        run.failure = fmt::format("couldn't start the program: {}", std::strerror(errno));
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in the order they are added: the pipe ends must be copied to 1 and 2 before
    // everything from 3 up is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, merged ? out[1] : err[1], 2);
    if (!spec.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.workDir.c_str());
    // nothing the engine has open reaches the program, whether or not it was marked
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a group numbered like the child's own pid, which is why kill(-pid) reaches the
    // child and what it started there.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    // The engine must drop its own write ends, or the reads below would never see end of file.
    if (!merged) ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        if (!merged) ::close(err[0]);
        run.failure = fmt::format("fork/exec {}: {}", spec.program, std::strerror(spawned));
        return run;
    }

    // When merged, both streams come through the first writer, so one streamBudget covers them
    // together.
    LimitedWriter writers[2] = {LimitedWriter(run.output, spec.streamBudget, spec.totalBudget),
                                LimitedWriter(run.output, spec.streamBudget, spec.totalBudget)};
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + spec.deadline;
    bool exited = false, killed = false;
    int status = 0;
    char buffer[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }
        // Short waits let the loop notice the child's exit while the pipes are silent: with 30 s
        // left it waits 100 ms, with 40 ms left it waits 40.
        const int wait = killed ? 1000 : int(std::min<long long>(left.count(), 100));
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data is read too: the read that returns 0 is what retires the
            // pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                writers[i].write(std::string_view(buffer, std::size_t(n)));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
        if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            // what the program left running in its group would keep the pipes open
            ::kill(-pid, SIGKILL);
        }
        // A process that left the group survives the kill and may still hold a pipe; one quiet
        // second ends the reading.
        if (ready == 0 && killed && exited) break;
    }
    for (const pollfd& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // Both pipes closed before the program was reaped: it is on its way out (or closed them and
    // goes on). It has until the deadline; only then is it killed, so a program that simply ends
    // is never reported as killed.
    while (!exited && !killed && std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            ::kill(-pid, SIGKILL);  // what it left running in its group
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited) {
        ::kill(-pid, SIGKILL);
        killed = true;
        ::waitpid(pid, &status, 0);
    }
    run.deadlinePassed = killed;
    // A program that exited with 0 just as the deadline struck gets no failure, though
    // deadlinePassed is still set.
    if (killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        run.failure = "signal: killed";
    } else if (WIFSIGNALED(status)) {
        run.failure = fmt::format("signal: {}", strsignal(WTERMSIG(status)));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        run.failure = fmt::format("exit status {}", WEXITSTATUS(status));
    }
    return run;
}

}  // namespace velkin
