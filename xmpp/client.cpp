/*
 * Connects to an XMPP server, directly or through a proxy and inside TLS unless that is turned
 * off, then exchanges stanzas over the stream. Setup repeats on a new connection while the server
 * refuses a channel binding and another plan is left. Incoming bytes pass through the parser to
 * Recv, whose dispatch step answers some requests itself and returns the rest as stanzas. Outgoing
 * text meets under one write mutex, where replies held back for the reading thread go out ahead of
 * newer text. A keep-alive thread and Close both end the stream by shutting the socket, which
 * releases blocked readers.
 */
#include "xmpp/client.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/net_proxy.h"
#include "platform/utf8.h"
#include "platform/xml.h"
#include "platform/xml_writer.h"
#include "xmpp/ids.h"
#include "xmpp/namespaces.h"

namespace velkin::xmpp {

using namespace std::chrono_literals;

namespace {

constexpr auto kWriteTimeout = 30s;
constexpr auto kCloseWait = 10s;
constexpr std::string_view kStreamsNs = ns::streamErrors;

// An unset variable and an empty one look the same to callers. The view points into the
// environment itself and is not a copy.
std::string_view envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
}

// Without an '@' the result is empty: connectServer then reports a missing address, and open falls
// back on the host for the certificate name.
std::string domainOf(std::string_view user) {
    const std::size_t at = user.find('@');
    if (at == std::string_view::npos) return {};
    return std::string(user.substr(at + 1));
}

// The text before the last ':' when that ':' is not the first character.
std::string hostPart(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::string(address);
    std::string_view host = address.substr(0, colon);
    // Brackets belong to the address notation and not to the name: "[::1]:5223" becomes "::1".
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    return std::string(host);
}

// One deadline covers both the lookup and the connect. The socket moves to the heap so that it can
// later be owned through conn_ or handed to the TLS layer.
Result<std::unique_ptr<TcpSocket>> dial(const HostPort& target, Deadline deadline, const Interrupt* interrupt,
                                        const DnsConfig& dns) {
    auto addresses = resolveHost(target.host, target.port, deadline, interrupt, dns);
    if (!addresses) return failWrap(addresses.error(), "dial tcp " + target.text());
    auto sock = TcpSocket::connect(*addresses, deadline, interrupt);
    if (!sock) return std::unexpected(sock.error());
    return std::make_unique<TcpSocket>(std::move(*sock));
}

// "http://user:pw@proxy.example:3128/" → "proxy.example:3128"
Result<std::string> proxyAuthority(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return failf("proxy: invalid proxy URL {}", quote(url));
    std::string_view rest = url.substr(scheme + 3);
    // The path is cut off first, so an '@' in it is not taken for the end of the login. The last
    // '@' counts, so a password may contain one: "u:p@ss@proxy:3128" leaves "proxy:3128".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (rest.empty()) return failf("proxy: invalid proxy URL {}", quote(url));
    return std::string(rest);
}

// The names accepted at the top level of a stream; next fails on any other instead of skipping it.
bool isKnownElement(const XmlName& n) {
    struct Known {
        std::string_view space;
        std::initializer_list<std::string_view> locals;
    };
    static const Known table[] = {
        {ns::client, {"iq", "message", "presence", "error"}},
        {ns::stream, {"features", "error"}},
        {ns::tls, {"starttls", "proceed", "failure"}},
        {ns::sasl, {"mechanisms", "challenge", "success", "failure", "abort"}},
        {ns::sasl2, {"challenge", "success", "failure", "continue", "task-data"}},
        {ns::saslChannelBinding, {"sasl-channel-binding"}},
        {ns::bind, {"bind"}},
    };
    for (const auto& k : table) {
        if (k.space != n.space) continue;
        for (auto l : k.locals) {
            if (l == n.local) return true;
        }
    }
    return false;
}

// "</stream:stream>" or "</stream>", whatever the prefix, in text the strict parser gave up on.
bool containsStreamEnd(std::string_view text) {
    for (std::size_t at = text.find("</"); at != std::string_view::npos; at = text.find("</", at + 2)) {
        std::size_t i = at + 2;
        const std::size_t nameStart = i;
        while (i < text.size() && text[i] != '>' && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' &&
               text[i] != '\r')
            ++i;
        std::string_view name = text.substr(nameStart, i - nameStart);
        if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
        // A tag cut off at the end of the text does not count; drain calls again once it has
        // appended more.
        if (name == "stream" && i < text.size() && text[i] == '>') return true;
    }
    return false;
}

}  // namespace

// The server's own wording wins; the condition name stands in when there is no text or it is
// empty.
std::string streamErrorText(const XmlNode& error) {
    if (const XmlNode* text = error.child("text"); text && !text->text.empty()) return text->text;
    return errorCondition(error);
}

// A server ends the stream with <policy-violation/> over a stanza it would not take from us
// (one over its size limit: "XML stanza is too big"); that is known by the code tooLarge.
Error streamError(const XmlNode& error) {
    const std::string condition = errorCondition(error);
    ErrorCode code = ErrorCode::unspecified;
    if (condition == "conflict") code = ErrorCode::conflict;
    if (condition == "policy-violation") code = ErrorCode::tooLarge;
    return Error("stream error: " + streamErrorText(error), code);
}

// An empty result means a direct connection. For both settings the upper-case variable is read
// first and the lower-case one only if that is empty.
std::string proxyFor(std::string_view address) {
    std::string_view proxy = envValue("HTTP_PROXY");
    if (proxy.empty()) proxy = envValue("http_proxy");
    if (proxy.empty()) return {};
    std::string_view noProxy = envValue("NO_PROXY");
    if (noProxy.empty()) noProxy = envValue("no_proxy");
    if (!noProxy.empty()) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = noProxy.find(',', start);
            // After the last comma, comma is npos and the length is huge; substr clamps it to the
            // end of the text.
            const std::string_view entry = noProxy.substr(start, comma - start);
            // An entry matches anywhere in "host:port", ignoring case: "example.org" also exempts
            // "chat.example.org:5222".
            if (containsIgnoreCase(address, entry)) return {};
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    return std::string(proxy);
}

Result<std::unique_ptr<TcpSocket>> connectServer(std::string_view host, std::string_view user, uint16_t defaultPort,
                                                 std::chrono::milliseconds dialTimeout, Deadline deadline,
                                                 const Interrupt* interrupt, const DnsConfig& dns) {
    std::string address(host);
    if (address.empty()) address = domainOf(user);
    if (address.empty()) return fail("dial tcp: no server address (neither a host nor a domain)");
    // Only an address without any colon gets the default port: "example.org" becomes
    // "example.org:5223" when TLS is on.
    if (address.find(':') == std::string::npos) address += fmt::format(":{}", defaultPort);
    auto target = parseHostPort(address);
    if (!target) return failWrap(target.error(), "dial tcp");
    // A dial timeout of 0 or less leaves only the overall deadline; otherwise the earlier of the
    // two applies.
    const Deadline dialDeadline =
        dialTimeout.count() > 0 ? deadline.sooner(Deadline::after(dialTimeout)) : deadline;

    const std::string proxy = proxyFor(address);
    if (proxy.empty()) return dial(*target, dialDeadline, interrupt, dns);

    if (proxy.starts_with("socks5://")) {
        auto proxyAddress = parseHostPort(std::string_view(proxy).substr(9));
        if (!proxyAddress) return failWrap(proxyAddress.error(), "socks connect");
        auto sock = dial(*proxyAddress, deadline, interrupt, dns);
        if (!sock) return std::unexpected(sock.error());
        if (auto r = socks5Connect(**sock, *target, deadline, interrupt); !r) return std::unexpected(r.error());
        return sock;
    }
    // Any scheme other than socks5 is handled as an HTTP proxy with CONNECT.
    auto authority = proxyAuthority(proxy);
    if (!authority) return std::unexpected(authority.error());
    auto proxyAddress = parseHostPort(*authority);
    if (!proxyAddress) return failWrap(proxyAddress.error(), "dial tcp");
    auto sock = dial(*proxyAddress, dialDeadline, interrupt, dns);
    if (!sock) return std::unexpected(sock.error());
    // Once the tunnel stands, the same socket carries the server's bytes, so the TLS and stream
    // code above need not know about the proxy.
    if (auto r = httpConnect(**sock, address, deadline, interrupt); !r) return std::unexpected(r.error());
    return sock;
}

ServerChoice chooseServer(const Options& options, Deadline deadline, const Interrupt* interrupt) {
    const std::string_view host = trimSpace(options.Host);
    // A configured host wins and no DNS query is made; the flag in the result is true only for an
    // address that came from an SRV record.
    if (!host.empty()) return {std::string(options.Host), false};
    const std::size_t at = options.User.find('@');
    // An empty address leaves the choice to connectServer, which tries the user's domain.
    if (at == std::string::npos || at == 0) return {"", false};
    const std::string domain = options.User.substr(at + 1);
    // Direct TLS has its own service (and port 5223); STARTTLS servers are _xmpp-client.
    const std::string_view service = options.NoTLS ? "xmpp-client" : "xmpps-client";
    auto records = lookupSrv(service, "tcp", domain, deadline, interrupt, DnsConfig{options.DNSServers});
    // A failed lookup counts like an empty one: the domain itself is used, and connectServer adds
    // the default port.
    if (!records || records->empty()) return {domain, false};
    const SrvRecord* best = &records->front();
    for (const auto& r : *records) {
        // The lowest number wins, and the strict comparison keeps the first of equals: priorities
        // 10, 5, 5 select the second record.
        if (r.priority < best->priority) best = &r;
    }
    std::string target = best->target;
    // DNS names may end in the root dot: "xmpp.example.org." with port 5222 becomes
    // "xmpp.example.org:5222".
    if (target.ends_with('.')) target.pop_back();
    return {target + ":" + std::to_string(best->port), true};
}

// ---------------------------------------------------------------------------------------------

Client::Client(const Options& options) : options_(options) {}

Client::~Client() {
    // The flag and both triggers come before the joins: a ping write watches abort_, and without
    // it the join could wait for the write's full timeout. Both threads use members of this
    // object, so they must be finished before it goes.
    shutdown_ = true;
    wake_.trigger();
    abort_.trigger();
    if (pingThread_.joinable()) {
        pingThread_.request_stop();
        pingThread_.join();
    }
    if (deadman_.joinable()) {
        deadman_.request_stop();
        deadman_.join();
    }
    if (conn_) conn_->shutdown();
}

namespace {

// After the server refused `refused` (and, before it, what `tried` holds): the plan of the next
// attempt, or none when every way has been tried. The rule's binding for this TLS version
// comes first, then the other of tls-unique and tls-exporter, then a login without -PLUS.
BindingPlan nextPlan(TlsVersion version, const std::vector<ChannelBinding>& tried) {
    auto triedAlready = [&](ChannelBinding b) { return std::find(tried.begin(), tried.end(), b) != tried.end(); };
    const ChannelBinding rule = version == TlsVersion::tls13 ? ChannelBinding::tlsExporter : ChannelBinding::tlsUnique;
    const ChannelBinding other = rule == ChannelBinding::tlsUnique ? ChannelBinding::tlsExporter : ChannelBinding::tlsUnique;
    // On TLS 1.3 with tls-exporter refused, the next plan is tls-unique; with both refused, the
    // loop finds nothing.
    for (ChannelBinding b : {rule, other}) {
        if (!triedAlready(b)) return b == ChannelBinding::tlsUnique ? BindingPlan::tlsUnique : BindingPlan::tlsExporter;
    }
    // The last plan there is: NewClient does not retry after a failure with it, which bounds its
    // loop.
    return BindingPlan::withoutBinding;
}

std::string bindingList(const std::vector<ChannelBinding>& bindings) {
    std::string out;
    for (std::size_t k = 0; k < bindings.size(); ++k) {
        // Gives "a", "a and b" or "a, b and c".
        if (k) out += k + 1 == bindings.size() ? " and " : ", ";
        out += channelBindingName(bindings[k]);
    }
    return out;
}

}  // namespace

Result<std::unique_ptr<Client>> Client::NewClient(const Options& options, std::stop_token stop) {
    // One deadline for the lookup and all attempts together, so retries do not extend the setup
    // time.
    const Deadline deadline = Deadline::after(options.SetupTimeout);
    Interrupt cancel;
    // Carries a stop request over to the blocking network calls. The callback is unregistered on
    // return, so a later stop does not touch the finished client.
    std::stop_callback onStop(stop, [&cancel] { cancel.trigger(); });

    const ServerChoice choice = chooseServer(options, deadline, &cancel);
    // chooseServer turns lookup failures into a fallback address, so a cancellation has to be
    // checked for here.
    if (cancel.triggered()) return std::unexpected(canceledError());
    Options attempt = options;
    std::vector<ChannelBinding> refused;
    std::unique_ptr<Client> c;
    for (;;) {
        // Each attempt starts with a new Client, because connection, parser and login state belong
        // to one stream.
        c.reset(new Client(attempt));
        c->login_.plan = attempt.Binding;
        auto opened = c->open(choice, deadline, &cancel);
        if (opened) break;
        // A server that lists no binding types and refuses the one we sent is asked again on a
        // new stream, with the other type and at last without -PLUS: some check tls-unique
        // only, also on TLS 1.3, where the rule says tls-exporter.
        if (!c->bindingRefused_ || attempt.Binding == BindingPlan::withoutBinding) {
            // Without an earlier refusal the error passes unchanged; otherwise the refused
            // bindings are added to its text and its code is kept.
            if (refused.empty()) return std::unexpected(opened.error());
            return std::unexpected(Error(fmt::format("{} (after the server refused channel binding {})",
                                                     opened.error().message(), bindingList(refused)),
                                         opened.error().code()));
        }
        // Binding and TLS version must be read now: the next round replaces this client.
        refused.push_back(c->login_.binding);
        attempt.Binding = nextPlan(c->login_.tlsVersion, refused);
        (void)c->Close();
    }
    c->login_.refusedBindings = std::move(refused);

    if (options.PeriodicServerPings) {
        // Settings of 0 or less give a period of 20 s and, below, a timeout of 5 s.
        c->pingPeriod_ = std::chrono::milliseconds(options.PeriodicServerPingsPeriod > 0 ? options.PeriodicServerPingsPeriod : 20000);
        c->pingTimeout_ =
            std::chrono::milliseconds(options.PeriodicServerPingsTimeout > 0 ? options.PeriodicServerPingsTimeout : 5000);
        // Must come before the thread starts, since pinger counts its first period from this time.
        c->noteActivity();
        // The raw pointer stays valid when the unique_ptr moves, and the destructor joins the
        // thread before the client goes.
        c->pingThread_ = std::jthread([raw = c.get()](std::stop_token st) { raw->pinger(st); });
    }
    return c;
}

Result<void> Client::open(const ServerChoice& choice, Deadline deadline, const Interrupt* interrupt) {
    // Applies only where the chosen address names no port: 5223 for TLS from the first byte, 5222
    // without it.
    const uint16_t defaultPort = options_.NoTLS ? 5222 : 5223;
    VELKIN_TRY(sock, connectServer(choice.address, options_.User, defaultPort, options_.DialTimeout, deadline, interrupt,
                                   DnsConfig{options_.DNSServers}));
    login_.server = choice.address;
    conn_ = std::move(sock);
    if (!options_.NoTLS) {
        // The certificate must be valid for the user's domain (RFC 6120 §13.7.2.1), not for
        // whichever host DNS pointed us to.
        std::string name = domainOf(options_.User);
        if (name.empty()) name = hostPart(choice.address);
        VELKIN_TRY_VOID(handshakeTLS(name, deadline, interrupt));
    }
    return init(deadline, interrupt);
}

Result<void> Client::handshakeTLS(const std::string& serverName, Deadline deadline, const Interrupt* interrupt) {
    TlsConfig config;
    if (options_.TLSConfig) {
        // A copy, so the caller's configuration stays as it was. A server name set there takes
        // precedence over the derived one.
        config = *options_.TLSConfig;
        if (config.serverName.empty()) config.serverName = serverName;
    } else {
        config.serverName = serverName;
    }
    // The cast fails when conn_ already holds a TLS stream, which prevents a second handshake on
    // top of the first.
    auto* plain = dynamic_cast<TcpSocket*>(conn_.get());
    if (!plain) return fail("tls: the stream is already encrypted");
    // Ownership passes to the handshake. If that fails, conn_ stays null, which Close, write and
    // the destructor check for.
    std::unique_ptr<TcpSocket> sock(static_cast<TcpSocket*>(conn_.release()));
    auto tls = TlsStream::handshake(std::move(sock), config, deadline, interrupt);
    if (!tls) return std::unexpected(tls.error());
    // Kept for nextPlan, which picks the binding by TLS version.
    login_.tlsVersion = (*tls)->version();
    conn_ = std::move(*tls);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Reading

void Client::resetParser() {
    // Replaces the parser as a whole, so that nothing read on an earlier stream carries over into
    // the next one.
    parser_ = std::make_unique<XmlStreamParser>(XmlLimits{options_.MaxDepth, options_.MaxStanzaBytes});
}

Error Client::streamFailure(const Error& parseError) {
    // Tell the server why before we hang up; then nothing more is read from this stream.
    std::string_view condition = "not-well-formed";
    if (parser_->fault() == XmlStreamFault::restrictedXml) condition = "restricted-xml";
    if (parser_->fault() == XmlStreamFault::policyViolation) condition = "policy-violation";
    // The error and the closing tag go out in one write, limited to 2 s. Its result is ignored,
    // because the caller is to get the parse error.
    const std::string text = fmt::format("<stream:error><{} xmlns='{}'/></stream:error></stream:stream>\n", condition,
                                         kStreamsNs);
    (void)writeAfterHeld(text, Deadline::after(2s), &abort_);
    conn_->shutdown();
    return parseError;
}

Result<XmlStreamEvent> Client::nextEvent(Deadline deadline, const Interrupt* interrupt) {
    for (;;) {
        // Events already parsed are used up before the socket is touched, since one read may bring
        // several stanzas.
        if (auto ev = parser_->pop()) return std::move(*ev);
        // The thread is about to block, so text held by SendSoon must go out now; otherwise the
        // server could be waiting for the very answers still kept here.
        releaseHeld();
        if (whenWaiting_) whenWaiting_();
        char buf[16384];
        auto n = conn_->read(buf, sizeof buf, deadline, interrupt);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            // Zero bytes mean the peer has closed. The flag spares Close a drain that could bring
            // nothing more.
            streamEnded_ = true;
            return fail("EOF");
        }
        if (auto fed = parser_->feed(std::string_view(buf, *n)); !fed) {
            return std::unexpected(streamFailure(fed.error()));
        }
    }
}

Result<Client::Element> Client::expectStreamStart(Deadline deadline, const Interrupt* interrupt) {
    auto ev = nextEvent(deadline, interrupt);
    if (!ev) return std::unexpected(ev.error());
    if (ev->kind != XmlStreamEvent::Kind::streamStart || ev->name.space != ns::stream || ev->name.local != "stream") {
        // An element event carries its name in the root node, other events in their own field.
        const XmlName& n = ev->kind == XmlStreamEvent::Kind::element ? ev->element.root.name : ev->name;
        return failf("expected <stream> but got <{}> in {}", n.local, n.space);
    }
    return Element{ev->name, {}};
}

Result<Client::Element> Client::next(Deadline deadline, const Interrupt* interrupt) {
    // Elements set aside earlier come first, so the order of arrival is kept.
    if (!pending_.empty()) {
        Element e = std::move(pending_.front());
        pending_.pop_front();
        return e;
    }
    for (;;) {
        auto ev = nextEvent(deadline, interrupt);
        if (!ev) return std::unexpected(ev.error());
        if (ev->kind == XmlStreamEvent::Kind::streamEnd) {
            streamEnded_ = true;
            return fail("server closed stream");
        }
        if (ev->kind != XmlStreamEvent::Kind::element) continue;
        // Copied before the document is moved out, because the error text and the result both need
        // it.
        XmlName name = ev->element.root.name;
        if (!isKnownElement(name)) return failf("unexpected XMPP message {} <{}/>", name.space, name.local);
        return Element{std::move(name), std::move(ev->element)};
    }
}

// Takes pingMutex_ because pinger reads this time on its own thread; each call pushes the next
// ping back.
void Client::noteActivity() {
    std::lock_guard lock(pingMutex_);
    lastReceived_ = clock().monotonic();
}

Result<Stanza> Client::Recv() {
    // Checked before the lock as well, so a call after Close need not wait for a drain that holds
    // the mutex.
    if (shutdown_) return fail("EOF");
    std::unique_lock lock(nextMutex_);
    for (;;) {
        if (shutdown_) return fail("EOF");
        auto el = next(Deadline::never(), &wake_);
        if (!el) {
            std::lock_guard pingLock(pingMutex_);
            // When a keep-alive failure shut the socket, its reason is reported instead of the
            // read error that it caused. pinger stores the reason before it shuts the socket.
            if (!endReason_.empty()) return fail(endReason_);
            // Close triggers wake_ to free a blocked read; that cancellation is an ordinary end of
            // the stream for the caller.
            if (shutdown_ && el.error().is(ErrorCode::canceled)) return fail("EOF");
            return std::unexpected(el.error());
        }
        // Any element counts as a sign of life, including those dispatch deals with itself.
        noteActivity();
        // Nothing a server sends may take this thread down.
        Result<std::optional<Stanza>> out = fail("unreachable");
        try {
            out = dispatch(std::move(*el));
        } catch (const std::exception& e) {
            return failf("reading stanza: {}", e.what());
        }
        if (!out) return std::unexpected(out.error());
        if (*out) {
            // From here until the next read, SendSoon may hold text for this thread. The thread id
            // is stored before the flag, so whoever sees the flag also sees the matching id.
            reader_ = std::this_thread::get_id();
            holding_ = true;
            return std::move(**out);
        }
    }
}

// An empty optional means the element was dealt with or ignored, and Recv reads on; an error ends
// that Recv call.
Result<std::optional<Stanza>> Client::dispatch(Element el) {
    const XmlNode& root = el.doc.root;
    const bool client = el.name.space == ns::client;
    if (client && el.name.local == "presence") return std::optional<Stanza>(decodePresence(root));
    if (client && el.name.local == "message") {
        return std::optional<Stanza>(decodeChat(el.doc, parser_->streamScope()));
    }
    if (client && el.name.local == "iq") {
        const std::string_view type = root.attr("type");
        const std::string_view id = root.attr("id");
        const XmlNode* payload = iqPayload(root);
        const std::string_view payloadNs = payload ? std::string_view(payload->name.space) : std::string_view();
        // The server's pings are answered here and do not reach the caller.
        if (type == "get" && payloadNs == ns::ping) {
            if (auto w = SendResultPing(id, root.attr("from")); !w) return std::unexpected(w.error());
            return std::optional<Stanza>();
        }
        if (type == "get" && payloadNs == ns::version) {
            const IQ request = decodeIQ(el.doc, parser_->streamScope());
            if (auto w = ErrorServiceUnavailable(ns::version, "", request); !w) {
                return failf("unable to send service unavailable message stanza to jabber server: id={}, err={}",
                             request.ID, w.error().message());
            }
            return std::optional<Stanza>();
        }
        if (type == "result") {
            {
                std::lock_guard lock(pingMutex_);
                // The answer to our own ping wakes pinger and is swallowed. Other results go on to
                // the decoders below.
                if (options_.PeriodicServerPings && !pingID_.empty() && id == pingID_) {
                    pingAnswered_ = true;
                    pingCv_.notify_all();
                    return std::optional<Stanza>();
                }
            }
            // The payload's namespace picks the decoder; results with any other payload end up as
            // a plain IQ.
            if (payloadNs == ns::discoItems) return std::optional<Stanza>(decodeDiscoItems(root));
            if (payloadNs == ns::discoInfo) return std::optional<Stanza>(decodeDiscoResult(root));
            if (payloadNs == ns::httpUpload) return std::optional<Stanza>(decodeSlot(el.doc));
        }
        return std::optional<Stanza>(decodeIQ(el.doc, parser_->streamScope()));
    }
    if (el.name.space == ns::stream && el.name.local == "error") return std::unexpected(streamError(root));
    return std::optional<Stanza>();  // a stray top-level error or a late negotiation element
}

// Reads until the server closes its side. Running out of time counts as success, because the
// socket is shut afterwards in any case.
Result<void> Client::drain(Deadline deadline) {
    std::string rawTail;  // once the strict parser gave up: the text we look through instead
    bool lenient = false;
    for (;;) {
        if (!lenient) {
            while (auto ev = parser_->pop()) {
                if (ev->kind == XmlStreamEvent::Kind::streamEnd) return {};
                if (ev->kind == XmlStreamEvent::Kind::element && ev->element.root.name.space == ns::stream &&
                    ev->element.root.name.local == "error")
                    return fail("server closed stream with error");
            }
        }
        char buf[16384];
        // No interrupt is passed: Close has already triggered wake_, and here only the deadline or
        // the end of the connection should stop the read.
        auto n = conn_->read(buf, sizeof buf, deadline, nullptr);
        if (!n) {
            if (n.error().is(ErrorCode::timeout)) return {};
            return std::unexpected(n.error());
        }
        if (*n == 0) return {};
        const std::string_view got(buf, *n);
        // Once the parser has failed it is not fed again; the plain search takes over, starting
        // with the chunk that failed.
        if (!lenient && !parser_->feed(got)) lenient = true;
        if (lenient) {
            rawTail.append(got);
            if (containsStreamEnd(rawTail)) return {};
            // Keeps memory bounded but leaves 1024 bytes, so a closing tag split between two reads
            // is still found: of 70000 bytes, 68976 go.
            if (rawTail.size() > 64 * 1024) rawTail.erase(0, rawTail.size() - 1024);
        }
    }
}

Result<void> Client::Close() {
    {
        std::lock_guard lock(closeMutex_);
        // A second call returns at once and does not wait for the first to finish.
        if (closing_) return {};
        closing_ = true;
    }
    shutdown_ = true;
    if (pingThread_.joinable()) {
        // pinger is only told to stop; the join is left to the destructor.
        pingThread_.request_stop();
        pingCv_.notify_all();
    }
    // No connection exists when dialling or the TLS handshake failed.
    if (!conn_) return {};
    (void)writeAfterHeld("</stream:stream>\n", Deadline::after(kWriteTimeout), &abort_);
    // Whatever the server does, the socket goes after 10 s.
    deadman_ = std::jthread([this](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is always false, so only a stop request or the time limit ends the wait.
        // On the limit the shutdown also frees a drain that is still reading.
        if (!cv.wait_for(lock, st, kCloseWait, [] { return false; }) && !st.stop_requested()) conn_->shutdown();
    });
    wake_.trigger();  // a Recv blocked in a read lets go of the read lock
    Result<void> result;
    {
        // Waits for a running Recv to let go, so that parser and socket have one reader at a time.
        std::lock_guard lock(nextMutex_);
        // One second more than the deadman thread allows, so the socket's shutdown comes before
        // this deadline.
        if (parser_ && !streamEnded_) result = drain(Deadline::after(kCloseWait + 1s));
    }
    conn_->shutdown();
    deadman_.request_stop();
    return result;
}

// ---------------------------------------------------------------------------------------------
// Writing

Result<void> Client::writeAfterHeld(std::string_view text, Deadline deadline, const Interrupt* interrupt) {
    // Held through the whole write, so stanzas from different threads cannot mix on the wire.
    std::lock_guard lock(writeMutex_);
    if (held_.empty()) return text.empty() ? Result<void>() : conn_->write(text, deadline, interrupt);
    // Held text and new text leave in one write, the older first, and the buffer is empty again
    // afterwards.
    std::string out = std::exchange(held_, {});
    out.append(text);
    return conn_->write(out, deadline, interrupt);
}

void Client::releaseHeld() {
    // The exchange lets only the first call after a returned stanza go on, and SendSoon stops
    // holding from then on.
    if (!holding_.exchange(false)) return;
    {
        // This lock is released before write(""), which takes the same mutex again to send what is
        // held.
        std::lock_guard lock(writeMutex_);
        if (held_.empty()) return;
    }
    (void)write("");
}

Result<void> Client::write(std::string_view text, Deadline deadline, const Interrupt* interrupt) {
    if (!conn_) return fail("write: not connected");
    auto r = writeAfterHeld(text, deadline, interrupt);
    if (!r) {
        // Part of a stanza may be on the wire: the stream cannot be trusted after this.
        conn_->shutdown();
        return std::unexpected(r.error());
    }
    return {};
}

Result<void> Client::write(std::string_view text) { return write(text, Deadline::after(kWriteTimeout), &abort_); }

Result<std::string> Client::line(std::string_view stanza) const {
    std::string text;
    text.reserve(stanza.size() + 1);
    text.append(stanza).push_back('\n');
    const std::size_t limit = limitMaxBytes_.load();
    // The newline counts too: with a limit of 1000 bytes, a stanza of 999 still passes. A limit of
    // 0 turns the check off.
    if (limit > 0 && text.size() > limit) {
        return failf("stanza size ({} bytes) exceeds server limit ({} bytes)", text.size(), limit);
    }
    return text;
}

Result<std::size_t> Client::SendOrg(std::string_view stanza) {
    VELKIN_TRY(text, line(stanza));
    if (auto r = write(text); !r) return std::unexpected(r.error());
    return text.size();
}

Result<std::size_t> Client::SendSoon(std::string_view stanza) {
    // More than this much held goes out at once with the stanza that would pass it.
    constexpr std::size_t heldAtMost = 64 * 1024;
    VELKIN_TRY(text, line(stanza));
    // Only the thread that took the last stanza from Recv may hold text, because its return to
    // reading is what sends it. Other threads write directly.
    if (conn_ && holding_ && reader_.load() == std::this_thread::get_id()) {
        std::lock_guard lock(writeMutex_);
        // Text that would pass the limit falls through to write, which sends the held part first,
        // so the order stays. A size returned from here means queued and not yet written; if the
        // later write fails, it shuts the connection.
        if (held_.size() + text.size() <= heldAtMost) {
            held_.append(text);
            return text.size();
        }
    }
    if (auto r = write(text); !r) return std::unexpected(r.error());
    return text.size();
}

Result<void> Client::Roster() {
    XmlWriter w;
    w.open("iq", {{"from", jid_}, {"type", "get"}, {"id", "roster1"}});
    w.empty("query", {{"xmlns", ns::roster}});
    w.close();
    w.raw("\n");
    (void)write(w.take());
    // A failed write is not reported here, but it has shut the connection, so the reader will meet
    // it.
    return {};
}

namespace {

Result<std::string> historyElement(Client::History history, int value, const std::optional<Time>& time) {
    switch (history) {
        // The empty string tells JoinMUC to send its short form without a history element.
        case Client::History::none: return std::string();
        case Client::History::maxChars: return XmlWriter::emptyElement("history", {{"maxchars", value}});
        case Client::History::maxStanzas: return XmlWriter::emptyElement("history", {{"maxstanzas", value}});
        case Client::History::seconds: return XmlWriter::emptyElement("history", {{"seconds", value}});
        case Client::History::since:
            // A start time is required for this choice; without one the call fails before anything
            // is sent.
            if (!time) break;
            return XmlWriter::emptyElement("history", {{"since", time->rfc3339()}});
    }
    return fail("unknown history option");
}

}  // namespace

Result<std::size_t> Client::JoinMUC(std::string_view room, std::string_view nick, History option, int value,
                                    std::optional<Time> time) {
    auto history = historyElement(option, value, time);
    if (!history) return std::unexpected(history.error());
    XmlWriter w;
    // An empty nick is replaced by our own JID as the last part of the room address.
    w.open("presence", {{"to", std::string(room) + "/" + std::string(nick.empty() ? std::string_view(jid_) : nick)}});
    if (history->empty()) {
        // A join without history asks with the spelling servers have always had from us.
        w.raw(fmt::format("<x xmlns='{}' />", ns::muc));
    } else {
        w.open("x", {{"xmlns", ns::muc}}).raw(*history).close();
    }
    w.close();
    w.raw("\n");
    const std::string text = w.take();
    if (auto r = write(text); !r) return std::unexpected(r.error());
    return text.size();
}

Result<std::size_t> Client::JoinProtectedMUC(std::string_view room, std::string_view nick, std::string_view password,
                                             History option, int value, std::optional<Time> time) {
    auto history = historyElement(option, value, time);
    if (!history) return std::unexpected(history.error());
    XmlWriter w;
    w.open("presence", {{"to", std::string(room) + "/" + std::string(nick.empty() ? std::string_view(jid_) : nick)}});
    // An empty history simply adds nothing after the password, so no separate form is needed.
    w.open("x", {{"xmlns", ns::muc}}).element("password", password).raw(*history).close();
    w.close();
    w.raw("\n");
    const std::string text = w.take();
    if (auto r = write(text); !r) return std::unexpected(r.error());
    return text.size();
}

Result<void> Client::SendResultPing(std::string_view id, std::string_view to) {
    // A ping from the server itself may come without a sender; then the answer has no `to`.
    XmlWriter w;
    w.empty("iq", {{"type", "result"}, {"to", to, XmlWriter::Omit::whenEmpty}, {"id", id}});
    w.raw("\n");
    return write(w.take());
}

Result<std::string> Client::ErrorServiceUnavailable(std::string_view ns, std::string_view node, const IQ& request) {
    std::string payload = fmt::format("<query xmlns='{}' ", xmlEscape(ns));
    payload += node.empty() ? std::string("/>") : fmt::format("node='{}' />", xmlEscape(node));
    payload += fmt::format("<error type='cancel'><service-unavailable xmlns='{}' /></error>", xmpp::ns::stanzas);
    // From and To change places, so the refusal goes back to the sender, and the unchanged id lets
    // it match the answer to its request.
    return RawInformation(request.To, request.From, request.ID, "error", payload);
}

Result<std::string> Client::RawInformation(std::string_view from, std::string_view to, std::string_view id,
                                           std::string_view type, std::string_view payload) {
    // Attribute values go out in double quotes; empty addresses are left out rather than sent
    // as empty JIDs.
    XmlWriter w(XmlQuote::double_);
    w.open("iq", {{"from", from, XmlWriter::Omit::whenEmpty},
                  {"to", to, XmlWriter::Omit::whenEmpty},
                  {"id", id},
                  {"type", type}});
    // Written as it stands, so the caller must pass well-formed XML that is already escaped.
    w.raw(payload);
    w.close();
    w.raw("\n");
    const std::string text = w.take();
    auto r = write(text);
    if (!r) return std::unexpected(r.error());
    return std::string(id);
}

// ---------------------------------------------------------------------------------------------
// Keep-alive

void Client::endStream() {
    // Unlike Close, this does not wait for the server's closing tag; shutting the socket is what
    // frees a blocked Recv. endReason_ must be set before the call, or Recv would report only the
    // read error.
    shutdown_ = true;
    (void)writeAfterHeld("</stream:stream>\n", Deadline::after(2s), &abort_);
    conn_->shutdown();
}

void Client::pinger(std::stop_token stop) {
    Clock& clk = clock();
    std::unique_lock lock(pingMutex_);
    while (!stop.stop_requested()) {
        // Worked out anew each round: with a period of 20 s and the last element at second 100,
        // the thread wakes at 120; if another arrived at 115, it then waits until 135.
        const SteadyTime due = lastReceived_ + pingPeriod_;
        if (clk.monotonic() < due) {
            // Woken only by a stop; elements that arrive meanwhile just move the next due time.
            clk.waitUntil(lock, pingCv_, due, stop, [] { return false; });
            continue;
        }
        // The id and the cleared flag are in place before the ping is written, so even an
        // immediate answer is recognised.
        pingID_ = getUUID();
        pingAnswered_ = false;
        const std::string id = pingID_;
        // Released for the write because Recv takes this mutex for every element; a slow write
        // would otherwise stall the reader.
        lock.unlock();
        XmlWriter ping;
        ping.open("iq", {{"from", jid_}, {"to", domain_}, {"id", id}, {"type", "get"}});
        ping.empty("ping", {{"xmlns", ns::ping}});
        ping.close();
        ping.raw("\n");
        auto w = write(ping.take());
        lock.lock();
        if (!w) {
            endReason_ = "keep-alive ping could not be sent: " + w.error().message();
            lock.unlock();
            endStream();
            return;
        }
        // If the answer came before this wait began, the predicate is true at once. Other traffic
        // does not satisfy it, only the result with this id.
        const bool answered = clk.waitUntil(lock, pingCv_, clk.monotonic() + pingTimeout_, stop,
                                            [&] { return pingAnswered_ && pingID_ == id; });
        // Checked before the answer, so that an ordinary Close is not recorded as a missing ping
        // reply.
        if (stop.stop_requested()) return;
        if (!answered) {
            endReason_ = fmt::format("no answer to keep-alive ping within {} ms", pingTimeout_.count());
            lock.unlock();
            endStream();
            return;
        }
    }
}

}  // namespace velkin::xmpp
