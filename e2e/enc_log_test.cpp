/*
 * Checks the log's numbering, its separation of accounts, the byte limit on raw data and the
 * trimming, on logs built afresh in each test.
 */
#include "e2e/enc_log.h"

#include <gtest/gtest.h>

namespace velkin {
namespace {

// ID and Time are left at their defaults because add overwrites both.
EncLogEntry entry(std::string acct, std::string raw = {}) {
    return EncLogEntry{.Acct = std::move(acct), .Dir = "send", .Proto = "omemo", .JID = "bob@example.org",
                       .Status = "info", .Text = "encrypted element", .Raw = std::move(raw)};
}

// The first two entries get 1 and 2; clear removes number 1 but leaves the counter alone, so the
// next entry gets 3. Accounts match by exact text, hence nothing for "A1".
TEST(EncLog, NumbersGoOnAcrossClearAndAccountsStayApart) {
    FakeClock clock;
    encLog log(clock);
    log.add(entry("a1"));
    log.add(entry("a2"));
    log.clear("a1");
    log.add(entry("a1"));

    auto a1 = log.list("a1");
    ASSERT_EQ(a1.size(), 1u);
    EXPECT_EQ(a1[0].ID, 3);
    EXPECT_EQ(a1[0].Time, clock.now());
    ASSERT_EQ(log.list("a2").size(), 1u);
    EXPECT_EQ(log.list("a2")[0].ID, 2);
    EXPECT_EQ(toJsonText(log.list("nobody")), "[]");
    EXPECT_TRUE(log.list("A1").empty());
}

// The list is newest first, so list[2] is the entry of exactly 8000 bytes, kept whole, and list[1]
// the one of 8001, cut.
TEST(EncLog, RawIsCutAt8000BytesAndLeftOutWhenEmpty) {
    FakeClock clock;
    encLog log(clock);
    log.add(entry("a1", std::string(8000, 'r')));
    log.add(entry("a1", std::string(8001, 'r')));
    log.add(entry("a1"));
    auto list = log.list("a1");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].Raw.size(), 8000u);
    EXPECT_EQ(list[1].Raw, std::string(8000, 'r') + "…");
    EXPECT_EQ(toJsonText(list[0]), "{\"id\":3,\"time\":\"2026-03-01T10:20:30Z\",\"acct\":\"a1\",\"dir\":\"send\","
                                   "\"proto\":\"omemo\",\"jid\":\"bob@example.org\",\"status\":\"info\","
                                   "\"text\":\"encrypted element\"}");
}

// Entry 401 passes the limit and the oldest 101 go, leaving 102 to 401.
TEST(EncLog, The401stEntryLeavesTheNewest300) {
    encLog log;
    for (int i = 0; i < 401; ++i) log.add(entry("a1"));
    auto list = log.list("a1");
    ASSERT_EQ(list.size(), 300u);
    EXPECT_EQ(list.front().ID, 401);
    EXPECT_EQ(list.back().ID, 102);
}

}  // namespace
}  // namespace velkin
