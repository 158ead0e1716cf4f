#include "e2e/openpgp_state.h"

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "platform/files.h"
#include "tests/support/state_folder.h"

namespace velkin::e2e {
namespace {

using testing::TempDir;

struct PgpFixture : testing::StateFolder {
    fs::path file() const { return fileIn("openpgp"); }
    std::string bytes() const { return bytesIn("openpgp"); }

    Result<std::shared_ptr<OpenPgpState>> open(CreateState create = CreateState::yes) {
        return OpenPgpState::open(dir.path(), "acct", "Alice@Example.org", *secrets, clock, create);
    }
};

// The key pair is on disk as soon as it is made (sealed with a lasting keychain, plain
// without), carries the account's user id, and is the same key after a reopen.
TEST(OpenPgpStateFile, ANewKeyIsWrittenAtOnceAndOpensAgain) {
    for (const SecretsLasting lasting : {SecretsLasting::yes, SecretsLasting::no}) {
        SCOPED_TRACE(lasting == SecretsLasting::yes ? "lasting" : "memory");
        PgpFixture f;
        f.secrets = memSecrets(lasting);
        auto state = f.open();
        ASSERT_TRUE(state) << state.error().message();
        ASSERT_TRUE(fs::exists(f.file())) << "written before anything uses the key";
        EXPECT_TRUE(ox::HasUserID((*state)->own(), "xmpp:alice@example.org"));
        EXPECT_EQ((*state)->sealed(), lasting == SecretsLasting::yes);
        EXPECT_EQ(f.bytes().starts_with(sealedMagic), lasting == SecretsLasting::yes);
        EXPECT_EQ(f.secrets->Get("openpgp:acct").empty(), lasting == SecretsLasting::no);
        EXPECT_TRUE(f.secrets->Get("omemo:acct").empty()) << "the OMEMO key is not touched";
        if (lasting == SecretsLasting::no) {
            EXPECT_TRUE(f.bytes().starts_with("{\"secret\":\"")) << f.bytes();
        }
        {
            auto lock = (*state)->lock();
            EXPECT_FALSE((*state)->file().Own);
        }
        auto again = f.open(CreateState::no);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ((*again)->fingerprint(), (*state)->fingerprint());
        EXPECT_TRUE((*again)->own().hasSecret());
    }
}

// A key that could not be written is never handed out: the open fails, and the next one
// makes a key again once the folder can be written.
TEST(OpenPgpStateFile, AFailedFirstWriteFailsTheOpen) {
    PgpFixture f;
    // the file is written through PATH.tmp, which can't be made here
    fs::create_directories(f.dir / "openpgp" / "acct.json.tmp");
    auto state = f.open();
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().message().starts_with("could not save the new OpenPGP key: "))
        << state.error().message();
    EXPECT_FALSE(fs::exists(f.file()));
    fs::remove(f.dir / "openpgp" / "acct.json.tmp");
    auto later = f.open();
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_TRUE(fs::exists(f.file()));
}

// A file that can't be opened gives its reason, is left byte for byte and is never replaced
// by a new key; a lost sealing key is not made again.
TEST(OpenPgpStateFile, DamagedFilesAreRefusedAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& sealed)> damage;
        bool dropKey;
        std::string error;  // a prefix of the error text
    };
    const std::vector<Case> cases = {
        {"the key removed", [](const std::string& s) { return s; }, true, std::string(errPgpSealedWithoutKey)},
        {"a flipped byte",
         [](const std::string& s) {
             std::string d = s;
             d[d.size() / 2] ^= 1;
             return d;
         },
         false, ""},
        {"zero bytes", [](const std::string&) { return std::string(); }, false, std::string(errPgpDamaged) + ": "},
        {"bad JSON", [](const std::string&) { return std::string("{\"secret\":"); }, false,
         std::string(errPgpDamaged) + ": "},
        {"a secret that is not Base64", [](const std::string&) { return std::string(R"({"secret":"%%"})"); }, false,
         std::string(errPgpDamaged) + ": "},
        {"a secret that is no key", [](const std::string&) { return std::string(R"({"secret":"AAAA"})"); }, false,
         std::string(errPgpDamaged) + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PgpFixture f;
        ASSERT_TRUE(f.open());
        ASSERT_TRUE(replaceFile(f.file(), c.damage(f.bytes())));
        if (c.dropKey) f.secrets->Delete("openpgp:acct");
        const std::string before = f.bytes();
        auto opened = f.open(CreateState::yes);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().message().starts_with(c.error)) << opened.error().message();
        EXPECT_FALSE(opened.error().message().empty());
        EXPECT_EQ(f.bytes(), before);
        if (c.dropKey) {
            EXPECT_TRUE(f.secrets->Get("openpgp:acct").empty()) << "the keychain is left alone";
        }
    }
}

TEST(OpenPgpTrust, FirstUseAndVerifiedContacts) {
    PgpFixture f;
    auto opened = f.open();
    ASSERT_TRUE(opened);
    OpenPgpState& state = **opened;
    const std::string bob = "bob@example.org";
    const std::string first(40, 'A'), second(40, 'B');

    auto decided = state.trustKey(bob, first);
    EXPECT_TRUE(decided.trusted);
    EXPECT_EQ(decided.warning, "");
    EXPECT_EQ(state.levelOf(bob, first), "auto");
    // the user's fingerprint may come with blanks and in lower case
    ASSERT_TRUE(state.setLevel(bob, "aaaa aaaa aaaa aaaa aaaa  aaaa aaaa aaaa aaaa aaaa", "verified"));
    EXPECT_TRUE(state.trustKey(bob, first).trusted);
    // a JID that starts with bob's shares nothing with bob's records
    EXPECT_TRUE(state.trustKey("bob@example.org.evil", second).trusted);

    auto next = state.trustKey(bob, second);
    EXPECT_FALSE(next.trusted);
    EXPECT_EQ(next.warning, "a new key that has not been verified");
    auto asked = state.trustKey(bob, second);
    EXPECT_FALSE(asked.trusted);
    EXPECT_EQ(asked.warning, "") << "the reason comes with the first decision only";
    EXPECT_TRUE(state.trustKey("carol@example.org", second).trusted) << "another contact's own rule";

    EXPECT_EQ(state.setLevel(bob, std::string(40, 'C'), "auto").error().message(), "that key has not been seen yet");

    auto again = f.open(CreateState::no);
    ASSERT_TRUE(again);
    auto lock = (*again)->lock();
    EXPECT_EQ((*again)->file().Trust.at(bob + "/" + second).Level, "untrusted");
    EXPECT_EQ((*again)->file().Trust.at(bob + "/" + first).Level, "verified");
    EXPECT_EQ((*again)->file().Trust.at(bob + "/" + first).FP, first);
}

}  // namespace
}  // namespace velkin::e2e
