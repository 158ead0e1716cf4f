#include "history/search.h"

#include <random>

#include <gtest/gtest.h>

#include "history/test_support.h"

namespace velkin {
namespace {

using testing::bodies;
using testing::msgAt;
using testing::StoreFixture;

const std::string acct = "a1";

TEST(HistorySearch, TermsAndMatching) {
    EXPECT_EQ(searchTerms("  Coffee \t MACHINE\n"), (std::vector<std::string>{"coffee", "machine"}));
    EXPECT_TRUE(searchTerms(" \t\u00a0\u2003 ").empty());
    EXPECT_EQ(searchTerms("ÄPFEL"), std::vector<std::string>{"äpfel"});

    auto m = [](std::string body, std::string from = "Bob", std::string real = "") {
        Msg x = msgAt(std::move(body), 1);
        x.From = std::move(from);
        x.Real = std::move(real);
        return x;
    };
    auto deleted = [](Msg x) {
        x.Deleted = true;
        return x;
    };
    auto system = [](Msg x) {
        x.System = true;
        return x;
    };
    struct Case {
        const char* name;
        const char* query;
        Msg msg;
        bool hit;
    };
    const Case cases[] = {
        {"both words, any case", "Coffee  MACHINE", m("The coffee machine is broken"), true},
        {"only one of them", "Coffee  MACHINE", m("I like coffee"), false},
        {"a word in the sender's name", "alice coffee", m("coffee?", "Alice"), true},
        {"a word in the real name", "liddell", m("hello", "al", "Alice Liddell"), true},
        {"inside a word", "off", m("coffee"), true},
        {"not across body and name", "coffeebob", m("coffee", "bob"), false},
        {"letters beyond ASCII", "ÄPFEL", m("Grüne Äpfel"), true},
        {"deleted", "coffee", deleted(m("coffee")), false},
        {"system line", "joined", system(m("Bob joined")), false},
        {"empty body", "bob", m("", "bob"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matchAll(searchTerms(c.query), c.msg), c.hit);
    }
}

TEST(HistorySearch, MergeDropsFilteredAndRepeatedHits) {
    auto hit = [](std::string account, std::string jid, std::string body, double t) {
        return SearchHit{std::move(account), std::move(jid), "name", "chat", msgAt(std::move(body), t)};
    };
    SearchMerge merge("", "");
    SearchHit onScreen = hit("a1", "bob", "hello", 1);
    onScreen.msg.UID = "on screen";
    merge.admit(onScreen);
    SearchHit saved = hit("a1", "bob", "hello", 1);
    saved.msg.TS = saved.msg.TS.withOffset(3600);  // the same instant written in another zone
    merge.admit(saved);
    merge.admit(hit("a1", "bob", "hello", 2));
    merge.admit(hit("a2", "bob", "hello", 1));
    auto hits = std::move(merge).finish(10);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].msg.TS, msgAt("", 2).TS);  // newest first
    for (const auto& h : hits) {
        if (h.account == "a1" && h.msg.TS == msgAt("", 1).TS) {
            EXPECT_EQ(h.msg.UID, "on screen");
        }
    }

    SearchMerge filtered("a1", "bob");
    filtered.admit(hit("a1", "bob", "x", 1));
    filtered.admit(hit("a1", "carol", "x", 1));
    filtered.admit(hit("a2", "bob", "x", 1));
    EXPECT_EQ(std::move(filtered).finish(10).size(), 1u);

    for (auto [limit, want] : {std::pair{0LL, 100u}, {-5, 100u}, {500, 100u}, {300, 300u}, {7, 7u}}) {
        SearchMerge many("", "");
        for (int i = 0; i < 400; ++i) many.admit(hit("a1", "bob", fmt::format("m{}", i), i));
        auto cut = std::move(many).finish(limit);
        EXPECT_EQ(cut.size(), want) << limit;
        EXPECT_EQ(cut.front().msg.Body, "m399");
    }
}

TEST(HistorySearch, SavedHistory) {
    StoreFixture f;
    auto h = f.openSealed();
    h->Append(acct, "bob@example.org", "chat", "Bob", msgAt("the coffee machine is broken", 1, "", "u1"));
    h->Append(acct, "bob@example.org", "chat", "Bob", msgAt("coffee later?", 2, "", "u2"));
    h->Append(acct, "room@muc.example.org", "muc", "The Room", msgAt("new coffee machine!", 3));
    h->AppendPatch(acct, "bob@example.org", "chat", "Bob",
                   MsgPatch{.UID = "u2", .Body = "tea later?", .Edited = true, .Deleted = false, .Reactions = {},
                            .Status = ""});
    auto hits = h->SearchAll(searchTerms("COFFEE machine"), 10);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].jid, "room@muc.example.org");
    EXPECT_EQ(hits[0].kind, "muc");
    EXPECT_EQ(hits[0].name, "The Room");
    EXPECT_EQ(hits[1].msg.Body, "the coffee machine is broken");
    EXPECT_EQ(bodies([&] {
                  std::vector<Msg> out;
                  for (auto& x : h->SearchAll({"tea"}, 10)) out.push_back(x.msg);
                  return out;
              }()),
              std::vector<std::string>{"tea later?"});
    EXPECT_EQ(h->SearchAll({"coffee"}, 1).size(), 1u);
    EXPECT_EQ(toJsonText(hits[1]).substr(0, 70),
              R"({"account":"a1","jid":"bob@example.org","name":"Bob","kind":"chat","ms)");

    // New messages are found at once.
    h->Append(acct, "bob@example.org", "chat", "Bob", msgAt("more coffee", 4));
    EXPECT_EQ(h->SearchAll({"coffee"}, 10).size(), 3u);

    h->Lock();
    EXPECT_TRUE(h->SearchAll({"coffee"}, 10).empty());
}

// Against the plain reading of every file: the same hits, in the same order of time.
TEST(HistorySearch, SameHitsAsAScanOfEveryMessage) {
    const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "Alpha", "BETA", "äpfel", "Ärger"};
    StoreFixture f;
    auto h = f.openPlain();
    std::mt19937 rng(42);
    std::vector<std::string> people;
    for (int p = 0; p < 8; ++p) people.push_back(fmt::format("p{}@example.org", p));
    for (int i = 0; i < 1200; ++i) {
        std::string body;
        for (int w = 0; w < 4; ++w) body += words[rng() % words.size()] + (rng() % 3 ? " " : "");
        Msg m = msgAt(body, static_cast<double>(rng() % 100000) / 7.0, rng() % 5 == 0 ? fmt::format("s{}", rng() % 40) : "",
                      fmt::format("u{}", i));
        m.From = words[rng() % words.size()];
        m.Deleted = rng() % 17 == 0;
        const std::string& who = people[rng() % people.size()];
        h->Append(acct, who, "chat", who, m);
        if (rng() % 10 == 0) {
            h->AppendPatch(acct, who, "chat", who,
                           MsgPatch{.UID = fmt::format("u{}", rng() % (i + 1)), .Body = "gamma patched",
                                    .Edited = true, .Deleted = false, .Reactions = {}, .Status = ""});
        }
    }
    std::vector<std::vector<Msg>> saved;
    for (const auto& p : people) saved.push_back(h->All(acct, p));
    auto reference = [&](const std::vector<std::string>& terms) {
        std::vector<std::pair<Time, std::string>> out;
        for (std::size_t i = 0; i < people.size(); ++i) {
            const std::string& p = people[i];
            for (const Msg& m : saved[i]) {
                if (matchAll(terms, m)) out.emplace_back(m.TS, p + "|" + m.Body);
            }
        }
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        return out;
    };
    HistoryOptions small = f.options();
    small.cacheBytes = 1;
    auto roomy = f.open();
    auto tiny = History::OpenHistory(f.data.path(), Remembering::allowed, small);
    for (const char* query : {"alpha", "alpha beta", "äpfel ärger", "gamma patched", "ta ga", "zzz", "a"}) {
        SCOPED_TRACE(query);
        const auto terms = searchTerms(query);
        auto want = reference(terms);
        for (std::size_t limit : {std::size_t(5), std::size_t(2000)}) {
            // One store keeps every file; the other may keep none, so it searches a file at a time.
            for (History* store : {roomy.get(), tiny.get()}) {
                auto got = store->SearchAll(terms, limit);
                ASSERT_EQ(got.size(), std::min(limit, want.size()));
                for (std::size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(got[i].msg.TS, want[i].first) << i;
                    if (limit > want.size()) {
                        EXPECT_TRUE(std::count(want.begin(), want.end(),
                                               std::pair{got[i].msg.TS, got[i].jid + "|" + got[i].msg.Body}));
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace velkin
