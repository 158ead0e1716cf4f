#include "platform/dns.h"
#include "platform/net.h"
#include "platform/net_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace velkin {
namespace {

using namespace std::chrono_literals;

TEST(Net, ParseHostPort) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
    };
    const Case ok[] = {{"example.org:5222", "example.org", 5222}, {"[::1]:5223", "::1", 5223}, {"127.0.0.1:1", "127.0.0.1", 1}};
    for (const auto& c : ok) {
        auto hp = parseHostPort(c.text);
        ASSERT_TRUE(hp) << c.text;
        EXPECT_EQ(hp->host, c.host);
        EXPECT_EQ(hp->port, c.port);
    }
    // In order: no colon, an empty port, the values just outside 1 to 65535, an unbracketed host
    // with a colon, brackets without a port, and a digit followed by a letter.
    for (const char* bad : {"example.org", "example.org:", "example.org:0", "example.org:65536", "a:b:1", "[::1]", "h:5x"}) {
        EXPECT_FALSE(parseHostPort(bad)) << bad;
    }
    EXPECT_EQ((HostPort{"::1", 5}).text(), "[::1]:5");
}

TEST(Dns, Rfc2782Order) {
    // The third number is the priority, lowest first, and the fourth the weight within it. At
    // priority 5 the running sums are z 0, a 60, b 100: an answer of 100 picks b, then 60 picks a,
    // and z remains.
    const std::vector<SrvRecord> records = {
        {"c", 5222, 10, 0}, {"a", 5223, 5, 60}, {"b", 5224, 5, 40}, {"z", 5225, 5, 0}, {"d", 5226, 20, 1}};
    // A "random" source that always answers the bound: the last record by running sum wins.
    auto high = orderSrv(records, [](uint32_t bound) { return bound; });
    std::vector<std::string> order;
    for (const auto& r : high) order.push_back(r.target);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "z", "c", "d"}));
    // Always zero: zero-weight records come first, then the first by running sum.
    auto low = orderSrv(records, [](uint32_t) { return 0u; });
    // An answer of 0 is already reached by z with its sum of 0, then by a, the first of those
    // left, and then b.
    order.clear();
    for (const auto& r : low) order.push_back(r.target);
    EXPECT_EQ(order, (std::vector<std::string>{"z", "a", "b", "c", "d"}));
}

// A one-connection stand-in on 127.0.0.1 that reads what the client sends and answers.
class StandIn {
public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
    // Listening starts before the thread does, so a client can connect even if accept has not been
    // called yet.
    explicit StandIn(std::function<void(int fd)> serve) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 1);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, serve] {
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            // Limits each receive to 5 seconds, so a client that falls silent cannot keep the
            // handler, and with it the destructor's join, waiting forever.
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            serve(fd);
            ::close(fd);
        });
    }
    // Shutting down the listening socket wakes an accept that is still waiting, so the join also
    // ends when no client ever connected.
    ~StandIn() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    Result<TcpSocket> connect() const {
        SocketAddress a;
        auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port_);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.length = sizeof(sockaddr_in);
        return TcpSocket::connect({a}, Deadline::after(5s), nullptr);
    }

private:
    int listen_;
    uint16_t port_;
    std::thread thread_;
};

// Takes one byte at a time so that nothing after the end marker is consumed. If the peer closes or
// the receive times out, it returns what has arrived so far.
std::string readUntil(int fd, std::string_view end) {
    std::string got;
    char c;
    while (got.find(end) == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
    return got;
}

TEST(Proxy, HttpConnect) {
    struct Case {
        const char* name;
        std::string answer;
        const char* wantError;  // "" for a tunnel
    };
    const Case cases[] = {
        {"tunnel, and the stream's first bytes stay unread", "HTTP/1.1 200 Connection established\r\n\r\n<stream>", ""},
        {"refused with a reason", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
         "Proxy Authentication Required"},
        {"refused without a reason", "HTTP/1.1 403\r\n\r\n", "403"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response SSH-2.0-OpenSSH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler fills this before it sends the answer, so it is complete once httpConnect
        // has seen the response.
        std::string request;
        StandIn proxy([&](int fd) {
            request = readUntil(fd, "\r\n\r\n");
            ::send(fd, c.answer.data(), c.answer.size(), 0);
            char c2;
            ::recv(fd, &c2, 1, 0);  // until the client goes
        });
        auto sock = proxy.connect();
        ASSERT_TRUE(sock);
        auto r = httpConnect(*sock, "example.org:5222", Deadline::after(5s), nullptr);
        if (*c.wantError) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.wantError);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            // The answer carries "<stream>" right behind the head, so this read fails the test if
            // the handshake took even one byte too many.
            char buf[16];
            auto n = sock->read(buf, sizeof buf, Deadline::after(5s), nullptr);
            ASSERT_TRUE(n);
            EXPECT_EQ(std::string(buf, *n), "<stream>");
        }
        sock->shutdown();
        EXPECT_EQ(request, "CONNECT example.org:5222 HTTP/1.1\r\nHost: example.org:5222\r\n\r\n");
    }
}

TEST(Proxy, Socks5SendsTheHostNameUnresolved) {
    std::string greeting, request;
    StandIn proxy([&](int fd) {
        char buf[300];
        const ssize_t g = ::recv(fd, buf, 3, MSG_WAITALL);
        greeting.assign(buf, g > 0 ? static_cast<std::size_t>(g) : 0);
        ::send(fd, "\x05\x00", 2, 0);
        // 5 bytes for version, command, reserved, address type and name length, then the 11 of
        // "example.org" and 2 for the port: 18 in all.
        const ssize_t n = ::recv(fd, buf, 5 + 11 + 2, MSG_WAITALL);
        request.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        ::send(fd, "\x05\x00\x00\x01\x7f\x00\x00\x01\x14\x66", 10, 0);
        ::send(fd, "hello", 5, 0);
        char c;
        ::recv(fd, &c, 1, 0);
    });
    auto sock = proxy.connect();
    ASSERT_TRUE(sock);
    ASSERT_TRUE(socks5Connect(*sock, HostPort{"example.org", 5222}, Deadline::after(5s), nullptr));
    EXPECT_EQ(greeting, std::string("\x05\x01\x00", 3));
    // The literal is split before "example.org" because the 'e' would otherwise be read as another
    // hex digit of \x0b. The explicit 18 keeps the zero byte from cutting the string short.
    EXPECT_EQ(request, std::string("\x05\x01\x00\x03\x0b" "example.org" "\x14\x66", 18));
    char buf[8];
    // "hello" was sent right after the 10-byte reply, so it arrives intact only if the handshake
    // stopped exactly at the reply's end.
    auto n = sock->read(buf, sizeof buf, Deadline::after(5s), nullptr);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "hello");
    sock->shutdown();
}

TEST(Net, WaitsEndByDeadlineOrInterrupt) {
    // Sends nothing, so the reads below can end only through the deadline or the interrupt while
    // the connection stays open.
    StandIn silent([](int fd) {
        char c;
        ::recv(fd, &c, 1, 0);
    });
    auto sock = silent.connect();
    ASSERT_TRUE(sock);
    char buf[4];
    auto r = sock->read(buf, sizeof buf, Deadline::after(100ms), nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorCode::timeout));
    Interrupt stop;
    std::thread t([&] {
        std::this_thread::sleep_for(50ms);
        stop.trigger();
    });
    // Uses the same socket again, since a timed-out read leaves it usable. With no deadline, the
    // canceled result can come only from the interrupt; it would be the same if trigger() ran
    // before the wait began, because waitReady checks the flag first.
    r = sock->read(buf, sizeof buf, Deadline::never(), &stop);
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorCode::canceled));
    sock->shutdown();
}

}  // namespace
}  // namespace velkin
