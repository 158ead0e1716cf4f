// Load check of the engine's HTTP path: kept-alive JSON GETs of /api/session through the guard
// (with the launch token the page sends), driven by wrk, on the real engine (velkin-server as a
// child over an empty data folder, its own routes and defaults, with as many of its event
// streams open as one App keeps) beside the bare platform server it is built on (the API with
// no App behind it and a stand-in event-stream route, with 500 idle streams) and two anchors
// answering the real engine's JSON bytes in the same run: cpp-httplib and libmicrohttpd. It
// also counts the threads of the real engine and of the bare server before and after a burst
// of 500 event-stream openings and closings, and again a few seconds later.
//
//   http_load [-streams N] [-burst N] [-connections N] [-seconds N] [-runs N] [-settle N]
//             [-io-threads N]
//
// -io-threads gives the bare server that many I/O threads in place of its default (to match
// an anchor's threads, say); the real engine always runs with its own.
//
// Each server runs in its own process (the real engine, or this program again with -serve
// NAME), so the thread counts are each server's alone and the others' threads never compete
// with it while it is measured. The bare server's stream route keeps each stream and offers it
// a frame five times a second, as the hub does with live events. Run it from a Release build;
// it prints the build type and the cores it sees.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#ifdef VELKIN_BENCH_HTTPLIB
#include <httplib.h>
#endif
#ifdef VELKIN_BENCH_MICROHTTPD
#include <microhttpd.h>
#endif

#include "api/routes.h"
#include "bench/engine_child.h"
#include "core/guard.h"
#include "core/hub.h"
#include "core/launch_token.h"
#include "platform/encoding.h"
#include "platform/id.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "tests/support/temp_dir.h"

#ifndef VELKIN_BUILD_TYPE
#define VELKIN_BUILD_TYPE "unknown"
#endif

extern char** environ;

namespace {

using namespace velkin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Settings {
    int streams = 500;
    int burst = 500;
    int connections = 64;
    int wrkThreads = 4;
    int seconds = 5;
    int runs = 3;
    int settle = 5;  // seconds between the burst and the last thread count
    unsigned ioThreads = HttpServerOptions{}.ioThreads;
};

// The anchors' own threads, printed with their figures.
constexpr int kHttplibThreads = 128;  // one per connection: at least wrk's 64
constexpr int kMicrohttpdThreads = 4;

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

using bench::connectLoopback;
using bench::sendAll;
using bench::threadCount;

// ---- the servers, each in its own process; each prints "port N" and serves until killed

// What the engine answers to the session GET: its anchors answer the same bytes.
struct Answer {
    std::string contentType;
    std::string body;
};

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
        for (const auto& stream : streams_) stream->offer(frame);
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<ResponseStream>> streams_;
};

void announce(std::uint16_t port, std::string_view extra = {}) {
    std::printf("port %u %.*s\n", unsigned(port), int(extra.size()), extra.data());
    std::fflush(stdout);
}

[[noreturn]] void serveForever() {
    for (;;) ::pause();
}

int serveEngine(unsigned ioThreads) {
    raiseFileLimit();
    HttpServerOptions options;  // the engine's own server settings
    options.ioThreads = ioThreads;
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
    const std::string token = hexEncode(random);
    config.launch = LaunchGuard{token, "velkin-" + std::to_string(port), launchPageCookieValue(token), nullptr};
    if (auto started = server->start(guard(std::move(config))); !started) {
        std::fprintf(stderr, "%s\n", started.error().message().c_str());
        return 1;
    }
    std::thread publisher([room] {
        for (std::uint64_t n = 0;; ++n) {
            room->publish(n);
            std::this_thread::sleep_for(200ms);
        }
    });
    publisher.detach();
    announce(port, fmt::format("Authorization: Bearer {}", token));
    serveForever();
}

#ifdef VELKIN_BENCH_HTTPLIB
int serveHttplib(const Answer& answer) {
    httplib::Server server;
    // Its defaults would measure Nagle against delayed ACKs, five requests per connection and
    // a pool smaller than wrk's connections, each of which holds a thread.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(std::numeric_limits<int>::max() / 2);
    server.new_task_queue = [] { return new httplib::ThreadPool(kHttplibThreads); };
    int listener = -1;
    server.set_socket_options([&](socket_t fd) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        listener = fd;
    });
    server.Get("/api/session", [&answer](const httplib::Request&, httplib::Response& response) {
        response.set_content(answer.body, answer.contentType.c_str());
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    // The packaged library listens with a backlog of 5.
    if (listener >= 0) ::listen(listener, 1024);
    announce(static_cast<std::uint16_t>(port));
    server.listen_after_bind();
    return 0;
}
#endif

#ifdef VELKIN_BENCH_MICROHTTPD
MHD_Result answerMicrohttpd(void* closure, MHD_Connection* connection, const char*, const char*, const char*,
                            const char*, size_t*, void** state) {
    // The first call per request only sees the head; answer on the second.
    if (*state == nullptr) {
        *state = closure;
        return MHD_YES;
    }
    const auto& answer = *static_cast<const Answer*>(closure);
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                             MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, "Content-Type", answer.contentType.c_str());
    MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

int serveMicrohttpd(const Answer& answer) {
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr,
        &answerMicrohttpd, const_cast<Answer*>(&answer), MHD_OPTION_THREAD_POOL_SIZE,
        static_cast<unsigned>(kMicrohttpdThreads), MHD_OPTION_CONNECTION_LIMIT, 10000u, MHD_OPTION_LISTEN_BACKLOG_SIZE,
        1024u, MHD_OPTION_END);
    if (daemon == nullptr) return 1;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    announce(info ? info->port : 0);
    serveForever();
}
#endif

// ---- the driver

struct Child {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string header;  // a header line every request carries (the launch token)
    std::string streamPath = "/bench/events";
    std::shared_ptr<bench::EngineChild> engine;  // the real engine, when this is it
};

std::optional<Child> spawnServer(const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    Child child;
    int spawned = ::posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    FILE* from = ::fdopen(out[0], "r");
    char line[512];
    bool ok = std::fgets(line, sizeof line, from) != nullptr;
    std::fclose(from);
    unsigned port = 0;
    int used = 0;
    if (!ok || std::sscanf(line, "port %u %n", &port, &used) < 1 || port == 0) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
        return std::nullopt;
    }
    child.port = static_cast<std::uint16_t>(port);
    child.header = line + used;
    while (!child.header.empty() && (child.header.back() == '\n' || child.header.back() == ' ')) child.header.pop_back();
    return child;
}

void endServer(Child& child) {
    if (child.engine) {
        child.engine->stop();
        child.pid = -1;
    }
    if (child.pid <= 0) return;
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    child.pid = -1;
}

// One GET of /api/session: the answer's content type and body.
std::optional<Answer> fetchSession(const Child& server) {
    int fd = connectLoopback(server.port);
    if (fd < 0) return std::nullopt;
    std::string request = fmt::format("GET /api/session HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}{}Connection: close\r\n\r\n",
                                      server.port, server.header, server.header.empty() ? "" : "\r\n");
    std::string reply;
    if (sendAll(fd, request)) {
        char chunk[4096];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, std::size_t(n));
    }
    ::close(fd);
    auto headEnd = reply.find("\r\n\r\n");
    if (!reply.starts_with("HTTP/1.1 200") || headEnd == std::string::npos) return std::nullopt;
    Answer answer;
    answer.body = reply.substr(headEnd + 4);
    auto at = reply.find("Content-Type: ");
    if (at != std::string::npos && at < headEnd)
        answer.contentType = reply.substr(at + 14, reply.find("\r\n", at) - at - 14);
    return answer;
}

// Event streams held open by this process, drained by one thread.
class OpenStreams {
public:
    // Opens `count` streams at once: every request goes out before any answer is read. A
    // stream the server ends before or after its snapshot (the real engine keeps only the
    // newest few of one App's) counts as no longer open.
    bool open(const Child& server, int count) {
        const std::string request =
            fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/event-stream\r\n{}\r\n\r\n",
                        server.streamPath, server.port, server.header);
        for (int i = 0; i < count; ++i) {
            int fd = connectLoopback(server.port);
            if (fd < 0 || !sendAll(fd, request)) return false;
            fds_.push_back(fd);
        }
        for (int& fd : fds_) {
            std::string head;
            while (head.find("snapshot") == std::string::npos) {
                char chunk[4096];
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    ::close(fd);
                    fd = -1;  // poll passes it by
                    ++ended_;
                    break;
                }
                head.append(chunk, static_cast<std::size_t>(n));
            }
        }
        for (int fd : fds_)
            if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        drainer_ = std::thread([this] { drain(); });
        return true;
    }

    ~OpenStreams() { close(); }

    void close() {
        stop_ = true;
        if (drainer_.joinable()) drainer_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
        fds_.clear();
        ended_ = 0;
    }

    std::size_t stillOpen() const { return fds_.size() - ended_.load(); }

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
                    if (n > 0) continue;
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
};

struct WrkResult {
    double perSecond = 0;
    std::string problems;  // wrk's error lines and non-2xx count, if any
};

// wrk against the server's /api/session; none when wrk could not run.
std::optional<WrkResult> runWrk(const Child& server, const Settings& settings) {
    std::string command = fmt::format("wrk -t{} -c{} -d{}s {} http://127.0.0.1:{}/api/session 2>&1",
                                      settings.wrkThreads, settings.connections, settings.seconds,
                                      server.header.empty() ? std::string() : fmt::format("-H '{}'", server.header),
                                      server.port);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    WrkResult result;
    bool found = false;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string_view text(line);
        if (std::sscanf(line, "Requests/sec: %lf", &result.perSecond) == 1) found = true;
        if (text.find("Socket errors") != std::string_view::npos || text.find("Non-2xx") != std::string_view::npos) {
            result.problems += " ";
            result.problems += text.substr(0, text.find('\n'));
        }
    }
    int status = ::pclose(pipe);
    if (!found || status != 0) return std::nullopt;
    return result;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    return values[values.size() / 2];
}

struct Contender {
    std::string name;
    std::string threads;  // how it was set up
    std::optional<Child> child;
    std::string missing;  // why it is not measured
    std::vector<double> rates;
    std::string problems;
};

std::size_t usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

// The real engine over an empty data folder, serving once its session route answers.
std::optional<Child> startRealEngine(const std::filesystem::path& dataDir) {
    std::string error;
    std::shared_ptr<bench::EngineChild> engine = bench::EngineChild::start(bench::serverBinary(), dataDir, {}, error);
    if (!engine) {
        std::printf("error: velkin-server did not start: %s\n", error.c_str());
        return std::nullopt;
    }
    Child child{engine->pid(), engine->port(), engine->authorization(), "/api/events", engine};
    const auto deadline = Clock::now() + 60s;
    while (!fetchSession(child)) {
        if (Clock::now() > deadline || !engine->running()) {
            std::printf("error: velkin-server did not answer GET /api/session: %s\n", engine->log().c_str());
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
    return child;
}

// Many streams opened at once and closed again, while wrk keeps the server busy (that run is
// not among the rate figures), so workers that only idle under load show.
void burstThreads(const std::string& name, const Child& server, const Settings& settings) {
    const std::size_t beforeBurst = threadCount(server.pid);
    Settings longer = settings;
    longer.seconds = settings.settle + 4;
    std::thread load([&] { (void)runWrk(server, longer); });
    std::this_thread::sleep_for(1s);
    std::size_t during = 0, closed = 0, later = 0;
    {
        OpenStreams burst;
        if (!burst.open(server, settings.burst)) std::printf("  the burst on %s: not every stream opened\n", name.c_str());
        during = threadCount(server.pid);
    }
    std::this_thread::sleep_for(500ms);
    closed = threadCount(server.pid);
    std::this_thread::sleep_for(std::chrono::seconds(settings.settle));
    later = threadCount(server.pid);
    load.join();
    std::printf("  %s threads under wrk load: %zu before a burst of %d stream openings, %zu while they were open, "
                "%zu just after they closed, %zu %d s later; %zu once idle\n",
                name.c_str(), beforeBurst, settings.burst, during, closed, later, settings.settle,
                threadCount(server.pid));
}

int drive(const Settings& settings) {
    raiseFileLimit();  // the servers started from here inherit it
    std::printf("HTTP road: keep-alive GET /api/session through the guard, wrk -t%d -c%d, %d s per run, median of %d\n",
                settings.wrkThreads, settings.connections, settings.seconds, settings.runs);
    std::printf("  conditions: %s build, %zu usable cores (%u hardware threads), client and servers on one machine\n",
                VELKIN_BUILD_TYPE, usableCores(), std::thread::hardware_concurrency());
    if (std::string_view(VELKIN_BUILD_TYPE) != "Release") std::printf("  (not a Release build: figures are not comparable)\n");

    testing::TempDir dataDir;
    auto engine = startRealEngine(dataDir.path());
    if (!engine) return 1;
    auto answer = fetchSession(*engine);
    if (!answer) {
        std::printf("error: GET /api/session of velkin-server did not answer 200\n");
        return 1;
    }
    std::printf("  velkin-server's answer: %zu bytes of %s\n", answer->body.size(), answer->contentType.c_str());

    std::vector<Contender> contenders;
    contenders.push_back(
        {"velkin-server", "the real engine on an empty data folder, its own defaults", engine, {}, {}, {}});
    auto bare = spawnServer({"http_load", "-serve", "engine", std::to_string(settings.ioThreads)});
    const bool ownThreads = settings.ioThreads == HttpServerOptions{}.ioThreads;
    Contender bareServer{"bare server",
                         fmt::format("its platform server with no App, {}: {} I/O threads",
                                     ownThreads ? "default server options" : "-io-threads", settings.ioThreads),
                         bare, bare ? "" : "its server did not start", {}, {}};
    if (bare) {
        auto own = fetchSession(*bare);
        if (!own) bareServer.missing = "GET /api/session did not answer 200";
        else std::printf("  the bare server's answer (no App behind it): %zu bytes\n", own->body.size());
    }
    const bool bareUp = bareServer.missing.empty();
    contenders.push_back(std::move(bareServer));
    // The anchors are given the real engine's answer bytes on their command line.
    auto addAnchor = [&](std::string name, std::string setup, std::string serve) {
        Contender anchor{std::move(name), std::move(setup), {}, {}, {}, {}};
        anchor.child = spawnServer({"http_load", "-serve", serve, answer->contentType, answer->body});
        if (!anchor.child) anchor.missing = "its server did not start";
        else if (auto same = fetchSession(*anchor.child); !same || same->body != answer->body)
            anchor.missing = "its answer differs from velkin-server's";
        contenders.push_back(std::move(anchor));
    };
#ifdef VELKIN_BENCH_HTTPLIB
    addAnchor("cpp-httplib " CPPHTTPLIB_VERSION, fmt::format("pool of {} threads, TCP_NODELAY", kHttplibThreads),
              "httplib");
#else
    contenders.push_back({"cpp-httplib", "", {}, "not built: libcpp-httplib-dev was not found", {}, {}});
#endif
#ifdef VELKIN_BENCH_MICROHTTPD
    addAnchor(fmt::format("libmicrohttpd {}", MHD_get_version()),
              fmt::format("epoll, pool of {} threads", kMicrohttpdThreads), "microhttpd");
#else
    contenders.push_back({"libmicrohttpd", "", {}, "not built: libmicrohttpd-dev was not found", {}, {}});
#endif
    auto endAll = [&] {
        for (auto& contender : contenders)
            if (contender.child) endServer(*contender.child);
    };

    // The real engine keeps the newest few streams of one App and ends the others: it holds as
    // many as a user's pages can have open.
    const int engineStreams = std::min(settings.streams, static_cast<int>(Hub::streamsAtMost));
    const std::size_t engineIdleThreads = threadCount(engine->pid);
    OpenStreams engineIdle;
    if (!engineIdle.open(*engine, engineStreams)) {
        std::printf("error: could not open %d event streams on velkin-server\n", engineStreams);
        endAll();
        return 1;
    }
    std::printf("  %d idle event streams open on velkin-server (the most one App keeps); its threads: %zu before "
                "they opened, %zu now\n",
                engineStreams, engineIdleThreads, threadCount(engine->pid));
    OpenStreams bareIdle;
    if (bareUp) {
        const std::size_t idleThreads = threadCount(bare->pid);
        if (!bareIdle.open(*bare, settings.streams)) {
            std::printf("error: could not open %d event streams on the bare server\n", settings.streams);
            endAll();
            return 1;
        }
        std::printf("  %d idle event streams open on the bare server; its threads: %zu before they opened, %zu now\n",
                    settings.streams, idleThreads, threadCount(bare->pid));
    }

    bool wrkMissing = false;
    for (int run = 0; run < settings.runs && !wrkMissing; ++run) {
        for (auto& contender : contenders) {
            if (!contender.child || !contender.missing.empty()) continue;
            auto result = runWrk(*contender.child, settings);
            if (!result) {
                wrkMissing = true;
                break;
            }
            contender.rates.push_back(result->perSecond);
            contender.problems += result->problems;
        }
    }
    if (wrkMissing) std::printf("  wrk did not run (is it installed? scripts/install-deps)\n");

    const double engineRate = median(contenders.front().rates);
    for (const auto& contender : contenders) {
        if (!contender.missing.empty() || contender.rates.empty()) {
            std::printf("  %-22s %s\n", contender.name.c_str(),
                        contender.missing.empty() ? "not measured" : contender.missing.c_str());
            continue;
        }
        std::string runs;
        for (double rate : contender.rates) runs += fmt::format(" {:.0f}", rate);
        std::string ratio = &contender == &contenders.front()
                                ? std::string()
                                : fmt::format(", velkin-server/this {:.2f}", engineRate / median(contender.rates));
        std::printf("  %-22s %9.0f req/s (runs:%s)%s  [%s]%s\n", contender.name.c_str(), median(contender.rates),
                    runs.c_str(), ratio.c_str(), contender.threads.c_str(), contender.problems.c_str());
    }
    std::printf("  idle streams still open after the runs: velkin-server %zu of %d", engineIdle.stillOpen(),
                engineStreams);
    if (bareUp)
        std::printf(", the bare server %zu of %d", bareIdle.stillOpen(), settings.streams);
    std::printf("\n");

    engineIdle.close();
    burstThreads("velkin-server", *engine, settings);
    if (bareUp) burstThreads("the bare server", *bare, settings);

    bareIdle.close();
    endAll();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "-serve") {
        std::string_view which = argv[2];
        if (which == "engine") return serveEngine(argc >= 4 ? unsigned(number(argv[3], 2)) : HttpServerOptions{}.ioThreads);
        Answer answer;
        if (argc >= 5) answer = {argv[3], argv[4]};
#ifdef VELKIN_BENCH_HTTPLIB
        if (which == "httplib") return serveHttplib(answer);
#endif
#ifdef VELKIN_BENCH_MICROHTTPD
        if (which == "microhttpd") return serveMicrohttpd(answer);
#endif
        return 1;
    }
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view name = argv[i];
        if (name == "-streams") settings.streams = number(argv[i + 1], settings.streams);
        else if (name == "-burst") settings.burst = number(argv[i + 1], settings.burst);
        else if (name == "-connections") settings.connections = number(argv[i + 1], settings.connections);
        else if (name == "-seconds") settings.seconds = number(argv[i + 1], settings.seconds);
        else if (name == "-runs") settings.runs = number(argv[i + 1], settings.runs);
        else if (name == "-settle") settings.settle = number(argv[i + 1], settings.settle);
        else if (name == "-io-threads") settings.ioThreads = unsigned(number(argv[i + 1], int(settings.ioThreads)));
    }
    return drive(settings);
}
