/*
 * Checks the push store from its building blocks up to real deliveries. The first tests call the
 * encryption, token, address and base64 functions directly with known inputs. PushStoreTest then
 * works on a push.json in a temporary directory and opens the store a second time wherever a
 * result must be shown to have reached the disk. PushDeliveryTest adds a local push service, so
 * that SendAll runs over HTTPS and the recorded requests can be decrypted with the test browser's
 * private key. Sending needs a key as well as a subscription, which is why some tests call
 * PublicKey or Subscribe before SendAll.
 */
#include "alerts/push_store.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "e2e/crypto/aes.h"
#include "e2e/crypto/hash.h"
#include "alerts/push_testing.h"
#include "platform/files.h"
#include "platform/log.h"
#include "tests/support/temp_dir.h"

namespace velkin {
namespace {

using crypto::P256Key;
using crypto::P256PublicKey;

using velkin::testing::decryptAsBrowser;
using velkin::testing::FakeBrowser;
using velkin::testing::PushDelivery;
using velkin::testing::url64;

// RFC 8291 Appendix A, through the body this store writes.
TEST(PushEncryption, KnownAnswerOfRfc8291) {
    // Both key pairs and the salt are fixed, because fresh random ones would change the body on
    // each run and leave nothing to compare with. The receiver's scalar serves just to derive its
    // public point: the encryption is given the browser's public key and secret, as a real sender
    // would be.
    const auto sender = P256Key::fromScalar(url64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw")).value();
    const auto receiver = P256Key::fromScalar(url64("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94")).value();
    const auto browser = P256PublicKey::fromPoint(receiver.point()).value();
    const Bytes auth = url64("BTBZMqHH6r4Tts7J_aSIgg");
    const Bytes salt = url64("DGv6ra1nlYgDCS1FRnbzlw");
    const auto body =
        encryptAES128GCM("When I grow up, I want to be a watermelon", browser, auth, sender, salt).value();
    // The header takes 86 bytes, the text 41, and the delimiter with the GCM tag 17: 86 + 41 + 17
    // = 144.
    EXPECT_EQ(body.size(), 144u);
    EXPECT_EQ(url64(body),
              "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6"
              "PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
}

TEST(PushEncryption, BodyLengthsFollowThePayload) {
    const auto sender = P256Key::generate().value();
    const auto browser = P256Key::generate().value();
    const auto browserKey = P256PublicKey::fromPoint(browser.point()).value();
    // The 16-byte secret and salt may be constant here, since the test looks at lengths and the
    // round trip and not at secrecy.
    const Bytes auth(16, 7), salt(16, 9);
    // Zero is the edge where the plaintext is the delimiter alone, giving 103 bytes, the shortest
    // body decryptAsBrowser accepts. 3800 is the largest payload the store sends.
    for (std::size_t n : {0u, 1u, 3800u}) {
        const std::string payload(n, 'x');
        const auto body = encryptAES128GCM(payload, browserKey, auth, sender, salt).value();
        // The 86 bytes before the ciphertext are the salt (16), record size (4), key length (1)
        // and sender's point (65). The 17 after the payload are one delimiter byte and the 16-byte
        // GCM tag.
        EXPECT_EQ(body.size(), 86 + n + 17) << n;
        EXPECT_EQ(decryptAsBrowser(body, browser, auth).value(), payload) << n;
    }
}

TEST(PushVapid, TokenIsAnEs256JwtOverItsClaims) {
    const auto key = P256Key::generate().value();
    // A fixed time makes the expiry predictable: 1800000000 + 43200 seconds, twelve hours, is the
    // 1800043200 expected in the claims below.
    const Time now = Time::unix(1'800'000'000);
    const std::string header = vapidAuthorization(key, "https://fcm.googleapis.com", "mailto:push@example.com", now).value();
    ASSERT_TRUE(header.starts_with("vapid t="));
    const auto comma = header.find(", k=");
    ASSERT_NE(comma, std::string::npos);
    // The k part must be the public point of the signing key, in unpadded URL-safe base64;
    // skipping 4 characters passes over ", k=".
    EXPECT_EQ(header.substr(comma + 4), url64(key.point()));
    const std::string token = header.substr(8, comma - 8);
    // A signed token has two dots. If there were one or none, find and rfind would return the same
    // value, and the assertion stops the test before the pieces are cut out.
    const auto first = token.find('.'), second = token.rfind('.');
    ASSERT_NE(first, second);
    const Bytes head = url64(token.substr(0, first));
    const Bytes claims = url64(token.substr(first + 1, second - first - 1));
    // Header and claims are compared as text, not as parsed JSON, so member order and the absence
    // of spaces count too.
    EXPECT_EQ(std::string(head.begin(), head.end()), R"({"typ":"JWT","alg":"ES256"})");
    EXPECT_EQ(std::string(claims.begin(), claims.end()),
              R"({"aud":"https://fcm.googleapis.com","exp":1800043200,"sub":"mailto:push@example.com"})");
    const auto own = P256PublicKey::fromPoint(key.point()).value();
    // The signature covers the first two parts with the dot between them, exactly as sent in
    // base64, so the check runs over the token's text up to the second dot and not over the
    // decoded JSON.
    EXPECT_TRUE(own.verifyEs256(asBytes(token.substr(0, second)), url64(token.substr(second + 1))));
}

TEST(PushAddresses, EndpointsAndTheirVerdicts) {
    // The two messages separate two kinds of refusal: an address of the wrong form (scheme, user
    // info, port, missing host) and a well-formed one whose host isn't on the list. For the
    // services with varying host names a label must come before the listed domain:
    // web.push.apple.com passes and push.apple.com doesn't. The match is on the end of the host,
    // so a listed name inside the path or followed by another domain is refused.
    struct Case {
        const char* endpoint;
        const char* error;  // "" = accepted
    } cases[] = {
        {"https://fcm.googleapis.com/fcm/send/abc", ""},
        {"https://fcm.googleapis.com:443/fcm/send/abc", ""},
        {"https://updates.push.services.mozilla.com/wpush/v2/abc", ""},
        {"https://web.push.apple.com/QJ", ""},
        {"https://wns2-par02p.notify.windows.com/w/?token=1", ""},
        {"https://UPDATES.Push.Services.Mozilla.com/wpush", ""},
        {"https://fcm.googleapis.com:8443/fcm/send/abc", "that isn't a push address"},
        {"https://user:pw@fcm.googleapis.com/fcm/send/abc", "that isn't a push address"},
        {"http://fcm.googleapis.com/fcm/send/abc", "that isn't a push address"},
        {"fcm.googleapis.com/fcm/send/abc", "that isn't a push address"},
        {"https:///nohost", "that isn't a push address"},
        {"", "that isn't a push address"},
        {"https://push.services.mozilla.com/wpush", "that push service isn't one Velkin sends to"},
        {"https://push.apple.com/x", "that push service isn't one Velkin sends to"},
        {"https://notify.windows.com/x", "that push service isn't one Velkin sends to"},
        {"https://android.googleapis.com/gcm/send/x", "that push service isn't one Velkin sends to"},
        {"https://evil.example/push.apple.com", "that push service isn't one Velkin sends to"},
        {"https://push.apple.com.evil.example/x", "that push service isn't one Velkin sends to"},
        {"https://203.0.113.10/x", "that push service isn't one Velkin sends to"},
    };
    for (const auto& c : cases) {
        auto verdict = validPushEndpoint(c.endpoint);
        // An accepted endpoint is turned into the empty string, so one comparison serves both
        // outcomes.
        EXPECT_EQ(verdict ? "" : verdict.error().message(), c.error) << c.endpoint;
    }
}

TEST(PushAddresses, Unb64ReadsUrlSafeTextWithOrWithoutPadding) {
    // Missing, exact and surplus padding are all accepted, while the standard alphabet and inner
    // spaces are refused. In "-_8" the values 62, 63 and 60 give the bits 111110 111111 111100,
    // whose first sixteen are fb ff. A lone "Y" carries six bits, too few for a byte, so it is an
    // error and not an empty result.
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"YWI", "ab"}, {"YWI=", "ab"}, {"YWI==", "ab"}, {"", ""}, {"-_8", "\xfb\xff"},
        {"+/8", std::nullopt}, {"YW I", std::nullopt}, {"Y", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = unb64(c.text);
        // Comparing presence first ends the test on a mismatch, so the expected bytes aren't read
        // from an empty optional.
        ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << c.text;
        }
    }
}

class PushStoreTest : public ::testing::Test {
protected:
    // Each call builds a new store over the same directory, so a second one shows what was saved
    // and not what the first holds in memory.
    std::unique_ptr<PushStore> open() { return PushStore::OpenPush(dir.path()); }
    // A file that can't be read comes back as empty text, which fileJson can't parse; tests that
    // use fileJson must have caused a save first.
    std::string file() { return readFile(dir.path() / "push.json").value_or(""); }
    boost::json::object fileJson() { return boost::json::parse(file()).as_object(); }

    velkin::testing::TempDir dir;
    FakeBrowser browser;
};

TEST_F(PushStoreTest, KeyIsMadeOnceAndKeptAsPkcs8InPushJson) {
    EXPECT_FALSE(fs::exists(dir.path() / "push.json"));
    auto store = open();
    const std::string key = store->PublicKey().value();
    // PublicKey returns text. Decoded, it is an uncompressed P-256 point: one leading byte and two
    // 32-byte coordinates, 65 in all.
    EXPECT_EQ(url64(key).size(), 65u);
    EXPECT_EQ(store->PublicKey().value(), key);
    // The stored key is random, so the expected text is made by loading it and encoding it again
    // as PKCS#8. Equality shows that the file already held that form. It also pins the one-space
    // indent and the null written when there are no subscriptions.
    EXPECT_EQ(file(), "{\n \"key\": \"" + base64Encode(P256Key::fromDer(base64Decode(std::string(fileJson()["key"].as_string())).value()).value().pkcs8().value()) +
                          "\",\n \"subs\": null\n}");
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() / "push.json").c_str(), &st), 0);
    // The file holds a private key, so just its owner may read or write it. The mask leaves out
    // the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir.path() / "push.json.tmp"));
    EXPECT_EQ(open()->PublicKey().value(), key);
}

TEST_F(PushStoreTest, SubscriptionsAreWrittenInTheFilesForm) {
    auto store = open();
    // The label's outer spaces are expected to be gone from the file.
    ASSERT_TRUE(store->Subscribe("https://chat.example", "https://fcm.googleapis.com/fcm/send/a", browser.p256dh(),
                                 browser.auth(), "  Android phone ", Time::unix(1'700'000'000)));
    // Padded key and secret are accepted and stored as they were given, padding included. The
    // empty label leaves out its member, and the empty origin replaces the first call's, so the
    // file below has no origin member.
    ASSERT_TRUE(store->Subscribe("", "https://web.push.apple.com/b", browser.p256dh() + "=", browser.auth() + "==", "",
                                 Time::unix(1'700'000'060)));
    // The key differs on each run, so it is taken from the file to complete the expected text; the
    // rest is spelled out byte for byte.
    const std::string key = std::string(fileJson()["key"].as_string());
    EXPECT_EQ(file(), "{\n \"key\": \"" + key + "\",\n \"subs\": [\n  {\n   \"endpoint\": \"https://fcm.googleapis.com/fcm/send/a\",\n"
                      "   \"p256dh\": \"" + browser.p256dh() + "\",\n   \"auth\": \"" + browser.auth() +
                      "\",\n   \"label\": \"Android phone\",\n   \"created\": \"2023-11-14T22:13:20Z\"\n  },\n"
                      "  {\n   \"endpoint\": \"https://web.push.apple.com/b\",\n   \"p256dh\": \"" + browser.p256dh() +
                      "=\",\n   \"auth\": \"" + browser.auth() + "==\",\n   \"created\": \"2023-11-14T22:14:20Z\"\n  }\n ]\n}");
    // The latest subscribe's origin is kept, an empty one included; https pages name theirs.
    ASSERT_TRUE(store->Subscribe("https://chat.example", "https://web.push.apple.com/b", browser.p256dh(), browser.auth(),
                                 "", Time::unix(1'700'000'060)));
    EXPECT_EQ(std::string(fileJson()["origin"].as_string()), "https://chat.example");
    auto reopened = open();
    EXPECT_EQ(reopened->Origin(), "https://chat.example");
    // Three calls leave two entries because the last one repeated the endpoint of the second.
    ASSERT_EQ(reopened->Subscriptions().size(), 2u);
    EXPECT_EQ(reopened->Subscriptions()[0].label, "Android phone");
    EXPECT_EQ(reopened->Subscriptions()[0].created, Time::unix(1'700'000'000));
}

TEST_F(PushStoreTest, BadSubscriptionsAreRefusedAndNothingSaved) {
    Bytes offCurve(browser.key.point().begin(), browser.key.point().end());
    // Byte 64 is the last of the Y coordinate. Flipping its low bit keeps the length and the
    // leading byte right but takes the point off the curve, so a check of form alone would let it
    // through.
    offCurve[64] ^= 1;
    const Bytes point(browser.key.point().begin(), browser.key.point().end());
    // A key written in the standard alphabet, which must hold a "+" or "/" to differ from the
    // page's alphabet by more than its padding (one key in about seventeen holds neither).
    std::string standard = base64Encode(point, Base64::standard);
    // The bound keeps the loop finite; the assertion after the table reports the improbable case
    // that no suitable key turned up.
    for (int tries = 0; standard.find_first_of("+/") == std::string::npos && tries < 64; ++tries) {
        const auto other = P256Key::generate().value();
        standard = base64Encode(Bytes(other.point().begin(), other.point().end()), Base64::standard);
    }
    // Each row spoils one argument and keeps the others good, so the message shows which check
    // refused it. The first bad key lacks its leading byte and is 64 bytes long; the first bad
    // secret has 12 bytes where 16 are needed.
    struct Case {
        std::string endpoint, p256dh, auth, error;
    } cases[] = {
        {"https://fcm.googleapis.com:8443/x", browser.p256dh(), browser.auth(), "that isn't a push address"},
        {"https://u@fcm.googleapis.com/x", browser.p256dh(), browser.auth(), "that isn't a push address"},
        {"http://fcm.googleapis.com/x", browser.p256dh(), browser.auth(), "that isn't a push address"},
        {"https://push.example/x", browser.p256dh(), browser.auth(), "that push service isn't one Velkin sends to"},
        {"https://push.apple.com/x", browser.p256dh(), browser.auth(), "that push service isn't one Velkin sends to"},
        {"https://fcm.googleapis.com/x", url64(crypto::ByteView(point).subspan(1)), browser.auth(), "the subscription's key isn't valid"},
        {"https://fcm.googleapis.com/x", url64(offCurve), browser.auth(), "the subscription's key isn't valid"},
        {"https://fcm.googleapis.com/x", standard, browser.auth(), "the subscription's key isn't valid"},
        {"https://fcm.googleapis.com/x", "", browser.auth(), "the subscription's key isn't valid"},
        {"https://fcm.googleapis.com/x", browser.p256dh(), url64(Bytes(12, 1)), "the subscription's secret isn't valid"},
        {"https://fcm.googleapis.com/x", browser.p256dh(), "+/+/+/+/+/+/+/+/+/+/+w", "the subscription's secret isn't valid"},
    };
    // Without a "+" or "/" the text would differ from a good key by padding alone, which Subscribe
    // accepts, and its row would fail for the wrong reason.
    ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
    auto store = open();
    for (const auto& c : cases) {
        auto done = store->Subscribe("", c.endpoint, c.p256dh, c.auth, "phone");
        ASSERT_FALSE(done) << c.endpoint << " " << c.p256dh;
        EXPECT_EQ(done.error().message(), c.error) << c.endpoint << " " << c.p256dh;
    }
    EXPECT_EQ(store->Count(), 0u);
    // Neither opening the store nor a refused subscription writes the file, so no key is created
    // on the way either.
    EXPECT_FALSE(fs::exists(dir.path() / "push.json"));
}

TEST_F(PushStoreTest, LabelsAreTrimmedAndCutAtACharacterBoundary) {
    auto store = open();
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "é";  // two bytes each
    std::string ascii(100, 'a');
    std::string threeByte;
    for (int i = 0; i < 30; ++i) threeByte += "€";  // 90 bytes: 26 fit in 80, the 27th would not
    // The limit is 80 bytes, not characters. Two-byte letters fill it exactly with 40. Of the
    // three-byte ones 26 take 78 bytes and a 27th would end at 81, so the label stops at 78 and no
    // character is split.
    const std::pair<std::string, std::string> cases[] = {
        {hundred, hundred.substr(0, 80)},
        {ascii, ascii.substr(0, 80)},
        {threeByte, threeByte.substr(0, 78)},
        {"\t phone \n", "phone"},
    };
    int n = 0;
    for (const auto& [label, kept] : cases) {
        // A new endpoint per case makes each subscription an addition at the end, where back()
        // finds it; a repeated endpoint would overwrite the earlier entry. Four cases stay below
        // the limit of ten.
        const std::string endpoint = "https://fcm.googleapis.com/" + std::to_string(n++);
        ASSERT_TRUE(store->Subscribe("", endpoint, browser.p256dh(), browser.auth(), label));
        EXPECT_EQ(store->Subscriptions().back().label, kept);
    }
    // Index 2 is the three-byte case, read again from disk to show that the shortened label
    // survives the JSON round trip.
    EXPECT_EQ(open()->Subscriptions()[2].label, threeByte.substr(0, 78));
}

TEST_F(PushStoreTest, TheEleventhDropsTheOldestAndAKnownEndpointIsReplacedInPlace) {
    auto store = open();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(store->Subscribe("", "https://fcm.googleapis.com/" + std::to_string(i), browser.p256dh(),
                                     browser.auth(), "p" + std::to_string(i), Time::unix(1000 + i)));
    }
    FakeBrowser other;
    // Replacing happens at the old position with the new key, label and time, so the count stays
    // at ten and nothing is pushed out.
    ASSERT_TRUE(store->Subscribe("", "https://fcm.googleapis.com/3", other.p256dh(), other.auth(), "new", Time::unix(5000)));
    auto subs = store->Subscriptions();
    ASSERT_EQ(subs.size(), 10u);
    EXPECT_EQ(subs[3].p256dh, other.p256dh());
    EXPECT_EQ(subs[3].label, "new");
    EXPECT_EQ(subs[3].created, Time::unix(5000));
    // No time is passed here, unlike in the calls above. With ten entries held, adding this
    // endpoint removes /0 and leaves /1 at the front.
    ASSERT_TRUE(store->Subscribe("", "https://fcm.googleapis.com/10", browser.p256dh(), browser.auth(), "eleventh"));
    subs = store->Subscriptions();
    ASSERT_EQ(subs.size(), 10u);
    EXPECT_EQ(subs.front().endpoint, "https://fcm.googleapis.com/1");
    EXPECT_EQ(subs.back().endpoint, "https://fcm.googleapis.com/10");
    EXPECT_FALSE(subs.back().created.isZero());  // a zero time became now

    // Removing an endpoint the store doesn't hold changes nothing.
    store->Unsubscribe("https://fcm.googleapis.com/unknown");
    EXPECT_EQ(store->Count(), 10u);
    store->Unsubscribe("https://fcm.googleapis.com/5");
    EXPECT_EQ(store->Count(), 9u);
    EXPECT_EQ(open()->Count(), 9u);
}

TEST_F(PushStoreTest, DamagedFilesGiveAnEmptyOrKeylessStore) {
    const std::string sub = R"({"endpoint":"https://fcm.googleapis.com/a","p256dh":"x","auth":"y","created":"2024-01-01T00:00:00Z"})";
    // A well-formed private key on another curve: it decodes and parses, so it tests that the
    // store also checks the curve.
    const std::string p384 = [] {
        EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
        // The pointer must start as null so that i2d_PrivateKey allocates the buffer itself; the
        // caller then owns it and frees it with OPENSSL_free.
        unsigned char* der = nullptr;
        const int n = i2d_PrivateKey(k, &der);
        std::string out = base64Encode(crypto::ByteView(der, static_cast<std::size_t>(n)));
        OPENSSL_free(der);
        EVP_PKEY_free(k);
        return out;
    }();
    // The expected count shows how far the damage reaches. Text that isn't a JSON object, or a key
    // of the wrong type, loses the subscriptions too; a key that is text but unusable, or absent,
    // costs just the key. The sample's "x" and "y" would be refused by Subscribe, yet it counts as
    // 1, so loading doesn't apply those checks.
    struct Case {
        std::string text;
        std::size_t subs;
    } cases[] = {
        {"{not json", 0},
        {"", 0},
        {"[]", 0},
        {R"({"key":7,"subs":[)" + sub + "]}", 0},
        {R"({"key":"%%%","subs":[)" + sub + "]}", 1},
        {R"({"key":"AAAA","subs":[)" + sub + "]}", 1},
        {R"({"key":")" + p384 + R"(","subs":[)" + sub + "]}", 1},
        {R"({"subs":[)" + sub + "]}", 1},
        {R"({"key":""})", 0},
        {"{}", 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(writeFile(dir.path() / "push.json", c.text));
        auto store = open();
        EXPECT_EQ(store->Count(), c.subs) << c.text;
        // Nothing is sent without a key, and nothing reported.
        auto outcome = store->SendAll(R"({"title":"x"})");
        EXPECT_EQ(outcome.delivered, 0u) << c.text;
        EXPECT_FALSE(outcome.lastError) << c.text;
        // The next key replaces the file with a P-256 key of its own.
        const std::string key = store->PublicKey().value();
        // Opening once more shows that saving the new key kept whatever subscriptions had been
        // loaded.
        auto again = open();
        EXPECT_EQ(again->PublicKey().value(), key) << c.text;
        EXPECT_EQ(again->Count(), c.subs) << c.text;
    }
}

TEST_F(PushStoreTest, ReadsASec1Key) {
    const auto key = P256Key::generate().value();
    EVP_PKEY* raw = nullptr;
    {
        const Bytes pk8 = key.pkcs8().value();
        // d2i_AutoPrivateKey moves the pointer it is given past what it has read, so it gets a
        // separate one and the buffer's own stays as it was.
        const unsigned char* p = pk8.data();
        raw = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pk8.size()));
    }
    ASSERT_NE(raw, nullptr);
    unsigned char* der = nullptr;
    const int n = i2d_PrivateKey(raw, &der);  // the traditional form of an EC key: SEC 1
    const std::string sec1 = base64Encode(crypto::ByteView(der, static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    EVP_PKEY_free(raw);
    ASSERT_TRUE(writeFile(dir.path() / "push.json", R"({"key":")" + sec1 + R"(","subs":null})"));
    auto store = open();
    // The same public point shows that the stored key was loaded and not replaced by a new one.
    EXPECT_EQ(store->PublicKey().value(), url64(key.point()));
    // Subscribing saves the whole file, so this is what makes the store write the key again.
    ASSERT_TRUE(store->Subscribe("", "https://fcm.googleapis.com/a", browser.p256dh(), browser.auth(), ""));
    // Written back as PKCS#8.
    EXPECT_EQ(std::string(fileJson()["key"].as_string()), base64Encode(key.pkcs8().value()));
}

// ---- deliveries to a stand-in push service ----

// Whether a log line (time stamp first) says text.
bool logged(const std::vector<std::string>& lines, const std::string& text) {
    // Matching the end of the line skips the time stamp, and including the newline means that
    // nothing may follow the text: a search for "answered 50" doesn't match "answered 500".
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(" " + text + "\n"); });
}

class PushDeliveryTest : public PushStoreTest {
protected:
    std::unique_ptr<PushStore> open() { return PushStore::OpenPush(dir.path(), service.reach()); }
    std::string endpoint(const std::string& path) { return service.endpoint(path); }
    std::vector<PushDelivery> deliveries() { return service.deliveries(); }
    // SendAll with the log lines it wrote kept in `lines`.
    PushStore::Outcome sendLogged(PushStore& store, std::string_view payload) {
        lines.clear();
        // The sink receives views, so each line is copied into a string that lasts beyond the
        // call.
        setLogSink([this](std::string_view line) { lines.emplace_back(line); });
        auto outcome = store.SendAll(payload);
        // The sink captures this fixture and is global to the log, so it has to be removed before
        // the fixture goes away.
        setLogSink(nullptr);
        return outcome;
    }

    std::vector<std::string> lines;

    velkin::testing::PushServiceStandIn service;
};

TEST_F(PushDeliveryTest, AMessageArrivesEncryptedAndAuthorised) {
    auto store = open();
    const std::string key = store->PublicKey().value();
    ASSERT_TRUE(store->Subscribe("", endpoint("/wpush/v2/one"), browser.p256dh(), browser.auth(), "phone"));
    const std::string payload = R"({"title":"Velkin","body":"hi"})";
    auto outcome = store->SendAll(payload);
    EXPECT_EQ(outcome.delivered, 1u);
    EXPECT_FALSE(outcome.lastError);
    auto got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/wpush/v2/one");
    EXPECT_EQ(got[0].headers.get("Content-Encoding"), "aes128gcm");
    EXPECT_EQ(got[0].headers.get("Content-Type"), "application/octet-stream");
    // A day in seconds: 24 * 3600 = 86400.
    EXPECT_EQ(got[0].headers.get("TTL"), "86400");
    EXPECT_EQ(got[0].headers.get("Urgency"), "high");
    // Decrypting takes the browser's private key and its secret, so a match shows that the body
    // was made for this subscription and arrived whole.
    EXPECT_EQ(decryptAsBrowser(asBytes(got[0].body), browser.key, browser.secret).value(), payload);
    const std::string auth(got[0].headers.get("Authorization"));
    EXPECT_TRUE(auth.ends_with(", k=" + key)) << auth;
    // The 8 characters of "vapid t=" are skipped, and 8 is subtracted from the position of ", k="
    // because substr takes a length and not an end.
    const std::string token = auth.substr(8, auth.find(", k=") - 8);
    // The claims lie between the two dots; the length is the distance between them less one, so
    // that neither dot is included.
    const Bytes claims = url64(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
    const auto parsed = boost::json::parse(std::string(claims.begin(), claims.end())).as_object();
    // The audience is the origin's standard form; with no https page known the subject is the mailto address.
    EXPECT_EQ(parsed.at("aud").as_string(), std::string("https://") + velkin::testing::pushServiceHost);
    EXPECT_EQ(parsed.at("sub").as_string(), pushMailtoSubject);
}

TEST_F(PushDeliveryTest, APayloadOf3800BytesIsSentAndOneMoreIsNot) {
    auto store = open();
    ASSERT_TRUE(store->Subscribe("", endpoint("/wpush/big"), browser.p256dh(), browser.auth(), ""));
    // One byte too many is reported both by SendAll, in lastError, and by Send, as its error. The
    // empty delivery list shows that the size is checked before anything is sent.
    auto over = store->SendAll(std::string(3801, 'x'));
    ASSERT_TRUE(over.lastError);
    EXPECT_EQ(over.lastError->message(), "notification too large");
    EXPECT_EQ(store->Send(std::string(3801, 'x')).error().message(), "notification too large");
    EXPECT_TRUE(deliveries().empty());
    EXPECT_EQ(store->SendAll(std::string(3800, 'x')).delivered, 1u);
    auto got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    // 86 + 3800 + 17 = 3903 bytes, which stays within the record size of 4096 named in the header.
    EXPECT_EQ(got[0].body.size(), 86u + 3800 + 17);
    EXPECT_EQ(decryptAsBrowser(asBytes(got[0].body), browser.key, browser.secret).value(), std::string(3800, 'x'));
}

// A written-out port 443 and capitals in the host leave the audience the origin's standard form.
TEST_F(PushDeliveryTest, TheAudienceIsTheOriginsStandardForm) {
    auto store = open();
    // The port is put between host and path by passing it as the start of the path. The two
    // spellings are different endpoints to the store, so two deliveries are expected.
    ASSERT_TRUE(store->Subscribe("https://chat.example", endpoint(":443/wpush/p"), browser.p256dh(), browser.auth(), ""));
    ASSERT_TRUE(store->Subscribe("https://chat.example", std::string("https://") + velkin::testing::mixedCaseHost + "/wpush/q",
                                 browser.p256dh(), browser.auth(), ""));
    EXPECT_EQ(store->SendAll("{}").delivered, 2u);
    auto got = deliveries();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& delivery : got) {
        const std::string auth(delivery.headers.get("Authorization"));
        const std::string token = auth.substr(8, auth.find(", k=") - 8);
        const Bytes claims = url64(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
        const auto parsed = boost::json::parse(std::string(claims.begin(), claims.end())).as_object();
        EXPECT_EQ(parsed.at("aud").as_string(), std::string("https://") + velkin::testing::pushServiceHost) << delivery.target;
        // An https origin given at subscribing becomes the subject in place of the mailto address.
        EXPECT_EQ(parsed.at("sub").as_string(), "https://chat.example");
    }
}

TEST_F(PushDeliveryTest, ServicesAnswersDecideWhatIsKept) {
    auto store = open();
    const std::vector<std::string> paths = {"/ok", "/gone", "/missing", "/broken", "/moved", "/huge"};
    for (const auto& p : paths) ASSERT_TRUE(store->Subscribe("", endpoint(p), browser.p256dh(), browser.auth(), ""));
    auto outcome = sendLogged(*store, R"({"title":"t"})");
    EXPECT_EQ(outcome.delivered, 2u);  // /ok and /huge, whose long answer is read no further
    // An answer with an error status is logged but isn't put in lastError.
    EXPECT_FALSE(outcome.lastError);
    std::vector<std::string> kept;
    // The last path segment is enough to tell the endpoints apart, and comparing the list also
    // checks that the survivors keep their order.
    for (const auto& s : store->Subscriptions()) kept.push_back(s.endpoint.substr(s.endpoint.rfind('/')));
    EXPECT_EQ(kept, (std::vector<std::string>{"/ok", "/broken", "/moved", "/huge"}));
    EXPECT_EQ(open()->Count(), 4u);
    // The redirect is not followed: one request per subscription, each a POST.
    auto got = deliveries();
    // The redirect points to a host that the test network also serves, so following it would show
    // up as a seventh delivery.
    ASSERT_EQ(got.size(), paths.size());
    for (const auto& d : got) EXPECT_EQ(d.method, "POST") << d.target;
    const std::string host = velkin::testing::pushServiceHost;
    EXPECT_TRUE(logged(lines, "push: " + host + " answered 500"));
    EXPECT_TRUE(logged(lines, "push: " + host + " answered 301"));
}

TEST_F(PushDeliveryTest, RefusalsAndLimitsAreLoggedAndKeptForTheNextAlert) {
    auto store = open();
    // Eight subscriptions stay below the limit of ten, so none is pushed out and the count below
    // depends on the answers alone.
    const int statuses[] = {401, 403, 413, 429, 502, 503, 200, 202};
    for (int status : statuses) {
        ASSERT_TRUE(store->Subscribe("", endpoint("/status/" + std::to_string(status)), browser.p256dh(), browser.auth(), ""));
    }
    auto outcome = sendLogged(*store, "{}");
    EXPECT_EQ(outcome.delivered, 2u);
    EXPECT_FALSE(outcome.lastError);
    EXPECT_EQ(store->Count(), std::size(statuses));
    for (int status : statuses) {
        // Each status from 300 up must have its log line, and the two successes must have none.
        EXPECT_EQ(logged(lines, fmt::format("push: {} answered {}", velkin::testing::pushServiceHost, status)), status >= 300)
            << status;
    }
}

TEST_F(PushDeliveryTest, AnUnreachableServiceIsLoggedAndKept) {
    auto store = open();
    // Known to the store's allow-list, unknown to the test network.
    ASSERT_TRUE(store->Subscribe("", "https://web.push.apple.com/x", browser.p256dh(), browser.auth(), ""));
    auto outcome = sendLogged(*store, "{}");
    EXPECT_EQ(outcome.delivered, 0u);
    // Unlike an error status, a failure to get any answer is returned in lastError, with the host
    // in front of the reason.
    ASSERT_TRUE(outcome.lastError);
    EXPECT_TRUE(outcome.lastError->message().starts_with("web.push.apple.com: ")) << outcome.lastError->message();
    // One failure gives one line; the assertion also makes sure that lines[0] exists for the
    // message below.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(logged(lines, "push: " + outcome.lastError->message())) << lines[0];
    EXPECT_EQ(store->Count(), 1u);
}

TEST_F(PushDeliveryTest, AnEndpointNoLongerAllowedIsDropped) {
    // The file is written by hand because Subscribe would refuse this host. It stands for a
    // subscription saved while the host was still on the list.
    ASSERT_TRUE(writeFile(dir.path() / "push.json", R"({"key":"","subs":[{"endpoint":"https://push.example/x","p256dh":")" +
                                                        browser.p256dh() + R"(","auth":")" + browser.auth() + R"("}]})"));
    // The file's key is empty, and without a key SendAll does nothing. PublicKey has to create one
    // first, or the endpoint would not be looked at and the entry would stay.
    auto store = open();
    (void)store->PublicKey().value();
    EXPECT_EQ(store->SendAll("{}").delivered, 0u);
    // The entry is removed during SendAll itself, without any request to the service.
    EXPECT_EQ(store->Count(), 0u);
    EXPECT_TRUE(deliveries().empty());
}

}  // namespace
}  // namespace velkin
