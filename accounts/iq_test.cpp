/*
 * Checks how outside values are escaped, who may answer a request, and how a request on a scripted
 * connection ends. The first tests call the helpers directly, mostly with tables of cases. The
 * IqRequests tests mostly have two sides: a thread blocks in iqWait while the test body reads the
 * request's id from the stream and delivers stanzas as the server would. The body joins the thread
 * before it reads the final outcome, and the fixture's clock decides when a timeout falls due.
 */
#include "accounts/iq.h"

#include <gtest/gtest.h>

#include <set>

#include "accounts/conn_testing.h"
#include "platform/xml.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::ConnFixture;
using testing_support::eventually;
using testing_support::FakeStream;

// What every value written into a stanza goes through (platform/xml_writer.h).
TEST(Esc, ReplacesWhatCouldBreakAStanza) {
    struct Case {
        std::string in, out;
    };
    // Line breaks and tabs become character references because an XML parser would turn them into
    // spaces inside an attribute. Characters XML forbids and bytes that are not UTF-8 become
    // U+FFFD (ef bf bd), while valid multi-byte text passes unchanged. The fifth row gives its
    // length, 4, for three letters and the control byte.
    const Case cases[] = {
        {"a<b & 'c' d", "a&lt;b &amp; &#39;c&#39; d"},
        {"\"q\" >", "&#34;q&#34; &gt;"},
        {"line\nbreak\ttab\rcr", "line&#xA;break&#x9;tab&#xD;cr"},
        {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
        {std::string("nul\x01", 4), "nul\xef\xbf\xbd"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"\xef\xbf\xbe", "\xef\xbf\xbd"},  // U+FFFE
    };
    for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.in), c.out) << c.in;
}

TEST(ReplySender, OnlyTheEntityAskedMayAnswer) {
    struct Case {
        const char* name;
        std::string to, from;
        bool accepted;
    };
    const Case cases[] = {
        {"own server, no from", "", "", true},
        {"own server, own bare jid", "", "alice@example.org", true},
        {"own server, own bare jid in capitals", "", "Alice@Example.ORG", true},
        {"own server, own domain", "", "example.org", true},
        {"own server, own full jid", "", "alice@example.org/phone", false},
        {"own server, a contact", "", "bob@example.org", false},
        {"own server, a contact's full jid", "", "bob@example.org/x", false},
        {"own server, another domain", "", "evil.example", false},
        {"service, that service", "upload.example.org", "upload.example.org", true},
        {"service, in capitals", "upload.example.org", "UPLOAD.example.org", true},
        {"service, no from", "upload.example.org", "", false},
        {"service, the own domain", "upload.example.org", "example.org", false},
        {"service, a contact", "upload.example.org", "bob@example.org", false},
        {"contact's resource, that resource", "bob@example.org/Phone", "bob@example.org/Phone", true},
        {"contact's resource, another case of resource", "bob@example.org/Phone", "bob@example.org/phone", false},
        {"contact's resource, the bare jid", "bob@example.org/Phone", "bob@example.org", false},
        {"own bare jid, no from", "alice@example.org", "", true},
        {"own bare jid, from it", "alice@example.org", "alice@example.org", true},
        {"own bare jid, from the server", "alice@example.org", "example.org", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replyFromExpected(c.to, c.from, "alice@example.org"), c.accepted);
    }
}

TEST(RequestIDs, CarryTheCounterAndARandomPart) {
    std::set<std::string> seen;
    // The counter stays at 7, so only the random part can tell the ids apart. A few repeats among
    // the 50 would be tolerated.
    for (int i = 0; i < 50; ++i) seen.insert(requestID(7));
    EXPECT_GT(seen.size(), 45u);
    for (const auto& id : seen) {
        EXPECT_TRUE(id.starts_with("sk7-"));
        EXPECT_EQ(id.size(), 12u);
    }
}

// A request made on the account, answered (or not) by the scripted server.
struct Asked {
    // Has to be joined before the object goes: destroying a joinable std::thread ends the program.
    std::thread thread;
    std::optional<IQOutcome> outcome;
    std::string id;
};

// Starts iqWait on its own thread and returns once the stanza is on the stream. The result lives
// on the heap because the thread keeps a raw pointer to it, which stays good when the unique_ptr
// is returned.
std::unique_ptr<Asked> ask(Conn& conn, FakeStream& s, std::string to = "", std::string type = "get") {
    auto a = std::make_unique<Asked>();
    const std::size_t before = s.sent().size();
    a->thread = std::thread([&conn, a = a.get(), to, type] {
        a->outcome = conn.iqWait(type, to, "<query xmlns='jabber:iq:version'/>", 15s);
    });
    EXPECT_TRUE(eventually([&] { return s.sent().size() > before; }));
    a->id = ConnFixture::idOf(s.sent().back());
    return a;
}

TEST(IqRequests, AReplyFromTheWrongSenderIsNoReply) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    auto a = ask(c, *s);
    // Clears the request itself, so that the emptiness check below sees only what the forged
    // result provokes.
    s->takeSent();
    // A contact who saw (or guessed) the id answers first: it is an ordinary stray result.
    s->deliver(fmt::format("<iq type='result' id='{}' from='mallory@example.org/x'><query xmlns='jabber:iq:version'>"
                           "<name>forged</name></query></iq>",
                           a->id));
    EXPECT_FALSE(a->outcome);
    EXPECT_TRUE(s->takeSent().empty());  // and nothing answers a result
    // Without a from this one fits, since the request carried no recipient.
    s->deliver(fmt::format("<iq type='result' id='{}'><query xmlns='jabber:iq:version'><name>real</name></query></iq>",
                           a->id));
    a->thread.join();
    ASSERT_TRUE(a->outcome);
    EXPECT_FALSE(a->outcome->error);
    EXPECT_NE(a->outcome->iq.Query.find("real"), std::string::npos);
}

TEST(IqRequests, ServicesAnswerOnlyForThemselves) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    auto a = ask(c, *s, "upload.example.org");
    EXPECT_NE(s->sent().back().find(" to='upload.example.org'"), std::string::npos);
    // This sender and the missing one below would both do for a request to the own server, but
    // this request named a service.
    s->deliver(fmt::format("<iq type='result' id='{}' from='example.org'/>", a->id));
    s->deliver(fmt::format("<iq type='result' id='{}'/>", a->id));
    EXPECT_FALSE(a->outcome);
    s->deliver(fmt::format("<iq type='result' id='{}' from='upload.example.org'/>", a->id));
    a->thread.join();
    EXPECT_TRUE(a->outcome && !a->outcome->error);
}

TEST(IqRequests, ARequestToTheServerHasNoRecipient) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    auto a = ask(c, *s);
    const std::string sent = s->sent().back();
    EXPECT_EQ(sent, fmt::format("<iq type='get' id='{}'><query xmlns='jabber:iq:version'/></iq>", a->id));
    s->deliver(fmt::format("<iq type='result' id='{}' from='example.org'/>", a->id));
    a->thread.join();
}

TEST(IqRequests, EndingsOfARequest) {
    struct Case {
        const char* name;
        std::string reply;  // "" for none; {id} is the request's id
        // Used where reply is empty: makes the request end by the clock or by the stream.
        std::function<void(ConnFixture&, FakeStream&)> instead;
        std::string error;  // "" for success
        // True where the refusal itself is handed back in the outcome, seen by its non-empty ID.
        bool iqBack;
    };
    const Case cases[] = {
        {"refused", "<iq type='error' id='{id}'><error type='cancel'><item-not-found "
                    "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
         nullptr, "server refused request: item-not-found", true},
        {"refused without a condition", "<iq type='error' id='{id}'/>", nullptr, "server refused request: ", true},
        {"no answer", "",
         [](ConnFixture& f, FakeStream&) {
             // The wait must be registered on the clock before the clock moves; advancing 15s then
             // reaches exactly the timeout that ask passes.
             ASSERT_TRUE(f.clock.awaitWaiters(1));
             f.clock.advance(15s);
         },
         "timed out waiting for server", false},
        {"session lost", "", [](ConnFixture&, FakeStream& s) { s.fail("EOF"); }, "connection lost", false},
        {"answered as a discovery record", "<iq type='result' id='{id}'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>",
         nullptr, "unexpected reply", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnFixture f;
        Conn& conn = f.start();
        auto s = f.online();
        auto a = ask(conn, *s);
        if (!c.reply.empty()) {
            std::string reply = c.reply;
            reply.replace(reply.find("{id}"), 4, a->id);
            s->deliver(reply);
        } else {
            c.instead(f, *s);
        }
        a->thread.join();
        ASSERT_TRUE(a->outcome);
        ASSERT_TRUE(a->outcome->error);
        EXPECT_EQ(a->outcome->error->message(), c.error);
        EXPECT_EQ(a->outcome->iq.ID.empty(), !c.iqBack);
        // Whatever the ending, the request has left the table.
        EXPECT_EQ(conn.pendingCount(), 0u);
    }
}

TEST(IqRequests, NotConnectedBeforeAndBetweenSessions) {
    ConnFixture f;
    // The first dial fails, so the connection reaches the error state without having had a
    // session.
    f.nextDial("refused");
    Conn& c = f.start();
    ASSERT_TRUE(eventually([&] { return c.stateNow() == ConnState::error; }));
    IQOutcome r = c.iqWait("get", "", "<ping xmlns='urn:xmpp:ping'/>", 15s);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "account is not connected");
    EXPECT_EQ(c.pendingCount(), 0u);
    EXPECT_EQ(c.raw("<presence/>").error().message(), "account is not connected");
}

TEST(IqRequests, ConcurrentRequestsEachGetTheirOwnReply) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    s->takeSent();
    // Sized up front: each thread writes only its own slot, so the vector needs no lock and never
    // reallocates.
    std::vector<std::optional<IQOutcome>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] {
            got[i] = c.iqWait("get", "", fmt::format("<query xmlns='urn:test' n='{}'/>", i), 15s);
        });
    }
    ASSERT_TRUE(eventually([&] { return s->sent().size() == got.size(); }));
    std::set<std::string> ids;
    for (const auto& text : s->sent()) {
        const std::string id = ConnFixture::idOf(text);
        ids.insert(id);
        // One character is enough, as the eight requests are numbered 0 to 7. The search cannot
        // stop at the xmlns attribute, whose name ends in s.
        const std::string n = text.substr(text.find("n='") + 3, 1);
        s->deliver(fmt::format("<iq type='result' id='{}'><query xmlns='urn:test' n='{}'/></iq>", id, n));
        // The same id again: dropped, and the receive task does not block on it.
        s->deliver(fmt::format("<iq type='result' id='{}'><query xmlns='urn:test' n='dup'/></iq>", id));
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ids.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i] && !got[i]->error);
        // The reply with n='3' must land in slot 3; a mixed-up id or the n='dup' repeat would show
        // here.
        EXPECT_NE(got[i]->iq.Query.find(fmt::format("n='{}'", i)), std::string::npos) << got[i]->iq.Query;
    }
}

}  // namespace
}  // namespace velkin
