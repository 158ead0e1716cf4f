/*
 * Fetches a web address over connections held to addresses that the policy accepts or the options
 * exempt. fetchBytes turns away bad links and hosts first, takes one of the process-wide slots,
 * then hands a GET to RemoteClient::send with a sink that enforces the size cap. send loops once
 * per hop: it picks an address through chooseAddress, pins the exchange to it, and on a redirect
 * asks the redirect rule before going round again. With a proxy no address is picked, so
 * fetchBytes and the default redirect rule judge the name instead. One deadline covers all hops of
 * a send.
 */
#include "links/remote_fetch.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <semaphore>

#include <fmt/format.h>

namespace velkin {

namespace {

using namespace std::chrono_literals;

constexpr auto dialTimeout = 8s;
constexpr auto tlsTimeout = 8s;
constexpr auto headerTimeout = 10s;
constexpr auto defaultTimeout = 20s;
constexpr int maxRequests = 4;  // the first one and three redirects

const char* const privateRefusal = "that host resolves to a private address";
const char* const redirectRefusal = "redirected somewhere that isn't allowed";

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Expects the four bytes in network order, first octet at b[0]. The mask in the 172 test keeps the
// high half of the second octet: 31 (0x1f) gives 16 and is refused, 32 (0x20) gives 32 and passes.
bool publicV4Bytes(const std::uint8_t* b) {
    if (b[0] == 0 || b[0] == 10 || b[0] == 127) return false;         // 0/8 (with 0.0.0.0), private, loopback
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;             // 172.16/12
    if (b[0] == 192 && b[1] == 168) return false;                     // 192.168/16
    if (b[0] == 169 && b[1] == 254) return false;                     // link-local
    if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return false;       // shared address space
    if (b[0] >= 224) return false;                                    // multicast, 240/4, broadcast
    return true;
}

// Reads only what inet_pton takes, so a short form such as "127.1" gives nullopt and goes on to be
// treated as a name. The port is stored in network order, ready for dialing and for sameAddress.
std::optional<SocketAddress> literalAddress(std::string_view host, uint16_t port) {
    // inet_pton needs a terminating NUL, which a string_view doesn't promise.
    std::string text(host);
    SocketAddress out;
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&out.storage, &v4, sizeof v4);
        out.length = sizeof v4;
        return out;
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&out.storage, &v6, sizeof v6);
        out.length = sizeof v6;
        return out;
    }
    return std::nullopt;
}

// Compares family, port and address bytes only. Both sides are in network order, so no conversion
// is needed; a family other than IPv4 or IPv6 never matches.
bool sameAddress(const SocketAddress& pinned, const sockaddr* address) {
    if (address->sa_family != pinned.storage.ss_family) return false;
    if (address->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&pinned.storage);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (address->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&pinned.storage);
        return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    }
    return false;
}

// 304 is left out on purpose of the list's use: it names no new address, so it reaches the caller
// as an ordinary status.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The function-local static is built once, on first use, even when several threads arrive
// together, so every fetch in the process counts against the same slots.
std::counting_semaphore<fetchSlotCount>& fetchSlots() {
    static std::counting_semaphore<fetchSlotCount> slots(fetchSlotCount);
    return slots;
}

// Ties a slot to a scope, so each early return in fetchBytes gives it back. Copying is off because
// two copies would release one slot twice.
class SlotHold {
public:
    SlotHold() = default;
    ~SlotHold() {
        if (held_) fetchSlots().release();
    }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
    // Blocks for up to fetchSlotWait. A failed wait leaves held_ false, so the destructor doesn't
    // release a slot that was never taken. Call it once per object: the destructor gives back a
    // single slot.
    bool take() { return held_ = fetchSlots().try_acquire_for(fetchSlotWait); }

private:
    bool held_ = false;
};

}  // namespace

std::string addressOrigin(const ParsedAddress& address) {
    if (address.host.empty()) return {};
    const std::string host = lowered(address.host);
    return fmt::format("{}://{}:{}", lowered(address.scheme), address.ipv6Literal ? "[" + host + "]" : host, address.port);
}

std::string addressOrigin(std::string_view address) {
    auto parsed = parseAddress(address);
    return parsed ? addressOrigin(*parsed) : std::string();
}

// Dropping the star but keeping the dot makes the suffix test respect label borders:
// "*.example.com" becomes ".example.com", which "a.example.com" ends with and "badexample.com" and
// "example.com" don't.
bool hostAllowed(const std::vector<std::string>& patterns, std::string_view host) {
    const std::string name = lowered(host);
    for (const std::string& entry : patterns) {
        if (entry == name) return true;
        if (entry.size() >= 2 && entry.starts_with("*.") && name.ends_with(std::string_view(entry).substr(1)))
            return true;
    }
    return false;
}

// s_addr is held in network byte order, so its first byte in memory is the first octet on any
// machine.
bool publicIP(const in_addr& v4) { return publicV4Bytes(reinterpret_cast<const std::uint8_t*>(&v4.s_addr)); }

bool publicIP(const in6_addr& v6) {
    const std::uint8_t* b = v6.s6_addr;
    // Forms that carry an IPv4 address in their last four bytes reach that address, so they
    // are judged as it is: IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d, with ::
    // and ::1 among them) and the NAT64 prefix 64:ff9b::/96.
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr std::uint8_t compatible[12] = {};
    static constexpr std::uint8_t nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const auto* prefix : {mapped, compatible, nat64})
        if (std::memcmp(b, prefix, 12) == 0) return publicV4Bytes(b + 12);
    if ((b[0] & 0xfe) == 0xfc) return false;                 // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
    if (b[0] == 0xff) return false;                          // multicast
    return true;
}

bool publicIP(const SocketAddress& address) {
    if (address.storage.ss_family == AF_INET)
        return publicIP(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr);
    if (address.storage.ss_family == AF_INET6)
        return publicIP(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr);
    return false;
}

bool publicIP(std::string_view literal) {
    auto address = literalAddress(literal, 0);
    return address && publicIP(*address);
}

// The order matters. The trailing dot goes first, or "localhost." would pass the dot test;
// literals are settled next, because "2001:db8::1" has no dot and would be refused as a bare name.
bool safeTargetName(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    std::string name = lowered(host);
    if (literalAddress(name, 0)) return publicIP(name);
    if (name.find('.') == std::string::npos) return false;
    for (std::string_view local : {".local", ".localhost", ".internal", ".lan", ".home", ".corp", ".intranet"})
        if (name.ends_with(local)) return false;
    return true;
}

namespace {

// Exact match on scheme, host and port together, so another port on the same machine isn't
// covered. A target without a host yields an empty origin, but fetchBytes and send refuse such
// targets anyway.
bool trustedOrigin(const fetchOpts& options, const ParsedAddress& target) {
    if (options.TrustedOrigins.empty()) return false;
    return std::ranges::find(options.TrustedOrigins, addressOrigin(target)) != options.TrustedOrigins.end();
}

// A trusted origin gets plain http even with AllowHTTP off. For other targets AllowHTTP must be
// on, and an empty HTTPHosts then means any host.
bool plainHTTPAllowed(const fetchOpts& options, const ParsedAddress& target) {
    if (target.scheme == "http" && trustedOrigin(options, target)) return true;
    return options.AllowHTTP && (options.HTTPHosts.empty() || hostAllowed(options.HTTPHosts, target.host));
}

bool privateAllowed(const fetchOpts& options, const ParsedAddress& target) {
    return hostAllowed(options.PrivateOK, target.host) || trustedOrigin(options, target);
}

}  // namespace

const AddressPolicy& systemAddressPolicy() {
    static const AddressPolicy policy{
        [](std::string_view host, uint16_t port, Deadline deadline) {
            return resolveHost(host, port, deadline, nullptr);
        },
        [](const SocketAddress& address) { return publicIP(address); },
    };
    return policy;
}

RemoteClient::RemoteClient(fetchOpts options, const AddressPolicy& policy)
    : options_(std::move(options)), policy_(policy) {
    // The rule captures this, so a client must stay where it was built. newRemoteClient hands out
    // a unique_ptr, which can move while the client itself stays put.
    redirect_ = [this](const ParsedAddress& next, int made) { return defaultRedirect(next, made); };
}

Result<void> RemoteClient::defaultRedirect(const ParsedAddress& next, int requestsMade) const {
    // requestsMade already counts the request that brought the redirect. With the limit at 4, the
    // calls with 1, 2 and 3 can pass and the fourth redirect is refused.
    bool schemeOK = next.scheme == "https" || (next.scheme == "http" && plainHTTPAllowed(options_, next));
    if (requestsMade >= maxRequests || !schemeOK || (!options_.AnyHost && !hostAllowed(options_.Hosts, next.host)) ||
        (!options_.Proxy.empty() && !safeTargetName(next.host)))
        return fail(redirectRefusal);
    return {};
}

Result<SocketAddress> RemoteClient::chooseAddress(const ParsedAddress& target, Deadline deadline) const {
    std::vector<SocketAddress> addresses;
    // A literal skips the resolver but is judged below like any resolved address.
    if (auto literal = literalAddress(target.host, target.port)) {
        addresses.push_back(*literal);
    } else {
        auto resolved = policy_.resolve(target.host, target.port, deadline);
        if (!resolved) return std::unexpected(resolved.error());
        addresses = std::move(*resolved);
    }
    // One judgement per address, in the resolver's order; the one chosen is the only one
    // dialed, so a failed connect never falls through to an address nobody judged.
    const bool privateOK = privateAllowed(options_, target);
    for (const SocketAddress& address : addresses)
        if (privateOK || policy_.isPublic(address)) return address;
    // Also reached when the resolver succeeds with an empty list.
    return fail(privateRefusal);
}

Result<RemoteAnswer> RemoteClient::send(const RemoteRequest& request, const RemoteSink& sink) {
    const auto timeout = options_.Timeout.count() > 0 ? options_.Timeout : std::chrono::milliseconds(defaultTimeout);
    // Fixed once before the loop, so redirects can't stretch the total: after 6 s of a 20 s limit,
    // the next hop gets at most 14 s.
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    auto parsed = parseAddress(request.url);
    if (!parsed || parsed->host.empty()) return fail("not a valid address");
    ParsedAddress target = std::move(*parsed);
    // A working copy, since redirects may change the method, body and headers. The address of each
    // hop comes from target; current.url isn't updated.
    RemoteRequest current = request;
    for (int made = 0;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("the time allowed for the request ran out", ErrorCode::timeout);

        HttpClientRequest hop;
        hop.method = current.method;
        hop.url = target.url;
        hop.headers = current.headers;
        hop.body = current.body;
        hop.proxy = options_.Proxy;
        // For https the connect limit has to cover the TLS handshake too, hence 8 + 8 = 16 s.
        hop.connectTimeout = target.scheme == "https" ? dialTimeout + tlsTimeout : std::chrono::milliseconds(dialTimeout);
        hop.headerTimeout = headerTimeout;
        hop.totalTimeout = left;
        if (options_.TLS) hop.extraRootsPem = options_.TLS->extraRootsPem;
        if (options_.Proxy.empty()) {
            // Behind a proxy the proxy resolves, and the only socket is the one to the proxy.
            auto pinned = chooseAddress(target, Deadline{deadline});
            if (!pinned) return std::unexpected(pinned.error());
            // Only the dialing is redirected to the pinned address. hop.url keeps the name, which
            // the Host header and the certificate check depend on.
            hop.connectTo = pinned->text();
            const bool privateOK = privateAllowed(options_, target);
            // Judges the address the socket is really about to use: an Error refuses it, nullopt
            // lets it go on. The pin is captured by value; policy_ is reached through this.
            hop.checkSocket = [this, pin = *pinned, privateOK](const sockaddr* address,
                                                              socklen_t length) -> std::optional<Error> {
                SocketAddress seen;
                // Checked before the copy, which would otherwise write past the end of
                // seen.storage.
                if (length > sizeof seen.storage) return Error(privateRefusal);
                std::memcpy(&seen.storage, address, length);
                seen.length = length;
                if (!sameAddress(pin, address) || !(privateOK || policy_.isPublic(seen))) return Error(privateRefusal);
                return std::nullopt;
            };
        }

        std::optional<std::string> location;
        int redirectStatus = 0;
        RemoteAnswer answer;
        HttpClientSink hopSink;
        // Returning false ends the exchange at the head, so a redirect's own body is never passed
        // to the caller's sink. A redirect without a Location, or with keepRedirects in force, is
        // delivered as the final answer.
        hopSink.head = [&](const HttpClientHead& head) {
            if (follow_ && isRedirect(head.status) && head.headers.has("Location")) {
                location = std::string(head.headers.get("Location"));
                redirectStatus = head.status;
                return false;
            }
            answer.status = head.status;
            answer.headers = head.headers;
            answer.finalURL = target.url;
            return sink.head ? sink.head(answer) : true;
        };
        hopSink.data = [&](std::string_view bytes) { return sink.data ? sink.data(bytes) : true; };

        HttpClientResult result = httpExchange(hop, hopSink);
        ++made;
        // Looked at before result, because once a redirect was taken the way this exchange ended
        // no longer matters.
        if (location) {
            // Location may be relative: "/put2" is resolved against the address of the hop that
            // sent it, not against the first one.
            auto nextURL = resolveReference(target.url, *location);
            auto next = nextURL ? parseAddress(*nextURL) : std::nullopt;
            if (!next || next->host.empty()) return fail(redirectRefusal);
            if (auto allowed = redirect_(*next, made); !allowed) return std::unexpected(allowed.error());
            // HEAD stays HEAD; any other method becomes GET. The two headers described the dropped
            // body, so they go with it.
            if (redirectStatus != 307 && redirectStatus != 308 && current.method != "HEAD") {
                current.method = "GET";
                current.body.clear();
                current.headers.remove("Content-Type");
                current.headers.remove("Content-Length");
            }
            if (lowered(next->host) != lowered(target.host)) {
                // credentials meant for one site never travel to another
                current.headers.remove("Authorization");
                current.headers.remove("Cookie");
            }
            target = std::move(*next);
            continue;
        }
        // Without a head there is no answer, and the call fails. After the head, an error travels
        // in readError instead, so the caller can decide whether a partial body is of use.
        if (!result.gotHead) return std::unexpected(result.error.value_or(Error("no answer")));
        answer.stopped = result.stopped;
        answer.readError = std::move(result.error);
        return answer;
    }
}

Result<std::unique_ptr<RemoteClient>> newRemoteClient(const fetchOpts& options) {
    return newRemoteClient(options, systemAddressPolicy());
}

Result<std::unique_ptr<RemoteClient>> newRemoteClient(const fetchOpts& options, const AddressPolicy& policy) {
    if (!options.Proxy.empty()) {
        auto proxy = parseAddress(options.Proxy);
        if (!proxy || proxy->host.empty()) return fail("the preview proxy address isn't valid");
        if (proxy->scheme != "http" && proxy->scheme != "https" && proxy->scheme != "socks5" &&
            proxy->scheme != "socks5h")
            return fail("the preview proxy must be http, https or socks5");
    }
    return std::make_unique<RemoteClient>(options, policy);
}

Result<Fetched> fetchBytes(std::string_view address, std::size_t cap, std::string_view accept, const fetchOpts& options) {
    return fetchBytes(address, cap, accept, options, systemAddressPolicy());
}

Result<Fetched> fetchBytes(std::string_view address, std::size_t cap, std::string_view accept, const fetchOpts& options,
                           const AddressPolicy& policy) {
    auto parsed = parseAddress(address);
    bool schemeOK = parsed && (parsed->scheme == "https" || (parsed->scheme == "http" && plainHTTPAllowed(options, *parsed)));
    // One text covers an unparsable link, a missing host, user information and a scheme that isn't
    // permitted. These checks come before the slot, so a refused link never waits in line.
    if (!parsed || parsed->host.empty() || parsed->hasUser || !schemeOK)
        return fail(options.AllowHTTP ? "only http and https links can be previewed" : "only https links can be previewed");
    if (!options.AnyHost && !hostAllowed(options.Hosts, parsed->host)) return fail("that host isn't allowed");
    if (!options.Proxy.empty() && !safeTargetName(parsed->host)) return fail("that address isn't on the public internet");

    auto client = newRemoteClient(options, policy);
    if (!client) return std::unexpected(client.error());

    SlotHold slot;
    // The slot is held until return, across all redirects. Waiting for it doesn't eat into
    // options.Timeout, since send starts its own clock.
    if (!slot.take()) return fail(std::string(fetchBusy));

    RemoteRequest request;
    request.url = parsed->url;
    request.headers.set("User-Agent", "Velkin/1 (link preview)");
    request.headers.set("Accept", accept);
    request.headers.set("Accept-Language", "en");

    const auto tooLargeText = [cap] { return fmt::format("that is larger than {} MB", cap / 1'048'576); };
    std::string body;
    bool announcedTooLarge = false;
    RemoteSink sink;
    sink.head = [&](const RemoteAnswer& head) {
        if (head.status != 200) return false;
        if (!options.Truncate) {
            std::string_view length = head.headers.get("Content-Length");
            std::uint64_t announced = 0;
            auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
            // Only a length that parses in full counts as announced. A missing, malformed or
            // 64-bit-overflowing one is ignored, and the byte count in sink.data decides instead.
            if (!length.empty() && ec == std::errc() && end == length.data() + length.size() && announced > cap) {
                announcedTooLarge = true;
                return false;
            }
        }
        return true;
    };
    sink.data = [&](std::string_view bytes) {
        // Keeps at most one byte beyond the cap, which tells "exactly full" from "too large". With
        // cap 1000 and 990 bytes held, room is 11: a 50-byte piece brings the body to 1001 and
        // stops the read.
        std::size_t room = cap + 1 - body.size();
        body.append(bytes.substr(0, std::min(room, bytes.size())));
        return body.size() <= cap;
    };

    auto answer = (*client)->send(request, sink);
    // Only the text is carried over, so the error code of the cause is lost here. A read error
    // further down is returned unchanged and keeps its code.
    if (!answer) return failf("couldn't fetch it: {}", answer.error().message());
    if (answer->status != 200) return failf("the site answered {}", answer->status);
    if (announcedTooLarge) return fail(tooLargeText());
    if (body.size() > cap) {
        if (!options.Truncate) return fail(tooLargeText());
        body.resize(cap);
    }
    // With Truncate, a body that broke off counts as a cut one, provided at least one byte
    // arrived.
    if (answer->readError && !(options.Truncate && !body.empty())) return std::unexpected(*answer->readError);
    return Fetched{std::move(body), std::string(answer->headers.get("Content-Type")), answer->finalURL};
}

}  // namespace velkin
