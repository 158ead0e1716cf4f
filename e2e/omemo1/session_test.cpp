/*
 * Runs two in-memory accounts through the session layer and checks both what decrypts and what is
 * refused. The usual path is StartSession on Bob's bundle, Encrypt for a key-exchange message,
 * ParsePreKeyMessage and Accept on Bob's side, then plain messages from Encrypt to Decrypt. The
 * order matters: Bob has no usable session before Accept, and Alice goes on sending key exchanges
 * until she has read a reply. Several refusal tests take a toJsonText snapshot first and compare
 * it afterwards, so a failed call must leave the stored state as it was.
 */
#include "e2e/omemo1/session.h"

#include <gtest/gtest.h>

#include "e2e/crypto/aes.h"
#include "e2e/omemo1/account.h"

namespace velkin::omemo1 {
namespace {

// One fixed instant handed to every NewAccount and RotateSPK call here, so no test passes in the
// wall clock.
const Time now = Time::date(2026, 3, 1, 12, 0, 0);

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& b) { return std::string(asText(b)); }

// The plain message inside what Encrypt gave, whichever kind it is.
Bytes plainPart(const Session::Encrypted& e) {
    // The message embedded in a key exchange is complete with its MAC, so either branch gives
    // bytes that Decrypt can take directly.
    return e.isKeyExchange ? ParsePreKeyMessage(e.message).value().message : e.message;
}

// Both accounts are made fresh for each instance. The sessions start default-constructed and
// cannot encrypt until a test assigns them from StartSession and Accept.
struct Devices {
    Account alice = NewAccount(now).value();
    Account bob = NewAccount(now).value();
    Session a;  // alice's session with bob
    Session b;  // bob's session with alice
};

// Alice starts from Bob's bundle, Bob accepts her first message and answers, Alice reads it.
Devices connected() {
    Devices d;
    d.a = d.alice.StartSession(d.bob.Bundle()).value();
    const auto first = d.a.Encrypt(text("hello")).value();
    d.b = d.bob.Accept(ParsePreKeyMessage(first.message).value()).value().session;
    // Reading this reply clears Alice's pending key exchange and turns her ratchet. The returned
    // pair therefore sends plain messages both ways, and Alice's next message is number 0 of a new
    // chain.
    EXPECT_EQ(str(d.a.Decrypt(d.b.Encrypt(text("hi")).value().message).value()), "hi");
    return d;
}

TEST(Omemo1Session, KeyExchangeInBothRoles) {
    Devices d;
    d.a = d.alice.StartSession(d.bob.Bundle()).value();
    // Pending is dereferenced below, so the test has to stop here if it is empty.
    ASSERT_TRUE(d.a.Pending);
    EXPECT_TRUE(d.a.Pending->HasPK);
    EXPECT_TRUE(d.bob.Prekeys.contains(d.a.Pending->PKID));
    EXPECT_EQ(d.a.Pending->SPKID, d.bob.SPK.ID);

    const auto first = d.a.Encrypt(text("hello")).value();
    ASSERT_TRUE(first.isKeyExchange);
    const PreKeyMessage kex = ParsePreKeyMessage(first.message).value();
    EXPECT_EQ(kex.identityKey, d.alice.IdentityPublic());
    EXPECT_EQ(kex.registrationID, d.alice.DeviceID);
    EXPECT_EQ(kex.baseKey, d.a.Pending->Base);
    EXPECT_EQ(kex.preKeyID, d.a.Pending->PKID);

    auto accepted = d.bob.Accept(kex);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(str(accepted->plaintext), "hello");
    EXPECT_EQ(accepted->prekeyID, kex.preKeyID);
    EXPECT_FALSE(d.bob.Prekeys.contains(kex.preKeyID)) << "a used one-time prekey is deleted";
    // A new account holds 100 one-time prekeys, and accepting one exchange uses up exactly one.
    EXPECT_EQ(d.bob.Prekeys.size(), 99u);
    d.b = accepted->session;
    EXPECT_EQ(d.b.BaseKey(), kex.baseKey);
    EXPECT_EQ(d.b.RemoteIK, d.alice.IdentityPublic());
    EXPECT_EQ(d.b.LocalReg, d.bob.DeviceID);

    // Alice repeats the key exchange until she hears back; Bob reads the repeats with the
    // session he has, as the caller does when the base key is the one it already knows.
    const auto second = d.a.Encrypt(text("still waiting")).value();
    ASSERT_TRUE(second.isKeyExchange);
    // Accept could not read this repeat, because it names the one-time prekey that the first
    // Accept deleted. The matching base key is what tells a caller to pass the embedded message to
    // the existing session instead.
    const PreKeyMessage again = ParsePreKeyMessage(second.message).value();
    EXPECT_EQ(again.baseKey, *d.b.BaseKey());
    EXPECT_EQ(str(d.b.Decrypt(again.message).value()), "still waiting");

    const auto reply = d.b.Encrypt(text("hi alice")).value();
    EXPECT_FALSE(reply.isKeyExchange);
    EXPECT_EQ(str(d.a.Decrypt(reply.message).value()), "hi alice");
    // Reading one reply proves that Bob has the session, so the key exchange is dropped and the
    // next message goes out without the wrapper.
    EXPECT_FALSE(d.a.Pending);
    const auto plain = d.a.Encrypt(text("now plain")).value();
    EXPECT_FALSE(plain.isKeyExchange);
    EXPECT_EQ(str(d.b.Decrypt(plain.message).value()), "now plain");
}

TEST(Omemo1Session, BundleWithoutOneTimePrekeys) {
    Devices d;
    BundleKeys bundle = d.bob.Bundle();
    bundle.Prekeys.clear();
    d.a = d.alice.StartSession(bundle).value();
    ASSERT_TRUE(d.a.Pending);
    EXPECT_FALSE(d.a.Pending->HasPK);
    // The id is 0 here only as a filler; HasPK is what says whether a one-time prekey took part.
    EXPECT_EQ(d.a.Pending->PKID, 0u);
    const auto first = d.a.Encrypt(text("three agreements")).value();
    ASSERT_TRUE(first.isKeyExchange);
    // Byte 0 is the version, so byte 1 is the first field's tag: 0x12 is field 2 with the bytes
    // type, (2 << 3) | 2. With a one-time prekey it would be 0x08, the tag of field 1.
    EXPECT_EQ(first.message[1], 0x12) << "no prekey id field";
    const PreKeyMessage kex = ParsePreKeyMessage(first.message).value();
    EXPECT_FALSE(kex.hasPreKey);
    auto accepted = d.bob.Accept(kex);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(str(accepted->plaintext), "three agreements");
    EXPECT_EQ(accepted->prekeyID, 0u);
    // No one-time prekey was named, so none may be removed.
    EXPECT_EQ(d.bob.Prekeys.size(), 100u);
}

TEST(Omemo1Session, StartSessionRefusals) {
    Devices d;
    const BundleKeys good = d.bob.Bundle();
    // Copies the valid bundle and applies one change, so each case differs from a bundle that
    // works in that one respect.
    auto with = [&](auto change) {
        BundleKeys b = good;
        change(b);
        return b;
    };
    const Account mallory = NewAccount(now).value();
    struct Case {
        const char* name;
        BundleKeys bundle;
        std::string error;
    };
    // The first three cases fail on the form of the keys, before any signature matters. The rest
    // have keys of the right size but a signature that does not match the pair of identity key and
    // signed prekey, whichever of the three parts was changed.
    const Case cases[] = {
        {"identity key of 31 bytes", with([](BundleKeys& b) { b.IK.pop_back(); }), "omemo1: incomplete bundle"},
        {"identity key in its 33-byte form", with([](BundleKeys& b) { b.IK.insert(b.IK.begin(), 0x05); }),
         "omemo1: incomplete bundle"},
        {"no signed prekey", with([](BundleKeys& b) { b.SPK.clear(); }), "omemo1: incomplete bundle"},
        {"changed signature", with([](BundleKeys& b) { b.SPKSig[5] ^= 1; }),
         "omemo1: the signed prekey of this device is not signed by its identity key"},
        {"short signature", with([](BundleKeys& b) { b.SPKSig.pop_back(); }),
         "omemo1: the signed prekey of this device is not signed by its identity key"},
        {"another device's identity key",
         with([&](BundleKeys& b) { b.IK.assign(mallory.IK.pub().begin(), mallory.IK.pub().end()); }),
         "omemo1: the signed prekey of this device is not signed by its identity key"},
        {"another signed prekey", with([&](BundleKeys& b) { b.SPK = mallory.Bundle().SPK; }),
         "omemo1: the signed prekey of this device is not signed by its identity key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = d.alice.StartSession(c.bundle);
        // A failed ASSERT leaves the whole test, which keeps the next line from reading the error
        // of a result that succeeded.
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.error);
    }
}

TEST(Omemo1Session, AcceptRefusalsChangeNothing) {
    Devices d;
    // Taken before the rotation, so madeBefore names the signed prekey that the rotation is about
    // to replace.
    const BundleKeys beforeRotation = d.bob.Bundle();
    Session toOld = d.alice.StartSession(beforeRotation).value();
    const PreKeyMessage madeBefore = ParsePreKeyMessage(toOld.Encrypt(text("old")).value().message).value();

    // One rotation later the exchange made against the previous signed prekey still works.
    ASSERT_TRUE(d.bob.RotateSPK(now));
    {
        // A successful Accept deletes the one-time prekey, so it runs on a copy and leaves d.bob
        // intact for the cases below.
        Account copy = d.bob;
        auto ok = copy.Accept(madeBefore);
        ASSERT_TRUE(ok) << ok.error().message();
        EXPECT_EQ(str(ok->plaintext), "old");
    }

    Session fresh = d.alice.StartSession(d.bob.Bundle()).value();
    const PreKeyMessage good = ParsePreKeyMessage(fresh.Encrypt(text("new")).value().message).value();
    PreKeyMessage forged = good;
    // The embedded message ends with its MAC, so this changes the last MAC byte and nothing else.
    forged.message.back() ^= 1;
    PreKeyMessage unknownPrekey = good;
    unknownPrekey.preKeyID = d.alice.Prekeys.begin()->first;  // one of Alice's, not Bob's
    PreKeyMessage otherIdentity = good;
    // The sender's identity key is an input to the MAC, so swapping it must be noticed even though
    // the embedded message is untouched.
    otherIdentity.identityKey = NewAccount(now).value().IdentityPublic();
    PreKeyMessage notUsed = good;
    // Only the flag is cleared; preKeyID keeps its value. The refusal shows that Accept goes by
    // the flag: had it gone by the id, it would have found the prekey and read the message.
    notUsed.hasPreKey = false;

    // d.bob has already rotated once, so one more rotation puts the key that madeBefore used two
    // steps back, past the single previous key that is still kept.
    Account twice = d.bob;
    ASSERT_TRUE(twice.RotateSPK(now));

    struct Case {
        const char* name;
        // A pointer, because Accept changes the account it is called on and the snapshots before
        // and after must come from that same object.
        Account* account;
        PreKeyMessage message;
        std::string error;
    };
    // Four cases share this account, and so does the genuine message at the end. That works only
    // because a refusal leaves the one-time prekey where it was.
    Account bob = d.bob;
    const Case cases[] = {
        {"signed prekey two rotations old", &twice, madeBefore,
         "omemo1: the message was encrypted to a signed prekey this device no longer has"},
        {"one-time prekey gone", &bob, unknownPrekey, "omemo1: the one-time prekey this message used is gone"},
        {"changed MAC", &bob, forged, "omemo1: message authentication failed"},
        {"other identity key", &bob, otherIdentity, "omemo1: message authentication failed"},
        {"prekey flag dropped", &bob, notUsed, "omemo1: message authentication failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the serialized account catches a change in anything toJsonText writes, not
        // just in the prekey list.
        const std::string before = toJsonText(*c.account);
        auto accepted = c.account->Accept(c.message);
        ASSERT_FALSE(accepted);
        EXPECT_EQ(accepted.error().message(), c.error);
        EXPECT_EQ(toJsonText(*c.account), before);
    }
    // The refusals left the prekey in place: the genuine message is still accepted.
    auto ok = bob.Accept(good);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(str(ok->plaintext), "new");
}

TEST(Omemo1Session, ManyMessagesAcrossRatchetTurns) {
    Devices d = connected();
    // Bob sends on even turns and Alice on odd ones, with one, two or three messages per turn:
    // turn 0 has one, turn 1 two, turn 2 three, turn 3 one again. Each change of direction makes
    // the side that just read something new send on a fresh chain.
    for (int turn = 0; turn < 8; ++turn) {
        SCOPED_TRACE(turn);
        Session& from = turn % 2 ? d.a : d.b;
        Session& to = turn % 2 ? d.b : d.a;
        for (int i = 0; i <= turn % 3; ++i) {
            const std::string body = "turn " + std::to_string(turn) + "." + std::to_string(i);
            const auto m = from.Encrypt(text(body)).value();
            EXPECT_FALSE(m.isKeyExchange);
            EXPECT_EQ(str(to.Decrypt(m.message).value()), body);
        }
    }
    // Bob gets Alice's first chain from the key exchange and one more in each of turns 1, 3, 5 and
    // 7, which makes five.
    EXPECT_LE(d.a.Chains.size(), maxChains);
    EXPECT_LE(d.b.Chains.size(), maxChains);
}

// Reads the number from the message header, which is not encrypted, so no session state is
// touched. The MAC has to be cut off first, because the decoder takes the message without it.
std::uint32_t pnOf(const Session::Encrypted& e) {
    const Bytes plain = plainPart(e);
    return decodeSignalMessage(ByteView(plain).first(plain.size() - macSize)).value().pn;
}

// PN is the number of the last message of the previous sending chain, 0 when it sent none.
TEST(Omemo1Session, PreviousChainNumber) {
    Devices d;
    d.a = d.alice.StartSession(d.bob.Bundle()).value();
    const auto first = d.a.Encrypt(text("hello")).value();
    EXPECT_EQ(pnOf(first), 0u);
    d.b = d.bob.Accept(ParsePreKeyMessage(first.message).value()).value().session;
    const auto hi = d.b.Encrypt(text("hi")).value();
    EXPECT_EQ(pnOf(hi), 0u) << "Bob had no sending chain before";
    // Alice has to read this before she sends again; otherwise she would stay on her first chain
    // and the numbers below would change.
    d.a.Decrypt(hi.message).value();
    // These are numbers 0, 1 and 2 of Alice's second chain. Reading the first of them turns Bob's
    // ratchet, so his next message opens a new chain and reports on the one that carried "hi".
    for (int i = 0; i < 3; ++i) d.b.Decrypt(d.a.Encrypt(text("x")).value().message).value();
    const auto turn = d.b.Encrypt(text("turn")).value();
    // This 0 looks the same as the one for no previous chain at all, so the field cannot tell the
    // two situations apart.
    EXPECT_EQ(pnOf(turn), 0u) << "Bob's previous chain sent one message, number 0";
    d.a.Decrypt(turn.message).value();
    EXPECT_EQ(pnOf(d.a.Encrypt(text("y")).value()), 2u) << "three messages: the last was number 2";
}

TEST(Omemo1Session, SkippedMessages) {
    Devices d = connected();
    std::vector<Bytes> sent;
    // Alice reads nothing in between, so all 2003 messages are on one chain and the index in sent
    // equals the message number, 0 to 2002.
    for (int i = 0; i < 2003; ++i) sent.push_back(d.a.Encrypt(text("m" + std::to_string(i))).value().message);

    // 2001 ahead of the next expected number is refused and changes nothing.
    const std::string before = toJsonText(d.b);
    // Bob expects number 0 next, so number 2001 would mean keeping 2001 skipped keys, one over the
    // limit.
    auto tooFar = d.b.Decrypt(sent[2001]);
    ASSERT_FALSE(tooFar);
    EXPECT_EQ(tooFar.error().message(), "omemo1: message is too far ahead to decrypt");
    EXPECT_EQ(toJsonText(d.b), before);

    // 2000 ahead decrypts, keeping the keys of the 2000 messages jumped over.
    EXPECT_EQ(str(d.b.Decrypt(sent[2000]).value()), "m2000");
    // The kept keys are those of numbers 0 to 1999; the key of number 2000 was used at once.
    EXPECT_EQ(d.b.Chains.back().Skipped.size(), 2000u);

    // One more jumped over: the list keeps its newest 2000, so the oldest key is lost.
    EXPECT_EQ(str(d.b.Decrypt(sent[2002]).value()), "m2002");
    EXPECT_EQ(d.b.Chains.back().Skipped.size(), 2000u);
    EXPECT_EQ(str(d.b.Decrypt(sent[5]).value()), "m5");
    // Reading a late message takes its key out of the list, hence one fewer.
    EXPECT_EQ(d.b.Chains.back().Skipped.size(), 1999u);
    auto lost = d.b.Decrypt(sent[0]);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(), "omemo1: message key already used or lost");
    // Number 1 still decrypts, which shows that only the single oldest key was dropped.
    EXPECT_EQ(str(d.b.Decrypt(sent[1]).value()), "m1");
    EXPECT_EQ(str(d.b.Decrypt(sent[2001]).value()), "m2001");

    // The same message twice: the second time its key is gone.
    auto replay = d.b.Decrypt(sent[2001]);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().message(), "omemo1: message key already used or lost");
    auto replay5 = d.b.Decrypt(sent[5]);
    ASSERT_FALSE(replay5);
    EXPECT_EQ(replay5.error().message(), "omemo1: message key already used or lost");
}

// Each turn of Alice's ratchet gives Bob a receiving chain; he keeps the newest five.
TEST(Omemo1Session, AtMostFiveReceivingChains) {
    Devices d;
    d.a = d.alice.StartSession(d.bob.Bundle()).value();
    std::vector<Bytes> late;  // one unread message per chain of Alice's
    const auto first = d.a.Encrypt(text("chain 0")).value();
    // Encrypted before Alice has heard from Bob, so it is still wrapped in a key exchange.
    // plainPart unwraps it so that Bob can later give it to Decrypt.
    late.push_back(plainPart(d.a.Encrypt(text("late 0")).value()));
    d.b = d.bob.Accept(ParsePreKeyMessage(first.message).value()).value().session;
    for (int chain = 1; chain <= 5; ++chain) {
        SCOPED_TRACE(chain);
        // Bob's message carries a new ratchet key each time round, because he has just read a new
        // chain of Alice's. Reading it makes Alice start her next chain.
        ASSERT_TRUE(d.a.Decrypt(d.b.Encrypt(text("turn")).value().message));
        const std::string body = "chain " + std::to_string(chain);
        const auto m = d.a.Encrypt(text(body)).value();
        // On every chain the message Bob reads at once is number 0 and the late one is number 1.
        late.push_back(plainPart(d.a.Encrypt(text("late " + std::to_string(chain))).value()));
        EXPECT_EQ(str(d.b.Decrypt(m.message).value()), body);
        // The key exchange gave Bob his first chain, so after round 1 he has two and after round 4
        // five. Round 5 would make six, and the count stays at five.
        EXPECT_EQ(d.b.Chains.size(), std::min<std::size_t>(chain + 1, 5));
    }
    // The sixth chain pushed out the first: its late message no longer decrypts.
    const std::string before = toJsonText(d.b);
    // The error is the MAC one, not the one for a lost key: with its chain forgotten, nothing
    // marks this ratchet key as seen before. Whatever Decrypt tried with it must not be kept, as
    // the unchanged snapshot shows.
    auto gone = d.b.Decrypt(late[0]);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "omemo1: message authentication failed");
    EXPECT_EQ(toJsonText(d.b), before);
    for (int chain = 1; chain <= 5; ++chain) {
        // Each late message directly follows one already read, so its key was never among the
        // skipped ones. An older chain must therefore keep its chain key and not just its skipped
        // keys.
        EXPECT_EQ(str(d.b.Decrypt(late[chain]).value()), "late " + std::to_string(chain));
    }
}

// A message with a valid MAC over whatever ciphertext the test chooses, sent on the next key
// of the session's sending chain: only this reaches the padding checks.
Bytes withCiphertext(const Session& s, const Bytes& paddedPlain, std::size_t keepBytes) {
    const ChainStep step = chainStep(*s.CKs);
    const MessageKeys keys = messageKeys(step.seed).value();
    Bytes ct = crypto::aes256CbcEncrypt(keys.cipherKey, keys.iv, paddedPlain).value();
    // The min keeps resize from growing the ciphertext with zero bytes when keepBytes is larger.
    ct.resize(std::min(ct.size(), keepBytes));
    Bytes body = encode(SignalMessage{s.DHs.pub(), s.Ns, s.PN, ct});
    // The sender's identity key goes in before the receiver's; here the sender is the owner of the
    // session passed in.
    const auto tag = mac(keys.macKey, s.LocalIK, s.RemoteIK, body);
    body.insert(body.end(), tag.begin(), tag.end());
    return body;
}

TEST(Omemo1Session, TamperedMessagesChangeNothing) {
    Devices d = connected();
    const Bytes good = d.a.Encrypt(text("sixteen bytes!!!")).value().message;  // a full block of padding
    auto flip = [&](std::size_t index, std::uint8_t bit) {
        Bytes b = good;
        b[index] ^= bit;
        return b;
    };
    // With a 33-byte key and one-byte counters the header takes 42 bytes: version at 0, key field
    // at 1 to 35, message number at 36 and 37. The 32 ciphertext bytes follow at 42 and the MAC at
    // 74.
    const std::size_t macStart = good.size() - macSize;
    Bytes block(16, 'a');
    // Overwrites the end of a block of 'a' bytes, so {3, 2, 3} claims three padding bytes of which
    // the middle one is wrong. The tail must not exceed 16 bytes.
    auto padded = [&](std::initializer_list<std::uint8_t> tail) {
        Bytes b = block;
        std::copy(tail.begin(), tail.end(), b.end() - static_cast<std::ptrdiff_t>(tail.size()));
        return b;
    };
    struct Case {
        const char* name;
        Bytes message;
        std::string error;
    };
    // Padding faults give the same error as a wrong MAC, so the caller cannot tell which check
    // failed. Flipping 0x01 in the version gives 0x32, which the decoder accepts, so the MAC has
    // to catch it; flipping 0x10 gives 0x23, which the decoder refuses. Nine bytes less the MAC
    // leave only the version byte. Without its MAC, a message loses its last eight ciphertext
    // bytes to the MAC position, and the ciphertext length then runs past the end.
    const Case cases[] = {
        {"first MAC byte", flip(macStart, 0x01), "omemo1: message authentication failed"},
        {"last MAC byte", flip(good.size() - 1, 0x80), "omemo1: message authentication failed"},
        {"first ciphertext byte", flip(macStart - 32, 0x01), "omemo1: message authentication failed"},
        {"padding block", flip(macStart - 1, 0x01), "omemo1: message authentication failed"},
        {"message number", flip(37, 0x01), "omemo1: message authentication failed"},
        {"version low half", flip(0, 0x01), "omemo1: message authentication failed"},
        {"padding byte 0", withCiphertext(d.a, padded({0}), 16), "omemo1: message authentication failed"},
        {"padding byte 17", withCiphertext(d.a, padded({17}), 16), "omemo1: message authentication failed"},
        {"padding bytes that differ", withCiphertext(d.a, padded({3, 2, 3}), 16),
         "omemo1: message authentication failed"},
        {"empty ciphertext", withCiphertext(d.a, block, 0), "omemo1: message authentication failed"},
        {"ragged ciphertext", withCiphertext(d.a, padded({1}), 15), "omemo1: message authentication failed"},
        {"version 0x23", flip(0, 0x10), "omemo1: malformed message"},
        {"nine bytes", Bytes(good.begin(), good.begin() + 9), "omemo1: malformed message"},
        {"no MAC", Bytes(good.begin(), good.end() - 8), "omemo1: malformed message"},
    };
    const std::string before = toJsonText(d.b);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = d.b.Decrypt(c.message);
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error().message(), c.error);
        EXPECT_EQ(toJsonText(d.b), before);
    }
    // The good message is number 0 and the built ones are number 1, so all these failures must
    // have used up neither key.
    EXPECT_EQ(str(d.b.Decrypt(good).value()), "sixteen bytes!!!");
    // A correct padding built the same way passes the checks the tampered ones failed.
    Bytes full = block;
    // A plaintext that fills its block needs a whole extra block of padding, sixteen bytes of
    // value 16.
    full.insert(full.end(), 16, 16);
    EXPECT_EQ(str(d.b.Decrypt(withCiphertext(d.a, full, 32)).value()), std::string(16, 'a'));
}

TEST(Omemo1Session, FailedDecryptKeepsThePendingKeyExchange) {
    Devices d;
    d.a = d.alice.StartSession(d.bob.Bundle()).value();
    d.b = d.bob.Accept(ParsePreKeyMessage(d.a.Encrypt(text("hello")).value().message).value()).value().session;
    Bytes reply = d.b.Encrypt(text("hi")).value().message;
    // Damages the MAC of Bob's reply. If Alice dropped her pending exchange before checking it,
    // her next message would go out unwrapped although she had read nothing from Bob.
    reply.back() ^= 1;
    ASSERT_FALSE(d.a.Decrypt(reply));
    EXPECT_TRUE(d.a.Pending);
    EXPECT_TRUE(d.a.Encrypt(text("again")).value().isKeyExchange);
}

TEST(Omemo1Session, NoSendingChainYet) {
    // A default-constructed session has no sending chain key, and Encrypt has to report that as an
    // error.
    Session s;
    auto e = s.Encrypt(text("x"));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "omemo1: no sending chain yet");
}

}  // namespace
}  // namespace velkin::omemo1
