#include "e2e/openpgp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "platform/encoding.h"

namespace velkin::e2e {
namespace {

TEST(Html2Text, KeepsCharacterDataOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"a &lt; b &amp;&amp; c &gt; d", "a < b && c > d"},
        {"&quot;q&quot; &apos;s&apos;", "\"q\" 's'"},
        {"<i>in</i>between<b class='x>y'>bold</b>", "inbetweenbold"},
        {"&#65;&#x42;&#x1F600;", "AB\xF0\x9F\x98\x80"},
        {"<![CDATA[<kept> &amp;]]> after", "<kept> &amp; after"},
        {"x<!-- gone -->y", "xy"},
        // unknown or malformed entities stay as they are
        {"a &nosuch; b & c &#0; d", "a &nosuch; b & c &#0; d"},
        // a tag that never ends: what came before is the text
        {"before <unclosed", "before "},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(html2text(in), want) << in;
}

// A published key counts only when it is the one key listed, for the JID it is listed for.
TEST(PublishedKey, OnlyTheListedKeyOfTheJIDIsRead) {
    auto bob = ox::NewKey("bob@example.org");
    auto other = ox::NewKey("bob@example.org");
    ASSERT_TRUE(bob && other);
    const std::string fp = bob->fingerprint();
    const std::string data = base64Encode(ox::PublicBytes(*bob));
    Bytes two = ox::PublicBytes(*bob);
    const Bytes second = ox::PublicBytes(*other);
    two.insert(two.end(), second.begin(), second.end());
    auto item = [](std::string_view text) {
        return "<pubkey xmlns='urn:xmpp:openpgp:0'><data>" + std::string(text) + "</data></pubkey>";
    };
    std::string broken = data;
    broken.insert(data.size() / 2, "\n  \t");
    const std::string huge = data + std::string(OpenPgpClient::maxKeyData - data.size() + 1, ' ');
    struct Case {
        const char* name;
        std::string xml, fingerprint, jid;
        bool read;
    };
    const std::vector<Case> cases = {
        {"the key", item(data), fp, "bob@example.org", true},
        {"blanks inside the Base64", item(broken), fp, "bob@example.org", true},
        {"data over 524288 characters", item(huge), fp, "bob@example.org", false},
        {"another fingerprint listed", item(data), other->fingerprint(), "bob@example.org", false},
        {"another JID", item(data), fp, "mallory@example.org", false},
        {"two keys", item(base64Encode(two)), fp, "bob@example.org", false},
        {"not Base64", item("%%%"), fp, "bob@example.org", false},
        {"no data", "<pubkey xmlns='urn:xmpp:openpgp:0'/>", fp, "bob@example.org", false},
        {"another element", "<key><data>" + data + "</data></key>", fp, "bob@example.org", false},
    };
    for (const auto& c : cases) {
        auto got = readKeyItem(c.xml, c.fingerprint, c.jid);
        EXPECT_EQ(got.has_value(), c.read) << c.name;
        if (got) {
            EXPECT_EQ(got->fingerprint(), fp) << c.name;
        }
    }
}

TEST(PgpWorker, RunsJobsInTheOrderQueued) {
    PgpWorker worker(512);
    std::vector<int> ran;
    std::promise<void> done;
    for (int i = 0; i < 5; ++i) worker.defer([&ran, i] { ran.push_back(i); }, [] { ADD_FAILURE() << "dropped"; });
    worker.defer([&] { done.set_value(); }, [] {});
    done.get_future().wait();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Stopping drops what waits (each job once, none run), releases a caller waiting on a full
// queue, refuses later jobs the same way, and ends the thread once the running job ends.
TEST(PgpWorker, StopDropsWaitingJobsAndReleasesAFullQueue) {
    PgpWorker worker(1);
    std::latch running(1), release(1);
    std::atomic<int> ran{0}, dropped{0};
    worker.defer([&] {
        running.count_down();
        release.wait();
        ++ran;
    }, [&] { ++dropped; });
    running.wait();
    worker.defer([&] { ++ran; }, [&] { ++dropped; });  // fills the queue
    auto blocked = std::async(std::launch::async, [&] { worker.defer([&] { ++ran; }, [&] { ++dropped; }); });
    auto stopping = std::async(std::launch::async, [&] { worker.stop(); });
    blocked.get();  // released by the stop
    while (dropped.load() < 2) std::this_thread::yield();
    release.count_down();
    stopping.get();
    worker.defer([&] { ++ran; }, [&] { ++dropped; });
    EXPECT_EQ(ran.load(), 1) << "only the job already running";
    EXPECT_EQ(dropped.load(), 3);
}

}  // namespace
}  // namespace velkin::e2e
