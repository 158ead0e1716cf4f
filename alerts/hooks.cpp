#include "alerts/hooks.h"

#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/utf8.h"

extern char** environ;

namespace velkin {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t outputBudget = 2048;    // per stream
constexpr std::size_t webhookReadCap = 65536;  // bytes of the answer read and dropped

// Passes on at most `budget` bytes into the shared buffer and drops the rest silently.
class LimitedWriter {
public:
    LimitedWriter(std::string& into, std::size_t budget) : into_(into), left_(budget) {}
    void write(std::string_view bytes) {
        const std::size_t take = std::min(left_, bytes.size());
        into_.append(bytes.substr(0, take));
        left_ -= take;
    }

private:
    std::string& into_;
    std::size_t left_;
};

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

// The engine's environment without the variables the hook sets, then those.
std::vector<std::string> hookEnvironment(const HookJob& job) {
    const std::array<std::pair<const char*, const std::string*>, 6> own{{
        {"JABBER_RULE", &job.Rule},
        {"JABBER_FROM", &job.From},
        {"JABBER_BODY", &job.Body},
        {"JABBER_ROOM", &job.ConvJID},
        {"JABBER_MATCH", &job.Match},
        {"JABBER_ACCOUNT", &job.Account},
    }};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [ownName, value] : own) replaced = replaced || name == ownName;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [name, value] : own) env.push_back(std::string(name) + "=" + *value);
    return env;
}

struct ProgramRun {
    std::string output;
    std::optional<std::string> failure;  // the run's error text
};

ProgramRun runProgram(const HookJob& job, std::chrono::milliseconds deadlineAfter) {
    ProgramRun run;
    std::vector<std::string> args{job.Command};
    for (const std::string& a : job.Args) args.push_back(fillPlaceholders(a, job));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = hookEnvironment(job);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        run.failure = fmt::format("couldn't start the program: {}", std::strerror(errno));
        return run;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        run.failure = fmt::format("couldn't start the program: {}", std::strerror(errno));
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // nothing the engine has open reaches the program, whether or not it was marked
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, job.Command.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        run.failure = fmt::format("fork/exec {}: {}", job.Command, std::strerror(spawned));
        return run;
    }

    LimitedWriter writers[2] = {LimitedWriter(run.output, outputBudget), LimitedWriter(run.output, outputBudget)};
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + deadlineAfter;
    bool exited = false, killed = false;
    int status = 0;
    char buffer[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }
        const int wait = killed ? 1000 : int(std::min<long long>(left.count(), 100));
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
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
    if (killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        run.failure = "signal: killed";
    } else if (WIFSIGNALED(status)) {
        run.failure = fmt::format("signal: {}", strsignal(WTERMSIG(status)));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        run.failure = fmt::format("exit status {}", WEXITSTATUS(status));
    }
    return run;
}

}  // namespace

std::string fillPlaceholders(std::string_view text, const HookJob& job) {
    const std::array<std::pair<std::string_view, const std::string*>, 5> names{{
        {"{from}", &job.From},
        {"{body}", &job.Body},
        {"{room}", &job.ConvJID},
        {"{match}", &job.Match},
        {"{account}", &job.Account},
    }};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool filled = false;
        for (const auto& [name, value] : names) {
            if (text.substr(i).starts_with(name)) {
                out += *value;
                i += name.size();
                filled = true;
                break;
            }
        }
        if (!filled) out += text[i++];
    }
    return out;
}

std::string runHookProgram(const HookJob& job, std::chrono::milliseconds deadline) {
    ProgramRun run = runProgram(job, deadline);
    const std::string output(trimmed(run.output));
    std::string result;
    if (run.failure) {
        result = fmt::format("program failed: {} {}", *run.failure, output);
    } else {
        result = output.empty() ? "program ran (no output)" : output;
    }
    logf("rule {}: {}", quote(job.Rule), cutRunes(result, 300));
    return result;
}

std::string webhookBody(const HookJob& job, const Time& now) {
    JsonWriter w;
    w.object([&] {
        w.member("rule", job.Rule);
        w.member("account", job.Account);
        w.member("conversation", job.ConvJID);
        w.member("conversationName", job.ConvName);
        w.member("kind", job.Kind);
        w.member("from", job.From);
        w.member("body", job.Body);
        w.member("match", job.Match);
        w.member("time", Time::unix(now.unixSeconds()).utc().rfc3339());
    });
    return w.take();
}

std::string callHookWebhook(const HookJob& job, WebhookReach reach, const Time& now, const AddressPolicy& policy) {
    auto target = parseAddress(job.Webhook);
    if (!target || target->host.empty()) return "webhook: not a valid address";
    fetchOpts options;
    options.AnyHost = true;
    options.AllowHTTP = true;
    options.Timeout = 10s;
    // On the desktop the user's own machines (loopback, the home network) are fair targets.
    if (reach == WebhookReach::anyAddress) options.PrivateOK = {toLower(target->host)};
    auto client = newRemoteClient(options, policy);
    if (!client) return "webhook: " + client.error().message();
    (*client)->keepRedirects();
    RemoteRequest request;
    request.method = "POST";
    request.url = job.Webhook;
    request.headers.set("Content-Type", "application/json");
    request.headers.set("User-Agent", "Velkin-webhook");
    request.body = webhookBody(job, now);
    std::size_t read = 0;
    RemoteSink sink;
    sink.data = [&](std::string_view bytes) {
        read += bytes.size();
        return read < webhookReadCap;
    };
    auto answer = (*client)->send(request, sink);
    if (!answer) {
        std::string cause = answer.error().message();
        if (cause == "that host resolves to a private address") cause = "webhooks may only call public addresses";
        logf("rule {} webhook: {}", quote(job.Rule), cause);
        return "webhook failed: " + cause;
    }
    const std::string line = fmt::format("webhook answered {} {}", answer->status, statusText(answer->status));
    logf("rule {}: {}", quote(job.Rule), line);
    return line;
}

}  // namespace velkin
