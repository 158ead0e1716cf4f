// The HTTP/1.1 server: binds first (start-up binds before it opens any data), serves later.
// A few I/O threads carry every connection, read request bodies and run the handlers; a handler
// that takes long moves the thread's other connections on to a new thread, from a pool that
// grows with demand and shrinks back when idle, so a handler may block for seconds without
// stalling other connections, a client that stalls holds no thread, and an open ResponseStream
// holds no thread at all.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/http.h"
#include "platform/result.h"

namespace velkin {

namespace detail {
struct ServerCore;
}

struct HttpServerOptions {
    // Total time for the request head, from the first wait to the blank line; it covers the
    // wait for the next request on a kept-alive connection and the TLS handshake too.
    std::chrono::milliseconds headerTimeout{15'000};
    // Both set: TLS from these PEM files (certificate chain, private key).
    std::string tlsCertFile;
    std::string tlsKeyFile;
    std::size_t maxHeaderBytes = 1 << 20;
    // Lanes: threads that carry the connections and run the short handlers. One per two cores,
    // from 2 to 8.
    unsigned ioThreads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    // Handlers run on the I/O thread that read their request, between two of its turns, except
    // those that read their body from the socket themselves: those run on workers. A handler
    // that runs longer than this, or waits for the I/O side (a full stream queue), hands the
    // thread's other connections to another thread and goes on where it is.
    std::chrono::milliseconds inlineHandlerTime{10};
    // Workers for the handlers that read their bodies from the socket, made as needed. A lane
    // whose handler moved it on always gets a thread, so handlers blocked at once can hold
    // more threads than this.
    unsigned maxWorkers = 256;
    // A worker idle this long ends (a few stay), so the pool shrinks back after a burst.
    std::chrono::milliseconds workerIdleTime{30'000};
    // How each request's body is taken, asked on the I/O thread once the head is read (it must
    // not block). Unset: every body is read whole before the handler runs, up to 8 MiB.
    std::function<BodyIntake(const HttpRequest&)> bodyIntake;
    // A body that goes this long without a byte closes the connection, whoever reads it.
    std::chrono::milliseconds bodyIdleTimeout{30'000};
    // Bodies their handlers read from the socket themselves (BodyIntake::Mode::streamed), at
    // most this many at once: further ones wait for a place without holding a worker.
    unsigned maxStreamedBodies = 16;
    // After an answer that leaves an unread body (over its limit, or not read at all), the
    // server stops sending and reads and drops what still comes for a while, so the client
    // reads the answer instead of a reset.
    std::chrono::milliseconds drainTime{2'000};
    std::size_t drainBytes = 8 << 20;
    // Open streams at most (event streams, downloads): a handler asking for one more gets
    // none. 0: a quarter of the open-file limit at listen, so that streams never take the
    // descriptors every other connection needs.
    std::size_t maxStreams = 0;
    // How long stop() waits for running answers before it cuts connections.
    std::chrono::milliseconds stopGrace{5'000};
};

// Every connection is a descriptor: raises the soft limit of open files to the hard limit, so
// the common desktop soft limit of 1,024 does not cap the connections. Call once at start.
void raiseOpenFileLimit();

class HttpServer {
public:
    // Binds and listens on "host:port" ("127.0.0.1:8686", "[::1]:0", "localhost:8686",
    // ":8686" for every address). Fails with texts like
    // "listen tcp 127.0.0.1:8686: bind: address already in use".
    [[nodiscard]] static Result<std::unique_ptr<HttpServer>> listen(std::string_view address, HttpServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The bound address ("127.0.0.1:54321") and port.
    std::string address() const;
    std::uint16_t port() const;
    bool tls() const;

    // Loads the TLS files if given and starts serving on background threads.
    [[nodiscard]] Result<void> start(HttpHandler handler);
    // start(), then waits until the server is stopped; returns "http: Server closed" then.
    [[nodiscard]] Result<void> serve(HttpHandler handler);
    // Stops accepting, ends idle connections and open streams, lets running answers finish
    // within stopGrace, then closes everything and joins the threads. Safe to call twice.
    void stop();

private:
    explicit HttpServer(std::unique_ptr<detail::ServerCore> impl);
    std::unique_ptr<detail::ServerCore> impl_;
};

}  // namespace velkin
