// One HTTP exchange on libcurl, with nothing decided for the caller: no redirects followed, no
// proxy from the environment, a fresh connection that is closed afterwards, and hooks that let
// the caller say where to connect and refuse any socket curl is about to open. Guarded fetches
// (links/remote_fetch.h) and plain service calls build their rules on top of this.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "platform/http/http.h"
#include "platform/result.h"

namespace velkin {

struct HttpClientRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;  // sent for methods other than GET and HEAD
    // "" connects directly; never the environment's proxy. Schemes http, https, socks5h
    // (socks5 is sent as socks5h: the proxy resolves names).
    std::string proxy;
    // When set, the connection goes to this "address:port" ("[v6]:port") whatever the address's
    // host says; TLS still checks the address's own host name.
    std::string connectTo;
    // Called for every socket curl opens (the proxy's, when there is one). An error refuses the
    // socket, and the exchange fails with exactly that error.
    std::function<std::optional<Error>(const sockaddr* address, socklen_t length)> checkSocket;
    std::chrono::milliseconds connectTimeout{0};  // TCP and TLS set-up; 0 = curl's default
    std::chrono::milliseconds headerTimeout{0};   // from the request sent to the answer's head
    std::chrono::milliseconds totalTimeout{0};    // the whole exchange, body included
    // PEM certificates trusted beside the system's roots.
    std::string extraRootsPem;
    // Asked at least once a second while the exchange runs; true ends it with the error
    // "canceled" (ErrorCode::canceled). For a caller whose own caller has gone.
    std::function<bool()> cancelled;
};

// The head of the answer, as the server sent it (the last one, after any 1xx).
struct HttpClientHead {
    int status = 0;
    Headers headers;
};

// Where the answer goes. Either hook may return false to stop the exchange there; the result
// then says stopped.
struct HttpClientSink {
    std::function<bool(const HttpClientHead& head)> head;
    std::function<bool(std::string_view bytes)> data;
};

struct HttpClientResult {
    bool gotHead = false;
    HttpClientHead head;
    bool stopped = false;  // a sink hook asked to stop
    // What went wrong, when something did and the sink did not stop the exchange itself:
    // before the head (connect, refused socket, time-out), or while the body was read.
    std::optional<Error> error;
};

HttpClientResult httpExchange(const HttpClientRequest& request, const HttpClientSink& sink);

// The parts of an absolute address as curl reads it; none when curl cannot parse it.
struct ParsedAddress {
    std::string scheme;  // lower case
    std::string host;    // IPv6 literals without brackets; IPv4 in dotted form
    bool ipv6Literal = false;
    uint16_t port = 0;   // the given port or the scheme's default (0 when unknown)
    bool hasUser = false;
    std::string url;     // re-serialised
};
std::optional<ParsedAddress> parseAddress(std::string_view url);

// A Location value made absolute against the address it came from; none when it does not parse.
std::optional<std::string> resolveReference(std::string_view base, std::string_view reference);

}  // namespace velkin
