/*
 * Checks the SCRAM client, the channel binding and mechanism choices, and the upgrade hash against
 * fixed inputs and expected texts. An exchange runs in a fixed order: `begin` picks the hash and
 * binding, `clientFirst` gives the opening message, `clientFinal` answers the server's first
 * message, and `verify` checks its last one. Nonces are passed in rather than drawn at random,
 * which is what makes the expected messages repeatable. Most tests are tables whose rows build
 * their own client, so no state passes from row to row, and failures are compared by their exact
 * error message.
 */
#include "xmpp/scram.h"

#include <gtest/gtest.h>

#include "platform/encoding.h"

namespace velkin::xmpp {
namespace {

// Lets the tests encode plain text. The inner call has to stay qualified: an unqualified
// `base64Encode` would find this function first, since it sits in the inner namespace.
std::string base64Encode(std::string_view s) { return velkin::base64Encode(asBytes(s)); }

// Gives the n bytes 0, 1, ... n-1, so `bytesUpTo(12)` runs from 0x00 to 0x0b, and n = 0 gives an
// empty string. The bytes are appended one at a time because the first is a NUL, at which a string
// built from a C literal would end.
std::string bytesUpTo(int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += static_cast<char>(k);
    return s;
}

// The published worked examples (RFC 5802 §5, RFC 7677 §3) and vectors computed independently
// with Python's hashlib for SHA-512 and the bound forms.
TEST(Scram, Vectors) {
    // Three connections, with one kind of binding data set on each. The lengths differ (12, 32 and
    // 48 bytes), so the expected `c=` value shows which data was sent as well as which name.
    TlsBinding tls12;
    tls12.version = TlsVersion::tls12;
    tls12.tlsUnique = bytesUpTo(12);
    TlsBinding tls13;
    tls13.version = TlsVersion::tls13;
    tls13.exporter = bytesUpTo(32);
    TlsBinding endPoint;
    endPoint.version = TlsVersion::tls13;
    // On TLS 1.3 this data is used because its row also passes a server list naming
    // `tls-server-end-point`; without a list the version's own choice would be `tls-exporter`.
    endPoint.serverEndPoint = bytesUpTo(48);
    struct Case {
        const char* name;
        const char* mechanism;
        // Null in the rows whose mechanism has no -PLUS suffix, as these bind to no TLS
        // connection.
        const TlsBinding* tls;
        // The binding types the server announces; empty stands for a server that announces none.
        std::vector<std::string> serverBindings;
        const char* user;
        const char* password;
        const char* nonce;
        const char* wantFirst;
        // The server messages are written as plain text here. The loop encodes this one because
        // `clientFinal` takes it in base64, while `verify` takes `serverFinal` as it stands.
        const char* serverFirst;
        const char* wantFinal;
        const char* serverFinal;
    };
    // `c=` is the base64 of the header from the client's first message, followed by the binding
    // data. Without binding that is "n,,", which gives "biws"; with tls-unique it is the 14
    // characters "p=tls-unique,," plus 12 bytes, 26 in total, hence 36 base64 characters. The user
    // "a=b,c" must appear as "a=3Db=2Cc", because '=' and ',' have a meaning in the message
    // syntax. The nonce in the final message is the server's longer one, not the client's.
    const Case cases[] = {
        {"RFC 5802 SHA-1", "SCRAM-SHA-1", nullptr, {}, "user", "pencil", "fyko+d2lbbFgONRv9qkxdawL",
         "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
         "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
         "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
         "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
        {"RFC 7677 SHA-256", "SCRAM-SHA-256", nullptr, {}, "user", "pencil", "rOprNGfwEbeRWgbNEkqO",
         "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
         "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
         "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
         "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
         "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
        {"SHA-512", "SCRAM-SHA-512", nullptr, {}, "user", "pencil", "0123456789abcdef",
         "n,,n=user,r=0123456789abcdef",
         "r=0123456789abcdef3rfcNHYJY1ZVvWVs7j,s=c2FsdC01MTItdGVzdA==,i=4096",
         "c=biws,r=0123456789abcdef3rfcNHYJY1ZVvWVs7j,"
         "p=/FpBC7MqE10XDPVlbnJuVJQeBkFQwDqDTqqR/B4XWkD54RWP5b6C89LiE9NonnIWpMP9AWEWEG4V3Forp2yVUQ==",
         "v=wtF5FKbdVi5a2U+KHTH5KMqvjlaHDmjCi8LWndGupZIUGyaIQj7MtuBdkRQE9L81HYAVmDQF2C7605T9a2hang=="},
        {"SHA-1-PLUS with tls-unique", "SCRAM-SHA-1-PLUS", &tls12, {}, "user", "pencil", "0123456789abcdef",
         "p=tls-unique,,n=user,r=0123456789abcdef", "r=0123456789abcdefsrv,s=c2FsdHNhbHQ=,i=4096",
         "c=cD10bHMtdW5pcXVlLCwAAQIDBAUGBwgJCgs=,r=0123456789abcdefsrv,p=7+uZna9TWStCsUU6NYYrCBUYS60=",
         "v=AjQkzuc7vA74dZO+Gr8tXGCkUxg="},
        {"SHA-256-PLUS with tls-exporter and an escaped user", "SCRAM-SHA-256-PLUS", &tls13, {}, "a=b,c", "pw",
         "00000000000000ff", "p=tls-exporter,,n=a=3Db=2Cc,r=00000000000000ff",
         "r=00000000000000ffsrv,s=c2FsdHNhbHQ=,i=4096",
         "c=cD10bHMtZXhwb3J0ZXIsLAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f,r=00000000000000ffsrv,"
         "p=84GG6FB6Gjq6nnkb8/PVpyG3wlTMAnpdT7cjpoxgei0=",
         "v=EylrvsvkBCf2GugQVtlZOja4Eoi5NXctXUnLzSFI91c="},
        {"SHA-512-PLUS with tls-server-end-point from the server's list", "SCRAM-SHA-512-PLUS", &endPoint,
         {"tls-server-end-point"}, "user", "pencil", "0123456789abcdef",
         "p=tls-server-end-point,,n=user,r=0123456789abcdef", "r=0123456789abcdefx,s=c2FsdHNhbHQ=,i=4096",
         "c=cD10bHMtc2VydmVyLWVuZC1wb2ludCwsAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v,"
         "r=0123456789abcdefx,"
         "p=kcdXCPSG7Opa+U7G3Czb/GzVLQOQKpMH66dVp8B947COdxAkXx5nIy0vw+xUqGosqC1C4rumIH3Vzms96+WGow==",
         "v=6rBqFuIlsnikXfRpm3vUlgU3hAh8FwFYJ8GPRAH6Rfek2JX2wUsC8LXXwJs/XoxUAfsl589AsKjpMxpfixmicw=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client nonce is fixed by the row; the proof covers it, so a random one would change
        // `p=` on each run.
        auto s = ScramClient::begin(c.mechanism, c.tls, c.serverBindings, c.user, c.nonce);
        // ASSERT rather than EXPECT, because the following lines dereference `s`.
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(s->clientFirst(), c.wantFirst);
        // Has to come before `verify`: the server signature depends on the password, salt and both
        // nonces, which come together in this call.
        auto final = s->clientFinal(base64Encode(c.serverFirst), c.password);
        ASSERT_TRUE(final) << final.error().message();
        EXPECT_EQ(*final, c.wantFinal);
        EXPECT_TRUE(s->verify(c.serverFinal));
        // The forged signature is valid base64, so it gets past decoding and fails in the
        // comparison. Its 20 bytes match the length of a SHA-1 signature and are too short for
        // SHA-256 (32) and SHA-512 (64), so the same error is expected for wrong content and for
        // wrong length. It also shows that an earlier successful `verify` doesn't make a later bad
        // one pass.
        EXPECT_EQ(s->verify("v=" + base64Encode(std::string(20, 'x'))).error().message(),
                  "SCRAM: server signature mismatch");
        // A message that doesn't carry `v=` is told apart from a wrong signature by its own error.
        EXPECT_EQ(s->verify("e=invalid-proof").error().message(),
                  "server sent unexpected content in SCRAM success message");
    }
}

TEST(Scram, RefusedServerFirstMessages) {
    struct Case {
        const char* name;
        // A `std::string`, as it goes through `base64Encode` in the loop.
        std::string serverFirst;  // before base64
        const char* wantError;
    };
    // Each row spoils one thing in an otherwise acceptable message for the client nonce "abcd".
    // "abcdxyz" is acceptable because it extends that nonce, "other" isn't; "c2FsdA==" is the
    // base64 of "salt". The count fails in three ways with three messages: "4k" isn't a number,
    // 2000000000 is a number but too large, and the last row has none.
    const Case cases[] = {
        {"foreign nonce", "r=other,s=c2FsdA==,i=4096", "SCRAM: server nonce didn't start with client nonce"},
        {"reserved m", "m=ext,r=abcdxyz,s=c2FsdA==,i=4096", "scram: server sent reserved 'm' attribute"},
        {"empty salt", "r=abcdxyz,s=,i=4096", "SCRAM: server sent empty salt"},
        {"bad salt", "r=abcdxyz,s=***,i=4096", "invalid base64: length is not a multiple of 4"},
        {"bad count", "r=abcdxyz,s=c2FsdA==,i=4k", "SCRAM: invalid iteration count \"4k\""},
        {"huge count", "r=abcdxyz,s=c2FsdA==,i=2000000000", "SCRAM: iteration count 2000000000 out of range"},
        {"missing count", "r=abcdxyz,s=c2FsdA==",
         "SCRAM: server's first message lacks its nonce, salt or iteration count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each row, so that a refusal can't be the result of an earlier one.
        auto s = ScramClient::begin("SCRAM-SHA-256", nullptr, {}, "u", "abcd");
        ASSERT_TRUE(s);
        auto final = s->clientFinal(base64Encode(c.serverFirst), "pw");
        // Stops here if the message was accepted, since reading `error()` needs a failed result.
        ASSERT_FALSE(final);
        EXPECT_EQ(final.error().message(), c.wantError);
        // nothing verified before a proof was sent
        EXPECT_FALSE(s->verify("v=AAAA"));
    }
    // Here the message as a whole isn't base64, unlike the "bad salt" row, where the outer layer
    // decodes and the salt inside it doesn't.
    auto s = ScramClient::begin("SCRAM-SHA-256", nullptr, {}, "u", "abcd");
    EXPECT_FALSE(s->clientFinal("not base64!", "pw"));
    // An unknown hash is refused at the start, before any message exists.
    EXPECT_EQ(ScramClient::begin("SCRAM-SHA-384", nullptr, {}, "u", "n").error().message(),
              "unsupported auth mechanism");
}

// Which binding a -PLUS exchange uses, and the data it sends: never empty data, and tls-unique
// only below TLS 1.3.
TEST(Scram, ChannelBindingTable) {
    struct Case {
        const char* name;
        TlsVersion version;
        // What the server announces it supports; the order must not matter, as the row listing the
        // end-point before the exporter shows.
        std::vector<std::string> serverTypes;
        bool haveEndPoint;  // false: the certificate gives no hash (Ed25519)
        const char* wantHeader;  // "" when the exchange cannot start
        const char* wantError;
        // The default lets most rows leave the plan out; the ones that name it test a choice
        // handed in from outside.
        BindingPlan plan = BindingPlan::byVersion;
    };
    // The expected order of choice: the type that belongs to the TLS version if it is listed, else
    // `tls-server-end-point` if that is listed, else the version's type again. So TLS 1.2 with a
    // list of just `tls-exporter` still gives `tls-unique`, and TLS 1.3 with just `tls-unique`
    // gives `tls-exporter`. A plan other than `byVersion` replaces the version's type when there
    // is no list.
    const Case cases[] = {
        {"1.2 without list", TlsVersion::tls12, {}, true, "p=tls-unique,,", ""},
        // what a login learnt from a server that refused the rule's binding and lists none
        {"1.3 without list, told tls-unique", TlsVersion::tls13, {}, true, "p=tls-unique,,", "", BindingPlan::tlsUnique},
        {"1.2 without list, told tls-exporter", TlsVersion::tls12, {}, true, "p=tls-exporter,,", "",
         BindingPlan::tlsExporter},
        {"1.3 list with exporter, told tls-unique: the list holds", TlsVersion::tls13, {"tls-exporter"}, true,
         "p=tls-exporter,,", "", BindingPlan::tlsUnique},
        {"1.2 list with both", TlsVersion::tls12, {"tls-unique", "tls-server-end-point"}, true, "p=tls-unique,,", ""},
        {"1.2 list end-point only", TlsVersion::tls12, {"tls-server-end-point"}, true, "p=tls-server-end-point,,", ""},
        {"1.2 list exporter only", TlsVersion::tls12, {"tls-exporter"}, true, "p=tls-unique,,", ""},
        {"1.3 without list", TlsVersion::tls13, {}, true, "p=tls-exporter,,", ""},
        {"1.3 list unique only", TlsVersion::tls13, {"tls-unique"}, true, "p=tls-exporter,,", ""},
        {"1.3 list end-point only", TlsVersion::tls13, {"tls-server-end-point"}, true, "p=tls-server-end-point,,", ""},
        {"1.3 list with exporter and end-point", TlsVersion::tls13, {"tls-server-end-point", "tls-exporter"}, true,
         "p=tls-exporter,,", ""},
        {"1.3 end-point with an Ed25519 certificate", TlsVersion::tls13, {"tls-server-end-point"}, false, "",
         "SCRAM-SHA-256-PLUS: no keying material"},
        {"plain socket", TlsVersion::none, {}, true, "", "SCRAM-SHA-256-PLUS: unknown TLS version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsBinding tls;
        tls.version = c.version;
        // All kinds of data are supplied whatever the version, so the header shows the rule's
        // choice and not merely which data happened to exist. The end-point hash is the exception
        // and is left empty when the row asks for it.
        tls.tlsUnique = bytesUpTo(12);
        tls.exporter = bytesUpTo(32);
        tls.serverEndPoint = c.haveEndPoint ? bytesUpTo(32) : "";
        auto s = ScramClient::begin("SCRAM-SHA-256-PLUS", &tls, c.serverTypes, "u", "n0nce", c.plan);
        // Tests the first character: an empty `wantHeader` starts with the terminating NUL and
        // selects the branch that expects a failure.
        if (*c.wantHeader) {
            ASSERT_TRUE(s) << s.error().message();
            // A prefix check, since the user and nonce follow the header in the same message.
            EXPECT_TRUE(s->clientFirst().starts_with(c.wantHeader)) << s->clientFirst();
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message(), c.wantError);
        }
    }
    // a failed export is reported as it is
    TlsBinding broken;
    broken.version = TlsVersion::tls13;
    // `exporter` holds either the bytes or an error. TLS 1.3 without a server list makes the
    // exporter the chosen binding, so `begin` comes upon this error and has to pass its message on
    // unchanged.
    broken.exporter = std::unexpected(Error("tls: keying material export: bad"));
    EXPECT_EQ(ScramClient::begin("SCRAM-SHA-1-PLUS", &broken, {}, "u", "n").error().message(),
              "tls: keying material export: bad");
}

// The strongest offered mechanism, by TLS and the rules.
TEST(Scram, MechanismChoiceTable) {
    using L = std::vector<std::string>;
    // The weaker mechanisms stand before the stronger ones, so picking the first one offered would
    // fail the first two rows.
    const L all = {"PLAIN", "SCRAM-SHA-1", "SCRAM-SHA-1-PLUS", "SCRAM-SHA-256", "SCRAM-SHA-256-PLUS",
                   "SCRAM-SHA-512", "SCRAM-SHA-512-PLUS", "X-OAUTH2"};
    struct Case {
        const char* name;
        L offered;
        // Flags a row leaves out take their defaults; `{}` therefore means no TLS and no leave to
        // send a password in the clear. Designated initializers must follow the order of the
        // fields in `MechanismRules`, so reordering those fields breaks this table.
        MechanismRules rules;
        // An empty string means that nothing offered may be used.
        const char* want;
    };
    // -PLUS needs TLS to bind to: the same offer gives SCRAM-SHA-256-PLUS with TLS and falls back
    // to SCRAM-SHA-1 over plain TCP. A forced mechanism overrides strength, as SCRAM-SHA-1 wins
    // there over SCRAM-SHA-512-PLUS, but if the server doesn't offer it the answer is empty and
    // not the next best.
    const Case cases[] = {
        {"everything over TLS", all, {.tls = true}, "SCRAM-SHA-512-PLUS"},
        {"everything over plain TCP", all, {.insecureAllowed = true}, "SCRAM-SHA-512"},
        {"prosody on TLS 1.2", {"PLAIN", "SCRAM-SHA-1", "SCRAM-SHA-256-PLUS"}, {.tls = true}, "SCRAM-SHA-256-PLUS"},
        {"prosody offer over plain TCP", {"PLAIN", "SCRAM-SHA-1", "SCRAM-SHA-256-PLUS"}, {.insecureAllowed = true},
         "SCRAM-SHA-1"},
        {"prosody on TLS 1.3", {"SCRAM-SHA-1", "SCRAM-SHA-256", "PLAIN"}, {.tls = true}, "SCRAM-SHA-256"},
        {"hashed SHA-1 store", {"SCRAM-SHA-1", "SCRAM-SHA-1-PLUS", "PLAIN"}, {.tls = true}, "SCRAM-SHA-1-PLUS"},
        {"only PLAIN over TLS", {"PLAIN"}, {.tls = true}, "PLAIN"},
        {"only PLAIN with NoPLAIN", {"PLAIN"}, {.tls = true, .noPlain = true}, ""},
        {"PLAIN over plain TCP refused", {"PLAIN"}, {}, ""},
        {"PLAIN over plain TCP allowed", {"PLAIN"}, {.insecureAllowed = true}, "PLAIN"},
        {"X-OAUTH2 needs a token", {"X-OAUTH2", "PLAIN"}, {.tls = true}, "PLAIN"},
        {"X-OAUTH2 with a token", {"X-OAUTH2", "PLAIN"}, {.tls = true, .oauth = true}, "X-OAUTH2"},
        {"SCRAM beats OAuth", {"X-OAUTH2", "SCRAM-SHA-1"}, {.tls = true, .oauth = true}, "SCRAM-SHA-1"},
        {"forced and offered", all, {.forced = "SCRAM-SHA-1", .tls = true}, "SCRAM-SHA-1"},
        {"forced but not offered", {"PLAIN"}, {.forced = "SCRAM-SHA-1", .tls = true}, ""},
        {"unknown only", {"DIGEST-MD5", "ANONYMOUS"}, {.tls = true}, ""},
        {"nothing offered", {}, {.tls = true}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chooseMechanism(c.offered, c.rules), c.want);
    }
}

TEST(Scram, UpgradeHash) {
    // The salt arrives in base64 and the iteration count as text, so both can fail to decode.
    auto h = upgradeHash("UPGR-SCRAM-SHA-512", base64Encode("upgrade-salt"), "10000", "pencil");
    ASSERT_TRUE(h) << h.error().message();
    // 88 base64 characters, that is the 64 bytes of a SHA-512 result.
    EXPECT_EQ(base64Encode(*h),
              "EaDJqZx+fgALPLqmimphXLN0hPPpiJSvnpdtdDbmAc6QLjisIqbaVtxOmqA5ZqIL5XnLLv0ZfVJLmen1vHsbVA==");
    auto h256 = upgradeHash("UPGR-SCRAM-SHA-256", "QSXCR+Q6sek8bf92", "4096", "pencil");
    ASSERT_TRUE(h256);
    // The length follows the hash named in the mechanism: 32 bytes for SHA-256.
    EXPECT_EQ(h256->size(), 32u);
    // This call and the next two change one argument of the good call above: the salt, then the
    // count, then the mechanism name.
    EXPECT_FALSE(upgradeHash("UPGR-SCRAM-SHA-256", "%%%", "4096", "pencil"));
    EXPECT_FALSE(upgradeHash("UPGR-SCRAM-SHA-256", "QSXCR+Q6sek8bf92", "many", "pencil"));
    EXPECT_FALSE(upgradeHash("UPGR-OTHER", "QSXCR+Q6sek8bf92", "4096", "pencil"));
}

}  // namespace
}  // namespace velkin::xmpp
