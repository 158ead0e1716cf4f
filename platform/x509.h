// Owned OpenSSL certificates read from DER, for the code that looks inside certificates: the
// TLS layer (platform/tls.cpp) and the certificate descriptions of accounts/certs.cpp.
#pragma once
#include <memory>
#include <string>

#include <openssl/x509.h>

namespace velkin {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The certificate in DER bytes; null when they are not one.
inline X509Ptr parseDer(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace velkin
