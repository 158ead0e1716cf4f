/*
 * Runs TLS client connections with OpenSSL over a non-blocking socket and judges certificate
 * chains. The handshake gathers socket, context and connection in one State, chooses who verifies
 * the server, then repeats SSL_connect, polling whenever OpenSSL needs the socket; reads and
 * writes follow the same pattern. The State's address is stored in the SSL object so that the
 * verification callback can find the owner's hook and leave its error there. OpenSSL keeps its
 * error queue per thread, so it is cleared before calls whose result is explained through it.
 * Certificates travel as DER bytes and are parsed again for each question, which lets the chain
 * check work without a connection.
 */
#include "platform/tls.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/x509.h"

namespace velkin {

std::string_view tlsVersionName(TlsVersion version) {
    switch (version) {
        case TlsVersion::none: return "none";
        case TlsVersion::tls10: return "TLS 1.0";
        case TlsVersion::tls11: return "TLS 1.1";
        case TlsVersion::tls12: return "TLS 1.2";
        case TlsVersion::tls13: return "TLS 1.3";
        case TlsVersion::other: return "unknown";
    }
    // Reached only by a value outside the enumerators. With no default label, the compiler can
    // warn when a new enumerator is left out.
    return "unknown";
}

namespace {

// With a null output pointer i2d_X509 allocates the buffer itself, so it must be released with
// OPENSSL_free. A failed encoding gives an empty string.
std::string toDer(X509* x) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    if (n <= 0) return {};
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return der;
}

std::string nameText(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return {};
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The data still belongs to the BIO, so it is copied before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// The null test matters because ASN1_TIME_to_tm takes null to mean the current time. The fields
// are UTC, hence timegm; mktime would shift them by the local zone. Null or unreadable input gives
// the 1970 epoch.
std::chrono::system_clock::time_point asTime(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Reports the oldest queued error, usually the root cause, and drops the rest so that they cannot
// be blamed on a later call in this thread. With an empty queue only the context is returned; an
// error without a reason text falls back to OpenSSL's formatted code.
std::string opensslError(std::string_view context) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(context);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    return fmt::format("{}: {}", context, reason ? reason : buf);
}

std::string hexOf(const unsigned char* p, std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    // The zero padding keeps two digits for each byte: 0x0a becomes "0a", not "a".
    for (std::size_t k = 0; k < n; ++k) out += fmt::format("{:02x}", p[k]);
    return out;
}

// Zero means no bound: handshake then leaves the limit alone, which is how TlsVersion::none picks
// the library's own highest version.
int protoVersion(TlsVersion v) {
    switch (v) {
        case TlsVersion::tls10: return TLS1_VERSION;
        case TlsVersion::tls11: return TLS1_1_VERSION;
        case TlsVersion::tls12: return TLS1_2_VERSION;
        case TlsVersion::tls13: return TLS1_3_VERSION;
        default: return 0;
    }
}

// Decides between host name and address handling: SNI carries only names, and an address has to
// match an IP entry of the certificate, not a DNS one.
bool isAddressLiteral(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// True for empty input or when at least one certificate was read. Reading ends at the first block
// that cannot be parsed.
bool loadPemInto(X509_STORE* store, std::string_view pem) {
    if (pem.empty()) return true;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return false;
    bool any = false;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, x);
        // The store holds its own reference, so the one from the PEM reader is released here.
        X509_free(x);
        any = true;
    }
    // Running out of PEM blocks leaves a "no start line" error queued, which is how the loop
    // normally ends; left there, it would confuse the next SSL call.
    ERR_clear_error();
    BIO_free(bio);
    return any;
}

}  // namespace

Result<std::vector<Certificate>> Certificate::fromPem(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return fail("pem: out of memory");
    std::vector<Certificate> out;
    // Keeps the order of the input and skips PEM blocks of other types, such as private keys. As
    // in loadPemInto, the loop ends by failing, so the queue is cleared afterwards.
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        out.emplace_back(toDer(x));
        X509_free(x);
    }
    ERR_clear_error();
    BIO_free(bio);
    if (out.empty()) return fail("pem: no certificate found");
    return out;
}

// Parses the DER on each call, as the other accessors do. Bytes that do not parse give an empty
// string here and the 1970 epoch for the two dates.
std::string Certificate::subject() const {
    auto x = parseDer(der_);
    return x ? nameText(X509_get_subject_name(x.get())) : std::string();
}

std::string Certificate::issuer() const {
    auto x = parseDer(der_);
    return x ? nameText(X509_get_issuer_name(x.get())) : std::string();
}

std::chrono::system_clock::time_point Certificate::notBefore() const {
    auto x = parseDer(der_);
    return x ? asTime(X509_get0_notBefore(x.get())) : std::chrono::system_clock::time_point{};
}

std::chrono::system_clock::time_point Certificate::notAfter() const {
    auto x = parseDer(der_);
    return x ? asTime(X509_get0_notAfter(x.get())) : std::chrono::system_clock::time_point{};
}

// Hashes the stored bytes without parsing them, so it gives 64 hex digits even for DER that is not
// a certificate.
std::string Certificate::sha256Hex() const {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(der_.data(), der_.size(), md, &n, EVP_sha256(), nullptr);
    return hexOf(md, n);
}

// Builds a temporary store of roots and a list of intermediates, lets OpenSSL verify the leaf
// against them, and maps its error code to a problem kind. A default CertCheck has kind none, so
// the result stays good unless a branch replaces it. It needs no connection, so a verify hook can
// call it with the chain it was given.
CertCheck verifyCertificateChain(const std::vector<Certificate>& chain, const ChainCheckOptions& options) {
    if (chain.empty()) return {CertProblemKind::other, "tls: server presented no certificate"};
    X509Ptr leaf = parseDer(chain[0].der());
    if (!leaf) return {CertProblemKind::other, "x509: malformed certificate"};
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    CertCheck result;
    // Owns the parsed intermediates: the untrusted stack holds plain pointers, so these must live
    // until verification is over.
    std::vector<X509Ptr> keep;
    if (!store || !untrusted || !ctx) {
        result = {CertProblemKind::other, "x509: out of memory"};
    } else {
        // With systemRoots off, only the caller's extraRootsPem can anchor a chain.
        if (options.systemRoots) X509_STORE_set_default_paths(store);
        loadPemInto(store, options.extraRootsPem);
        // Starts at 1 because chain[0] is the leaf. An intermediate that does not parse is left
        // out; the check then fails only if the path needed it.
        for (std::size_t k = 1; k < chain.size(); ++k) {
            if (X509Ptr x = parseDer(chain[k].der())) {
                sk_X509_push(untrusted, x.get());
                keep.push_back(std::move(x));
            }
        }
        X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted);
        // Fetched after X509_STORE_CTX_init, which sets up the parameters; these settings must be
        // in place before X509_verify_cert runs.
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        // Validity dates are judged at options.now instead of the clock, so a chain can be checked
        // for another moment.
        X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(options.now));
        if (!options.dnsName.empty()) {
            if (isAddressLiteral(options.dnsName)) {
                X509_VERIFY_PARAM_set1_ip_asc(param, options.dnsName.c_str());
            } else {
                X509_VERIFY_PARAM_set1_host(param, options.dnsName.c_str(), options.dnsName.size());
            }
        }
        if (X509_verify_cert(ctx) != 1) {
            const int err = X509_STORE_CTX_get_error(ctx);
            const std::string text = X509_verify_cert_error_string(err);
            switch (err) {
                case X509_V_ERR_HOSTNAME_MISMATCH:
                case X509_V_ERR_IP_ADDRESS_MISMATCH:
                    result = {CertProblemKind::nameMismatch,
                              fmt::format("x509: certificate is not valid for {}", options.dnsName)};
                    break;
                case X509_V_ERR_CERT_HAS_EXPIRED:
                case X509_V_ERR_CERT_NOT_YET_VALID:
                    result = {CertProblemKind::expired,
                              "x509: certificate has expired or is not yet valid: " + text};
                    break;
                // All of these mean that no path led to a root in the store: the issuer is
                // missing, the leaf signed itself, or the chain ends in a self-signed certificate
                // that is not among the roots.
                case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
                case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
                case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
                case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
                case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
                    result = {CertProblemKind::unknownAuthority,
                              "x509: certificate signed by unknown authority: " + text};
                    break;
                default:
                    result = {CertProblemKind::other, "x509: " + text};
            }
        }
    }
    ERR_clear_error();
    if (ctx) X509_STORE_CTX_free(ctx);
    // Frees only the stack, not its elements, which keep releases. sk_X509_pop_free would free
    // them twice.
    if (untrusted) sk_X509_free(untrusted);
    if (store) X509_STORE_free(store);
    return result;
}

// Picks the hash from the certificate's signature algorithm, raising MD5 and SHA-1 to SHA-256, and
// applies it to the whole DER. The result is raw bytes, not hex: 32 for SHA-256, 48 for SHA-384.
// It is empty when the certificate does not parse or its signature uses another hash or none.
std::string serverEndPointHash(const Certificate& leaf) {
    X509Ptr x = parseDer(leaf.der());
    if (!x) return {};
    int mdnid = NID_undef, pknid = NID_undef;
    if (X509_get_signature_info(x.get(), &mdnid, &pknid, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    const EVP_MD* md = nullptr;
    switch (mdnid) {
        case NID_md5:
        case NID_sha1:
        case NID_sha256: md = EVP_sha256(); break;
        case NID_sha384: md = EVP_sha384(); break;
        case NID_sha512: md = EVP_sha512(); break;
        default: return {};
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(leaf.der().data(), leaf.der().size(), out, &n, md, nullptr) != 1) return {};
    return std::string(reinterpret_cast<char*>(out), n);
}

// ---------------------------------------------------------------------------------------------

struct TlsStream::State {
    // Members are destroyed after the destructor body has freed the SSL object, so the descriptor
    // its BIO uses outlives it.
    std::unique_ptr<TcpSocket> socket;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    mutable std::mutex mutex;  // every SSL call on this connection
    std::function<Result<void>(const std::vector<Certificate>&)> verify;
    // Carries the hook's Error past OpenSSL, whose callback can return only an int; handshake
    // hands it to the caller.
    std::optional<Error> hookError;

    // SSL_free also frees the attached BIO, which merely borrows the descriptor. The null tests
    // cover a handshake that failed before either object was made.
    ~State() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
};

namespace {

// Reserves one ex-data slot for the whole process, on first use. Storing the State and looking it
// up must go through the same index.
int verifyIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Hands the presented chain to the owner's hook in place of OpenSSL's own verification.
int verifyWithHook(X509_STORE_CTX* ctx, void*) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* state = static_cast<TlsStream::State*>(SSL_get_ex_data(ssl, verifyIndex()));
    // Without a State or hook there is nobody to approve the chain, so it is refused.
    if (!state || !state->verify) return 0;
    std::vector<Certificate> chain;
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf) chain.emplace_back(toDer(leaf));
    if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(ctx)) {
        for (int k = 0; k < sk_X509_num(rest); ++k) {
            X509* x = sk_X509_value(rest, k);
            // OpenSSL's untrusted list contains the leaf too. A server sending leaf and one
            // intermediate gives a list of two; skipping the leaf keeps the hook's chain at two
            // entries instead of three.
            if (leaf && X509_cmp(x, leaf) == 0) continue;
            chain.emplace_back(toDer(x));
        }
    }
    auto r = state->verify(chain);
    if (r) return 1;
    state->hookError = std::move(r.error());
    // Records a failed verification besides returning 0, which aborts the handshake under
    // SSL_VERIFY_PEER.
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// The socket under TLS, written with send(MSG_NOSIGNAL): a peer that has gone raises no
// SIGPIPE, so no read or write has to block and unblock the signal around it (four system
// calls each, on every stanza). Otherwise it behaves as OpenSSL's own socket BIO.
int socketWrite(BIO* bio, const char* data, int size) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    errno = 0;
    const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    BIO_clear_retry_flags(bio);
    // The retry flag is what makes SSL_get_error answer WANT_WRITE. Without it a full socket
    // buffer or an interrupted call would count as a fatal error instead of a reason to wait.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int socketRead(BIO* bio, char* data, int size) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    // At end of stream recv returns 0 and leaves errno alone. Clearing it first lets
    // TlsStream::read tell a closed peer, errno 0, from a real failure.
    errno = 0;
    const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(size), 0);
    BIO_clear_retry_flags(bio);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long socketCtrl(BIO*, int command, long, void*) {
    // OpenSSL flushes after handshake messages and takes 0 for failure. Bytes go straight to send,
    // so there is nothing to flush; other commands are answered as unsupported.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socketCreate(BIO* bio) {
    // A new BIO counts as uninitialised, and OpenSSL refuses to read or write through it until
    // this is set.
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socketMethod() {
    // One method table, built on first use, serves all connections and is never freed, since a
    // living BIO may still point to it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "velkin socket");
        if (m == nullptr) return m;
        BIO_meth_set_write(m, socketWrite);
        BIO_meth_set_read(m, socketRead);
        BIO_meth_set_ctrl(m, socketCtrl);
        BIO_meth_set_create(m, socketCreate);
        return m;
    }();
    return method;
}

// Attaches the socket to the connection through the BIO above; false when OpenSSL cannot
// make it (out of memory).
bool attachSocket(SSL* ssl, int fd) {
    const BIO_METHOD* method = socketMethod();
    if (method == nullptr) return false;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return false;
    // The descriptor itself is packed into the data pointer, which socketRead and socketWrite
    // unpack; nothing is allocated that would need freeing.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    // Given the same BIO for both directions, SSL_set_bio takes over a single reference, so the
    // one from BIO_new is enough and SSL_free releases it.
    SSL_set_bio(ssl, bio, bio);
    return true;
}

}  // namespace

TlsStream::TlsStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here, where State is complete, because unique_ptr cannot destroy an incomplete type.
TlsStream::~TlsStream() = default;

Result<std::unique_ptr<TlsStream>> TlsStream::handshake(std::unique_ptr<TcpSocket> socket, const TlsConfig& config,
                                                        Deadline deadline, const Interrupt* interrupt) {
    auto state = std::make_unique<State>();
    // The State owns the socket from here on, so each error return below also gives it up.
    state->socket = std::move(socket);
    state->verify = config.verify;
    ERR_clear_error();
    state->ctx = SSL_CTX_new(TLS_client_method());
    if (!state->ctx) return fail(opensslError("tls"));
    SSL_CTX* ctx = state->ctx;
    // With tickets and the session cache off, nothing is kept to resume a session. Refusing
    // renegotiation also keeps the Finished messages that tlsUnique reads those of the first
    // handshake.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Drops OpenSSL's demand that a retried write use the same address. The bytes must still be
    // the same, which write ensures by moving its view only after a success.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (int v = protoVersion(config.minVersion)) SSL_CTX_set_min_proto_version(ctx, v);
    if (int v = protoVersion(config.maxVersion)) SSL_CTX_set_max_proto_version(ctx, v);
    // The hook wins even when insecureSkipVerify is set too. In this mode no roots are loaded and
    // no name is set for checking, so the hook must judge both itself, for example through
    // verifyCertificateChain.
    if (config.verify) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(ctx, verifyWithHook, nullptr);
    } else if (config.insecureSkipVerify) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(ctx);
        loadPemInto(SSL_CTX_get_cert_store(ctx), config.extraRootsPem);
    }
    state->ssl = SSL_new(ctx);
    if (!state->ssl) return fail(opensslError("tls"));
    SSL* ssl = state->ssl;
    // The State is on the heap, so this address stays valid when the unique_ptr moves into the
    // stream. It must be set before SSL_connect, which runs verifyWithHook.
    SSL_set_ex_data(ssl, verifyIndex(), state.get());
    if (!attachSocket(ssl, state->socket->fd())) return fail(opensslError("tls"));
    if (!config.serverName.empty()) {
        if (!isAddressLiteral(config.serverName)) SSL_set_tlsext_host_name(ssl, config.serverName.c_str());
        // The name is matched only by the built-in check; SNI above is sent in all three modes.
        if (!config.verify && !config.insecureSkipVerify) {
            if (isAddressLiteral(config.serverName)) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), config.serverName.c_str());
            } else {
                SSL_set1_host(ssl, config.serverName.c_str());
            }
        }
    }
    for (;;) {
        // SSL_get_error looks at the thread's queue, so a stale entry from other OpenSSL work
        // could turn a plain wait into a failure.
        ERR_clear_error();
        const int r = SSL_connect(ssl);
        if (r == 1) break;
        const int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            VELKIN_TRY_VOID_PREFIX(
                waitReady(state->socket->fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, interrupt),
                "tls handshake");
            continue;
        }
        // Comes first because verifyWithHook also sets a verify result; the next test would
        // otherwise replace the hook's own error with a general OpenSSL text.
        if (state->hookError) return std::unexpected(*state->hookError);
        const long verifyResult = SSL_get_verify_result(ssl);
        if (verifyResult != X509_V_OK) {
            ERR_clear_error();
            return failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verifyResult));
        }
        // An empty queue means the failure came from the socket rather than from TLS, so
        // opensslError would have nothing to tell.
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            return fail(r == 0 ? "tls handshake: connection closed by peer" : "tls handshake: " +
                                                                                  std::string(std::strerror(errno)));
        }
        return fail(opensslError("tls handshake"));
    }
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<TlsStream>(new TlsStream(std::move(state)));
}

// Returns as soon as some bytes are there, with 0 meaning end of stream. The lock covers each SSL
// call and the reading of its error, but not the wait.
Result<std::size_t> TlsStream::read(char* buffer, std::size_t size, Deadline deadline, const Interrupt* interrupt) {
    using namespace std::chrono_literals;
    for (;;) {
        int err;
        std::size_t got = 0;
        {
            std::lock_guard lock(state_->mutex);
            ERR_clear_error();
            const int r = SSL_read_ex(state_->ssl, buffer, size, &got);
            if (r == 1) return got;
            err = SSL_get_error(state_->ssl, r);
            if (err == SSL_ERROR_ZERO_RETURN) return std::size_t(0);
            if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                // errno 0 is a peer that closed without a TLS goodbye. Like a reset or broken
                // pipe, it reads as the same 0 that an orderly close gives.
                if (errno == 0 || errno == ECONNRESET || errno == EPIPE) return std::size_t(0);
                return failf("read: {}", std::strerror(errno));
            }
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return fail(opensslError("read"));
        }
        // Wait without the lock so writers can go on. A writer's SSL call may take in records
        // meant for us; the short slice makes sure we look again soon if that happens.
        auto w = waitReady(state_->socket->fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                           deadline.sooner(Deadline::after(1000ms)), interrupt);
        // A timeout may be just the end of a one-second slice, so it loops and tries SSL_read_ex
        // again. With a five-second deadline and no data, the early slices pass silently and the
        // timeout is reported once the deadline itself has passed.
        if (!w && !w.error().is(ErrorCode::timeout)) return failWrap(w.error(), "read");
        if (!w && deadline.passed()) return failWrap(w.error(), "read");
    }
}

Result<void> TlsStream::write(std::string_view bytes, Deadline deadline, const Interrupt* interrupt) {
    // Held until all bytes are out, even while waiting for the socket, so the data of two writers
    // cannot mix and no other SSL call comes between a write and its retry.
    std::lock_guard lock(state_->mutex);
    // An empty view never reaches OpenSSL and succeeds at once.
    while (!bytes.empty()) {
        std::size_t written = 0;
        ERR_clear_error();
        const int r = SSL_write_ex(state_->ssl, bytes.data(), bytes.size(), &written);
        if (r == 1) {
            // Partial writes are not enabled on the context, so a success takes the whole view and
            // the loop ends.
            bytes.remove_prefix(written);
            continue;
        }
        const int err = SSL_get_error(state_->ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            VELKIN_TRY_VOID_PREFIX(
                waitReady(state_->socket->fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, interrupt),
                "write");
            continue;
        }
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return failf("write: {}", std::strerror(errno));
        return fail(opensslError("write"));
    }
    return {};
}

// Takes no mutex: a write may hold it while waiting for the socket, and shutdown would then be
// stuck behind it.
void TlsStream::shutdown() { state_->socket->shutdown(); }

TlsVersion TlsStream::version() const {
    std::lock_guard lock(state_->mutex);
    switch (SSL_version(state_->ssl)) {
        case TLS1_VERSION: return TlsVersion::tls10;
        case TLS1_1_VERSION: return TlsVersion::tls11;
        case TLS1_2_VERSION: return TlsVersion::tls12;
        case TLS1_3_VERSION: return TlsVersion::tls13;
        default: return TlsVersion::other;
    }
}

std::string TlsStream::tlsUnique() const {
    // RFC 5929 defines it below TLS 1.3 only; on 1.3 this is the same first Finished message,
    // which some servers still check (a client uses it there only when told to).
    std::lock_guard lock(state_->mutex);
    unsigned char buf[EVP_MAX_MD_SIZE];
    // The first Finished message: ours on a full handshake, the server's on a resumed one.
    const std::size_t n = SSL_session_reused(state_->ssl) ? SSL_get_peer_finished(state_->ssl, buf, sizeof buf)
                                                          : SSL_get_finished(state_->ssl, buf, sizeof buf);
    // OpenSSL returns the full length of the message even when it copied less, so the length is
    // capped at the buffer.
    return std::string(reinterpret_cast<char*>(buf), std::min(n, sizeof buf));
}

Result<std::string> TlsStream::exportKeyingMaterial(std::string_view label, std::size_t length) const {
    std::lock_guard lock(state_->mutex);
    std::string out(length, '\0');
    const std::string l(label);
    ERR_clear_error();
    // The final arguments say that no context is used, which below TLS 1.3 yields different bytes
    // from an empty context. Both ends must agree on that as well as on label and length.
    if (SSL_export_keying_material(state_->ssl, reinterpret_cast<unsigned char*>(out.data()), length, l.data(),
                                   l.size(), nullptr, 0, 0) != 1)
        return fail(opensslError("tls: keying material export"));
    return out;
}

std::string TlsStream::serverEndPoint() const {
    X509* leaf;
    {
        std::lock_guard lock(state_->mutex);
        // Takes a reference of its own, so the certificate stays valid after the lock is released
        // and must be freed below. Encoding and hashing then run without holding up readers and
        // writers.
        leaf = SSL_get1_peer_certificate(state_->ssl);
    }
    if (!leaf) return {};
    Certificate c(toDer(leaf));
    X509_free(leaf);
    return serverEndPointHash(c);
}

}  // namespace velkin
