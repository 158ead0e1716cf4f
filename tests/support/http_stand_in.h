// A scripted HTTP/1.1 stand-in on 127.0.0.1 for client tests: each request is answered with
// the exact bytes a test gives, optionally late, cut short or stalled, and every request head
// is kept so a test can tell what was sent (or that nothing was). It stops by itself when it
// goes out of scope; every wait in it is bounded.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkin::testing {

struct StandInReply {
    std::string bytes;                          // status line, headers, body: sent as given
    std::chrono::milliseconds delay{0};         // before anything is sent
    // Counts from the first byte of the status line, so a cut can fall inside the headers; 0
    // closes without sending anything. A value beyond the end sends the whole reply.
    std::size_t cutAfter = std::string::npos;   // close after this many bytes
    std::chrono::milliseconds stallAfter{0};    // after the bytes, hold the connection open this long
};

// extraHeaders is pasted in as it stands, so each header in it must end with \r\n. Content-Length
// is that of the full body, which lets cutAfter produce a body shorter than promised.
inline StandInReply standInAnswer(int status, std::string body, std::string extraHeaders = "Content-Type: text/html\r\n") {
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\n" + extraHeaders +
            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body};
}

inline StandInReply standInRedirect(int status, const std::string& location) {
    return {"HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
}

struct StandInRequest {
    std::string line;  // "GET /path HTTP/1.1"
    std::string head;  // the whole head, lines included
    std::string body;
    // Searches a lower-case copy but cuts the value from the original; the positions agree because
    // lowerCase changes bytes one for one. The key begins with \r\n, so a name matches at the
    // start of a line and not within a value. The first of several equal headers wins, and a
    // missing one gives the same empty string as an empty one.
    std::string header(const std::string& name) const {
        std::string lower = lowerCase(head);
        std::string key = "\r\n" + lowerCase(name) + ":";
        auto at = lower.find(key);
        if (at == std::string::npos) return {};
        auto start = at + key.size();
        auto end = head.find("\r\n", start);
        std::string value = head.substr(start, end - start);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
    }
    // Takes what lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3
    // and 6, which gives "/a". A line with fewer than two spaces gives an empty string.
    std::string target() const {
        auto a = line.find(' ');
        auto b = line.rfind(' ');
        return a == std::string::npos || b <= a ? std::string() : line.substr(a + 1, b - a - 1);
    }
    static std::string lowerCase(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
};

// One thread accepts connections and each connection gets a thread of its own, which serves a
// single request and closes. The handler runs on those threads, possibly several at once, so state
// it shares with the test needs its own protection.
class HttpStandIn {
public:
    using Handler = std::function<StandInReply(const StandInRequest&)>;

    // The port is left at 0, so the system picks a free one and getsockname tells which. Listening
    // starts before the constructor returns, so a client may connect at once even if the accept
    // thread has not run yet.
    explicit HttpStandIn(Handler handler) : handler_(std::move(handler)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_, 64) != 0)
            std::abort();
        socklen_t length = sizeof address;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~HttpStandIn() {
        // The order matters: once the accept thread has ended, connections_ can no longer grow. A
        // handler that is running is not interrupted, so it must return for the destructor to
        // finish.
        stop_ = true;
        acceptor_.join();
        ::close(listen_);
        std::vector<std::thread> threads;
        {
            // The threads are moved out and joined without the lock, because serve() takes the
            // same mutex to record its request; joining while holding it could deadlock.
            std::lock_guard lock(mu_);
            threads.swap(connections_);
        }
        for (auto& t : threads) t.join();
    }
    HttpStandIn(const HttpStandIn&) = delete;
    HttpStandIn& operator=(const HttpStandIn&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<StandInRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    // Counts accepted connections, including those that closed without sending a full request and
    // so do not appear in requests().
    int connectionCount() const { return accepted_.load(); }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // The 50 ms limit lets the loop notice stop_ even when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            std::lock_guard lock(mu_);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Waits for data for at most `limit`, in short steps so stopping is quick.
    bool readable(int fd, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            // A closed connection also counts as readable; the recv that follows then returns 0
            // and the caller gives up.
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void pause(std::chrono::milliseconds d) {
        auto until = std::chrono::steady_clock::now() + d;
        while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    void serve(int fd) {
        std::string buffer;
        char chunk[65536];
        while (buffer.find("\r\n\r\n") == std::string::npos) {
            // The ten seconds apply to each wait for more data, not to the head as a whole.
            if (!readable(fd, std::chrono::seconds(10))) return closeFd(fd);
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return closeFd(fd);
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        StandInRequest request;
        auto end = buffer.find("\r\n\r\n");
        // Keeps the \r\n of the last header line, which header() needs to find the end of that
        // value.
        request.head = buffer.substr(0, end + 2);
        request.line = buffer.substr(0, buffer.find("\r\n"));
        // A read may already have taken in part or all of the body; the loop below fetches just
        // the rest. If the client stops early, the shorter body is recorded and answered all the
        // same.
        request.body = buffer.substr(end + 4);
        std::string length = request.header("Content-Length");
        std::size_t want = length.empty() ? 0 : std::stoul(length);
        while (request.body.size() < want) {
            if (!readable(fd, std::chrono::seconds(10))) break;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            request.body.append(chunk, static_cast<std::size_t>(n));
        }
        {
            // Recorded before the reply is sent, so a client that has its answer can rely on
            // requests() holding the request. The lock is released before the handler runs, which
            // may therefore call requests() itself.
            std::lock_guard lock(mu_);
            requests_.push_back(request);
        }
        StandInReply reply = handler_(request);
        pause(reply.delay);
        std::string_view out = reply.bytes;
        if (reply.cutAfter < out.size()) out = out.substr(0, reply.cutAfter);
        while (!out.empty() && !stop_) {
            // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a client
            // that has gone away into an error return instead of a SIGPIPE that would end the test
            // program.
            ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            out.remove_prefix(static_cast<std::size_t>(n));
        }
        pause(reply.stallAfter);
        closeFd(fd);
    }

    static void closeFd(int fd) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    Handler handler_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    // Guards connections_ and requests_; stop_ and accepted_ are atomic and are read without it.
    mutable std::mutex mu_;
    std::vector<std::thread> connections_;
    std::vector<StandInRequest> requests_;
};

}  // namespace velkin::testing
