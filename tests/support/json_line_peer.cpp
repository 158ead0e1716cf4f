/*
 * Runs a Python script as a child process and talks to it in lines of JSON. launch() starts the
 * script and a reader thread; call() writes a numbered command to its input, while the reader
 * sorts output lines into answers and events and collects stderr. These queues are shared under
 * mutex_, and changed_ wakes call() and waitForEvent() when something arrives or the script's
 * streams end. A launch must have succeeded before a command is sent. The destructor asks the
 * script to quit, kills its process group if need be, and then joins the reader.
 */
#include "tests/support/json_line_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#ifndef VELKIN_SOURCE_DIR
#error "VELKIN_SOURCE_DIR must name the source tree"
#endif

extern char** environ;

namespace velkin::testsupport {
namespace {

// Debian's Python: the first python3 on PATH may lack slixmpp and the OMEMO libraries.
constexpr const char* systemPython = "/usr/bin/python3";
// How long a quitting peer may take to close its streams before it is killed.
constexpr std::chrono::seconds quitTimeout{10};

std::string errnoText(int error) { return std::generic_category().message(error); }

// send works on sockets and not on pipes, which is why launch() gives the script a socket pair as
// its input. In return MSG_NOSIGNAL keeps a script that has died from ending the test program with
// SIGPIPE.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::filesystem::path supportScript(const char* variable, std::string_view name) {
    // A variable that is set but empty counts as unset, and the script from the source tree is
    // used.
    if (const char* path = std::getenv(variable); path != nullptr && *path) return path;
    return std::filesystem::path(VELKIN_SOURCE_DIR) / "tests" / "support" / name;
}

Result<void> JsonLinePeer::launch(const std::filesystem::path& script, const std::vector<std::string>& arguments) {
    std::vector<std::string> args{systemPython, script.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // An inherited setting is dropped so that the one added below is the single entry of that
        // name.
        if (!std::string_view(*entry).starts_with("PYTHONDONTWRITEBYTECODE=")) envStrings.emplace_back(*entry);
    }
    envStrings.emplace_back("PYTHONDONTWRITEBYTECODE=1");  // no __pycache__ in the source tree
    // The pointers lead into the strings' own buffers, so they are collected after the last string
    // is added: a growing vector may move its strings. Both lists end with a null pointer, as
    // posix_spawn requires.
    std::vector<char*> argp, envp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        return fail(label_ + ": socketpair: " + errnoText(errno));
    }
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return fail(label_ + ": pipe: " + errnoText(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The descriptors were opened close-on-exec, but a duplicate made by dup2 does not inherit
    // that flag. The script thus keeps its three standard streams and none of the other ends.
    posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // its own process group, so the destructor can end everything it started
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, systemPython, &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[1]);
    ::close(out[1]);
    ::close(err[1]);
    // The script's ends are closed here whether or not it started; an output end kept open would
    // stop the reader from seeing the end of the stream. posix_spawn returns its error number
    // instead of setting errno, so that value is reported.
    if (spawned != 0) {
        ::close(in[0]);
        ::close(out[0]);
        ::close(err[0]);
        return fail(fmt::format("{}: run {}: {}", label_, systemPython, errnoText(spawned)));
    }
    // Set after a successful start, since the destructor takes a negative pid_ to mean there is
    // nothing to end. The descriptors must be in place before the reader thread starts using them.
    pid_ = pid;
    input_ = in[0];
    output_ = out[0];
    errors_ = err[0];
    reader_ = std::thread([this] { readLoop(); });
    return {};
}

JsonLinePeer::~JsonLinePeer() {
    if (pid_ < 0) return;  // never launched, or the launch failed and closed everything
    bool quit = false;
    {
        std::lock_guard lock(mutex_);
        quit = !ended_;
    }
    // Made without the lock, because call() takes it. The result is ignored: the steps below end
    // the script either way.
    if (quit) (void)call(Json{{"cmd", "quit"}}, quitTimeout);
    ::shutdown(input_, SHUT_WR);  // end of input ends the script's loop as "quit" does
    // This limit starts after the quit command has had its own, so a script that reacts to neither
    // is killed after about 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + quitTimeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // the script and anything it left behind; its group is gone by now or this does nothing
    ::kill(-pid_, SIGKILL);
    // Joined after the group is killed, as a surviving process could hold the output open and keep
    // the reader waiting. The descriptors are closed last because the reader uses them until it
    // ends.
    if (reader_.joinable()) reader_.join();
    ::close(input_);
    ::close(output_);
    ::close(errors_);
}

void JsonLinePeer::readLoop() {
    std::string pending;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        // poll skips negative descriptors and reports no events for them, so a stream that has
        // ended does not wake the loop again while the other is still open.
        pollfd fds[2] = {{outOpen ? output_ : -1, POLLIN, 0}, {errOpen ? errors_ : -1, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        char buffer[8192];
        if (fds[0].revents != 0) {
            ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n > 0) {
                pending.append(buffer, static_cast<std::size_t>(n));
                // One read can bring several lines or part of one. Complete lines are handed on,
                // and the remainder waits in pending for more; text with no newline by the end of
                // the stream is not delivered.
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    takeLine(std::string_view(pending).substr(0, end));
                    pending.erase(0, end + 1);
                }
            } else if (n == 0 || errno != EINTR) {
                outOpen = false;
            }
        }
        if (fds[1].revents != 0) {
            ssize_t n = ::read(errors_, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard lock(mutex_);
                stderr_.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                errOpen = false;
            }
        }
    }
    // In the normal case both streams have been read to their end here, so whoever sees ended_
    // also finds the last answers and events already queued.
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

void JsonLinePeer::takeLine(std::string_view line) {
    boost::system::error_code error;
    boost::json::value parsed = boost::json::parse(line, error);
    std::lock_guard lock(mutex_);
    if (error || !parsed.is_object()) {
        // not a protocol line: keep it with the diagnostics
        stderr_.append("stdout: ").append(line).append("\n");
        return;
    }
    Json& object = parsed.as_object();
    // An object with an "event" member is news the script sends by itself; other objects are taken
    // as the answer to a command.
    if (object.contains("event")) {
        events_.push_back(Event{std::move(object)});
    } else {
        answers_.push_back(std::move(object));
    }
    changed_.notify_all();
}

// Sends one command and waits for its answer. Answers with a different number are thrown away, so
// calls must not overlap: each could discard the other's answer.
Result<JsonLinePeer::Json> JsonLinePeer::call(Json command, std::chrono::milliseconds timeout) {
    const std::uint64_t seq = ++sequence_;
    const std::string name = text(command, "cmd");
    command["seq"] = seq;
    if (!writeAll(input_, boost::json::serialize(command) + "\n")) {
        return fail(fmt::format("{}: {}: the peer is gone ({}); stderr:\n{}", label_, name,
                                errnoText(errno), stderrText()));
    }
    // Taken after sending, so the reader can go on storing output while the command is written. An
    // answer that arrives in between waits in the queue.
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // An answer without "seq" can only be for a line the script could not read at all.
        while (!answers_.empty()) {
            Json answer = std::move(answers_.front());
            answers_.pop_front();
            const auto* tag = answer.if_contains("seq");
            if (tag != nullptr && !(tag->is_int64() && tag->as_int64() == static_cast<std::int64_t>(seq))) {
                continue;  // the late answer of a command that timed out
            }
            if (const auto* ok = answer.if_contains("ok"); ok != nullptr && ok->is_bool() && ok->as_bool()) {
                answer.erase("seq");
                return answer;
            }
            // Reads stderr_ directly because the lock is already held; stderrText() would try to
            // take it a second time.
            return fail(fmt::format("{}: {}: {}; stderr:\n{}", label_, name, text(answer, "error"), stderr_));
        }
        // Looked at after the queue is emptied, so an answer sent just before the script ended
        // still counts.
        if (ended_) return fail(fmt::format("{}: {}: the peer ended; stderr:\n{}", label_, name, stderr_));
        // The queue is checked once more on timeout, so an answer that came in at the deadline is
        // not lost. The separate error code lets callers tell a slow script from a failed command.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && answers_.empty()) {
            return fail(fmt::format("{}: {}: no answer within {} ms; stderr:\n{}", label_, name,
                                    timeout.count(), stderr_),
                        ErrorCode::timeout);
        }
    }
}

// Starts from the oldest event, so one that arrived before the call is found too. match runs with
// the lock held and must not call methods of this object that take it.
std::optional<JsonLinePeer::Json> JsonLinePeer::waitForEvent(const Match& match, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t checked = 0;  // events before this index did not match (or are taken)
    while (true) {
        for (; checked < events_.size(); ++checked) {
            Event& event = events_[checked];
            if (!event.taken && match(event.value)) {
                // The event is marked and left in place, so a later wait passes over it while
                // events() still shows it.
                event.taken = true;
                return event.value;
            }
        }
        if (ended_) return std::nullopt;
        // Gives up when there is nothing unchecked left; an event that came in with the timeout
        // gets one more pass of the loop.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && checked == events_.size()) {
            return std::nullopt;
        }
    }
}

void JsonLinePeer::discardEvents() {
    std::lock_guard lock(mutex_);
    // Affects the events received so far; later ones can still be waited for.
    for (auto& event : events_) event.taken = true;
}

std::vector<JsonLinePeer::Json> JsonLinePeer::events() const {
    std::lock_guard lock(mutex_);
    std::vector<Json> all;
    all.reserve(events_.size());
    for (const auto& event : events_) all.push_back(event.value);
    return all;
}

std::string JsonLinePeer::stderrText() const {
    std::lock_guard lock(mutex_);
    return stderr_;
}

JsonLinePeer::Match JsonLinePeer::message(std::string device) {
    // The matcher owns its copy of the text, so it stays valid after the caller's strings are
    // gone.
    return [device = std::move(device)](const Json& event) {
        return text(event, "event") == "message" && text(event, "device") == device;
    };
}

JsonLinePeer::Match JsonLinePeer::message(std::string device, std::string body) {
    return [device = std::move(device), body = std::move(body)](const Json& event) {
        return text(event, "event") == "message" && text(event, "device") == device &&
               text(event, "body") == body;
    };
}

// A missing member and one that is not a string both give an empty string, so callers cannot tell
// these from a member that is empty.
std::string JsonLinePeer::text(const Json& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) return {};
    return std::string(value->as_string());
}

}  // namespace velkin::testsupport
