// Server certificates: the TLS settings of every connection to an XMPP server (TLS 1.2 at
// least, the user's pasted authorities beside the system's), a check that still accepts a
// certificate the user pinned by its fingerprint, and the description of a failed
// certificate in words the user can judge before trusting it.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "platform/tls.h"

namespace velkin {

// A server certificate that failed verification, as the account view and the "account"
// event show it.
struct CertProblem {
    std::string Host{};                               // "host": the name that was checked
    std::string Name{};                               // "name": subject CN, else the first DNS name
    std::optional<std::vector<std::string>> Names{};  // "names": the DNS names; null when none
    std::string Issuer{};                             // "issuer": CN, "Self-signed" or the full name
    std::string NotBefore{};                          // "notBefore": RFC 3339 to the second, UTC
    std::string NotAfter{};                           // "notAfter"
    std::string Fingerprint{};                        // "fingerprint": see certFingerprint
    std::string Reason{};                             // "reason"
    bool operator==(const CertProblem&) const = default;
};
void toJson(JsonWriter& w, const CertProblem& p);

// The one error every refused certificate ends a connection attempt with. Its code is
// ErrorCode::certificate, which wrapping keeps.
inline constexpr std::string_view certErrorText = "the server's certificate could not be verified";
Error certError();

using CertCallback = std::function<void(const CertProblem&)>;

// TLS settings for a connection to `serverName`. `caPEM` (trimmed; empty for none) adds
// authorities beside the system's. Without a callback the TLS layer verifies as usual. With
// one, a chain that fails verification is still accepted when the leaf's fingerprint is in
// `pins` (ignoring case); otherwise the callback hears the problem and the handshake fails
// with certError(). A server that presents no certificate fails without calling it.
TlsConfig tlsConfigFor(std::string_view serverName, std::string_view caPEM, const std::vector<std::string>& pins,
                       CertCallback onProblem);

// Lower-case hex SHA-256 of the certificate's DER bytes: 64 characters.
std::string certFingerprint(const Certificate& cert);

// Describes the first certificate of a chain (never empty) that failed `check` for `host`.
// The reason names, in this order of preference: another name, the validity period, an
// unknown issuer, else the verifier's own words.
CertProblem describeCert(std::string_view host, const std::vector<Certificate>& chain, const CertCheck& check,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace velkin
