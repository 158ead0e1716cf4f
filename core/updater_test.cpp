// The updater against a feed and builds served from a stand-in on 127.0.0.1, signed in the
// test with a key pair made for it; the "installed program" is a file in a temp folder.
#include "core/updater.h"

#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "tests/support/http_stand_in.h"
#include "tests/support/temp_dir.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::HttpStandIn;
using testing::StandInReply;
using testing::StandInRequest;
using testing::standInAnswer;

// The first line of every signed message made here. It goes both into the text the test signs and
// into the updater's build details; the two must agree or no signature would verify.
constexpr const char* line = "velkin-update1";
constexpr const char* platform = "linux-amd64";

// A signing key pair made anew by each construction, so a second instance serves as a stranger
// whose signatures the fixture's public key must refuse.
struct KeyPair {
    std::array<std::uint8_t, 32> pub{};
    std::array<std::uint8_t, 64> secret{};
    KeyPair() {
        // sodium_init returns 1 when the library is already set up, so only a negative result is a
        // failure and a test may make several pairs.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pub.data(), secret.data());
    }
    // Gives the detached 64-byte signature in base64, the form the feed's "sig" field carries.
    std::string sign(const std::string& message) const {
        std::array<std::uint8_t, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr, asBytes(message).data(), message.size(), secret.data());
        return base64Encode(sig);
    }
};

std::string hexSha(const std::string& bytes) { return hexEncode(sha256(asBytes(bytes))); }

// One release as a feed serves it; the defaults make a good one.
struct Release {
    std::string version = "0.3";
    std::string build = "#!/bin/sh\necho new build\n";
    std::string assetPlatform = platform;   // the key the asset is listed under
    std::string signedPlatform = platform;  // the platform in the signed message
    std::string sha;                        // "" = the build's real checksum
    std::string signedSha;                  // "" = the listed checksum
    // Null means the key passed to feed(). A copy of the Release copies only this pointer, so the
    // pair must outlive each feed() call.
    const KeyPair* signer = nullptr;
    std::string binPath = "/bin";

    // Builds the feed's JSON, signature included. The signed checksum falls back to the listed
    // one, so setting only sha gives a correctly signed entry for the wrong bytes, while setting
    // only signedSha leaves the listed checksum right and breaks the signature.
    std::string feed(const KeyPair& key, const std::string& base) const {
        std::string listed = sha.empty() ? hexSha(build) : sha;
        std::string signedText = signedSha.empty() ? listed : signedSha;
        // signed as the signing tool would, byte for byte (no lower-casing here)
        std::string message = fmt::format("{}\n{}\n{}\n{}", line, version, signedPlatform, signedText);
        std::string sig = (signer ? *signer : key).sign(message);
        // The doubled braces are fmt's escape for single ones. Values go in without JSON escaping,
        // so a version, platform or path with a quote or backslash would break the feed.
        return fmt::format(R"({{"version":"{}","notes":"fixes","assets":{{"{}":{{"url":"{}{}","sha256":"{}","sig":"{}"}}}}}})",
                           version, assetPlatform, base, binPath, listed, sig);
    }
};

class UpdaterTest : public ::testing::Test {
protected:
    UpdaterTest()
        : site_([this](const StandInRequest& r) -> StandInReply {
              // Held only while the reply is put together. The delay is handed back with it
              // instead of being slept here, so a slow feed doesn't block the settings and publish
              // callbacks, which take the same lock.
              std::lock_guard lock(mu_);
              if (r.target() == "/feed.json") return {standInAnswer(feedStatus_, feedBody_).bytes, feedDelay_};
              if (r.target() == "/bin") return standInAnswer(200, release_.build, "");
              return standInAnswer(404, "no");
          }) {
        exe_ = dir_ / "velkin-server";
        EXPECT_TRUE(writeFile(exe_, "old build"));
        ::chmod(exe_.c_str(), 0755);
        settings_.URL = site_.url("/feed.json");
        // Manual is the default for these tests: Check then only reports, and installing needs
        // Apply. The automatic test turns it off.
        settings_.Manual = true;
    }

    // Sets the build and the feed describing it under one lock, so no request sees a feed from one
    // release and a build from another. Status and delay keep their earlier values.
    void serve(const Release& release) {
        std::lock_guard lock(mu_);
        release_ = release;
        feedBody_ = release.feed(key_, site_.url(""));
    }
    // Replaces only the feed's answer; "/bin" goes on serving the release set by serve(). Leaving
    // out the delay sets it back to zero.
    void serveFeed(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
        std::lock_guard lock(mu_);
        feedStatus_ = status;
        feedBody_ = std::move(body);
        feedDelay_ = delay;
    }

    // Makes a fresh updater over the same program file, as a new start of the program would. The
    // default version is older than the 0.3 a Release carries, so an update is on offer.
    std::shared_ptr<Updater> updater(std::string version = "0.2.7") {
        Updater::Parts parts;
        parts.build = {version, "", base64Encode(key_.pub), platform, line};
        // The updater gets a callback instead of a copy, so a test can change settings_ after the
        // updater is made and have the change seen.
        parts.settings = [this] {
            std::lock_guard lock(mu_);
            return settings_;
        };
        // Each event is kept as its name, a space and the payload, for example "update {...}", so
        // tests can match both in one string.
        parts.publish = [this](std::string_view name, std::string payload) {
            std::lock_guard lock(mu_);
            events_.push_back(std::string(name) + " " + payload);
        };
        parts.exe = exe_;
        // Stands in for the real restart: it counts the call and gives the result the test chose,
        // while the test process runs on.
        parts.restart = [this]() -> Result<void> {
            ++restarts_;
            return restartResult_;
        };
        return Updater::make(std::move(parts));
    }

    // Names everything in the temp folder, so a forgotten download or backup shows up. Sorted
    // because directory iteration has no set order.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The marker tells a program file that is gone from one that is there but empty.
    std::string exeText() const { return readFile(exe_).value_or("<missing>"); }

    testing::TempDir dir_;
    fs::path exe_;
    KeyPair key_;
    std::mutex mu_;
    UpdateSettings settings_;
    Release release_;
    int feedStatus_ = 200;
    std::string feedBody_;
    std::chrono::milliseconds feedDelay_{0};
    std::vector<std::string> events_;
    int restarts_ = 0;
    Result<void> restartResult_{};
    // Declared last, so it is destroyed first: its handler reads the lock, release and feed
    // members above, which must still exist while a request can arrive.
    HttpStandIn site_;
};

// Parts compare as numbers, so 1.10 is above 1.9, and missing parts count as zero, so "v1.2"
// equals "1.2.0". Surrounding spaces and a small leading v are accepted; a capital V, a sign, an
// empty part or a fourth part is an error.
TEST(CompareVersions, Parsing) {
    struct Case {
        const char* a;
        const char* b;
        // Not looked at when an error is expected; the 0 in those rows is only a filler.
        int want;
        const char* error;  // "" when both parse
    };
    const Case cases[] = {
        {"v1.2", "1.2.0", 0, ""},       {"0.3", "0.2.7", 1, ""},         {"0.2.7", "0.2.7", 0, ""},
        {"1.10", "1.9", 1, ""},         {" 2 ", "1.99.99", 1, ""},        {"0.2.7", "0.2.8", -1, ""},
        {"1.2.3.4", "1", 0, "bad version \"1.2.3.4\""}, {"1.-2", "1", 0, "bad version \"1.-2\""},
        {"", "1", 0, "bad version \"\""}, {"1", "dev", 0, "bad version \"dev\""}, {"V1", "1", 0, "bad version \"V1\""},
        {"1..2", "1", 0, "bad version \"1..2\""}, {"1.+2", "1", 0, "bad version \"1.+2\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        auto got = compareVersions(c.a, c.b);
        if (*c.error == '\0') {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

// The checksum is put in lower case, the other parts stay as given, and no newline follows the
// last one. A signer must match these bytes exactly.
TEST(SignedUpdateMessage, BytesInOrder) {
    EXPECT_EQ(signedUpdateMessage("velkin-update1", "0.3", "linux-amd64", "ABCdef"),
              "velkin-update1\n0.3\nlinux-amd64\nabcdef");
}

// Follows one manual update from check to restart: the check changes no file, Apply swaps the
// program and asks for the restart, and the backup stays until an updater is made again.
TEST_F(UpdaterTest, VerifiedInstallKeepsTheOldBuildUntilTheNextStart) {
    serve(Release{});
    auto u = updater();
    UpdateStatus checked = u->Check();
    EXPECT_TRUE(checked.Available);
    EXPECT_EQ(checked.Latest, "0.3");
    EXPECT_EQ(checked.Notes, "fixes");
    EXPECT_TRUE(checked.CanApply);
    EXPECT_FALSE(checked.Ready);  // manual: nothing installed by the check

    ASSERT_TRUE(u->Apply());
    EXPECT_EQ(exeText(), release_.build);
    EXPECT_EQ(readFile(exe_.string() + ".old").value_or(""), "old build");
    struct stat st{};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    // The new file must be executable like the one it replaces, or the restart could not run it.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Just the program and its backup: the temporary download has been moved into place, not
    // copied and left behind.
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"velkin-server", "velkin-server.old"}));
    EXPECT_EQ(restarts_, 1);
    UpdateStatus after = u->Status();
    EXPECT_TRUE(after.Ready);
    EXPECT_TRUE(after.Restarting);
    // The stubbed restart leaves this process alive, so a second Apply can be tried here; it is
    // refused instead of installing again.
    EXPECT_EQ(u->Apply().error().message(), "Velkin is restarting");

    // the next start (the new build running) removes the old one
    auto next = updater("0.3");
    // Making the updater is enough to remove the backup; neither Check nor Apply has been called
    // on it.
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"velkin-server"}));
}

// Each release is wrong in one way. Whatever the reason for the refusal, the program, the folder
// and the restart count must be as before, and the status must carry the same error that Apply
// returned.
TEST_F(UpdaterTest, RefusedBuildsChangeNothing) {
    KeyPair stranger;
    struct Case {
        const char* name;
        Release release;
        const char* error;
    };
    Release badSig;
    badSig.signer = &stranger;
    // Listed under this platform but signed for another one. The engine puts its own platform into
    // the message it verifies, so the signature doesn't fit.
    Release otherPlatform;
    otherPlatform.signedPlatform = "windows-amd64";
    // The signature is good here, as it covers the listed checksum; only hashing the downloaded
    // bytes shows that they are others.
    Release wrongHash;
    wrongHash.sha = hexSha("some other build");
    // The feed lists the checksum in lower case but the signature covers it in upper case. The
    // verified message always has it in lower case, so the two texts differ.
    Release upperSigned;
    upperSigned.signedSha = [] {
        std::string s = hexSha(Release{}.build);
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    // "abc" is also what gets signed, so the signature can't be the reason for the refusal; the
    // checksum's form is.
    Release badChecksum;
    badChecksum.sha = "abc";
    Release missing;
    missing.binPath = "/nothing-here";
    const Case cases[] = {
        {"signed by another key", badSig, "the update's signature is not valid; not installing it"},
        {"signed for another platform", otherPlatform, "the update's signature is not valid; not installing it"},
        {"checksum signed in upper case", upperSigned, "the update's signature is not valid; not installing it"},
        {"build not matching its checksum", wrongHash,
         "the downloaded file doesn't match its checksum; not installing it"},
        {"checksum that is no checksum", badChecksum, "the update has a bad checksum"},
        {"build not found", missing, "download answered 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.release);
        auto u = updater();
        // Every case is still announced as available, even the one with "abc" as its checksum:
        // these faults come to light only in Apply.
        ASSERT_TRUE(u->Check().Available);
        auto applied = u->Apply();
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().message(), c.error);
        EXPECT_EQ(u->Status().Error, c.error);
        EXPECT_FALSE(u->Status().Ready);
        EXPECT_EQ(exeText(), "old build");
        EXPECT_EQ(leftovers(), (std::vector<std::string>{"velkin-server"}));
        EXPECT_EQ(restarts_, 0);
    }
}

// With Manual off, Check goes on to install the update by itself. The four events are checking,
// applying, ready and the final status.
TEST_F(UpdaterTest, AutomaticInstallPublishesFourEvents) {
    settings_.Manual = false;
    serve(Release{});
    auto u = updater();
    UpdateStatus s = u->Check();
    EXPECT_TRUE(s.Ready);
    EXPECT_EQ(exeText(), release_.build);
    ASSERT_EQ(events_.size(), 4u);
    EXPECT_NE(events_[0].find("\"checking\":true"), std::string::npos) << events_[0];
    EXPECT_NE(events_[1].find("\"applying\":true"), std::string::npos) << events_[1];
    EXPECT_NE(events_[2].find("\"ready\":true"), std::string::npos) << events_[2];
    // Compared only up to "checked", whose value is the time of the check and differs between
    // runs.
    EXPECT_TRUE(events_[3].starts_with("update {\"current\":\"0.2.7\",\"latest\":\"0.3\",\"notes\":\"fixes\","
                                       "\"available\":true,\"configured\":true,\"canApply\":true,\"checked\":"))
        << events_[3];
    // once installed, checks wait for the restart
    auto again = u->Check();
    EXPECT_TRUE(again.Ready);
    EXPECT_EQ(events_.size(), 4u);
    ASSERT_TRUE(u->Apply());  // installed already: only the restart
    // One restart in all: the automatic install asked for none and left it to Apply.
    EXPECT_EQ(restarts_, 1);
}

// A feed that can't be used gives an error, while one with the same or an older version is a
// normal answer with no error and nothing available.
TEST_F(UpdaterTest, FeedProblems) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* error;
        bool available;
    };
    // This is well-formed JSON, but its 300,000 bytes of notes alone pass the limit of 262,144, so
    // its size is what makes it invalid.
    std::string bigIncomplete = "{\"version\":\"9\",\"notes\":\"" + std::string(300'000, 'n') + "\"}";
    const Case cases[] = {
        {"not found", 404, "", "update server answered 404", false},
        {"not JSON", 200, "<html>", "the update feed isn't valid", false},
        {"not an object", 200, "[1,2]", "the update feed isn't valid", false},
        {"first object past 256 KiB", 200, bigIncomplete, "the update feed isn't valid", false},
        {"no version", 200, R"({"notes":"x"})", "the update feed has no valid version", false},
        {"same version", 200, R"({"version":"0.2.7","assets":{}})", "", false},
        {"older version", 200, R"({"version":"v0.2","assets":{}})", "", false},
        {"no build for this platform", 200, R"({"version":"0.3","assets":{"windows-amd64":{"url":"https://x"}}})",
         "this release has no build for linux-amd64", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serveFeed(c.status, c.body);
        // A new updater for each case, so no status is carried over from the case before.
        auto s = updater()->Check();
        EXPECT_EQ(s.Error, c.error);
        EXPECT_EQ(s.Available, c.available);
        // The time of the check is set after a failed check too.
        EXPECT_FALSE(s.Checked.isZero());
    }

    // A private network address gets no exception from https; the error names that rule, not a
    // failed connection.
    settings_.URL = "http://10.0.0.1/feed.json";
    EXPECT_EQ(updater()->Check().Error, "update feed: update addresses must be https");
    // An address of nothing but spaces counts as none set.
    settings_.URL = "  ";
    auto none = updater()->Check();
    EXPECT_EQ(none.Error, "No update address is set.");
    EXPECT_FALSE(none.Configured);
}

TEST_F(UpdaterTest, DevBuildAndBuildWithoutKey) {
    serve(Release{});
    // "dev" doesn't parse as a version, yet the check ends without an error: such a build is just
    // never offered the update.
    auto dev = updater("dev")->Check();
    EXPECT_FALSE(dev.Available);
    EXPECT_FALSE(dev.CanApply);
    EXPECT_EQ(dev.Error, "");

    // The signature is empty as well, but the missing key is what gets reported. The values are
    // address, checksum, signature, version, platform, key, message line and folder, in that
    // order.
    VerifiedDownload what{site_.url("/bin"), hexSha(release_.build), "", "0.3", platform, std::nullopt, line, dir_.path()};
    auto refused = downloadVerified(what);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "this build has no update signing key, so it can't install updates");
}

// The limit is inclusive: the default build has 25 bytes, so a limit of 25 lets it through and 24
// refuses it.
TEST_F(UpdaterTest, SizeLimitOfADownload) {
    serve(Release{});
    const std::string& build = release_.build;
    KeyPair& key = key_;
    auto what = [&](std::uint64_t limit) {
        std::string sha = hexSha(build);
        VerifiedDownload d{site_.url("/bin"), sha, key.sign(signedUpdateMessage(line, "0.3", platform, sha)), "0.3",
                           platform, key.pub, line, dir_.path()};
        d.maxBytes = limit;
        return d;
    };
    auto exact = downloadVerified(what(build.size()));
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(readFile(*exact).value_or(""), build);
    // On success the verified file stays in the given folder under a temporary name, and the
    // caller has to move or remove it.
    EXPECT_TRUE(exact->filename().string().starts_with(".velkin-update-"));
    // Removed here so that the folder check at the end speaks only of the refused download.
    fs::remove(*exact);
    auto over = downloadVerified(what(build.size() - 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "the update is unexpectedly large");
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"velkin-server"}));
}

TEST_F(UpdaterTest, LoopChecksAfter30SecondsThenEvery6Hours) {
    FakeClock clock;
    settings_.Manual = true;
    serve(Release{});
    Updater::Parts parts;
    // The same version as the feed's, so the automatic check finds nothing to install and the
    // loop's requests are all there is to see.
    parts.build = {"0.3", "", base64Encode(key_.pub), platform, line};
    parts.settings = [this] {
        std::lock_guard lock(mu_);
        return settings_;
    };
    parts.exe = exe_;
    parts.clock = &clock;
    auto u = Updater::make(std::move(parts));
    // Declared after the clock and the updater, so its destructor stops and joins the thread
    // before either of them goes away, even when an assertion leaves the test early.
    std::jthread loop([&](std::stop_token stop) { u->Loop(stop); });
    auto feedRequests = [&] {
        int n = 0;
        for (const auto& r : site_.requests()) n += r.target() == "/feed.json";
        return n;
    };
    // The clock may move only once the loop is asleep on it; otherwise the loop could begin its
    // wait after the jump and miss it.
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(30s);
    std::this_thread::sleep_for(50ms);  // past the first wake-up, back asleep for 6 hours
    ASSERT_TRUE(clock.awaitWaiters(1));
    EXPECT_EQ(feedRequests(), 0);  // manual: no automatic check
    {
        // The loop's thread reads the settings through the callback, so the change needs the lock.
        std::lock_guard lock(mu_);
        settings_.Manual = false;
    }
    clock.advance(6h);
    // The check runs on the loop's thread in real time, so this polls for up to 2 seconds (200
    // times 10 ms).
    for (int i = 0; i < 200 && feedRequests() < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(feedRequests(), 1);
    loop.request_stop();
}

// Returns what the command wrote to standard output, without trailing newlines. The exit status is
// not looked at and a failed start gives an empty string, so callers must judge the output itself.
std::string runOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The release signing tool and the engine agree on the signed message.
TEST_F(UpdaterTest, SigningToolMakesAssetsTheEngineAccepts) {
    // The test needs the source tree to find the signing script, and fails when the variable isn't
    // set.
    const char* source = std::getenv("VELKIN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string tool = "/usr/bin/python3 " + std::string(source) + "/scripts/sign-update";
    const fs::path keyFile = dir_ / "release-key.pem", build = dir_ / "build.bin";
    ASSERT_TRUE(writeFile(build, "signed by the tool"));
    std::string publicKey = runOutput(tool + " keygen " + keyFile.string());
    auto key = base64Decode(publicKey);
    // The size is checked before the 32 bytes are copied into the fixed array below.
    ASSERT_TRUE(key && key->size() == 32) << publicKey;
    std::string entry =
        runOutput(tool + " asset " + keyFile.string() + " 0.3 " + platform + " " + site_.url("/bin") + " " + build.string());
    UpdateAsset asset;
    ASSERT_TRUE(decodeJson(entry, asset)) << entry;
    Release release;
    release.build = "signed by the tool";
    serve(release);
    std::array<std::uint8_t, 32> pub{};
    std::memcpy(pub.data(), key->data(), 32);
    auto got = downloadVerified({asset.URL, asset.SHA256, asset.Sig, "0.3", platform, pub, line, dir_.path()});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(readFile(*got).value_or(""), "signed by the tool");
    // The same address, checksum and signature with only the platform changed: the tool's
    // signature must cover the platform too.
    auto otherPlatform = downloadVerified({asset.URL, asset.SHA256, asset.Sig, "0.3", "windows-amd64", pub, line, dir_.path()});
    ASSERT_FALSE(otherPlatform);
    EXPECT_EQ(otherPlatform.error().message(), "the update's signature is not valid; not installing it");
}

TEST_F(UpdaterTest, AddressChangedBetweenCheckAndApply) {
    serve(Release{});
    auto u = updater();
    ASSERT_TRUE(u->Check().Available);
    // The updater remembers which address its check used. Apply reads the settings again and
    // refuses to install a release found at another address.
    settings_.URL = site_.url("/feed.json?other");
    auto applied = u->Apply();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), "the update address changed; check again");
    EXPECT_EQ(exeText(), "old build");
}

TEST_F(UpdaterTest, OneOperationAtATime) {
    serve(Release{});
    // Sends the body that serve() stored once more, now with a delay that keeps the check running
    // while the calls below are made.
    serveFeed(200, feedBody_, 1500ms);
    auto u = updater();
    auto checking = std::async(std::launch::async, [&] { return u->Check(); });
    // Waits until the feed request has arrived, so the check is surely under way before Apply is
    // tried.
    for (int i = 0; i < 200 && site_.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto applied = u->Apply();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), "an update is already in progress");
    EXPECT_TRUE(u->Check().Checking);  // the running check's status, nothing new started
    // get() waits for the delayed feed; the refused calls have not disturbed the check.
    EXPECT_TRUE(checking.get().Available);
}

// The new build is in place by the time the restart fails, so Ready stays true, while Restarting
// goes back to false.
TEST_F(UpdaterTest, RestartFailureIsReported) {
    serve(Release{});
    restartResult_ = fail("fork/exec: no such file");
    auto u = updater();
    ASSERT_TRUE(u->Check().Available);
    auto applied = u->Apply();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), "update installed, but couldn't restart: fork/exec: no such file");
    EXPECT_TRUE(u->Status().Ready);
    EXPECT_FALSE(u->Status().Restarting);
}

// The download doesn't exist, so moving it into place fails. The program must then be back under
// its own name with no backup beside it.
TEST(ReplaceExe, PutsTheOldBuildBackWhenTheNewOneCannotMove) {
    testing::TempDir dir;
    const fs::path exe = dir / "velkin-server";
    ASSERT_TRUE(writeFile(exe, "old"));
    auto r = replaceExe(exe, dir / "missing-download");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "can't install the update: no such file or directory");
    EXPECT_EQ(readFile(exe).value_or(""), "old");
    EXPECT_FALSE(fs::exists(exe.string() + ".old"));
}

// Under the desktop shell the process ends with 75 shortly after the restart is asked for.
TEST(Relaunch, ExitsWith75UnderTheShell) {
    // A child process makes the call, as a successful relaunch ends the process it runs in and
    // would take the test runner with it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("VELKIN_SUPERVISED", "1", 1);
        // Exit code 2 marks a relaunch that returned an error. After success the call returns
        // before the process ends, so the child sleeps to let the exit come. _Exit skips the
        // cleanup inherited from the test runner.
        if (!relaunch()) std::_Exit(2);
        ::sleep(10);
        std::_Exit(3);
    }
    int status = 0;
    // Polls for up to 5 seconds instead of blocking. If the child is still running by then, status
    // stays 0, which reads as exit code 0 and fails the comparison with 75.
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 75);
}

TEST(NewJSONRequest, Headers) {
    auto r = newJSONRequest("https://api.example.com/v1", "{}", "tok");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r->headers.get("Accept"), "application/json");
    EXPECT_EQ(r->headers.get("Authorization"), "Bearer tok");
    EXPECT_TRUE(r->headers.get("User-Agent").starts_with("Velkin/"));
    // An empty token leaves the header out altogether instead of sending "Bearer" with nothing
    // after it.
    EXPECT_FALSE(newJSONRequest("https://api.example.com/v1", "{}", "")->headers.has("Authorization"));
    EXPECT_EQ(newJSONRequest("no address", "", "").error().message(), "not a valid address");
}

}  // namespace
}  // namespace velkin
