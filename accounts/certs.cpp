/*
 * Builds the TLS settings for a server connection and describes a certificate that was refused.
 * The check installed by tlsConfigFor verifies the chain first, then compares the leaf's
 * fingerprint with the pins, and only then passes a description to the callback and fails with
 * certError. The description joins values from the Certificate wrapper with names read through
 * OpenSSL. The helpers for those names give empty results instead of errors.
 */
#include "accounts/certs.h"

#include <arpa/inet.h>

#include <memory>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/time.h"
#include "platform/utf8.h"
#include "platform/x509.h"

namespace velkin {

void toJson(JsonWriter& w, const CertProblem& p) {
    w.object([&] {
        w.member("host", p.Host);
        w.member("name", p.Name);
        w.member("names", p.Names);
        w.member("issuer", p.Issuer);
        w.member("notBefore", p.NotBefore);
        w.member("notAfter", p.NotAfter);
        w.member("fingerprint", p.Fingerprint);
        w.member("reason", p.Reason);
    });
}

Error certError() { return Error(std::string(certErrorText), ErrorCode::certificate); }

std::string certFingerprint(const Certificate& cert) { return cert.sha256Hex(); }

namespace {

std::string asnText(const ASN1_STRING* s) {
    if (!s) return {};
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the buffer and the caller frees it; a negative length means failure, with
    // nothing to free. The copy goes by length, so a zero byte inside the name doesn't cut it
    // short.
    const int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return toValidUtf8(out);
}

std::string commonName(const X509_NAME* name) {
    if (!name) return {};
    // Starting at -1 searches from the first entry, so the first common name is used when there
    // are several. The entry still belongs to the name and must not be freed here.
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0) return {};
    return asnText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
}

std::vector<std::string> dnsNames(X509* x) {
    std::vector<std::string> out;
    // Returns a list the caller owns, or null when the extension is absent or can't be decoded.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        // Entries of other kinds, such as IP addresses, are left out of the shown names.
        if (n->type == GEN_DNS) out.push_back(asnText(n->d.dNSName));
    }
    GENERAL_NAMES_free(names);
    return out;
}

bool isAddressLiteral(const std::string& host) {
    // Sixteen bytes hold an IPv6 address, the larger of the two. The parsed bytes are ignored;
    // only whether parsing worked counts.
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool validFor(X509* x, const std::string& host) {
    // An address literal has to match an IP entry of the certificate, which the host name check
    // doesn't look at. Both calls return 1 for a match and 0 or a negative number otherwise, so an
    // internal error counts as no match.
    const int r = isAddressLiteral(host) ? X509_check_ip_asc(x, host.c_str(), 0)
                                         : X509_check_host(x, host.data(), host.size(), 0, nullptr);
    return r == 1;
}

std::string utcSeconds(std::chrono::system_clock::time_point t) {
    // Drops the fraction, so the text has the fixed form to the second.
    auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(t);
    return Time::fromSystem(seconds).utc().rfc3339();
}

}  // namespace

CertProblem describeCert(std::string_view host, const std::vector<Certificate>& chain, const CertCheck& check,
                         std::chrono::system_clock::time_point now) {
    CertProblem p;
    p.Host = std::string(host);
    if (chain.empty()) {
        p.Reason = check.message;
        return p;
    }
    const Certificate& leaf = chain.front();
    // Set before parsing, so even a certificate that can't be read is identified by its
    // fingerprint.
    p.Fingerprint = certFingerprint(leaf);
    X509Ptr x = parseDer(leaf.der());
    if (!x) {
        ERR_clear_error();
        p.Reason = check.message.empty() ? "the certificate could not be read" : check.message;
        return p;
    }
    std::vector<std::string> names = dnsNames(x.get());
    p.Name = commonName(X509_get_subject_name(x.get()));
    if (p.Name.empty() && !names.empty()) p.Name = names.front();
    // Left null instead of an empty list when there are no DNS names.
    if (!names.empty()) p.Names = names;

    const std::string subject = leaf.subject();
    const std::string issuer = leaf.issuer();
    // Decided by equal names and tested first; otherwise a self-signed certificate with a common
    // name would show that name as its issuer.
    if (subject == issuer) {
        p.Issuer = "Self-signed";
    } else if (std::string cn = commonName(X509_get_issuer_name(x.get())); !cn.empty()) {
        p.Issuer = cn;
    } else {
        p.Issuer = issuer;
    }
    const auto notBefore = leaf.notBefore();
    const auto notAfter = leaf.notAfter();
    p.NotBefore = utcSeconds(notBefore);
    p.NotAfter = utcSeconds(notAfter);

    // The verifier stops at its first complaint; the user is better served by the most telling
    // one, so each is asked for in turn.
    if (!validFor(x.get(), p.Host)) {
        p.Reason = "The certificate is for a different name than " + p.Host + ".";
    } else if (now < notBefore || now > notAfter) {
        p.Reason = "The certificate has expired or is not valid yet.";
    } else if (check.kind == CertProblemKind::unknownAuthority) {
        p.Reason = "The certificate was not issued by an authority this computer trusts.";
    } else {
        p.Reason = check.message;
    }
    // Entries left in the thread's OpenSSL error queue could be taken for the failure of a later
    // TLS call.
    ERR_clear_error();
    return p;
}

TlsConfig tlsConfigFor(std::string_view serverName, std::string_view caPEM, const std::vector<std::string>& pins,
                       CertCallback onProblem) {
    TlsConfig config;
    config.serverName = std::string(serverName);
    config.minVersion = TlsVersion::tls12;
    const std::string roots(trimSpace(caPEM));
    config.extraRootsPem = roots;
    // Without a callback the pins have no effect.
    if (!onProblem) return config;

    // Captures copies, because the check runs later, when the caller's views and list may be gone.
    config.verify = [host = std::string(serverName), roots, pins,
                     onProblem = std::move(onProblem)](const std::vector<Certificate>& chain) -> Result<void> {
        if (chain.empty()) return std::unexpected(certError());
        CertCheck check = verifyCertificateChain(chain, ChainCheckOptions{.dnsName = host, .extraRootsPem = roots});
        if (check.ok()) return {};
        const std::string fingerprint = certFingerprint(chain.front());
        // Reached only after verification failed, and a match accepts the leaf whatever the
        // failure was: expiry, another name or an unknown issuer. Trimming and ignoring case allow
        // for a pasted fingerprint.
        for (const auto& pin : pins) {
            if (equalFold(trimSpace(pin), fingerprint)) return {};
        }
        onProblem(describeCert(host, chain, check));
        return std::unexpected(certError());
    };
    return config;
}

}  // namespace velkin
