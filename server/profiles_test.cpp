/*
 * Exercises the identity checks and the profile store against real files in temporary folders.
 * Besides results and messages, the tests watch the index file itself: they delete it to see
 * whether a call writes it again, reopen the folder to see what was kept, and compare its bytes
 * after a refused load. Expected messages are compared as exact text, so rewording an error in the
 * store means changing it here too.
 */
#include "server/profiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "tests/support/temp_dir.h"

namespace velkin {
namespace {

namespace fs = std::filesystem;

// Both have the same issuer, so the tests that use the two show that the subject alone is enough
// to separate profiles.
const TarnuIdentity ada{"https://id.example", "ada", "Ada"};
const TarnuIdentity bea{"https://id.example", "bea", "Bea"};

// A file that cannot be opened reads as an empty text rather than failing the test by itself.
std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the store opens it.
void writeAll(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(TarnuIdentity, IssuerSubjectAndNameAreChecked) {
    struct Case {
        std::string issuer, subject, name, error;
    };
    // An empty error stands for a valid identity. The long issuer has 19 + 2048 = 2067 bytes, over
    // the limit of 2048. The subject of 1024 bytes sits exactly on its limit, and the case gets as
    // far as the name error only because that subject passes. The byte 0xff cannot occur in valid
    // UTF-8.
    const std::vector<Case> cases = {
        {"https://id.example", "s", "", ""},
        {"http://localhost:8080", "s", "n", ""},
        {"http://sso.localhost", "s", "n", ""},
        {"http://127.0.0.1:9", "s", "n", ""},
        {"http://[::1]:9", "s", "n", ""},
        {"http://127.0.0.2", "s", "n", "invalid Tarnu issuer"},
        {"http://id.example", "s", "n", "invalid Tarnu issuer"},
        {"https://id.example?", "s", "n", "invalid Tarnu issuer"},
        {"https://id.example#f", "s", "n", "invalid Tarnu issuer"},
        {"https://user@id.example", "s", "n", "invalid Tarnu issuer"},
        {" https://id.example", "s", "n", "invalid Tarnu issuer"},
        {"ftp://id.example", "s", "n", "invalid Tarnu issuer"},
        {"https://id.example/" + std::string(2048, 'a'), "s", "n", "invalid Tarnu issuer"},
        {"https://id.example", "", "n", "invalid Tarnu subject"},
        {"https://id.example", std::string(1025, 's'), "n", "invalid Tarnu subject"},
        {"https://id.example", std::string(1024, 's'), std::string(4097, 'n'), "invalid Tarnu display name"},
        {"https://id.example", "s", "\xff", "invalid Tarnu display name"},
    };
    for (const auto& c : cases) {
        // Cuts the values short, so a failing case with thousands of characters stays readable.
        SCOPED_TRACE(c.issuer.substr(0, 40) + " " + c.subject.substr(0, 10));
        auto checked = validateTarnuIdentity(c.issuer, c.subject, c.name);
        EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
    }
}

// Follows one profile through creation, renaming and binding, then reads it back through a second
// store on the same folder.
TEST(ProfileStore, ProfilesAreMadeOnceRenamedAndKeptAcrossOpens) {
    velkin::testing::TempDir dir;
    auto store = ProfileStore::Open(dir.path());
    ASSERT_TRUE(store);
    // Opening an empty folder must not write anything; the index first appears with Ensure.
    EXPECT_FALSE(fs::exists(dir.path() / "profiles.json"));
    auto made = (*store)->Ensure(ada);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->ID.size(), 32u);
    const std::string first = readAll(dir.path() / "profiles.json");
    auto index = boost::json::parse(first);
    EXPECT_EQ(index.at("version"), 1);
    // Pins the two-space layout of the file, which parsing alone would not notice.
    EXPECT_TRUE(first.find("\n  \"profiles\": [\n") != std::string::npos) << first;

    // The same identity again writes nothing; a new display name rewrites it, same id.
    fs::remove(dir.path() / "profiles.json");
    // The index was just deleted, so its absence afterwards shows that this call was answered from
    // memory.
    EXPECT_EQ((*store)->Ensure(ada)->ID, made->ID);
    EXPECT_FALSE(fs::exists(dir.path() / "profiles.json"));
    TarnuIdentity renamed = ada;
    renamed.displayName = "Ada L.";
    // The changed name brings the file back, written whole from the map in memory.
    EXPECT_EQ((*store)->Ensure(renamed)->ID, made->ID);

    // These calls pass the old display name on purpose: only Ensure changes it, so "Ada L." must
    // still be there after reopening.
    ASSERT_TRUE((*store)->BindShare(ada, "share-1"));
    ASSERT_TRUE((*store)->BindJID(ada, "ada@example.org", ProfileStore::Binding::add));
    auto again = ProfileStore::Open(dir.path());
    ASSERT_TRUE(again) << again.error().message();
    auto kept = (*again)->Lookup(ada);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Identity.displayName, "Ada L.");
    EXPECT_EQ(kept->ShareUserID, "share-1");
    EXPECT_EQ(kept->VerifiedJIDs, std::vector<std::string>{"ada@example.org"});
    EXPECT_EQ(*(*again)->Directory(made->ID, ada), dir.path() / "profiles" / made->ID);
    // A successful write renames its temporary file to the index, so none may be left in the
    // folder.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".profiles-")) << entry.path();
}

TEST(ProfileStore, BindingsBelongToOneProfile) {
    velkin::testing::TempDir dir;
    auto store = *ProfileStore::Open(dir.path());
    auto a = *store->Ensure(ada);
    auto b = *store->Ensure(bea);
    using B = ProfileStore::Binding;
    // Turns a result into its message, or an empty string on success, so both outcomes can be
    // compared in the same way.
    auto error = [](const auto& r) { return r ? std::string() : r.error().message(); };

    EXPECT_EQ(error(store->BindShare(ada, "s1")), "");
    fs::remove(dir.path() / "profiles.json");
    EXPECT_EQ(error(store->BindShare(ada, "s1")), "");  // already bound: nothing written
    EXPECT_FALSE(fs::exists(dir.path() / "profiles.json"));
    // The two refusals differ: first ada's profile already holds another account, then bea's
    // profile is free but the account belongs to ada.
    EXPECT_EQ(error(store->BindShare(ada, "s2")), "profile already has a different Share account");
    EXPECT_EQ(error(store->BindShare(bea, "s1")), "Share account belongs to a different profile");
    EXPECT_EQ(error(store->BindShare(bea, "")), "invalid Share user ID");
    // Binding does not create a profile; this identity never went through Ensure.
    EXPECT_EQ(error(store->BindShare(TarnuIdentity{"https://id.example", "cy", ""}, "s3")), "unknown profile");

    EXPECT_EQ(error(store->BindJID(ada, "no-at-sign", B::add)), "invalid Jabber binding");
    EXPECT_EQ(error(store->BindJID(ada, "Ada@example.org", B::add)), "invalid Jabber binding");
    EXPECT_EQ(error(store->BindJID(ada, "ada@example.org", B::add)), "");
    EXPECT_EQ(error(store->BindJID(bea, "ada@example.org", B::add)), "that Jabber address is linked to another Tarnu account");
    // Removing the address from ada's profile frees it, which is why the add for bea that failed
    // before succeeds next.
    EXPECT_EQ(error(store->BindJID(ada, "ada@example.org", B::remove)), "");
    EXPECT_EQ(error(store->BindJID(bea, "ada@example.org", B::add)), "");

    // The id is a real one but belongs to bea, so id and identity have to match each other.
    EXPECT_EQ(error(store->Directory(b.ID, ada)), "unknown profile ID");
    EXPECT_EQ(error(store->Directory(a.ID, ada)), "");
}

// Each text has one defect and must give the message for exactly that defect, with the file left
// byte for byte as it was.
TEST(ProfileStore, ADamagedIndexIsRefusedAndLeftAsItIs) {
    // Both have the form of a valid id, so cases that use them fail for their other defect and not
    // for the id.
    const std::string id1(32, 'a'), id2(32, 'b');
    // Builds the JSON by hand so that it can hold what the store would not write. The extra text
    // goes in after the identity and has to bring its own leading comma.
    auto profile = [](const std::string& id, const std::string& subject, const std::string& extra = "") {
        return R"({"id":")" + id + R"(","identity":{"issuer":"https://id.example","subject":")" + subject +
               R"(","displayName":""})" + extra + "}";
    };
    auto index = [](const std::string& profiles, const std::string& extra = "") {
        return R"({"version":1,"profiles":[)" + profiles + "]" + extra + "}";
    };
    struct Case {
        std::string name, text, error;
    };
    // The last case adds only blanks, which are allowed after the index, so its size is the one
    // thing wrong with it. The doubled address sits within a single profile, showing that
    // uniqueness is not only checked between profiles.
    const std::vector<Case> cases = {
        {"an unknown key", index(profile(id1, "a", R"(,"colour":"red")")), "profile index: unknown field \"colour\""},
        {"an unknown top key", index(profile(id1, "a"), R"(,"x":1)"), "profile index: unknown field \"x\""},
        {"a duplicate id", index(profile(id1, "a") + "," + profile(id1, "b")), "invalid or duplicate profile ID"},
        {"a malformed id", index(profile("ABC", "a")), "invalid or duplicate profile ID"},
        {"a duplicate identity", index(profile(id1, "a") + "," + profile(id2, "a")), "duplicate profile identity"},
        {"trailing text", index(profile(id1, "a")) + " x", "profile index has trailing or oversized data"},
        {"another version", R"({"version":2,"profiles":[]})", "unsupported profile index version"},
        {"a bad identity", index(R"({"id":")" + id1 + R"(","identity":{"issuer":"http://x.example","subject":"a"}})"),
         "invalid Tarnu issuer"},
        {"a shared Share account",
         index(profile(id1, "a", R"(,"shareUserId":"s")") + "," + profile(id2, "b", R"(,"shareUserId":"s")")),
         "conflicting Share account mapping"},
        {"a doubled address", index(profile(id1, "a", R"(,"verifiedJids":["a@x.org","a@x.org"])")),
         "invalid or duplicate Jabber binding"},
        {"over 16 MiB", index(profile(id1, "a")) + std::string(ProfileStore::maxIndexBytes, ' '),
         "profile index is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velkin::testing::TempDir dir;
        writeAll(dir.path() / "profiles.json", c.text);
        auto opened = ProfileStore::Open(dir.path());
        // Stops the test if the index was accepted, since the next line needs an error to read.
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), c.error);
        EXPECT_EQ(readAll(dir.path() / "profiles.json"), c.text);
    }
    // The counterpart: the same builders without a defect, plus a final newline, give an index
    // that opens, so the refusals above come from the defects and not from the builders.
    velkin::testing::TempDir good;
    writeAll(good.path() / "profiles.json", index(profile(id1, "a")) + "\n");
    EXPECT_TRUE(ProfileStore::Open(good.path()));
}

}  // namespace
}  // namespace velkin
