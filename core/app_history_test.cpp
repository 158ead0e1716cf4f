// The App's history operations over the open chats and the saved files together: search,
// forgetting, clearing and the keep periods.
#include <gtest/gtest.h>

#include "accounts/conn_testing.h"
#include "core/settings_editors.h"
#include "messages/deliver.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::ConnFixture;
using testing_support::FakeStream;
using testing_support::str;

// An online account with a plain history and Bob's chat open.
struct Chats {
    // Turns plain history on before the connection starts and goes online, so messages that arrive
    // later are saved as well as shown.
    Chats() {
        EXPECT_TRUE(f.app->hist->SetupPlain());
        f.start();
        stream = f.online();
    }
    // Writes straight to the history store and leaves any open chat alone, so the message is on
    // screen only if a chat loads it later. The time is the fixture clock's now minus `age`: with
    // 48h the message is dated two days back, without any waiting.
    Msg save(std::string body, std::chrono::nanoseconds age, std::string id = "") {
        Msg m;
        m.ID = std::move(id);
        m.From = "bob";
        m.FromJID = "bob@example.org/x";
        m.Body = std::move(body);
        m.TS = f.clock.now().add(-age);
        f.app->hist->Append("acct1", "bob@example.org", "chat", "bob", m);
        return m;
    }
    // Delivers the message as raw XML from Bob's stream, so `body` and `id` go in unescaped and
    // must hold no markup. An empty `id` leaves the attribute out altogether.
    void receive(const std::string& body, const std::string& id = "") {
        stream->deliver("<message from='bob@example.org/x' type='chat'" + (id.empty() ? "" : " id='" + id + "'") +
                        "><body>" + body + "</body></message>");
    }
    // A chat that is not open gives an empty list, the same as an open chat with no messages.
    std::vector<std::string> shown() {
        std::vector<std::string> bodies;
        const auto msgs = f.conn().conversations().messages("bob@example.org");
        for (const auto& m : msgs.value_or(std::vector<Msg>{})) bodies.push_back(m.Body);
        return bodies;
    }
    // Reads the store and not the chat, so comparing this with shown() tells apart what left the
    // screen and what left the file.
    std::vector<std::string> saved() {
        std::vector<std::string> bodies;
        for (const auto& m : f.app->hist->Load("acct1", "bob@example.org", 100)) bodies.push_back(m.Body);
        return bodies;
    }
    // UIDs are made at run time, so a test finds them by text. The first match wins, so bodies
    // within a test should differ; no match gives an empty string.
    std::string uidOf(const std::string& body) {
        const auto msgs = f.conn().conversations().messages("bob@example.org");
        for (const auto& m : msgs.value_or(std::vector<Msg>{}))
            if (m.Body == body) return m.UID;
        return {};
    }

    ConnFixture f;
    std::shared_ptr<FakeStream> stream;
};

TEST(AppSearch, OpenChatsAndSavedHistoryMerged) {
    Chats c;
    c.save("the coffee machine is broken again", 48h);
    // Has one of the two terms only, and must stay out of the result because every term has to
    // match.
    c.save("coffee only", 47h);
    c.receive("Coffee   MACHINE fixed");                   // shown and saved: one hit
    c.f.conn().delivery().systemMsg("bob@example.org", "coffee machine note");  // system lines never match
    auto hits = c.f.app->Search("  coffee \t machine ", "", "", 0);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].msg.Body, "Coffee   MACHINE fixed");  // newest first
    EXPECT_FALSE(hits[0].msg.UID.empty());                  // the on-screen copy
    EXPECT_EQ(hits[1].msg.Body, "the coffee machine is broken again");
    EXPECT_EQ(hits[0].account, "acct1");
    EXPECT_EQ(hits[0].jid, "bob@example.org");
    EXPECT_EQ(hits[0].kind, "chat");

    // A blank query yields no terms, and the search ends there instead of matching everything.
    EXPECT_TRUE(c.f.app->Search("   ", "", "", 10).empty());
    EXPECT_TRUE(c.f.app->Search("coffee", "other", "", 10).empty());
    EXPECT_TRUE(c.f.app->Search("coffee", "", "carol@example.org", 10).empty());
    // None of the bodies contains "bob": the three hits are the two saved messages and the
    // received one, found by sender.
    EXPECT_EQ(c.f.app->Search("bob", "", "", 10).size(), 3u);  // the sender's name counts

    // 320 matches are more than the largest number returned below, so the limit decides each
    // count. 0 and 500 both give 100, while 300 is honoured: a limit out of range falls back to
    // the default instead of being cut to the maximum.
    for (int i = 0; i < 320; ++i) c.save("many " + std::to_string(i), std::chrono::hours(1000 + i));
    EXPECT_EQ(c.f.app->Search("many", "", "", 0).size(), 100u);
    EXPECT_EQ(c.f.app->Search("many", "", "", 500).size(), 100u);
    EXPECT_EQ(c.f.app->Search("many", "", "", 300).size(), 300u);
}

TEST(ForgetMsg, KeepOrRemoveFromTheChat) {
    Chats c;
    c.receive("first", "m1");
    c.receive("second", "m2");
    ASSERT_EQ(c.saved(), (std::vector<std::string>{"first", "second"}));

    // Kept on screen, marked so later changes are not stored; gone from the file.
    ASSERT_TRUE(c.f.conn().conversations().forgetMsg("bob@example.org", c.uidOf("first"), Conversations::FromChat::keep));
    EXPECT_EQ(c.shown(), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(c.f.conn().conversations().messages("bob@example.org")->at(0).NoSave);
    EXPECT_EQ(c.saved(), (std::vector<std::string>{"second"}));
    // Forgetting with `keep` leaves the list on screen as it was, so no new list is published.
    EXPECT_TRUE(c.f.tap->of("conv-msgs").empty());

    // The capital B is deliberate: the address must find the same chat whatever its case.
    ASSERT_TRUE(c.f.conn().conversations().forgetMsg("Bob@example.org", c.uidOf("second"), Conversations::FromChat::remove));
    EXPECT_EQ(c.shown(), (std::vector<std::string>{"first"}));
    EXPECT_TRUE(c.saved().empty());
    auto published = c.f.tap->of("conv-msgs");
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].data.at("msgs").as_array().size(), 1u);

    // An unknown message in an open chat and a chat that does not exist are refused with different
    // errors.
    auto gone = c.f.conn().conversations().forgetMsg("bob@example.org", "feedfacefeedface", Conversations::FromChat::remove);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "that message is no longer available");
    auto none = c.f.conn().conversations().forgetMsg("carol@example.org", "x", Conversations::FromChat::remove);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no such conversation");
}

TEST(ClearOlder, PeriodsAllAndUnknown) {
    Chats c;
    c.save("two days old", 48h + 1min);
    c.save("an hour old", 1h);
    c.receive("new");  // opens the chat with both stored ones
    ASSERT_EQ(c.shown().size(), 3u);

    // A period that isn't recognised must be refused before anything is dropped.
    Removal unknown = c.f.conn().conversations().clearOlder("bob@example.org", "forever");
    ASSERT_FALSE(unknown.result);
    EXPECT_EQ(unknown.result.error().message(), "unknown length of time");
    EXPECT_EQ(c.shown().size(), 3u);

    Removal day = c.f.conn().conversations().clearOlder("bob@example.org", "24h");
    ASSERT_TRUE(day.result);
    EXPECT_EQ(day.count, 1u);
    EXPECT_EQ(c.shown(), (std::vector<std::string>{"an hour old", "new"}));
    EXPECT_EQ(c.saved(), (std::vector<std::string>{"an hour old", "new"}));
    // One publication in total: the refused call sent none.
    EXPECT_EQ(c.f.tap->of("conv-msgs").size(), 1u);

    c.f.conn().delivery().systemMsg("bob@example.org", "a line only on screen");
    Removal all = c.f.conn().conversations().clearOlder("bob@example.org", "all");
    ASSERT_TRUE(all.result);
    EXPECT_EQ(all.count, 3u);  // the larger count: the chat's three against the file's two
    EXPECT_TRUE(c.shown().empty());
    EXPECT_TRUE(c.saved().empty());
}

TEST(KeepRules, OpenChatsFollowTheFiles) {
    Chats c;
    c.save("ten days old", 240h);
    c.receive("fresh");
    ASSERT_EQ(c.shown().size(), 2u);
    Settings s = c.f.app->store().Settings();
    s.HistoryKeepDefault = "7d";
    // Keys join account and address with "|". Carol's entry makes the override map non-empty
    // without matching Bob, so his chat still goes by the 7d default, and 240h is ten days.
    s.HistoryKeep = std::map<std::string, std::string>{{"acct1|carol@example.org", "forever"}};
    ASSERT_TRUE(c.f.app->store().SetSettings(s));
    c.f.app->applyKeepRules();
    EXPECT_EQ(c.shown(), (std::vector<std::string>{"fresh"}));
    EXPECT_EQ(c.saved(), (std::vector<std::string>{"fresh"}));
    auto published = c.f.tap->of("conv-msgs");
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(str(published.back().data, "jid"), "bob@example.org");

    // An override of "forever" keeps that chat whole.
    s.HistoryKeep = std::map<std::string, std::string>{{"acct1|bob@example.org", "forever"}};
    ASSERT_TRUE(c.f.app->store().SetSettings(s));
    // 300h is twelve and a half days, past the default that is still set, so only the override can
    // save it. It is appended after "fresh" yet loads before it, as messages come back in order of
    // time.
    c.save("older still", 300h);
    c.f.app->applyKeepRules();
    EXPECT_EQ(c.saved(), (std::vector<std::string>{"older still", "fresh"}));
}

}  // namespace
}  // namespace velkin
