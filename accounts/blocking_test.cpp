/*
 * Tests the matching of block entries and the upkeep of both lists by a running connection.
 * ListServer scripts the server's side, while the fixture's tap records the published events and
 * its fake clock drives timeouts. The start-up fetch runs on a thread of its own, so tests that
 * depend on its list poll for it before going on. Pushes are delivered as raw stanzas, and their
 * effect is read through isBlocked, list, the sent stanzas and the latest "blocked" event.
 */
#include "accounts/blocking.h"

#include <mutex>

#include <gtest/gtest.h>

#include "accounts/conn_testing.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::ConnFixture;
using testing_support::eventually;
using testing_support::FakeStream;
using testing_support::str;

TEST(BlockedBy, FullBareAndDomainEntries) {
    struct Case {
        const char* name;
        std::string entry, sender;
        bool blocked;
    };
    const Case cases[] = {
        {"domain blocks a bare jid", "spam.example", "bot@spam.example", true},
        {"domain blocks a full jid", "spam.example", "bot@spam.example/x", true},
        {"domain blocks the domain", "spam.example", "spam.example", true},
        {"domain does not block a subdomain", "spam.example", "bot@sub.spam.example", false},
        {"bare blocks every resource", "bob@example.org", "Bob@Example.org/Phone", true},
        {"bare blocks itself", "bob@example.org", "bob@example.org", true},
        {"full blocks only that resource", "bob@example.org/phone", "bob@example.org/phone", true},
        {"full does not block another", "bob@example.org/phone", "bob@example.org/desk", false},
        {"full does not block the bare jid", "bob@example.org/phone", "bob@example.org", false},
        {"another user", "bob@example.org", "bobby@example.org", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(blockedBy(c.sender, {c.entry}), c.blocked);
    }
}

std::vector<std::string> blockedEvent(ConnFixture& f) {
    auto events = f.tap->of("blocked");
    // The marker keeps "no event yet" apart from an event with an empty list, which comes back as
    // an empty vector. Polls for either state depend on this difference.
    if (events.empty()) return {"<none>"};
    EXPECT_EQ(str(events.back().data, "account"), "acct1");
    std::vector<std::string> out;
    // The addresses stay in the order they were published, so comparisons also check the sorting.
    for (const auto& v : events.back().data.as_object().at("blocked").as_array()) out.emplace_back(v.as_string());
    return out;
}

// A server that keeps a block list: answers the fetch with `initial`, and blocks and unblocks.
struct ListServer {
    // Sent with its letter case unchanged, so mixed-case entries test that the client lowers them.
    std::vector<std::string> initial;
    std::string refuse;  // an error condition for every block request, or empty

    // The answers leave `initial` as it is and no push follows them. A change seen after a block
    // or unblock therefore comes from the client's own bookkeeping.
    void operator()(FakeStream& s, const std::string& text) const {
        const std::string id = ConnFixture::idOf(text);
        if (text.find("<blocklist") != std::string::npos) {
            std::string items;
            for (const auto& jid : initial) items += fmt::format("<item jid='{}'/>", jid);
            s.push(fmt::format("<iq type='result' id='{}'><blocklist xmlns='urn:xmpp:blocking'>{}</blocklist></iq>", id,
                               items));
        } else if (text.find("<block ") != std::string::npos || text.find("<unblock ") != std::string::npos) {
            if (!refuse.empty()) {
                s.push(fmt::format("<iq type='error' id='{}'><error type='cancel'><{} "
                                   "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
                                   id, refuse));
            } else {
                s.push(fmt::format("<iq type='result' id='{}'/>", id));
            }
        }
    }
};

TEST(Blocking, TheServersListAtConnectAndItsPushes) {
    ConnFixture f;
    f.prepare = [](FakeStream& s) { s.onSend(ListServer{{"Spam.Example", "bob@example.org/phone"}, ""}); };
    Conn& c = f.start();
    auto s = f.online();
    // The list arrives on the fetch's thread, so the first check polls; those after it can read
    // directly, as the list is applied in one step.
    ASSERT_TRUE(eventually([&] { return c.blocking().isBlocked("x@spam.example"); }));
    EXPECT_TRUE(c.blocking().isBlocked("bob@example.org/phone"));
    EXPECT_FALSE(c.blocking().isBlocked("bob@example.org/desk"));
    // The event follows the change.
    EXPECT_TRUE(eventually([&] {
        return blockedEvent(f) == std::vector<std::string>{"bob@example.org/phone", "spam.example"};
    }));

    // Empties the record of sent stanzas, so that the comparison below sees the acknowledgement
    // alone.
    s->takeSent();
    // A push without a sender counts as coming from the account's own server, and so does the next
    // one, which names the account's bare address.
    s->deliver("<iq type='set' id='b1'><block xmlns='urn:xmpp:blocking'><item jid='Eve@example.org'/></block></iq>");
    EXPECT_EQ(s->takeSent(), std::vector<std::string>{"<iq type='result' id='b1'/>"});
    EXPECT_TRUE(c.blocking().isBlocked("eve@example.org/x"));
    s->deliver("<iq type='set' id='b2' from='alice@example.org'><unblock xmlns='urn:xmpp:blocking'>"
               "<item jid='spam.example'/></unblock></iq>");
    EXPECT_FALSE(c.blocking().isBlocked("x@spam.example"));
    // The unblock removed the domain entry, and Eve's address was stored in lower case, which
    // leaves these two in sorted order.
    EXPECT_EQ(blockedEvent(f), (std::vector<std::string>{"bob@example.org/phone", "eve@example.org"}));
}

// The list fetched at login is read before any push that follows it on the stream, but applied
// on the fetch's own thread, which can come after such a push was applied: the push stays.
TEST(Blocking, APushAppliedBeforeTheFetchedListStays) {
    ConnFixture f;
    std::mutex mu;
    // Both this and fetchID are written from the connection's side, so they are guarded by mu.
    FakeStream* stream = nullptr;
    std::string fetchID;
    f.prepare = [&](FakeStream& s) {
        {
            std::lock_guard lock(mu);
            stream = &s;
        }
        s.onSend([&](FakeStream&, const std::string& text) {
            // The request's id is noted but not answered, which holds the fetch open until the
            // test delivers the list itself.
            if (text.find("<blocklist") == std::string::npos) return;
            std::lock_guard lock(mu);
            fetchID = ConnFixture::idOf(text);
        });
    };
    Conn& c = f.start();
    // A known id means that the request is out, so the push below falls into the time in which
    // pushes are recorded.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return !fetchID.empty();
    }));
    // Reading the pointer without the lock works here: it was set before fetchID, and the poll
    // above saw fetchID under the same mutex.
    stream->deliver("<iq type='set' id='p1'><block xmlns='urn:xmpp:blocking'><item jid='carol@example.org'/></block></iq>");
    ASSERT_TRUE(eventually([&] { return c.blocking().isBlocked("carol@example.org"); }));
    // Carol is missing from this list on purpose. Replacing the set without replaying the recorded
    // push would lose her.
    stream->deliver(fmt::format("<iq type='result' id='{}'><blocklist xmlns='urn:xmpp:blocking'>"
                                "<item jid='bob@example.org'/></blocklist></iq>",
                                fetchID));
    ASSERT_TRUE(eventually([&] { return c.blocking().isBlocked("bob@example.org"); }));
    // No polling is needed: bob's entry and the replayed push are applied under the same lock, so
    // whoever sees bob sees carol too.
    EXPECT_TRUE(c.blocking().isBlocked("carol@example.org"));
    EXPECT_TRUE(eventually([&] {
        return blockedEvent(f) == std::vector<std::string>{"bob@example.org", "carol@example.org"};
    }));
    // once the list is in, a push applies once, as ever
    stream->deliver("<iq type='set' id='p2'><unblock xmlns='urn:xmpp:blocking'><item jid='carol@example.org'/></unblock></iq>");
    ASSERT_TRUE(eventually([&] { return !c.blocking().isBlocked("carol@example.org"); }));
    EXPECT_TRUE(c.blocking().isBlocked("bob@example.org"));
}

TEST(Blocking, PushesFromAnyoneElseAreIgnored) {
    // Even the account's other resource and its bare domain do not count as its own server.
    for (std::string from : {"mallory@example.org", "mallory@example.org/x", "alice@example.org/other", "example.org"}) {
        SCOPED_TRACE(from);
        ConnFixture f;
        Conn& c = f.start();
        auto s = f.online();
        // the start-up fetch of the list publishes on a thread of its own once answered: its
        // event first too
        ASSERT_TRUE(eventually([&] { return blockedEvent(f).empty(); }));
        s->deliver("<iq type='set' id='b0'><block xmlns='urn:xmpp:blocking'><item jid='carol@example.org'/></block></iq>");
        ASSERT_TRUE(c.blocking().isBlocked("carol@example.org"));
        // the own push's event first, so that it can't be taken for one of the ignored pushes'
        ASSERT_TRUE(eventually([&] { return blockedEvent(f) == std::vector<std::string>{"carol@example.org"}; }));
        s->takeSent();
        f.tap->forget();
        s->deliver(fmt::format("<iq type='set' id='b1' from='{}'><block xmlns='urn:xmpp:blocking'>"
                               "<item jid='bob@example.org'/></block></iq>",
                               from));
        // If this were accepted, it would empty the server's list and carol would be gone.
        s->deliver(fmt::format("<iq type='set' id='b2' from='{}'><unblock xmlns='urn:xmpp:blocking'/></iq>", from));
        EXPECT_FALSE(c.blocking().isBlocked("bob@example.org"));
        EXPECT_TRUE(c.blocking().isBlocked("carol@example.org"));
        // no answer to either push (what the session sends on its own meanwhile is not theirs)
        for (const std::string& sent : s->takeSent()) {
            EXPECT_EQ(sent.find("id='b1'"), std::string::npos) << sent;
            EXPECT_EQ(sent.find("id='b2'"), std::string::npos) << sent;
        }
        // An ignored push publishes nothing, which is why the tap was cleared after the own push's
        // event.
        EXPECT_TRUE(f.tap->of("blocked").empty());
    }
}

TEST(Blocking, AnUnblockPushWithoutItemsEmptiesOnlyTheServersList) {
    Account a = ConnFixture::defaultAccount();
    a.Blocked = std::vector<std::string>{"local@example.org"};
    ConnFixture f(a);
    Conn& c = f.start();
    auto s = f.online();
    // The start-up fetch needs no waiting here: a push applied while it runs is replayed on top of
    // its answer.
    s->deliver("<iq type='set' id='b0'><block xmlns='urn:xmpp:blocking'><item jid='a@example.org'/>"
               "<item jid='local@example.org'/></block></iq>");
    EXPECT_EQ(c.blocking().list(), (std::vector<std::string>{"a@example.org", "local@example.org"}));  // once each
    s->deliver("<iq type='set' id='b1'><unblock xmlns='urn:xmpp:blocking'/></iq>");
    EXPECT_EQ(c.blocking().list(), std::vector<std::string>{"local@example.org"});
    EXPECT_TRUE(c.blocking().isBlocked("local@example.org/x"));
}

TEST(Blocking, TheAccountViewListsBothListsOnceEach) {
    Account a = ConnFixture::defaultAccount();
    a.Blocked = std::vector<std::string>{"local@example.org", "both@example.org"};
    ConnFixture f(a);
    f.prepare = [](FakeStream& s) { s.onSend(ListServer{{"Server@example.org", "both@example.org"}, ""}); };
    Conn& c = f.start();
    f.online();
    // The stored entries are present from the start; waiting for a server entry makes sure that
    // the view has both lists to merge.
    ASSERT_TRUE(eventually([&] { return c.blocking().isBlocked("server@example.org"); }));
    JsonWriter w;
    c.writeView(w);
    const auto view = boost::json::parse(w.text());
    EXPECT_EQ(boost::json::serialize(view.as_object().at("blocked")),
              R"(["both@example.org","local@example.org","server@example.org"])");
}

TEST(Blocking, BlockOnTheServerOrOnThisDevice) {
    struct Case {
        const char* name;
        bool online;
        std::string refuse;
        std::string notice;
        bool local;
    };
    // The notice tells a refusal from a missing connection. In both of those cases the address
    // goes to the stored list; when the server accepts it, the stored list stays empty.
    const Case cases[] = {
        {"the server blocks it", true, "", "", false},
        {"the server refuses", true, "feature-not-implemented", std::string(noticeNoServerBlocking), true},
        {"offline", false, "", std::string(noticeServerUnreachable), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnFixture f;
        f.prepare = [refuse = c.refuse](FakeStream& s) { s.onSend(ListServer{{}, refuse}); };
        // The dial outcome has to be set before start, which makes the connection attempt.
        if (!c.online) f.nextDial("refused");
        Conn& conn = f.start();
        if (c.online) {
            f.online();
        } else {
            // Waits until the failed dial has been noticed, so that the block request meets a
            // connection known to be down.
            ASSERT_TRUE(eventually([&] { return conn.stateNow() == ConnState::error; }));
        }
        // Spaces and capitals are removed before the address is sent, stored and published, as the
        // checks below show.
        auto notice = conn.blocking().block("  Troll@Example.org ");
        ASSERT_TRUE(notice) << notice.error().message();
        EXPECT_EQ(*notice, c.notice);
        EXPECT_TRUE(conn.blocking().isBlocked("troll@example.org/x"));
        auto stored = f.app->store().Account("acct1");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->Blocked.has_value() && !stored->Blocked->empty(), c.local);
        // block publishes before it returns, so the event can be read at once.
        EXPECT_EQ(blockedEvent(f), std::vector<std::string>{"troll@example.org"});
        // Blocking it again on this device keeps one entry.
        if (c.local) {
            ASSERT_TRUE(conn.blocking().block("troll@example.org"));
            EXPECT_EQ(f.app->store().Account("acct1")->Blocked->size(), 1u);
        }
        EXPECT_EQ(conn.blocking().block("  ").error().message(), "no address given");
        // The count is taken before the empty unblock, to show that a rejected address publishes
        // nothing.
        const std::size_t events = f.tap->of("blocked").size();
        EXPECT_EQ(conn.blocking().unblock("  ").error().message(), "no address given");
        EXPECT_EQ(f.tap->of("blocked").size(), events);
    }
}

TEST(Blocking, BlockWithoutAnAnswerInTime) {
    ConnFixture f;
    f.prepare = [](FakeStream& s) { s.onSend(ConnFixture::answerStartup); };  // silent about blocks
    Conn& c = f.start();
    f.online();
    // The optional tells whether the thread stored a result, the Result inside it whether block
    // succeeded.
    std::optional<Result<std::string>> got;
    // block waits for an answer that doesn't come, so it needs its own thread while this one moves
    // the clock.
    std::thread t([&] { got = c.blocking().block("troll@example.org"); });
    // The request must be waiting on the clock first; an advance made too early would not end it,
    // and join would hang.
    ASSERT_TRUE(f.clock.awaitWaiters(1));
    f.clock.advance(15s);
    // Joining also makes the thread's write to `got` visible here.
    t.join();
    ASSERT_TRUE(got && *got);
    // Silence is not a refusal, so the notice says that the server couldn't be reached, not that
    // it lacks blocking.
    EXPECT_EQ(**got, noticeServerUnreachable);
    EXPECT_TRUE(c.blocking().isBlocked("troll@example.org"));
}

TEST(Blocking, UnblockLocalOnlySendsNothing) {
    Account a = ConnFixture::defaultAccount();
    a.Blocked = std::vector<std::string>{"local@example.org"};
    ConnFixture f(a);
    f.prepare = [](FakeStream& s) { s.onSend(ListServer{{"server@example.org"}, ""}); };
    Conn& c = f.start();
    auto s = f.online();
    // The server's list must be known first, because unblock consults it to decide whether to send
    // a request.
    ASSERT_TRUE(eventually([&] { return c.blocking().isBlocked("server@example.org"); }));
    s->takeSent();
    ASSERT_TRUE(c.blocking().unblock(" LOCAL@example.org"));
    // The address is on the stored list alone, so it is removed without asking the server.
    EXPECT_TRUE(s->takeSent().empty());
    EXPECT_FALSE(c.blocking().isBlocked("local@example.org"));
    // Both a missing list and an empty one pass, since either means that nothing is stored.
    EXPECT_FALSE(f.app->store().Account("acct1")->Blocked.value_or(std::vector<std::string>{}).size());
    ASSERT_TRUE(c.blocking().unblock("server@example.org"));
    auto sent = s->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("<unblock xmlns='urn:xmpp:blocking'><item jid='server@example.org'/></unblock>"),
              std::string::npos);
    // The entry is gone although the scripted server pushed nothing: unblock removes it once its
    // request is accepted.
    EXPECT_TRUE(c.blocking().list().empty());
}

TEST(Blocking, ARefusedUnblockChangesNothing) {
    ConnFixture f;
    // The refusal covers edits, not the fetch, so the entry is there before the unblock is tried.
    f.prepare = [](FakeStream& s) { s.onSend(ListServer{{"server@example.org"}, "not-allowed"}); };
    Conn& c = f.start();
    f.online();
    ASSERT_TRUE(eventually([&] { return c.blocking().isBlocked("server@example.org"); }));
    auto r = c.blocking().unblock("server@example.org");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "server refused request: not-allowed");
    // unblock returns on the error before it edits either list, so the address stays blocked.
    EXPECT_TRUE(c.blocking().isBlocked("server@example.org"));
}

}  // namespace
}  // namespace velkin
