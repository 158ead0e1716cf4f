/*
 * Implements the HTTP value types that handlers work with, and the locked queue behind a streamed
 * answer. RequestAccess::make turns a raw target and headers into an HttpRequest; body reads,
 * preset answer headers and openStream then go through the link it holds. A ResponseStream passes
 * its calls to a shared StreamCore: producers queue bytes and fire the wake callback, the consumer
 * collects them with take(), and end() finishes the stream and runs its onEnd callbacks.
 * StreamCore state is guarded by one mutex, which is released before callbacks run. Strings that
 * go into Headers pass through clean() first, so a stored field stays on one line.
 */
#include "platform/http/http.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "platform/http/exchange.h"

namespace velkin {

namespace {

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly. Texts of different length are unequal.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Header names and values must not carry line breaks into the head we write.
std::string clean(std::string_view text) {
    // Each bad byte becomes one blank, so the length stays the same: "a\r\nb" turns into "a", two
    // blanks and "b" and remains a single field.
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return out;
}

// Gives 0 to 15, or -1 for anything that is not a hex digit. Callers must test for the negative
// value before they use the result in arithmetic or as half of an escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 3986 characters that may stand unescaped in a path or query.
bool allowedInTarget(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // '%' and '#' are left out on purpose: a '%' is only valid as part of an escape, which callers
    // have to judge themselves, and a '#' would start a fragment.
    return std::string_view("-._~!$&'()*+,;=:@/?").find(char(c)) != std::string_view::npos;
}

// Browsers and scripts send characters such as '|' or '{' unescaped; escape them (and stray
// '%' signs) so the strict parser accepts what a lenient server would.
std::string normalizeTarget(std::string_view target) {
    // An example: "/a|b%zz%20" becomes "/a%7Cb%25zz%20". The '|' is escaped, the '%' before "zz"
    // is escaped because no hex digits follow it, and the valid "%20" is left alone.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(target[i]);
        if (c == '%' && i + 2 < target.size() && hexValue(target[i + 1]) >= 0 &&
            hexValue(target[i + 2]) >= 0) {
            // Only the '%' is copied here. Its two hex digits are allowed characters, so the next
            // two rounds copy them unchanged.
            out += '%';
            continue;
        }
        if (c != '%' && allowedInTarget(c)) {
            out += char(c);
            continue;
        }
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

// ---- Headers

std::string_view Headers::get(std::string_view name) const {
    // The view points into the stored field, so it must not be used after set(), add() or remove()
    // has changed this object. An absent field and one with an empty value look the same here;
    // has() tells them apart.
    for (const auto& [key, value] : fields_)
        if (equalsIgnoreCase(key, name)) return value;
    return {};
}

// The views follow the order of the fields and are subject to the same lifetime rule as the one
// from get().
std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [key, value] : fields_)
        if (equalsIgnoreCase(key, name)) out.push_back(value);
    return out;
}

bool Headers::has(std::string_view name) const {
    return std::ranges::any_of(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

// The first match keeps its position and the spelling of its name, and later matches are erased.
// With "A: 1", "B: 2", "a: 3", setting "a" to "9" leaves "A: 9", "B: 2".
void Headers::set(std::string_view name, std::string_view value) {
    auto it = std::ranges::find_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
    if (it == fields_.end()) {
        add(name, value);
        return;
    }
    it->second = clean(value);
    // The kept field is recognised by its address. That works during the erase because nothing
    // before it matches, so it is never moved.
    std::erase_if(fields_, [&, first = &*it](const Field& f) {
        return &f != first && equalsIgnoreCase(f.first, name);
    });
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(clean(name), clean(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

// ---- QueryParams

std::string_view QueryParams::get(std::string_view key) const {
    // Unlike header names, query keys are compared exactly, so "Page" and "page" are different
    // keys.
    for (const auto& [k, v] : pairs_)
        if (k == key) return v;
    return {};
}

std::vector<std::string_view> QueryParams::values(std::string_view key) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : pairs_)
        if (k == key) out.push_back(v);
    return out;
}

bool QueryParams::has(std::string_view key) const {
    return std::ranges::any_of(pairs_, [&](const auto& p) { return p.first == key; });
}

// ---- HttpResponse

HttpResponse HttpResponse::json(int status, std::string json) {
    HttpResponse r;
    r.status = status;
    r.headers.set("Content-Type", "application/json");
    r.body = std::move(json);
    return r;
}

HttpResponse HttpResponse::text(int status, std::string text) {
    HttpResponse r;
    r.status = status;
    r.headers.set("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    return r;
}

// Builds on text() and adds one header, which tells browsers not to guess another type, such as
// HTML, from the content of the message.
HttpResponse HttpResponse::error(int status, std::string_view text) {
    HttpResponse r = HttpResponse::text(status, std::string(text) + "\n");
    r.headers.set("X-Content-Type-Options", "nosniff");
    return r;
}

HttpResponse HttpResponse::notFound() { return error(404, "404 page not found"); }

HttpResponse HttpResponse::redirect(int status, std::string_view location) {
    HttpResponse r;
    r.status = status;
    r.headers.set("Location", location);
    r.headers.set("Content-Type", "text/html; charset=utf-8");
    // The location ends up inside a quoted attribute, so it must be escaped here, while the
    // Location header takes it unescaped. A status without a name gives an empty link text.
    r.body = "<a href=\"" + detail::htmlEscape(location) + "\">" + std::string(statusText(status)) + "</a>.\n";
    return r;
}

// The views refer to string literals, so callers may keep them for as long as they like.
std::string_view statusText(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

// ---- ResponseStream

ResponseStream::ResponseStream(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}
// Closing again after close() or abort() has no effect, so a producer may finish the stream
// explicitly and then drop it. Bytes queued before a plain close can still be collected, because
// the core is shared and close() leaves the queue alone.
ResponseStream::~ResponseStream() { core_->close(); }
bool ResponseStream::offer(std::string bytes) { return core_->offer(std::move(bytes)); }
bool ResponseStream::offer(std::span<const std::string> items) { return core_->offer(items); }
bool ResponseStream::write(std::string bytes) { return core_->write(std::move(bytes)); }
void ResponseStream::begin(HttpResponse head) { core_->begin(std::move(head)); }
void ResponseStream::close() { core_->close(); }
void ResponseStream::abort() { core_->abort(); }
bool ResponseStream::ended() const { return core_->ended(); }
void ResponseStream::onEnd(std::function<void()> callback) { core_->onEnd(std::move(callback)); }

// ---- HttpRequest

HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;
HttpRequest::~HttpRequest() = default;

std::string_view HttpRequest::param(std::string_view name) const {
    for (const auto& [key, value] : params_)
        if (key == name) return value;
    return {};
}

// Replaces an existing value instead of adding a second pair, since param() would only find the
// first one.
void HttpRequest::setParam(std::string name, std::string value) {
    for (auto& [key, existing] : params_) {
        if (key == name) {
            existing = std::move(value);
            return;
        }
    }
    params_.emplace_back(std::move(name), std::move(value));
}

// A later call can lower the cap but not raise it: 100, then 50, then 80 leaves 50.
void HttpRequest::limitBody(std::uint64_t maxBytes) {
    if (!bodyLimit_ || maxBytes < *bodyLimit_) bodyLimit_ = maxBytes;
}

Result<std::size_t> HttpRequest::readBody(std::span<char> out) {
    // An error sticks: once a read has failed, each later read reports the same error without
    // touching the link.
    if (bodyError_) return std::unexpected(*bodyError_);
    // This 0 does not mean the end of the body, so a loop that stops at 0 must pass a buffer that
    // is not empty.
    if (out.empty()) return 0;
    std::span<char> window = out;
    // Ask for one byte beyond the cap, so a body of exactly the cap still reads to its end.
    if (bodyLimit_) {
        // With a cap of 10 and 8 bytes read, 2 are left and the window is at most 3 bytes. If 2
        // arrive, the body may still end exactly at the cap, and the next read probes with a
        // window of 1. If 3 arrive, the body is too long.
        std::uint64_t left = *bodyLimit_ - std::min(*bodyLimit_, bodyRead_);
        if (window.size() > left + 1) window = window.first(static_cast<std::size_t>(left + 1));
    }
    auto got = link_->readBody(window);
    if (!got) {
        bodyError_ = got.error();
        return got;
    }
    if (bodyLimit_ && bodyRead_ + *got > *bodyLimit_) {
        // In the example of cap 10 with 8 bytes read, a read of 3 gives 2 allowed bytes. The
        // caller gets those 2, and the surplus byte in its buffer is not counted.
        std::size_t allowed = static_cast<std::size_t>(*bodyLimit_ - bodyRead_);
        bodyRead_ = *bodyLimit_;
        bodyError_ = Error("http: request body too large", ErrorCode::tooLarge);
        // The rest of the body may still be waiting on the connection, where it would be taken for
        // the start of the next request.
        link_->closeAfterReply();
        if (allowed > 0) return allowed;  // the bytes within the cap, the error at the next read
        return std::unexpected(*bodyError_);
    }
    bodyRead_ += *got;
    return got;
}

Result<std::string> HttpRequest::readAllBody() {
    std::string out;
    // The declared length is only a hint from the client, so the advance reservation stops at 1
    // MiB and the string grows beyond that only as bytes really arrive. A length above the cap
    // reserves nothing, since that body will fail anyway.
    if (contentLength_ && (!bodyLimit_ || *contentLength_ <= *bodyLimit_))
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*contentLength_, 1 << 20)));
    char buffer[64 * 1024];
    for (;;) {
        VELKIN_TRY(got, readBody(buffer));
        if (got == 0) return out;
        out.append(buffer, got);
    }
}

Headers& HttpRequest::responseHeaders() { return link_->responseHeaders; }

// A request that has been moved from has no link left and reports false.
bool HttpRequest::clientGone() const { return link_ && link_->clientGone(); }

std::shared_ptr<ResponseStream> HttpRequest::openStream(std::size_t capacity) {
    // A request has one answer and therefore at most one stream. The flag is set only after the
    // link has supplied a core, so a refused attempt does not mark the request as streamed.
    if (streamOpened_) return nullptr;
    // A capacity of 0 would make the queue count as full even when empty, so that every offer
    // failed and write() waited until the stream ended.
    auto core = link_->openStream(std::max<std::size_t>(capacity, 1));
    if (!core) return nullptr;
    streamOpened_ = true;
    return std::make_shared<ResponseStream>(std::move(core));
}

namespace detail {

// ---- StreamCore

StreamCore::StreamCore(std::size_t capacity, std::shared_ptr<const std::atomic<bool>> serverStopped)
    : capacity_(capacity), serverStopped_(std::move(serverStopped)) {}

// The caller must hold mutex_. Three separate causes count as ended: a producer closed or aborted
// the stream, end() ran, or the shared stop flag was set.
bool StreamCore::endedLocked() const {
    return closed_ || ended_ || (serverStopped_ && serverStopped_->load());
}

// Copies the callback under the lock and calls it without, so it may call take() or other members
// that lock the mutex. Because of the copy, a call can still arrive just after end() has cleared
// wake_, and the callback must cope with that.
void StreamCore::wake() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        wake = wake_;
    }
    if (wake) wake();
}

// The test and the push share one lock, so several producers together cannot exceed the capacity.
// The lock has to be released before wake(), which takes the mutex itself.
bool StreamCore::offer(std::string bytes) {
    {
        std::lock_guard lock(mutex_);
        if (endedLocked() || queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(bytes));
    }
    wake();
    return true;
}

// With a capacity of 3 and 2 entries queued, offering 2 items queues the first, refuses the second
// and returns false. The writer is still woken for the one that went in.
bool StreamCore::offer(std::span<const std::string> items) {
    bool all = true, queued = false;
    {
        std::lock_guard lock(mutex_);
        for (const std::string& bytes : items) {
            if (endedLocked() || queue_.size() >= capacity_) {
                all = false;
                break;
            }
            queue_.push_back(bytes);
            queued = true;
        }
    }
    if (queued) wake();
    return all;
}

bool StreamCore::write(std::string bytes) {
    {
        std::unique_lock lock(mutex_);
        // beforeBlocking() runs only when a wait looks likely, and without the lock, so that
        // producers and the consumer are not held up by it. The state may change meanwhile, which
        // is why the loop below tests it afresh.
        if (!endedLocked() && queue_.size() >= capacity_) {
            lock.unlock();
            beforeBlocking();
            lock.lock();
        }
        // Polls the stop flag too: a stopped server drains nothing any more.
        while (!endedLocked() && queue_.size() >= capacity_)
            room_.wait_for(lock, std::chrono::milliseconds(50));
        // The wait also finishes when the stream ends, so this must be tested before the push.
        // Otherwise bytes would be queued that nobody collects.
        if (endedLocked()) return false;
        queue_.push_back(std::move(bytes));
    }
    wake();
    return true;
}

void StreamCore::begin(HttpResponse head) {
    std::function<void(HttpResponse)> handler;
    {
        std::lock_guard lock(mutex_);
        // The flag is set under the lock before the handler runs, so of two threads calling
        // begin() only one gets its head through.
        if (begun_) return;
        begun_ = true;
        handler = beginHandler_;
    }
    // The head is handed over before the wake, so that the handler has it by the time the consumer
    // is told to collect body bytes.
    if (handler) handler(std::move(head));
    wake();
}

// Leaves the queue intact so the remaining bytes can still go out. Whichever of close() and
// abort() comes first decides how the stream ends; the other then returns without effect.
void StreamCore::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    // Writers blocked on a full queue must wake to see that the stream is closed and return false.
    // The wake callback then lets the consumer notice the close even when no bytes are queued.
    room_.notify_all();
    wake();
}

void StreamCore::abort() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        aborted_ = true;
        // Emptying the queue in the same locked step that sets the flags means take() cannot
        // return an aborted batch that still holds older bytes.
        queue_.clear();
    }
    room_.notify_all();
    wake();
}

bool StreamCore::ended() const {
    std::lock_guard lock(mutex_);
    return endedLocked();
}

bool StreamCore::abortedByProducer() const {
    std::lock_guard lock(mutex_);
    return aborted_;
}

bool StreamCore::closedByProducer() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// Tests ended_ rather than endedLocked(): a stream that is closed but still has bytes to send is
// not over yet, so its callback waits for end(). The late call at the bottom runs without the
// lock, so the callback may use the stream.
void StreamCore::onEnd(std::function<void()> callback) {
    {
        std::lock_guard lock(mutex_);
        if (!ended_) {
            onEnd_.push_back(std::move(callback));
            return;
        }
    }
    callback();
}

// Items and flags are read under one lock. Since nothing can be queued after a close, a batch
// marked closed holds the last bytes there will be.
StreamCore::Batch StreamCore::take() {
    Batch batch;
    {
        std::lock_guard lock(mutex_);
        batch.items.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        batch.closed = closed_;
        batch.aborted = aborted_;
    }
    // The whole queue was emptied, so all waiting writers are woken, not just one.
    room_.notify_all();
    return batch;
}

// Does not fire for entries queued earlier, so whoever installs the callback has to collect those
// with take().
void StreamCore::setWake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void StreamCore::setBeginHandler(std::function<void(HttpResponse)> handler) {
    std::lock_guard lock(mutex_);
    beginHandler_ = std::move(handler);
}

// The core only keeps this reference alive; end() gives it up, or the destruction of the core if
// end() never runs.
void StreamCore::holdPlace(std::shared_ptr<void> place) {
    std::lock_guard lock(mutex_);
    place_ = std::move(place);
}

// Only the first call does anything. It moves the callbacks and the place out under the lock and
// deals with them after releasing it, so an onEnd callback may call back into the stream without a
// deadlock.
void StreamCore::end() {
    std::vector<std::function<void()>> callbacks;
    std::shared_ptr<void> place;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        queue_.clear();
        callbacks.swap(onEnd_);
        // Clearing both functions releases what they captured, even while a producer still keeps
        // the stream.
        wake_ = nullptr;
        beginHandler_ = nullptr;
        place.swap(place_);
    }
    place.reset();  // free for the next stream before anyone hears of this one's end
    room_.notify_all();
    for (auto& callback : callbacks) callback();
}

// ---- helpers

void applyResponseHeaders(const Headers& preset, HttpResponse& response) {
    // The answer wins: a preset is added only when the response has no field of that name,
    // whatever its case.
    for (const auto& [name, value] : preset)
        if (!response.headers.has(name)) response.headers.add(name, value);
}

std::string formatHttpDate(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    // The names come from these tables and not from strftime, whose output follows the locale.
    // Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return out;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
    // The engine never switches the C locale, so strptime reads English day and month names.
    static constexpr const char* formats[] = {
        "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
        "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
        "%a %b %e %H:%M:%S %Y",       // asctime
    };
    std::string copy(text);
    for (const char* format : formats) {
        // Starts from a zeroed struct for each format, because a failed attempt may have filled in
        // some fields already.
        std::tm parsed{};
        const char* end = strptime(copy.c_str(), format, &parsed);
        // The format must use up the whole text, so a date with anything after it is refused.
        // timegm reads the fields as UTC, where mktime would apply the local time zone.
        if (end && *end == '\0') return timegm(&parsed);
    }
    return std::nullopt;
}

// Strict, unlike normalizeTarget: "a%2Fb" gives "a/b", but a cut-off "%4" or a bad "%zz" fails the
// whole text. A '+' stays a '+'.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += char(high * 16 + low);
        // Skips the two digits; the loop's own step moves past the '%'.
        i += 2;
    }
    return out;
}

// Works in one pass over the input, so the '&' of an entity it has just written is not escaped
// again. Both kinds of quote are covered, which makes the result fit for quoted attribute values.
std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Expects a path that is not escaped yet: a '%' is always escaped, so "a%20b" would become
// "a%2520b". A '/' is kept as a separator, while '?' is escaped because it would start the query.
std::string escapePath(std::string_view path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned so that the shift gives a table index from 0 to 15 even for
    // bytes above 127: 0xC3 becomes "%C3".
    for (unsigned char c : path) {
        if (allowedInTarget(c) && c != '?') {
            out += char(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

Result<HttpRequest> RequestAccess::make(std::string method, std::string target, Headers headers,
                                        std::string remoteAddress, bool tls,
                                        std::shared_ptr<RequestLink> link) {
    HttpRequest request;
    // The "*" form names the server as a whole and is not a path, so it bypasses the URL parser.
    if (target == "*") {
        request.path_ = request.rawPath_ = "*";
    } else {
        // The parsed url only refers to this string, so the string must outlive it. The parts the
        // request needs are copied out below.
        std::string normalized = normalizeTarget(target);
        boost::urls::url_view url;
        if (normalized.starts_with('/')) {
            auto parsed = boost::urls::parse_origin_form(normalized);
            if (!parsed) return fail("malformed request target");
            url = *parsed;
        } else {
            auto parsed = boost::urls::parse_absolute_uri(normalized);
            if (!parsed) return fail("malformed request target");
            url = *parsed;
        }
        request.rawPath_ = url.encoded_path();
        request.path_ = url.path();
        if (request.rawPath_.empty()) {
            request.rawPath_.assign(1, '/');
            request.path_.assign(1, '/');
        }
        if (url.has_query()) {
            request.rawQuery_ = url.encoded_query();
            boost::urls::encoding_opts opts;
            opts.space_as_plus = true;
            std::vector<std::pair<std::string, std::string>> pairs;
            for (auto param : url.params(opts)) {
                // Skips the gaps that stray separators leave, as in "a=1&&b=2". A pair with an
                // empty key but an '=' sign, such as "=x", is kept.
                if (param.key.empty() && !param.has_value) continue;
                pairs.emplace_back(param.key, param.value);
            }
            request.query_ = QueryParams(std::move(pairs));
        }
    }
    // Transfer-Encoding takes precedence over Content-Length in HTTP, so the length is not even
    // looked at when both are present.
    if (!headers.has("Transfer-Encoding")) {
        std::string_view length = headers.get("Content-Length");
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
        // The whole value must be a number that fits in 64 bits. For "12x", an empty value or an
        // overflow, contentLength_ stays unset and the request is still built.
        if (!length.empty() && ec == std::errc() && end == length.data() + length.size())
            request.contentLength_ = value;
    }
    request.method_ = std::move(method);
    // Keeps the target exactly as sent, while the path and query above come from the normalized
    // copy. The moves come last because the code above still reads target and headers.
    request.target_ = std::move(target);
    request.headers_ = std::move(headers);
    request.remoteAddress_ = std::move(remoteAddress);
    request.tls_ = tls;
    request.link_ = std::move(link);
    return request;
}

}  // namespace detail
}  // namespace velkin
