/*
 * Checks the cutoff arithmetic by itself, then trimming and sweeping on stores with files on disk.
 * The calendar tests fix the process's local zone through LocalZone, because addCalendar treats a
 * time in the local zone differently from one with a fixed offset. The store tests append messages
 * at chosen seconds, cut at a known instant, and compare both the messages that read back and the
 * .log files that remain. They also check that a locked store is left alone.
 */
#include "history/retention.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "history/records.h"
#include "history/test_support.h"
#include "platform/files.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::bodies;
using testing::msgAt;
using testing::passphrase;
using testing::StoreFixture;

// Runs a test body with the process's local zone set to tz.
class LocalZone {
public:
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // not survive the change. TZ belongs to the whole process, so no other thread should be using
    // local time while an object of this class lives.
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which differs from being set to an empty string: the
    // destructor unsets the variable in the first case and restores it in the second.
    std::optional<std::string> saved_;
};

TEST(HistoryRetention, KeepPeriodsByTheCalendar) {
    struct Case {
        const char* name;
        const char* period;
        const char* now;
        const char* cutoff;  // nullptr: kept for ever
    };
    // The month cases turn on the carry of days. 31 May minus 3 months is 31 February, which runs
    // 3 days past a February of 28 days to 3 March, and 2 days past one of 29 to 2 March. 30 April
    // minus 6 months is 30 October, which exists, so nothing carries.
    const Case cases[] = {
        {"24 hours exactly", "24h", "2026-03-01T10:20:30.5Z", "2026-02-28T10:20:30.5Z"},
        {"48 hours exactly", "48h", "2026-03-01T10:20:30Z", "2026-02-27T10:20:30Z"},
        {"7 days over a year's end", "7d", "2026-01-03T08:00:00Z", "2025-12-27T08:00:00Z"},
        {"30 days over February", "30d", "2026-03-01T00:00:00Z", "2026-01-30T00:00:00Z"},
        {"31 May minus 3 months", "3m", "2026-05-31T12:00:00Z", "2026-03-03T12:00:00Z"},
        {"31 May minus 3 months, leap year", "3m", "2024-05-31T12:00:00Z", "2024-03-02T12:00:00Z"},
        {"31 August minus 6 months", "6m", "2026-08-31T09:00:00Z", "2026-03-03T09:00:00Z"},
        {"3 months back over a year's end", "3m", "2026-01-15T09:00:00Z", "2025-10-15T09:00:00Z"},
        {"30 April minus 6 months", "6m", "2026-04-30T23:59:59Z", "2025-10-30T23:59:59Z"},
        {"a fixed offset stays", "7d", "2026-03-30T12:00:00+05:30", "2026-03-23T12:00:00+05:30"},
        {"forever", "forever", "2026-03-01T00:00:00Z", nullptr},
        {"empty", "", "2026-03-01T00:00:00Z", nullptr},
        {"unknown", "1y", "2026-03-01T00:00:00Z", nullptr},
    };
    // With UTC as the local zone the times ending in Z take the local branch of addCalendar, and
    // the one at +05:30 takes the fixed one.
    LocalZone zone("UTC");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cutoff = keepPeriodCutoff(c.period, *parseRFC3339(c.now));
        ASSERT_EQ(cutoff.has_value(), c.cutoff != nullptr);
        if (cutoff) {
            // Comparing the text checks the offset as well as the instant.
            EXPECT_EQ(cutoff->rfc3339Nano(), c.cutoff);
        }
    }
}

TEST(HistoryRetention, DaylightSavingDays) {
    if (!fs::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no time zone data";
    LocalZone zone("Europe/Berlin");
    struct Case {
        const char* name;
        const char* period;
        const char* now;  // in the local zone
        const char* cutoff;
    };
    // Berlin's clocks change at 01:00 UTC on 29 March and 25 October 2026. On the latter day 02:30
    // occurs twice: the lookup at 02:30 UTC gives +01:00, and the one at 01:30 UTC agrees, so the
    // result is the later occurrence.
    const Case cases[] = {
        {"a week back over the spring change is 167 hours", "7d", "2026-03-30T12:00:00+02:00",
         "2026-03-23T12:00:00+01:00"},
        {"but a day is 24 hours", "24h", "2026-03-29T12:00:00+02:00", "2026-03-28T11:00:00+01:00"},
        {"a week back over the autumn change is 169 hours", "7d", "2026-10-26T12:00:00+01:00",
         "2026-10-19T12:00:00+02:00"},
        {"a clock time the spring change skipped moves on", "7d", "2026-04-05T02:30:00+02:00",
         "2026-03-29T03:30:00+02:00"},
        {"a clock time the autumn change repeats takes the later", "7d", "2026-11-01T02:30:00+01:00",
         "2026-10-25T02:30:00+01:00"},
        {"months over the spring change", "3m", "2026-06-29T12:00:00+02:00", "2026-03-29T12:00:00+02:00"},
        {"months into winter", "6m", "2026-07-15T08:00:00+02:00", "2026-01-15T08:00:00+01:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Time now = *parseRFC3339(c.now);
        // A mistyped offset in the table would send the case down the fixed-offset branch, where
        // daylight saving plays no part.
        ASSERT_EQ(now.offset(), localOffsetAt(now.unixSeconds())) << "the case's time must be a local one";
        auto cutoff = keepPeriodCutoff(c.period, now);
        ASSERT_TRUE(cutoff);
        EXPECT_EQ(cutoff->rfc3339Nano(), c.cutoff);
    }
    const Time now = *parseRFC3339("2026-03-30T12:00:00+02:00");
    // From 23 March 11:00 UTC to 30 March 10:00 UTC is one hour short of 168.
    EXPECT_EQ(now.since(*keepPeriodCutoff("7d", now)), 167h);
}

TEST(HistoryRetention, CutoffOfAConversation) {
    const Time now = *parseRFC3339("2026-03-10T00:00:00Z");
    // One entry of each sort: no limit, a period of its own, and an empty value that must fall
    // back to the default.
    const std::map<std::string, std::string> keep = {
        {"a1|bob@example.org", "forever"}, {"a1|carol@example.org", "24h"}, {"a1|dave@example.org", ""}};
    EXPECT_FALSE(keepCutoff("a1", "bob@example.org", now, keep, "7d"));
    EXPECT_EQ(keepCutoff("a1", "carol@example.org", now, keep, "7d"), now.add(-24h));
    EXPECT_EQ(keepCutoff("a1", "dave@example.org", now, keep, "7d"), *parseRFC3339("2026-03-03T00:00:00Z"));
    // The account is part of the key, so the "forever" that a1 has for the same JID does not apply
    // to a2.
    EXPECT_EQ(keepCutoff("a2", "bob@example.org", now, keep, "7d"), *parseRFC3339("2026-03-03T00:00:00Z"));
    EXPECT_FALSE(keepCutoff("a2", "bob@example.org", now, keep, ""));

    // The star opens the Result; what it holds is an optional without a value, which means success
    // with no cutoff, not an error.
    EXPECT_EQ(*clearCutoff("all", now), std::nullopt);
    EXPECT_EQ(*clearCutoff("48h", now), now.add(-48h));
    // keepPeriodCutoff accepts the first two as keeping for ever, but a request to clear must
    // refuse them.
    for (const char* bad : {"forever", "", "2d"}) {
        auto r = clearCutoff(bad, now);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "unknown length of time");
    }
}

const std::string acct = "a1";

std::size_t logCount(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".log";
    return n;
}

TEST(HistoryRetention, TrimRewritesOrRemovesTheFile) {
    StoreFixture f;
    auto h = f.openSealed();
    // Messages m0 to m4 lie one second apart, with UIDs u0 to u4 for the patch to refer to.
    for (int i = 0; i < 5; ++i) h->Append(acct, "bob@example.org", "chat", "Bob", msgAt(fmt::format("m{}", i), i, "", fmt::format("u{}", i)));
    h->Append(acct, "bob@example.org", "chat", "Bob", msgAt("m4", 4.1, "", "copy"));  // a repeat within 250 ms
    h->AppendPatch(acct, "bob@example.org", "chat", "Bob",
                   MsgPatch{.UID = "u3", .Body = "patched", .Edited = true, .Deleted = false, .Reactions = {},
                            .Status = ""});
    // A message exactly as old as the cutoff is kept.
    Removal r = h->Trim(acct, "bob@example.org", msgAt("", 2).TS);
    ASSERT_TRUE(r.result);
    // Only m0 and m1 are earlier than second 2.
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(bodies(h->All(acct, "bob@example.org")), (std::vector<std::string>{"m2", "patched", "m4"}));
    // The rewritten file holds the messages as they read back: no patch, no repeat.
    for (const auto& e : fs::directory_iterator(f.dir())) {
        if (e.path().extension() == ".log") {
            // A patch or repeat carried over into the new file would raise this number.
            EXPECT_EQ(scanFrames(*readFile(e.path())).frames.size(), 4u);
        }
    }
    // Second 0 is earlier than all that is left, so there is nothing to remove.
    EXPECT_EQ(h->Trim(acct, "bob@example.org", msgAt("", 0).TS).count, 0u);

    r = h->Trim(acct, "bob@example.org", std::nullopt);  // "all"
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.count, 3u);
    // A file left with no messages is removed, not kept empty.
    EXPECT_EQ(logCount(f.dir()), 0u);

    h->Append(acct, "bob@example.org", "chat", "Bob", msgAt("new", 9));
    h->Lock();
    // Without a cutoff this would clear the conversation, but the locked store returns before
    // looking at any file.
    EXPECT_EQ(h->Trim(acct, "bob@example.org", std::nullopt).count, 0u);
    EXPECT_EQ(logCount(f.dir()), 1u);
}

TEST(HistoryRetention, SweepFollowsTheKeepSettings) {
    StoreFixture f;
    auto h = f.openPlain();
    // Now is day 10, so the default of 7 days puts the cutoff at day 3: messages of days 1 and 2
    // are old and those of day 9 stay.
    const Time now = msgAt("", 10 * 86400).TS;
    auto day = [](double d) { return d * 86400; };
    for (const char* who : {"bob@example.org", "carol@example.org", "dave@example.org"}) {
        h->Append(acct, who, "chat", who, msgAt("old", day(1)));
        h->Append(acct, who, "chat", who, msgAt("recent", day(9)));
    }
    h->Append(acct, "erin@example.org", "muc", "Erin's room", msgAt("only old", day(2)));
    const std::map<std::string, std::string> keep = {{"a1|carol@example.org", "forever"}};
    std::vector<std::string> kinds;
    // Noting the kind at each call shows what Sweep passes on from the file's metadata.
    auto cutoffFor = [&](const std::string& a, const std::string& jid, const std::string& kind) {
        kinds.push_back(kind);
        return keepCutoff(a, jid, now, keep, "7d");
    };
    auto trimmed = h->Sweep(cutoffFor);
    // Sweep reports conversations in the order the directory lists their files, which is not
    // fixed.
    std::sort(trimmed.begin(), trimmed.end());
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(trimmed, (std::vector<Pair>{{acct, "bob@example.org"}, {acct, "dave@example.org"},
                                          {acct, "erin@example.org"}}));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "muc"), 1);
    EXPECT_EQ(bodies(h->All(acct, "bob@example.org")), std::vector<std::string>{"recent"});
    EXPECT_EQ(bodies(h->All(acct, "carol@example.org")), (std::vector<std::string>{"old", "recent"}));
    EXPECT_EQ(logCount(f.dir()), 3u);  // the room's file went with its last message
    // What the first sweep left is all within its cutoff, so a second one reports nothing.
    EXPECT_TRUE(h->Sweep(cutoffFor).empty());

    // A locked store's files stay as they are.
    StoreFixture g;
    auto s = g.openSealed();
    s->Append(acct, "bob@example.org", "chat", "Bob", msgAt("old", day(1)));
    s->Lock();
    EXPECT_TRUE(s->Sweep(cutoffFor).empty());
    ASSERT_TRUE(s->Unlock(passphrase));
    // The old message is still there to be trimmed after unlocking, which shows that the sweep of
    // the locked store removed nothing.
    EXPECT_EQ(s->Sweep(cutoffFor).size(), 1u);
}

}  // namespace
}  // namespace velkin
