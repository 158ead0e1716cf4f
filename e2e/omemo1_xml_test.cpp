/*
 * Checks the original OMEMO's XML by writing it, comparing the exact text and reading it back,
 * then by feeding the readers damaged variants. The bundle test starts from a freshly made account
 * and spoils one part of its published text per case, so each refusal has a single cause. The
 * element test uses fixed small values whose Base64 can be checked by hand.
 */
#include "e2e/omemo1_xml.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/encoding.h"

namespace velkin::e2e {
namespace {

// Only the time is fixed. The account's keys differ on each run, so the expected text is built
// from the account itself.
const Time now = Time::date(2026, 3, 1, 12, 0, 0);

// Changes the first occurrence only, and returns the text unchanged when from is missing. A case
// whose search text no longer matched the written XML would therefore read as a good bundle and
// fail at ASSERT_FALSE.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A bundle as this device publishes it reads back whole; one whose keys are not keys, or whose
// signed prekey its identity key never signed, is refused before anyone could trust it.
TEST(Omemo1Bundle, PublishedFormReadsBackAndBadBundlesAreRefused) {
    auto account = omemo1::NewAccount(now);
    ASSERT_TRUE(account) << account.error().message();
    const omemo1::BundleKeys bundle = account->Bundle();
    const std::string xml = bundle1XMLString(bundle);
    EXPECT_TRUE(xml.starts_with("<bundle xmlns='eu.siacs.conversations.axolotl'><signedPreKeyPublic signedPreKeyId='" +
                                std::to_string(bundle.SPKID) + "'>" + base64Encode(omemo1::Encode(account->SPK.Key.pub())) +
                                "</signedPreKeyPublic><signedPreKeySignature>"))
        << xml;
    auto read = readBundle1(xml);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->SPKID, bundle.SPKID);
    EXPECT_EQ(read->SPK, bundle.SPK);
    EXPECT_EQ(read->IK, bundle.IK);
    EXPECT_EQ(read->SPKSig, bundle.SPKSig);
    ASSERT_EQ(read->Prekeys.size(), 100u);
    // The writer sorts by id, so equal first prekeys also show that Bundle already lists them in
    // ascending order.
    EXPECT_EQ(read->Prekeys.front().Pub, bundle.Prekeys.front().Pub);

    const std::string ik = base64Encode(omemo1::Encode(account->IdentityPublic()));
    const std::string sig = base64Encode(bundle.SPKSig);
    Bytes otherSig = bundle.SPKSig;
    // Flipping one bit keeps the length, so the refusal comes from the signature check and not
    // from a wrong size.
    otherSig[10] ^= 1;
    // This must match the writer's output character for character, or the replacement further down
    // would change nothing and 100 prekeys would remain instead of 99.
    const std::string firstPrekey = "<preKeyPublic preKeyId='" + std::to_string(bundle.Prekeys.front().ID) + "'>" +
                                    base64Encode(omemo1::Encode(bundle.Prekeys.front().Pub)) + "</preKeyPublic>";
    struct Case {
        const char* name;
        std::string xml;
        // Empty means that any message will do, as for the text that is not XML, where the wording
        // belongs to the parser.
        std::string error;
    };
    // The first two cases keep every key well formed, so they get as far as the signature check.
    // Putting a prekey in place of the identity key shows that a valid but foreign key is refused
    // there. The next three already fail at decoding the keys.
    const std::vector<Case> cases = {
        {"a signature that doesn't match", replaced(xml, sig, base64Encode(otherSig)), std::string(omemo1::errBadSignature)},
        {"another device's identity key",
         replaced(xml, ik, base64Encode(omemo1::Encode(bundle.Prekeys.front().Pub))), std::string(omemo1::errBadSignature)},
        {"an identity key of 31 bytes", replaced(xml, ik, base64Encode(Bytes(31, 7))), "the bundle has bad keys"},
        {"an identity key that is no Base64", replaced(xml, ik, "@@@"), "the bundle has bad keys"},
        {"no signed prekey", replaced(xml, "signedPreKeyPublic", "spk"), "the bundle has bad keys"},
        {"not XML", "<bundle", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = readBundle1(c.xml);
        ASSERT_FALSE(bad);
        if (!c.error.empty()) {
            EXPECT_EQ(bad.error().message(), c.error);
        }
    }
    // A prekey that is no key is left out; the bare 32-byte form of a key reads too.
    auto lenient = readBundle1(replaced(replaced(xml, firstPrekey, "<preKeyPublic preKeyId='1'>AAAA</preKeyPublic>"), ik,
                                        base64Encode(account->IdentityPublic())));
    ASSERT_TRUE(lenient) << lenient.error().message();
    EXPECT_EQ(lenient->Prekeys.size(), 99u);
    EXPECT_EQ(lenient->IK, bundle.IK);
}

TEST(Omemo1Element, WrittenAndReadBack) {
    // The bytes 1, 2, 3 become AQID, the single byte 4 becomes BA== and 6, 6 becomes BgY=, so the
    // blobs cover Base64 with no, two and one padding characters. One key of each kind shows that
    // the prekey attribute is written only when it is set.
    const std::vector<Key1> keys = {{7, Bytes{1, 2, 3}, true}, {9, Bytes{4}, false}};
    const Bytes iv(12, 5);
    const std::string xml = encrypted1XML(42, keys, iv, Bytes{6, 6});
    EXPECT_EQ(xml, "<encrypted xmlns='eu.siacs.conversations.axolotl'><header sid='42'><key rid='7' prekey='true'>AQID</key>"
                   "<key rid='9'>BA==</key><iv>" + base64Encode(iv) + "</iv></header><payload>BgY=</payload></encrypted>");
    // readEncrypted1 takes the inner XML, so the outer tags are cut off: from after the first '>'
    // up to the last closing tag.
    const std::string inner = xml.substr(xml.find('>') + 1, xml.rfind("</encrypted>") - xml.find('>') - 1);
    auto read = readEncrypted1(inner);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->sid, 42u);
    ASSERT_EQ(read->keys.size(), 2u);
    EXPECT_TRUE(read->keys[0].prekey);
    EXPECT_EQ(read->keys[0].blob, (Bytes{1, 2, 3}));
    EXPECT_FALSE(read->keys[1].prekey);
    EXPECT_EQ(read->iv, iv);
    EXPECT_EQ(read->payload, (Bytes{6, 6}));

    // Without a payload: key transport.
    auto transport = readEncrypted1("<header sid='1'><key rid='2' prekey='1'> AQID </key><iv>AAAA</iv></header>");
    ASSERT_TRUE(transport);
    EXPECT_FALSE(transport->payload);
    EXPECT_TRUE(transport->keys[0].prekey);
    EXPECT_EQ(transport->keys[0].blob, (Bytes{1, 2, 3}));
    // In turn: no sender id, the id 0, a negative id, a recipient id that is no number, and no
    // header at all. All give the same message.
    for (const char* bad : {"<header/>", "<header sid='0'/>", "<header sid='-1'/>", "<header sid='1'><key rid='z'/></header>",
                            "<payload>AAAA</payload>"}) {
        SCOPED_TRACE(bad);
        auto r = readEncrypted1(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "malformed");
    }
}

}  // namespace
}  // namespace velkin::e2e
