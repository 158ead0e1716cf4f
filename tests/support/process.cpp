/*
 * Backs tests with temporary folders, loopback port checks, commands run under a deadline and a
 * reader for shell assignments. Setup failures come back as Result errors, while tcpAccepts
 * answers false and TempDir cleanup ignores them. Sockets and pipe ends sit in Fd, so early
 * returns close them. runCommand builds the child's environment and arguments, spawns it, drains
 * both pipes until they end or time runs out, then reaps it.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern char** environ;

namespace velkin::testsupport {
namespace fs = std::filesystem;

namespace {

std::string errnoText(int error) { return std::generic_category().message(error); }

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Closes the held descriptor before storing the new one. Without an argument it leaves -1,
    // which runCommand reads as "this stream has ended".
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

Result<TempDir> TempDir::create(std::string_view prefix) {
    const char* base = std::getenv("TMPDIR");
    fs::path root = (base != nullptr && *base != '\0') ? fs::path(base) : fs::path("/tmp");
    std::string pattern = (root / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in the buffer itself, so pattern must be writable and
    // afterwards holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(fmt::format("make temporary folder in {}: {}", root.string(), errnoText(errno)));
    }
    return TempDir(fs::path(pattern));
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)), keep_(other.keep_) {
    // An empty path means nothing to delete. A moved-from path has no guaranteed content, so
    // clearing it keeps two destructors off one folder.
    other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // The old folder goes first, while path_ and keep_ still describe it; a kept one stays on
        // disk.
        remove();
        path_ = std::move(other.path_);
        keep_ = other.keep_;
        other.path_.clear();
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
    if (!path_.empty() && !keep_) {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    path_.clear();
}

Result<std::uint16_t> freeTcpPort() {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return fail("socket: " + errnoText(errno));
    // Port 0 lets the kernel choose, and getsockname reads the choice back. Closing the socket on
    // return frees the port for the caller.
    sockaddr_in address = loopback(0);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return fail("bind 127.0.0.1:0: " + errnoText(errno));
    }
    socklen_t length = sizeof address;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail("getsockname: " + errnoText(errno));
    }
    return ntohs(address.sin_port);
}

bool tcpAccepts(std::uint16_t port, std::chrono::milliseconds timeout) {
    // Non-blocking, so connect returns at once with EINPROGRESS and the poll below bounds the
    // wait.
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) return false;
    sockaddr_in address = loopback(port);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) return false;
    pollfd waiting{sock.get(), POLLOUT, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return false;
    // poll also wakes when the connection is refused, so SO_ERROR must be 0 before this counts as
    // accepted.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

Result<CommandResult> runCommand(const std::vector<std::string>& argv,
                                 const Environment& environment,
                                 std::chrono::milliseconds timeout) {
    if (argv.empty()) return fail("run: no command");
    const std::string& name = argv.front();

    // The child's environment: ours, with the given variables replacing any of the same name.
    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view line(*entry);
        // For PATH=/usr/bin the key is PATH; the inherited entry is dropped when the caller
        // supplies its own PATH.
        std::string_view key = line.substr(0, line.find('='));
        bool replaced = false;
        for (const auto& [k, v] : environment) replaced = replaced || k == key;
        if (!replaced) envStrings.emplace_back(line);
    }
    for (const auto& [key, value] : environment) envStrings.push_back(key + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken once envStrings is complete, because a later push_back could reallocate
    // it and leave them dangling.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 lose close-on-exec and survive into the program, while the original
    // pipe descriptors close at exec.
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // its own process group, so a deadline can stop everything it started
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, name.c_str(), &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return fail(fmt::format("run {}: {}", name, errnoText(spawned)));
    // The parent must drop its own write ends, or read would not report end of output even after
    // the child exits.
    outWrite.reset();
    errWrite.reset();

    CommandResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    // Both pipes are polled together, so a child filling one cannot block while the parent waits
    // on the other.
    while (outRead.get() >= 0 || errRead.get() >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Time left is cut to whole milliseconds: 0.4 ms counts as 0 and ends the wait.
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        // poll skips a negative descriptor and sets its revents to 0, so an ended stream can stay
        // in the array.
        pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        Fd* sources[2] = {&outRead, &errRead};
        std::string* sinks[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            // Accepts more than POLLIN: a hang-up without data must still reach read, whose 0
            // closes the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                sources[i]->reset();
            }
        }
    }
    // The child leads its own group, so its pid is the group id too; the minus sign signals the
    // whole group.
    if (timedOut) ::kill(-pid, SIGKILL);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(fmt::format("wait for {}: {}", name, errnoText(errno)));
    }
    if (timedOut) {
        return fail(fmt::format("{} did not finish within {} ms", name, timeout.count()),
                    ErrorCode::timeout);
    }
    // A child ended by SIGKILL (9) gives 128 + 9 = 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

Result<std::map<std::string, std::string>> parseShellAssignments(std::string_view text) {
    std::map<std::string, std::string> values;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNumber;
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        std::string key(line.substr(0, equals));
        std::string value;
        std::string_view rest = line.substr(equals + 1);
        for (std::size_t i = 0; i < rest.size(); ++i) {
            char c = rest[i];
            // Take 'it'\''s': the first quoted part adds it, the escaped quote adds ', and the
            // last part adds s, giving it's. Inside quotes a backslash is plain text, and one at
            // the end of the line is kept.
            if (c == '\'') {
                std::size_t close = rest.find('\'', i + 1);
                if (close == std::string_view::npos) {
                    return fail(fmt::format("line {}: unterminated quote in {}", lineNumber, key));
                }
                value.append(rest.substr(i + 1, close - i - 1));
                i = close;
            } else if (c == '\\' && i + 1 < rest.size()) {
                value.push_back(rest[++i]);
            } else {
                value.push_back(c);
            }
        }
        values[std::move(key)] = std::move(value);
    }
    return values;
}

}  // namespace velkin::testsupport
