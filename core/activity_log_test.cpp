/*
 * Runs the log against a real file in a temporary folder with a fake clock, so times and cut-offs
 * can be checked exactly. The tests look at both sides of the log, memory through List and size
 * and the file through its raw text, after adding, cutting, pruning and clearing. Some reopen the
 * file to see what a later start would load, or plant a junk line that stays until a rewrite drops
 * it. The presence sentences are checked from a plain table, with no file or clock.
 */
#include "core/activity_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "core/app_testing.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::linesOf;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;

class ActivityLog : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir / "events.jsonl"; }
    // Each call reads the file afresh into a new log, so a second call shows what was really
    // written. The log holds a reference to clock, so it has to go before the fixture does.
    std::unique_ptr<EventLog> open() { return OpenEventLog(file(), clock); }
    Event system(std::string text) { return Event{.Kind = "system", .Acct = "a1", .Name = "Work", .Text = std::move(text)}; }

    TempFolder dir;
    FakeClock clock;
};

TEST_F(ActivityLog, AddWritesOneLineInFieldOrderWithEmptyFieldsLeftOut) {
    auto log = open();
    Event stored = log->Add(system("connected"));
    EXPECT_EQ(stored.ID.size(), 16u);
    EXPECT_EQ(stored.TS, clock.now());
    EXPECT_EQ(slurp(file()), "{\"id\":\"" + stored.ID +
                                 "\",\"ts\":\"2026-03-01T10:20:30Z\",\"kind\":\"system\",\"acct\":\"a1\","
                                 "\"name\":\"Work\",\"text\":\"connected\"}\n");
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // Masking with 0777 drops the file type bits; 0600 means only the owner may read or write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto reopened = open();
    auto listed = reopened->List("", "", 0);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], stored);
}

TEST_F(ActivityLog, TextsAreCutByCharactersWithAnEllipsis) {
    auto log = open();
    std::string text;
    // Two bytes each in UTF-8, so the 301 characters are 602 bytes and a cut by bytes would show.
    for (int i = 0; i < 301; ++i) text += "é";
    std::string name(101, 'n');
    Event e = log->Add(Event{.Kind = "contact", .Name = name, .Text = text, .Status = text});
    // The ellipsis comes on top of the 300 kept characters, so the stored text has 301 again.
    EXPECT_EQ(runeCount(e.Text), 301u);
    EXPECT_TRUE(e.Text.ends_with("é…"));
    EXPECT_EQ(e.Text, cutRunes(text, 300));
    EXPECT_EQ(e.Status, e.Text);
    EXPECT_EQ(e.Name, std::string(100, 'n') + "…");

    Event exact = log->Add(Event{.Kind = "contact", .Text = std::string(300, 'x')});
    EXPECT_EQ(exact.Text, std::string(300, 'x'));
}

TEST_F(ActivityLog, The5501stEntryCutsTheLogTo5000AndLaterOnesAppend) {
    auto log = open();
    for (int i = 0; i < 5500; ++i) log->Add(system("e" + std::to_string(i)));
    EXPECT_EQ(linesOf(slurp(file())).size(), 5500u);

    // The cut removes 501 entries, e0 to e500, so e501 becomes the first line.
    Event newest = log->Add(system("the 5501st"));
    EXPECT_EQ(log->size(), 5000u);
    auto lines = linesOf(slurp(file()));
    ASSERT_EQ(lines.size(), 5000u);
    EXPECT_NE(lines.back().find("the 5501st"), std::string::npos);
    EXPECT_NE(lines.front().find("\"e501\""), std::string::npos);
    EXPECT_EQ(log->List("", "", 1).at(0).ID, newest.ID);

    // 5001 entries are below the cut again, so this is one more line, not a rewrite.
    log->Add(system("appended"));
    lines = linesOf(slurp(file()));
    EXPECT_EQ(lines.size(), 5001u);
    EXPECT_NE(lines.back().find("appended"), std::string::npos);
}

TEST_F(ActivityLog, OpenSkipsBadLinesAndGoesOnPastAnOverlongOne) {
    std::string good1 = R"({"id":"1111111111111111","ts":"2026-02-01T08:00:00Z","kind":"system","text":"first"})";
    std::string good2 = R"({"id":"2222222222222222","ts":"2026-02-02T08:00:00+01:00","kind":"contact","jid":"bob@x","text":"last"})";
    // The text alone fills the limit, so the JSON around it pushes the line over.
    std::string overlong = R"({"id":"3333333333333333","ts":"2026-02-01T09:00:00Z","kind":"system","text":")" +
                           std::string(EventLog::maxLine, 'x') + "\"}";
    // Rejected in turn: text that is no JSON, an empty id, an unreadable time, the overlong line
    // and an empty line. The entry after them, ended by a carriage return and line feed, has to
    // load all the same.
    spit(file(), good1 + "\n" + "not json at all\n" +
                     R"({"id":"","ts":"2026-02-01T08:00:00Z","kind":"system","text":"no id"})" + "\n" +
                     R"({"id":"4444444444444444","ts":"yesterday","kind":"system","text":"bad time"})" + "\n" +
                     overlong + "\n\n" + good2 + "\r\n");
    auto log = open();
    auto listed = log->List("", "", 0);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].Text, "last");
    // The time keeps the +01:00 it was written with, in seconds.
    EXPECT_EQ(listed[0].TS.offset(), 3600);
    EXPECT_EQ(listed[1].Text, "first");

    // A line of exactly the limit is still read.
    std::string padded = R"({"id":"5555555555555555","ts":"2026-02-01T08:00:00Z","kind":"system","text":"edge","pad":")";
    // The 2 leaves room for the closing quote and brace. The entry loads although pad is no field
    // of Event.
    padded += std::string(EventLog::maxLine - padded.size() - 2, 'p') + "\"}";
    ASSERT_EQ(padded.size(), EventLog::maxLine);
    spit(file(), padded + "\n");
    EXPECT_EQ(open()->size(), 1u);
}

TEST_F(ActivityLog, MissingOrUnreadableFileOpensEmpty) {
    EXPECT_EQ(open()->size(), 0u);
    // Whether opening the folder or the first read from it fails, no line is delivered.
    std::filesystem::create_directory(file());  // a folder where the file should be
    EXPECT_EQ(open()->size(), 0u);
}

TEST_F(ActivityLog, ListFiltersByKindAndQueryNewestFirstWithinItsLimit) {
    auto log = open();
    log->Add(system("connected"));
    log->Add(Event{.Kind = "contact", .JID = "bob@example.org", .Name = "Bob", .Text = "went offline"});
    log->Add(system("connection problem: timeout"));
    log->Add(Event{.Kind = "contact", .Name = "Problem Child", .Text = "is now Away"});
    log->Add(system("Connection PROBLEM: refused"));
    log->Add(Event{.Kind = "contact", .Name = "Ann", .Text = "changed their status message", .Status = "Ölfeld"});

    auto texts = [](const std::vector<Event>& list) {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(e.Text);
        return out;
    };
    // Problem Child also matches the query but is a contact, so two remain; without a kind, the
    // next check finds three.
    EXPECT_EQ(texts(log->List("system", "  problem ", 0)),
              (std::vector<std::string>{"Connection PROBLEM: refused", "connection problem: timeout"}));
    EXPECT_EQ(texts(log->List("", "problem", 0)).size(), 3u);
    EXPECT_EQ(texts(log->List("contact", "bob@", 0)), std::vector<std::string>{"went offline"});
    // Needs lower-casing beyond ASCII, and finds the word in the status.
    EXPECT_EQ(texts(log->List("", "ölf", 0)), std::vector<std::string>{"changed their status message"});
    EXPECT_EQ(texts(log->List("", "", 2)), (std::vector<std::string>{"changed their status message", "Connection PROBLEM: refused"}));
    EXPECT_TRUE(log->List("System", "", 0).empty());  // kinds compare exactly
    EXPECT_TRUE(log->List("", "nothing like it", 0).empty());
}

TEST_F(ActivityLog, ListLimitOutsideItsRangeMeans1000) {
    auto log = open();
    // 1200 lies between the default and the maximum, so a limit wrongly accepted or refused
    // changes the count.
    for (int i = 0; i < 1200; ++i) log->Add(system("e"));
    for (int64_t limit : {int64_t(0), int64_t(-5), int64_t(6000)}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(log->List("", "", limit).size(), 1000u);
    }
    EXPECT_EQ(log->List("", "", 5000).size(), 1200u);
    EXPECT_EQ(log->List("", "", 1).size(), 1u);
}

TEST_F(ActivityLog, ClearByKindRewritesTheFile) {
    auto log = open();
    log->Add(system("connected"));
    log->Add(Event{.Kind = "contact", .Text = "went offline"});
    log->Clear("contact");
    auto lines = linesOf(slurp(file()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("connected"), std::string::npos);

    log->Clear("");
    EXPECT_EQ(slurp(file()), "");
    EXPECT_EQ(log->size(), 0u);
}

TEST_F(ActivityLog, ClearRewritesEvenWhenNothingMatched) {
    spit(file(), "junk\n" R"({"id":"1111111111111111","ts":"2026-02-01T08:00:00Z","kind":"system","text":"kept"})" "\n");
    auto log = open();
    log->Clear("contact");
    EXPECT_EQ(linesOf(slurp(file())).size(), 1u);  // the junk line is gone
}

TEST_F(ActivityLog, PruneDropsOldEntriesAndWritesOnlyWhenSomethingWent) {
    auto log = open();
    log->Add(system("old"));
    clock.advance(24h * 31);
    log->Add(system("recent"));
    // A line only a rewrite would drop tells whether the file was written.
    ASSERT_TRUE(appendLine(file(), "junk"));

    // Both entries, 31 and 0 days old, are inside 40 days, so nothing is written and the junk
    // stays.
    log->Prune(40);
    EXPECT_EQ(log->size(), 2u);
    EXPECT_NE(slurp(file()).find("junk"), std::string::npos);

    // The 31-day-old entry is now past the retention, and the rewrite takes the junk line with it.
    log->Prune(0);  // 30 days
    auto listed = log->List("", "", 0);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Text, "recent");
    EXPECT_EQ(slurp(file()).find("junk"), std::string::npos);

    clock.advance(24h);
    log->Prune(1);  // exactly one day old: kept
    EXPECT_EQ(log->size(), 1u);
}

TEST(PresenceEvent, Sentences) {
    struct Case {
        const char *prevShow, *prevStatus, *show, *status, *want;
    };
    // A show without a label of its own, such as chat, reads Offline; a status that changes
    // together with the show, such as lunch, is not mentioned.
    const Case cases[] = {
        {"offline", "", "dnd", "", "came online (Do not disturb)"},
        {"offline", "", "available", "hi", "came online (Available)"},
        {"away", "", "available", "", "is back (Available)"},
        {"available", "", "xa", "", "is now Not available"},
        {"available", "", "away", "lunch", "is now Away"},
        {"dnd", "", "chat", "", "is now Offline"},
        {"available", "old", "available", "", "cleared their status message"},
        {"available", "old", "available", "new", "changed their status message"},
        {"available", "same", "available", "same", ""},
        {"offline", "", "offline", "", ""},
        {"offline", "a", "offline", "b", ""},
        {"away", "", "offline", "", "went offline"},
    };
    for (const auto& c : cases) {
        // Names the transition in a failure, since all rows share one check.
        SCOPED_TRACE(std::string(c.prevShow) + " -> " + c.show);
        EXPECT_EQ(presenceEvent(c.prevShow, c.prevStatus, c.show, c.status), c.want);
    }
}

}  // namespace
}  // namespace velkin
