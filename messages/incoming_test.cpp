/*
 * Feeds raw message stanzas to an online account and checks what comes out: events for the page,
 * stanzas sent back, and the state of the conversations. Pipeline carries most tests: it logs an
 * account in against a FakeStream, empties the event tap, and then passes XML through the same
 * stream a server would use. Events and sent stanzas pile up while a test runs, so a test that
 * counts them must clear the tap or the stream at the right moment. The ParseExt tests need no
 * account; they parse one stanza and look at the MsgExt that parseExt returns.
 */
#include "messages/incoming.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accounts/conn_testing.h"
#include "messages/deliver.h"
#include "platform/log.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::ConnFixture;
using testing_support::eventually;
using testing_support::FakeStream;
using testing_support::str;

// Gives -1 for a value that is no object, a missing key, or a number not held as a signed integer.
// A counter of 0 therefore stays distinct from one that was never written, and no test here
// expects a negative count.
std::int64_t num(const boost::json::value& v, std::string_view key) {
    const auto* o = v.if_object();
    if (!o || !o->contains(key) || !o->at(key).is_int64()) return -1;
    return o->at(key).as_int64();
}

// Boost.JSON iterates an object in insertion order, so comparing this list pins the order in which
// the fields were written as well as their names. The value must be an object.
std::vector<std::string> keysOf(const boost::json::value& v) {
    std::vector<std::string> keys;
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    return keys;
}

// Counts the sent entries that contain the text, not its occurrences: an entry holding it twice
// adds 1. The bool from the comparison is added as 0 or 1.
std::size_t sentWith(FakeStream& s, std::string_view part) {
    std::size_t n = 0;
    for (const auto& t : s.sent()) n += t.find(part) != std::string::npos;
    return n;
}

// An online account with a scripted server, its messages handed in one by one.
struct Pipeline {
    // The order matters: the account has to be started before its stream can be fetched, and the
    // tap is emptied last so that events from logging in do not enter a test's counts.
    explicit Pipeline(Account account = ConnFixture::defaultAccount()) : f(account) {
        f.start();
        stream = f.online();
        f.tap->forget();
    }
    Conn& conn() { return f.conn(); }
    void receive(std::string_view xml) { stream->deliver(xml); }
    // Everything named "message" since the last forget(), oldest first, so back() is the newest.
    // Opened chats, closed chats and status changes travel under other event names and are not in
    // here.
    std::vector<testing_support::SeenEvent> messages() { return f.tap->of("message"); }

    // Declared before stream, so on destruction the stream handle is released first and the
    // fixture goes last.
    ConnFixture f;
    std::shared_ptr<FakeStream> stream;
};

// Each row is one stanza with the place it must land. The receipt column is checked for rows
// without a conversation too: the blocked sender asks for a receipt and must get none, since a
// receipt would tell them the message had arrived.
TEST(IncomingPipeline, WhatReachesAConversation) {
    Account account = ConnFixture::defaultAccount();
    account.Blocked = std::vector<std::string>{"mallory@example.org"};
    struct Case {
        const char* name;
        std::string stanza;
        std::string conv;  // the conversation it must land in; empty: none is made
        std::string from;  // the shown sender
        bool receipt;      // a delivery receipt goes back
    };
    const Case cases[] = {
        {"plain chat message", "<message from='bob@example.org/phone' type='chat' id='m1'><body>hi</body></message>",
         "bob@example.org", "bob", false},
        {"type normal and a receipt request",
         "<message from='Bob@Example.org/Phone' id='m2'><body>hi</body><request xmlns='urn:xmpp:receipts'/></message>",
         "bob@example.org", "bob", true},
        {"headline with a body",
         "<message from='news@example.org' type='headline'><body>breaking</body></message>", "", "", false},
        {"error", "<message from='bob@example.org/phone' type='error' id='m3'><body>hi</body></message>", "", "", false},
        {"chat state only",
         "<message from='carol@example.org/x' type='chat'><composing xmlns='http://jabber.org/protocol/chatstates'/></message>",
         "", "", false},
        {"chat state beside a body",
         "<message from='dave@example.org/x' type='chat'><body>yo</body>"
         "<active xmlns='http://jabber.org/protocol/chatstates'/></message>",
         "dave@example.org", "dave", false},
        {"blocked sender asking for a receipt",
         "<message from='mallory@example.org/x' type='chat' id='m4'><body>buy</body>"
         "<request xmlns='urn:xmpp:receipts'/></message>",
         "", "", false},
        {"receipt alone", "<message from='erin@example.org/x'><received xmlns='urn:xmpp:receipts' id='zz'/></message>", "",
         "", false},
        {"room occupant's private message",
         "<message from='ops@muc.example.org/Carol' type='chat' id='m5'><body>psst</body>"
         "<request xmlns='urn:xmpp:receipts'/></message>",
         "ops@muc.example.org/Carol", "Carol (ops)", false},
    };
    Pipeline p(account);
    // The last row comes from an occupant of this room. Its conversation is keyed by the full
    // address with the nickname, unlike a contact's, which drops the resource, and its sender is
    // shown as nickname and room.
    p.conn().rooms().join("ops@muc.example.org", "alice", "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both records are cleared for each row, so the counts below belong to this stanza alone.
        // Without it the receipt sent for the second row would be counted again in the third.
        p.f.tap->forget();
        p.stream->takeSent();
        p.receive(c.stanza);
        auto events = p.messages();
        if (c.conv.empty()) {
            EXPECT_TRUE(events.empty());
        } else {
            // An assertion rather than an expectation, because events[0] is read next. When it
            // fails the whole test ends and the remaining rows are not run.
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(str(events[0].data, "jid"), c.conv);
            EXPECT_EQ(str(events[0].data.at("msg"), "from"), c.from);
            ASSERT_TRUE(p.conn().conversations().messages(c.conv));
        }
        // The leading tag and namespace match a delivery receipt but not a received chat marker,
        // which has the same element name in another namespace.
        EXPECT_EQ(sentWith(*p.stream, "<received xmlns='urn:xmpp:receipts'"), c.receipt ? 1u : 0u);
    }
    // No event was seen for these senders; this also rules out an empty conversation left behind
    // without one. The error row cannot be checked this way, because bob has a chat from the
    // earlier rows.
    EXPECT_FALSE(p.conn().conversations().messages("news@example.org"));
    EXPECT_FALSE(p.conn().conversations().messages("carol@example.org"));
    EXPECT_FALSE(p.conn().conversations().messages("mallory@example.org"));
    EXPECT_EQ(p.conn().conversations().messages("bob@example.org")->size(), 2u);  // both spellings, one chat
}

// Follows the unread and mention counters of one chat through four steps: 1 and 1 after the first
// message, 2 and 1 after the second, unchanged while the chat is focused, then 0 and 0 once it is
// marked read.
TEST(IncomingPipeline, TheMessageEventAndItsCounters) {
    Pipeline p;
    // The stanza carries three different ids, and each must end in its own field: the stanza-id in
    // id, the message's own id attribute in mid, the origin-id in oid.
    p.receive("<message from='bob@example.org/phone' type='chat' id='m1'><body>hello alice</body>"
              "<stanza-id xmlns='urn:xmpp:sid:0' by='alice@example.org' id='S1'/>"
              "<origin-id xmlns='urn:xmpp:sid:0' id='O1'/></message>");
    auto events = p.messages();
    ASSERT_EQ(events.size(), 1u);
    const auto& d = events[0].data;
    // An exact list: a field added, dropped or moved in the event fails here, so a change to the
    // event's shape has to be made in both places.
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"account", "jid", "kind", "mentions", "msg", "name", "unread",
                                                   "vipColor", "vipUnread"}));
    EXPECT_EQ(str(d, "account"), "acct1");
    EXPECT_EQ(str(d, "kind"), "chat");
    EXPECT_EQ(str(d, "name"), "bob");
    EXPECT_EQ(num(d, "unread"), 1);
    EXPECT_EQ(num(d, "mentions"), 1);  // "alice" is the local part of the account's JID
    const auto& m = d.at("msg");
    EXPECT_EQ(keysOf(m), (std::vector<std::string>{"id", "from", "fromJid", "body", "ts", "out", "history",
                                                   "highlight", "mention", "system", "uid", "mid", "oid"}));
    EXPECT_EQ(str(m, "id"), "S1");
    EXPECT_EQ(str(m, "fromJid"), "bob@example.org/phone");
    EXPECT_EQ(str(m, "mid"), "m1");
    EXPECT_EQ(str(m, "oid"), "O1");
    // The message's uid comes from none of the ids in the stanza, so only its length can be
    // checked.
    EXPECT_EQ(str(m, "uid").size(), 16u);

    // Its body does not contain "alice", so unread rises to 2 while mentions stays at 1.
    p.receive("<message from='bob@example.org/phone' type='chat'><body>second</body></message>");
    EXPECT_EQ(num(p.messages().back().data, "unread"), 2);
    EXPECT_EQ(num(p.messages().back().data, "mentions"), 1);

    // What the focused window shows is not unread.
    p.f.app->SetFocus(true, "acct1", "bob@example.org");
    // The text names alice on purpose: focus has to hold back the mention counter as well as the
    // unread one.
    p.receive("<message from='bob@example.org/phone' type='chat'><body>third, alice</body></message>");
    EXPECT_EQ(num(p.messages().back().data, "unread"), 2);
    EXPECT_EQ(num(p.messages().back().data, "mentions"), 1);

    // The capital B checks that marking read finds the chat under its normalized key. A lookup by
    // the spelling as given would leave the counters at 2 and 1.
    p.conn().conversations().markRead("Bob@example.org");
    auto conv = p.conn().conversations().copy("bob@example.org");
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->Unread, 0);
    EXPECT_EQ(conv->Mentions, 0);
}

// A sender can put any stanza-id into a message. It becomes the message's id only when its by
// attribute is the account's bare address, compared without regard to case; otherwise the message
// is still shown, with an empty id.
TEST(IncomingPipeline, AStanzaIdCountsOnlyFromTheOwnServer) {
    struct Case {
        const char* name;
        std::string by;
        std::string id;
    };
    // The account's own address with a resource is refused too: the match is on the bare address,
    // not on belonging to the account. The last row sends by as an empty attribute.
    const Case cases[] = {
        {"own bare JID", "alice@example.org", "S1"},
        {"own bare JID in capitals", "Alice@Example.org", "S2"},
        {"the sender", "bob@example.org", ""},
        {"own full JID", "alice@example.org/laptop", ""},
        {"no by", "", ""},
    };
    Pipeline p;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Numbers the rows from S1, so the ids expected in the table depend on the row order: a
        // new row in front of the first two shifts them. The number also goes into the body, which
        // keeps each message from being a copy of an earlier one.
        const std::string sid = "S" + std::to_string(++n);
        p.receive("<message from='bob@example.org/phone' type='chat'><body>b" + sid +
                  "</body><stanza-id xmlns='urn:xmpp:sid:0' by='" + c.by + "' id='" + sid + "'/></message>");
        EXPECT_EQ(str(p.messages().back().data.at("msg"), "id"), c.id);
    }
}

// Three stanzas go in and two messages come out. Sender address with resource is part of what
// makes a duplicate, so the same ids and body from another device are kept.
TEST(IncomingPipeline, DuplicatesAreDroppedWithOneLogLine) {
    Pipeline p;
    // Must exist before the first stanza is handed in, or the line logged for the second one would
    // be missed.
    LogCapture log;
    const std::string copy =
        "<message from='bob@example.org/phone' type='chat' id='m1'><body>hi</body>"
        "<stanza-id xmlns='urn:xmpp:sid:0' by='alice@example.org' id='S1'/></message>";
    p.receive(copy);
    p.receive(copy);
    // The same ids from another resource of the contact are another message.
    p.receive("<message from='bob@example.org/laptop' type='chat' id='m1'><body>hi</body>"
              "<stanza-id xmlns='urn:xmpp:sid:0' by='alice@example.org' id='S1'/></message>");
    EXPECT_EQ(p.messages().size(), 2u);
    std::size_t dropped = 0;
    for (const auto& line : log.messages()) {
        if (line.find("dropped a duplicate live message") != std::string::npos) {
            ++dropped;
            // The whole line is fixed: the full sender address, all three ids even when one is
            // empty, and the body in quotes.
            EXPECT_EQ(line,
                      "[acct] dropped a duplicate live message from bob@example.org/phone (id=\"m1\" stanza-id=\"S1\" "
                      "origin-id=\"\"): \"hi\"");
        }
    }
    EXPECT_EQ(dropped, 1u);
    // The dropped copy must not count as unread either; with it the number would be 3.
    EXPECT_EQ(num(p.messages().back().data, "unread"), 2);
}

// The store is filled while the chat is not open, so the first stanza both opens the chat and has
// to be recognized as already stored. That works only if the history is loaded before the
// duplicate check; otherwise "yesterday" would appear twice.
TEST(IncomingPipeline, StoredHistoryLoadsWhenAMessageOpensTheChat) {
    Pipeline p;
    ASSERT_TRUE(p.f.app->hist->SetupPlain());
    Msg stored;
    stored.ID = "S0";
    stored.From = "bob";
    stored.FromJID = "bob@example.org/phone";
    stored.Body = "yesterday";
    stored.TS = p.f.clock.now().add(-24h);
    p.f.app->hist->Append("acct1", "bob@example.org", "chat", "bob", stored);
    // A copy, so both messages have the same timestamp and keep the order in which they were
    // appended. MID is what the receipts below refer to; S00 is the id on the archive's side.
    Msg mine = stored;
    mine.ID = "S00";
    mine.MID = "mine1";
    mine.Out = true;
    mine.From = "Me";
    mine.FromJID = "alice@example.org";
    mine.Body = "see you";
    p.f.app->hist->Append("acct1", "bob@example.org", "chat", "bob", mine);

    // An archive copy of the stored message is a duplicate; a new one lands after the stored.
    p.receive("<message from='bob@example.org/phone' type='chat'><body>yesterday</body>"
              "<stanza-id xmlns='urn:xmpp:sid:0' by='alice@example.org' id='S0'/></message>");
    p.receive("<message from='bob@example.org/phone' type='chat'><body>today</body></message>");
    auto msgs = p.conn().conversations().messages("bob@example.org");
    ASSERT_TRUE(msgs);
    // The two stored messages and "today"; the archive copy with id S0 added nothing.
    ASSERT_EQ(msgs->size(), 3u);
    EXPECT_EQ((*msgs)[0].Body, "yesterday");
    EXPECT_FALSE((*msgs)[0].UID.empty());  // stored without one, given one on load
    EXPECT_EQ((*msgs)[2].Body, "today");
    // The new message was also written to the store, and the duplicate was not: 2 appended by the
    // test plus 1.
    EXPECT_EQ(p.f.app->hist->Load("acct1", "bob@example.org", 10).size(), 3u);

    // Receipts and markers for the own message: delivered, then seen, never back.
    p.receive("<message from='bob@example.org/phone'><received xmlns='urn:xmpp:receipts' id='mine1'/></message>");
    p.receive("<message from='bob@example.org/phone'><displayed xmlns='urn:xmpp:chat-markers:0' id='mine1'/></message>");
    p.receive("<message from='bob@example.org/phone'><received xmlns='urn:xmpp:chat-markers:0' id='mine1'/></message>");
    auto updates = p.f.tap->of("msg-update");
    // Three stanzas but two updates: the late received marker would take the status from seen back
    // to delivered, so it changes nothing and sends no event.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(str(updates[0].data.at("patch"), "status"), "delivered");
    EXPECT_EQ(str(updates[1].data.at("patch"), "status"), "seen");
    EXPECT_EQ(str(updates[1].data, "jid"), "bob@example.org");
    EXPECT_EQ(p.conn().conversations().messages("bob@example.org")->at(1).Status, "seen");
}

// The key of a chat ignores case in the address, but an address with a resource is a chat of its
// own, and the resource keeps its capitals. So one message and two calls to open give two
// conversations.
TEST(Conversations, OneKeyWhoeverOpensIt) {
    Pipeline p;
    p.receive("<message from='Bob@Example.ORG/Phone' type='chat'><body>hi</body></message>");
    p.conn().conversations().open("BOB@example.org");
    p.conn().conversations().open("bob@example.org/Laptop");
    auto opened = p.f.tap->of("conv");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(str(opened[0].data.at("conv"), "jid"), "bob@example.org");
    // The event announces the chat before it holds a message, and the list is then written as
    // null, not as an empty array.
    EXPECT_EQ(opened[0].data.at("conv").at("msgs"), nullptr);
    EXPECT_EQ(str(opened[1].data.at("conv"), "jid"), "bob@example.org/Laptop");
    EXPECT_EQ(p.conn().conversations().messages("bob@example.org")->size(), 1u);

    // Writes the account's full state, the other way the page learns of conversations. Unlike the
    // event above it has to include the message received since.
    JsonWriter w;
    p.conn().writeView(w);
    auto view = parseJson(w.text());
    ASSERT_TRUE(view);
    const auto& convs = view->as_object().at("convs").as_array();
    ASSERT_EQ(convs.size(), 2u);
    EXPECT_EQ(convs[0].at("msgs").as_array().size(), 1u);

    p.conn().conversations().close("Bob@example.org");
    EXPECT_FALSE(p.conn().conversations().messages("bob@example.org"));
    auto closed = p.f.tap->of("conv-closed");
    ASSERT_EQ(closed.size(), 1u);
    // The event names the key of the chat, not the spelling passed to close(), so that it matches
    // the jid announced when the chat was opened.
    EXPECT_EQ(str(closed[0].data, "jid"), "bob@example.org");
    p.conn().conversations().close("bob@example.org");  // not open: nothing
    EXPECT_EQ(p.f.tap->of("conv-closed").size(), 1u);
}

// Reading a chat twice sends one displayed marker, addressed to the device that wrote the message
// and not to the bare address.
TEST(Conversations, OneReadMarkerPerMessage) {
    Pipeline p;
    p.receive("<message from='bob@example.org/phone' type='chat' id='k1'><body>one</body>"
              "<markable xmlns='urn:xmpp:chat-markers:0'/></message>");
    p.stream->takeSent();
    p.conn().conversations().markRead("bob@example.org");
    p.conn().conversations().markRead("bob@example.org");
    EXPECT_EQ(sentWith(*p.stream, "<displayed xmlns='urn:xmpp:chat-markers:0' id='k1'/>"), 1u);
    EXPECT_EQ(sentWith(*p.stream, "to='bob@example.org/phone'"), 1u);

    // The newest incoming message decides: not markable, no marker for the older one.
    p.receive("<message from='bob@example.org/phone' type='chat' id='k2'><body>two</body>"
              "<markable xmlns='urn:xmpp:chat-markers:0'/></message>");
    p.receive("<message from='bob@example.org/phone' type='chat' id='k3'><body>three</body></message>");
    p.stream->takeSent();
    p.conn().conversations().markRead("bob@example.org");
    // Searches for the element without an id, so it rules out both a marker for k2 and a second
    // one for k1.
    EXPECT_EQ(sentWith(*p.stream, "<displayed"), 0u);
}

// No message from bob came before, so the note itself has to bring the chat into being: one conv
// event, and the chat then holds the note as its single line.
TEST(Conversations, SystemLinesOnlyInOpenChats) {
    Pipeline p;
    p.conn().delivery().presenceNote("bob@example.org", "bob is now away");
    auto lines = p.messages();
    ASSERT_EQ(lines.size(), 1u);
    // A system line has no vipColor or vipUnread, which the event for a received message does
    // carry.
    EXPECT_EQ(keysOf(lines[0].data), (std::vector<std::string>{"account", "jid", "kind", "mentions", "msg", "name",
                                                               "unread"}));
    EXPECT_EQ(lines[0].data.at("msg").at("system"), true);
    EXPECT_EQ(p.f.tap->of("conv").size(), 1u);  // opened first
    EXPECT_EQ(p.conn().conversations().messages("bob@example.org")->size(), 1u);
}

// The XML must be a message stanza; std::get throws for any other kind. A parse test thus fails
// with an exception rather than with an empty MsgExt.
MsgExt parsedExt(std::string_view xml) { return parseExt(std::get<xmpp::Chat>(testing_support::stanza(xml))); }

// One message with every kind of element at once, to show that none of them disturbs the reading
// of another.
TEST(ParseExt, ReadsReferencesAndRequests) {
    MsgExt x = parsedExt(
        "<message><body>&gt; quoted\nreply</body><reply xmlns='urn:xmpp:reply:0' id='r1'/>"
        "<fallback xmlns='urn:xmpp:fallback:0' for='urn:xmpp:reply:0'><body end='9' start='0'/></fallback>"
        "<request xmlns='urn:xmpp:receipts'/><markable xmlns='urn:xmpp:chat-markers:0'/>"
        "<acknowledged xmlns='urn:xmpp:chat-markers:0' id='a1'/><replace xmlns='urn:xmpp:message-correct:0' id='c1'/>"
        "<retract xmlns='urn:xmpp:message-retract:1' id='t1'/>"
        "<reactions xmlns='urn:xmpp:reactions:0' id='x1'><reaction>&#128077;</reaction><reaction>   </reaction>"
        "<reaction>ninechars</reaction></reactions></message>");
    EXPECT_EQ(x.replyTo, "r1");
    EXPECT_TRUE(x.hasFallback);
    EXPECT_EQ(x.fbStart, 0);
    // With &gt; resolved, the quoted line and its line break are 9 characters, so the range from 0
    // to 9 covers the quote and leaves "reply".
    EXPECT_EQ(x.fbEnd, 9);
    EXPECT_TRUE(x.receipt);
    EXPECT_TRUE(x.markable);
    // An acknowledged marker is stored in the same field as a delivery receipt, so later code sees
    // no difference between them.
    EXPECT_EQ(x.received, "a1");
    EXPECT_EQ(x.replace, "c1");
    EXPECT_EQ(x.retract, "t1");
    EXPECT_TRUE(x.hasReactions);
    EXPECT_EQ(x.reactID, "x1");
    // Of the three reactions one remains: the blank one is empty after trimming, and "ninechars"
    // is one character over the limit of eight.
    EXPECT_EQ(x.reactions, (std::vector<std::string>{"\U0001F44D"}));
}

// Which fallback elements give a range, and which numbers are accepted. A row that is not found
// leaves both ends at 0, so hasFallback is needed to tell it from a real range that starts at 0.
TEST(ParseExt, TheReplyFallbackRange) {
    struct Case {
        const char* name;
        std::string fallback;  // the message's children after its body
        bool found;
        long long start, end;
    };
    const std::string open = "<fallback xmlns='urn:xmpp:fallback:0' for='urn:xmpp:reply:0'>";
    // A number too large for long long gives -1 for that end while the fallback still counts as
    // found, so a caller can meet -1 beside hasFallback. A written "-1" is refused outright, as
    // are a sign, a blank and an empty value. With several bodies the first complete one wins: the
    // one with only start='7' is passed over, 1 and 2 are taken, 3 and 4 are ignored.
    const Case cases[] = {
        {"start before end", open + "<body start='0' end='9'/></fallback>", true, 0, 9},
        {"end before start", open + "<body end='12' start='3'/></fallback>", true, 3, 12},
        {"double quotes", "<fallback xmlns=\"urn:xmpp:fallback:0\" for=\"urn:xmpp:reply:0\"><body start=\"2\" end=\"5\"/>"
                          "</fallback>", true, 2, 5},
        {"prefixed elements",
         "<f:fallback xmlns:f='urn:xmpp:fallback:0' for='urn:xmpp:reply:0'><f:body start='1' end='4'/></f:fallback>",
         true, 1, 4},
        {"prefix declared on the message",
         "<f:fallback for='urn:xmpp:reply:0'><f:body start='1' end='4'/></f:fallback>", true, 1, 4},
        {"a body with content", open + "<body start='0' end='6'>ignored</body></fallback>", true, 0, 6},
        {"the first body with both numbers counts",
         open + "<body start='7'/><body start='1' end='2'/><body start='3' end='4'/></fallback>", true, 1, 2},
        {"start too large to hold", open + "<body start='99999999999999999999' end='4'/></fallback>", true, -1, 4},
        {"end too large to hold", open + "<body start='0' end='99999999999999999999'/></fallback>", true, 0, -1},
        {"digits written as a character reference", open + "<body start='&#49;' end='3'/></fallback>", true, 1, 3},
        {"missing end", open + "<body start='0'/></fallback>", false, 0, 0},
        {"missing start", open + "<body end='3'/></fallback>", false, 0, 0},
        {"empty number", open + "<body start='' end='3'/></fallback>", false, 0, 0},
        {"negative number", open + "<body start='-1' end='3'/></fallback>", false, 0, 0},
        {"number with a blank", open + "<body start=' 1' end='3'/></fallback>", false, 0, 0},
        {"number with a sign", open + "<body start='+1' end='3'/></fallback>", false, 0, 0},
        {"an attribute whose name only ends in start", open + "<body restart='1' end='3'/></fallback>", false, 0, 0},
        {"an element whose name only starts with body", open + "<bodyguard start='1' end='3'/></fallback>", false,
         0, 0},
        {"a body inside another child", open + "<wrap><body start='1' end='3'/></wrap></fallback>", false, 0, 0},
        {"the numbers on another element", open + "<body/><other start='1' end='3'/></fallback>", false, 0, 0},
        {"a body of another namespace",
         open + "<body xmlns='urn:other' start='1' end='3'/></fallback>", false, 0, 0},
        {"fallback for another feature",
         "<fallback xmlns='urn:xmpp:fallback:0' for='urn:other'><body start='0' end='3'/></fallback>", false, 0, 0},
        {"fallback without for",
         "<fallback xmlns='urn:xmpp:fallback:0'><body start='0' end='3'/></fallback>", false, 0, 0},
        {"no fallback", "<reply xmlns='urn:xmpp:reply:0' id='r1'/>", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix f is declared here for the row that uses it without declaring it. The
        // message's own body stands beside the fallback in every row and must never be taken for
        // the body inside it.
        MsgExt x = parsedExt("<message xmlns:f='urn:xmpp:fallback:0'><body>&gt; quoted\nreply</body>" + c.fallback +
                             "</message>");
        EXPECT_EQ(x.hasFallback, c.found);
        EXPECT_EQ(x.fbStart, c.start);
        EXPECT_EQ(x.fbEnd, c.end);
    }
}

// Covers the limits on a set of reactions: at most twelve elements are read, and each text is
// trimmed, must not be empty and may have eight characters.
TEST(ParseExt, Reactions) {
    struct Case {
        const char* name;
        std::string reactions;  // the message's only child
        bool found;
        std::string id;
        std::vector<std::string> texts;
    };
    const std::string open = "<reactions xmlns='urn:xmpp:reactions:0' id='m1'>";
    // The texts 1 to 13 are short enough to pass the length limit, so only the limit of twelve can
    // drop the last one.
    std::string thirteen = open;
    for (int i = 1; i <= 13; ++i) thirteen += fmt::format("<reaction>{}</reaction>", i);
    thirteen += "</reactions>";
    // Twelve blank reactions come first, then a valid one. The expected list is empty because the
    // limit counts elements read, not those kept: "late" is the thirteenth.
    std::string twelveDroppedFirst = open;
    for (int i = 1; i <= 12; ++i) twelveDroppedFirst += "<reaction>  </reaction>";
    twelveDroppedFirst += "<reaction>late</reaction></reactions>";
    // Length is counted in characters after entities are resolved: eight times é is sixteen bytes
    // and is kept. An unknown entity stays as written and is measured like other text, so
    // "&bogus;" passes with seven.
    const Case cases[] = {
        {"one reaction", open + "<reaction>\xF0\x9F\x91\x8D</reaction></reactions>", true, "m1", {"\U0001F44D"}},
        {"in order", open + "<reaction>a</reaction><reaction>b</reaction></reactions>", true, "m1", {"a", "b"}},
        {"trimmed", open + "<reaction>  x \n</reaction></reactions>", true, "m1", {"x"}},
        {"entities resolved", open + "<reaction>&#128077;</reaction><reaction>&amp;</reaction></reactions>", true,
         "m1", {"\U0001F44D", "&"}},
        {"an unknown entity stays as text", open + "<reaction>&bogus;</reaction></reactions>", true, "m1",
         {"&bogus;"}},
        {"eight characters kept, nine dropped",
         open + "<reaction>eightchr</reaction><reaction>ninechars</reaction></reactions>", true, "m1", {"eightchr"}},
        {"characters, not bytes", open + "<reaction>\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                         "</reaction></reactions>", true, "m1", {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                                                                 "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}},
        {"blank dropped", open + "<reaction>   </reaction><reaction/></reactions>", true, "m1", {}},
        {"attributes on a reaction", open + "<reaction a='1'>b</reaction></reactions>", true, "m1", {"b"}},
        {"double quotes", "<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"m2\"><reaction>c</reaction></reactions>",
         true, "m2", {"c"}},
        {"prefixed elements",
         "<r:reactions xmlns:r='urn:xmpp:reactions:0' id='m3'><r:reaction>d</r:reaction></r:reactions>", true, "m3",
         {"d"}},
        {"no id", "<reactions xmlns='urn:xmpp:reactions:0'><reaction>e</reaction></reactions>", true, "", {"e"}},
        {"an empty set", open + "</reactions>", true, "m1", {}},
        {"twelve read at most", thirteen, true, "m1",
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
        {"dropped ones count toward the twelve", twelveDroppedFirst, true, "m1", {}},
        {"a reaction inside another child", open + "<wrap><reaction>f</reaction></wrap></reactions>", true, "m1", {}},
        {"a reaction of another namespace", open + "<reaction xmlns='urn:other'>g</reaction></reactions>", true, "m1",
         {}},
        {"another element's text", open + "<other>h</other></reactions>", true, "m1", {}},
        {"no reactions element", "<reply xmlns='urn:xmpp:reply:0' id='r1'/>", false, "", {}},
        {"reactions of another namespace", "<reactions xmlns='urn:other' id='m1'><reaction>i</reaction></reactions>",
         false, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MsgExt x = parsedExt("<message>" + c.reactions + "</message>");
        // True even when the list ends up empty, which keeps a message with an empty set of
        // reactions apart from one that has no reactions element.
        EXPECT_EQ(x.hasReactions, c.found);
        EXPECT_EQ(x.reactID, c.id);
        EXPECT_EQ(x.reactions, c.texts);
    }
}

}  // namespace
}  // namespace velkin
