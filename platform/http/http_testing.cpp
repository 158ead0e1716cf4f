/*
 * Stands in for a server connection so that handlers can run in memory. Link implements the calls
 * a request makes on its connection, serving the body from a string and keeping the stream core,
 * the begun head and the close flag. The exchange passes its Link to the request it builds, and
 * its accessors read back what the handler left there. Until a stream is opened, those accessors
 * report nothing or false.
 */
#include "platform/http/http_testing.h"

#include <algorithm>
#include <stdexcept>

#include "platform/http/exchange.h"

namespace velkin {

class TestExchange::Link final : public detail::RequestLink {
public:
    explicit Link(std::string body) : body_(std::move(body)) {}

    // Copies as much as fits and returns the count, with 0 once the body is used up: 13 bytes read
    // into a 64-byte buffer give 13, then 0. offset_ never passes the body's size, so the
    // subtraction cannot wrap.
    Result<std::size_t> readBody(std::span<char> out) override {
        std::size_t n = std::min(out.size(), body_.size() - offset_);
        std::copy_n(body_.data() + offset_, n, out.data());
        offset_ += n;
        return n;
    }

    std::shared_ptr<detail::StreamCore> openStream(std::size_t capacity) override {
        if (refuseStreams_) return nullptr;
        stream_ = std::make_shared<detail::StreamCore>(capacity);
        // The handler is stored in a core that this Link owns, so it captures a plain pointer; a
        // shared_ptr to the Link would form a cycle and free neither.
        stream_->setBeginHandler([this](HttpResponse head) {
            // The request's response headers are merged in first, so begunHead shows the complete
            // head.
            detail::applyResponseHeaders(responseHeaders, head);
            head_ = std::move(head);
        });
        return stream_;
    }

    void closeAfterReply() override { closeAfter_ = true; }

    std::string body_;
    std::size_t offset_ = 0;
    std::shared_ptr<detail::StreamCore> stream_;
    std::optional<HttpResponse> head_;
    bool closeAfter_ = false;
    bool refuseStreams_ = false;
};

// Just the body is moved out here; the other fields of spec are still needed below.
TestExchange::TestExchange(TestRequest spec) : link_(std::make_shared<Link>(std::move(spec.body))) {
    Headers headers;
    for (const auto& [name, value] : spec.headers) headers.add(name, value);
    auto request = detail::RequestAccess::make(std::move(spec.method), std::move(spec.target), std::move(headers),
                                               std::move(spec.remoteAddress), spec.tls, link_);
    if (!request) throw std::invalid_argument("test request: " + request.error().message());
    request_.emplace(std::move(*request));
}

static TestRequest specOf(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    TestRequest spec;
    spec.method = std::move(method);
    spec.target = std::move(target);
    spec.headers = std::move(headers);
    spec.body = std::move(body);
    return spec;
}

TestExchange::TestExchange(std::string method, std::string target,
                           std::vector<std::pair<std::string, std::string>> headers, std::string body)
    : TestExchange(specOf(std::move(method), std::move(target), std::move(headers), std::move(body))) {}

TestExchange::~TestExchange() {
    // Ending the stream releases a producer thread that still waits for room in write.
    if (link_->stream_) link_->stream_->end();
}

std::vector<std::string> TestExchange::takeStreamed() {
    if (!link_->stream_) return {};
    // take empties the queue, so a second call returns just what was queued since.
    return link_->stream_->take().items;
}

std::optional<HttpResponse> TestExchange::begunHead() const { return link_->head_; }

bool TestExchange::streamClosed() const { return link_->stream_ && link_->stream_->closedByProducer(); }
bool TestExchange::streamAborted() const { return link_->stream_ && link_->stream_->abortedByProducer(); }

void TestExchange::endStream() {
    if (link_->stream_) link_->stream_->end();
}

bool TestExchange::closeAfterReply() const { return link_->closeAfter_; }

void TestExchange::refuseStreams() { link_->refuseStreams_ = true; }

}  // namespace velkin
