// The OpenPGP core against sqop: each side reads what the other makes, with keys made by
// either, and what a received message must not get past.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "e2e/ox/ox.h"
#include "tests/e2e/ox/packets.h"
#include "tests/e2e/ox/sqop.h"

namespace velkin::testsupport {
namespace {

using ox::Key;

// Moves the value out of a result. ADD_FAILURE does not stop the test, so after an error the
// caller goes on with a default-constructed T and may report further failures that follow from the
// first.
template <class T>
T must(Result<T> result) {
    if (!result) {
        ADD_FAILURE() << result.error().message();
        return T();
    }
    return std::move(*result);
}

// must() does not fit here: it needs T(), and Sqop has no default constructor. Without a working
// folder no test below can run, so the process ends.
Sqop mustSqop() {
    auto sqop = Sqop::create();
    if (!sqop) std::abort();
    return std::move(*sqop);
}

Key publicOf(const Key& key) { return must(ox::ReadKey(ox::PublicBytes(key))); }

// The escaped &lt; matters: the payload has to come back as the same XML text, so a step that
// unescaped it on the way would break the comparisons.
const std::string payload = "<body xmlns='jabber:client'>hello &lt;3</body>";

TEST(OxSqop, SqopReadsOurMessages) {
    Sqop sqop = mustSqop();
    Key alice = must(ox::NewKey("alice@example.org"));
    auto bobPair = must(sqop.generate("xmpp:bob@example.org"));
    // A key made by sqop reads as one key, with its user id and an encryption subkey.
    Key bob = must(ox::ReadKey(bobPair.cert));
    EXPECT_TRUE(ox::HasUserID(bob, ox::UserID("bob@example.org")));
    EXPECT_TRUE(ox::Usable(bob));

    // Alice encrypts to herself as well; the last step of this test opens the same message with
    // her secret key, which would fail if she were left out.
    const Key recipients[] = {bob, publicOf(alice)};
    auto text = must(ox::Encrypt(alice, recipients, "bob@example.org", payload));
    Bytes message = must(base64Decode(text, Base64::standard));

    std::string aliceCert = must(sqop.file(ox::PublicBytes(alice)));
    std::string verifications = sqop.outputPath();
    std::string sessionKey = sqop.outputPath();
    // One run yields three things: the plaintext on standard output, the verifications, and the
    // session key with which the packets are opened below.
    Bytes plain = must(sqop.run({"decrypt", "--verify-with", aliceCert, "--verifications-out", verifications,
                                 "--session-key-out", sessionKey, must(sqop.file(bobPair.secret))},
                                message));
    auto element = ox::parseSigncrypt(asText(plain), "");
    ASSERT_TRUE(element) << asText(plain);
    EXPECT_EQ(element->payload, payload);
    EXPECT_EQ(element->to, std::vector<std::string>{"bob@example.org"});
    std::string verified(asText(must(Sqop::read(verifications))));
    EXPECT_NE(verified.find(ox::Fingerprint(alice)), std::string::npos) << verified;

    // Inside: a one-pass signature, literal data without name or time, the signature; no
    // compression anywhere.
    auto packets = must(pgp::readPackets(message));
    auto key = must(pgp::parseSessionKey(asText(must(Sqop::read(sessionKey)))));
    // Points into packets, so that vector has to stay alive and unchanged while sealed is in use.
    // Null after the loop means there was no integrity-protected packet, and the assertion ends
    // the test before the dereference.
    const pgp::Packet* sealed = nullptr;
    for (const auto& packet : packets) {
        if (packet.tag == pgp::integrityProtected) sealed = &packet;
    }
    ASSERT_NE(sealed, nullptr);
    auto inner = must(pgp::openProtected(key, sealed->body));
    ASSERT_EQ(inner.size(), 3u);
    EXPECT_EQ(inner[0].tag, pgp::onePassSignature);
    EXPECT_EQ(inner[1].tag, pgp::literal);
    EXPECT_EQ(inner[2].tag, pgp::signature);
    const Bytes& literal = inner[1].body;
    ASSERT_GE(literal.size(), 6u);
    // A literal body starts with a format octet, one octet for the length of the name and four for
    // the time. Without a name, octet 1 is 0 and the time fills octets 2 to 5, so 'b' and five
    // zeros are the whole header.
    EXPECT_EQ(literal[0], 'b');
    EXPECT_EQ(Bytes(literal.begin() + 1, literal.begin() + 6), Bytes(5, 0)) << "no name, time 0";

    // Our own exported secret key works in sqop too: the copy for the own other devices.
    Bytes ownCopy = must(sqop.run({"decrypt", must(sqop.file(must(ox::SecretBytes(alice))))}, message));
    EXPECT_EQ(ownCopy, plain);
}

TEST(OxSqop, WeReadSqopMessages) {
    Sqop sqop = mustSqop();
    auto alicePair = must(sqop.generate("xmpp:alice@example.org"));
    Key alice = must(ox::ReadKey(alicePair.cert));
    Key bob = must(ox::NewKey("bob@example.org"));

    const std::string to[] = {"bob@example.org"};
    std::string element = ox::signcrypt(to, payload);
    Bytes message = must(sqop.run({"encrypt", "--no-armor", "--sign-with", must(sqop.file(alicePair.secret)),
                                   must(sqop.file(ox::PublicBytes(bob)))},
                                  asBytes(element)));
    const Key senders[] = {alice};
    auto got = ox::Decrypt(base64Encode(message), bob, senders);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->payload, payload);
    EXPECT_EQ(got->to, std::vector<std::string>{"bob@example.org"});
    // sqop signs with a signing subkey; the signer is the primary key's fingerprint.
    EXPECT_EQ(got->signer, ox::Fingerprint(alice));
    // Gives the check above its meaning: with a single fingerprint in the key, signing key and
    // primary key could not be told apart.
    EXPECT_NE(alice.keyFingerprints().size(), 1u);

    // sqop also signs with the secret key we export.
    Key carol = must(ox::NewKey("carol@example.org"));
    std::string carolSecret = must(sqop.file(must(ox::SecretBytes(carol))));
    Bytes fromCarol = must(sqop.run({"encrypt", "--no-armor", "--sign-with", carolSecret,
                                     must(sqop.file(ox::PublicBytes(bob)))},
                                    asBytes(element)));
    const Key carolKeys[] = {publicOf(carol)};
    auto fromOurKey = ox::Decrypt(base64Encode(fromCarol), bob, carolKeys);
    ASSERT_TRUE(fromOurKey) << fromOurKey.error().message();
    EXPECT_EQ(fromOurKey->signer, ox::Fingerprint(carol));
}

TEST(OxSqop, SqopKeysExpireAndUsableFollows) {
    // sqop's keys lapse after about three years, unlike ours.
    Sqop sqop = mustSqop();
    Key alice = must(ox::ReadKey(must(sqop.generate("xmpp:alice@example.org")).cert));
    EXPECT_TRUE(ox::Usable(alice));
    // 24 * 365 * 4 is 35040 hours, about four years and so past the lapse. The time is an
    // argument, so no clock has to be changed.
    EXPECT_FALSE(ox::Usable(alice, Time::now().add(std::chrono::hours(24 * 365 * 4))));
}

// Breaks Base64 over lines the way mail and some peers do, with blanks and tabs.
std::string wrapped(const std::string& text) {
    std::string out;
    // i is a multiple of 60, so the two kinds of break alternate: a text of 150 characters is cut
    // at 0, 60 and 120, and the pieces end with blank and LF, CR LF and tab, then blank and LF
    // again.
    for (size_t i = 0; i < text.size(); i += 60) out += text.substr(i, 60) + (i % 120 ? "\r\n\t" : " \n  ");
    return out;
}

// Every row is something the world may send; the message is for bob (us), from alice.
TEST(OxSqop, WhatAReceivedMessageMustNotGetPast) {
    Sqop sqop = mustSqop();
    Key own = must(ox::NewKey("bob@example.org"));
    std::string ownSecretFile = must(sqop.file(must(ox::SecretBytes(own))));
    std::string ownCertFile = must(sqop.file(ox::PublicBytes(own)));
    auto alicePair = must(sqop.generate("xmpp:alice@example.org"));
    auto carolPair = must(sqop.generate("xmpp:carol@example.org"));
    Key alice = must(ox::ReadKey(alicePair.cert));
    std::string aliceSecretFile = must(sqop.file(alicePair.secret));
    std::string carolSecretFile = must(sqop.file(carolPair.secret));

    const std::string to[] = {"bob@example.org"};
    const std::string element = ox::signcrypt(to, payload);
    // Pads the payload until the whole element, tags included, has the given size. The size must
    // not be below the length of the unpadded element, as the unsigned difference would wrap. If
    // that element had 200 bytes, a size of 1000 would insert 800 more.
    auto ofSize = [&](size_t size) {
        std::string big = ox::signcrypt(to, "x");
        big.insert(big.find("</payload>"), size - big.size(), 'x');
        return big;
    };
    // Encrypts to our own certificate. An empty signer leaves out --sign-with, which gives a
    // message that is encrypted only.
    auto encrypted = [&](const std::string& signer, const std::string& data) {
        std::vector<std::string> args = {"encrypt", "--no-armor"};
        if (!signer.empty()) args.insert(args.end(), {"--sign-with", signer});
        args.push_back(ownCertFile);
        return base64Encode(must(sqop.run(args, asBytes(data))));
    };
    // Opens alice's message with its session key, lets change() alter the packets inside, and
    // seals them again with or without integrity protection.
    auto resealed = [&](auto change, bool protect) {
        Bytes message = must(base64Decode(encrypted(aliceSecretFile, element), Base64::standard));
        // The decrypt run below is made for this file alone; the plaintext it prints is dropped.
        std::string keyFile = sqop.outputPath();
        (void)must(sqop.run({"decrypt", "--session-key-out", keyFile, ownSecretFile}, message));
        auto key = must(pgp::parseSessionKey(asText(must(Sqop::read(keyFile)))));
        auto packets = must(pgp::readPackets(message));
        for (auto& packet : packets) {
            // The other packets pass through with tag and body unchanged. The encrypted session
            // key among them still fits, because the new packet is sealed under the same session
            // key.
            if (packet.tag != pgp::integrityProtected) continue;
            auto inner = must(pgp::openProtected(key, packet.body));
            change(inner);
            packet = protect ? pgp::sealProtected(key, inner) : pgp::sealUnprotected(key, inner);
        }
        return base64Encode(pgp::writePackets(packets));
    };
    // The outcome helpers share one convention with the table: an empty string means accepted,
    // other text is the error. With no senders given, alice's certificate is the only one.
    auto decrypted = [&](const std::string& text, std::vector<Key> senders = {}) -> std::string {
        if (senders.empty()) senders = {alice};
        auto got = ox::Decrypt(text, own, senders);
        return got ? "" : got.error().message();
    };
    auto readsAsAlice = [&](const Key& key) -> std::string {
        return ox::HasUserID(key, ox::UserID("alice@example.org")) ? "" : "no user id for alice";
    };
    auto keyRead = [&](const Bytes& data) -> std::string {
        auto key = ox::ReadKey(data);
        return key ? "" : key.error().message();
    };

    const std::string notBoth = "ox: the message is not both encrypted and signed";
    const std::string tooLarge = "ox: the decrypted message is larger than 4 MiB";
    struct Case {
        const char* name;
        // Called in the loop and not while the table is built, so a failure inside must() is
        // reported under the row's name. The lambdas refer to locals of the test and must not
        // outlive it.
        std::function<std::string()> outcome;
        std::string error;  // a prefix of the error; empty: accepted
    };
    const Case cases[] = {
        {"signed and encrypted by the contact", [&] { return decrypted(encrypted(aliceSecretFile, element)); }, ""},
        {"Base64 with line breaks and blanks",
         [&] { return decrypted(wrapped(encrypted(aliceSecretFile, element))); }, ""},
        {"only signed",
         [&] { return decrypted(base64Encode(must(sqop.run({"inline-sign", "--no-armor", aliceSecretFile},
                                                          asBytes(element))))); },
         notBoth},
        {"only encrypted", [&] { return decrypted(encrypted("", element)); }, notBoth},
        {"encrypted without integrity protection",
         [&] { return decrypted(resealed([](auto&) {}, false)); }, notBoth},
        {"resealed with integrity protection (the surgery itself is sound)",
         [&] { return decrypted(resealed([](auto&) {}, true)); }, ""},
        {"text altered under the signature",
         [&] {
             // sealProtected computes a new MDC over the altered packets, so the integrity check
             // passes and the signature is left to reveal the change. Flipping the lowest bit
             // turns a final '>' (0x3E) into '?' (0x3F), for example.
             return decrypted(resealed([](std::vector<pgp::Packet>& inner) {
                 for (auto& packet : inner) {
                     if (packet.tag == pgp::literal) packet.body.back() ^= 0x01;
                 }
             }, true));
         },
         "ox: bad signature: "},
        {"signed by the own key",
         [&] {
             // The signature is genuine and we can open the message, but decrypted() names alice
             // as the only sender. The stranger's row gets another error, as that key is neither
             // alice's nor our own.
             const Key self[] = {publicOf(own)};
             return decrypted(must(ox::Encrypt(own, self, "bob@example.org", payload)));
         },
         "ox: signed by a key that is not one of the sender's published keys"},
        {"signed by a stranger", [&] { return decrypted(encrypted(carolSecretFile, element)); },
         "ox: signed by a key we do not know"},
        {"a body of exactly 4 MiB", [&] { return decrypted(encrypted(aliceSecretFile, ofSize(ox::maxBody))); }, ""},
        {"a body one byte over 4 MiB",
         [&] { return decrypted(encrypted(aliceSecretFile, ofSize(ox::maxBody + 1))); }, tooLarge},
        {"a body over 4 MiB signed by a stranger",
         [&] { return decrypted(encrypted(carolSecretFile, ofSize(ox::maxBody + 1000))); }, tooLarge},
        {"signcrypt without time",
         [&] {
             return decrypted(encrypted(aliceSecretFile,
                                        "<signcrypt xmlns='urn:xmpp:openpgp:0'><to jid='bob@example.org'/>"
                                        "<payload>x</payload></signcrypt>"));
         },
         "ox: the signcrypt element lacks to or time"},
        {"not OpenPGP", [&] { return decrypted(base64Encode(asBytes("hello, bob"))); }, "ox: openpgp: "},
        {"not Base64", [&] { return decrypted("hello, bob"); }, "ox: the message is not base64"},
        {"a user id in upper case",
         [&] { return readsAsAlice(must(ox::ReadKey(must(sqop.generate("xmpp:Alice@Example.org")).cert))); },
         "no user id for alice"},
        {"a user id in lower case", [&] { return readsAsAlice(alice); }, ""},
        {"two keys in ReadKey",
         [&] {
             // Two certificates one after the other are still a readable run of packets; ReadKey
             // has to refuse them rather than settle on one.
             Bytes both = alicePair.cert;
             both.insert(both.end(), carolPair.cert.begin(), carolPair.cert.end());
             return keyRead(both);
         },
         "ox: expected exactly one key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = c.outcome();
        // Accepted rows compare exactly, so an unexpected error appears in the report. The others
        // compare a prefix, which leaves room for details after a text such as "ox: bad signature:
        // ".
        if (c.error.empty()) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_TRUE(got.starts_with(c.error)) << "got: " << got;
        }
    }
}

}  // namespace
}  // namespace velkin::testsupport
