/*
 * Tests the description of refused certificates and the check that accepts or refuses them. The
 * certificates are made during the run, with validity given in seconds from the present, so no
 * case depends on a stored file or a calendar date. The description tests put real chains through
 * verifyCertificateChain and hand its outcome to describeCert. The later tests call the verify
 * function from tlsConfigFor directly, without a network connection.
 */
#include "accounts/certs.h"

#include <gtest/gtest.h>

#include "accounts/certs_testing.h"

namespace velkin {
namespace {

using testing_support::CertSpec;
using testing_support::makeCert;
using testing_support::MadeCert;

// Makes a new signing certificate for each instance. A test passes its address to makeCert to have
// a leaf signed, or its PEM text to a check to have it trusted.
struct Authority {
    MadeCert ca = makeCert({.cn = "Velkin test CA", .ca = true});
};

TEST(Certs, DescribeNamesTheMostTellingReason) {
    Authority authority;
    struct Case {
        const char* name;
        CertSpec spec;
        // Signing and trusting are separate switches, so a leaf signed by the authority can also
        // be checked by a side that doesn't know it.
        bool byAuthority;
        bool trustAuthority;
        std::string reason;
    };
    // The second case fails in three ways at once: another name, expired an hour ago (-3600), and
    // an issuer nobody vouches for. Only the name may be reported, which fixes the order of the
    // reasons. The fourth starts an hour from now (3600) and shares its wording with the expired
    // one.
    const Case cases[] = {
        {"another name, signed by a trusted CA", {.cn = "other.example", .san = "DNS:other.example"}, true, true,
         "The certificate is for a different name than chat.example."},
        {"another name, untrusted and expired too",
         {.cn = "other.example", .san = "DNS:other.example", .notBeforeSeconds = -7200, .notAfterSeconds = -3600},
         false, false, "The certificate is for a different name than chat.example."},
        {"expired", {.cn = "chat.example", .san = "DNS:chat.example", .notBeforeSeconds = -7200, .notAfterSeconds = -60},
         true, true, "The certificate has expired or is not valid yet."},
        {"not valid yet", {.cn = "chat.example", .san = "DNS:chat.example", .notBeforeSeconds = 3600}, true, true,
         "The certificate has expired or is not valid yet."},
        {"self-signed", {.cn = "chat.example", .san = "DNS:chat.example"}, false, false,
         "The certificate was not issued by an authority this computer trusts."},
        {"authority not pasted", {.cn = "chat.example", .san = "DNS:chat.example"}, true, false,
         "The certificate was not issued by an authority this computer trusts."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null signer yields a self-signed certificate.
        MadeCert leaf = makeCert(c.spec, c.byAuthority ? &authority.ca : nullptr);
        std::vector<Certificate> chain{leaf.cert()};
        // Using the real verifier ties the reasons to the outcomes it actually gives, which an
        // invented CertCheck wouldn't do.
        CertCheck check = verifyCertificateChain(
            chain, {.dnsName = "chat.example", .extraRootsPem = c.trustAuthority ? authority.ca.pem : ""});
        // A chain that passed would leave nothing to describe, so the case stops here.
        ASSERT_FALSE(check.ok());
        CertProblem p = describeCert("chat.example", chain, check);
        EXPECT_EQ(p.Reason, c.reason);
        EXPECT_EQ(p.Host, "chat.example");
        EXPECT_EQ(p.Fingerprint, certFingerprint(leaf.cert()));
        EXPECT_EQ(p.Fingerprint.size(), 64u);
    }
}

TEST(Certs, DescribeShowsNamesIssuerAndDates) {
    Authority authority;
    struct Case {
        const char* name;
        CertSpec spec;
        bool selfSigned;
        std::string shownName;
        std::optional<std::vector<std::string>> names;
        std::string issuer;
    };
    // The second case lists an IP address between two DNS names: it must not appear in the names,
    // and the first DNS name stands in for the missing common name. With neither kind of name, the
    // shown name is empty and the list null.
    const Case cases[] = {
        {"common name and DNS names", {.cn = "chat.example", .san = "DNS:chat.example,DNS:muc.chat.example"}, false,
         "chat.example", std::vector<std::string>{"chat.example", "muc.chat.example"}, "Velkin test CA"},
        {"no common name: the first DNS name", {.san = "DNS:b.example,IP:127.0.0.1,DNS:c.example"}, false, "b.example",
         std::vector<std::string>{"b.example", "c.example"}, "Velkin test CA"},
        {"neither", {}, false, "", std::nullopt, "Velkin test CA"},
        {"self-signed", {.cn = "chat.example"}, true, "chat.example", std::nullopt, "Self-signed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MadeCert leaf = makeCert(c.spec, c.selfSigned ? nullptr : &authority.ca);
        std::vector<Certificate> chain{leaf.cert()};
        // The chain isn't expected to verify, and the reason isn't tested here: names, issuer and
        // dates are filled in before a reason is chosen.
        CertProblem p = describeCert("chat.example", chain, verifyCertificateChain(chain, {.dnsName = "chat.example"}));
        EXPECT_EQ(p.Name, c.shownName);
        EXPECT_EQ(p.Names, c.names);
        EXPECT_EQ(p.Issuer, c.issuer);
        // Twenty characters leave room for whole seconds and the final Z, but not for a fraction.
        EXPECT_EQ(p.NotBefore.size(), 20u) << p.NotBefore;  // 2026-03-01T10:20:30Z
        EXPECT_TRUE(p.NotAfter.ends_with("Z"));
        // Comparing text works because both dates are in UTC and of the same fixed width.
        EXPECT_LT(p.NotBefore, p.NotAfter);
    }
}

TEST(Certs, IssuerWithoutCommonNameShowsItsWholeName) {
    MadeCert ca = makeCert({.ca = true});  // subject O=Velkin tests, no CN
    // The leaf's own common name makes its subject differ from the issuer, so the description gets
    // past "Self-signed" and falls back to the issuer's full name.
    MadeCert leaf = makeCert({.cn = "chat.example"}, &ca);
    std::vector<Certificate> chain{leaf.cert()};
    CertProblem p = describeCert("chat.example", chain, verifyCertificateChain(chain, {.dnsName = "chat.example"}));
    EXPECT_EQ(p.Issuer, "O=Velkin tests");
}

TEST(Certs, JsonKeepsFieldOrderAndNullNames) {
    // Names is left out and must come out as null, while the unset dates come out as empty
    // strings.
    CertProblem p{.Host = "h", .Name = "n", .Issuer = "i", .Fingerprint = "f", .Reason = "r"};
    EXPECT_EQ(toJsonText(p),
              R"({"host":"h","name":"n","names":null,"issuer":"i","notBefore":"","notAfter":"","fingerprint":"f","reason":"r"})");
}

// The check a connection installs: what it accepts, and what it reports.
TEST(Certs, PinsAndPastedAuthoritiesDecide) {
    Authority authority;
    MadeCert selfSigned = makeCert({.cn = "chat.example", .san = "DNS:chat.example"});
    MadeCert expiredOther = makeCert({.cn = "other.example", .notBeforeSeconds = -7200, .notAfterSeconds = -60});
    MadeCert byCA = makeCert({.cn = "chat.example", .san = "DNS:chat.example"}, &authority.ca);
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    auto upper = [](std::string s) {
        for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    };
    struct Case {
        const char* name;
        // Points at the certificates made above, which have to outlive the table.
        const MadeCert* leaf;
        std::string ca;
        std::vector<std::string> pins;
        bool accepted;
    };
    // A pin outweighs both expiry and a wrong name, but only for the certificate it was taken
    // from. The blanks around the pasted authority check the trimming, and text without a
    // certificate must lead to an ordinary refusal.
    const Case cases[] = {
        {"unknown self-signed", &selfSigned, "", {}, false},
        {"self-signed pinned in upper case", &selfSigned, "", {upper(certFingerprint(selfSigned.cert()))}, true},
        {"pinned though expired and for another name", &expiredOther, "", {certFingerprint(expiredOther.cert())}, true},
        {"another certificate's pin", &selfSigned, "", {certFingerprint(byCA.cert())}, false},
        {"signed by the pasted authority", &byCA, "\n  " + authority.ca.pem + "  \n", {}, true},
        {"signed by an authority not pasted", &byCA, "", {}, false},
        {"pasted text holds no certificate", &byCA, "not a certificate", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CertProblem> heard;
        TlsConfig config = tlsConfigFor("chat.example", c.ca, c.pins, [&](const CertProblem& p) { heard.push_back(p); });
        EXPECT_EQ(config.serverName, "chat.example");
        EXPECT_EQ(config.minVersion, TlsVersion::tls12);
        // Stops the test if no check was installed, since calling an empty std::function throws.
        ASSERT_TRUE(config.verify);
        auto r = config.verify({c.leaf->cert()});
        EXPECT_EQ(r.has_value(), c.accepted);
        // A refusal is reported exactly once. A pinned certificate is accepted silently, although
        // its chain failed verification.
        EXPECT_EQ(heard.size(), c.accepted ? 0u : 1u);
        if (!c.accepted) {
            EXPECT_EQ(r.error().message(), certErrorText);
            // The code is checked as well as the text, so that callers can recognise the refusal
            // without comparing messages.
            EXPECT_TRUE(r.error().is(ErrorCode::certificate));
            EXPECT_EQ(heard[0].Fingerprint, certFingerprint(c.leaf->cert()));
        }
    }
}

TEST(Certs, NoCertificateFailsWithoutAProblem) {
    int calls = 0;
    TlsConfig config = tlsConfigFor("chat.example", "", {}, [&](const CertProblem&) { ++calls; });
    // An empty chain is refused before anything is described, so the callback stays silent and the
    // error alone tells of the failure.
    auto r = config.verify({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorCode::certificate));
    EXPECT_EQ(calls, 0);
}

TEST(Certs, WithoutACallbackTheTlsLayerVerifies) {
    // The null callback leaves verify unset, so the pin "ab" plays no part, while the pasted text
    // is still trimmed and passed on as extra roots.
    TlsConfig config = tlsConfigFor("chat.example", "  PEM  ", {"ab"}, nullptr);
    EXPECT_FALSE(config.verify);
    // Has to be off here: with no check of its own installed, the connection relies on the TLS
    // layer's verification.
    EXPECT_FALSE(config.insecureSkipVerify);
    EXPECT_EQ(config.extraRootsPem, "PEM");
}

}  // namespace
}  // namespace velkin
