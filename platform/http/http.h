// HTTP requests and answers as the engine's handlers see them: plain values with no socket or
// library types, so handlers and their tests compile fast and run without a network.
// The server (server.h) builds an HttpRequest per request and runs the handler on a worker
// thread, where it may block for seconds; the value it returns is the answer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace velkin {

namespace detail {
class RequestLink;
class StreamCore;
struct RequestAccess;
}  // namespace detail

// Header fields in the order given; names compare without regard to case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    std::string_view get(std::string_view name) const;  // first value, "" when absent
    std::vector<std::string_view> values(std::string_view name) const;
    bool has(std::string_view name) const;
    void set(std::string_view name, std::string_view value);  // replaces every field of that name
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

// The query string as decoded pairs in order: percent escapes decoded, '+' read as a blank.
class QueryParams {
public:
    QueryParams() = default;
    explicit QueryParams(std::vector<std::pair<std::string, std::string>> pairs)
        : pairs_(std::move(pairs)) {}

    std::string_view get(std::string_view key) const;  // first value, "" when absent
    std::vector<std::string_view> values(std::string_view key) const;
    bool has(std::string_view key) const;

    auto begin() const { return pairs_.begin(); }
    auto end() const { return pairs_.end(); }
    std::size_t size() const { return pairs_.size(); }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// An answer. The server sets Content-Length, Date and the connection headers itself; for a
// HEAD request it sends the head only.
struct HttpResponse {
    int status = 200;
    Headers headers;
    std::string body;
    // When not empty, sent in place of body: bytes that outlive the answer (the embedded tree),
    // so large static files are not copied per request.
    std::string_view borrowedBody;

    std::string_view bytes() const { return borrowedBody.empty() ? std::string_view(body) : borrowedBody; }

    // Content-Type "application/json"; the text is sent as given.
    static HttpResponse json(int status, std::string json);
    // Content-Type "text/plain; charset=utf-8".
    static HttpResponse text(int status, std::string text);
    // The plain error reply: the text and a line feed, Content-Type "text/plain; charset=utf-8",
    // X-Content-Type-Options "nosniff".
    static HttpResponse error(int status, std::string_view text);
    // 404 with "404 page not found".
    static HttpResponse notFound();
    // Location as given, with a short HTML body naming it.
    static HttpResponse redirect(int status, std::string_view location);
    // What a handler returns after it opened a stream: the stream's head is what counts.
    static HttpResponse streamed() { return {}; }
};

// "OK", "Not Found", ...; "" for codes without a name.
std::string_view statusText(int status);

// The open-ended body of a streamed answer (event streams, large downloads). Producers on any
// thread queue byte strings; the server writes each one out as soon as it can and flushes it.
// No thread is held while a stream is open: a hub may keep the stream and offer frames from
// wherever events arise. The stream ends when a producer closes it, the client goes away or the
// server stops; dropping the last reference closes it.
//
// An event stream, subscribed before its first frame is built so nothing published meanwhile
// is lost (it waits in the queue and follows the first frame):
//     auto stream = request.openStream(256);
//     hub.add(stream);                        // publishers call stream->offer(frame)
//     stream->onEnd([&hub, s = stream.get()] { hub.remove(s); });
//     HttpResponse head;                      // status, headers, first frame as the body
//     head.headers.set("Content-Type", "text/event-stream");
//     head.body = frame(snapshot());
//     return head;                            // the worker is free again at once
// A large download made on the worker thread: begin(head), then write() chunks, then close().
class ResponseStream {
public:
    explicit ResponseStream(std::shared_ptr<detail::StreamCore> core);
    ~ResponseStream();
    ResponseStream(const ResponseStream&) = delete;
    ResponseStream& operator=(const ResponseStream&) = delete;

    // Queues bytes without waiting; false (and nothing queued) when the queue holds `capacity`
    // entries already or the stream has ended.
    bool offer(std::string bytes);
    // Queues each of `items` in turn as offer() does, waking the writer once for all of them
    // (so that it can send them in one write); false when one did not fit (those before it
    // are queued) or the stream has ended.
    bool offer(std::span<const std::string> items);
    // Queues bytes, waiting while the queue is full; false once the stream has ended. For a
    // handler that produces a large body on its worker thread.
    bool write(std::string bytes);
    // Sends the head now instead of when the handler returns (needed before write() fills the
    // queue). Only the first head counts.
    void begin(HttpResponse head);
    // Ends the answer once the queued bytes are written.
    void close();
    // Ends the answer as failed: what is still queued is dropped and the connection is reset
    // instead of finished, so the client cannot take a cut-short body for a whole one.
    void abort();
    // The client went away, the stream was closed or the server is stopping.
    bool ended() const;
    // Runs once when the answer is over, whatever ended it, on a server thread (never inside
    // offer/write/close); it must not block. When the stream has ended already it runs at once
    // on the calling thread, so do not register it under a lock the callback takes. Capture
    // the stream itself weakly or by address: the callback is kept until the end.
    void onEnd(std::function<void()> callback);

private:
    friend struct detail::RequestAccess;
    std::shared_ptr<detail::StreamCore> core_;
};

class HttpRequest {
public:
    HttpRequest(HttpRequest&&) noexcept;
    HttpRequest& operator=(HttpRequest&&) noexcept;
    ~HttpRequest();

    std::string_view method() const { return method_; }
    std::string_view target() const { return target_; }  // as sent: "/a%20b?x=1"
    std::string_view path() const { return path_; }      // percent-decoded: "/a b"
    std::string_view rawPath() const { return rawPath_; }
    std::string_view rawQuery() const { return rawQuery_; }
    const QueryParams& query() const { return query_; }
    const Headers& headers() const { return headers_; }
    std::string_view header(std::string_view name) const { return headers_.get(name); }
    std::string_view host() const { return headers_.get("Host"); }
    std::string_view remoteAddress() const { return remoteAddress_; }  // "127.0.0.1:5000", "[::1]:5000"
    bool tls() const { return tls_; }
    // The declared body length; none for a chunked body.
    std::optional<std::uint64_t> contentLength() const { return contentLength_; }

    // Path values the router took from `{name}` segments, decoded; "" when absent.
    std::string_view param(std::string_view name) const;
    void setParam(std::string name, std::string value);

    // Caps the body at maxBytes (the smaller cap wins when called more than once). Reading past
    // it fails with "http: request body too large", and the connection closes after the reply.
    void limitBody(std::uint64_t maxBytes);
    // Reads up to out.size() bytes of the body; 0 at its end. The server has mostly read it
    // already (see BodyIntake); a route that reads its body itself waits for the client, and
    // its first read answers "Expect: 100-continue".
    [[nodiscard]] Result<std::size_t> readBody(std::span<char> out);
    [[nodiscard]] Result<std::string> readAllBody();

    // Headers every answer to this request carries unless the answer sets the same name itself;
    // an outer handler (the guard) sets them before passing the request on.
    Headers& responseHeaders();

    // Makes this request's answer a stream holding up to `capacity` queued entries. Its head is
    // the HttpResponse the handler returns (its body goes out first), unless begin() sends one
    // earlier. Null when a stream was opened already.
    std::shared_ptr<ResponseStream> openStream(std::size_t capacity);
    bool streamOpened() const { return streamOpened_; }

    // True once the client has closed its end of the connection: nobody will read the answer,
    // so a handler that waits long (on another service) may stop. A check of the socket, cheap
    // enough to ask every second.
    bool clientGone() const;

private:
    friend struct detail::RequestAccess;
    HttpRequest() = default;

    std::string method_;
    std::string target_;
    std::string path_;
    std::string rawPath_;
    std::string rawQuery_;
    QueryParams query_;
    Headers headers_;
    std::string remoteAddress_;
    bool tls_ = false;
    std::optional<std::uint64_t> contentLength_;
    std::vector<std::pair<std::string, std::string>> params_;
    std::optional<std::uint64_t> bodyLimit_;
    std::uint64_t bodyRead_ = 0;
    std::optional<Error> bodyError_;
    bool streamOpened_ = false;
    std::shared_ptr<detail::RequestLink> link_;
};

using HttpHandler = std::function<HttpResponse(HttpRequest&)>;

// How the server takes a request's body before its handler runs.
struct BodyIntake {
    enum class Mode {
        // Read whole on the I/O side before a worker sees the request. A longer body reaches
        // the handler as its first `limit` bytes and then the error "http: request body too
        // large"; a declared length over the limit gives that error at once (and gets no "100
        // Continue"). Either way the connection closes after the answer.
        buffered,
        // Read by the handler from the socket as it goes (it sets its own limit).
        streamed,
    };
    Mode mode = Mode::buffered;
    std::uint64_t limit = 8 << 20;
};

}  // namespace velkin
