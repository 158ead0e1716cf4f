// The real velkin-server as a child of a benchmark, in desktop mode over a data folder the
// benchmark made: on a free loopback port, with -open none and -share-addr off, its own
// defaults otherwise. Its launch token is read from the folder, as the page's opener has it;
// what it writes to its log goes to a file that is shown when it does not come up. It runs in
// a process group of its own, ended with SIGTERM (SIGKILL after a few seconds) when the child
// goes.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace velkin::bench {

#ifdef VELKIN_SERVER_PATH
// The engine built beside this benchmark.
inline std::filesystem::path serverBinary() { return VELKIN_SERVER_PATH; }
#endif

// A port on 127.0.0.1 that was free a moment ago (the engine binds it by number).
inline std::uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// A /proc/PID/status figure in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
inline long statusKiB(pid_t pid, std::string_view field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::atol(line.c_str() + field.size() + 1);
    }
    return 0;
}

inline std::size_t threadCount(pid_t pid) {
    std::error_code ec;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

// A TCP connection to 127.0.0.1:port with Nagle off; -1 when refused.
inline int connectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

class EngineChild {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the engine over dataDir and waits (up to timeout) for its launch token; none when
    // it ended or made none by then (why is in error). The port is found anew when another
    // program took it first.
    static std::unique_ptr<EngineChild> start(const std::filesystem::path& server, const std::filesystem::path& dataDir,
                                              std::vector<std::string> extraArgs, std::string& error,
                                              std::chrono::seconds timeout = std::chrono::seconds(120)) {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            std::unique_ptr<EngineChild> child(new EngineChild());
            if (!child->spawn(server, dataDir, extraArgs, error)) return nullptr;
            if (child->waitForToken(dataDir, timeout)) return child;
            const std::string log = child->log();
            child->stop();
            error = log.empty() ? "velkin-server ended without a word" : log;
            if (log.find("address already in use") == std::string::npos) return nullptr;
        }
        return nullptr;
    }

    ~EngineChild() {
        stop();
        if (!logPath_.empty()) ::unlink(logPath_.c_str());
    }
    EngineChild(const EngineChild&) = delete;
    EngineChild& operator=(const EngineChild&) = delete;

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    // When posix_spawn returned: the start of everything the user waits for.
    Clock::time_point spawnedAt() const { return spawnedAt_; }
    // The header line each request to it carries.
    std::string authorization() const { return "Authorization: Bearer " + token_; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Its log so far (the last 2000 bytes).
    std::string log() const {
        std::ifstream in(logPath_);
        std::stringstream text;
        text << in.rdbuf();
        std::string all = text.str();
        return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // Opens GET /api/events and reads its first frame, the snapshot: its bytes (chunk framing
    // included), or none when it did not come by the deadline. Connections are tried until the
    // engine listens, so this also waits for it to serve.
    std::optional<std::size_t> firstSnapshot(std::chrono::seconds timeout = std::chrono::seconds(300)) {
        const auto deadline = Clock::now() + timeout;
        const std::string request =
            fmt::format("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/event-stream\r\n{}\r\n\r\n",
                        port_, authorization());
        while (Clock::now() < deadline && running()) {
            const int fd = connectLoopback(port_);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            std::string reply;
            if (sendAll(fd, request)) {
                timeval wait{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                // The frame's type is written after its data: the snapshot is whole once it shows.
                constexpr std::string_view end = "\"type\":\"snapshot\"}";
                std::vector<char> chunk(1 << 16);
                while (Clock::now() < deadline) {
                    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    if (n <= 0) break;
                    reply.append(chunk.data(), static_cast<std::size_t>(n));
                    if (reply.find(end, reply.size() - std::min(reply.size(), std::size_t(n) + end.size())) !=
                        std::string::npos) {
                        ::close(fd);
                        return reply.size();
                    }
                }
            }
            ::close(fd);
            if (reply.starts_with("HTTP/1.1 ") && !reply.starts_with("HTTP/1.1 200")) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }

    struct Reply {
        int status = 0;
        std::string body;  // as sent (chunk framing included)
    };
    // One request on its own connection, the answer read to its end; none when it failed.
    std::optional<Reply> request(std::string_view method, std::string_view path, std::string_view json = {}) const {
        const int fd = connectLoopback(port_);
        if (fd < 0) return std::nullopt;
        std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\nConnection: close\r\n", method,
                                       path, port_, authorization());
        if (!json.empty())
            text += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", json.size());
        text += "\r\n";
        text += json;
        std::string reply;
        if (sendAll(fd, text)) {
            std::vector<char> chunk(1 << 16);
            for (ssize_t n; (n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0;)
                reply.append(chunk.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        const auto headEnd = reply.find("\r\n\r\n");
        if (!reply.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) return std::nullopt;
        Reply out;
        out.status = std::atoi(reply.c_str() + 9);
        out.body = reply.substr(headEnd + 4);
        return out;
    }

private:
    EngineChild() = default;

    bool spawn(const std::filesystem::path& server, const std::filesystem::path& dataDir,
               const std::vector<std::string>& extraArgs, std::string& error) {
        port_ = freeLoopbackPort();
        if (port_ == 0) {
            error = "no free port";
            return false;
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = fmt::format("{}/velkin-bench-engine-XXXXXX", tmp && *tmp ? tmp : "/tmp");
        const int logFd = ::mkstemp(pattern.data());
        if (logFd < 0) {
            error = "no log file";
            return false;
        }
        logPath_ = pattern;

        // Not the restart or shell markers of whoever runs the benchmark, and no keychain: its
        // secrets stay in memory rather than in the user's own keychain.
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view line(*entry);
            const std::string_view key = line.substr(0, line.find('='));
            if (key == "VELKIN_RESTARTED" || key == "QUORVEL_RESTARTED" || key == "VELKIN_SHELL" ||
                key == "DBUS_SESSION_BUS_ADDRESS" || key == "JABBER_DATA_DIR")
                continue;
            env.emplace_back(line);
        }
        env.push_back("JABBER_DATA_DIR=" + dataDir.string());
        std::vector<std::string> args = {server.string(), "-addr", fmt::format("127.0.0.1:{}", port_),
                                         "-open",         "none",  "-share-addr", "off"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
        spawnedAt_ = Clock::now();
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(logFd);
        if (spawned != 0) {
            pid_ = -1;
            error = fmt::format("{}: {}", server.string(), std::strerror(spawned));
            return false;
        }
        return true;
    }

    bool waitForToken(const std::filesystem::path& dataDir, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline && running()) {
            std::ifstream in(dataDir / "launch-token", std::ios::binary);
            std::string token;
            if (in && std::getline(in, token)) {
                while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
                if (!token.empty()) {
                    token_ = token;
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string token_;
    std::string logPath_;
    Clock::time_point spawnedAt_;
};

}  // namespace velkin::bench
