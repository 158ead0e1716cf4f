// One-to-one messages from a peer on a real Prosody to an account of an App in this process,
// watched on the App's event stream over HTTP: the "message" event with its keys, the ids
// the server adds, receipts and read markers going back, and the unread counters rising and
// falling as the user opens and reads the chat.
#include <gtest/gtest.h>

#include "accounts/conn.h"
#include "api/events.h"
#include "core/app.h"
#include "platform/http/server.h"
#include "tests/xmpp/accounts/harness.h"
#include "tests/xmpp/accounts/in_process_engine.h"

namespace velkin::accounts_test {
namespace {

using testsupport::ProsodyFixture;

// Gives -1 when the value is no object, the key is missing or its value is not a signed integer.
// The counters checked here are 0 or more, so a field left out of an event fails a check for 0
// instead of passing as one.
std::int64_t num(const boost::json::value& v, std::string_view key) {
    const auto* o = v.if_object();
    if (!o || !o->contains(key) || !o->at(key).is_int64()) return -1;
    return o->at(key).as_int64();
}

// Boost.JSON keeps an object's keys in the order they were put in, so comparing this list checks
// the order of the fields as well as their names. A value that is no object throws.
std::vector<std::string> keysOf(const boost::json::value& v) {
    std::vector<std::string> keys;
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    return keys;
}

// Alice is the engine's account under test, while Bob is a bare XMPP peer whose stanzas the tests
// write by hand. That lets them set ids and extensions exactly and look at the raw stanzas that
// come back.
class MessagesProsody : public InProcessEngine {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startEngine({{"alice", "alice-pw"}, {"bob", "bob-pw"}}, "velkin-messages-"));
        // History is set up before the account starts, so the first message to arrive can already
        // be saved; the tests read it back through app->hist.
        ASSERT_TRUE(app->hist->SetupPlain());
        ASSERT_TRUE(app->store().UpsertAccount(fixtureAccount("a1", "alice")));
        app->ApplyAccount(*app->store().Account("a1"));
        // Only one account is started here, so the event need not be matched by id. Bob connects
        // after this, so what he sends finds Alice online.
        ASSERT_TRUE(events->waitFor("account", [](const auto& d) { return str(d, "state") == "online"; }, 30s));
        alice = std::static_pointer_cast<Conn>(app->conn("a1"));
        bob = Peer::connect(*server, "bob", "bob-pw", "Phone");
        ASSERT_TRUE(bob);
    }
    void TearDown() override {
        // Both go before the base class stops the server and the App: a share of the connection
        // still held here would outlive the App it belongs to.
        bob.reset();
        alice.reset();
        InProcessEngine::TearDown();
    }

    // Matches on the text alone, so each message within a test needs a body of its own.
    std::optional<SeenEvent> messageWith(const std::string& body) {
        return events->waitFor("message", [&](const auto& d) { return str(d.at("msg"), "body") == body; });
    }
    // The conversation as the account view shows it.
    std::optional<boost::json::object> convInView(const std::string& jid) {
        // Goes through the written JSON instead of the conversation itself, so the test sees the
        // fields and counters as a reader of the view would.
        JsonWriter w;
        alice->writeView(w);
        auto view = parseJson(w.text());
        if (!view) return std::nullopt;
        for (const auto& c : view->as_object().at("convs").as_array()) {
            // Returned as a copy, because the parsed view ends with this call.
            if (str(c, "jid") == jid) return c.as_object();
        }
        return std::nullopt;
    }

    std::shared_ptr<Conn> alice;
    std::unique_ptr<Peer> bob;
};

TEST_F(MessagesProsody, AMessageArrivesWithItsKeysAndIsAcknowledged) {
    // The address is spelled with a capital and the body is escaped: the message must still reach
    // alice, with its text back as "<alice>". The receipt request, the markable element and an
    // origin id different from the stanza id each have their own trace to check below.
    bob->send("<message to='Alice@localhost' type='chat' id='b1'><body>hello &lt;alice&gt;</body>"
              "<request xmlns='urn:xmpp:receipts'/><markable xmlns='urn:xmpp:chat-markers:0'/>"
              "<origin-id xmlns='urn:xmpp:sid:0' id='o-b1'/></message>");
    auto seen = messageWith("hello <alice>");
    ASSERT_TRUE(seen);
    const auto& d = seen->data;
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"account", "jid", "kind", "mentions", "msg", "name", "unread",
                                                   "vipColor", "vipUnread"}));
    EXPECT_EQ(str(d, "account"), "a1");
    EXPECT_EQ(str(d, "jid"), "bob@localhost");
    EXPECT_EQ(str(d, "kind"), "chat");
    EXPECT_EQ(str(d, "name"), "bob");
    EXPECT_EQ(num(d, "unread"), 1);
    // The body holds Alice's name and counts as a mention; the plain notes in the unread test
    // expect 0.
    EXPECT_EQ(num(d, "mentions"), 1);
    EXPECT_EQ(num(d, "vipUnread"), 0);
    const auto& m = d.at("msg");
    EXPECT_EQ(keysOf(m), (std::vector<std::string>{"id", "from", "fromJid", "body", "ts", "out", "history",
                                                   "highlight", "mention", "system", "uid", "mid", "oid"}));
    EXPECT_EQ(str(m, "from"), "bob");
    // The chat is keyed by the bare address, while the message keeps the full one with the sending
    // device's resource.
    EXPECT_EQ(str(m, "fromJid"), "bob@localhost/Phone");
    EXPECT_EQ(str(m, "mid"), "b1");
    EXPECT_EQ(str(m, "oid"), "o-b1");
    EXPECT_FALSE(str(m, "id").empty()) << "the server's archive id, stamped by alice@localhost";

    auto receipt = bob->waitFor([](const xmpp::Stanza& s) {
        auto* c = std::get_if<xmpp::Chat>(&s);
        if (!c) return false;
        for (const auto& e : c->OtherElem) {
            // A receipt names the message by its stanza id, so "b1" is expected and not the origin
            // id "o-b1".
            if (e.XMLName.space == "urn:xmpp:receipts" && e.XMLName.local == "received" && e.attr("id") == "b1")
                return true;
        }
        return false;
    });
    EXPECT_TRUE(receipt) << "no delivery receipt came back";

    // Stored in history under the one key.
    EXPECT_EQ(app->hist->Load("a1", "bob@localhost", 10).size(), 1u);
}

// A burst written at once (the engine reads many of it together): every message comes to the
// page once and in order, every receipt goes back in order, and the history holds them all.
TEST_F(MessagesProsody, ABurstComesToThePageAndBackAsReceiptsInOrder) {
    constexpr int count = 60;
    std::string burst;
    std::vector<std::string> want;
    for (int i = 0; i < count; ++i) {
        burst += fmt::format("<message to='alice@localhost' type='chat' id='burst{}'><body>burst {}</body>"
                             "<request xmlns='urn:xmpp:receipts'/></message>",
                             i, i);
        want.push_back(fmt::format("burst {}", i));
    }
    bob->send(burst);
    // Waiting for the last body is enough: with order kept, the other 59 events are already in the
    // list, and one that is late or lost makes the comparison below fail.
    ASSERT_TRUE(messageWith(want.back()));
    std::vector<std::string> shown;
    for (const auto& e : events->of("message")) {
        const std::string body = str(e.data.at("msg"), "body");
        if (body.starts_with("burst ")) shown.push_back(body);
    }
    EXPECT_EQ(shown, want);

    std::vector<std::string> receipts, wantReceipts;
    for (int i = 0; i < count; ++i) {
        wantReceipts.push_back(fmt::format("burst{}", i));
        // Takes whichever receipt comes next instead of asking for a certain id, so the list
        // records the order of arrival and a swapped pair shows up.
        auto receipt = bob->waitFor([](const xmpp::Stanza& s) {
            auto* c = std::get_if<xmpp::Chat>(&s);
            return c && std::ranges::any_of(c->OtherElem, [](const auto& e) {
                       return e.XMLName.space == "urn:xmpp:receipts" && e.XMLName.local == "received";
                   });
        });
        // Stops at the first receipt that fails to come, so a loss costs one timeout and the
        // comparison shows where the list ends.
        if (!receipt) break;
        for (const auto& e : std::get<xmpp::Chat>(*receipt).OtherElem) {
            if (e.XMLName.local == "received") receipts.push_back(std::string(e.attr("id")));
        }
    }
    EXPECT_EQ(receipts, wantReceipts);
    std::vector<std::string> saved;
    // The limit is above the 60 sent, so messages saved twice would show as extra entries.
    for (const Msg& m : app->hist->Load("a1", "bob@localhost", 100)) saved.push_back(m.Body);
    EXPECT_EQ(saved, want);
}

TEST_F(MessagesProsody, UnreadRisesAndFallsWithOpenAndRead) {
    for (int i = 1; i <= 3; ++i) {
        bob->send("<message to='alice@localhost' type='chat' id='u" + std::to_string(i) + "'><body>note " +
                  std::to_string(i) + "</body><markable xmlns='urn:xmpp:chat-markers:0'/></message>");
        auto seen = messageWith("note " + std::to_string(i));
        ASSERT_TRUE(seen);
        // Nothing is read between the notes, so the counter follows the loop: 1, 2, 3.
        EXPECT_EQ(num(seen->data, "unread"), i);
        EXPECT_EQ(num(seen->data, "mentions"), 0);
    }
    // The user opens the chat (any spelling) and looks at it: it is read, a marker goes back.
    alice->conversations().open("BOB@localhost");
    ASSERT_TRUE(events->waitFor("conv", [](const auto& d) { return str(d.at("conv"), "jid") == "bob@localhost"; }));
    // The focus stays on this chat until it is taken away further down; the check on "note 4"
    // depends on that.
    app->SetFocus(true, "a1", "bob@localhost");
    alice->conversations().markRead("bob@localhost");
    auto conv = convInView("bob@localhost");
    ASSERT_TRUE(conv);
    // Reading clears the counter but leaves the three messages in the chat.
    EXPECT_EQ(num(*conv, "unread"), 0);
    EXPECT_EQ(conv->at("msgs").as_array().size(), 3u);
    auto marker = bob->waitFor([](const xmpp::Stanza& s) {
        auto* c = std::get_if<xmpp::Chat>(&s);
        if (!c) return false;
        for (const auto& e : c->OtherElem) {
            // The marker must name u3, the newest of the three.
            if (e.XMLName.local == "displayed" && e.attr("id") == "u3") return true;
        }
        return false;
    });
    EXPECT_TRUE(marker) << "no read marker for the newest message";

    // While the chat is in front, new messages are not unread and are marked at once.
    bob->send("<message to='alice@localhost' type='chat' id='u4'><body>note 4</body>"
              "<markable xmlns='urn:xmpp:chat-markers:0'/></message>");
    auto seen = messageWith("note 4");
    ASSERT_TRUE(seen);
    EXPECT_EQ(num(seen->data, "unread"), 0);
    EXPECT_TRUE(bob->waitFor([](const xmpp::Stanza& s) {
        auto* c = std::get_if<xmpp::Chat>(&s);
        return c && std::any_of(c->OtherElem.begin(), c->OtherElem.end(), [](const auto& e) {
                   return e.XMLName.local == "displayed" && e.attr("id") == "u4";
               });
    }));

    // Away from the window it counts again; closing forgets the chat, reopening brings the
    // stored messages back.
    app->SetFocus(false, "a1", "bob@localhost");
    bob->send("<message to='alice@localhost' type='chat'><body>note 5</body></message>");
    auto fifth = messageWith("note 5");
    ASSERT_TRUE(fifth);
    // Counts from 0 again: the four earlier notes were read, so this is 1 and not 5.
    EXPECT_EQ(num(fifth->data, "unread"), 1);
    alice->conversations().close("bob@localhost");
    EXPECT_FALSE(convInView("bob@localhost"));
    alice->conversations().open("bob@localhost");
    auto reopened = convInView("bob@localhost");
    ASSERT_TRUE(reopened);
    // The chat was closed with one unread message; the stored messages come back without raising
    // the counter.
    EXPECT_EQ(num(*reopened, "unread"), 0);
    // Notes 1 to 5, including the one that came while the window was away.
    EXPECT_EQ(reopened->at("msgs").as_array().size(), 5u);

    // Only "a1" exists here, so another id gives an error and no connection.
    EXPECT_EQ(app->liveConn("nobody").error().message(), "unknown account");
}

}  // namespace
}  // namespace velkin::accounts_test
