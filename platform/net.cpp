/*
 * Gives non-blocking sockets a blocking interface: each operation tries its system call first and,
 * when that would block, waits in waitReady and tries again. waitReady polls the socket together
 * with the interrupt's eventfd, so connecting, reading and writing share one way of timing out and
 * being canceled. Deadlines are absolute, so retries and partial transfers all draw on the same
 * time. The rest turns addresses into text and back, and holds SIGPIPE off a thread.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace velkin {

Interrupt::Interrupt() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Interrupt::~Interrupt() {
    if (fd_ >= 0) ::close(fd_);
}

// The flag is set before the eventfd is written, so a waiter woken by the descriptor also sees
// triggered() as true. The counter is not read back here, which keeps the descriptor readable and
// ends later polls at once.
void Interrupt::trigger() {
    triggered_.store(true, std::memory_order_release);
    if (fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }
}

SigpipeBlock::SigpipeBlock() {
    sigset_t pipe, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    // Remembers a SIGPIPE that was pending before this object, so that the destructor leaves that
    // one in place.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
}

SigpipeBlock::~SigpipeBlock() {
    if (!wasPending_) {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            // A zero timeout takes a signal that is already queued and never waits. It must be
            // taken before the old mask returns, or unblocking would deliver it. The mask belongs
            // to the thread, so the object has to be destroyed on the thread that made it.
            const timespec zero{0, 0};
            sigtimedwait(&pipe, nullptr, &zero);  // the one our write raised
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Error timeoutError() { return Error("i/o timeout", ErrorCode::timeout); }
Error canceledError() { return Error("operation canceled", ErrorCode::canceled); }

// Checks the interrupt before the deadline in each round, so a triggered interrupt is reported as
// canceled even when the time is also up. A null interrupt means that only the deadline ends the
// wait.
Result<void> waitReady(int fd, short events, Deadline deadline, const Interrupt* interrupt) {
    using namespace std::chrono;
    for (;;) {
        if (interrupt && interrupt->triggered()) return std::unexpected(canceledError());
        int timeoutMs = -1;
        if (deadline.at != SteadyTime::max()) {
            const auto left = duration_cast<milliseconds>(deadline.at - steady_clock::now()).count();
            if (left <= 0) return std::unexpected(timeoutError());
            // The cast above drops fractions, so one millisecond is added to keep poll from waking
            // early: 2.7 ms left gives left = 2 and a wait of 3. The cap keeps the value inside an
            // int; if poll ends at the cap, the loop simply computes the remaining time again.
            timeoutMs = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
        }
        pollfd fds[2] = {{fd, events, 0}, {interrupt ? interrupt->fd() : -1, POLLIN, 0}};
        const int n = ::poll(fds, interrupt ? 2 : 1, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failf("poll: {}", std::strerror(errno));
        }
        if (interrupt && (fds[1].revents & POLLIN)) return std::unexpected(canceledError());
        // Any event counts, including POLLERR and POLLHUP, so that the caller's next system call
        // reports the actual error.
        if (n > 0 && fds[0].revents != 0) return {};
    }
}

std::string HostPort::text() const {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

Result<HostPort> parseHostPort(std::string_view text) {
    std::string_view host, port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        // For "[::1]:5223" the bracket closes at index 4, index 5 must hold the colon, the host is
        // the 3 characters from index 1 and the port starts at index 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return failf("address {}: missing port in address", text);
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return failf("address {}: missing port in address", text);
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // The split is at the last colon, so "a:b:1" leaves "a:b" as host and is refused; an IPv6
        // literal needs its brackets.
        if (host.find(':') != std::string_view::npos) return failf("address {}: too many colons in address", text);
    }
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so "5x" is caught by comparing p with the end. The
    // range is checked on the wider type, before the cast to 16 bits could turn 65536 into 0.
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535)
        return failf("address {}: invalid port", text);
    return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

std::string SocketAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        return fmt::format("{}:{}", buf, ntohs(a->sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
    }
    return "?";
}

TcpSocket::~TcpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

Result<TcpSocket> connectOne(const SocketAddress& address, Deadline deadline, const Interrupt* interrupt) {
    const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return failf("dial tcp {}: socket: {}", address.text(), std::strerror(errno));
    // From here sock owns the descriptor, and every early return closes it.
    TcpSocket sock(fd);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return sock;
    if (errno != EINPROGRESS) return failf("dial tcp {}: connect: {}", address.text(), std::strerror(errno));
    VELKIN_TRY_VOID_PREFIX(waitReady(fd, POLLOUT, deadline, interrupt), "dial tcp " + address.text());
    // POLLOUT only says that the attempt has finished. SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return failf("dial tcp {}: connect: {}", address.text(), std::strerror(err));
    return sock;
}

}  // namespace

Result<TcpSocket> TcpSocket::connect(const std::vector<SocketAddress>& addresses, Deadline deadline,
                                     const Interrupt* interrupt) {
    if (addresses.empty()) return fail("dial tcp: no addresses");
    Error last;
    for (const auto& a : addresses) {
        auto s = connectOne(a, deadline, interrupt);
        if (s) return s;
        last = std::move(s.error());
        // The deadline and the interrupt are shared by all addresses, so once either has ended a
        // try the remaining ones would fail the same way.
        if (last.is(ErrorCode::canceled) || last.is(ErrorCode::timeout)) break;
    }
    return std::unexpected(last);
}

Result<std::size_t> TcpSocket::read(char* buffer, std::size_t size, Deadline deadline, const Interrupt* interrupt) {
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return failf("read: {}", std::strerror(errno));
        VELKIN_TRY_VOID_PREFIX(waitReady(fd_, POLLIN, deadline, interrupt), "read");
    }
}

Result<void> TcpSocket::write(std::string_view bytes, Deadline deadline, const Interrupt* interrupt) {
    // Held across partial sends and waits, so another thread's bytes cannot land in the middle of
    // this message. After an error part of the bytes may already be sent, so the message cannot
    // simply be repeated on this stream.
    std::lock_guard lock(writeMutex_);
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return failf("write: {}", std::strerror(errno));
        VELKIN_TRY_VOID_PREFIX(waitReady(fd_, POLLOUT, deadline, interrupt), "write");
    }
    return {};
}

// Leaves the descriptor open; only the destructor closes it. A thread still waiting on the number
// therefore cannot end up on an unrelated file that reused it.
void TcpSocket::shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace velkin
