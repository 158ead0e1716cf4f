// In-band registration on a stream of its own: dial (the server setting, else SRV records,
// then the domain), TLS at once or by STARTTLS (the clear only to a loopback address), the
// form, and the name and password. Nothing outlives the call.
#include "accounts/register.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "accounts/certs.h"
#include "platform/dns.h"
#include "platform/tls.h"
#include "platform/utf8.h"
#include "platform/xml_stream.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

// Caps the lookup and connect of one target together, so that one dead SRV host cannot use up the
// 40 seconds of the whole registration and later targets still get a turn.
constexpr std::chrono::seconds dialLimit{10};

// Shared by the reads in RegStream, which replace the low-level cause with one of these sentences
// because the text reaches the user.
constexpr std::string_view msgNotXMPP = "the server didn't answer like an XMPP server";
constexpr std::string_view msgClosed = "the server closed the connection";

// True for empty text too, so registerAccount tests for emptiness beside it. A space, slash, at
// sign, angle bracket, ampersand or quote makes it false: "x.org/a" is refused as a domain.
bool hasNoneOf(std::string_view text) { return text.find_first_of(" /@<>&'\"") == std::string_view::npos; }

// Returns -1 for a character that is no hex digit, which percentDecode turns into a refusal.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in one pass, so a '%' that comes out of an escape is not read again. One malformed
// escape refuses the whole text rather than being kept as it stands.
std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // An escape needs two characters after the '%'. For "%4", i + 2 is 2 and equals the size,
        // so it is refused; "%41" has size 3 and gives 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The token of an https link's path after "/join/"; nullopt when the link has none.
std::optional<std::string> joinToken(std::string_view url) {
    const auto scheme = url.find("://");
    std::string_view rest = url.substr(scheme + 3);
    const auto pathAt = rest.find('/');
    if (pathAt == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, pathAt);
    if (authority.empty() || authority.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    std::string_view path = rest.substr(pathAt);
    // The query and fragment are cut off before decoding, so an encoded "%3F" stays part of the
    // path and doesn't end it.
    path = path.substr(0, path.find_first_of("?#"));
    auto decoded = percentDecode(path);
    if (!decoded) return std::nullopt;
    const auto join = decoded->find("/join/");
    if (join == std::string::npos) return std::nullopt;
    // Skips the six characters of "/join/". The token is a view into decoded and is copied on
    // return. A further segment stays in it: "/join/TOKEN123/more" gives "TOKEN123/more", which
    // the caller's token check then refuses for its slash.
    std::string_view token = std::string_view(*decoded).substr(join + 6);
    while (token.starts_with('/')) token.remove_prefix(1);
    while (token.ends_with('/')) token.remove_suffix(1);
    return std::string(token);
}

// Looks at the connected peer's address and not at the name that was dialled, since a name can
// resolve to another machine. A failed getpeername counts as not loopback, which leads
// registerAccount to refuse the clear.
bool loopbackPeer(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    if (peer.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
        // A dual-stack socket may show an IPv4 peer as ::ffff:127.0.0.1. The IPv4 address then
        // fills bytes 12 to 15, so byte 12 is tested.
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// The registration stream: one parser per stream start, reading under the call's deadline.
class RegStream {
public:
    // Takes ownership of the connection but only borrows the interrupt, which must outlive this
    // object. The parser is made by open(), so open() has to come before next() and exchange().
    RegStream(std::unique_ptr<ByteStream> conn, Deadline deadline, const Interrupt* interrupt)
        : conn_(std::move(conn)), deadline_(deadline), interrupt_(interrupt) {}
    // The connection is null after release(), when the socket lives on under TLS and must not be
    // shut down here.
    ~RegStream() {
        if (conn_) conn_->shutdown();
    }

    Result<void> write(std::string_view bytes) { return conn_->write(bytes, deadline_, interrupt_); }

    // The next event of the stream; a read failure or the end is an error.
    Result<XmlStreamEvent> next() {
        for (;;) {
            // Queued events go out before the socket is read again. One read can carry both the
            // stream header and the features, and a further read would then wait for bytes the
            // server has no reason to send.
            if (auto e = parser_->pop()) return std::move(*e);
            char buffer[8192];
            VELKIN_TRY(n, conn_->read(buffer, sizeof buffer, deadline_, interrupt_));
            if (n == 0) return fail("EOF");
            VELKIN_TRY_VOID(parser_->feed(std::string_view(buffer, n)));
        }
    }

    // Writes the stream header and reads up to the features.
    Result<XmlDocument> open(std::string_view domain) {
        // Each stream start is a new XML document, so it needs a parser with no state left from an
        // earlier one.
        parser_ = std::make_unique<XmlStreamParser>();
        // The stream's start tag stays open for the whole exchange.
        XmlWriter header;
        header.raw("<?xml version='1.0'?>");
        header.open("stream:stream",
                    {{"to", domain}, {"xmlns", xmpp::ns::client}, {"xmlns:stream", xmpp::ns::stream}, {"version", "1.0"}});
        VELKIN_TRY_VOID(write(header.str()));
        auto start = next();
        // A read error, malformed XML or a different root element all end in the same message
        // here; the cause from next() is dropped.
        if (!start || start->kind != XmlStreamEvent::Kind::streamStart || start->name.local != "stream")
            return fail(std::string(msgNotXMPP));
        auto features = next();
        if (!features || features->kind != XmlStreamEvent::Kind::element) return fail(std::string(msgClosed));
        // A server may open the stream and then send a stream error where the features would be,
        // for instance for a domain it doesn't serve.
        if (features->element.root.name.local == "error") return fail("the server refused the connection (is the address right?)");
        return std::move(features->element);
    }

    // Sends one iq and waits for the reply with the same id. The payload goes in raw, so the
    // caller must have escaped it. An error reply is still a successful Result: the caller has to
    // look at its type.
    Result<regIQ> exchange(std::string_view type, std::string_view id, std::string_view payload) {
        VELKIN_TRY_VOID(write(XmlWriter().open("iq", {{"type", type}, {"id", id}}).raw(payload).close().take()));
        for (;;) {
            auto e = next();
            if (!e || e->kind != XmlStreamEvent::Kind::element) return fail(std::string(msgClosed));
            const XmlNode& root = e->element.root;
            // Stanzas with another name or id are skipped. The loop still ends, because next()
            // fails once the deadline passes or the connection closes.
            if (root.name.local == "iq" && root.attr("id") == id) return decodeRegIQ(root);
        }
    }

    // Hands the connection over for the TLS handshake and leaves this object without one; write()
    // and next() must not be called afterwards.
    std::unique_ptr<ByteStream> release() { return std::move(conn_); }

private:
    std::unique_ptr<ByteStream> conn_;
    std::unique_ptr<XmlStreamParser> parser_;
    Deadline deadline_;
    const Interrupt* interrupt_;
};

struct Dialled {
    std::unique_ptr<TcpSocket> socket;
    bool directTLS = false;
};

Result<Dialled> dialRegistration(const RegistrationRequest& r, std::string_view domain, Deadline deadline,
                                 const Interrupt* interrupt) {
    // The comparison is exact, as in registrationTargets, so "TLS" in capitals means STARTTLS. The
    // two have to agree, or SRV records of one kind would be dialled in the other mode.
    const bool direct = r.security == "tls";
    std::vector<SrvTarget> srv;
    if (trimSpace(r.server).empty()) {
        // Only asked when no server is set. A failed lookup is not an error: srv stays empty and
        // the domain itself is dialled.
        auto records = lookupSrv(direct ? "xmpps-client" : "xmpp-client", "tcp", domain, deadline, interrupt);
        if (records) {
            for (const auto& rec : *records) {
                std::string target = rec.target;
                // DNS may write absolute names with a closing dot; "a.example." becomes
                // "a.example" before it is joined to a port.
                if (target.ends_with('.')) target.pop_back();
                srv.push_back({target, rec.port});
            }
        }
    }
    Error last("no address to dial");
    for (const auto& target : registrationTargets(domain, r.server, r.security, srv)) {
        // The limit starts anew for each target and never passes the overall deadline. If
        // resolving takes 4 seconds, connecting has 6 left; with 3 seconds of the registration
        // left, both must fit into those 3.
        const Deadline each = deadline.sooner(Deadline::after(dialLimit));
        auto hp = parseHostPort(target.hostPort);
        if (!hp) {
            last = hp.error();
            continue;
        }
        auto addresses = resolveHost(hp->host, hp->port, each, interrupt);
        if (!addresses) {
            last = wrap(addresses.error(), "dial tcp " + hp->text());
            continue;
        }
        auto sock = TcpSocket::connect(*addresses, each, interrupt);
        if (!sock) {
            last = sock.error();
            continue;
        }
        return Dialled{std::make_unique<TcpSocket>(std::move(*sock)), target.directTLS};
    }
    // Only the last target's failure is reported. Without a server setting that is the domain
    // itself, which is tried after the SRV targets.
    return failf("couldn't reach {}: {}", domain, last.message());
}

}  // namespace

// Accepts 6 to 64 ASCII letters, digits, '_' and '-'. The ranges are spelled out so that the
// locale has no say. Empty text fails on length, and parseAccountInvite relies on that for links
// that gave no token.
bool validInviteToken(std::string_view token) {
    if (token.size() < 6 || token.size() > 64) return false;
    for (char c : token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Result<AccountInvite> parseAccountInvite(std::string_view textIn) {
    const std::string_view text = trimSpace(textIn);
    if (text.empty()) return AccountInvite{};
    // Tried before the URI and link forms, which cannot pass as tokens because of their ':'. A
    // bare token names no server, so the domain stays empty.
    if (validInviteToken(text)) return AccountInvite{std::string(text), ""};
    const std::string lower = toLower(text);
    std::string token, domain;
    if (lower.starts_with("xmpp:")) {
        // Slices the original text, not the lower-cased copy, because the case of a token must be
        // kept.
        std::string_view rest = text.substr(5);
        if (rest.starts_with("//")) rest.remove_prefix(2);
        const auto q = rest.find('?');
        const std::string_view address = rest.substr(0, q);
        const std::string_view params = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
        const auto at = address.rfind('@');
        domain = toLower(trimSpace(at == std::string_view::npos ? address : address.substr(at + 1)));
        std::size_t start = 0;
        // Parameters are split at ';' or '&', and the last preauth wins. With a trailing separator
        // start equals the size, which gives one empty parameter and then the break. Values are
        // not percent-decoded, so one with a '%' fails the token check.
        while (start <= params.size()) {
            const auto end = params.find_first_of(";&", start);
            const std::string_view param = params.substr(start, end == std::string_view::npos ? end : end - start);
            const auto eq = param.find('=');
            if (eq != std::string_view::npos && equalFold(param.substr(0, eq), "preauth")) {
                token = std::string(param.substr(eq + 1));
            }
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    } else if (lower.starts_with("http://") || lower.starts_with("https://")) {
        if (auto t = joinToken(text)) token = *t;
    }
    // The one exit for unusable input: unknown text, a link without "/join/" and a URI without
    // preauth all arrive here with an empty token.
    if (!validInviteToken(token)) return fail("that doesn't look like an invitation: paste the link or code you were sent");
    return AccountInvite{token, domain};
}

std::pair<std::string, std::string> regIQ::condition() const {
    if (!hasError) return {};
    std::string name;
    for (const auto& child : errorChildren) {
        if (child != "text") {
            name = child;
            break;
        }
    }
    return {name, std::string(trimSpace(errorText))};
}

// Copies what is needed out of the node, so the result outlives the parsed document. Nothing fails
// here: absent parts leave the defaults, and the caller decides what a missing query means.
regIQ decodeRegIQ(const XmlNode& iq) {
    regIQ r;
    r.type = iq.attr("type");
    r.id = iq.attr("id");
    if (const XmlNode* error = iq.child("error")) {
        r.hasError = true;
        for (const auto& c : error->children) r.errorChildren.push_back(c.name.local);
        if (const XmlNode* text = error->child(xmpp::ns::stanzas, "text")) r.errorText = text->text;
    }
    if (const XmlNode* query = iq.child(xmpp::ns::registration, "query")) {
        r.hasQuery = true;
        r.instructions = query->childText("instructions");
        // These flags come from the plain children of the query, not from the data form. A form
        // that has the fields while the query lacks them leaves the flags false, and
        // registerAccount then refuses.
        r.username = query->child("username") != nullptr;
        r.password = query->child("password") != nullptr;
        r.registered = query->child("registered") != nullptr;
        if (const XmlNode* form = query->child(xmpp::ns::dataForms, "x")) {
            r.form = true;
            for (const auto& field : form->children) {
                if (field.name.local != "field") continue;
                const std::string_view var = field.attr("var");
                const bool required = field.child("required") != nullptr;
                // Servers often mirror the plain fields in a form. Required username, password and
                // FORM_TYPE fields thus ask nothing new, while a required email does; an optional
                // one doesn't.
                const bool known = var == "username" || var == "password" || var == "FORM_TYPE";
                // Media (a picture to read) or any other required answer is more than we ask.
                if ((required && !known) || field.child("media") != nullptr) r.formAsksMore = true;
            }
        }
    }
    return r;
}

// Only "forbidden" depends on the token: with one sent, the invitation was refused; without one,
// an invitation is needed. Conditions not listed fall through to the server's own text, or to the
// condition's name if it gave none.
Error regError(const regIQ& reply, TokenSent token) {
    const auto [condition, text] = reply.condition();
    if (condition == "conflict") return Error("that user name is taken: choose another");
    if (condition == "forbidden") {
        return Error(token == TokenSent::yes
                         ? "the server doesn't accept that invitation: it may have been used already or have expired. "
                           "Ask for a new one"
                         : "this server needs an invitation to make an account: paste the link or code you were sent");
    }
    if (condition == "bad-request" || condition == "not-acceptable") {
        return Error(text.empty() ? "the server won't take that name or password" : "the server won't take that: " + text);
    }
    if (condition == "not-allowed" || condition == "service-unavailable") return Error("this server isn't taking new accounts");
    if (condition == "resource-constraint") return Error("too many attempts from this address: try again later");
    if (condition == "registration-required") return Error("this server doesn't let strangers make accounts here");
    return Error(text.empty() ? "the server refused (" + condition + ")" : "the server refused: " + text);
}

std::vector<RegTarget> registrationTargets(std::string_view domain, std::string_view serverIn,
                                           std::string_view security, const std::vector<SrvTarget>& srv) {
    const bool direct = security == "tls";
    const std::string port = direct ? "5223" : "5222";
    auto bracketed = [](std::string host) {
        return host.find(':') != std::string::npos ? "[" + host + "]" : host;
    };
    const std::string_view server = trimSpace(serverIn);
    if (!server.empty()) {
        // A setting with a port is used as it stands. Otherwise brackets are stripped and put
        // back, so "::1" and "[::1]" both become "[::1]:5222", or port 5223 with direct TLS.
        if (parseHostPort(server)) return {{std::string(server), direct}};
        std::string host(server);
        if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
        return {{bracketed(host) + ":" + port, direct}};
    }
    std::vector<RegTarget> out;
    for (const auto& r : srv) out.push_back({bracketed(r.target) + ":" + std::to_string(r.port), direct});
    // The domain on the default port comes last, so it is dialled only after the SRV targets have
    // failed, or alone when there are none.
    out.push_back({std::string(domain) + ":" + port, direct});
    return out;
}

// Follows the same precedence as registerAccount: the typed domain first, then the invitation's.
// It is meant for an accepted request; with an unreadable invitation and no domain the result ends
// in a bare "@".
std::string registeredAddress(const RegistrationRequest& request) {
    std::string domain = toLower(trimSpace(request.domain));
    if (domain.empty()) {
        if (auto invite = parseAccountInvite(request.invite)) domain = invite->domain;
    }
    return toLower(trimSpace(request.username)) + "@" + domain;
}

// Checks the input, dials, secures the stream, reads the form, presents the invitation, and only
// then sends the name and password. The steps before that last one can end the attempt without the
// password having left.
Result<void> registerAccount(const RegistrationRequest& request, std::stop_token stop) {
    std::string domain = toLower(trimSpace(request.domain));
    const std::string user = toLower(trimSpace(request.username));
    // Parsed even when a domain was typed, so a mistyped invitation is reported and not silently
    // ignored.
    VELKIN_TRY(invite, parseAccountInvite(request.invite));
    if (domain.empty()) domain = invite.domain;
    if (domain.empty() || !hasNoneOf(domain)) return fail("which server? Give its address, such as example.org");
    if (user.empty() || !hasNoneOf(user)) return fail("choose a user name (letters, digits and . _ -)");
    if (request.password.empty()) return fail("choose a password");

    Interrupt interrupt;
    // Runs at once if stop was already requested. It is declared after the interrupt and so
    // destroyed before it; its destructor waits for a callback running on another thread, which
    // therefore never touches a dead interrupt.
    std::stop_callback onStop(stop, [&] { interrupt.trigger(); });
    const Deadline deadline = Deadline::after(registrationLimit);
    std::optional<CertProblem> problem;
    // Built for the domain, not for the host that SRV or the server setting named. The callback
    // fills problem during the handshake, and secure reads it to tell a certificate failure from
    // other ones.
    const TlsConfig tls = tlsConfigFor(domain, request.caCert, {}, [&](const CertProblem& p) { problem = p; });

    VELKIN_TRY(dialled, dialRegistration(request, domain, deadline, &interrupt));
    // Must be read here, because the socket is moved away below and dialled.socket is null from
    // then on.
    const bool loopback = loopbackPeer(dialled.socket->fd());

    // Used both for direct TLS and after STARTTLS. It consumes the socket even when the handshake
    // fails, so there is no going back to the clear.
    auto secure = [&](std::unique_ptr<TcpSocket> socket) -> Result<std::unique_ptr<ByteStream>> {
        auto stream = TlsStream::handshake(std::move(socket), tls, deadline, &interrupt);
        if (stream) return std::unique_ptr<ByteStream>(std::move(*stream));
        if (problem) {
            std::string reason = problem->Reason;
            if (reason.ends_with('.')) reason.pop_back();
            return failf(
                "the server's certificate isn't trusted ({}) — if it is a private server, paste its certificate "
                "authority under Advanced",
                reason);
        }
        return failf("couldn't make a secure connection: {}", stream.error().message());
    };

    std::unique_ptr<RegStream> s;
    if (dialled.directTLS) {
        VELKIN_TRY(conn, secure(std::move(dialled.socket)));
        s = std::make_unique<RegStream>(std::move(conn), deadline, &interrupt);
    } else {
        s = std::make_unique<RegStream>(std::move(dialled.socket), deadline, &interrupt);
    }
    auto features = s->open(domain);
    if (!features) return std::unexpected(features.error());

    if (!dialled.directTLS) {
        if (features->root.child(xmpp::ns::tls, "starttls")) {
            VELKIN_TRY_VOID(s->write(XmlWriter::emptyElement("starttls", {{"xmlns", xmpp::ns::tls}})));
            auto answer = s->next();
            if (!answer || answer->kind != XmlStreamEvent::Kind::element ||
                answer->element.root.name.local != "proceed")
                return fail("the server wouldn't start an encrypted connection");
            std::unique_ptr<ByteStream> plain = s->release();
            // The plain stream is a TcpSocket: it was made above from one.
            std::unique_ptr<TcpSocket> socket(static_cast<TcpSocket*>(plain.release()));
            // The old RegStream is replaced together with its parser, so clear bytes that came
            // after "proceed" are never read as part of the encrypted stream.
            VELKIN_TRY(conn, secure(std::move(socket)));
            s = std::make_unique<RegStream>(std::move(conn), deadline, &interrupt);
            // The features read in the clear are thrown away. Those sent under TLS may differ, and
            // the register check below has to use them.
            features = s->open(domain);
            if (!features) return std::unexpected(features.error());
        } else if (!loopback) {
            return fail("the server doesn't offer an encrypted connection, so the password would be sent in the clear");
        }
    }
    if (!features->root.child(xmpp::ns::registrationFeature, "register")) {
        return fail(
            "this server isn't taking new accounts here (it may need an invitation from its administrator, or you "
            "can make the account on its web page)");
    }

    const TokenSent sent = invite.token.empty() ? TokenSent::no : TokenSent::yes;
    // The fixed ids need only differ within this stream: exchange() matches replies by them.
    VELKIN_TRY(form, s->exchange("get", "g1", XmlWriter::emptyElement("query", {{"xmlns", xmpp::ns::registration}})));
    if (form.type == "error") return std::unexpected(regError(form, sent));
    // The gate before any credentials are sent. A form that marks the user as registered, lacks a
    // field or wants more cannot be answered with just a name and a password.
    if (!form.hasQuery || !form.username || !form.password || form.registered || form.formAsksMore) {
        return fail(
            "this server asks for more than a name and a password (a picture to read, perhaps): make the account on "
            "the server's web page, then add it here");
    }
    if (sent == TokenSent::yes) {
        // Servers that follow the onboarding protocol take the token in an iq of its own
        // before the registration; a refusal there is the invitation's refusal.
        VELKIN_TRY(checked, s->exchange("set", "p1", XmlWriter::emptyElement("preauth", {{"xmlns", xmpp::ns::preAuth}, {"token", invite.token}})));
        if (checked.type == "error") {
            const auto [condition, text] = checked.condition();
            // A server that does not know the separate form still reads the token below.
            if (condition != "service-unavailable" && condition != "feature-not-implemented" &&
                condition != "bad-request")
                return std::unexpected(regError(checked, sent));
        }
    }
    XmlWriter payload;
    payload.open("query", {{"xmlns", xmpp::ns::registration}});
    payload.element("username", user).element("password", request.password);
    payload.close();
    // The token goes beside the query inside the same iq, not within it. The writer has closed the
    // query by now, so the order of these calls decides the nesting.
    if (sent == TokenSent::yes) payload.empty("preauth", {{"xmlns", xmpp::ns::preAuth}, {"token", invite.token}});
    // The result is kept and checked only after the closing tag is written, so the stream is ended
    // politely on failure too. That write's own outcome changes nothing.
    auto done = s->exchange("set", "s1", payload.take());
    (void)s->write("</stream:stream>");
    if (!done) return std::unexpected(done.error());
    if (done->type == "error") return std::unexpected(regError(*done, sent));
    return {};
}

}  // namespace velkin
