// Load check of the engine's HTTP path: JSON GET round trips per second on kept-alive
// connections from a second process, first alone and then while 500 event-stream answers stay
// open and receive frames. The server side is the engine's own guard, router and session route
// on the platform server, with a launch token that every request carries in its cookie as the
// page's do; the event-stream route is a stand-in (outside /api/, so it needs no signed-in App)
// that keeps each stream and offers it a frame five times a second, as the hub does with live
// events.
//
//   http_load [-streams N] [-connections N] [-seconds N] [-no-token]
//
// -no-token runs the same without the launch token (no cookie sent, none asked for), to compare
// what the guard's check costs.
//
// Run it from a Release build. It starts itself a second time as the client and prints the
// figures of both phases, the ratio between them, whether every stream was still open at the
// end, and whether Nagle was off on the server's connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/routes.h"
#include "core/guard.h"
#include "platform/encoding.h"
#include "platform/id.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

extern char** environ;

namespace {

using namespace velkin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Settings {
    int streams = 500;
    int connections = 8;
    int seconds = 5;
    std::uint16_t port = 0;  // client side: the server's port
    std::string token;       // client side: the launch token the server asks for; empty for none
    bool launchToken = true;  // server side: ask for one
};

std::string cookieLine(const Settings& settings) {
    if (settings.token.empty()) return "";
    return fmt::format("Cookie: velkin-{}={}\r\n", settings.port, settings.token);
}

int number(std::string_view text, int fallback) {
    int value = 0;
    auto [end, errc] = std::from_chars(text.data(), text.data() + text.size(), value);
    return errc == std::errc() && end == text.data() + text.size() && value > 0 ? value : fallback;
}

void raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// ---- client side

int connectTo(std::uint16_t port) {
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

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one answer with a Content-Length body; its status, or 0 on failure.
int readAnswer(int fd, std::string& buffer) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[16 * 1024];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    std::from_chars(buffer.data() + 9, buffer.data() + 12, status);
    std::size_t length = 0;
    if (auto at = buffer.find("Content-Length: "); at != std::string::npos && at < headEnd)
        std::from_chars(buffer.data() + at + 16, buffer.data() + headEnd, length);
    std::size_t total = headEnd + 4 + length;
    while (buffer.size() < total) {
        char chunk[16 * 1024];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    buffer.erase(0, total);
    return status;
}

struct Phase {
    std::uint64_t roundTrips = 0;
    std::uint64_t failures = 0;
    double seconds = 0;
    double perSecond() const { return seconds > 0 ? double(roundTrips) / seconds : 0; }
};

// `connections` threads, each on its own kept-alive connection, for the given time.
Phase runRoundTrips(const Settings& settings) {
    const std::string request = fmt::format(
        "GET /api/session HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: application/json\r\n{}\r\n", settings.port,
        cookieLine(settings));
    std::atomic<std::uint64_t> total{0}, failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < settings.connections; ++i) {
        threads.emplace_back([&] {
            int fd = connectTo(settings.port);
            if (fd < 0) {
                ++failures;
                return;
            }
            std::string buffer;
            while (!go) std::this_thread::yield();
            auto end = Clock::now() + std::chrono::seconds(settings.seconds);
            std::uint64_t done = 0;
            while (Clock::now() < end) {
                if (!sendAll(fd, request) || readAnswer(fd, buffer) != 200) {
                    ++failures;
                    break;
                }
                ++done;
            }
            total += done;
            ::close(fd);
        });
    }
    auto started = Clock::now();
    go = true;
    for (auto& thread : threads) thread.join();
    Phase phase;
    phase.roundTrips = total;
    phase.failures = failures;
    phase.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return phase;
}

// The open event streams: one thread drains them all and notices any that ends.
class OpenStreams {
public:
    bool open(const Settings& settings) {
        const std::string request = fmt::format(
            "GET /bench/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/event-stream\r\n{}\r\n",
            settings.port, cookieLine(settings));
        for (int i = 0; i < settings.streams; ++i) {
            int fd = connectTo(settings.port);
            if (fd < 0 || !sendAll(fd, request)) return false;
            fds_.push_back(fd);
        }
        // each answers with its head and the snapshot frame
        for (int fd : fds_) {
            std::string head;
            while (head.find("snapshot") == std::string::npos) {
                char chunk[4096];
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return false;
                head.append(chunk, static_cast<std::size_t>(n));
            }
        }
        for (int fd : fds_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        drainer_ = std::thread([this] { drain(); });
        return true;
    }

    void close() {
        stop_ = true;
        if (drainer_.joinable()) drainer_.join();
        for (int fd : fds_) ::close(fd);
    }

    std::size_t stillOpen() const { return fds_.size() - ended_.load(); }
    std::uint64_t bytes() const { return bytes_; }

private:
    void drain() {
        std::vector<pollfd> polls;
        for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
        char chunk[16 * 1024];
        while (!stop_) {
            if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
            for (auto& p : polls) {
                if (p.fd < 0 || p.revents == 0) continue;
                for (;;) {
                    ssize_t n = ::recv(p.fd, chunk, sizeof chunk, 0);
                    if (n > 0) {
                        bytes_ += static_cast<std::uint64_t>(n);
                        continue;
                    }
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        ++ended_;
                        p.fd = -1;
                    }
                    break;
                }
            }
        }
    }

    std::vector<int> fds_;
    std::thread drainer_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> ended_{0};
    std::atomic<std::uint64_t> bytes_{0};
};

int runClient(const Settings& settings) {
    raiseFileLimit();
    Phase alone = runRoundTrips(settings);
    std::printf("alone %.0f %llu %llu\n", alone.perSecond(), (unsigned long long)alone.roundTrips,
                (unsigned long long)alone.failures);
    std::fflush(stdout);

    OpenStreams streams;
    if (!streams.open(settings)) {
        std::printf("error could not open %d streams\n", settings.streams);
        return 1;
    }
    std::printf("streams-open %d\n", settings.streams);
    std::fflush(stdout);
    Phase loaded = runRoundTrips(settings);
    std::size_t open = streams.stillOpen();
    std::uint64_t bytes = streams.bytes();
    streams.close();
    std::printf("loaded %.0f %llu %llu\n", loaded.perSecond(), (unsigned long long)loaded.roundTrips,
                (unsigned long long)loaded.failures);
    std::printf("streams %zu %llu\n", open, (unsigned long long)bytes);
    std::fflush(stdout);
    return 0;
}

// ---- server side

class StreamRoom {
public:
    HttpResponse open(HttpRequest& request) {
        auto stream = request.openStream(256);
        {
            std::lock_guard lock(mutex_);
            streams_.push_back(stream);
        }
        HttpResponse head;
        head.headers.set("Content-Type", "text/event-stream");
        head.headers.set("Cache-Control", "no-cache");
        head.body = "data: {\"data\":{},\"type\":\"snapshot\"}\n\n";
        return head;
    }

    // One frame to every open stream, never waiting for a slow one.
    void publish(std::uint64_t sequence) {
        std::string frame = fmt::format("data: {{\"data\":{{\"n\":{}}},\"type\":\"presence\"}}\n\n", sequence);
        std::lock_guard lock(mutex_);
        std::erase_if(streams_, [](const auto& s) { return s->ended(); });
        for (const auto& stream : streams_) {
            if (stream->offer(frame)) ++offered_;
        }
    }

    std::size_t open() {
        std::lock_guard lock(mutex_);
        std::erase_if(streams_, [](const auto& s) { return s->ended(); });
        return streams_.size();
    }
    std::uint64_t offered() const { return offered_; }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<ResponseStream>> streams_;
    std::atomic<std::uint64_t> offered_{0};
};

// The server's connections: the sockets whose own port is the server's, less the listener.
std::pair<int, int> nagleOffCount(std::uint16_t port) {
    int connections = 0, noDelay = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        std::string name = entry.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
        sockaddr_in local{}, peer{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
        length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;  // the listener
        ++connections;
        int value = 0;
        length = sizeof value;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value) ++noDelay;
    }
    return {connections, noDelay};
}

int runServer(const Settings& settings, const char* self) {
    raiseFileLimit();
    HttpServerOptions options;  // the engine's own server settings
    options.headerTimeout = 15s;
    options.bodyIntake = bodyIntakeFor;
    auto listening = HttpServer::listen("127.0.0.1:0", options);
    if (!listening) {
        std::fprintf(stderr, "%s\n", listening.error().message().c_str());
        return 1;
    }
    std::unique_ptr<HttpServer> server = std::move(*listening);
    const std::uint16_t port = server->port();

    auto room = std::make_shared<StreamRoom>();
    Router router;
    router.handle("GET /", [](HttpRequest&) { return HttpResponse::notFound(); });
    router.handle("GET /bench/events", [room](HttpRequest& request) { return room->open(request); });
    auto host = std::make_shared<singleHost>(nullptr);
    registerAPI(router, host);
    GuardConfig config;
    config.hostCheck = desktopHostCheck(std::to_string(port));
    config.router = router.handler();
    config.host = host;
    std::array<std::uint8_t, 32> random{};
    randomBytes(random);
    const std::string token = settings.launchToken ? hexEncode(random) : std::string();
    if (settings.launchToken) config.launch = LaunchGuard{token, "velkin-" + std::to_string(port)};
    if (auto started = server->start(guard(std::move(config))); !started) {
        std::fprintf(stderr, "%s\n", started.error().message().c_str());
        return 1;
    }

    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        for (std::uint64_t n = 0; publishing; ++n) {
            room->publish(n);
            std::this_thread::sleep_for(200ms);
        }
    });

    // The client: this program again, in its own process.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {self,
                                     "-client",
                                     std::to_string(port),
                                     "-streams",
                                     std::to_string(settings.streams),
                                     "-connections",
                                     std::to_string(settings.connections),
                                     "-seconds",
                                     std::to_string(settings.seconds),
                                     "-token",
                                     token.empty() ? "-" : token};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        std::fprintf(stderr, "start the client: %s\n", std::strerror(spawned));
        return 1;
    }

    std::printf("HTTP load: %d kept-alive connections doing GET /api/session for %d s, from a second process, %s\n",
                settings.connections, settings.seconds,
                settings.launchToken ? "with the launch token cookie" : "without a launch token");
    double alone = 0;
    std::pair<int, int> nagle{0, 0};
    std::size_t serverOpen = 0;
    FILE* results = ::fdopen(out[0], "r");
    char line[256];
    while (std::fgets(line, sizeof line, results) != nullptr) {
        std::string_view text(line);
        unsigned long long count = 0, failures = 0;
        double rate = 0;
        if (std::sscanf(line, "alone %lf %llu %llu", &rate, &count, &failures) == 3) {
            alone = rate;
            std::printf("  alone:                    %10.0f round trips/s (%llu, %llu failed)\n", rate, count, failures);
        } else if (text.starts_with("streams-open")) {
            std::this_thread::sleep_for(1s);  // the loaded phase is under way
            serverOpen = room->open();
            nagle = nagleOffCount(port);
        } else if (std::sscanf(line, "loaded %lf %llu %llu", &rate, &count, &failures) == 3) {
            std::printf("  with %d streams open:    %10.0f round trips/s (%llu, %llu failed), %.2f of alone\n",
                        settings.streams, rate, count, failures, alone > 0 ? rate / alone : 0.0);
        } else if (std::sscanf(line, "streams %llu %llu", &count, &failures) == 2) {
            std::printf("  streams open at the end:  %llu of %d (server side during the run: %zu), %llu bytes of "
                        "frames received, %llu frames offered\n",
                        count, settings.streams, serverOpen, failures, (unsigned long long)room->offered());
        } else {
            std::printf("  client: %s", line);
        }
    }
    std::fclose(results);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::printf("  Nagle off on %d of %d server connections\n", nagle.second, nagle.first);

    publishing = false;
    publisher.join();
    server->stop();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    bool client = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "-no-token") settings.launchToken = false;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string_view(argv[i]) == "-no-token") {
            --i;  // a switch without a value
            continue;
        }
        std::string_view name = argv[i];
        if (name == "-streams") settings.streams = number(argv[i + 1], settings.streams);
        else if (name == "-connections") settings.connections = number(argv[i + 1], settings.connections);
        else if (name == "-seconds") settings.seconds = number(argv[i + 1], settings.seconds);
        else if (name == "-token") settings.token = std::string_view(argv[i + 1]) == "-" ? "" : argv[i + 1];
        else if (name == "-client") {
            client = true;
            settings.port = static_cast<std::uint16_t>(number(argv[i + 1], 0));
        }
    }
    return client ? runClient(settings) : runServer(settings, argv[0]);
}
