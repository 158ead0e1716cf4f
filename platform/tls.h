// TLS client connections on OpenSSL over an open socket (direct TLS or STARTTLS), with a hook
// that replaces certificate verification, the facts channel binding needs (version, tls-unique,
// keying-material export, the server certificate hash), and a chain check with typed problems
// for hooks that want the system's judgement plus their own roots or pins.
//
// One connection may be read by one thread while others write: every SSL call is made under
// one mutex on a non-blocking socket, and a reader waits for data in poll without holding it.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "platform/result.h"

namespace velkin {

enum class TlsVersion { none, tls10, tls11, tls12, tls13, other };
std::string_view tlsVersionName(TlsVersion version);  // "TLS 1.2", …

// One certificate as DER bytes, with the readable parts a certificate problem shows.
class Certificate {
public:
    explicit Certificate(std::string der) : der_(std::move(der)) {}
    [[nodiscard]] static Result<std::vector<Certificate>> fromPem(std::string_view pem);

    const std::string& der() const { return der_; }
    std::string subject() const;  // RFC 2253 form, e.g. "CN=example.org,O=Example"
    std::string issuer() const;
    std::chrono::system_clock::time_point notBefore() const;
    std::chrono::system_clock::time_point notAfter() const;
    std::string sha256Hex() const;  // of the DER bytes, lower-case

private:
    std::string der_;
};

enum class CertProblemKind { none, nameMismatch, expired, unknownAuthority, other };

struct CertCheck {
    CertProblemKind kind = CertProblemKind::none;
    std::string message;  // "" when the chain is good
    bool ok() const { return kind == CertProblemKind::none; }
};

struct ChainCheckOptions {
    std::string dnsName = {};                 // the name the leaf must be valid for
    std::string extraRootsPem = {};           // trusted beside the system's roots
    bool systemRoots = true;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// Verifies a presented chain (leaf first, intermediates after) for a TLS server.
CertCheck verifyCertificateChain(const std::vector<Certificate>& chain, const ChainCheckOptions& options);

struct TlsConfig {
    // Sent as SNI (unless it is an address literal); the built-in check matches it.
    std::string serverName;
    TlsVersion minVersion = TlsVersion::tls12;
    TlsVersion maxVersion = TlsVersion::none;  // none: the highest the library offers
    // When set, replaces the built-in verification: called during the handshake with the chain
    // the server presented (leaf first). An error fails the handshake with exactly that error.
    std::function<Result<void>(const std::vector<Certificate>& chain)> verify;
    // No verification at all (tests against throwaway certificates).
    bool insecureSkipVerify = false;
    // Roots trusted by the built-in check beside the system's.
    std::string extraRootsPem;
};

class TlsStream final : public ByteStream {
public:
    ~TlsStream() override;

    // Runs the client handshake on `socket`, which the stream then owns.
    [[nodiscard]] static Result<std::unique_ptr<TlsStream>> handshake(std::unique_ptr<TcpSocket> socket, const TlsConfig& config,
                                                        Deadline deadline, const Interrupt* interrupt);

    [[nodiscard]] Result<std::size_t> read(char* buffer, std::size_t size, Deadline deadline, const Interrupt* interrupt) override;
    [[nodiscard]] Result<void> write(std::string_view bytes, Deadline deadline, const Interrupt* interrupt) override;
    void shutdown() override;
    bool isTls() const override { return true; }

    TlsVersion version() const;
    // The first Finished message of the handshake (RFC 5929, which defines it below TLS 1.3 only).
    std::string tlsUnique() const;
    [[nodiscard]] Result<std::string> exportKeyingMaterial(std::string_view label, std::size_t length) const;
    // The hash of the server's leaf certificate for tls-server-end-point: SHA-256 for SHA-1 and
    // SHA-256 signatures, SHA-384 and SHA-512 for theirs, "" for any other (Ed25519, say).
    std::string serverEndPoint() const;

    struct State;  // the OpenSSL objects; defined in tls.cpp

private:
    explicit TlsStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The tls-server-end-point hash of one DER certificate (see TlsStream::serverEndPoint).
std::string serverEndPointHash(const Certificate& leaf);

}  // namespace velkin
