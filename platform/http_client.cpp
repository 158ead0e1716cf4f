/*
 * Runs a single HTTP request through a libcurl easy handle, and takes addresses apart with
 * libcurl's URL API. httpExchange fills an Exchange on its own stack, sets the options and blocks
 * in curl_easy_perform, while the callbacks work on that same Exchange: they open the socket,
 * gather the head, pass body bytes to the sink and watch for cancellation. A callback can only
 * tell curl to abort, so it leaves its reason in the Exchange, and httpExchange turns that into
 * the result once curl returns. parseAddress and resolveReference need no Exchange and share only
 * the once-only library set-up.
 */
#include "platform/http_client.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

namespace velkin {

namespace {

// Each public function calls this before it touches curl. call_once makes threads that arrive
// together wait until curl_global_init has returned, as that call isn't thread-safe in every
// libcurl build.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// curl hands over header lines with their line end. Without it, the blank line that closes a head
// becomes an empty view, which is what onHeader tests for.
std::string_view trimLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The state one exchange shares with curl's callbacks.
struct Exchange {
    // Borrowed from httpExchange's caller; that works because the exchange is over before
    // httpExchange returns.
    const HttpClientRequest* request = nullptr;
    const HttpClientSink* sink = nullptr;
    // Lets onProgress ask curl how far the connection has got.
    CURL* handle = nullptr;
    HttpClientResult result;
    HttpClientHead pending;  // the head being read
    // checkSocket's error, kept here because curl itself only learns that there is no socket.
    std::optional<Error> refusal;
    bool headerTimedOut = false;
    bool cancelled = false;
    // Set once by onProgress; sentAt means nothing before that.
    bool sent = false;
    std::chrono::steady_clock::time_point sentAt;
};

// curl calls this once per complete header line, status line and closing blank line included;
// returning anything but the full size aborts the transfer. Lines collect in pending and reach the
// result only at the blank line, so the sink sees a whole head or none.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    std::string_view line = trimLine(std::string_view(data, size * count));
    if (line.starts_with("HTTP/")) {
        // A new status line starts a new head, which drops the fields of a 1xx head before it.
        x->pending = {};
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            // In "HTTP/1.1 204 No Content" the first space is at index 8, so the code is the three
            // characters from 9, "204". Without digits there the status stays 0.
            std::string_view code = line.substr(space + 1, 3);
            int status = 0;
            std::from_chars(code.data(), code.data() + code.size(), status);
            x->pending.status = status;
        }
        return size * count;
    }
    if (line.empty()) {
        // An interim head is passed over: after a 103 gotHead is still false, so the header wait
        // goes on until the final head.
        if (x->pending.status >= 100 && x->pending.status < 200) return size * count;
        x->result.gotHead = true;
        x->result.head = std::move(x->pending);
        x->pending = {};
        if (x->sink->head && !x->sink->head(x->result.head)) {
            x->result.stopped = true;
            // 0 is never the length of this line, so curl aborts; stopped tells httpExchange that
            // this was the sink's wish and no error.
            return 0;
        }
        return size * count;
    }
    // The first colon splits the line, so the colon inside a Location address stays in the value.
    // A line without one is ignored.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        x->pending.headers.add(trimBlanks(line.substr(0, colon)), trimBlanks(line.substr(colon + 1)));
    return size * count;
}

// Passes on the body in whatever pieces curl delivers; the view is good only during the call.
// Without a data hook the bytes are dropped and the transfer still runs to its end.
size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    if (x->sink->data && !x->sink->data(std::string_view(data, size * count))) {
        x->result.stopped = true;
        return 0;
    }
    return size * count;
}

// curl calls this often while data moves and about once a second when idle; a non-zero return
// aborts the transfer. Cancellation is asked first, so it works in the body phase too, whereas the
// header wait ends with gotHead.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* x = static_cast<Exchange*>(user);
    if (x->request->cancelled && x->request->cancelled()) {
        x->cancelled = true;
        return 1;
    }
    if (x->result.gotHead || x->request->headerTimeout.count() <= 0) return 0;
    auto now = std::chrono::steady_clock::now();
    // The request counts as sent when connection set-up is over (pretransfer is above 0) and the
    // body is out: with 600 of 1000 bytes uploaded the clock doesn't start yet.
    if (!x->sent) {
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(x->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        bool bodyDone = x->request->method == "GET" || x->request->method == "HEAD" ||
                        uploaded >= static_cast<curl_off_t>(x->request->body.size());
        if (pretransfer > 0 && bodyDone) {
            x->sent = true;
            x->sentAt = now;
        }
        return 0;
    }
    // Both the start and the end of the wait are noticed only on one of these calls, so a limit of
    // 1500 ms can fire up to about a second or two late on an idle connection.
    if (now - x->sentAt > x->request->headerTimeout) {
        x->headerTimedOut = true;
        return 1;
    }
    return 0;
}

// Replaces curl's own socket creation. It runs after the name look-up, so checkSocket judges the
// numeric address that curl is about to connect to, not a name that could resolve differently
// later.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* x = static_cast<Exchange*>(user);
    if (x->request->checkSocket) {
        if (auto refused = x->request->checkSocket(&address->addr, address->addrlen)) {
            x->refusal = std::move(*refused);
            return CURL_SOCKET_BAD;
        }
    }
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs the process starts.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// curl calls this once its own certificate settings are applied, so the extra certificates join
// the roots already in the store instead of replacing them.
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::string& pem = x->request->extraRootsPem;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return CURLE_SSL_CERTPROBLEM;
    // The BIO remembers its position: with two certificates in the text, two rounds add them and
    // the third read returns null and ends the loop.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);  // a duplicate of a system root is fine
        // The store took its own reference, so this one has to be given back.
        X509_free(cert);
    }
    BIO_free(bio);
    return CURLE_OK;
}

// Turns curl's "Could not resolve host" into "could not resolve host". The cast matters because
// tolower is undefined for negative char values.
std::string lowerFirst(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string proxyForCurl(const std::string& proxy) {
    // Both socks5 forms hand the target's name to the proxy unresolved: no local look-up can
    // happen that the public-address rule would have to judge.
    if (proxy.starts_with("socks5://")) return "socks5h://" + proxy.substr(9);
    return proxy;
}

// Copies one part out of curl's allocated string and frees that. A part the address doesn't have
// is an error code in curl and so comes back as none, which parseAddress uses to detect
// credentials.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string text = out != nullptr ? out : "";
    curl_free(out);
    return text;
}

}  // namespace

HttpClientResult httpExchange(const HttpClientRequest& request, const HttpClientSink& sink) {
    globalInit();
    Exchange x;
    x.request = &request;
    x.sink = &sink;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        x.result.error = Error("http client: curl_easy_init failed");
        return x.result;
    }
    CURL* h = easy.get();
    x.handle = h;
    char errorText[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect therefore arrives as an ordinary head, and the caller can run its Location
    // through resolveReference and decide anew.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which a process with several threads
    // can't have.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    // An empty proxy also keeps http_proxy and friends from the environment out.
    std::string proxy = proxyForCurl(request.proxy);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    // For an https target behind an HTTP proxy, onHeader would otherwise take the proxy's "200" to
    // CONNECT for the server's answer and set gotHead too early.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // Sends HEAD and also tells curl not to wait for a body, even when the answer carries a
        // Content-Length.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // This replaces only the method word; it is the post fields below that make curl send a
        // body.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // curl doesn't copy these bytes, so request.body must stay unchanged until the transfer is
        // over. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // curl_slist_append returns the list's head, usually the pointer already held. Without the
    // release, reset would free the very list it had just stored. On null the old list is
    // untouched and stays owned.
    auto addHeader = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next != nullptr) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    // In curl's syntax "Name:" removes a header and "Name;" sends it with an empty value, hence
    // the two forms.
    for (const auto& [name, value] : request.headers) addHeader(value.empty() ? name + ";" : name + ": " + value);
    if (!request.headers.has("Expect")) addHeader("Expect:");  // no 100-continue round trip
    if (!request.headers.has("Content-Type") && request.method != "GET" && request.method != "HEAD")
        addHeader("Content-Type:");  // curl would claim a form otherwise
    // curl keeps the pointer, not a copy, so the list must live until curl_easy_perform has
    // returned.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    std::unique_ptr<curl_slist, SlistDeleter> connectTo;
    if (!request.connectTo.empty()) {
        connectTo.reset(curl_slist_append(nullptr, ("::" + request.connectTo).c_str()));
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
    }

    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    // Progress is off by default, and onProgress would then not be called: neither cancellation
    // nor the header wait would work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    if (request.connectTimeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    if (request.totalTimeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));

    // libcurl does not read SSL_CERT_FILE itself, while OpenSSL-based clients do: honour it the
    // same way so one trust setting serves every client of the process.
    if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0')
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile);
    // The callback casts curl's context to OpenSSL's SSL_CTX, so this needs a libcurl built on
    // OpenSSL.
    if (!request.extraRootsPem.empty()) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &x);
    }

    CURLcode code = curl_easy_perform(h);
    // A stop by the sink shows up in curl as a write error, so it has to be sorted out before the
    // code is read as a failure.
    if (code == CURLE_OK || x.result.stopped) return x.result;
    // Reasons left by the callbacks come before curl's own code, which would only say that
    // connecting failed or that a callback aborted.
    if (x.refusal) {
        x.result.error = std::move(*x.refusal);
    } else if (x.cancelled) {
        x.result.error = Error("canceled", ErrorCode::canceled);
    } else if (x.headerTimedOut) {
        x.result.error = Error("timeout awaiting response headers", ErrorCode::timeout);
    } else {
        // curl doesn't fill the buffer for every failure; the general text for the code stands in
        // then.
        std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
        x.result.error = Error(lowerFirst(std::move(text)),
                               code == CURLE_OPERATION_TIMEDOUT ? ErrorCode::timeout : ErrorCode::unspecified);
    }
    return x.result;
}

// CURLU_NON_SUPPORT_SCHEME lets schemes that curl can't fetch parse as well, so the caller can
// judge them. A missing scheme isn't guessed: "example.com/path" gives none.
std::optional<ParsedAddress> parseAddress(std::string_view url) {
    globalInit();
    UrlHandle u(curl_url());
    if (!u) return std::nullopt;
    std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    ParsedAddress out;
    out.scheme = urlPart(u.get(), CURLUPART_SCHEME).value_or("");
    for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.host = urlPart(u.get(), CURLUPART_HOST).value_or("");
    // curl reads "https:///x" and "https:/x" as the host "x"; an address is judged as written,
    // and as written it has no host.
    if (auto colon = text.find(':'); colon == std::string::npos || text.compare(colon + 1, 2, "//") != 0 ||
                                     text.compare(colon + 3, 1, "/") == 0)
        out.host.clear();
    // curl returns "[::1]" with its brackets; ipv6Literal keeps the fact that they were there.
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
        out.host = out.host.substr(1, out.host.size() - 2);
        out.ipv6Literal = true;
    }
    // With this flag an https address without a port yields "443"; for a scheme with no known
    // default nothing comes back and port stays 0.
    if (auto port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        // The whole text has to be a number that fits, checked before the narrowing to 16 bits
        // could wrap it.
        if (ec == std::errc() && end == port->data() + port->size() && value <= 65535)
            out.port = static_cast<uint16_t>(value);
    }
    out.hasUser = urlPart(u.get(), CURLUPART_USER).has_value() || urlPart(u.get(), CURLUPART_PASSWORD).has_value();
    out.url = urlPart(u.get(), CURLUPART_URL).value_or(text);
    return out;
}

// Setting a URL on a handle that already holds one resolves it against the first, so the base must
// go in before the reference. An absolute reference simply replaces the base.
std::optional<std::string> resolveReference(std::string_view base, std::string_view reference) {
    globalInit();
    UrlHandle u(curl_url());
    if (!u) return std::nullopt;
    std::string baseText(base), refText(reference);
    if (curl_url_set(u.get(), CURLUPART_URL, baseText.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, refText.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return urlPart(u.get(), CURLUPART_URL);
}

}  // namespace velkin
