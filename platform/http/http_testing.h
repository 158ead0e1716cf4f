// In-memory requests for handler tests: no socket and no server, the body comes from a string
// and a stream's bytes stay in memory for the test to read.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace velkin {

struct TestRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string remoteAddress = "127.0.0.1:40000";
    bool tls = false;
};

class TestExchange {
public:
    // The target must parse (a test's own fixture); a bad one is a fault in the test.
    explicit TestExchange(TestRequest spec);
    TestExchange(std::string method, std::string target,
                 std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});
    ~TestExchange();
    TestExchange(const TestExchange&) = delete;
    TestExchange& operator=(const TestExchange&) = delete;

    HttpRequest& request() { return *request_; }
    HttpResponse run(const HttpHandler& handler) { return handler(*request_); }

    // For a handler that opened a stream: the bytes queued so far (taken out, as a writer
    // would), the head given to begin(), whether a producer closed it.
    std::vector<std::string> takeStreamed();
    std::optional<HttpResponse> begunHead() const;
    bool streamClosed() const;
    bool streamAborted() const;  // ended as failed (ResponseStream::abort)
    // As if the client went away: the stream ends and its end callbacks run.
    void endStream();
    // The body went over its limit, so a server would close the connection after the reply.
    bool closeAfterReply() const;
    // From now on no stream can be opened, as on a server whose bound on open streams is reached.
    void refuseStreams();

private:
    class Link;
    std::shared_ptr<Link> link_;
    std::optional<HttpRequest> request_;
};

}  // namespace velkin
