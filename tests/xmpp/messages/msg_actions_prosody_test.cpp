// The user's actions on messages between two engine accounts of one App over a real Prosody:
// an edit, a reaction, a reply and a retraction made on one side reach the other as changes of
// its copy ("msg-update", or a new message for the reply), and both histories keep them;
// forgetting a message takes it out of the chat and the saved history.
#include <gtest/gtest.h>

#include "accounts/conn.h"
#include "api/events.h"
#include "core/app.h"
#include "messages/msg_ext.h"
#include "messages/send.h"
#include "platform/utf8.h"
#include "tests/xmpp/accounts/harness.h"
#include "tests/xmpp/accounts/in_process_engine.h"

namespace velkin::accounts_test {
namespace {

const boost::json::object& obj(const boost::json::value& v, std::string_view key) {
    return v.as_object().at(key).as_object();
}
bool flag(const boost::json::value& v, std::string_view key) {
    const auto* o = v.if_object();
    if (!o) return false;
    auto it = o->find(key);
    return it != o->end() && it->value().is_bool() && it->value().as_bool();
}

class MsgActionsProsody : public InProcessEngine {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startEngine({{"alice", "alice-pw"}, {"bob", "bob-pw"}}, "velkin-msgactions-"));
        ASSERT_TRUE(app->hist->SetupPlain());
        alice = online("a1", "alice");
        bob = online("b1", "bob");
        ASSERT_TRUE(alice && bob);
    }
    // The connections go before the App they belong to.
    void TearDown() override {
        alice.reset();
        bob.reset();
        InProcessEngine::TearDown();
    }

    // Held as the App holds it, so a test can let go of it before the App.
    std::shared_ptr<Conn> online(const std::string& id, const std::string& user) {
        InProcessEngine::online(id, user);
        return std::static_pointer_cast<Conn>(app->conn(id));
    }
    // The UID of the message on the account's side once it has arrived there.
    std::string arrived(const std::string& account, const std::string& jid, const std::string& body) {
        auto seen = events->waitFor(
            "message",
            [&](const auto& d) {
                return str(d, "account") == account && str(d, "jid") == jid && str(d.at("msg"), "body") == body;
            },
            20s);
        EXPECT_TRUE(seen) << account << " never got " << body;
        return seen ? str(seen->data.at("msg"), "uid") : std::string();
    }
    std::optional<boost::json::object> update(const std::string& account, const std::string& uid, std::size_t from,
                                              const std::function<bool(const boost::json::object&)>& pred) {
        auto seen = events->waitFor(
            "msg-update",
            [&](const auto& d) {
                return str(d, "account") == account && str(obj(d, "patch"), "uid") == uid && pred(obj(d, "patch"));
            },
            20s, from);
        if (!seen) return std::nullopt;
        EXPECT_EQ(str(seen->data, "jid"), account == "a1" ? "bob@localhost" : "alice@localhost");
        return obj(seen->data, "patch");
    }
    std::optional<Msg> stored(const std::string& account, const std::string& jid, const std::string& uid) {
        for (auto& m : app->hist->Load(account, jid, 50)) {
            if (m.UID == uid) return m;
        }
        return std::nullopt;
    }

    std::shared_ptr<Conn> alice, bob;
};

TEST_F(MsgActionsProsody, EditReactReplyAndRetractReachTheOtherSide) {
    ASSERT_TRUE(alice->sender().sendWith("bob@localhost", "chat", "see you at 9", Markdown::no, ""));
    const std::string mineAtAlice = arrived("a1", "bob@localhost", "see you at 9");
    const std::string mineAtBob = arrived("b1", "alice@localhost", "see you at 9");
    ASSERT_TRUE(bob->sender().sendWith("alice@localhost", "chat", "caf\u00e9 \u2615 first?", Markdown::no, ""));
    const std::string bobsAtBob = arrived("b1", "alice@localhost", "caf\u00e9 \u2615 first?");
    const std::string bobsAtAlice = arrived("a1", "bob@localhost", "caf\u00e9 \u2615 first?");
    ASSERT_FALSE(mineAtAlice.empty() || mineAtBob.empty() || bobsAtBob.empty() || bobsAtAlice.empty());

    // The edit: Bob's copy takes the new text.
    std::size_t mark = events->count();
    ASSERT_TRUE(alice->messageActions().perform("bob@localhost", "edit", mineAtAlice, "see you at 10", ""));
    auto edited = update("b1", mineAtBob, mark, [](const auto& p) { return str(p, "body") == "see you at 10"; });
    ASSERT_TRUE(edited) << "the correction never reached bob's copy";
    EXPECT_TRUE(flag(*edited, "edited"));
    EXPECT_FALSE(flag(*edited, "deleted"));
    EXPECT_TRUE(update("a1", mineAtAlice, mark, [](const auto& p) { return str(p, "body") == "see you at 10"; }));

    // The reaction: Alice's thumbs-up on Bob's message shows on his copy under her address.
    mark = events->count();
    ASSERT_TRUE(alice->messageActions().perform("bob@localhost", "react", bobsAtAlice, "", "\U0001F44D"));
    auto reacted = update("b1", bobsAtBob, mark, [](const auto& p) { return p.at("reactions").is_object(); });
    ASSERT_TRUE(reacted) << "the reaction never reached bob's copy";
    EXPECT_EQ(boost::json::serialize(reacted->at("reactions")), "{\"\U0001F44D\":[\"alice@localhost\"]}");
    EXPECT_EQ(str(*reacted, "body"), "caf\u00e9 \u2615 first?");

    // The reply: Bob's copy gets the quote's sender and text, and the quote cut off by
    // characters (the quoted text has letters and a symbol of several bytes).
    mark = events->count();
    ASSERT_TRUE(alice->messageActions().perform("bob@localhost", "reply", bobsAtAlice, "yes \U0001F389", ""));
    auto reply = events->waitFor(
        "message",
        [](const auto& d) { return str(d, "account") == "b1" && str(d.at("msg"), "body") == "yes \U0001F389"; }, 20s,
        mark);
    ASSERT_TRUE(reply) << "the reply did not arrive with its quote removed";
    const auto& rm = reply->data.at("msg");
    EXPECT_FALSE(str(rm, "replyTo").empty());
    EXPECT_EQ(str(rm, "replyFrom"), "Me") << "on bob's side the quoted message is his own";
    EXPECT_EQ(str(rm, "replyText"), "caf\u00e9 \u2615 first?");

    // The retraction: Bob's copy is deleted and emptied.
    mark = events->count();
    ASSERT_TRUE(alice->messageActions().perform("bob@localhost", "retract", mineAtAlice, "", ""));
    auto retracted = update("b1", mineAtBob, mark, [](const auto& p) { return flag(p, "deleted"); });
    ASSERT_TRUE(retracted) << "the retraction never reached bob's copy";
    EXPECT_EQ(str(*retracted, "body"), "");
    EXPECT_TRUE(update("a1", mineAtAlice, mark, [](const auto& p) { return flag(p, "deleted"); }));
    // Bob's engine did not show the fallback text as a message.
    EXPECT_FALSE(events->waitFor(
        "message", [](const auto& d) { return str(d, "account") == "b1" && str(d.at("msg"), "body").find("retract") != std::string::npos; },
        500ms, mark));

    // The saved histories hold the changes.
    auto atBob = stored("b1", "alice@localhost", mineAtBob);
    ASSERT_TRUE(atBob);
    EXPECT_TRUE(atBob->Deleted);
    EXPECT_EQ(atBob->Body, "");
    auto reactedAtBob = stored("b1", "alice@localhost", bobsAtBob);
    ASSERT_TRUE(reactedAtBob);
    EXPECT_EQ(reactedAtBob->Reactions(), (ReactionMap{{"\U0001F44D", {"alice@localhost"}}}));
}

TEST_F(MsgActionsProsody, ForgettingTakesAMessageOutOfTheChatAndTheFiles) {
    ASSERT_TRUE(bob->sender().sendWith("alice@localhost", "chat", "forget me", Markdown::no, ""));
    ASSERT_TRUE(bob->sender().sendWith("alice@localhost", "chat", "keep me", Markdown::no, ""));
    const std::string forget = arrived("a1", "bob@localhost", "forget me");
    ASSERT_FALSE(arrived("a1", "bob@localhost", "keep me").empty());
    ASSERT_TRUE(stored("a1", "bob@localhost", forget));

    const std::size_t mark = events->count();
    ASSERT_TRUE(alice->conversations().forgetMsg("bob@localhost", forget, Conversations::FromChat::remove));
    auto msgs = events->waitFor(
        "conv-msgs", [](const auto& d) { return str(d, "account") == "a1" && str(d, "jid") == "bob@localhost"; }, 20s,
        mark);
    ASSERT_TRUE(msgs);
    const std::string json = boost::json::serialize(msgs->data);
    EXPECT_EQ(json.find("forget me"), std::string::npos);
    EXPECT_NE(json.find("keep me"), std::string::npos);
    EXPECT_FALSE(stored("a1", "bob@localhost", forget));
    const auto inChat = alice->conversations().messages("bob@localhost");
    ASSERT_TRUE(inChat);
    for (const auto& m : *inChat) EXPECT_NE(m.Body, "forget me");
    // Any action on it now finds nothing.
    auto gone = alice->messageActions().perform("bob@localhost", "react", forget, "", "\U0001F44D");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "that message is no longer available");
}

}  // namespace
}  // namespace velkin::accounts_test
