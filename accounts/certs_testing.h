// Test certificates made on the spot: an authority and leaves it signs (or that sign
// themselves), with the names and validity a case needs.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/tls.h"

namespace velkin::testing_support {

// Sole owner of one key and one certificate handle. makeCert hands it out by move, and copying is
// off because two holders would free the same OpenSSL objects twice.
struct MadeCert {
    std::string der;
    std::string pem;
    EVP_PKEY* key = nullptr;  // kept for signing others; freed by the holder
    X509* x509 = nullptr;

    MadeCert() = default;
    MadeCert(const MadeCert&) = delete;
    MadeCert& operator=(const MadeCert&) = delete;
    // The source's pointers are nulled so that its destructor frees nothing the new holder now
    // owns.
    MadeCert(MadeCert&& o) noexcept : der(std::move(o.der)), pem(std::move(o.pem)), key(o.key), x509(o.x509) {
        o.key = nullptr;
        o.x509 = nullptr;
    }
    ~MadeCert() {
        if (key) EVP_PKEY_free(key);
        if (x509) X509_free(x509);
    }
    Certificate cert() const { return Certificate(der); }
};

struct CertSpec {
    std::string cn{};               // empty: no common name
    std::string san{};              // "DNS:a,DNS:b" or empty for none
    // Both offsets count from the moment makeCert runs and may be negative: -7200 here with -3600
    // below gives a certificate that expired an hour ago.
    long notBeforeSeconds = -3600;  // from now
    long notAfterSeconds = 86400;
    bool ca = false;
};

// Signed by `issuer`, or by itself when issuer is null.
inline MadeCert makeCert(const CertSpec& spec, const MadeCert* issuer = nullptr) {
    MadeCert out;
    out.key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The X.509 version field counts from zero, so 2 means version 3, the one that allows
    // extensions.
    X509_set_version(x, 2);
    // Shared by all calls in the process, so certificates of one issuer get different serials:
    // 1001, then 1002.
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(x), spec.notBeforeSeconds);
    X509_gmtime_adj(X509_getm_notAfter(x), spec.notAfterSeconds);
    X509_NAME* name = X509_get_subject_name(x);
    if (!spec.cn.empty()) {
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.cn.c_str()),
                                   -1, -1, 0);
    } else {
        // Without a common name the subject still gets an organisation, so it is not empty.
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Velkin tests"), -1,
                                   -1, 0);
    }
    // The name is copied, so a self-signed certificate must have its subject filled in before this
    // line.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x509) : name);
    X509_set_pubkey(x, out.key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer->x509 : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
        if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str())) {
            // X509_add_ext stores a copy, which is why the extension is freed right after.
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
    };
    if (spec.ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "critical,CA:FALSE");
        add(NID_ext_key_usage, "serverAuth");
    }
    if (!spec.san.empty()) add(NID_subject_alt_name, spec.san);
    // Signing comes after every field and extension is set, since the signature covers them all.
    X509_sign(x, issuer ? issuer->key : out.key, EVP_sha256());
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself; it is copied into out.der and
    // then freed.
    const int n = i2d_X509(x, &der);
    out.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    out.pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    out.x509 = x;
    return out;
}

}  // namespace velkin::testing_support
