// The boundary between the request and answer values of http.h and whatever carries them: the
// Beast server, or the in-memory exchange of the test helpers. Not for handlers.
#pragma once
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http.h"

namespace velkin::detail {

// The queue behind a ResponseStream, shared by its producers and the writer that drains it.
class StreamCore {
public:
    explicit StreamCore(std::size_t capacity, std::shared_ptr<const std::atomic<bool>> serverStopped = {});

    // Producer side, any thread.
    bool offer(std::string bytes);
    bool offer(std::span<const std::string> items);
    bool write(std::string bytes);
    void begin(HttpResponse head);
    void close();
    void abort();
    bool ended() const;
    void onEnd(std::function<void()> callback);

    // Consumer side.
    struct Batch {
        std::vector<std::string> items;
        bool closed = false;  // closed by a producer: finish after writing these
        bool aborted = false;  // failed by a producer: reset the connection, write nothing more
    };
    Batch take();
    // Called after each offer, write, close and begin, outside the lock.
    void setWake(std::function<void()> wake);
    // Receives the head given to begin(), once.
    void setBeginHandler(std::function<void(HttpResponse)> handler);
    // The answer is over: producers are refused from now on and the end callbacks run here.
    void end();
    bool closedByProducer() const;
    bool abortedByProducer() const;
    // What the stream holds while it is open (its place among the server's open streams),
    // let go when it ends.
    void holdPlace(std::shared_ptr<void> place);

private:
    bool endedLocked() const;
    void wake();

    const std::size_t capacity_;
    const std::shared_ptr<const std::atomic<bool>> serverStopped_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::deque<std::string> queue_;
    bool closed_ = false;
    bool aborted_ = false;
    bool ended_ = false;
    bool begun_ = false;
    std::vector<std::function<void()>> onEnd_;
    std::function<void()> wake_;
    std::function<void(HttpResponse)> beginHandler_;
    std::shared_ptr<void> place_;
};

// What a request needs from its carrier.
class RequestLink {
public:
    virtual ~RequestLink() = default;
    // Raw body bytes (the limit is applied by HttpRequest); 0 at the end.
    [[nodiscard]] virtual Result<std::size_t> readBody(std::span<char> out) = 0;
    virtual std::shared_ptr<StreamCore> openStream(std::size_t capacity) = 0;
    // The body went over its limit: no further request on this connection.
    virtual void closeAfterReply() = 0;
    // The client has closed its end of the connection (or it failed).
    virtual bool clientGone() { return false; }

    Headers responseHeaders;
};

// Called by a handler before it waits for the I/O side (room in a stream's queue): when it runs
// on an I/O thread, that thread's connections move on to another thread first.
void beforeBlocking();

// Adds the preset headers the answer does not set itself.
void applyResponseHeaders(const Headers& preset, HttpResponse& response);

struct RequestAccess {
    // Parses the target (origin form, absolute form or "*"); fails with "malformed request
    // target" when it is none of them.
    [[nodiscard]] static Result<HttpRequest> make(std::string method, std::string target, Headers headers,
                                    std::string remoteAddress, bool tls, std::shared_ptr<RequestLink> link);
    static RequestLink& link(HttpRequest& request) { return *request.link_; }
    static StreamCore& core(ResponseStream& stream) { return *stream.core_; }
};

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), and reading it with the two older forms.
std::string formatHttpDate(std::time_t time);
std::optional<std::time_t> parseHttpDate(std::string_view text);

// Percent-decodes text; none when an escape is malformed. '+' stays '+'.
std::optional<std::string> percentDecode(std::string_view text);
// Escapes a decoded path for a Location header, keeping '/'.
std::string escapePath(std::string_view path);
// Text for the small pages the server writes itself: & < > " ' as entities.
std::string htmlEscape(std::string_view text);

}  // namespace velkin::detail
