/*
 * Runs whole conversations between two in-memory accounts, with no network. One account starts a
 * session from the other's bundle, the first message travels inside a key exchange, and accepting
 * it yields the second session, after which both sides take turns. The refusal tests change one
 * thing in a valid input and compare the error text. Where a refusal must leave a session alone,
 * its JSON text is compared before and after, so a change in a serialised field shows up even if
 * the test doesn't name that field.
 */
#include "e2e/omemo2/account.h"

#include <gtest/gtest.h>

#include "e2e/omemo2/wire.h"

namespace velkin::omemo2 {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// newAccount() creates accounts at this fixed instant, so the rotation test can place a moment
// exactly 30 days later.
const Time created = Time::date(2026, 3, 1, 12, 0, 0);

Account newAccount() { return NewAccount(created).value(); }

// Alice starts a session from Bob's bundle; Bob accepts her first message.
struct Pair {
    Account alice = newAccount();
    Account bob = newAccount();
    Session a;
    Session b;

    // The checks use EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor doesn't allow. Afterwards Bob has read message 0 of Alice's first chain and has
    // sent nothing, so Alice's next messages are numbered from 1 and still come wrapped in the key
    // exchange.
    Pair() {
        a = alice.StartSession(bob.Bundle()).value();
        auto first = a.Encrypt(text("hello bob")).value();
        EXPECT_TRUE(first.isKeyExchange);
        auto accepted = bob.AcceptKeyExchange(first.message).value();
        EXPECT_EQ(accepted.plaintext, text("hello bob"));
        b = std::move(accepted.session);
    }
};

// The authenticated message inside whatever Encrypt gave.
Bytes authOf(const Session::Encrypted& e) {
    // Session::Decrypt takes the inner authenticated message. Alice's messages are wrapped until
    // she hears from Bob, so a test that sends several of them in a row needs this unwrapping.
    if (!e.isKeyExchange) return e.message;
    return KeyExchangeInfo(e.message).value().authMessage;
}

Bytes send(Session& s, std::string_view msg) { return authOf(s.Encrypt(text(msg)).value()); }

// A success becomes a fixed text, so a message that decrypts when it should be refused fails the
// comparison legibly, and error() isn't read from a result that has none.
std::string errorOf(const Result<Bytes>& r) { return r ? std::string("(decrypted)") : r.error().message(); }

// Follows one conversation from the first message to steady use: two wrapped messages, one accept,
// one repeated exchange, a reply that ends the wrapping, then alternating messages.
TEST(Session, BothWaysAndTheKeyExchangeStopsAfterTheFirstReply) {
    Account alice = newAccount();
    Account bob = newAccount();
    Session a = alice.StartSession(bob.Bundle()).value();
    // Until Bob answers, every message carries the key exchange.
    auto first = a.Encrypt(text("one")).value();
    auto second = a.Encrypt(text("two")).value();
    ASSERT_TRUE(first.isKeyExchange);
    ASSERT_TRUE(second.isKeyExchange);

    auto accepted = bob.AcceptKeyExchange(first.message).value();
    EXPECT_EQ(accepted.plaintext, text("one"));
    // Accepting uses up exactly one one-time prekey, and the result names it, so a full set of
    // prekeyCount shrinks by one.
    EXPECT_FALSE(bob.Prekeys.contains(accepted.prekeyID));
    EXPECT_EQ(bob.Prekeys.size(), prekeyCount - 1);
    Session b = std::move(accepted.session);
    EXPECT_EQ(b.RemoteIK, alice.IK.Public());
    // The accepting side holds no key exchange of its own to repeat, so its first reply is already
    // a plain message.
    EXPECT_FALSE(b.Kex);

    // The repeated exchange goes to the existing session: same ephemeral key.
    auto info = KeyExchangeInfo(second.message).value();
    // The accepted session remembers the ephemeral key it was made from. A receiver compares it
    // with the key in a later exchange to tell a repeat from a new session, since accepting the
    // repeat would fail on the used prekey.
    EXPECT_EQ(Bytes(b.ReceivedE->begin(), b.ReceivedE->end()), info.ek);
    EXPECT_EQ(b.Decrypt(info.authMessage).value(), text("two"));

    auto reply = b.Encrypt(text("hi alice")).value();
    EXPECT_FALSE(reply.isKeyExchange);
    EXPECT_EQ(a.Decrypt(reply.message).value(), text("hi alice"));
    // Decrypting Bob's first reply is what clears the exchange on Alice's side: she now knows that
    // he has the session.
    EXPECT_FALSE(a.Kex);
    auto third = a.Encrypt(text("three")).value();
    EXPECT_FALSE(third.isKeyExchange);
    EXPECT_EQ(b.Decrypt(third.message).value(), text("three"));

    // Several ratchet turns.
    for (int round = 0; round < 5; ++round) {
        // The sides alternate, so each message here is the first of a new sending chain: five
        // rounds make ten turns of the ratchet.
        SCOPED_TRACE(round);
        EXPECT_EQ(a.Decrypt(send(b, "b" + std::to_string(round))).value(), text("b" + std::to_string(round)));
        EXPECT_EQ(b.Decrypt(send(a, "a" + std::to_string(round))).value(), text("a" + std::to_string(round)));
    }
    EXPECT_EQ(a.AD, b.AD);  // initiator's identity first on both sides
    // The comparison covers only as many bytes as Alice's public key has, which is the start of
    // the associated data.
    EXPECT_TRUE(std::equal(alice.IK.Public().begin(), alice.IK.Public().end(), a.AD.begin()));
}

TEST(Session, AResponderCannotSendBeforeItHasAChain) {
    // A default-constructed session stands for one that has neither started nor received anything.
    // Encrypt has to report an error here, as there is no chain key to derive a message key from.
    Session empty;
    auto out = empty.Encrypt(text("x"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), errNoSendingChain);
}

TEST(Session, SkipLimitAndReplays) {
    Pair p;
    std::vector<Bytes> chain;  // Alice's messages 1..1010 of her first chain
    // Message 0 was spent in Pair, so an empty entry takes its place and chain[i] is message
    // number i.
    chain.push_back({});
    for (int i = 1; i <= 1010; ++i) chain.push_back(send(p.a, "m" + std::to_string(i)));
    // Taken after Alice has produced all her messages but before Bob reads one, so it shows Bob's
    // state with message 1 as the next expected.
    const std::string before = toJsonText(p.b);

    // Bob has message 0; 1002 is 1001 ahead.
    EXPECT_EQ(errorOf(p.b.Decrypt(chain[1002])), errTooFarAhead);
    EXPECT_EQ(toJsonText(p.b), before);  // left exactly as it was

    // 1001 is 1000 ahead: allowed, and 1..1000 are kept as skipped keys.
    EXPECT_EQ(p.b.Decrypt(chain[1001]).value(), text("m1001"));
    // Reading 1001 when 1 was expected leaves keys 1 to 1000 behind, which is 1001 - 1 = 1000
    // entries.
    EXPECT_EQ(p.b.Skipped.size(), 1000u);
    EXPECT_EQ(p.b.Decrypt(chain[500]).value(), text("m500"));
    EXPECT_EQ(p.b.Skipped.size(), 999u);

    // Each message key opens one message only.
    EXPECT_EQ(errorOf(p.b.Decrypt(chain[500])), errKeyUsed);
    EXPECT_EQ(errorOf(p.b.Decrypt(chain[1001])), errKeyUsed);

    // 1010 skips 1002..1009: 1007 keys, of which the oldest seven (1..7) are dropped.
    EXPECT_EQ(p.b.Decrypt(chain[1010]).value(), text("m1010"));
    EXPECT_EQ(p.b.Skipped.size(), maxSkippedKeys);
    // New keys go to the back and the oldest leave from the front, so with 1 to 7 dropped the
    // first one left is number 8.
    EXPECT_EQ(p.b.Skipped.front().N, 8u);
    // A dropped key is reported just like a used one: the number lies behind the chain and no key
    // is stored for it.
    EXPECT_EQ(errorOf(p.b.Decrypt(chain[7])), errKeyUsed);
    EXPECT_EQ(p.b.Decrypt(chain[8]).value(), text("m8"));
    // 1005 was stored during the last skip, which shows that the limit pushed out old keys and not
    // the new ones.
    EXPECT_EQ(p.b.Decrypt(chain[1005]).value(), text("m1005"));
}

TEST(Session, OutOfOrderAcrossARatchetTurn) {
    Pair p;
    // These are numbers 1, 2 and 3 of Alice's first chain, because Pair's greeting was number 0.
    const Bytes a1 = send(p.a, "a1");
    const Bytes a2 = send(p.a, "a2");
    const Bytes a3 = send(p.a, "a3");
    // Reading number 2 first makes Bob store the key of a1, the first of the two keys he will
    // hold.
    EXPECT_EQ(p.b.Decrypt(a2).value(), text("a2"));

    const Bytes b1 = send(p.b, "b1");
    const Bytes b2 = send(p.b, "b2");
    // b1 is number 0 and b2 number 1 of Bob's chain, so Alice also stores the key for b1.
    EXPECT_EQ(p.a.Decrypt(b2).value(), text("b2"));  // Alice turns the ratchet on b2
    const Bytes a4 = send(p.a, "a4");                 // first of her new chain, pn = 4
    // The pn of 4 says that the old chain ran from 0 to 3. Bob had read up to 2, so only the key
    // for 3 is derived and stored before he moves to the new chain.
    EXPECT_EQ(p.b.Decrypt(a4).value(), text("a4"));  // Bob keeps a3 of the old chain as skipped

    EXPECT_EQ(p.b.Decrypt(a3).value(), text("a3"));
    EXPECT_EQ(p.b.Decrypt(a1).value(), text("a1"));
    EXPECT_EQ(p.a.Decrypt(b1).value(), text("b1"));
    // Each stored key is removed when used: Bob held those for a1 and a3, Alice the one for b1. An
    // entry left here would mean that a key outlived its message.
    EXPECT_TRUE(p.b.Skipped.empty());
    EXPECT_TRUE(p.a.Skipped.empty());
    // A replay from a chain already left behind is refused too, and changes nothing.
    const std::string before = toJsonText(p.b);
    EXPECT_FALSE(p.b.Decrypt(a1));
    EXPECT_EQ(toJsonText(p.b), before);
}

// Each forgery is built from one genuine message, and that message must still decrypt after all of
// them were refused.
TEST(Session, AForgedMessageChangesNothing) {
    Pair p;
    const Bytes good = send(p.a, "real");
    auto auth = decodeAuthMessage(good).value();
    struct Case {
        const char* name;
        Bytes message;
        std::string error;
    };
    AuthMessage badMac = auth;
    badMac.mac[0] ^= 1;
    AuthMessage shortMac = auth;
    shortMac.mac.pop_back();
    // The MAC covers the encoded inner message, so changes to its fields are made on the decoded
    // form and encoded again next to the untouched MAC.
    auto inner = decodeRatchetMessage(auth.message).value();
    RatchetMessage changed = inner;
    (*changed.ciphertext)[0] ^= 1;
    RatchetMessage noCipher = inner;
    noCipher.ciphertext.reset();
    RatchetMessage shortDh = inner;
    shortDh.dhPub.pop_back();
    RatchetMessage otherDh = inner;
    // A different ratchet key looks like a turn of Alice's ratchet, so Bob has to derive new chain
    // keys before the MAC can be checked. The state comparison below proves that these keys are
    // thrown away on failure.
    otherDh.dhPub[0] ^= 0x40;
    // The structural faults are refused as malformed before any MAC check. The byte 0x0f is a
    // protobuf key for field 1 with wire type 7, which the decoder refuses.
    const Case cases[] = {
        {"changed MAC", encode(badMac), std::string(errAuth)},
        {"short MAC", encode(shortMac), std::string(errAuth)},
        {"changed ciphertext", encode(AuthMessage{auth.mac, encode(changed)}), std::string(errAuth)},
        {"no ciphertext", encode(AuthMessage{auth.mac, encode(noCipher)}), std::string(errMalformed)},
        {"31-byte ratchet key", encode(AuthMessage{auth.mac, encode(shortDh)}), std::string(errMalformed)},
        {"another ratchet key", encode(AuthMessage{auth.mac, encode(otherDh)}), std::string(errAuth)},
        {"not protobuf", text("\x0f"), std::string(errMalformed)},
    };
    const std::string before = toJsonText(p.b);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(p.b.Decrypt(c.message)), c.error);
        EXPECT_EQ(toJsonText(p.b), before);
    }
    // The genuine message has the same number as the forgeries, so this fails if one of them used
    // up its key.
    EXPECT_EQ(p.b.Decrypt(good).value(), text("real"));
}

// The prekey may go only after the message inside the exchange has authenticated. If it went
// earlier, a damaged copy would make the genuine exchange unreadable.
TEST(Account, ThePrekeyIsKeptUntilTheExchangeSucceeds) {
    Account alice = newAccount();
    Account bob = newAccount();
    Session a = alice.StartSession(bob.Bundle()).value();
    auto first = a.Encrypt(text("hello")).value();
    auto kex = decodeKeyExchange(first.message).value();
    KeyExchangeMessage forged = kex;
    // Only the MAC differs, so both prekey ids are still found and the refusal comes from
    // authenticating the message.
    forged.message.mac[5] ^= 1;

    auto refused = bob.AcceptKeyExchange(encode(forged));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), errAuth);
    EXPECT_TRUE(bob.Prekeys.contains(kex.pkId));

    auto accepted = bob.AcceptKeyExchange(first.message).value();
    EXPECT_EQ(accepted.prekeyID, kex.pkId);
    EXPECT_FALSE(bob.Prekeys.contains(kex.pkId));
    // The same exchange again finds its prekey gone.
    auto again = bob.AcceptKeyExchange(first.message);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), errUnknownPrekey);
}

TEST(Account, KeyExchangeRefusals) {
    Account alice = newAccount();
    Account bob = newAccount();
    Session a = alice.StartSession(bob.Bundle()).value();
    const auto kex = decodeKeyExchange(a.Encrypt(text("x")).value().message).value();
    struct Case {
        const char* name;
        std::function<void(KeyExchangeMessage&)> change;
        std::string error;
    };
    // Each entry changes a fresh copy of one valid exchange. The two key faults at the end have
    // the right length, so they get past the size checks and fail in the curve code, whose text
    // appears in the error.
    const Case cases[] = {
        {"unknown signed prekey", [](KeyExchangeMessage& k) { k.spkId ^= 1; }, std::string(errUnknownSPK)},
        {"unknown prekey", [](KeyExchangeMessage& k) { k.pkId ^= 1; }, std::string(errUnknownPrekey)},
        {"short ephemeral key", [](KeyExchangeMessage& k) { k.ek.pop_back(); }, std::string(errMalformed)},
        {"short identity key", [](KeyExchangeMessage& k) { k.ik.pop_back(); }, std::string(errIdentitySize)},
        {"identity key off the curve",
         [](KeyExchangeMessage& k) {
             k.ik.assign(32, 0);
             // Read as a little-endian number this is y = 2, for which the curve has no point.
             k.ik[0] = 2;
         },
         "omemo2: bad identity key: invalid point"},
        {"low-order ephemeral key", [](KeyExchangeMessage& k) { k.ek.assign(32, 0); },
         "x25519: bad input point: low order point"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyExchangeMessage k = kex;
        c.change(k);
        auto out = bob.AcceptKeyExchange(encode(k));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), c.error);
        // None of the refusals may use up a prekey, so the set stays full through all the cases.
        EXPECT_EQ(bob.Prekeys.size(), prekeyCount);
    }
    // 0x08 announces a varint in field 1, but the input ends before its value.
    auto garbage = bob.AcceptKeyExchange(text("\x08"));
    EXPECT_EQ(garbage.error().message(), errMalformed);
}

TEST(Account, StartSessionRefusals) {
    // The account is const: starting a session uses its identity key but changes nothing in the
    // account.
    const Account alice = newAccount();
    const BundleKeys good = newAccount().Bundle();
    struct Case {
        const char* name;
        std::function<void(BundleKeys&)> change;
        std::string error;
    };
    // Wrong sizes of the identity key, the signed prekey or the signature are reported as a bad
    // signature, so a caller sees one error for any bundle whose signed part doesn't hold.
    const Case cases[] = {
        {"no prekeys", [](BundleKeys& b) { b.Prekeys.clear(); }, std::string(errNoPrekeys)},
        {"bad signature", [](BundleKeys& b) { b.SPKSig[0] ^= 1; }, std::string(errBadSignature)},
        {"signature over another key", [](BundleKeys& b) { b.SPK[0] ^= 1; }, std::string(errBadSignature)},
        {"short signed prekey", [](BundleKeys& b) { b.SPK.pop_back(); }, std::string(errBadSignature)},
        {"short identity key", [](BundleKeys& b) { b.IK.pop_back(); }, std::string(errBadSignature)},
        {"short signature", [](BundleKeys& b) { b.SPKSig.pop_back(); }, std::string(errBadSignature)},
        {"malformed prekey",
         [](BundleKeys& b) {
             // With a single prekey left, the altered one is the one that StartSession has to use.
             b.Prekeys.resize(1);
             b.Prekeys[0].Pub.resize(33);
         },
         std::string(errBadPrekey)},
        {"low-order prekey",
         [](BundleKeys& b) {
             b.Prekeys.resize(1);
             b.Prekeys[0].Pub.assign(32, 0);
         },
         "x25519: bad input point: low order point"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BundleKeys b = good;
        c.change(b);
        auto s = alice.StartSession(b);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.error);
    }
    // The unchanged bundle works, so each refusal above comes from its one change.
    EXPECT_TRUE(alice.StartSession(good));
}

TEST(Account, RotationKeepsOneOldSignedPrekey) {
    Account alice = newAccount();
    Account bob = newAccount();
    // This copy keeps naming the first signed prekey through both rotations, like a bundle that a
    // contact fetched earlier.
    const BundleKeys before = bob.Bundle();
    ASSERT_TRUE(bob.RotateSPK(created));
    EXPECT_NE(bob.SPK.ID, before.SPKID);
    // Rotating moves the current signed prekey into the single OldSPK slot, where exchanges can
    // still find it.
    EXPECT_EQ(bob.OldSPK->ID, before.SPKID);

    // An exchange made against the previous signed prekey still succeeds ...
    Session a1 = alice.StartSession(before).value();
    const auto late = a1.Encrypt(text("made before the rotation")).value();
    Session a2 = alice.StartSession(before).value();
    const auto later = a2.Encrypt(text("made before both rotations")).value();
    EXPECT_EQ(bob.AcceptKeyExchange(late.message).value().plaintext, text("made before the rotation"));
    // ... but not after a second rotation.
    ASSERT_TRUE(bob.RotateSPK(created));
    auto refused = bob.AcceptKeyExchange(later.message);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), errUnknownSPK);
}

TEST(Account, PrekeysAndRotationRules) {
    Account a = newAccount();
    EXPECT_EQ(a.Prekeys.size(), prekeyCount);
    EXPECT_FALSE(a.Prekeys.contains(0));
    EXPECT_NE(a.DeviceID, 0u);
    // The bound is 2^31 - 1, so device ids run from 1 to 2147483647.
    EXPECT_LE(a.DeviceID, 2147483647u);
    EXPECT_EQ(a.SPK.Created.offset(), 0);

    const auto kept = a.Prekeys;
    ASSERT_TRUE(a.TopUp());
    EXPECT_EQ(a.Prekeys.size(), prekeyCount);
    EXPECT_EQ(toJsonText(a.Prekeys), toJsonText(kept));  // a full set gets nothing new

    while (a.Prekeys.size() > 50) a.Prekeys.erase(a.Prekeys.begin());
    // The threshold is strict: 50 prekeys are still enough, 49 are low.
    EXPECT_FALSE(a.LowOnPrekeys());
    a.Prekeys.erase(a.Prekeys.begin());
    EXPECT_TRUE(a.LowOnPrekeys());
    const std::uint32_t survivor = a.Prekeys.begin()->first;
    ASSERT_TRUE(a.TopUp());
    EXPECT_EQ(a.Prekeys.size(), prekeyCount);
    // TopUp only fills the gaps. A remaining prekey may already be in a bundle that someone
    // fetched, so it has to stay.
    EXPECT_TRUE(a.Prekeys.contains(survivor));

    // The age limit is exclusive: a key exactly 30 days old stays, and one second more makes it
    // due.
    EXPECT_FALSE(a.NeedsRotation(created.add(std::chrono::hours(24 * 30))));
    EXPECT_TRUE(a.NeedsRotation(created.add(std::chrono::hours(24 * 30) + std::chrono::seconds(1))));

    // The bundle: prekeys ascending, a signature that verifies.
    const BundleKeys b = a.Bundle();
    ASSERT_EQ(b.Prekeys.size(), prekeyCount);
    EXPECT_TRUE(std::is_sorted(b.Prekeys.begin(), b.Prekeys.end(),
                               [](const PreKeyPub& x, const PreKeyPub& y) { return x.ID < y.ID; }));
    // The signature is made with the Ed25519 identity key over the raw bytes of the signed prekey.
    EXPECT_TRUE(crypto::ed25519Verify(a.IK.Public(), b.SPK, std::span<const std::uint8_t, 64>(b.SPKSig.data(), 64)));
}

TEST(Account, Fingerprint) {
    Bytes key(32);
    // The products wrap at 256: byte 28 is 252 (fc) and byte 29 is 261 - 256 = 5 (05), as the last
    // group shows.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 9);
    EXPECT_EQ(Fingerprint(key),
              "0009121b 242d363f 48515a63 6c757e87 9099a2ab b4bdc6cf d8e1eaf3 fc050e17");
    // Groups hold eight hex digits with no space after the last, so a key of two bytes gives one
    // short group.
    EXPECT_EQ(Fingerprint(Bytes{0xAB, 0xCD}), "abcd");
    EXPECT_EQ(Fingerprint({}), "");
}

TEST(Account, IdentityKeyServesBothForms) {
    const Account a = newAccount();
    // One identity key both signs and takes part in the key agreement. Converting the Ed25519
    // public key must give the same X25519 key as computing it from the private half, or the two
    // sides would derive different secrets.
    EXPECT_EQ(edToX25519(a.IK.Public()).value(), crypto::x25519PublicKey(a.IK.dh()).value());
    EXPECT_EQ(edToX25519(Bytes(31)).error().message(), errIdentitySize);
}

}  // namespace
}  // namespace velkin::omemo2
