#include "e2e/omemo1_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "e2e/omemo1/keys.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "tests/support/state_folder.h"

namespace velkin::e2e {
namespace {

using testing::TempDir;

struct LegacyFixture : testing::StateFolder {
    fs::path file() const { return fileIn("omemo1"); }
    fs::path omemo2File() const { return fileIn("omemo"); }
    std::string bytes() const { return bytesIn("omemo1"); }

    Result<std::shared_ptr<Omemo1State>> open(CreateState create = CreateState::yes) {
        return Omemo1State::open(dir.path(), "acct", *secrets, clock, create);
    }
    std::shared_ptr<Omemo1State> made() { return testing::savedOnce(open()); }
    std::shared_ptr<OmemoState> madeOmemo2() {
        return testing::savedOnce(OmemoState::open(dir.path(), "acct", *secrets, clock, CreateState::yes));
    }
};

std::uint32_t deviceOf(Omemo1State& s) {
    auto lock = s.lock();
    return s.account().DeviceID;
}

// The legacy file has its own 16-byte magic and is sealed under the key the OMEMO 2 file
// uses: either file opens the other's key.
TEST(Omemo1StateFile, SealedBehindItsMagicUnderTheSharedKey) {
    LegacyFixture f;
    auto legacy = f.made();
    EXPECT_TRUE(legacy->sealed());
    ASSERT_EQ(sealedMagic1.size(), 16u);
    EXPECT_TRUE(f.bytes().starts_with(sealedMagic1));
    EXPECT_EQ(f.bytes().find("\"account\""), std::string::npos);
    const std::string key = f.secrets->Get("omemo:acct");
    EXPECT_FALSE(key.empty());

    f.madeOmemo2();
    EXPECT_EQ(f.secrets->Get("omemo:acct"), key) << "the OMEMO 2 file takes the key the legacy one made";
    EXPECT_TRUE(readFile(f.omemo2File()).value_or("").starts_with(sealedMagic));
    auto again = f.open(CreateState::no);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(deviceOf(**again), deviceOf(*legacy));
}

// Without a keychain that keeps keys the file is plain and still opens; with one, a plain
// file of an account with no key gets the shared key and is sealed at its next save.
TEST(Omemo1StateFile, PlainWithoutALastingKeychainSealedOnceOneIsThere) {
    LegacyFixture f;
    f.secrets = memSecrets(SecretsLasting::no);
    const std::uint32_t device = deviceOf(*f.made());
    EXPECT_TRUE(f.bytes().starts_with("{\"account\":{")) << f.bytes();
    EXPECT_TRUE(f.secrets->Get("omemo:acct").empty());

    f.secrets = memSecrets(SecretsLasting::yes);
    auto state = f.open();
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_TRUE((*state)->sealed());
    {
        auto lock = (*state)->lock();
        ASSERT_TRUE((*state)->save());
    }
    EXPECT_TRUE(f.bytes().starts_with(sealedMagic1));
    EXPECT_EQ(deviceOf(**f.open(CreateState::no)), device);
}

// A file that can't be opened gives its reason and is left byte for byte; a lost key is
// never replaced while a sealed file of either scheme needs it.
TEST(Omemo1StateFile, DamagedFilesAndLostKeysAreRefusedAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& sealed)> damage;
        bool dropKey;
        std::string error;  // a prefix of the error text
    };
    const std::vector<Case> cases = {
        {"magic and 11 bytes", [](const std::string&) { return std::string(sealedMagic1) + std::string(11, 'x'); },
         false, std::string(errDamaged)},
        {"a flipped byte",
         [](const std::string& s) {
             std::string d = s;
             d[d.size() / 2] ^= 1;
             return d;
         },
         false, ""},
        {"bad JSON", [](const std::string&) { return std::string("{\"account\":"); }, false,
         std::string(errDamaged) + ": "},
        {"no account", [](const std::string&) { return std::string(R"({"own":true})"); }, false,
         std::string(errNoOmemoKeys)},
        {"the key removed", [](const std::string& s) { return s; }, true, std::string(errOmemoSealedWithoutKey)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyFixture f;
        f.made();
        ASSERT_TRUE(replaceFile(f.file(), c.damage(f.bytes())));
        if (c.dropKey) f.secrets->Delete("omemo:acct");
        const std::string before = f.bytes();
        auto opened = f.open(CreateState::yes);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().message().starts_with(c.error)) << opened.error().message();
        EXPECT_FALSE(opened.error().message().empty());
        EXPECT_EQ(f.bytes(), before);
        if (c.dropKey) {
            EXPECT_TRUE(f.secrets->Get("omemo:acct").empty()) << "no new key over a sealed file";
        }
    }

    // Only the OMEMO 2 file is sealed, the legacy one not made yet: its key is not replaced
    // either, and no legacy device is made.
    LegacyFixture f;
    f.madeOmemo2();
    f.secrets->Delete("omemo:acct");
    auto opened = f.open(CreateState::yes);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), errOmemoSealedWithoutKey);
    EXPECT_TRUE(f.secrets->Get("omemo:acct").empty());
    EXPECT_FALSE(fs::exists(f.file()));
}

// A keychain that takes its time to store a value, as a real one over the session bus does.
class SlowSecrets final : public Secrets {
public:
    std::string Get(std::string_view key) override { return kept_->Get(key); }
    Result<void> Set(std::string_view key, std::string_view value) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return kept_->Set(key, value);
    }
    void Delete(std::string_view key) override { kept_->Delete(key); }
    bool Lasting() override { return true; }

private:
    std::shared_ptr<Secrets> kept_ = memSecrets(SecretsLasting::yes);
};

// A new account's two OMEMO files opened at the same moment (their set-up tasks start
// together) end up sealed under one key.
TEST(Omemo1StateFile, BothFilesOpenedAtOnceShareOneKey) {
    TempDir dir;
    FakeClock clock;
    SlowSecrets secrets;
    Result<std::shared_ptr<Omemo1State>> legacy = fail("not run");
    Result<std::shared_ptr<OmemoState>> omemo2 = fail("not run");
    std::thread a([&] { legacy = Omemo1State::open(dir.path(), "acct", secrets, clock, CreateState::yes); });
    std::thread b([&] { omemo2 = OmemoState::open(dir.path(), "acct", secrets, clock, CreateState::yes); });
    a.join();
    b.join();
    ASSERT_TRUE(legacy) << legacy.error().message();
    ASSERT_TRUE(omemo2) << omemo2.error().message();
    EXPECT_TRUE((*legacy)->sealed());
    EXPECT_TRUE((*omemo2)->sealed());
    {
        auto lock = (*legacy)->lock();
        ASSERT_TRUE((*legacy)->save());
    }
    {
        auto lock = (*omemo2)->lock();
        ASSERT_TRUE((*omemo2)->save());
    }
    // both open again with what the keychain kept
    auto legacyAgain = Omemo1State::open(dir.path(), "acct", secrets, clock, CreateState::no);
    EXPECT_TRUE(legacyAgain) << legacyAgain.error().message();
    auto omemo2Again = OmemoState::open(dir.path(), "acct", secrets, clock, CreateState::no);
    EXPECT_TRUE(omemo2Again) << omemo2Again.error().message();
}

TEST(Omemo1StateFile, TheReplayCacheKeepsTheNewest4000) {
    LegacyFixture f;
    auto state = f.made();
    auto lock = state->lock();
    for (int i = 0; i < 4001; ++i) {
        state->file().Seen[seenKey(std::to_string(i))] = SeenMsg{.Body = std::to_string(i), .TS = Time::unix(1000 + i)};
    }
    ASSERT_TRUE(state->save());
    EXPECT_EQ(state->file().Seen.size(), 4000u);
    EXPECT_FALSE(state->file().Seen.contains(seenKey("0")));
    EXPECT_TRUE(state->file().Seen.contains(seenKey("1")));
    EXPECT_TRUE(state->file().Seen.contains(seenKey("4000")));
}

TEST(Omemo1Trust, FirstUseVerifiedContactsAndChangedKeysWithLegacyFingerprints) {
    LegacyFixture f;
    auto state = f.made();
    const std::string bob = "bob@example.org";
    const Bytes one(32, 1), two(32, 2), three(32, 3);

    EXPECT_TRUE(state->trustDevice(bob, 1, one).trusted);
    ASSERT_TRUE(state->setLevel(bob, 1, "verified"));
    auto second = state->trustDevice(bob, 2, two);
    EXPECT_FALSE(second.trusted);
    EXPECT_EQ(second.warning, "a new device that has not been verified");
    auto changed = state->trustDevice(bob, 1, three);
    EXPECT_FALSE(changed.trusted);
    EXPECT_EQ(changed.warning, "the identity key of this device changed");
    EXPECT_EQ(state->setLevel(bob, 77, "auto").error().message(), "that device has not been seen yet");

    auto again = f.open(CreateState::no);
    ASSERT_TRUE(again);
    auto lock = (*again)->lock();
    EXPECT_EQ((*again)->file().Trust.at("bob@example.org/2").Level, "untrusted");
    EXPECT_EQ((*again)->file().Trust.at("bob@example.org/2").FP, omemo1::Fingerprint(two));
    EXPECT_EQ((*again)->file().Trust.at("bob@example.org/1").FP, omemo1::Fingerprint(three));
}

}  // namespace
}  // namespace velkin::e2e
