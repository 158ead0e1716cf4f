#include "e2e/ox/ox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "platform/xml.h"

namespace velkin::ox {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because ASSERT returns without a value and so does not compile in a function that
// returns a Key. If NewKey fails, the test is marked failed but runs on with an empty Key, so
// later failures in the same test may only be follow-ups.
Key mustKey(std::string_view jid) {
    auto key = NewKey(jid);
    EXPECT_TRUE(key) << key.error().message();
    return key ? std::move(*key) : Key();
}

// True for empty text as well, so the caller checks the length of 40 separately.
bool isUpperHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

TEST(Keys, NewKeyCarriesTheLowerCaseUserIdAndNeverExpires) {
    Key key = mustKey("Alice@Example.ORG");
    // Comparing the whole list also proves that the key carries no second user id.
    EXPECT_EQ(key.userIds(), std::vector<std::string>{"xmpp:alice@example.org"});
    EXPECT_TRUE(HasUserID(key, "xmpp:alice@example.org"));
    // The argument is compared as it stands, without lowering its case, so callers should build it
    // with UserID.
    EXPECT_FALSE(HasUserID(key, "xmpp:Alice@Example.ORG"));
    EXPECT_EQ(Fingerprint(key).size(), 40u);
    EXPECT_TRUE(isUpperHex(Fingerprint(key))) << Fingerprint(key);
    EXPECT_EQ(key.keyFingerprints().size(), 2u);  // the signing primary and the encryption subkey
    EXPECT_TRUE(key.hasSecret());
    EXPECT_TRUE(Usable(key));
    // RNP's own default would let the key lapse after two years.
    EXPECT_TRUE(Usable(key, Time::now().add(std::chrono::hours(24 * 365 * 50))));
}

// Follows a key through both export forms and back, since these bytes are what gets published and
// stored.
TEST(Keys, BinaryFormsReadBack) {
    Key key = mustKey("bob@example.org");
    Bytes publicBytes = PublicBytes(key);
    ASSERT_FALSE(publicBytes.empty());
    // The first byte of a binary OpenPGP packet has its top bit set. Armoured text would start
    // with '-', which is 0x2D and has that bit clear.
    EXPECT_NE(publicBytes[0] & 0x80, 0) << "a binary packet, not armour";

    auto readPublic = ReadKey(publicBytes);
    ASSERT_TRUE(readPublic) << readPublic.error().message();
    EXPECT_EQ(Fingerprint(*readPublic), Fingerprint(key));
    EXPECT_FALSE(readPublic->hasSecret());
    EXPECT_TRUE(HasUserID(*readPublic, "xmpp:bob@example.org"));
    EXPECT_TRUE(Usable(*readPublic));
    // Asking a public-only key for its secret form must be an error, not empty bytes that a caller
    // could store as if they were a key.
    auto noSecret = SecretBytes(*readPublic);
    ASSERT_FALSE(noSecret);
    EXPECT_EQ(noSecret.error().message(), "ox: the key has no secret part");

    auto secretBytes = SecretBytes(key);
    ASSERT_TRUE(secretBytes);
    auto readSecret = ReadKey(*secretBytes);
    ASSERT_TRUE(readSecret) << readSecret.error().message();
    EXPECT_TRUE(readSecret->hasSecret());
    EXPECT_EQ(Fingerprint(*readSecret), Fingerprint(key));
    // Equal lists show that the encryption subkey came through the export too, and that the
    // primary key and subkey kept their order.
    EXPECT_EQ(readSecret->keyFingerprints(), key.keyFingerprints());
}

TEST(Keys, ReadKeyWantsExactlyOneKey) {
    Bytes one = PublicBytes(mustKey("a@example.org"));
    // Binary transferable keys can simply be joined end to end, so this is well-formed data
    // holding two keys. It must be refused for the count, not as a parse error.
    Bytes two = one;
    Bytes other = PublicBytes(mustKey("b@example.org"));
    two.insert(two.end(), other.begin(), other.end());
    // The first byte has its top bit clear, so it cannot begin an OpenPGP packet.
    const Bytes garbage = {0x01, 0x02, 0x03, 0x04};

    struct Case { const char* name; Bytes data; std::string error; };
    const Case cases[] = {
        {"two keys",  two,     "ox: expected exactly one key"},
        {"nothing",   {},      "ox: expected exactly one key"},
        {"not a key", garbage, "openpgp: "},  // the reader's own text passes through
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = ReadKey(c.data);
        ASSERT_FALSE(key);
        // A prefix is enough here: for the first two cases it is the full message, and for the
        // last it leaves RNP free to word its own part.
        EXPECT_TRUE(key.error().message().starts_with(c.error)) << key.error().message();
    }
}

TEST(Text, PrettyAndEscape) {
    EXPECT_EQ(Pretty("0123456789ABCDEF0123456789ABCDEF01234567"),
              "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567");
    // A last group of fewer than four digits is kept, with no space after it.
    EXPECT_EQ(Pretty("ABCDEF"), "ABCD EF");
    EXPECT_EQ(Pretty(""), "");
    EXPECT_EQ(xmlEsc(R"(a&b<c>d'e"f)"), "a&amp;b&lt;c&gt;d&apos;e&quot;f");
}

TEST(Text, PaddingIsUnpaddedBase64Of24To143Bytes) {
    // Both start outside the possible range, so the first padding drawn replaces them.
    size_t shortest = 1000, longest = 0;
    // There are 120 possible lengths, 24 to 143, so 2000 draws come near both ends practically
    // every time and the spread checks below do not fail by chance.
    for (int i = 0; i < 2000; ++i) {
        std::string pad = rpad();
        shortest = std::min(shortest, pad.size());
        longest = std::max(longest, pad.size());
        ASSERT_EQ(pad.find('='), std::string::npos);
        auto bytes = base64Decode(pad, Base64::standardRaw);
        ASSERT_TRUE(bytes) << pad;
        ASSERT_GE(bytes->size(), 24u);
        ASSERT_LE(bytes->size(), 143u);
    }
    // 24 bytes are 8 groups of three, giving 32 characters. 143 bytes are 47 groups and 2 bytes
    // over, giving 188 + 3 = 191 without padding.
    EXPECT_GE(shortest, 32u);
    EXPECT_LE(longest, 191u);
    // Under 60 characters means 24 to 44 bytes, which is 21 of the 120 lengths. Over 160 means 121
    // to 143 bytes, which is 23 of them.
    EXPECT_LT(shortest, 60u) << "lengths should spread over the range";
    EXPECT_GT(longest, 160u);
}

TEST(Signcrypt, ElementShape) {
    // The apostrophe matters because attributes are written in single quotes: unescaped, it would
    // end the jid early. The capitals show that the address is lowered before it is written.
    const std::string to[] = {"O'Brien@Example.org"};
    // The time given is 10:20:30.5 at an offset of 3600 seconds. The stamp must therefore read
    // 09:20:30Z, moved to UTC and with the half second dropped.
    std::string element = signcrypt(to, "<body xmlns='jabber:client'>hi</body>",
                                     Time::date(2026, 3, 1, 10, 20, 30, 500'000'000, 3600));
    // The exact bytes around the random padding, and the padding as the tree reads it.
    const std::string_view before = "<signcrypt xmlns='urn:xmpp:openpgp:0'><to jid='o&apos;brien@example.org'/>"
                                    "<time stamp='2026-03-01T09:20:30Z'/><rpad>";
    const std::string_view after = "</rpad><payload><body xmlns='jabber:client'>hi</body></payload></signcrypt>";
    ASSERT_TRUE(element.starts_with(before)) << element;
    ASSERT_TRUE(element.ends_with(after)) << element;
    auto tree = parseLenient(element);
    ASSERT_TRUE(tree) << tree.error().message();
    std::vector<std::string> children;
    for (const auto& c : tree->root.children) children.push_back(c.name.local);
    EXPECT_EQ(children, (std::vector<std::string>{"to", "time", "rpad", "payload"}));
    const XmlNode* rpad = tree->root.child("urn:xmpp:openpgp:0", "rpad");
    ASSERT_TRUE(rpad);
    // What remains between the fixed head and tail must be exactly the padding the parser sees, so
    // nothing else can have slipped in between.
    EXPECT_EQ(element.substr(before.size(), element.size() - before.size() - after.size()), rpad->text);
    EXPECT_GE(rpad->text.size(), 32u);
    EXPECT_LE(rpad->text.size(), 191u);
    EXPECT_TRUE(std::ranges::all_of(rpad->text, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    })) << rpad->text;

    // Reading back undoes the escaping but not the lower case, and the time returns in whole
    // seconds. The signer is any text the caller passes, here not even a fingerprint.
    auto back = parseSigncrypt(element, "FP");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->to, std::vector<std::string>{"o'brien@example.org"});
    EXPECT_EQ(back->time, Time::date(2026, 3, 1, 9, 20, 30));
    EXPECT_EQ(back->payload, "<body xmlns='jabber:client'>hi</body>");
    EXPECT_EQ(back->signer, "FP");
}

TEST(Signcrypt, Reading) {
    const std::string lacks = "ox: the signcrypt element lacks to or time";
    const std::string notOne = "ox: the content is not a signcrypt element";
    // The last three fields have defaults, so a refused case can stop after its error text.
    struct Case {
        const char* name;
        std::string element;
        std::string error;  // empty: accepted
        std::vector<std::string> to = {};
        std::string payload = {};
    };
    // Accepted input is wide: prefixes, missing end tags and an absent payload all pass. What
    // stays required is the signcrypt root in the right namespace, plus a to and a readable time
    // as its direct children. Entities declared in a document type stay as written, so '&a;' comes
    // back as those three characters.
    const Case cases[] = {
        {"payload kept byte for byte",
         "<signcrypt xmlns='urn:xmpp:openpgp:0'><to jid='Bob@Example.org'/><to jid='c@x'/>"
         "<time stamp='2024-05-06T07:08:09.5+02:00'/><rpad>xx</rpad>"
         "<payload><body xmlns=\"jabber:client\">a &lt; b &#x41;</body>\n<x:y xmlns:x='u'/></payload>"
         "</signcrypt>",
         "", {"bob@example.org", "c@x"},
         "<body xmlns=\"jabber:client\">a &lt; b &#x41;</body>\n<x:y xmlns:x='u'/>"},
        {"empty payload",
         "<signcrypt xmlns='urn:xmpp:openpgp:0'><to jid='a@b'/><time stamp='2024-05-06T07:08:09Z'/>"
         "<payload/></signcrypt>",
         "", {"a@b"}, ""},
        {"no payload",
         "<signcrypt xmlns='urn:xmpp:openpgp:0'><to jid='a@b'/><time stamp='2024-05-06T07:08:09Z'/>"
         "</signcrypt>",
         "", {"a@b"}, ""},
        {"prefixed namespace",
         "<ox:signcrypt xmlns:ox='urn:xmpp:openpgp:0'><ox:to jid='a@b'/>"
         "<ox:time stamp='2024-05-06T07:08:09Z'/><ox:payload>p</ox:payload></ox:signcrypt>",
         "", {"a@b"}, "p"},
        {"no time",
         "<signcrypt xmlns='urn:xmpp:openpgp:0'><to jid='a@b'/><payload/></signcrypt>", lacks},
        {"time not RFC 3339",
         "<signcrypt xmlns='urn:xmpp:openpgp:0'><to jid='a@b'/><time stamp='2024-05-06 07:08:09'/>"
         "</signcrypt>", lacks},
        {"no to",
         "<signcrypt xmlns='urn:xmpp:openpgp:0'><time stamp='2024-05-06T07:08:09Z'/></signcrypt>",
         lacks},
        {"to and time nested deeper do not count",
         "<signcrypt xmlns='urn:xmpp:openpgp:0'><payload><to jid='a@b'/>"
         "<time stamp='2024-05-06T07:08:09Z'/></payload></signcrypt>", lacks},
        {"other namespace",
         "<signcrypt xmlns='urn:xmpp:openpgp:1'><to jid='a@b'/><time stamp='2024-05-06T07:08:09Z'/>"
         "</signcrypt>", notOne},
        {"no namespace", "<signcrypt><to jid='a@b'/><time stamp='2024-05-06T07:08:09Z'/></signcrypt>",
         notOne},
        {"other root", "<crypt xmlns='urn:xmpp:openpgp:0'/>", notOne},
        {"end tags missing",
         "<signcrypt xmlns='urn:xmpp:openpgp:0'><to jid='a@b'/><time stamp='2024-05-06T07:08:09Z'/>"
         "<payload><body>hi",
         "", {"a@b"}, "<body>hi"},
        {"unknown entity kept as text", 
         "<signcrypt xmlns='urn:xmpp:openpgp:0'><to jid='a@b'/><time stamp='2024-05-06T07:08:09Z'/>"
         "<payload><body>caf&eacute;</body></payload></signcrypt>",
         "", {"a@b"}, "<body>caf&eacute;</body>"},
        {"document type skipped, its entities never expanded",
         "<!DOCTYPE signcrypt [<!ENTITY a 'aaaaaaaa'>]><signcrypt xmlns='urn:xmpp:openpgp:0'>"
         "<to jid='&a;'/><time stamp='2024-05-06T07:08:09Z'/></signcrypt>",
         "", {"&a;"}, ""},
        {"not XML", "hello", notOne},
        {"empty", "", notOne},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parseSigncrypt(c.element, "SIGNER");
        // Ends refused cases here, because the checks below read a value that a failed result does
        // not hold.
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->to, c.to);
        EXPECT_EQ(got->payload, c.payload);
        EXPECT_EQ(got->signer, "SIGNER");
        // A zero time is how parseSigncrypt recognises a missing or unreadable stamp, so an
        // accepted element can never carry one.
        EXPECT_FALSE(got->time.isZero());
    }
}

TEST(Messages, RoundTripToTheContactAndTheOwnOtherDevices) {
    Key alice = mustKey("alice@example.org");
    Key bob = mustKey("bob@example.org");
    auto bobPublic = ReadKey(PublicBytes(bob));
    auto alicePublic = ReadKey(PublicBytes(alice));
    ASSERT_TRUE(bobPublic && alicePublic);

    const std::string payload = "<body xmlns='jabber:client'>hello &amp; bye</body>";
    // Both recipients are public keys read back from bytes, the form in which a sender would have
    // them. Only the own key passed to Encrypt holds secret parts.
    const Key recipients[] = {*bobPublic, *alicePublic};
    // The stamp is cut to whole seconds and so can lie before the moment of the call: at 10.7 s it
    // says 10. The margins here and in the comparisons below absorb that.
    Time before = Time::now().add(-1s);
    auto text = Encrypt(alice, recipients, "Bob@Example.org", payload);
    ASSERT_TRUE(text) << text.error().message();
    ASSERT_TRUE(base64Decode(*text, Base64::standard)) << "padded standard Base64";

    const Key fromAlice[] = {*alicePublic};
    auto atBob = Decrypt(*text, bob, fromAlice);
    ASSERT_TRUE(atBob) << atBob.error().message();
    EXPECT_EQ(atBob->payload, payload);
    // The element names only the contact, although the message is also encrypted to Alice's key.
    // The to list therefore does not tell who can decrypt.
    EXPECT_EQ(atBob->to, std::vector<std::string>{"bob@example.org"});
    EXPECT_EQ(atBob->signer, Fingerprint(alice));
    EXPECT_FALSE(atBob->time.before(before.add(-1s)));
    EXPECT_FALSE(atBob->time.after(Time::now().add(1s)));

    // Alice's other device reads the copy with her own published keys as the sender's.
    auto atAlice = Decrypt(*text, alice, fromAlice);
    ASSERT_TRUE(atAlice) << atAlice.error().message();
    EXPECT_EQ(atAlice->payload, payload);

    // A third party holding neither key reads nothing.
    Key eve = mustKey("eve@example.org");
    // Eve is given the right sender key, so what stops her is the lack of a matching secret key,
    // not the signature check.
    auto atEve = Decrypt(*text, eve, fromAlice);
    ASSERT_FALSE(atEve);
    EXPECT_TRUE(atEve.error().message().starts_with("ox: openpgp: ")) << atEve.error().message();
}

TEST(Messages, EncryptNeedsRecipientsAndTheOwnSecret) {
    Key alice = mustKey("alice@example.org");
    auto none = Encrypt(alice, {}, "bob@example.org", "x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "ox: no recipient keys");

    auto alicePublic = ReadKey(PublicBytes(alice));
    ASSERT_TRUE(alicePublic);
    const Key recipients[] = {*alicePublic};
    // Encryption alone would work with public keys, but the message must also be signed, which the
    // public half cannot do.
    EXPECT_FALSE(Encrypt(*alicePublic, recipients, "bob@example.org", "x"));
}

TEST(Messages, DecryptRefusesTextThatIsNotBase64) {
    Key alice = mustKey("alice@example.org");
    // The space and '!' are outside the Base64 alphabet. The sender list is empty too, so this
    // also fixes that the encoding is what gets reported.
    auto got = Decrypt("not base64!", alice, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "ox: the message is not base64");
}

}  // namespace
}  // namespace velkin::ox
