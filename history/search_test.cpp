/*
 * Checks how queries are split and matched, how hits are merged, and what a search over saved
 * history answers. The smaller tests pin single rules with hand-made messages. The larger ones
 * make random changes and compare SearchAll with a plain scan, matchAll over the messages from
 * All(), so the expected answers don't come from the search they judge. liveThroughChanges drives
 * two tests that differ in cache size and in how often they search. The random seeds are fixed, so
 * a failure comes back with the same steps, and one more draw from rng changes what follows.
 */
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
    // The no-break space and the em space split words like ASCII white space, so no term is left.
    EXPECT_TRUE(searchTerms(" \t\u00a0\u2003 ").empty());
    EXPECT_EQ(searchTerms("ÄPFEL"), std::vector<std::string>{"äpfel"});

    auto m = [](std::string body, std::string from = "Bob", std::string real = "") {
        Msg x = msgAt(std::move(body), 1);
        x.From = std::move(from);
        x.setReal(std::move(real));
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
    // The UID plays no part in telling repeats, so it can mark which copy survived.
    onScreen.msg.UID = "on screen";
    merge.admit(onScreen);
    SearchHit saved = hit("a1", "bob", "hello", 1);
    saved.msg.TS = saved.msg.TS.withOffset(3600);  // the same instant written in another zone
    merge.admit(saved);
    // This one differs from the first only in time, the next only in account, so three of the four
    // stay.
    merge.admit(hit("a1", "bob", "hello", 2));
    merge.admit(hit("a2", "bob", "hello", 1));
    auto hits = std::move(merge).finish(10);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].msg.TS, msgAt("", 2).TS);  // newest first
    // Two hits share time 1, one for each account, and their order isn't pinned; the loop looks
    // for the one of a1.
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

    // The 400 hits differ in time and body, so none counts as a repeat and each limit can be
    // filled. 0, -5 and 500 lie outside 1 to 300 and give 100; time i makes m399 the newest.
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
    // The patch replaces the body of u2, so from here on it is found by "tea" and not by "coffee".
    h->AppendPatch(acct, "bob@example.org", "chat", "Bob",
                   MsgPatch{.UID = "u2", .Body = "tea later?", .Edited = true, .Deleted = false, .Reactions = {},
                            .Status = ""});
    // Both terms occur in the first message and in the room's; the room's time is 3, so it leads.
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
    // The prefix pins the order of the fields that come before the message.
    EXPECT_EQ(toJsonText(hits[1]).substr(0, 70),
              R"({"account":"a1","jid":"bob@example.org","name":"Bob","kind":"chat","ms)");

    // New messages are found at once.
    h->Append(acct, "bob@example.org", "chat", "Bob", msgAt("more coffee", 4));
    // The searches above have already read this conversation, so the append must reach what was
    // kept from it: two earlier matches and the new one.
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
        // About one word in three is joined to the next without a space, so terms also match
        // across the seams.
        for (int w = 0; w < 4; ++w) body += words[rng() % words.size()] + (rng() % 3 ? " " : "");
        // Times are random, so many appends fall before the latest. About one in five carries one
        // of 40 archive ids, which gives repeats.
        Msg m = msgAt(body, static_cast<double>(rng() % 100000) / 7.0, rng() % 5 == 0 ? fmt::format("s{}", rng() % 40) : "",
                      fmt::format("u{}", i));
        m.From = words[rng() % words.size()];
        m.Deleted = rng() % 17 == 0;
        const std::string& who = people[rng() % people.size()];
        h->Append(acct, who, "chat", who, m);
        if (rng() % 10 == 0) {
            // The UID is drawn from all messages made so far, so it may belong to another person's
            // conversation and miss this one.
            h->AppendPatch(acct, who, "chat", who,
                           MsgPatch{.UID = fmt::format("u{}", rng() % (i + 1)), .Body = "gamma patched",
                                    .Edited = true, .Deleted = false, .Reactions = {}, .Status = ""});
        }
    }
    std::vector<std::vector<Msg>> saved;
    // Read after the last change, so the reference sees patches and merges applied.
    for (const auto& p : people) saved.push_back(h->All(acct, p));
    auto reference = [&](const std::vector<std::string>& terms) {
        std::vector<std::pair<Time, std::string>> out;
        for (std::size_t i = 0; i < people.size(); ++i) {
            const std::string& p = people[i];
            for (const Msg& m : saved[i]) {
                if (matchAll(terms, m)) out.emplace_back(m.TS, p + "|" + m.Body);
            }
        }
        // Orders by time alone; equal times have no fixed order here, which the comparison below
        // allows for.
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        return out;
    };
    HistoryOptions small = f.options();
    small.cacheBytes = 1;
    auto roomy = f.open();
    auto tiny = History::OpenHistory(f.data.path(), Remembering::allowed, small);
    // "ta ga" and "a" hold no term of three bytes, so no list narrows them; "zzz" matches nothing.
    for (const char* query : {"alpha", "alpha beta", "äpfel ärger", "gamma patched", "ta ga", "zzz", "a"}) {
        SCOPED_TRACE(query);
        const auto terms = searchTerms(query);
        auto want = reference(terms);
        // 5 cuts the longer answers short; 2000 exceeds the 1200 messages sent, so it cuts
        // nothing.
        for (std::size_t limit : {std::size_t(5), std::size_t(2000)}) {
            // One store keeps every file; the other may keep none, so it searches a file at a time.
            for (History* store : {roomy.get(), tiny.get()}) {
                auto got = store->SearchAll(terms, limit);
                ASSERT_EQ(got.size(), std::min(limit, want.size()));
                for (std::size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(got[i].msg.TS, want[i].first) << i;
                    // With a cut, equal times leave open which message is kept, so bodies are
                    // compared only for whole answers, and looked up at any place.
                    if (limit > want.size()) {
                        EXPECT_TRUE(std::count(want.begin(), want.end(),
                                               std::pair{got[i].msg.TS, got[i].jid + "|" + got[i].msg.Body}));
                    }
                }
            }
        }
    }
}

// A store that lives through appends, edits, repeats, forgetting, retention, conversion and
// locking answers every query as a scan of every saved message would, at every step; so does
// a store opened afresh on the same folder. Its index never holds more than its cache setting
// allows; `heldAtEnd` takes the bytes it held at the end. It searches after every
// `checkEvery`-th change, and after the larger steps.
void liveThroughChanges(std::size_t cacheBytes, int checkEvery, std::size_t& heldAtEnd) {
    // The words mix upper and lower case, letters of several bytes, markup, a tab and a line feed.
    // The last is 254 bytes long, so the stored length of a body with it takes two bytes.
    const std::vector<std::string> words = {
        "alpha", "Beta", "GAMMA", "delta", "äpfel", "ÄRGER", "straße", "日本語", "emoji😀", "&amp;", "x", "ab",
        "<b>bold</b>", "tab\there", "line\nfeed", std::string(250, 'q') + "tail"};
    struct Peer {
        std::string jid, kind, name;
        int index;
    };
    std::vector<Peer> peers;
    for (int p = 0; p < 5; ++p) {
        peers.push_back({fmt::format("p{}@example.org", p), p == 4 ? "muc" : "chat", fmt::format("Peer {}", p), p});
    }
    StoreFixture f;
    HistoryOptions options = f.options();
    options.cacheBytes = cacheBytes;
    auto h = History::OpenHistory(f.data.path(), Remembering::allowed, options);
    EXPECT_TRUE(h->SetupPlain());
    std::mt19937 rng(7);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // Kept as sent, without later patches; step() draws its repeats, patches and messages to
    // forget from here.
    std::vector<std::vector<Msg>> sent(peers.size());  // what each conversation was given
    int made = 0;
    // Times are distinct across conversations (each keeps its own nanosecond remainder), so the
    // order of hits is the order of time, and among equal times within a file the later one.
    auto newMsg = [&](const Peer& p, double seconds) {
        std::string body;
        const std::size_t n = 1 + pick(4);
        for (std::size_t w = 0; w < n; ++w) body += words[pick(words.size())] + (pick(3) != 0 ? " " : "");
        Msg m = msgAt(body, seconds, pick(3) == 0 ? "" : fmt::format("id{}", made), fmt::format("u{}", made));
        m.TS = m.TS.add(std::chrono::nanoseconds(p.index));
        m.From = pick(4) == 0 ? "Ärger Alpha" : "Bob";
        if (pick(5) == 0) m.setReal("Real GAMMA");
        m.Deleted = pick(19) == 0;
        // the fields a hit carries besides
        m.Out = pick(2) == 0;
        m.MD = pick(3) == 0;
        if (pick(3) == 0) m.OID = fmt::format("o{}", made);
        if (pick(4) == 0) {
            m.setReplyTo("id0");
            m.setReplyText("earlier ÄPFEL");
        }
        // "x" has no senders, so a reaction with an empty list must come through as well.
        if (pick(4) == 0) m.setReactions({{"👍", {"bob@example.org", "carol@example.org"}}, {"x", {}}});
        ++made;
        return m;
    };
    double clock = 1000;
    auto step = [&](History& store) {
        const Peer& p = peers[pick(peers.size())];
        auto& mine = sent[static_cast<std::size_t>(p.index)];
        // Out of 100: 0 to 51 and 90 to 99 add a message at the new clock, 52 to 59 one that is
        // 500 to 899 seconds behind it, 60 to 69 send a repeat, 70 to 84 a patch, 85 to 88 forget
        // a message and 89 trims. A conversation without messages gets one whatever the draw, as
        // the other branches pick from mine.
        const std::size_t what = pick(100);
        if (what < 60 || what >= 90 || mine.empty()) {
            // mostly later than all before, sometimes earlier
            clock += 1 + pick(30);
            Msg m = newMsg(p, what < 52 || what >= 90 ? clock : clock - 500 - static_cast<double>(pick(400)));
            store.Append(acct, p.jid, p.kind, p.name, m);
            mine.push_back(m);
        } else if (what < 70) {
            // a repeat: the archive's copy (merged), or an id-less copy right after (dropped)
            Msg m = pick(2) == 0 ? mine.back() : mine[pick(mine.size())];
            // 60 to 64 keep the message's id, sender and time and change the body; 65 to 69 send
            // the conversation's last message without its id, a tenth of a second later. Neither
            // is added to mine.
            if (what < 65) {
                m.Edited = pick(2) == 0;
                m.Body = "edited " + m.Body;
            } else {
                m.ID.clear();
                m = mine.back();
                m.ID.clear();
                m.TS = m.TS.add(std::chrono::milliseconds(100));
            }
            store.Append(acct, p.jid, p.kind, p.name, m);
        } else if (what < 85) {
            const Msg& m = mine[pick(mine.size())];
            // About half of the patches keep the body as sent; about one in six deletes, so a
            // message that was found must vanish.
            store.AppendPatch(acct, p.jid, p.kind, p.name,
                              MsgPatch{.UID = m.UID, .Body = pick(2) == 0 ? "delta patched ÄPFEL" : m.Body,
                                       .Edited = true, .Deleted = pick(6) == 0,
                                       .Reactions = {{"🎉", {"dave@example.org"}}}, .Status = "seen"});
        } else if (what < 89) {
            (void)store.Forget(acct, p.jid, mine[pick(mine.size())]);
        } else {
            (void)store.Trim(acct, p.jid, msgAt("", clock - 3000).TS);
        }
    };

    // Terms of one or two bytes have no three-byte sequence, so the entries' text alone decides.
    // The byte 0xff is no valid UTF-8 by itself. A run of 200 q yields the single sequence "qqq",
    // so only the stored text shows whether a run is long enough.
    const std::vector<std::string> queries = {
        "a", "x", "ab", "alpha", "ALPHA beta", "äpfel", "ÄPFEL ärger", "STRASSE", "straße", "日本", "😀", "&amp;",
        "&", "<b>", "bold</b>", "ärger alpha", "real gamma", "delta patched", "edited", "line", "ta ga", "zzz", "\xff",
        "a b c d e", "q" + std::string(199, 'q'), std::string(200, 'q'), std::string(250, 'q') + "tail"};
    // Between changes a few of them; after the larger steps all of them.
    const std::vector<std::string> often = {"a", "alpha", "ÄPFEL ärger", "delta patched", "edited", "&amp;"};
    auto check = [&](History& store, const char* when, const std::vector<std::string>& asked) {
        SCOPED_TRACE(when);
        // The whole hit is compared as JSON, so fields besides the searched ones must survive the
        // index too.
        struct Want {
            Time ts;
            std::size_t pos;
            std::string json;
        };
        std::vector<std::vector<Msg>> saved;
        for (const Peer& p : peers) saved.push_back(store.All(acct, p.jid));
        for (const std::string& query : asked) {
            SCOPED_TRACE(query);
            const auto terms = searchTerms(query);
            std::vector<Want> want;
            for (const Peer& p : peers) {
                const auto& msgs = saved[static_cast<std::size_t>(p.index)];
                for (std::size_t i = 0; i < msgs.size(); ++i) {
                    if (!matchAll(terms, msgs[i])) continue;
                    want.push_back({msgs[i].TS, i, toJsonText(SearchHit{acct, p.jid, p.name, p.kind, msgs[i]})});
                }
            }
            std::sort(want.begin(), want.end(),
                      [](const Want& a, const Want& b) { return a.ts != b.ts ? a.ts > b.ts : a.pos > b.pos; });
            // 2000 is above the number of messages the run can make, so it asks for the whole
            // answer.
            for (std::size_t limit : {std::size_t(1), std::size_t(7), std::size_t(2000)}) {
                const auto got = store.SearchAll(terms, limit);
                ASSERT_EQ(got.size(), std::min(limit, want.size())) << limit;
                for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(toJsonText(got[i]), want[i].json) << i;
                // Checked after each search, since a search may build indexes.
                ASSERT_LE(store.SearchIndexBytes(), cacheBytes);
            }
        }
    };

    // Round 1 ends by encrypting and round 2 by going back, so the changes of round 2 meet
    // encrypted files and those of the other rounds plain ones.
    for (int round = 0; round < 4; ++round) {
        // Searches between the changes, so that the index takes them in one by one.
        for (int i = 0; i < 120; ++i) {
            step(*h);
            if (i % checkEvery == 0) check(*h, "after a change", often);
        }
        // Another store on the same folder changes the files behind the first one's back.
        {
            // It shares rng, clock and sent with the first store, so its changes continue the same
            // sequence; the scope closes it before the first is searched again.
            auto other = History::OpenHistory(f.data.path(), Remembering::notAllowed, options);
            if (other->Status().encrypted) {
                ASSERT_TRUE(other->Unlock(testing::passphrase));
            }
            ASSERT_FALSE(other->All(acct, peers[0].jid).empty());
            for (int i = 0; i < 20; ++i) step(*other);
            check(*other, "in a store opened afresh", queries);
        }
        // The first store kept what it read before these changes and must notice that the files
        // are no longer the same.
        check(*h, "after another store's changes", queries);
        if (round == 1) {
            ASSERT_TRUE(h->Convert(StorageMode::encrypted, testing::passphrase, Remembering::notAllowed));
            check(*h, "encrypted", queries);
            h->Lock();
            // Locking must take the index along: no hits and no bytes held.
            EXPECT_TRUE(h->SearchAll({"a"}, 10).empty());
            EXPECT_EQ(h->SearchIndexBytes(), 0u);
            ASSERT_TRUE(h->Unlock(testing::passphrase));
            check(*h, "unlocked", queries);
        } else if (round == 2) {
            ASSERT_TRUE(h->Convert(StorageMode::plain, "", Remembering::notAllowed));
            check(*h, "plain again", queries);
        }
    }
    heldAtEnd = h->SearchIndexBytes();
}

// A cache that holds only part of the index below (and of the files).
constexpr std::size_t tightCache = 64 * 1024;

TEST(HistorySearch, KeptInStepWithEveryChange) {
    std::size_t held = 0;
    liveThroughChanges(HistoryOptions{}.cacheBytes, 4, held);
    // Shows that tightCache is too small for the whole index, without which the next test wouldn't
    // have to let a file go. Both runs make the same changes: the seed is fixed and the checks
    // draw nothing from rng.
    EXPECT_GT(held, tightCache);
}

// With a cache that holds only part of the index, searches let the files used longest ago go
// and build them again when they need them, mid-sequence, and still answer exactly as the scan
// does. (A cache with no room at all is the tiny store above.)
TEST(HistorySearch, KeptInStepWithinATightCache) {
    std::size_t held = 0;
    liveThroughChanges(tightCache, 10, held);
    EXPECT_LE(held, tightCache);
}

}  // namespace
}  // namespace velkin
