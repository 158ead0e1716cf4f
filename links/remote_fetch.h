// The one guarded road to addresses that come from messages, pages and settings: a client
// whose connections reach only public addresses (each name resolved once, every address
// judged, the chosen one pinned and checked again when the socket opens), whose redirects are
// followed by hand and judged hop by hop, and a GET on top of it with a host allow-list, a size
// cap, four fetches at a time in the whole process and plain refusals shown to the user as
// they stand.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "platform/dns.h"
#include "platform/http/http.h"
#include "platform/http_client.h"
#include "platform/net.h"
#include "platform/result.h"

namespace velkin {

// TLS settings of a guarded client; none means the system's defaults.
struct RemoteTls {
    std::string extraRootsPem;  // trusted beside the system's roots (an account's extra CAs)
};

struct fetchOpts {
    std::vector<std::string> Hosts;      // host patterns that may be fetched (hostAllowed)
    bool AnyHost = false;                // every host may be fetched; Hosts is ignored
    bool AllowHTTP = false;              // plain http besides https
    std::vector<std::string> HTTPHosts;  // with AllowHTTP: when not empty, plain http only to these
    std::string Proxy;                   // "" connects directly
    bool Truncate = false;               // cut a body over the cap instead of refusing it
    std::vector<std::string> PrivateOK;  // host patterns whose non-public addresses may be dialed
    // Origins (addressOrigin) that may be reached over their own scheme, plain http included,
    // and at non-public addresses, by the first request and by redirects alike; every other
    // address is judged by the rules above.
    std::vector<std::string> TrustedOrigins;
    std::chrono::milliseconds Timeout{0};  // the whole fetch; zero or negative = 20 s
    std::optional<RemoteTls> TLS;
};

// "scheme://host:port" of an address: the scheme and host in lower case (an IPv6 literal in
// brackets), the port always written; empty when it names no host.
std::string addressOrigin(const ParsedAddress& address);
std::string addressOrigin(std::string_view address);

// The host lowered equals an entry, or an entry "*.domain" (two characters at least) is a
// suffix ".domain" of it. Entries are compared as written, so one with capitals never matches.
bool hostAllowed(const std::vector<std::string>& patterns, std::string_view host);

// False for loopback, private, link-local, multicast and unspecified addresses, and for IPv4
// in 0/8, 100.64/10 and 240/4. An IPv6 address that carries an IPv4 one (IPv4-mapped,
// IPv4-compatible, NAT64 64:ff9b::/96) is judged as that IPv4 address.
bool publicIP(const in_addr& v4);
bool publicIP(const in6_addr& v6);
bool publicIP(const SocketAddress& address);
// An address literal ("10.0.0.1", "::1"); false for text that is no address.
bool publicIP(std::string_view literal);

// Whether a name may be handed to a proxy, which resolves it: one trailing dot dropped and
// lowered; a literal must be public, a name needs a dot and none of the local endings.
bool safeTargetName(std::string_view host);

// How a client turns names into addresses and judges them. Start-up and every caller use the
// system's; only tests build another (a stand-in on 127.0.0.1 can then play a public site),
// through code, never through a setting, a variable or a request.
struct AddressPolicy {
    std::function<Result<std::vector<SocketAddress>>(std::string_view host, uint16_t port, Deadline deadline)> resolve;
    std::function<bool(const SocketAddress&)> isPublic;
};
const AddressPolicy& systemAddressPolicy();

struct RemoteRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
};

struct RemoteAnswer {
    int status = 0;
    Headers headers;
    std::string finalURL;        // the address that answered, after redirects
    bool stopped = false;        // the sink asked to stop
    std::optional<Error> readError;  // the body broke off after the head
};

// The answer's head goes to `head` (false stops there), its body in pieces to `data`.
struct RemoteSink {
    std::function<bool(const RemoteAnswer& head)> head;
    std::function<bool(std::string_view bytes)> data;
};

// A sink that reads an answer's body and drops it, stopping once `cap` bytes have come.
inline RemoteSink droppingSink(std::size_t cap) {
    RemoteSink sink;
    sink.data = [read = std::size_t{0}, cap](std::string_view bytes) mutable {
        read += bytes.size();
        return read < cap;
    };
    return sink;
}

class RemoteClient {
public:
    // Judges a redirect before it is followed: the next address (absolute) and how many
    // requests were made so far. An error refuses it, and the exchange fails with that error.
    using RedirectRule = std::function<Result<void>(const ParsedAddress& next, int requestsMade)>;

    RemoteClient(fetchOpts options, const AddressPolicy& policy);

    // Replaces the redirect rule (an upload that must not be redirected sets its own).
    void setRedirectRule(RedirectRule rule) { redirect_ = std::move(rule); }
    // Redirects are not followed at all: a redirect answer comes back as the final answer.
    void keepRedirects() { follow_ = false; }

    // One request, following redirects as the rule allows (301, 302 and 303 go on as GET
    // without a body, 307 and 308 repeat the method and body). Fails, before the final head,
    // with the cause alone: a refusal text, a time-out, a refused connection.
    [[nodiscard]] Result<RemoteAnswer> send(const RemoteRequest& request, const RemoteSink& sink = {});

    const fetchOpts& options() const { return options_; }

private:
    [[nodiscard]] Result<void> defaultRedirect(const ParsedAddress& next, int requestsMade) const;
    // Where to dial for one hop, judged; empty with a proxy (the proxy resolves).
    [[nodiscard]] Result<SocketAddress> chooseAddress(const ParsedAddress& target, Deadline deadline) const;

    fetchOpts options_;
    AddressPolicy policy_;
    RedirectRule redirect_;
    bool follow_ = true;
};

// A new client for one use. Fails with "the preview proxy address isn't valid" or "the preview
// proxy must be http, https or socks5".
[[nodiscard]] Result<std::unique_ptr<RemoteClient>> newRemoteClient(const fetchOpts& options);
[[nodiscard]] Result<std::unique_ptr<RemoteClient>> newRemoteClient(const fetchOpts& options, const AddressPolicy& policy);

struct Fetched {
    std::string body;
    std::string contentType;  // as sent
    std::string finalURL;
};

// One guarded GET with the refusals users see ("only https links can be previewed", "that host
// isn't allowed", "busy; try again in a moment", "couldn't fetch it: …", "the site answered
// 404", "that is larger than 1 MB", …). Waits up to 5 s for one of the process's 4 slots.
[[nodiscard]] Result<Fetched> fetchBytes(std::string_view address, std::size_t cap, std::string_view accept, const fetchOpts& options);
[[nodiscard]] Result<Fetched> fetchBytes(std::string_view address, std::size_t cap, std::string_view accept, const fetchOpts& options,
                           const AddressPolicy& policy);

inline constexpr int fetchSlotCount = 4;
// The refusal of a fetch that found no free slot: nothing was sent.
inline constexpr std::string_view fetchBusy = "busy; try again in a moment";
inline constexpr std::chrono::seconds fetchSlotWait{5};

}  // namespace velkin
