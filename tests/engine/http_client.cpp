#include "tests/engine/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "tests/support/launch_token.h"

namespace velkin::enginetest {

namespace {

// Header names and the chunked coding are case-insensitive in HTTP. Only A to Z are folded,
// whatever the locale.
bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// Writes the headers exactly as given and adds no Host. A Content-Length is added only for a
// non-empty body without the caller's own framing, so "{}" gets a length of 2, while a test may
// state a different length or send chunks itself.
std::string requestText(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
    bool hasLength = false;
    for (const auto& [name, value] : headers) {
        out += fmt::format("{}: {}\r\n", name, value);
        hasLength = hasLength || equalFoldAscii(name, "Content-Length") || equalFoldAscii(name, "Transfer-Encoding");
    }
    if (!body.empty() && !hasLength) out += fmt::format("Content-Length: {}\r\n", body.size());
    out += "\r\n";
    out += body;
    return out;
}

// A failed connection is not thrown: fd_ is left negative, and callers check connected() before
// they send.
HttpConnection::HttpConnection(std::uint16_t port, std::chrono::milliseconds timeout) : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        // Marks the descriptor as gone, or the destructor would close the same number a second
        // time.
        fd_ = -1;
        return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
        // connection into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Waits for one batch of bytes and appends it. The timeout counts for each wait, so a reply that
// trickles in may take longer in total.
Result<void> HttpConnection::fill() {
    pollfd waiting{fd_, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(timeout_.count()));
    if (ready == 0) return fail("timed out", ErrorCode::timeout);
    if (ready < 0) return fail("poll failed");
    char chunk[64 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // An orderly close gets its own code, which lets read() tell the end of an unframed body from
    // a real failure.
    if (n == 0) return fail("connection closed", ErrorCode::notFound);
    if (n < 0) return fail(fmt::format("recv: {}", errno));
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return {};
}

// Returns the line without its CRLF and leaves what follows in buffer_. On an error, a partial
// line stays there too.
Result<std::string> HttpConnection::readLine() {
    for (;;) {
        if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return line;
        }
        if (auto filled = fill(); !filled) return std::unexpected(filled.error());
    }
}

// head must be true for the reply to a HEAD request. An interim 1xx reply is returned as a reply
// of its own, and the next call reads the one after it.
Result<Reply> HttpConnection::read(bool head) {
    Reply reply;
    auto statusLine = readLine();
    if (!statusLine) return std::unexpected(statusLine.error());
    // "HTTP/1.1 200 OK"
    if (statusLine->size() < 12 || !statusLine->starts_with("HTTP/1.")) return fail("bad status line: " + *statusLine);
    // "HTTP/1.1 " takes 9 characters, so the status is at 9 to 11; the size check above keeps this
    // within the line.
    std::from_chars(statusLine->data() + 9, statusLine->data() + 12, reply.status);
    for (;;) {
        auto line = readLine();
        if (!line) return std::unexpected(line.error());
        if (line->empty()) break;
        // Splits at the first colon, so a Location value keeps the colons of its URL.
        auto colon = line->find(':');
        if (colon == std::string::npos) return fail("bad header line: " + *line);
        std::string_view value = std::string_view(*line).substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        reply.headers.add(line->substr(0, colon), value);
    }
    // These replies have no body even if they state a length; waiting for one would end in a
    // timeout.
    bool noBody = head || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
    if (noBody) return reply;

    if (equalFoldAscii(reply.headers.get("Transfer-Encoding"), "chunked")) {
        for (;;) {
            auto sizeLine = readLine();
            if (!sizeLine) return std::unexpected(sizeLine.error());
            std::size_t size = 0;
            // Parsing stops at the first character that is not a hex digit, so "1a;x=y" gives 26
            // and the extension is ignored.
            std::from_chars(sizeLine->data(), sizeLine->data() + sizeLine->size(), size, 16);
            // The 2 is the CRLF after the chunk's data. It is dropped with the chunk, and for the
            // last chunk, of size 0, it is the blank line that ends the body.
            while (buffer_.size() < size + 2) {
                if (auto filled = fill(); !filled) return std::unexpected(filled.error());
            }
            reply.body.append(buffer_, 0, size);
            buffer_.erase(0, size + 2);
            if (size == 0) return reply;
        }
    }
    if (std::string_view length = reply.headers.get("Content-Length"); !length.empty()) {
        std::size_t size = 0;
        std::from_chars(length.data(), length.data() + length.size(), size);
        while (buffer_.size() < size) {
            if (auto filled = fill(); !filled) return std::unexpected(filled.error());
        }
        reply.body = buffer_.substr(0, size);
        buffer_.erase(0, size);
        return reply;
    }
    // With neither framing the body runs until the server closes. Only that close ends it well; a
    // timeout is returned as an error.
    for (;;) {
        auto filled = fill();
        if (!filled) {
            if (filled.error().is(ErrorCode::notFound)) break;
            return std::unexpected(filled.error());
        }
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
    return reply;
}

// Throws away whatever still arrives while it waits, so replies must be read before. The deadline
// is fixed at the start, so incoming data does not extend it, and a wait of 0 gives false without
// looking at the socket.
bool HttpConnection::closedByPeer(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return true;  // the end, or a reset
    }
}

// An Authorization header from the caller wins, whatever its case, and without a known token the
// headers stay unchanged.
std::vector<std::pair<std::string, std::string>> withLaunchToken(
    std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers) {
    for (const auto& [name, value] : headers)
        if (equalFoldAscii(name, "Authorization")) return headers;
    if (std::string token = testsupport::launchAuthorization(port); !token.empty())
        headers.emplace_back("Authorization", token);
    return headers;
}

Result<Reply> jsonFetch(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body) {
    return fetch(port, method, target, {{"Host", fmt::format("127.0.0.1:{}", port)}, {"Content-Type", "application/json"}},
                 body);
}

// Each call has its own connection, closed on return. The method is compared as written, so only
// "HEAD" in capitals is read as a reply without a body.
Result<Reply> fetch(std::uint16_t port, std::string_view method, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                    LaunchToken launch) {
    HttpConnection connection(port);
    if (!connection.connected()) return fail("connect failed");
    const auto sent = launch == LaunchToken::send ? withLaunchToken(port, headers) : headers;
    if (!connection.send(requestText(method, target, sent, body))) return fail("send failed");
    return connection.read(method == "HEAD");
}

}  // namespace velkin::enginetest
