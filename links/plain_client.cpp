/*
 * Fetches an address through the proxy that the environment names for it. plainExchange makes one
 * request per hop: it asks environmentProxy about the current address, collects the reply into a
 * fresh answer, then returns it or rewrites the request for the redirect target. The hops share
 * one deadline set at the start. The helpers read the variables and decide which hosts bypass the
 * proxy.
 */
#include "links/plain_client.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <vector>

#include "platform/utf8.h"

namespace velkin {

namespace {

// The lower-case name wins, and a variable set to nothing counts as unset, so an empty https_proxy
// still lets HTTPS_PROXY through.
std::string variable(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

bool loopbackHost(std::string_view host) {
    std::string h = toLower(host);
    while (h.ends_with('.')) h.pop_back();
    if (h == "localhost" || h.ends_with(".localhost")) return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
    return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// no_proxy: "*" for every host, else names that match the host or a domain it ends in.
bool excluded(std::string_view host, std::string_view list) {
    std::string h = toLower(host);
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos) comma = list.size();
        std::string entry = toLower(trimSpace(list.substr(pos, comma - pos)));
        pos = comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // A single colon marks a port, which is dropped, so the entry covers the host on every
        // port; two or more colons mean an IPv6 address, left whole.
        if (auto colon = entry.find(':'); colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos)
            entry.erase(colon);
        while (entry.starts_with('.') || entry.starts_with('*')) entry.erase(0, 1);
        // The added dot keeps the match on a label boundary: corp.example covers x.corp.example
        // but not notcorp.example.
        if (h == entry || (h.size() > entry.size() && h.ends_with("." + entry))) return true;
    }
    return false;
}

}  // namespace

std::string environmentProxy(std::string_view address) {
    auto parsed = parseAddress(address);
    if (!parsed || loopbackHost(parsed->host)) return {};
    if (excluded(parsed->host, variable("no_proxy", "NO_PROXY"))) return {};
    std::string proxy = parsed->scheme == "https" ? variable("https_proxy", "HTTPS_PROXY")
                                                  : variable("http_proxy", "HTTP_PROXY");
    if (proxy.empty()) proxy = variable("all_proxy", "ALL_PROXY");
    return proxy;
}

Result<PlainAnswer> plainExchange(HttpClientRequest request, std::size_t cap, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int hop = 0;; ++hop) {
        // Each hop gets what is left: after 12 of 30 seconds the next may take 18.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("timeout", ErrorCode::timeout);
        request.totalTimeout = left;
        // Chosen anew for each hop, as a redirect can change the scheme or lead to an excluded
        // host.
        request.proxy = environmentProxy(request.url);
        PlainAnswer answer;
        HttpClientSink sink;
        sink.head = [&](const HttpClientHead& head) {
            answer.status = head.status;
            answer.headers = head.headers;
            return true;
        };
        sink.data = [&](std::string_view bytes) {
            const std::size_t room = cap - answer.body.size();
            if (bytes.size() > room) {
                answer.body.append(bytes.substr(0, room));
                answer.truncated = true;
                return false;
            }
            answer.body.append(bytes);
            return true;
        };
        HttpClientResult result = httpExchange(request, sink);
        if (!result.gotHead) return std::unexpected(result.error.value_or(Error("no answer")));
        const int status = result.head.status;
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        const std::string_view location = result.head.headers.get("Location");
        if (!redirect || location.empty()) {
            // Stopping the sink at the cap may come back as an error; with `truncated` set, the
            // cut body is returned all the same.
            if (result.error && !answer.truncated) return std::unexpected(*result.error);
            answer.finalURL = request.url;
            return answer;
        }
        if (hop == plainRedirects) return fail("stopped after 10 redirects");
        auto next = resolveReference(request.url, location);
        if (!next) return fail("bad redirect address");
        auto parsed = parseAddress(*next);
        if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return fail("bad redirect address");
        request.url = parsed->url;
        // 307 and 308 repeat the method and body; the others turn into a GET without a body, HEAD
        // staying HEAD.
        if (status != 307 && status != 308) {
            if (request.method != "HEAD") request.method = "GET";
            request.body.clear();
            request.headers.remove("Content-Type");
        }
    }
}

}  // namespace velkin
