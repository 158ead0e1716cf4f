// JSON GET round trips over loopback on kept-alive connections, while 500 event streams stay
// open and get ten frames a second, as a page-heavy server-mode engine would see. Prints
// requests per second (items_per_second) per client thread count, the frames the streams
// received, and the server's threads once all streams are open (I/O threads plus any
// workers), which must not grow with the streams. HTTP_BENCH_STREAMS=0 runs without the
// streams. Each request crosses threads twice (client, I/O thread, client): the I/O thread
// that reads a request runs its handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/http/router.h"
#include "platform/http/server.h"

namespace velkin {
namespace {

const int kStreams = std::getenv("HTTP_BENCH_STREAMS") ? std::atoi(std::getenv("HTTP_BENCH_STREAMS")) : 500;

int connectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int serverThreads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return 0;
}

// The server, its streams and a reader that drains them, shared by every run.
class World {
public:
    World() {
        router_.handle("GET /api/conv/{id}", [](HttpRequest& request) {
            return HttpResponse::json(200, "{\"id\":\"" + std::string(request.param("id")) +
                                               "\",\"unread\":3,\"name\":\"Alice Example\",\"online\":true}\n");
        });
        router_.handle("GET /api/events", [this](HttpRequest& request) {
            auto stream = request.openStream(256);
            {
                std::lock_guard lock(mutex_);
                streams_.push_back(stream);
            }
            HttpResponse head;
            head.headers.set("Content-Type", "text/event-stream");
            head.body = "data: {\"data\":{},\"type\":\"snapshot\"}\n\n";
            return head;
        });
        auto server = HttpServer::listen("127.0.0.1:0");
        if (!server) std::abort();
        server_ = std::move(*server);
        if (!server_->start(router_.handler())) std::abort();

        for (int i = 0; i < kStreams; ++i) {
            int fd = connectLoopback(server_->port());
            std::string request = "GET /api/events HTTP/1.1\r\nHost: bench\r\n\r\n";
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            watchers_.push_back(fd);
        }
        while (openStreams() < static_cast<std::size_t>(kStreams)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Every stream is open and answered: the threads now are the server's, plus this one.
        threadsWithStreams_ = serverThreads() - 1;
        reader_ = std::jthread([this](std::stop_token stop) { readStreams(stop); });
        publisher_ = std::jthread([this](std::stop_token stop) {
            int n = 0;
            while (!stop.stop_requested()) {
                std::string frame = "data: {\"data\":{\"n\":" + std::to_string(n++) + "},\"type\":\"status\"}\n\n";
                {
                    std::lock_guard lock(mutex_);
                    for (auto& stream : streams_) stream->offer(frame);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }

    ~World() {
        publisher_ = {};
        reader_ = {};
        for (int fd : watchers_) ::close(fd);
        server_->stop();
    }

    std::uint16_t port() const { return server_->port(); }
    std::size_t openStreams() {
        std::lock_guard lock(mutex_);
        return streams_.size();
    }
    std::uint64_t streamBytes() const { return streamBytes_; }
    int threadsWithStreams() const { return threadsWithStreams_; }

private:
    void readStreams(std::stop_token stop) {
        std::vector<pollfd> polls;
        for (int fd : watchers_) polls.push_back({fd, POLLIN, 0});
        char buffer[65536];
        while (!stop.stop_requested()) {
            if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
            for (auto& p : polls) {
                if (!(p.revents & POLLIN)) continue;
                ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
                if (n > 0) streamBytes_ += static_cast<std::uint64_t>(n);
            }
        }
    }

    Router router_;
    std::unique_ptr<HttpServer> server_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<ResponseStream>> streams_;
    std::vector<int> watchers_;
    std::atomic<std::uint64_t> streamBytes_{0};
    int threadsWithStreams_ = 0;
    std::jthread reader_;
    std::jthread publisher_;
};

World& world() {
    static World instance;
    return instance;
}

void JsonGetWithOpenStreams(benchmark::State& state) {
    World& w = world();
    int fd = connectLoopback(w.port());
    const std::string request = "GET /api/conv/alice%40example.org HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::string buffer;
    char chunk[8192];
    for (auto _ : state) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // One answer: the head, then Content-Length bytes.
        std::size_t need = std::string::npos;
        for (;;) {
            if (need == std::string::npos) {
                if (auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
                    auto at = buffer.find("Content-Length: ");
                    need = end + 4 + std::stoul(buffer.substr(at + 16));
                }
            }
            if (need != std::string::npos && buffer.size() >= need) break;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                state.SkipWithError("connection lost");
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        buffer.erase(0, need);
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["open_streams"] = static_cast<double>(w.openStreams());
        state.counters["server_threads"] = w.threadsWithStreams();
        state.counters["stream_MB"] = static_cast<double>(w.streamBytes()) / (1 << 20);
    }
}

BENCHMARK(JsonGetWithOpenStreams)->Threads(1)->Threads(8)->Threads(32)->Threads(64)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace velkin
