/*
 * Plays the server side of an XMPP login over a real loopback socket, so that a client can be
 * tested against scripted answers. An accept thread wraps one connection at a time in a FakePeer,
 * starts TLS on it if direct TLS is asked for, and runs the script on that same thread. The peer
 * reads bytes from plain TCP or TLS, feeds them to an XML stream parser and hands events back to
 * the script. serveLogin is a ready script body: stream header, features, optional STARTTLS, SASL
 * or SASL2, bind, then first presence. It recomputes the SCRAM and channel binding values itself
 * and records what the client sent.
 */
#include "fake_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/encoding.h"
#include "platform/net.h"

namespace velkin::testing {

namespace {

std::string b64(std::string_view s) { return base64Encode(asBytes(s)); }
// Bad base64 becomes a marker text instead of an error, so callers need no extra branch. The
// marker starts with byte 1, so it cannot equal a PLAIN message, which starts with a NUL, nor a
// gs2 header.
std::string unb64(std::string_view s) {
    auto r = base64Decode(s);
    return r ? std::string(asText(*r)) : std::string("\x01invalid");
}

std::string pemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data;
    const long n = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO, so the text must be copied before
    // BIO_free.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pemOf(X509* x) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// Builds a self-signed certificate for localhost with a fresh key of the given kind. The key kind
// also fixes the signature digest, and endPointHash relies on that pairing: SHA-256 for both RSA
// kinds, SHA-384 for P-384. Changing a digest here means changing it there too.
TestCert makeCert(KeyKind kind) {
    EVP_PKEY* key = nullptr;
    switch (kind) {
        case KeyKind::rsaSha256: key = EVP_RSA_gen(2048); break;
        case KeyKind::rsaPss: {
            // A key restricted to PSS is its own key type in OpenSSL, so it goes through a keygen
            // context by name; EVP_RSA_gen would give an ordinary RSA key.
            EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
            EVP_PKEY_keygen_init(kctx);
            EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 2048);
            EVP_PKEY_keygen(kctx, &key);
            EVP_PKEY_CTX_free(kctx);
            break;
        }
        case KeyKind::ecdsaP384: key = EVP_EC_gen("P-384"); break;
        case KeyKind::ed25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    }
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which is needed to carry the
    // extension added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(time(nullptr)));
    // Offsets are in seconds from now. Starting an hour back tolerates small clock differences,
    // and 86400 ends validity after one day, so a certificate lives long enough for a test run but
    // not for storage.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject because the certificate signs itself. Everything that goes into the
    // certificate has to be set before the signing switch, since the signature covers it.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // Both names are listed so that a client may check the certificate against the host name or
    // the loopback address. X509_add_ext stores a copy, hence the free right after it.
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    switch (kind) {
        case KeyKind::rsaSha256: X509_sign(x, key, EVP_sha256()); break;
        case KeyKind::ecdsaP384: X509_sign(x, key, EVP_sha384()); break;
        // Ed25519 hashes internally, so OpenSSL requires a null digest here.
        case KeyKind::ed25519: X509_sign(x, key, nullptr); break;
        // X509_sign offers no way to pick the padding, so PSS is set on a signing context, which
        // X509_sign_ctx then uses. The pctx belongs to md and is released with it.
        case KeyKind::rsaPss: {
            EVP_MD_CTX* md = EVP_MD_CTX_new();
            EVP_PKEY_CTX* pctx = nullptr;
            EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key);
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
            X509_sign_ctx(x, md);
            EVP_MD_CTX_free(md);
            break;
        }
    }
    TestCert out{pemOf(x), pemOf(key)};
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

// The output is as long as the digest, for example 32 bytes for SHA-256, which is the length SCRAM
// expects of its salted password.
std::string pbkdf2(const EVP_MD* md, std::string_view password, std::string_view salt, int iterations) {
    std::string out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations, md,
                      static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// Matching by prefix lets the -PLUS variants share a digest: "SCRAM-SHA-256-PLUS" gives SHA-256.
// Null tells serveLogin that the mechanism is not a SCRAM one it knows, and it goes on to try the
// others.
const EVP_MD* mdFor(std::string_view mechanism) {
    if (mechanism.starts_with("SCRAM-SHA-1")) return EVP_sha1();
    if (mechanism.starts_with("SCRAM-SHA-256")) return EVP_sha256();
    if (mechanism.starts_with("SCRAM-SHA-512")) return EVP_sha512();
    return nullptr;
}

// Finds one field in a comma-separated SCRAM message. With "c=biws,r=abc" and key "r", the first
// part is passed over and "abc" is returned. Only the '=' right after the key is a separator, so
// base64 padding in the value survives. A missing field and an empty one both give an empty
// string.
std::string attrValue(std::string_view message, std::string_view key) {
    std::size_t start = 0;
    while (start <= message.size()) {
        const std::size_t comma = message.find(',', start);
        const std::string_view part = message.substr(start, comma - start);
        if (part.starts_with(key) && part.size() > key.size() && part[key.size()] == '=')
            return std::string(part.substr(key.size() + 1));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return {};
}

}  // namespace

// Makes each kind once per process and returns the same object after that. The lock is held during
// key generation, so two threads asking at once still get one certificate. References stay valid
// because map nodes do not move, and endPointHash compares their addresses.
const TestCert& testCert(KeyKind kind) {
    static std::mutex mutex;
    static std::map<KeyKind, TestCert> made;
    std::lock_guard lock(mutex);
    auto it = made.find(kind);
    if (it == made.end()) it = made.emplace(kind, makeCert(kind)).first;
    return it->second;
}

// ---------------------------------------------------------------------------------------------

FakePeer::FakePeer(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {
    parser_ = std::make_unique<XmlStreamParser>();
}

// The TLS session does not own the descriptor, so it is closed separately, after the session is
// freed. No close_notify is sent here, so a TLS client sees the TCP connection simply end.
FakePeer::~FakePeer() {
    if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    ::close(fd_);
}

// Write errors are dropped rather than reported; a script notices a lost client when a later read
// fails. SSL_write uses a plain write underneath and cannot pass MSG_NOSIGNAL, so that path blocks
// SIGPIPE instead. The plain path loops because send may take only part of the text.
void FakePeer::send(std::string_view text) {
    if (ssl_) {
        SigpipeBlock noSigpipe;
        SSL_write(static_cast<SSL*>(ssl_), text.data(), static_cast<int>(text.size()));
        return;
    }
    while (!text.empty()) {
        const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Three outcomes: nullopt when nothing arrived within the timeout, an empty string when the peer
// closed or the read failed, and otherwise the bytes, decrypted if TLS is on. What was read is
// also appended to raw_.
std::optional<std::string> FakePeer::readSome() {
    SSL* ssl = static_cast<SSL*>(ssl_);
    // Bytes that OpenSSL has already decrypted no longer show up on the socket, so polling for
    // them would wait until the timeout. Poll only when that buffer is empty.
    if (!ssl || SSL_pending(ssl) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return std::nullopt;
    }
    char buf[16384];
    SigpipeBlock noSigpipe;
    const int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    if (n <= 0) return std::string();
    raw_.append(buf, static_cast<std::size_t>(n));
    return std::string(buf, static_cast<std::size_t>(n));
}

// Queued events go out before the socket is read, since one read can hold several elements.
// Timeout, close and input the parser refuses all end as nullopt. The timeout applies to each
// read, not to the whole call.
std::optional<XmlStreamEvent> FakePeer::nextEvent() {
    for (;;) {
        if (auto ev = parser_->pop()) return ev;
        auto got = readSome();
        if (!got || got->empty()) return std::nullopt;
        if (!parser_->feed(*got)) return std::nullopt;
    }
}

// A restarted XMPP stream is a new XML document, so it needs a new parser. Events still queued in
// the old one are lost, so elements that matter must be read before this call.
std::optional<std::vector<XmlAttr>> FakePeer::readHeader() {
    parser_ = std::make_unique<XmlStreamParser>();
    auto ev = nextEvent();
    if (!ev || ev->kind != XmlStreamEvent::Kind::streamStart) return std::nullopt;
    return ev->attrs;
}

// An event of another kind, such as the stream end, is consumed and reported as nullopt, so a
// later sawStreamEnd would not find it again.
std::optional<XmlDocument> FakePeer::nextElement() {
    auto ev = nextEvent();
    if (!ev || ev->kind != XmlStreamEvent::Kind::element) return std::nullopt;
    return std::move(ev->element);
}

// Skips over any elements that come before the closing tag. False means that the input ran out,
// timed out or failed to parse first.
bool FakePeer::sawStreamEnd() {
    for (;;) {
        auto ev = nextEvent();
        if (!ev) return false;
        if (ev->kind == XmlStreamEvent::Kind::streamEnd) return true;
    }
}

// Reads below the parser and throws away what arrives until the connection ends, so no further
// elements can be expected after it. False means the client stayed connected but silent for a full
// timeout.
bool FakePeer::sawEof() {
    for (;;) {
        auto got = readSome();
        if (!got) return false;
        if (got->empty()) return true;
    }
}

// Runs the server handshake on the existing socket; from here on send and readSome go through TLS.
// A maxVersion other than tls12 sets no cap, which is why serveLogin can pass none.
void FakePeer::startTls(const TestCert& cert, TlsVersion maxVersion) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ctx_ = ctx;
    BIO* cb = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to the certificate and key, so the local ones are
    // released here.
    X509_free(x);
    EVP_PKEY_free(key);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (maxVersion == TlsVersion::tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL* ssl = SSL_new(ctx);
    ssl_ = ssl;
    SSL_set_fd(ssl, fd_);
    // SSL_accept blocks inside OpenSSL where the poll in readSome cannot bound it, so the socket
    // gets a receive timeout. A timeout of 2500 ms splits into 2 s and 500000 µs.
    timeval tv{static_cast<long>(timeout_.count() / 1000), static_cast<long>(timeout_.count() % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SigpipeBlock noSigpipe;
    // A failed handshake is not returned to the caller. The OpenSSL error queue is per thread, so
    // it is emptied to keep these entries from being taken for errors of later calls.
    if (SSL_accept(ssl) != 1) ERR_clear_error();
    // The client opens a new stream after the handshake, and nothing parsed from the plain text
    // phase may carry over into it.
    parser_ = std::make_unique<XmlStreamParser>();
}

TlsVersion FakePeer::version() const {
    if (!ssl_) return TlsVersion::none;
    return SSL_version(static_cast<SSL*>(ssl_)) == TLS1_3_VERSION ? TlsVersion::tls13 : TlsVersion::tls12;
}

// The tls-unique value is the first Finished message of the handshake. In a full handshake the
// client sends that one, so the server reads its peer's Finished. TLS must have been started
// before this call.
std::string FakePeer::tlsUnique() const {
    unsigned char buf[64];
    const std::size_t n = SSL_get_peer_finished(static_cast<SSL*>(ssl_), buf, sizeof buf);
    return std::string(reinterpret_cast<char*>(buf), n);
}

// The label length leaves out the terminating NUL, which would otherwise be part of the derivation
// and give a value that differs from the client's. No context is passed, and 32 bytes are
// exported.
std::string FakePeer::exporter() const {
    std::string out(32, '\0');
    const char label[] = "EXPORTER-Channel-Binding";
    SSL_export_keying_material(static_cast<SSL*>(ssl_), reinterpret_cast<unsigned char*>(out.data()), 32, label,
                               sizeof label - 1, nullptr, 0, 0);
    return out;
}

// Hashes the DER form of the certificate for tls-server-end-point. The kind is found by address,
// so the argument must be a reference from testCert; a copy would give an empty result. Ed25519
// has no separate signature digest to reuse and gives an empty result too.
std::string FakePeer::endPointHash(const TestCert& cert) const {
    // Chosen by what we signed the certificate with, not by asking the library the client uses.
    BIO* cb = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    const std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
    for (const KeyKind k : {KeyKind::rsaSha256, KeyKind::rsaPss}) {
        if (&cert == &testCert(k)) return digest(EVP_sha256(), bytes);
    }
    if (&cert == &testCert(KeyKind::ecdsaP384)) return digest(EVP_sha384(), bytes);
    return {};
}

// ---------------------------------------------------------------------------------------------

FakeServer::FakeServer(FakeServerOptions options, Script script) : options_(options), script_(std::move(script)) {
    testCert(options_.key);  // made before any client waits on us
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one, and getsockname reads it back for
    // port_. As the socket is listening before the constructor returns, a client can connect at
    // once, even before the thread accepts.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            // The 50 ms limit is how the loop gets to look at stop_ again while no client
            // connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            // The peer lives for one loop turn, so the connection closes as soon as the script
            // returns. A second client waits in the listen queue until then.
            FakePeer peer(fd, options_.peerTimeout);
            if (options_.directTls) peer.startTls(testCert(options_.key), options_.maxVersion);
            script_(peer);
        }
    });
}

FakeServer::~FakeServer() {
    // The flag must be set before the join, or the loop would not end. The join also waits for a
    // running script, and the listening socket is closed only after the thread has stopped polling
    // it.
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
}

// The stream element is left open on purpose: it encloses the whole session, and features and
// stanzas follow as its children.
std::string serverHeader(std::string_view domain) {
    return fmt::format(
        "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
        "id='fake1' from='{}' version='1.0'>",
        domain);
}

namespace {

std::string mechanismList(const std::vector<std::string>& ms) {
    std::string out;
    for (const auto& m : ms) out += "<mechanism>" + m + "</mechanism>";
    return out;
}

// While STARTTLS is offered and TLS is not yet on, the login mechanisms are held back, so the
// client must upgrade first. With offerStartTls off they are advertised even on a plain
// connection. Values are inserted without XML escaping, so the script must supply text that is
// already valid.
std::string preAuthFeatures(const LoginScript& s, bool tls) {
    std::string f = "<stream:features>";
    if (!tls && s.offerStartTls) {
        f += "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>";
    } else {
        if (!s.saslMechanisms.empty())
            f += "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + mechanismList(s.saslMechanisms) + "</mechanisms>";
        if (!s.sasl2Mechanisms.empty()) {
            f += "<authentication xmlns='urn:xmpp:sasl:2'>" + mechanismList(s.sasl2Mechanisms);
            if (s.bind2) f += "<inline><bind xmlns='urn:xmpp:bind:0'/></inline>";
            for (const auto& u : s.upgrades) f += "<upgrade xmlns='urn:xmpp:sasl:upgrade:0'>" + u + "</upgrade>";
            f += "</authentication>";
        }
        if (!s.channelBindings.empty()) {
            f += "<sasl-channel-binding xmlns='urn:xmpp:sasl-cb:0'>";
            for (const auto& t : s.channelBindings) f += "<channel-binding type='" + t + "'/>";
            f += "</sasl-channel-binding>";
        }
    }
    if (!s.maxBytesBefore.empty())
        f += "<limits xmlns='urn:xmpp:stream-limits:0'><max-bytes>" + s.maxBytesBefore + "</max-bytes></limits>";
    return f + "</stream:features>";
}

// withBind is false only when Bind 2 has already bound the resource during authentication, as a
// second bind offer would invite a needless request.
std::string postAuthFeatures(const LoginScript& s, bool withBind) {
    std::string f = "<stream:features>";
    if (withBind) f += "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>";
    if (!s.maxBytesAfter.empty())
        f += "<limits xmlns='urn:xmpp:stream-limits:0'><max-bytes>" + s.maxBytesAfter + "</max-bytes></limits>";
    return f + "</stream:features>";
}

}  // namespace

// Plays one login from the first stream header to the first presence. ok is set only once that
// presence has arrived; on an early exit, error says why and the fields filled so far stay
// available. A null cert means the rsaSha256 test certificate, both for STARTTLS and for the
// end-point hash, so with direct TLS and another key the caller must pass the certificate in use.
LoginSeen serveLogin(FakePeer& peer, const LoginScript& s, const TestCert* cert) {
    LoginSeen seen;
    auto give = [&](std::string why) {
        seen.error = std::move(why);
        return seen;
    };
    if (!peer.readHeader()) return give("no stream header");
    peer.send(serverHeader(s.domain) + preAuthFeatures(s, peer.tls()));
    if (!peer.tls() && s.offerStartTls) {
        auto st = peer.nextElement();
        if (!st || st->root.name.local != "starttls") return give("no starttls");
        peer.send("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        peer.startTls(cert ? *cert : testCert(KeyKind::rsaSha256), TlsVersion::none);
        if (!peer.readHeader()) return give("no stream header after starttls");
        LoginScript again = s;
        again.offerStartTls = false;
        peer.send(serverHeader(s.domain) + preAuthFeatures(again, true));
    }
    auto auth = peer.nextElement();
    if (!auth) return give("no auth element");
    seen.authenticate = auth->bytes;
    // The element name decides the protocol: "authenticate" is SASL2, and anything else is handled
    // as classic SASL. The choice sets the namespace of later replies and where the initial
    // response sits, in a child element or in the element's own text.
    const bool sasl2 = auth->root.name.local == "authenticate";
    const std::string ns = sasl2 ? "urn:xmpp:sasl:2" : "urn:ietf:params:xml:ns:xmpp-sasl";
    seen.mechanism = std::string(auth->root.attr("mechanism"));
    const std::string initial = unb64(sasl2 ? auth->root.childText("initial-response") : auth->root.text);
    // Tells the client that authentication failed before ending, whereas give alone ends silently
    // and is used where the client did not send the expected step.
    auto refuse = [&](std::string why) {
        peer.send("<failure xmlns='" + ns + "'><not-authorized/></failure>");
        return give(std::move(why));
    };
    std::string serverFinal;
    std::string upgradeTask;
    if (const XmlNode* up = auth->root.child("upgrade")) upgradeTask = up->text;

    if (const EVP_MD* md = mdFor(seen.mechanism)) {
        // client-first: gs2-header "n,," or "p=<type>,," then "n=<user>,r=<nonce>"
        const std::size_t second = initial.find(',', initial.find(',') + 1);
        if (second == std::string::npos) return refuse("malformed client-first");
        seen.gs2Header = initial.substr(0, second + 1);
        const std::string bare = initial.substr(second + 1);
        seen.clientFirstUser = attrValue(bare, "n");
        const std::string clientNonce = attrValue(bare, "r");
        // Stays empty for the "n" and "y" headers, and then the client must send no binding data
        // either.
        std::string expectedBinding;
        if (seen.gs2Header == "p=tls-unique,,") expectedBinding = peer.tlsUnique();
        if (seen.gs2Header == "p=tls-exporter,,") expectedBinding = peer.exporter();
        if (seen.gs2Header == "p=tls-server-end-point,,") expectedBinding = peer.endPointHash(cert ? *cert : testCert(KeyKind::rsaSha256));
        const std::string salt = "fake-salt-1234";
        const std::string serverFirst = "r=" + clientNonce + "srvNONCE,s=" + b64(salt) + ",i=4096";
        peer.send("<challenge xmlns='" + ns + "'>" + b64(serverFirst) + "</challenge>");
        auto response = peer.nextElement();
        if (!response || response->root.name.local != "response") return give("no response");
        const std::string final = unb64(response->root.text);
        // Cuts "p=" from the front and the two commas from the end: 14 characters of
        // "p=tls-unique,," leave 10, "tls-unique". An empty acceptedBindings list accepts every
        // type, and otherwise an unlisted type is turned away before its data is looked at.
        const std::string cbType = seen.gs2Header.starts_with("p=") ? seen.gs2Header.substr(2, seen.gs2Header.size() - 4) : "";
        if (!cbType.empty() && !s.acceptedBindings.empty() &&
            std::find(s.acceptedBindings.begin(), s.acceptedBindings.end(), cbType) == s.acceptedBindings.end()) {
            peer.send("<failure xmlns='" + ns + "'><not-authorized/><text>Invalid channel binding</text></failure>");
            return give("channel binding " + cbType + " not checked here");
        }
        // "y": the client could bind but thinks we can't, which is false as we offer -PLUS
        const bool offersPlus = std::any_of(s.saslMechanisms.begin(), s.saslMechanisms.end(),
                                            [](const std::string& m) { return m.ends_with("-PLUS"); });
        if (seen.gs2Header.starts_with("y,") && offersPlus) return refuse("downgrade flag while -PLUS is offered");
        // The c field repeats the gs2 header with the binding data after it. "biws" decodes to
        // "n,,", which leaves no data. The size check must come before the substr, which throws
        // when its start lies past the end.
        const std::string cbText = unb64(attrValue(final, "c"));
        if (cbText.size() < seen.gs2Header.size()) return refuse("short channel binding");
        seen.bindingData = cbText.substr(seen.gs2Header.size());
        if (cbText.substr(0, seen.gs2Header.size()) != seen.gs2Header) return refuse("gs2 header differs");
        if (seen.bindingData != expectedBinding) return refuse("channel binding data differs");
        if (attrValue(final, "r") != clientNonce + "srvNONCE") return refuse("nonce differs");
        // Both sides must sign the same bytes: the bare client-first, the server-first exactly as
        // sent, and the client-final up to its proof. Rebuilding any of them from parsed fields
        // could change the text and break the signature.
        const std::string withoutProof = final.substr(0, final.find(",p="));
        const std::string authMessage = bare + "," + serverFirst + "," + withoutProof;
        // Salt and iteration count must equal those sent in the challenge, or the right password
        // would fail.
        const std::string salted = pbkdf2(md, s.password, salt, 4096);
        const std::string storedKey = digest(md, hmac(md, salted, "Client Key"));
        const std::string proof = unb64(attrValue(final, "p"));
        const std::string signature = hmac(md, storedKey, authMessage);
        // The loop below indexes both strings by the same k, so equal lengths are required. A
        // missing or undecodable proof also ends here.
        if (proof.size() != signature.size()) return refuse("bad proof size");
        std::string clientKey = proof;
        // The proof is the client key XORed with the signature, so XORing again recovers the key.
        // Its hash must equal the stored key, which proves the password without the client sending
        // it.
        for (std::size_t k = 0; k < clientKey.size(); ++k) clientKey[k] = static_cast<char>(clientKey[k] ^ signature[k]);
        if (digest(md, clientKey) != storedKey) return refuse("wrong password");
        std::string serverSignature = hmac(md, hmac(md, salted, "Server Key"), authMessage);
        // One flipped bit keeps the length and encoding valid, so the client can only notice the
        // change by comparing signatures.
        if (s.badServerSignature) serverSignature[0] = static_cast<char>(serverSignature[0] ^ 1);
        serverFinal = "v=" + b64(serverSignature);
    } else if (seen.mechanism == "PLAIN") {
        // The leading NUL follows an empty authorization identity, so a client that fills one in
        // is refused as well. The token login below uses the same layout with the token in place
        // of the password.
        if (initial != std::string(1, '\0') + s.user + std::string(1, '\0') + s.password) return refuse("wrong password");
    } else if (seen.mechanism == "X-OAUTH2") {
        if (initial != std::string(1, '\0') + s.user + std::string(1, '\0') + s.oauthToken) return refuse("wrong token");
    } else {
        return refuse("unknown mechanism");
    }

    if (sasl2) {
        std::string successData = serverFinal.empty() ? "" : "<additional-data>" + b64(serverFinal) + "</additional-data>";
        // If the client asked for an upgrade, its task runs before success is sent. The server
        // signature travels with continue, so the client can verify the server before it hands
        // over a new hash.
        if (!upgradeTask.empty()) {
            peer.send("<continue xmlns='urn:xmpp:sasl:2'><additional-data>" + b64(serverFinal) +
                      "</additional-data><tasks><task>" + upgradeTask + "</task></tasks></continue>");
            auto nextTask = peer.nextElement();
            if (!nextTask || nextTask->root.name.local != "next" || nextTask->root.attr("task") != upgradeTask)
                return give("no next for the task");
            peer.send("<task-data xmlns='urn:xmpp:sasl:2'><salt xmlns='urn:xmpp:scram-upgrade:0' iterations='10000'>" +
                      b64("upgrade-salt") + "</salt></task-data>");
            auto answer = peer.nextElement();
            if (!answer || answer->root.name.local != "task-data" || !answer->root.child("hash"))
                return give("no task-data answer");
            // The hash is recorded as received and not checked here; a test can compare it using
            // the fixed salt and the 10000 iterations above.
            seen.upgradeHash = answer->root.child("hash")->text;
            successData.clear();  // the signature already came with continue
        }
        const bool bind2Requested = auth->root.child("bind") != nullptr;
        // With Bind 2 the identifier is the bound JID, and no bind request follows. Otherwise it
        // is only user@domain, and the client still has to bind below.
        peer.send("<success xmlns='urn:xmpp:sasl:2'>" + successData + "<authorization-identifier>" +
                  (bind2Requested ? s.boundJid : s.user + "@" + s.domain) + "</authorization-identifier></success>");
        // SASL2 continues on the same stream, so the features follow success directly. Classic
        // SASL, in the branch below, waits for a new stream header first.
        peer.send(postAuthFeatures(s, !bind2Requested));
        if (bind2Requested) {
            auto presence = peer.nextElement();
            if (!presence || presence->root.name.local != "presence") return give("no initial presence");
            seen.presence = presence->bytes;
            seen.ok = true;
            return seen;
        }
    } else {
        peer.send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + (serverFinal.empty() ? "" : b64(serverFinal)) +
                  "</success>");
        if (!peer.readHeader()) return give("no restart");
        peer.send(serverHeader(s.domain) + postAuthFeatures(s, true));
    }
    // Reached by classic SASL and by SASL2 without inline bind. The reply repeats the request's id
    // so that the client can match the two.
    auto bind = peer.nextElement();
    if (!bind || bind->root.name.local != "iq") return give("no bind request");
    seen.bindRequest = bind->bytes;
    peer.send(fmt::format("<iq type='result' id='{}'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>{}</jid>"
                          "</bind></iq>",
                          bind->root.attr("id"), s.boundJid));
    auto presence = peer.nextElement();
    if (!presence || presence->root.name.local != "presence") return give("no initial presence");
    seen.presence = presence->bytes;
    seen.ok = true;
    return seen;
}

}  // namespace velkin::testing
