/*
 * Runs a connection against a fake stream and checks how stored history shapes it: what a room
 * join asks for, what a reload keeps, which messages the account view carries and what restored
 * tabs contain. The tests append messages straight to the fixture's history store, under the
 * account and chat the connection will look up. They then drive the connection and read the
 * stanzas it sent, its messages in memory or its JSON view. Message times are counted from the
 * fixture's clock, which makes the expected stamps and orders exact.
 */
#include "accounts/conn_conv.h"

#include <gtest/gtest.h>

#include "accounts/conn_testing.h"
#include "core/settings_editors.h"
#include "messages/deliver.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::ConnFixture;
using testing_support::FakeStream;

// Sets no UID, so one seen on a message later was given after this point. From stays "carol" even
// in the chats with bob, where only bodies, UIDs and counts are checked.
Msg stored(std::string body, Time ts, std::string from = "ops@muc.example.org/carol") {
    Msg m;
    m.From = "carol";
    m.FromJID = std::move(from);
    m.Body = std::move(body);
    m.TS = ts;
    return m;
}

// Returns the first join written, or an empty string when there was none, which then fails the
// caller's ends_with check.
std::string joinSent(FakeStream& s) {
    for (const auto& t : s.sent()) {
        if (t.starts_with("<join ")) return t;
    }
    return {};
}

TEST(JoinRoom, HistoryAskedForByTheNewestKeptMessage) {
    struct Case {
        const char* name;
        std::optional<std::chrono::hours> newestAge;  // none: no stored messages
        std::string expect;
    };
    // The fixture's clock starts at 2026-03-01T10:20:30Z.
    const Case cases[] = {
        {"no messages: the last 50 stanzas", std::nullopt, "maxstanzas='50'/>"},
        {"3 days old: since a minute before it", 72h, "since='2026-02-26T10:19:30Z'/>"},
        {"10 days old: since a week ago", 240h, "since='2026-02-22T10:20:30Z'/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case, so that no stored message carries over into the next.
        ConnFixture f;
        ASSERT_TRUE(f.app->hist->SetupPlain());
        if (c.newestAge) {
            const Time ts = f.clock.now().add(-*c.newestAge);
            // An hour older than the other: if the join went by this one, the 72h case would ask
            // since 09:19:30.
            f.app->hist->Append("acct1", "ops@muc.example.org", "muc", "ops", stored("old", ts.add(-1h)));
            f.app->hist->Append("acct1", "ops@muc.example.org", "muc", "ops", stored("newest", ts));
        }
        f.start();
        auto s = f.online();
        // Mixed case on purpose: the history is stored under the lower-case JID and still has to
        // be found.
        f.conn().rooms().join("Ops@Muc.Example.org", "alice", "");
        EXPECT_TRUE(joinSent(*s).ends_with(c.expect)) << joinSent(*s);
    }
}

TEST(ReloadHistory, KeepsSessionLinesAndDropsCopiesOfStoredMessages) {
    ConnFixture f;
    ASSERT_TRUE(f.app->hist->SetupPlain());
    const Time t = f.clock.now();
    f.app->hist->Append("acct1", "bob@example.org", "chat", "bob", stored("one", t.add(-10min), "bob@example.org/x"));
    f.start();
    auto s = f.online();
    s->deliver("<message from='bob@example.org/x' type='chat'><body>two</body></message>");  // stored by delivery
    f.conn().delivery().systemMsg("bob@example.org", "bob is now away");
    // A message the store got from elsewhere (another session's catch-up, say).
    f.app->hist->Append("acct1", "bob@example.org", "chat", "bob", stored("between", t.add(-5min), "bob@example.org/x"));
    // Drops the events published so far, so that the count at the end covers the reload alone.
    f.tap->forget();

    f.conn().conversations().reloadHistory();
    auto msgs = f.conn().conversations().messages("bob@example.org");
    ASSERT_TRUE(msgs);
    std::vector<std::string> bodies;
    for (const auto& m : *msgs) bodies.push_back(m.Body);
    // "between" was stored last but lands by its time, "two" appears once although both memory and
    // store hold it, and the system line survives the reload.
    EXPECT_EQ(bodies, (std::vector<std::string>{"one", "between", "two", "bob is now away"}));
    // The system line is the one message without a UID; the other three must have theirs.
    for (const auto& m : *msgs) EXPECT_EQ(m.UID.empty(), m.System) << m.Body;
    EXPECT_EQ(f.tap->of("account-sync").size(), 1u);
}

TEST(ReloadHistory, AnEmptyStoreChangesNothing) {
    ConnFixture f;  // never set up: nothing stored
    f.start();
    auto s = f.online();
    s->deliver("<message from='bob@example.org/x' type='chat'><body>kept</body></message>");
    // A reload that simply replaced the list with what the store returns would lose "kept" here.
    f.conn().conversations().reloadHistory();
    ASSERT_EQ(f.conn().conversations().messages("bob@example.org")->size(), 1u);
}

TEST(AccountView, CarriesTheNewestMessagesOfEachChat) {
    struct Case {
        const char* name;
        std::size_t stored;
        std::size_t carried;
        bool more;
    };
    // The sizes sit on both sides of the window: 100 messages fit exactly, while 101 leave one out
    // and turn moreMsgs on.
    const Case cases[] = {
        {"none", 0, 0, false},
        {"a few", 3, 3, false},
        {"exactly the window", viewMsgs, viewMsgs, false},
        {"one more", viewMsgs + 1, viewMsgs, true},
        {"all a chat keeps", keptMsgs + 10, viewMsgs, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnFixture f;
        ASSERT_TRUE(f.app->hist->SetupPlain());
        const Time t = f.clock.now();
        for (std::size_t i = 0; i < c.stored; ++i) {
            f.app->hist->Append("acct1", "bob@example.org", "chat", "bob",
                                stored(fmt::format("m{}", i), t.add(std::chrono::seconds(i)), "bob@example.org/x"));
        }
        f.start();
        f.conn().conversations().open("bob@example.org");
        // Opening a chat loads at most keptMsgs, so 2010 stored messages leave 2000 in memory.
        const std::size_t held = std::min(c.stored, keptMsgs);
        ASSERT_EQ(f.conn().conversations().messages("bob@example.org")->size(), held);

        JsonWriter w;
        f.conn().writeView(w);
        auto view = parseJson(w.text());
        ASSERT_TRUE(view);
        const auto& conv = view->as_object().at("convs").as_array().at(0).as_object();
        const auto& msgs = conv.at("msgs").as_array();
        ASSERT_EQ(msgs.size(), c.carried);
        // With nothing carried, front and back would have no element to refer to. For 2010 stored,
        // the view runs from m1910 to m2009, while msgCount still says 2000.
        if (c.carried > 0) {
            EXPECT_EQ(msgs.back().at("body").as_string(), fmt::format("m{}", c.stored - 1));
            EXPECT_EQ(msgs.front().at("body").as_string(), fmt::format("m{}", c.stored - c.carried));
        }
        EXPECT_EQ(conv.at("msgCount").as_int64(), static_cast<std::int64_t>(held));
        EXPECT_EQ(conv.at("moreMsgs").as_bool(), c.more);
    }
}

TEST(RestoreTabs, EachTabOpensWithItsStoredMessages) {
    Account account = ConnFixture::defaultAccount();
    account.Enabled = false;  // nothing connects: only the tabs are restored
    ConnFixture f(account);
    ASSERT_TRUE(f.app->hist->SetupPlain());
    const Time t = f.clock.now();
    const std::vector<std::string> chats = {"bob@example.org", "carol@example.org", "dave@example.org"};
    for (std::size_t c = 0; c < chats.size(); ++c) {
        // The chats get 0, 5 and 10 messages, and each body names its chat, so "1-3" turning up
        // under another tab would show a mix-up.
        for (std::size_t i = 0; i < 5 * c; ++i) {
            f.app->hist->Append("acct1", chats[c], "chat", "peer",
                                stored(fmt::format("{}-{}", c, i), t.add(std::chrono::seconds(i)), chats[c] + "/x"));
        }
        tabsAdd(f.app->store(), "acct1", chats[c], "chat", "");
    }
    // The tabs and their history must be in place before this call, which restores them.
    f.app->StartAll();
    for (std::size_t c = 0; c < chats.size(); ++c) {
        SCOPED_TRACE(chats[c]);
        auto msgs = f.conn().conversations().messages(chats[c]);
        // Holds for the first chat too: a tab without stored messages still opens, with an empty
        // list.
        ASSERT_TRUE(msgs);
        ASSERT_EQ(msgs->size(), 5 * c);
        for (std::size_t i = 0; i < msgs->size(); ++i) {
            EXPECT_EQ((*msgs)[i].Body, fmt::format("{}-{}", c, i));
            EXPECT_FALSE((*msgs)[i].UID.empty());
        }
    }
}

}  // namespace
}  // namespace velkin
