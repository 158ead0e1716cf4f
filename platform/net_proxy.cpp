/*
 * Performs the opening exchange with a proxy on a connected socket, after which the same socket
 * carries the tunnelled stream. Both handshakes must consume the proxy's reply to the last byte
 * and nothing beyond it, because the target's first bytes may follow directly. SOCKS5 manages this
 * by reading fields of known length, HTTP CONNECT by peeking for the end of the head before taking
 * it. After a failure the socket is left partway through the exchange and is no use for another
 * attempt.
 */
#include "platform/net_proxy.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace velkin {

namespace {

// A single read may return fewer bytes than asked for, so this loops until n have arrived. An end
// of stream before that is an error, and the deadline covers the whole loop.
Result<void> readExactly(TcpSocket& s, char* out, std::size_t n, Deadline deadline, const Interrupt* interrupt) {
    while (n > 0) {
        VELKIN_TRY(got, s.read(out, n, deadline, interrupt));
        if (got == 0) return fail("unexpected EOF");
        out += got;
        n -= got;
    }
    return {};
}

std::string_view socksReply(unsigned char code) {
    switch (code) {
        case 1: return "general failure";
        case 2: return "connection not allowed by ruleset";
        case 3: return "network unreachable";
        case 4: return "host unreachable";
        case 5: return "connection refused";
        case 6: return "TTL expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
        default: return "unknown code";
    }
}

}  // namespace

Result<void> socks5Connect(TcpSocket& proxy, const HostPort& target, Deadline deadline, const Interrupt* interrupt) {
    auto failure = [&](std::string_view why) {
        return failf("socks connect tcp {}: {}", target.text(), why);
    };
    // Offers version 5 with one method, 0 for no authentication. The length is given explicitly
    // because the literal contains a zero byte, which would otherwise end the string early.
    VELKIN_TRY_VOID_PREFIX(proxy.write(std::string_view("\x05\x01\x00", 3), deadline, interrupt), "socks connect");
    char method[2];
    VELKIN_TRY_VOID_PREFIX(readExactly(proxy, method, 2, deadline, interrupt), "socks connect");
    if (method[0] != 5) return failure("unexpected protocol version");
    if (method[1] != 0) return failure("no acceptable authentication methods");

    std::string request("\x05\x01\x00", 3);
    in_addr a4;
    in6_addr a6;
    // An address literal is sent as raw bytes, which inet_pton already leaves in network order.
    // Anything else is treated as a host name for the proxy to resolve.
    if (inet_pton(AF_INET, target.host.c_str(), &a4) == 1) {
        request += '\x01';
        request.append(reinterpret_cast<const char*>(&a4), 4);
    } else if (inet_pton(AF_INET6, target.host.c_str(), &a6) == 1) {
        request += '\x04';
        request.append(reinterpret_cast<const char*>(&a6), 16);
    } else {
        // The length travels in a single byte, so a longer name could not be expressed.
        if (target.host.size() > 255) return failure("host name too long");
        request += '\x03';
        request += static_cast<char>(target.host.size());
        request += target.host;
    }
    // High byte first: port 5222 is 0x1466 and goes out as 0x14, 0x66.
    request += static_cast<char>(target.port >> 8);
    request += static_cast<char>(target.port & 0xFF);
    VELKIN_TRY_VOID_PREFIX(proxy.write(request, deadline, interrupt), "socks connect");

    char head[4];
    VELKIN_TRY_VOID_PREFIX(readExactly(proxy, head, 4, deadline, interrupt), "socks connect");
    if (head[0] != 5) return failure("unexpected protocol version");
    if (head[1] != 0) return failure(socksReply(static_cast<unsigned char>(head[1])));
    std::size_t rest = 0;
    switch (head[3]) {
        case 1: rest = 4; break;
        case 4: rest = 16; break;
        case 3: {
            char len;
            VELKIN_TRY_VOID_PREFIX(readExactly(proxy, &len, 1, deadline, interrupt), "socks connect");
            // Goes through unsigned char because plain char may be signed: a length of 200 would
            // become negative and then a huge size.
            rest = static_cast<unsigned char>(len);
            break;
        }
        default: return failure("unknown address type");
    }
    // Large enough for the longest case, a 255-byte name plus 2 port bytes. The bound address is
    // not used, but it must be read so that the next byte in the socket belongs to the tunnel.
    char bound[258];
    VELKIN_TRY_VOID_PREFIX(readExactly(proxy, bound, rest + 2, deadline, interrupt), "socks connect");
    return {};
}

Result<void> httpConnect(TcpSocket& proxy, std::string_view target, Deadline deadline, const Interrupt* interrupt) {
    for (const std::string& part :
         {fmt::format("CONNECT {} HTTP/1.1\r\n", target), fmt::format("Host: {}\r\n", target), std::string("\r\n")}) {
        VELKIN_TRY_VOID(proxy.write(part, deadline, interrupt));
    }
    // Peek until the head is complete, then take exactly the head: the tunnelled stream's
    // first bytes stay in the socket for whoever reads next.
    constexpr std::size_t kMax = 4096;
    std::string head;
    for (;;) {
        char buf[kMax];
        const ssize_t n = ::recv(proxy.fd(), buf, sizeof buf, MSG_PEEK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            VELKIN_TRY_VOID(waitReady(proxy.fd(), POLLIN, deadline, interrupt));
            continue;
        }
        if (n < 0) return failf("read: {}", std::strerror(errno));
        if (n == 0) return fail("unexpected EOF");
        const std::string_view seen(buf, static_cast<std::size_t>(n));
        const std::size_t end = seen.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            // With the buffer full, another peek would return the same 4096 bytes, so the loop
            // could never find the end.
            if (static_cast<std::size_t>(n) >= kMax) return fail("proxy: response head too large");
            // not complete yet: wait for more without consuming
            VELKIN_TRY_VOID(waitReady(proxy.fd(), POLLIN, deadline, interrupt));
            // POLLIN stays set while unread bytes are queued; give the peer a moment to send more
            ::poll(nullptr, 0, 5);
            continue;
        }
        // The 4 covers the blank line's "\r\n\r\n". These bytes were just peeked, so they are
        // already queued. Whatever follows the head, including the body of a refusal, stays
        // unread.
        head.resize(end + 4);
        VELKIN_TRY_VOID(readExactly(proxy, head.data(), head.size(), deadline, interrupt));
        break;
    }
    const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    // "HTTP/1.1 407 Proxy Authentication Required"
    const std::size_t sp1 = line.find(' ');
    if (!line.starts_with("HTTP/") || sp1 == std::string_view::npos) return failf("malformed HTTP response {}", line);
    std::string_view rest = line.substr(sp1 + 1);
    const std::size_t sp2 = rest.find(' ');
    // For "HTTP/1.1 403" there is no second space: sp2 is npos, substr takes all of "403", and the
    // empty reason makes the code itself the error text.
    const std::string_view code = rest.substr(0, sp2);
    const std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1);
    int status = 0;
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    if (code.size() != 3 || ec != std::errc() || p != code.data() + code.size())
        return failf("malformed HTTP status code \"{}\"", code);
    if (status != 200) return fail(reason.empty() ? std::string(code) : std::string(reason));
    return {};
}

}  // namespace velkin
