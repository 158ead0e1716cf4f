// The server over real sockets on 127.0.0.1: raw clients where the bytes on the wire matter,
// libcurl where a real client's behaviour does (early replies, TLS).
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "platform/file_tree.h"
#include "platform/http/file_server.h"
#include "platform/http/router.h"
#include "platform/log.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- a raw client

struct RawResponse {
    int status = 0;
    Headers headers;
    // Stays empty after readHead(); readResponse() fills it once it knows how the body is framed.
    std::string body;
};

// A blocking IPv4 client on loopback. Reads go through fill() into one buffer, and bytes past what
// a call asked for stay there for the next call, so pipelined answers and chunks that arrive in
// one packet come apart correctly.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect leaves fd_ at -1, which is what connected() reports; tests that care
        // about it assert on that.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        // Without TCP_NODELAY, Nagle's algorithm could hold back the small sends the tests time,
        // such as single body bytes or trickled header lines, until earlier data is acknowledged.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() { close(); }
    // A copy would close the same descriptor twice. Deleting the copy leaves no move either, which
    // is why the tests keep groups of clients as unique_ptr.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Tests call this to play a client that leaves; resetting fd_ makes the later call from the
    // destructor harmless.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Loops because the kernel may take only part of the bytes at once. False means the connection
    // broke, which some tests use to detect a reset during an upload.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; the SIGPIPE
            // raised otherwise would end the whole test process.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads more bytes into the buffer; false on close, error or time-out.
    bool fill(Clock::time_point deadline) {
        // Computed afresh from an absolute deadline on each call, so a loop over fill() shares one
        // time budget instead of restarting it with every packet. The cast cuts off fractions:
        // less than 1 ms left counts as a time-out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // poll() carries the time limit. It also wakes on hang-up or error, and the recv() below
        // then reports which it was.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // 0 is an orderly close, a negative value an error such as a reset. Only this path sets
        // eof_; the time-outs above leave it alone, so closedWithin() can tell a closed connection
        // from a silent one.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    std::optional<std::string> readLine(Clock::time_point deadline) {
        for (;;) {
            // Looks in the buffer before touching the socket, since the line may have come with an
            // earlier read. With "ab\r\ncd" buffered it returns "ab" and leaves "cd".
            if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // On failure the bytes received so far stay in the buffer; nothing is consumed until all n are
    // there.
    std::optional<std::string> readExactly(std::size_t n, Clock::time_point deadline) {
        while (buffer_.size() < n)
            if (!fill(deadline)) return std::nullopt;
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }

    // Status line and headers only.
    std::optional<RawResponse> readHead(std::chrono::milliseconds timeout = 5s) {
        // One deadline for the whole head, so a head that trickles in cannot stretch the wait line
        // by line.
        auto deadline = Clock::now() + timeout;
        auto status = readLine(deadline);
        // In "HTTP/1.1 200 OK" the status code sits at positions 9 to 11, so a usable line has at
        // least 12 characters.
        if (!status || status->size() < 12) return std::nullopt;
        RawResponse response;
        response.status = std::atoi(status->substr(9, 3).c_str());
        for (;;) {
            auto line = readLine(deadline);
            if (!line) return std::nullopt;
            // The blank line ends the head. Body bytes that came with it remain in the buffer for
            // readExactly() or readChunk().
            if (line->empty()) break;
            auto colon = line->find(':');
            std::string value = line->substr(colon + 1);
            while (value.starts_with(' ')) value.erase(0, 1);
            response.headers.add(line->substr(0, colon), value);
        }
        return response;
    }

    // One chunk of a chunked body; "" for the last one.
    std::optional<std::string> readChunk(std::chrono::milliseconds timeout = 5s) {
        auto deadline = Clock::now() + timeout;
        auto sizeLine = readLine(deadline);
        if (!sizeLine) return std::nullopt;
        // The chunk size is hexadecimal: "1f" means 31 bytes. stoul stops at the first character
        // that is not a hex digit.
        std::size_t size = std::stoul(*sizeLine, nullptr, 16);
        // The two extra bytes are the CRLF after the data; taking them here leaves the next call
        // at a size line. They are cut off again in the return value.
        auto data = readExactly(size + 2, deadline);
        if (!data) return std::nullopt;
        return data->substr(0, size);
    }

    // Reads one whole answer. The caller passes head = true for a HEAD request, because such an
    // answer may announce a Content-Length without sending a body, and waiting for it would run
    // into the time-out.
    std::optional<RawResponse> readResponse(bool head = false, std::chrono::milliseconds timeout = 5s) {
        auto response = readHead(timeout);
        if (!response) return std::nullopt;
        // The body gets a time budget of its own, counted from the end of the head; in a chunked
        // body each chunk gets the full time-out again.
        auto deadline = Clock::now() + timeout;
        // These answers have no body by definition in HTTP, whatever their headers say. Returning
        // here keeps the buffer aligned with the next answer on the connection.
        if (head || response->status == 304 || response->status == 204 || response->status / 100 == 1)
            return response;
        if (response->headers.get("Transfer-Encoding") == "chunked") {
            for (;;) {
                auto chunk = readChunk(timeout);
                if (!chunk) return std::nullopt;
                if (chunk->empty()) break;
                response->body += *chunk;
            }
            readLine(deadline);
        } else if (auto length = response->headers.get("Content-Length"); !length.empty()) {
            auto body = readExactly(std::stoul(std::string(length)), deadline);
            if (!body) return std::nullopt;
            response->body = *body;
        } else {
            // With neither framing header the body runs until the server closes. A time-out ends
            // the loop as well and gives what has arrived by then.
            while (fill(deadline)) {
            }
            response->body = std::move(buffer_);
            // A moved-from string is valid but has unspecified contents, so it is emptied
            // explicitly before it is used as the buffer again.
            buffer_.clear();
        }
        return response;
    }

    // True when the server closes the connection (EOF or reset) within the time.
    bool closedWithin(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        // Bytes that still arrive are read and kept in the buffer, since a close only shows once
        // the data ahead of it has been taken.
        while (Clock::now() < deadline) {
            // fill() also returns false on a time-out, so eof_ has to confirm that the connection
            // really ended.
            if (!fill(deadline) && eof_) return true;
        }
        return eof_;
    }

private:
    // -1 when not connected or already closed.
    int fd_ = -1;
    // Received but not yet handed to a caller; it carries over from one answer to the next.
    std::string buffer_;
    // Set by fill() when recv() finds the connection ended, and not reset afterwards.
    bool eof_ = false;
};

// ---- libcurl

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};
// At namespace scope, so libcurl's global set-up runs during static initialisation and not in the
// middle of a test, when server threads are already running.
const CurlGlobal curlGlobal;

// code tells whether the transfer itself worked, status what the server answered. Tests check
// both, because a reset connection can spoil an upload even though the server sent an answer.
struct CurlResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// Stands for a request body of the given size without holding it in memory; produce() counts it
// down as libcurl asks for more.
struct UploadSource {
    std::size_t left;
};

// libcurl's write callback. It has to report all bytes as taken, because any other count makes
// libcurl abort the transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

std::size_t produce(char* buffer, std::size_t size, std::size_t count, void* source) {
    auto* upload = static_cast<UploadSource*>(source);
    // Fills the room libcurl offers, or less when the body ends first. Once left is 0 it returns
    // 0, which tells libcurl that the body is complete; for a chunked upload that is the only sign
    // of the end.
    std::size_t n = std::min(upload->left, size * count);
    std::fill_n(buffer, n, 'x');
    upload->left -= n;
    return n;
}

// The ways a body can reach the server: length known and sent at once, length unknown until the
// last chunk, and held back until the server asks for it.
enum class BodyForm { contentLength, chunked, expectContinue };

// Posts a generated body of bodySize bytes. source and headers live in this frame, which is enough
// because curl_easy_perform() blocks until the transfer is over.
CurlResult curlPost(const std::string& url, std::size_t bodySize, BodyForm form, const std::string& caFile = "") {
    CurlResult result;
    CURL* curl = curl_easy_init();
    UploadSource source{bodySize};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    switch (form) {
    // A header name with nothing after the colon removes the header libcurl would otherwise add by
    // itself for a large body, so the upload starts without waiting for a go-ahead.
    case BodyForm::contentLength: headers = curl_slist_append(headers, "Expect:"); break;
    case BodyForm::chunked: headers = curl_slist_append(headers, "Transfer-Encoding: chunked"); break;
    case BodyForm::expectContinue: headers = curl_slist_append(headers, "Expect: 100-continue"); break;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, produce);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    // A chunked body is sent without a size, so its end is known only from produce(). The cast
    // matters because curl_easy_setopt is variadic and reads exactly a curl_off_t for this option.
    if (form != BodyForm::chunked) curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(bodySize));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    // Bounds the whole transfer, so a server that hangs shows up as an error code and not as a
    // test that never ends.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // The test certificate is self-signed, so it serves as its own authority and libcurl's
    // verification stays switched on.
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    // libcurl does not copy the header list, so it may be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

// GET is libcurl's default method, so only the target and the sink for the body need setting.
CurlResult curlGet(const std::string& url, const std::string& caFile = "") {
    CurlResult result;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_cleanup(curl);
    return result;
}

// ---- streams the handlers open, handed to the test

class StreamSlot {
public:
    void put(std::shared_ptr<ResponseStream> stream) {
        std::lock_guard lock(mutex_);
        streams_.push_back(std::move(stream));
        changed_.notify_all();
    }
    // Gives the stream at this position in the order the handlers opened them, or null after the
    // time-out. The stream stays in the list, so asking for the same index again returns the same
    // one.
    std::shared_ptr<ResponseStream> wait(std::size_t index, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        // The predicate covers a stream put in before the wait began as well as spurious wake-ups.
        changed_.wait_for(lock, timeout, [&] { return streams_.size() > index; });
        return streams_.size() > index ? streams_[index] : nullptr;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        streams_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Shared with the server: holding a stream here lets a test write to it after the handler that
    // opened it has returned.
    std::vector<std::shared_ptr<ResponseStream>> streams_;
};

// Waits for a flag set from another thread.
struct Signal {
    // A latch: once raised it stays set, so a wait that begins later returns at once. For the slow
    // route this means that after one release, later requests pass straight through.
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
    void raise() {
        std::lock_guard lock(mutex);
        set = true;
        // Wakes all waiters, since a whole burst of slow handlers can be blocked on the same
        // signal.
        changed.notify_all();
    }
    // False when the time runs out first.
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return set; });
    }
};

// ---- the fixture: a router like the engine's on a free loopback port

class HttpServerTest : public ::testing::Test {
protected:
    // Asks the test route for its event stream, reads the head and the first frame, and gives
    // the stream's producer side; null when any of it failed.
    std::shared_ptr<ResponseStream> openEvents(RawClient& client) {
        client.send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
        // Reading the snapshot chunk here means the next readChunk() of the caller returns the
        // first frame the test itself offers.
        if (!client.readHead() || !client.readChunk()) return nullptr;
        return streams_.wait(0);
    }
    // Fills the page tree and registers the routes the tests share. Several handlers capture the
    // fixture, so the server has to be stopped before the fixture's members go away; TearDown()
    // sees to that.
    void SetUp() override {
        // Ten bytes whose value equals their position, so a range can be checked by eye: bytes 2
        // to 4 are "234".
        tree_.add("app.js", "0123456789");
        tree_.add("index.html", "<p>home</p>");

        // Also catches paths no other route takes, which is where the 404 for an unknown file and
        // the GET, HEAD in the 405 for /api/nowhere come from.
        router_.handle("GET /", [this](HttpRequest& request) { return files_.serve(request); });
        router_.handle("GET /api/conv/{id}", [](HttpRequest& request) {
            return HttpResponse::json(200, "{\"id\":\"" + std::string(request.param("id")) + "\"}\n");
        });
        router_.handle("POST /api/echo", [](HttpRequest& request) {
            // Set before reading. A larger body then makes readAllBody() fail, and the handler
            // itself turns that error into the 400 the tests expect.
            request.limitBody(limit);
            auto body = request.readAllBody();
            if (!body) return HttpResponse::json(400, "{\"error\":\"" + body.error().message() + "\"}\n");
            return HttpResponse::json(200, "{\"size\":" + std::to_string(body->size()) + "}\n");
        });
        // Does not touch the body. Since start() gives this route streamed intake, the unread
        // bytes are still on the connection when the answer goes out.
        router_.handle("POST /api/ignore", [](HttpRequest&) { return HttpResponse::json(200, "{\"ok\":true}\n"); });
        // Reads its body from the socket itself, as a route with a limit of its own does.
        router_.handle("POST /api/stream", [](HttpRequest& request) {
            // The same work as /api/echo; the two differ only in the intake start() picks for
            // them, so tests can compare a body read beforehand with one read by the handler.
            request.limitBody(limit);
            auto body = request.readAllBody();
            if (!body) return HttpResponse::json(400, "{\"error\":\"" + body.error().message() + "\"}\n");
            return HttpResponse::json(200, "{\"size\":" + std::to_string(body->size()) + "}\n");
        });
        router_.handle("GET /api/events", [this](HttpRequest& request) {
            auto stream = request.openStream(8);
            // No stream is given once maxStreams are open; the 503 makes that visible to the
            // client.
            if (!stream) return HttpResponse::text(503, "no stream");
            // Registered before the stream is put in the slot, so a test cannot close the stream
            // before the callback is in place.
            stream->onEnd([this] { streamEnded_.raise(); });
            streams_.put(stream);
            HttpResponse head;
            head.headers.set("Content-Type", "text/event-stream");
            head.headers.set("Cache-Control", "no-cache");
            // The body of the returned head goes out as the stream's first chunk, ahead of
            // anything offered later.
            head.body = "data: {\"type\":\"snapshot\"}\n\n";
            return head;
        });
        router_.handle("GET /api/slow", [this](HttpRequest&) {
            // Raised before blocking, so a test that has waited for it knows that a handler is
            // holding its thread.
            slowStarted_.raise();
            // Bounded, so a test that fails before raising the signal does not leave the handler
            // stuck for good.
            releaseSlow_.wait(10s);
            return HttpResponse::text(200, "slow");
        });
        router_.handle("GET /api/download", [](HttpRequest& request) {
            // A body made on the worker thread, larger than any queue: write() waits for room.
            auto stream = request.openStream(4);
            HttpResponse head;
            head.headers.set("Content-Type", "application/octet-stream");
            // Sends the head from inside the handler, so body pieces can follow while it still
            // runs. The returned HttpResponse::streamed() then stands in for a normal response.
            stream->begin(std::move(head));
            // 256 pieces of 64 KiB make 16 MiB. Piece i consists of one letter, 'a' + i % 26, so
            // piece 27 is all 'b' and a lost or swapped piece shows. A failed write means the
            // stream has ended and stops the loop.
            for (int i = 0; i < 256; ++i)
                if (!stream->write(std::string(64 * 1024, char('a' + i % 26)))) break;
            stream->close();
            return HttpResponse::streamed();
        });
        // The return type is spelled out because a lambda that only throws would be deduced to
        // return void.
        router_.handle("GET /api/throws", [](HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
    }

    void TearDown() override {
        // Comes first: a slow handler still blocked would otherwise keep stop() waiting for its
        // answer. gtest runs TearDown() after a failed assertion in the test body too.
        releaseSlow_.raise();
        streams_.clear();
        // server_ is declared before the stream slot and the signals, so they are destroyed before
        // it. Stopping here ends the handlers and stream callbacks while the members they use
        // still exist.
        if (server_) server_->stop();
    }

    void start(HttpServerOptions options = {}) {
        // Every body is read before its handler runs, but for the two routes that stand for
        // those reading the socket themselves.
        if (!options.bodyIntake) options.bodyIntake = [](const HttpRequest& request) {
            bool own = request.path() == "/api/ignore" || request.path() == "/api/stream";
            // The default-made BodyIntake is the one for bodies read whole before the handler
            // runs.
            return own ? BodyIntake{BodyIntake::Mode::streamed, 0} : BodyIntake{};
        };
        // Port 0 lets the kernel pick a free port, so tests do not collide with each other or with
        // a running server; url() and the clients ask the server for the real one.
        auto server = HttpServer::listen("127.0.0.1:0", options);
        // A fatal assertion in a helper returns from the helper only. The failure is recorded, but
        // the calling test goes on to its next line.
        ASSERT_TRUE(server) << server.error().message();
        server_ = std::move(*server);
        auto started = server_->start(router_.handler());
        ASSERT_TRUE(started) << started.error().message();
    }

    // `count` connections, each of which has sent `request`.
    std::vector<std::unique_ptr<RawClient>> clientsSending(std::size_t count, std::string_view request) {
        // A connection for each request, because requests on one connection are answered in turn
        // and could not block side by side.
        std::vector<std::unique_ptr<RawClient>> clients;
        for (std::size_t i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<RawClient>(server_->port()));
            EXPECT_TRUE(clients.back()->send(request));
        }
        return clients;
    }

    std::string url(std::string_view path) const {
        return fmt::format("{}://127.0.0.1:{}{}", server_->tls() ? "https" : "http", server_->port(), path);
    }

    // 65,536 bytes, inclusive: a body of exactly this size passes and one byte more fails. Being
    // static constexpr, it can be used in handlers that capture nothing.
    static constexpr std::uint64_t limit = 64 * 1024;
    FileTree tree_;
    // Built from tree_, so tree_ has to be declared before it.
    FileServer files_{tree_};
    Router router_;
    std::unique_ptr<HttpServer> server_;
    StreamSlot streams_;
    Signal streamEnded_;
    Signal slowStarted_;
    Signal releaseSlow_;
};

TEST_F(HttpServerTest, JsonRoundTripOnAKeptConnection) {
    start();
    RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    client.send("GET /api/conv/a%20b HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = client.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    // The router hands the handler the decoded parameter: %20 in the path has become a space.
    EXPECT_EQ(first->body, "{\"id\":\"a b\"}\n");
    EXPECT_EQ(first->headers.get("Content-Type"), "application/json");
    EXPECT_FALSE(first->headers.get("Date").empty());

    // Two requests sent at once are answered in order on the same connection.
    client.send("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                "HEAD /api/conv/z HTTP/1.1\r\nHost: x\r\n\r\n");
    auto echoed = client.readResponse();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body, "{\"size\":5}\n");
    auto head = client.readResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // The HEAD answer carries the length the GET body would have: {"id":"z"} is 10 bytes and the
    // newline makes 11.
    EXPECT_EQ(head->headers.get("Content-Length"), "11");

    client.send("POST /api/nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    auto refused = client.readResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 405);
    // Only the catch-all page route matches this path, so the refusal lists the methods of that
    // route.
    EXPECT_EQ(refused->headers.get("Allow"), "GET, HEAD");
    EXPECT_EQ(refused->body, "Method Not Allowed\n");
}

TEST_F(HttpServerTest, BodyOverLimitIsTheHandlersErrorAndTheClientReadsIt) {
    start();
    const BodyForm forms[] = {BodyForm::contentLength, BodyForm::chunked, BodyForm::expectContinue};
    for (BodyForm form : forms) {
        SCOPED_TRACE(static_cast<int>(form));
        // Far more than the limit, so the client is still sending when the reply comes.
        CurlResult over = curlPost(url("/api/echo"), 32 << 20, form);
        // CURLE_OK is the point here: the client must see the answer and not a connection reset
        // while it is still uploading.
        EXPECT_EQ(over.code, CURLE_OK) << curl_easy_strerror(over.code);
        EXPECT_EQ(over.status, 400);
        EXPECT_EQ(over.body, "{\"error\":\"http: request body too large\"}\n");

        // Exactly the limit, to pin down that the limit itself is still allowed.
        CurlResult within = curlPost(url("/api/echo"), limit, form);
        EXPECT_EQ(within.code, CURLE_OK) << curl_easy_strerror(within.code);
        EXPECT_EQ(within.body, "{\"size\":65536}\n");
    }
}

TEST_F(HttpServerTest, AClientThatSendsItsWholeBodyBeforeReadingStillGetsTheReply) {
    start();
    // Two ways to leave a body unread: /api/echo gives up at its limit, /api/ignore does not read
    // at all.
    for (const char* path : {"/api/echo", "/api/ignore"}) {
        SCOPED_TRACE(path);
        RawClient client(server_->port());
        const std::size_t size = 4 << 20;  // within what the server reads away before it closes
        // Nothing is read from the socket until the whole body is sent, so the answer has to
        // survive in the client's receive buffer meanwhile.
        client.send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", path, size));
        EXPECT_TRUE(client.send(std::string(size, 'x'))) << "the server reset the connection under the upload";
        auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->headers.get("Connection"), "close");
    }
}

TEST_F(HttpServerTest, ContinueIsSentWhenTheHandlerReads) {
    start();
    RawClient client(server_->port());
    client.send("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    auto interim = client.readHead();
    ASSERT_TRUE(interim);
    // The client holds "abc" back until this arrives. A server that waited for the body without
    // asking for it would leave both sides waiting.
    EXPECT_EQ(interim->status, 100);
    client.send("abc");
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "{\"size\":3}\n");

    // A handler that never reads gets no "100 Continue" sent for it, and the connection
    // closes after the answer, since the client may still send the body.
    client.send("POST /api/ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
    auto ignored = client.readResponse();
    ASSERT_TRUE(ignored);
    // The first status line read is already the final one, which shows that no interim answer went
    // out before it.
    EXPECT_EQ(ignored->status, 200);
    EXPECT_EQ(ignored->headers.get("Connection"), "close");
    EXPECT_TRUE(client.closedWithin(5s));
}

// Clients that send a head and part of a body, more of them than there are workers: no worker
// waits for a read body, only a few for streamed ones, and everyone else is still answered.
TEST_F(HttpServerTest, StalledBodiesHoldNoWorker) {
    HttpServerOptions options;
    // Fewer workers than there are stalled requests of either kind, so one worker held per body
    // would soon use them up.
    options.maxWorkers = 2;
    options.maxStreamedBodies = 1;
    // Connections are dealt out to the I/O threads in turn: with two, every streamed body below
    // is read by the same one, so they wait for the place in the order they were sent.
    options.ioThreads = 2;
    start(options);
    // With the ten bytes sent along with each head this completes the announced 100.
    const std::string rest(90, 'r');
    std::vector<std::unique_ptr<RawClient>> read, streamed;
    // Buffered and streamed clients alternate, so with two I/O threads taking connections in turn,
    // each kind lands on a thread of its own.
    for (int i = 0; i < 4; ++i) {
        read.push_back(std::make_unique<RawClient>(server_->port()));
        ASSERT_TRUE(read.back()->send("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
        streamed.push_back(std::make_unique<RawClient>(server_->port()));
        ASSERT_TRUE(
            streamed.back()->send("POST /api/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
    }
    RawClient other(server_->port());
    other.send("GET /api/conv/free HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = other.readResponse();
    ASSERT_TRUE(answer) << "a stalled body holds the worker this request needs";
    EXPECT_EQ(answer->body, "{\"id\":\"free\"}\n");

    // Each streamed body, once whole, frees its place for the next one.
    for (std::size_t i = 0; i < streamed.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(streamed[i]->send(rest));
        auto done = streamed[i]->readResponse();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->body, "{\"size\":100}\n");
    }
    // These hold no place, so the order in which they finish does not matter.
    for (auto& client : read) {
        ASSERT_TRUE(client->send(rest));
        auto done = client->readResponse();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->body, "{\"size\":100}\n");
    }
}

TEST_F(HttpServerTest, ABodyThatStallsClosesTheConnection) {
    HttpServerOptions options;
    options.bodyIdleTimeout = 1s;
    start(options);
    for (const char* path : {"/api/echo", "/api/stream"}) {
        SCOPED_TRACE(path);
        RawClient client(server_->port());
        ASSERT_TRUE(client.send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123", path)));
        // The idle limit is 1 s; the wide bound only leaves room for a busy machine.
        EXPECT_TRUE(client.closedWithin(20s));
    }
    // A body that keeps coming, if slowly, is read to its end.
    RawClient slow(server_->port());
    ASSERT_TRUE(slow.send("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n"));
    for (char c : std::string("abc")) {
        // Gaps of 300 ms stay below the 1 s idle limit, and each byte that arrives starts the wait
        // anew.
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(slow.send(std::string(1, c)));
    }
    auto done = slow.readResponse();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "{\"size\":3}\n");
}

TEST_F(HttpServerTest, ExpectContinueOverTheLimitIsRefusedAtOnce) {
    HttpServerOptions options;
    // Set before start(), which then keeps it. The limit of 1,000 bytes lies far below the
    // handler's own 64 KiB, so the refusal must come from this one.
    options.bodyIntake = [](const HttpRequest&) { return BodyIntake{BodyIntake::Mode::buffered, 1000}; };
    start(options);
    struct Case {
        const char* name;
        std::size_t length;
        int first;  // the status of the first answer
    };
    // 1,000 announced bytes get the go-ahead, 1,001 are refused although the client has sent none
    // of them.
    const Case cases[] = {{"at the limit", 1000, 100}, {"one over", 1001, 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server_->port());
        client.send(fmt::format("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nExpect: 100-continue\r\n\r\n",
                                c.length));
        auto first = client.readHead();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, c.first);
        if (c.first == 100) {
            client.send(std::string(c.length, 'b'));
            auto response = client.readResponse();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body, "{\"size\":1000}\n");
            continue;
        }
        EXPECT_EQ(first->headers.get("Connection"), "close");
        // readHead() leaves the body unread, so it is taken by its length: the error text is 40
        // characters and a newline.
        auto body = client.readExactly(41, Clock::now() + 5s);
        EXPECT_EQ(body, "{\"error\":\"http: request body too large\"}\n");
        EXPECT_TRUE(client.closedWithin(10s));
    }
}

TEST_F(HttpServerTest, UnreadBodies) {
    start();
    // A small unread body is read away and the connection stays.
    RawClient small(server_->port());
    // Both requests go out in one send. If the ten body bytes were not consumed, the parser would
    // take them for the start of the second request.
    small.send("POST /api/ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
               "GET /api/conv/next HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = small.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->headers.get("Connection"), "");
    auto second = small.readResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "{\"id\":\"next\"}\n");

    // A large one ends the connection after the answer, which still arrives whole.
    CurlResult large = curlPost(url("/api/ignore"), 8 << 20, BodyForm::contentLength);
    EXPECT_EQ(large.code, CURLE_OK) << curl_easy_strerror(large.code);
    EXPECT_EQ(large.body, "{\"ok\":true}\n");
}

TEST_F(HttpServerTest, HeadDeadlineClosesATrickle) {
    HttpServerOptions options;
    // Short enough to test quickly, yet longer than the 100 ms pause of the prompt client below.
    options.headerTimeout = 400ms;
    start(options);
    RawClient trickle(server_->port());
    ASSERT_TRUE(trickle.send("GET /api/conv/x HTTP/1.1\r\n"));
    bool closed = false;
    auto begin = Clock::now();
    for (int i = 0; i < 60 && !closed; ++i) {
        // Each line comes well within any idle time-out; only a total deadline ends this.
        trickle.send(fmt::format("X-Line-{}: {}\r\n", i, i));
        // Serves as the pause between two lines too: it waits up to 100 ms for a close, so 60
        // rounds take about 6 s.
        closed = trickle.closedWithin(100ms);
    }
    EXPECT_TRUE(closed) << "still open after 6 s of trickled header lines";
    // Far above the 400 ms deadline to allow for a slow machine, and well below the 6 s the loop
    // would take without one.
    EXPECT_LT(Clock::now() - begin, 3s);

    // Sends nothing at all: the deadline counts from the first wait, not from the first byte.
    RawClient silent(server_->port());
    EXPECT_TRUE(silent.closedWithin(3s));

    // A kept connection that sends its next request in time is served.
    RawClient prompt(server_->port());
    prompt.send("GET /api/conv/1 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(prompt.readResponse());
    std::this_thread::sleep_for(100ms);
    prompt.send("GET /api/conv/2 HTTP/1.1\r\nHost: x\r\n\r\n");
    auto again = prompt.readResponse();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "{\"id\":\"2\"}\n");
}

TEST_F(HttpServerTest, EventStreamFramesArriveOneByOneAndAClientLeavingIsNoticed) {
    start();
    RawClient client(server_->port());
    client.send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = client.readHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers.get("Content-Type"), "text/event-stream");
    // The length of an event stream is not known in advance, so the answer has to be chunked.
    EXPECT_EQ(head->headers.get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(head->headers.get("Content-Length"), "");
    EXPECT_EQ(client.readChunk(), "data: {\"type\":\"snapshot\"}\n\n");

    auto stream = streams_.wait(0);
    ASSERT_TRUE(stream);
    for (int i = 1; i <= 3; ++i) {
        std::string frame = fmt::format("data: {{\"n\":{}}}\n\n", i);
        ASSERT_TRUE(stream->offer(frame));
        // Read before the next frame is offered, so a server that held frames back to batch them
        // would fail here.
        EXPECT_EQ(client.readChunk(), frame);
    }
    EXPECT_FALSE(stream->ended());
    client.close();
    // Nothing is being written at this moment, so the server has to notice the close by watching
    // the connection, not through a failed send.
    EXPECT_TRUE(streamEnded_.wait(2s)) << "the server did not notice the client leaving";
    EXPECT_TRUE(stream->ended());
    EXPECT_FALSE(stream->offer("data: late\n\n"));
}

// Frames offered together go out in one write: each still arrives whole, as its own chunk, in
// the order given, a large one among them too.
TEST_F(HttpServerTest, EventStreamFramesOfferedTogetherArriveWholeAndInOrder) {
    start();
    RawClient client(server_->port());
    auto stream = openEvents(client);
    ASSERT_TRUE(stream);
    std::vector<std::string> frames;
    for (int i = 0; i < 8; ++i) {  // the route's whole queue
        // Frame 5 carries 70,000 characters, more than 64 KiB, and the others 0 to 7, so small
        // frames sit on both sides of one that needs several reads. The doubled braces are fmt's
        // escape for single ones.
        frames.push_back(fmt::format("data: {{\"n\":{},\"text\":\"{}\"}}\n\n", i, std::string(i == 5 ? 70000 : i, 'x')));
    }
    ASSERT_TRUE(stream->offer(frames));
    for (const std::string& frame : frames) EXPECT_EQ(client.readChunk(), frame);
    EXPECT_FALSE(stream->ended());
}

TEST_F(HttpServerTest, OpenStreamsAreBoundedAndOneEndedGivesItsPlaceBack) {
    HttpServerOptions options;
    options.maxStreams = 2;
    start(options);
    RawClient a(server_->port());
    RawClient b(server_->port());
    auto first = openEvents(a);
    ASSERT_TRUE(first);
    ASSERT_TRUE(openEvents(b));
    RawClient refused(server_->port());
    refused.send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = refused.readResponse();
    ASSERT_TRUE(answer);
    // The refusal is the handler's own, given because openStream() returned nothing.
    EXPECT_EQ(answer->status, 503);

    first->close();
    // The next request goes out only after the stream has reported its end, so it does not race
    // with the closing of the old one.
    ASSERT_TRUE(streamEnded_.wait(10s));
    RawClient c(server_->port());
    c.send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = c.readHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
}

TEST_F(HttpServerTest, ClosingAStreamEndsTheAnswer) {
    start();
    RawClient client(server_->port());
    auto stream = openEvents(client);
    ASSERT_TRUE(stream);
    stream->offer("data: last\n\n");
    // Closing lets queued frames go out first: the client still gets the last one, then the
    // zero-size chunk that ends the body properly.
    stream->close();
    EXPECT_EQ(client.readChunk(), "data: last\n\n");
    EXPECT_EQ(client.readChunk(), "");
    EXPECT_TRUE(client.closedWithin(2s));
    EXPECT_TRUE(streamEnded_.wait(2s));
}

// A producer that fails halfway must not leave the client with what looks like a whole body:
// no last chunk, and the connection goes.
TEST_F(HttpServerTest, AbortingAStreamCutsTheAnswerOff) {
    start();
    RawClient client(server_->port());
    auto stream = openEvents(client);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->offer("data: part\n\n"));
    // Read before the abort, so no frame is left on its way and what the client sees next can only
    // be the cut.
    EXPECT_EQ(client.readChunk(), "data: part\n\n");
    stream->abort();
    EXPECT_FALSE(stream->offer("data: after\n\n"));
    // No size line comes any more, not even the zero that would mark a complete body.
    EXPECT_EQ(client.readChunk(2s), std::nullopt);
    EXPECT_TRUE(client.closedWithin(2s));
    EXPECT_TRUE(streamEnded_.wait(2s));
}

TEST_F(HttpServerTest, OpenStreamsAndBlockedHandlersHoldNoWorkers) {
    HttpServerOptions options;
    options.maxWorkers = 2;
    start(options);
    std::vector<std::unique_ptr<RawClient>> watchers;
    // Six open streams against two workers: if a stream held a worker, the requests below could
    // not be answered.
    for (int i = 0; i < 6; ++i) {
        watchers.push_back(std::make_unique<RawClient>(server_->port()));
        watchers.back()->send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(watchers.back()->readHead());
    }
    // One worker is blocked inside a handler; the other still serves everyone else.
    RawClient slow(server_->port());
    slow.send("GET /api/slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // Only from here on is it certain that a handler is blocked while the requests below are sent.
    ASSERT_TRUE(slowStarted_.wait(5s));
    for (int i = 0; i < 3; ++i) {
        RawClient client(server_->port());
        client.send("GET /api/conv/fast HTTP/1.1\r\nHost: x\r\n\r\n");
        auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
    }
    releaseSlow_.raise();
    auto slowResponse = slow.readResponse();
    ASSERT_TRUE(slowResponse);
    EXPECT_EQ(slowResponse->body, "slow");
}

// Linux lists one entry per thread of the process in this directory. The count includes the test's
// own threads, so tests compare it with a number taken beforehand.
std::size_t threadCount() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// Waits (polling) until the condition holds or the bound passes; the condition's last value.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound) {
    auto deadline = Clock::now() + bound;
    while (!condition()) {
        // The deadline is looked at only after a failed check, so the condition is tried at least
        // once however short the bound.
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST_F(HttpServerTest, ThePoolShrinksBackAfterABurst) {
    HttpServerOptions options;
    options.workerIdleTime = 200ms;
    start(options);
    // Taken after start(), so the threads the server starts with belong to the baseline and only
    // those made for the burst count as growth.
    const std::size_t before = threadCount();
    constexpr std::size_t burst = 40;
    auto clients = clientsSending(burst, "GET /api/slow HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(eventually([&] { return threadCount() >= before + burst; }, 20s))
        << "every blocked handler has a thread of its own";
    releaseSlow_.raise();
    for (auto& client : clients) {
        auto response = client->readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "slow");
    }
    // The allowance of four is for the idle workers the pool keeps, so the check does not demand a
    // return to the exact baseline.
    EXPECT_TRUE(eventually([&] { return threadCount() <= before + 4; }, 20s))
        << threadCount() - before << " workers stayed after the burst";

    // The pool grows again when needed.
    RawClient again(server_->port());
    again.send("GET /api/conv/again HTTP/1.1\r\nHost: x\r\n\r\n");
    auto response = again.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "{\"id\":\"again\"}\n");
}

// Workers a burst made end once idle even while requests for workers keep coming: each job
// goes to the worker that went idle last, so a steady trickle keeps only one of them busy.
TEST_F(HttpServerTest, ThePoolShrinksAfterABurstWhileRequestsKeepComing) {
    HttpServerOptions options;
    options.workerIdleTime = 200ms;
    // Above the burst of 40, because the default of 16 would leave most of the bodies waiting for
    // a place without a worker.
    options.maxStreamedBodies = 64;
    start(options);
    const std::size_t before = threadCount();
    constexpr std::size_t burst = 40;
    // Bodies their handlers read from the socket: each holds a worker until its last byte.
    auto clients = clientsSending(burst, "POST /api/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\na");
    EXPECT_TRUE(eventually([&] { return threadCount() >= before + burst; }, 20s));
    for (auto& client : clients) {
        ASSERT_TRUE(client->send("b"));
        auto response = client->readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "{\"size\":2}\n");
    }

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread trickle([&] {  // one more thread of this process
        // One connection that waits for each answer before the next request, so the trickle needs
        // one worker at a time.
        RawClient client(server_->port());
        while (!done) {
            auto response = client.send("POST /api/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx")
                                ? client.readResponse()
                                : std::nullopt;
            if (!response || response->body != "{\"size\":1}\n") {
                ++failures;
                return;
            }
        }
    });
    // The extra one is the trickle thread itself. This is EXPECT and not ASSERT, because leaving
    // the test before join() would destroy a running std::thread and end the process.
    EXPECT_TRUE(eventually([&] { return threadCount() <= before + 4 + 1; }, 20s))
        << threadCount() - before - 1 << " workers stayed under a steady trickle";
    done = true;
    trickle.join();
    EXPECT_EQ(failures, 0);
}

// Handlers run on the I/O thread that read their request. With a single one, a handler that
// blocks and a client that reads none of a large answer still leave every other connection
// served, and requests pipelined around the blocked one are answered in order.
TEST_F(HttpServerTest, OneIoThreadServesEveryonePastABlockedHandlerAndAClientThatDoesNotRead) {
    HttpServerOptions options;
    options.ioThreads = 1;
    start(options);
    // Its handler fills the stream's queue and waits for room while the client reads nothing.
    RawClient notReading(server_->port());
    ASSERT_TRUE(notReading.send("GET /api/download HTTP/1.1\r\nHost: x\r\n\r\n"));
    RawClient pipelined(server_->port());
    // All three requests are sent at once, with the blocking one in the middle: the first must be
    // answered without waiting for it, the last only after it.
    ASSERT_TRUE(pipelined.send("GET /api/conv/first HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /api/slow HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /api/conv/last HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(slowStarted_.wait(5s));
    auto first = pipelined.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "{\"id\":\"first\"}\n");

    RawClient other(server_->port());
    for (const char* id : {"a", "b", "c"}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(other.send(fmt::format("GET /api/conv/{} HTTP/1.1\r\nHost: x\r\n\r\n", id)));
        auto answer = other.readResponse();
        ASSERT_TRUE(answer) << "a blocked handler stalls the other connections of its I/O thread";
        EXPECT_EQ(answer->body, fmt::format("{{\"id\":\"{}\"}}\n", id));
    }
    // Opening an event stream must work in this state as well, not only short answers.
    RawClient watcher(server_->port());
    ASSERT_TRUE(watcher.send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto watching = watcher.readHead();
    ASSERT_TRUE(watching);
    EXPECT_EQ(watching->status, 200);

    releaseSlow_.raise();
    // Answers on one connection keep the order of the requests, so "last" may come only after
    // "slow", however quickly its handler runs.
    for (const char* body : {"slow", "{\"id\":\"last\"}\n"}) {
        auto answer = pipelined.readResponse();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, body);
    }
    // Now the client reads, which makes room in the stream's queue and lets the blocked write()
    // calls go on to the full 16 MiB.
    auto download = notReading.readResponse();
    ASSERT_TRUE(download);
    ASSERT_EQ(download->body.size(), 256u * 64 * 1024);
    for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(download->body[i * 64 * 1024], char('a' + i % 26)) << i;

    // The thread that now carries these connections ends them on stop too.
    server_->stop();
    EXPECT_TRUE(streamEnded_.wait(5s));
    EXPECT_TRUE(watcher.closedWithin(5s));
    EXPECT_TRUE(other.closedWithin(5s));
}

TEST_F(HttpServerTest, LargeBodyWrittenFromTheWorker) {
    start();
    CurlResult download = curlGet(url("/api/download"));
    ASSERT_EQ(download.code, CURLE_OK) << curl_easy_strerror(download.code);
    ASSERT_EQ(download.body.size(), 256u * 64 * 1024);
    // Checks the first byte of each 64 KiB piece, enough to notice a piece that is missing,
    // doubled or out of place.
    for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(download.body[i * 64 * 1024], char('a' + i % 26)) << i;
}

TEST_F(HttpServerTest, SocketsAreNotInheritedByStartedPrograms) {
    start();
    RawClient client(server_->port());
    ASSERT_TRUE(client.send("GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n"));
    // An answer proves that the server has accepted the connection, so its descriptor exists when
    // the list is read.
    ASSERT_TRUE(client.readResponse());
    // The listener and the accepted connection are the sockets whose own port is the server's.
    int serverSockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = 0;
        std::string name = entry.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // Fails for descriptors that are not sockets, such as files and pipes, which are skipped
        // this way.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        // The test's own client socket has an ephemeral local port and drops out here; ntohs is
        // needed because the address holds the port in network byte order.
        if (address.sin_family != AF_INET || ntohs(address.sin_port) != server_->port()) continue;
        ++serverSockets;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    // One listener and one accepted connection. The count also keeps the test from passing because
    // the loop found nothing to check.
    EXPECT_EQ(serverSockets, 2);
}

TEST_F(HttpServerTest, LargeBodiesAreReadInLargePieces) {
    // Atomic because the handler counts on a server thread while the test reads the totals on its
    // own.
    std::atomic<std::size_t> reads{0}, bytes{0};
    router_.handle("POST /api/big", [&](HttpRequest& request) {
        char buffer[64 * 1024];
        for (;;) {
            auto got = request.readBody(buffer);
            // Zero bytes is the end of the body; an error ends the loop too and then shows as a
            // wrong total.
            if (!got || *got == 0) break;
            ++reads;
            bytes += *got;
        }
        return HttpResponse::text(200, "read");
    });
    start();
    const std::size_t size = 4 << 20;
    RawClient client(server_->port());
    // Sends from a thread of its own, so the test is free to read the answer while the 4 MiB are
    // still going out.
    std::thread sender([&] {
        client.send(fmt::format("POST /api/big HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", size) +
                    std::string(size, 'b'));
    });
    auto reply = client.readResponse();
    // Joined before the assertions, since a fatal one would return with the thread still joinable
    // and end the process.
    sender.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "read");
    EXPECT_EQ(bytes.load(), size);
    // Reads of a few hundred bytes each would take thousands of trips to the I/O thread.
    EXPECT_LT(reads.load(), size / (16 << 10));
}

TEST_F(HttpServerTest, StaticFilesOverTheWire) {
    start();
    RawClient client(server_->port());
    client.send("GET /app.js HTTP/1.1\r\nHost: x\r\nRange: bytes=2-4\r\n\r\n");
    auto partial = client.readResponse();
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->status, 206);
    // Both ends of a range count, so 2-4 is three bytes; the 10 in Content-Range is the size of
    // the whole file.
    EXPECT_EQ(partial->body, "234");
    EXPECT_EQ(partial->headers.get("Content-Range"), "bytes 2-4/10");
    std::string etag(partial->headers.get("ETag"));
    ASSERT_FALSE(etag.empty());

    // Sends the tag back as it came; a match makes the server answer 304 without the content.
    client.send("GET /app.js HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + etag + "\r\n\r\n");
    auto unchanged = client.readResponse();
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->status, 304);
    EXPECT_EQ(unchanged->headers.get("Content-Length"), "");

    client.send("HEAD /app.js HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = client.readResponse(true);
    ASSERT_TRUE(head);
    // The length of the whole file, without a body, so readResponse() has to be told that this was
    // a HEAD request.
    EXPECT_EQ(head->headers.get("Content-Length"), "10");

    client.send("GET /missing.js HTTP/1.1\r\nHost: x\r\n\r\n");
    auto missing = client.readResponse();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "404 page not found\n");
}

TEST_F(HttpServerTest, BadInputGetsPlainAnswers) {
    start();
    LogCapture log;
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // A 200 in this table means that the server accepts the request and the page route then
    // answers 404. The field cases bracket the size limit: a value of 65,534 bytes, two short of
    // 64 KiB, is refused and one of 60,000 passes.
    const Case cases[] = {
        {"not http", "HELLO\r\n\r\n", 400},
        {"bad target", "GET /a%zz%?x HTTP/1.1\r\nHost: x\r\n\r\n", 200},  // stray '%' escaped, page server 404s
        {"throwing handler", "GET /api/throws HTTP/1.1\r\nHost: x\r\n\r\n", 500},
        {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
        {"field name of 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(64 << 10, 'n') + ": 1\r\n\r\n", 431},
        {"field value of 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 << 10, 'v') + "\r\n\r\n", 431},
        {"field value just under 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65534, 'v') + "\r\n\r\n",
         431},
        {"long field value", "GET /missing HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60000, 'v') + "\r\n\r\n", 200},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
        {"unknown method", "FROB / HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"a WebDAV method", "PROPFIND /api/conv/x HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"lower-case method", "get /api/conv/x HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"mixed-case method", "Post /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection per case, so one that the server closes after a bad request does not
        // affect the next.
        RawClient client(server_->port());
        client.send(c.request);
        auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status == 200 ? 404 : c.status);
    }
    // The exception must not leave the server: the client gets a 500 and the log names its
    // address.
    EXPECT_TRUE(log.contains("http: panic serving 127.0.0.1:")) << "a throwing handler is logged";
    // Three over-long fields above, one line: the rest within the minute go unlogged.
    auto fieldLines = std::ranges::count_if(log.messages(), [](const std::string& line) {
        return line.starts_with("http: a request header field of 64 KiB or more from 127.0.0.1:");
    });
    EXPECT_EQ(fieldLines, 1);
    EXPECT_FALSE(log.contains("I/O thread")) << "a request ended inside the parser";
}

TEST_F(HttpServerTest, RefusedMethodsAndHostsAreAnsweredPlainly) {
    start();
    RawClient client(server_->port());
    // Starts with the name of a known method, so a comparison of prefixes alone would let it
    // through.
    client.send("DELETEX /api/conv/x HTTP/1.1\r\nHost: x\r\n\r\n");
    auto method = client.readResponse();
    ASSERT_TRUE(method);
    EXPECT_EQ(method->status, 405);
    EXPECT_EQ(method->body, "Method Not Allowed\n");
    // Unlike the router's 405 for a known method, this list does not depend on the path: it holds
    // methods that /api/conv/{id} has no route for.
    EXPECT_EQ(method->headers.get("Allow"), "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");

    RawClient hosts(server_->port());
    // Both values are equal, so it is the number of Host headers that is refused, not a
    // contradiction between them.
    hosts.send("GET /api/conv/x HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n");
    auto twice = hosts.readResponse();
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->status, 400);
    EXPECT_EQ(twice->body, "400 Bad Request: too many Host headers");
}

TEST_F(HttpServerTest, ListenErrors) {
    start();
    // address() gives the port actually bound, so this second listen meets a port that is surely
    // in use.
    auto taken = HttpServer::listen(server_->address());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), fmt::format("listen tcp {}: bind: address already in use", server_->address()));

    struct Case {
        const char* address;
        const char* message;
    };
    // Covers each way the text can fail: no port, a port that is no number, one above 65,535, and
    // an IPv6 address without the brackets that set its port apart.
    const Case cases[] = {
        {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
        {"127.0.0.1:http80", "listen tcp: address 127.0.0.1:http80: invalid port"},
        {"127.0.0.1:70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
        {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
    };
    for (const Case& c : cases) {
        auto result = HttpServer::listen(c.address);
        ASSERT_FALSE(result) << c.address;
        EXPECT_EQ(result.error().message(), c.message);
    }
    auto named = HttpServer::listen("localhost:0");
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_TRUE((*named)->address().starts_with("127.0.0.1:"));
}

TEST_F(HttpServerTest, ListensOnEveryAddressAndOnIpv6) {
    // ":port" takes every address, IPv4 included.
    auto any = HttpServer::listen(":0");
    ASSERT_TRUE(any) << any.error().message();
    // These servers are locals and not server_, so TearDown() does not stop them.
    ASSERT_TRUE((*any)->start(router_.handler()));
    RawClient client((*any)->port());
    ASSERT_TRUE(client.connected());
    client.send("GET /api/conv/any HTTP/1.1\r\nHost: x\r\n\r\n");
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "{\"id\":\"any\"}\n");
    (*any)->stop();

    auto v6 = HttpServer::listen("[::1]:0");
    // Some machines and containers have no IPv6 loopback, which says nothing about the server.
    if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().message();
    EXPECT_TRUE((*v6)->address().starts_with("[::1]:"));
    ASSERT_TRUE((*v6)->start(router_.handler()));
    // RawClient speaks IPv4 only, so libcurl makes this request.
    CurlResult json = curlGet(fmt::format("http://[::1]:{}/api/conv/six", (*v6)->port()));
    ASSERT_EQ(json.code, CURLE_OK) << curl_easy_strerror(json.code);
    EXPECT_EQ(json.body, "{\"id\":\"six\"}\n");
}

TEST_F(HttpServerTest, StopEndsStreamsAndServeReturns) {
    auto server = HttpServer::listen("127.0.0.1:0");
    ASSERT_TRUE(server);
    HttpServer& http = **server;
    // serve() blocks until the server stops, so it needs a thread of its own.
    auto served = std::async(std::launch::async, [&] { return http.serve(router_.handler()); });
    // listen() has already bound the port, so the connection succeeds and waits in the backlog
    // even if serve() has not begun yet.
    RawClient client(http.port());
    ASSERT_TRUE(client.connected());
    client.send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(client.readHead());
    // Answered once and then left open, to cover an idle kept connection beside the open stream.
    RawClient idle(http.port());
    idle.send("GET /api/conv/1 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(idle.readResponse());

    http.stop();
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    auto result = served.get();
    // The end of serve() is reported as an error even after an orderly stop, so callers have to
    // tell it by its text.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "http: Server closed");
    EXPECT_TRUE(streamEnded_.wait(1s));
    EXPECT_TRUE(client.closedWithin(1s));
    EXPECT_TRUE(idle.closedWithin(1s));
    // The server here is a local and is destroyed before TearDown() runs, so the test lets go of
    // its streams first.
    streams_.clear();
}

// ---- TLS with a throwaway self-signed certificate

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velkin-http-XXXXXX").string();
        // mkdtemp() replaces the six X in place, so it needs the string's writable buffer; path_
        // then takes the finished name.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST_F(HttpServerTest, Tls) {
    TempDir dir;
    std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
    std::string command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '{}' -out '{}' >/dev/null 2>&1",
        key, cert);
    ASSERT_EQ(std::system(command.c_str()), 0);

    HttpServerOptions missing;
    missing.tlsCertFile = (dir.path() / "none.pem").string();
    missing.tlsKeyFile = key;
    auto unstartable = HttpServer::listen("127.0.0.1:0", missing);
    // listen() only binds and does not look at the TLS files; a missing certificate comes to light
    // in start().
    ASSERT_TRUE(unstartable);
    EXPECT_FALSE((*unstartable)->start(router_.handler()));

    // Answers larger than one TLS record (16 KiB), as a body of their own and borrowed (the
    // embedded page files are served that way).
    static const std::string big = [] {
        std::string text;
        // Numbered lines differ from each other, so a record that is lost, repeated or swapped
        // changes the text. 100,000 bytes need at least seven records of 16 KiB.
        for (int i = 0; text.size() < 100000; ++i) text += fmt::format("line {}\n", i);
        return text;
    }();
    router_.handle("GET /big/own", [](HttpRequest&) { return HttpResponse::text(200, big); });
    router_.handle("GET /big/borrowed", [](HttpRequest&) {
        HttpResponse r = HttpResponse::text(200, "");
        r.borrowedBody = big;
        return r;
    });

    HttpServerOptions options;
    options.tlsCertFile = cert;
    options.tlsKeyFile = key;
    start(options);
    ASSERT_TRUE(server_->tls());
    CurlResult json = curlGet(url("/api/conv/secure"), cert);
    ASSERT_EQ(json.code, CURLE_OK) << curl_easy_strerror(json.code);
    EXPECT_EQ(json.body, "{\"id\":\"secure\"}\n");
    for (const char* path : {"/big/own", "/big/borrowed"}) {
        CurlResult whole = curlGet(url(path), cert);
        ASSERT_EQ(whole.code, CURLE_OK) << path << ": " << curl_easy_strerror(whole.code);
        EXPECT_EQ(whole.body.size(), big.size()) << path;
        // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 100 KB.
        EXPECT_TRUE(whole.body == big) << path;
    }

    // 4 MiB against the 64 KiB limit: the early answer has to reach a client that is still
    // uploading through TLS as well.
    CurlResult over = curlPost(url("/api/echo"), 4 << 20, BodyForm::contentLength, cert);
    EXPECT_EQ(over.code, CURLE_OK) << curl_easy_strerror(over.code);
    EXPECT_EQ(over.body, "{\"error\":\"http: request body too large\"}\n");

    // Plain HTTP on the TLS port gets a readable refusal.
    RawClient plain(server_->port());
    plain.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto refusal = plain.readResponse();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 400);
    EXPECT_EQ(refusal->body, "Client sent an HTTP request to an HTTPS server.\n");

    // An event stream over TLS: frames arrive and a client leaving is noticed.
    std::promise<void> snapshotSeen;
    std::atomic<bool> gotFrame{false};
    // Bundles what the write callback needs, since libcurl passes it a single pointer.
    struct Watch {
        std::promise<void>* snapshot;
        std::atomic<bool>* frame;
        std::string seen;
    } watch{&snapshotSeen, &gotFrame, {}};
    // The unary plus turns the lambda into a plain function pointer; curl_easy_setopt is variadic
    // and would not convert it.
    auto onData = +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
        auto* w = static_cast<Watch*>(user);
        // Remembered before appending, because the promise may be fulfilled only once: a second
        // set_value() would throw.
        bool first = w->seen.empty();
        w->seen.append(data, size * count);
        if (first) w->snapshot->set_value();
        // Searches all that has come so far, since a frame may be split over several callbacks.
        if (w->seen.find("data: tls\n\n") != std::string::npos) {
            *w->frame = true;
            // Taking fewer bytes than offered makes libcurl abort the transfer and close the
            // connection, which plays the client that leaves.
            return 0;  // leave
        }
        return size * count;
    };
    // The transfer lasts as long as the stream is open, so it runs on its own thread while the
    // test offers the frame.
    std::thread reader([&] {
        CURL* curl = curl_easy_init();
        std::string address = url("/api/events");
        curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &watch);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    });
    // Once the snapshot has arrived, the handler has already put its stream in the slot.
    ASSERT_EQ(snapshotSeen.get_future().wait_for(5s), std::future_status::ready);
    auto stream = streams_.wait(0);
    ASSERT_TRUE(stream);
    stream->offer("data: tls\n\n");
    // The transfer ends when the callback has seen the frame or after 10 s at most; only then is
    // gotFrame final.
    reader.join();
    EXPECT_TRUE(gotFrame);
    EXPECT_TRUE(streamEnded_.wait(2s));
}

}  // namespace
}  // namespace velkin
