// A raw HTTP/1.1 client for engine tests: requests are written byte for byte as the test says
// (any Host header or none, odd Origins, bodies of an exact size), and answers are read with a
// deadline, including whether the engine closed the connection after one.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/result.h"

namespace velkin::enginetest {

struct Reply {
    int status = 0;
    Headers headers;
    std::string body;
};

// The bytes of one request. A Content-Length is added for a non-empty body unless the headers
// name one; nothing else is added, not even Host.
std::string requestText(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body = {});

class HttpConnection {
public:
    explicit HttpConnection(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    [[nodiscard]] bool send(std::string_view bytes);
    // One answer; for a HEAD request no body is read. Bodies by Content-Length, chunked, or up to
    // the connection's end.
    [[nodiscard]] Result<Reply> read(bool head = false);
    // Whether the engine ends the connection (reads nothing more and sees its end) within wait.
    bool closedByPeer(std::chrono::milliseconds wait);

private:
    [[nodiscard]] Result<std::string> readLine();
    [[nodiscard]] Result<void> fill();

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    std::string buffer_;
};

// Whether fetch adds the launch token of the engine on the port (tests/support/launch_token.h).
// It never does when the headers name an Authorization themselves.
enum class LaunchToken { send, omit };

// The headers with the launch token of the engine on the port added ("Authorization: Bearer"), for requests written with
// requestText; unchanged when no token is known for the port.
std::vector<std::pair<std::string, std::string>> withLaunchToken(
    std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers);

// A JSON request of the page's kind (Host and Content-Type set, the launch token sent).
[[nodiscard]] Result<Reply> jsonFetch(std::uint16_t port, std::string_view method, std::string_view target,
                                      std::string_view body = {});

// One request on a new connection, carrying the launch token unless told not to.
[[nodiscard]] Result<Reply> fetch(std::uint16_t port, std::string_view method, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body = {},
                    LaunchToken launch = LaunchToken::send);

}  // namespace velkin::enginetest
