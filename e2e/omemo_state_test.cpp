#include "e2e/omemo_state.h"

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "platform/files.h"
#include "tests/support/state_folder.h"

namespace velkin::e2e {
namespace {

using testing::TempDir;

struct StateFixture : testing::StateFolder {
    fs::path file() const { return fileIn("omemo"); }
    std::string bytes() const { return bytesIn("omemo"); }

    Result<std::shared_ptr<OmemoState>> open(CreateState create = CreateState::yes) {
        return OmemoState::open(dir.path(), "acct", *secrets, clock, create);
    }
    std::shared_ptr<OmemoState> made() { return testing::savedOnce(open()); }
};

std::uint32_t deviceOf(OmemoState& s) {
    auto lock = s.lock();
    return s.account().DeviceID;
}

// A new device with a lasting keychain is sealed; without one (memory, or a keychain that
// could not be reached) it is plain JSON, and both open again as the same device.
TEST(OmemoStateFile, SealedWithALastingKeychainPlainWithout) {
    for (const SecretsLasting lasting : {SecretsLasting::yes, SecretsLasting::no}) {
        SCOPED_TRACE(lasting == SecretsLasting::yes ? "lasting" : "memory");
        StateFixture f;
        f.secrets = memSecrets(lasting);
        auto state = f.made();
        const std::string written = f.bytes();
        if (lasting == SecretsLasting::yes) {
            EXPECT_TRUE(state->sealed());
            EXPECT_TRUE(written.starts_with(sealedMagic));
            EXPECT_EQ(written.find("\"account\""), std::string::npos);
            EXPECT_FALSE(f.secrets->Get("omemo:acct").empty());
        } else {
            EXPECT_FALSE(state->sealed());
            EXPECT_TRUE(written.starts_with("{\"account\":{")) << written;
            EXPECT_TRUE(f.secrets->Get("omemo:acct").empty()) << "no key that dies with the process";
        }
        EXPECT_EQ(fs::status(f.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        auto again = f.open(CreateState::no);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(deviceOf(**again), deviceOf(*state));
    }
}

// A plain file of an account without a key stays plain; once a key is stored (the original
// OMEMO's set-up makes the shared one), the next open seals it at its first save.
TEST(OmemoStateFile, APlainFileIsSealedOnlyOnceAKeyExists) {
    StateFixture f;
    f.secrets = memSecrets(SecretsLasting::no);
    const std::uint32_t device = deviceOf(*f.made());
    f.secrets = memSecrets(SecretsLasting::yes);
    {
        auto state = f.open();
        ASSERT_TRUE(state);
        auto lock = (*state)->lock();
        ASSERT_TRUE((*state)->save());
        EXPECT_FALSE(f.bytes().starts_with(sealedMagic)) << "an existing plain file makes no key";
    }
    ASSERT_TRUE(f.secrets->Set("omemo:acct", base64Encode(Bytes(32, 7))));
    auto state = f.open();
    ASSERT_TRUE(state);
    {
        auto lock = (*state)->lock();
        ASSERT_TRUE((*state)->save());
    }
    EXPECT_TRUE(f.bytes().starts_with(sealedMagic));
    EXPECT_EQ(deviceOf(**f.open()), device);
}

// A file that can't be opened gives its reason, is left byte for byte, and is never
// replaced by a new device.
TEST(OmemoStateFile, DamagedFilesAreRefusedAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& sealed)> damage;
        bool dropKey;
        std::string error;  // a prefix of the error text
    };
    const std::vector<Case> cases = {
        {"magic and 11 bytes", [](const std::string&) { return std::string(sealedMagic) + std::string(11, 'x'); },
         false, std::string(errDamaged)},
        {"a flipped byte",
         [](const std::string& s) {
             std::string d = s;
             d[d.size() / 2] ^= 1;
             return d;
         },
         false, ""},
        {"zero bytes", [](const std::string&) { return std::string(); }, false, std::string(errDamaged) + ": "},
        {"bad JSON", [](const std::string&) { return std::string("{\"account\":"); }, false,
         std::string(errDamaged) + ": "},
        {"no account", [](const std::string&) { return std::string(R"({"sessions":null,"own":true})"); }, false,
         std::string(errNoOmemoKeys)},
        {"the key removed", [](const std::string& s) { return s; }, true, std::string(errOmemoSealedWithoutKey)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateFixture f;
        f.made();
        ASSERT_TRUE(replaceFile(f.file(), c.damage(f.bytes())));
        if (c.dropKey) f.secrets->Delete("omemo:acct");
        const std::string before = f.bytes();
        auto opened = f.open(CreateState::yes);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().message().starts_with(c.error)) << opened.error().message();
        EXPECT_FALSE(opened.error().message().empty());
        EXPECT_EQ(f.bytes(), before);
    }
}

TEST(OmemoStateFile, TheReplayCacheKeepsTheNewest3000PastFourThousand) {
    StateFixture f;
    auto state = f.made();
    auto lock = state->lock();
    for (int i = 0; i < 4001; ++i) {
        state->file().Seen[seenKey(std::to_string(i))] = SeenMsg{.Body = std::to_string(i), .TS = Time::unix(1000 + i)};
    }
    ASSERT_TRUE(state->save());
    EXPECT_EQ(state->file().Seen.size(), 3000u);
    EXPECT_FALSE(state->file().Seen.contains(seenKey("1000")));
    EXPECT_TRUE(state->file().Seen.contains(seenKey("1001")));
    EXPECT_TRUE(state->file().Seen.contains(seenKey("4000")));
    // the same inner XML names the same entry on every run
    EXPECT_EQ(seenKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(OmemoStateFile, SenderDeviceAndDirectionOfCachedTextsSurviveAReopen) {
    StateFixture f;
    auto state = f.made();
    {
        auto lock = state->lock();
        state->file().Seen["k"] = SeenMsg{.Body = "hi", .TS = Time::unix(5), .JID = "bob@example.org", .SID = 42};
        ASSERT_TRUE(state->save());
    }
    auto again = f.open(CreateState::no);
    ASSERT_TRUE(again);
    auto lock = (*again)->lock();
    const SeenMsg& m = (*again)->file().Seen.at("k");
    EXPECT_EQ(m.JID, "bob@example.org");
    EXPECT_EQ(m.SID, 42u);
    EXPECT_FALSE(m.Out);
}

// A received text is found again by the key that was encrypted for this device, whatever XML
// a server wraps around it; one kept by an earlier version under the element's XML still
// answers for that XML; neither answers for another sender, device or direction. The names
// differ for each sender, device and direction, so one never takes another's entry.
TEST(OmemoStateFile, ReceivedTextsAreFoundByTheirKeyAndOlderEntriesByTheirXML) {
    const std::string live = "<header sid='42'><keys jid='alice@example.org'><key rid='7' kex='true'>S2V5</key>";
    const std::string archived = "<header sid='42'><keys jid='alice@example.org'><key kex='true' rid='7'>S2V5</key>";
    const Bytes key = {'K', 'e', 'y'};
    const std::string keyName = receivedKey("bob@example.org", 42, Out::no, key);
    StateFixture f;
    auto state = f.made();
    {
        auto lock = state->lock();
        state->file().Seen[keyName] =
            SeenMsg{.Body = "by key", .TS = Time::unix(5), .JID = "bob@example.org", .SID = 42};
        state->file().Seen[seenKey("<older/>")] =
            SeenMsg{.Body = "by XML", .TS = Time::unix(6), .JID = "bob@example.org", .SID = 42};
        ASSERT_TRUE(state->save());
    }
    auto again = f.open(CreateState::no);
    ASSERT_TRUE(again);
    auto lock = (*again)->lock();
    const auto& seen = (*again)->file().Seen;
    const SeenFrom bob{"bob@example.org", 42, Out::no};
    struct Case {
        const char* name;
        std::string key;
        std::string xml;
        SeenFrom from;
        const char* body;  // null: nothing found
    };
    const Case cases[] = {
        {"the live copy", keyName, live, bob, "by key"},
        {"the archive's copy, its attributes in another order", keyName, archived, bob, "by key"},
        {"kept by an earlier version", receivedKey("bob@example.org", 42, Out::no, Bytes{'n', 'e', 'w'}), "<older/>",
         bob, "by XML"},
        {"kept by an earlier version, met without a key for this device", "", "<older/>", bob, "by XML"},
        {"another device", keyName, archived, {"bob@example.org", 43, Out::no}, nullptr},
        {"another sender", keyName, archived, {"eve@example.org", 42, Out::no}, nullptr},
        {"the other direction", keyName, archived, {"bob@example.org", 42, Out::yes}, nullptr},
        {"an earlier version's entry for another sender", "", "<older/>", {"eve@example.org", 42, Out::no}, nullptr},
    };
    EXPECT_NE(receivedKey("bob@example.org", 43, Out::no, key), keyName);
    EXPECT_NE(receivedKey("eve@example.org", 42, Out::no, key), keyName);
    EXPECT_NE(receivedKey("bob@example.org", 42, Out::yes, key), keyName);
    EXPECT_NE(sentKey(key), keyName);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SeenMsg* m = readBefore(seen, c.key, c.xml, c.from);
        if (c.body == nullptr) {
            EXPECT_EQ(m, nullptr);
        } else {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->Body, c.body);
        }
    }
}

Bytes identity(std::uint8_t fill) { return Bytes(32, fill); }

TEST(OmemoTrust, FirstUseVerifiedContactsAndChangedKeys) {
    StateFixture f;
    auto state = f.made();
    const std::string bob = "bob@example.org";

    auto first = state->trustDevice(bob, 1, identity(1));
    EXPECT_TRUE(first.trusted);
    EXPECT_EQ(first.warning, "");
    // a device of a contact whose JID starts with bob's shares nothing with bob's records
    ASSERT_TRUE(state->setLevel(bob, 1, "verified"));
    EXPECT_TRUE(state->trustDevice("bob@example.org.evil", 1, identity(9)).trusted);

    auto second = state->trustDevice(bob, 2, identity(2));
    EXPECT_FALSE(second.trusted);
    EXPECT_EQ(second.warning, "a new device that has not been verified");
    EXPECT_TRUE(state->trustDevice("carol@example.org", 5, identity(5)).trusted) << "another contact's own rule";

    auto changed = state->trustDevice(bob, 1, identity(3));
    EXPECT_FALSE(changed.trusted);
    EXPECT_EQ(changed.warning, "the identity key of this device changed");
    auto back = state->trustDevice(bob, 1, identity(1));
    EXPECT_FALSE(back.trusted);
    EXPECT_EQ(back.warning, "the identity key of this device changed");
    // the user trusts it again: the key it has now is usable
    ASSERT_TRUE(state->setLevel(bob, 1, "auto"));
    EXPECT_TRUE(state->trustDevice(bob, 1, identity(1)).trusted);

    EXPECT_EQ(state->setLevel(bob, 77, "auto").error().message(), "that device has not been seen yet");

    // decisions are written: a reopened state knows them, first-seen times included
    auto again = f.open(CreateState::no);
    ASSERT_TRUE(again);
    auto lock = (*again)->lock();
    EXPECT_EQ((*again)->file().Trust.at("bob@example.org/2").Level, "untrusted");
    EXPECT_EQ((*again)->file().Trust.at("bob@example.org/1").FP, omemo2::Fingerprint(identity(1)));
}

}  // namespace
}  // namespace velkin::e2e
