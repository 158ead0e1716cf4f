// Blocking TCP on non-blocking sockets: every wait has a deadline and can be interrupted from
// another thread, so no network step can pin a thread for good. ByteStream is what protocol
// code reads and writes: a plain socket here, a TLS connection in tls.h.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/socket.h>

#include "platform/result.h"

namespace velkin {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Deadline {
    SteadyTime at = SteadyTime::max();
    static Deadline after(std::chrono::milliseconds d) { return {std::chrono::steady_clock::now() + d}; }
    static Deadline never() { return {}; }
    bool passed() const { return std::chrono::steady_clock::now() >= at; }
    Deadline sooner(Deadline other) const { return other.at < at ? other : *this; }
};

// A one-way switch other threads throw to end every wait made with it (an eventfd). Once
// triggered it stays triggered.
class Interrupt {
public:
    Interrupt();
    ~Interrupt();
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    void trigger();
    bool triggered() const { return triggered_.load(std::memory_order_acquire); }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> triggered_{false};
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT). Fails with "i/o timeout"
// (ErrorCode::timeout) when the deadline passes and "operation canceled" (ErrorCode::canceled)
// when the interrupt is triggered.
[[nodiscard]] Result<void> waitReady(int fd, short events, Deadline deadline, const Interrupt* interrupt);

Error timeoutError();
Error canceledError();

// Keeps SIGPIPE from this thread while alive: a library that writes to a socket the peer has
// closed (OpenSSL does) must get EPIPE, not end the process. Changing the process-wide
// disposition instead would also reach every program the engine starts.
class SigpipeBlock {
public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t old_;
    bool wasPending_ = false;
};

// Where a byte stream ends: a host name or address literal and a port.
struct HostPort {
    std::string host;
    uint16_t port = 0;
    std::string text() const;  // "host:port", with brackets around an IPv6 literal
};

// Splits "host:port" or "[v6]:port"; the port must be a decimal number from 1 to 65535.
[[nodiscard]] Result<HostPort> parseHostPort(std::string_view text);

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string text() const;
};

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads what is available, at least one byte; 0 means the peer ended the stream. Only one
    // thread reads at a time.
    [[nodiscard]] virtual Result<std::size_t> read(char* buffer, std::size_t size, Deadline deadline,
                                                   const Interrupt* interrupt) = 0;
    // Writes all bytes as one unit: writes from several threads never interleave.
    [[nodiscard]] virtual Result<void> write(std::string_view bytes, Deadline deadline,
                                             const Interrupt* interrupt) = 0;
    // Ends both directions at once and wakes every thread waiting on the stream; safe from any
    // thread, more than once.
    virtual void shutdown() = 0;
    virtual bool isTls() const { return false; }
};

class TcpSocket final : public ByteStream {
public:
    TcpSocket() = default;
    explicit TcpSocket(int fd) : fd_(fd) {}
    ~TcpSocket() override;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    TcpSocket(TcpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

    // Tries each address in turn until one connects; the error of the last try otherwise.
    [[nodiscard]] static Result<TcpSocket> connect(const std::vector<SocketAddress>& addresses, Deadline deadline,
                                     const Interrupt* interrupt);

    [[nodiscard]] Result<std::size_t> read(char* buffer, std::size_t size, Deadline deadline, const Interrupt* interrupt) override;
    [[nodiscard]] Result<void> write(std::string_view bytes, Deadline deadline, const Interrupt* interrupt) override;
    void shutdown() override;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::mutex writeMutex_;
};

}  // namespace velkin
