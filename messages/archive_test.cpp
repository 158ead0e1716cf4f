#include "messages/archive.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "accounts/conn_testing.h"
#include "platform/files.h"
#include "xmpp/namespaces.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::ConnFixture;
using testing_support::eventually;
using testing_support::FakeStream;
using testing_support::str;

constexpr std::string_view room = "ops@muc.example.org";

// The attribute value after `name='` in a stanza we wrote.
std::string attrIn(const std::string& stanza, std::string_view name) {
    const std::string key = std::string(name) + "='";
    auto at = stanza.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return stanza.substr(at, stanza.find('\'', at) - at);
}

// An archive result for query `q` (a placeholder the server fills in) as a server would send it.
std::string result(std::string_view outerFrom, std::string_view queryID, std::string_view id, std::string_view inner,
                   std::string_view stamp = "2026-03-01T09:00:00Z") {
    const std::string from = outerFrom.empty() ? std::string() : fmt::format(" from='{}'", outerFrom);
    return fmt::format(
        "<message{} to='alice@example.org/velkin'><result xmlns='urn:xmpp:mam:2' queryid='{}' id='{}'>"
        "<forwarded xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' stamp='{}'/>{}</forwarded>"
        "</result></message>",
        from, queryID, id, stamp, inner);
}

// An online account whose scripted server answers each archive query with the stanzas a test
// gives (the text "{q}" in them becomes the query's id), then closes the query.
struct ArchiveAccount {
    // `position`: the archive position file an earlier run left, if any.
    explicit ArchiveAccount(std::string_view position = {}) {
        if (!position.empty()) {
            const auto file = ArchivePosition::fileFor(f.app->dirPath, "acct1");
            EXPECT_TRUE(makeDirs(file.parent_path()));
            EXPECT_TRUE(writeFile(file, position));
        }
        f.prepare = [this](FakeStream& s) {
            s.onSend([this](FakeStream& stream, const std::string& text) {
                ConnFixture::answerStartup(stream, text);
                if (text.find("disco#info") != std::string::npos && text.find("to='ops@muc.example.org'") != std::string::npos) {
                    stream.push(fmt::format("<iq type='result' id='{}' from='ops@muc.example.org'><query "
                                            "xmlns='http://jabber.org/protocol/disco#info'><feature var='urn:xmpp:mam:2'/>"
                                            "</query></iq>",
                                            ConnFixture::idOf(text)));
                    return;
                }
                // Asked only once a test answers the account's discovery itself.
                if (text.find("disco#info") != std::string::npos && text.find("to='alice@example.org'") != std::string::npos) {
                    stream.push(fmt::format("<iq type='result' id='{}' from='alice@example.org'><query "
                                            "xmlns='http://jabber.org/protocol/disco#info'><feature var='urn:xmpp:mam:2'/>"
                                            "</query></iq>",
                                            ConnFixture::idOf(text)));
                    return;
                }
                if (text.find("disco#info") != std::string::npos && text.find("to='example.org'") != std::string::npos) {
                    stream.push(fmt::format("<iq type='result' id='{}' from='example.org'><query "
                                            "xmlns='http://jabber.org/protocol/disco#info'/></iq>",
                                            ConnFixture::idOf(text)));
                    return;
                }
                if (text.find("urn:xmpp:mam:2") == std::string::npos || text.find("queryid=") == std::string::npos)
                    return;
                std::vector<std::string> replies;
                {
                    std::lock_guard lock(mu);
                    replies = answers;
                    queries.push_back(text);
                }
                const std::string q = attrIn(text, "queryid");
                for (std::string r : replies) {
                    for (std::size_t at; (at = r.find("{q}")) != std::string::npos;) r.replace(at, 3, q);
                    stream.push(r);
                }
                const std::string to = attrIn(text, "to");
                stream.push(fmt::format("<iq type='result' id='{}'{}><fin xmlns='urn:xmpp:mam:2' complete='{}'>"
                                        "<set xmlns='http://jabber.org/protocol/rsm'><last>L</last></set></fin></iq>",
                                        ConnFixture::idOf(text), to.empty() ? "" : " from='" + to + "'",
                                        complete.load() ? "true" : "false"));
            });
        };
        f.start();
        stream = f.online();
        conn().rooms().join(std::string(room), "alice", "");
        f.tap->forget();
    }
    Conn& conn() { return f.conn(); }
    Archive& archive() { return f.conn().archive(); }
    // Ends the catch-up's pause under way: the clock moves only once the pause has begun (moved
    // before, the pause would count from the later time and wait on).
    void endPause(std::chrono::seconds d) {
        ASSERT_TRUE(eventually([&] { return archive().pausing() > 0; })) << "no pause under way";
        f.clock.advance(d);
    }
    void answer(std::vector<std::string> stanzas) {
        std::lock_guard lock(mu);
        answers = std::move(stanzas);
    }
    std::size_t count(std::string_view jid) {
        auto msgs = conn().conversations().messages(jid);
        return msgs ? msgs->size() : 0;
    }

    ConnFixture f;
    std::shared_ptr<FakeStream> stream;
    std::mutex mu;
    std::vector<std::string> answers;
    std::vector<std::string> queries;
    std::atomic<bool> complete{true};
};

TEST(ArchiveQuery, TheStanzaAsked) {
    struct Case {
        const char* name;
        MamRequest request;
        std::string want;
    };
    MamRequest catchUp;
    catchUp.start = Time::date(2026, 3, 1, 11, 20, 30, 500'000'000, 3600);
    MamRequest earlier;
    earlier.with = "bob@example.org";
    earlier.end = Time::date(2026, 3, 1, 10, 0, 0);
    earlier.max = 50;
    earlier.last = LastPage::yes;
    earlier.after = "ignored";
    MamRequest next;
    next.after = "id<1>";
    const std::string form =
        "<x xmlns='jabber:x:data' type='submit'><field var='FORM_TYPE' type='hidden'><value>urn:xmpp:mam:2</value></field>";
    const Case cases[] = {
        {"catch-up from a local time, fraction dropped", catchUp,
         form + "<field var='start'><value>2026-03-01T10:20:30Z</value></field></x>"
                "<set xmlns='http://jabber.org/protocol/rsm'><max>100</max></set>"},
        {"the last page before a time with one contact", earlier,
         form + "<field var='with'><value>bob@example.org</value></field>"
                "<field var='end'><value>2026-03-01T10:00:00Z</value></field></x>"
                "<set xmlns='http://jabber.org/protocol/rsm'><max>50</max><before/></set>"},
        {"the next page, its id escaped", next,
         form + "</x><set xmlns='http://jabber.org/protocol/rsm'><max>100</max><after>id&lt;1&gt;</after></set>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mamQueryXML("q7", c.request), "<query xmlns='urn:xmpp:mam:2' queryid='q7'>" + c.want + "</query>");
    }
}

TEST(ArchiveQuery, TheAnswerAndTheStamps) {
    EXPECT_TRUE(readFin("<fin xmlns='urn:xmpp:mam:2' complete='true'><set xmlns='http://jabber.org/protocol/rsm'>"
                        "<last>abc</last></set></fin>")
                    .complete);
    const MamFin partial = readFin("<fin xmlns='urn:xmpp:mam:2' complete='TRUE'><set><last>abc</last></set></fin>");
    EXPECT_FALSE(partial.complete) << "only exactly true completes";
    EXPECT_EQ(partial.last, "abc");
    EXPECT_TRUE(readFin("").last.empty());

    const Time now = Time::date(2026, 3, 1, 10, 20, 30);
    EXPECT_EQ(archiveStamp("2026-03-01T09:00:00.250Z", now), Time::date(2026, 3, 1, 9, 0, 0, 250'000'000));
    EXPECT_EQ(archiveStamp("yesterday", now), now.add(-1s));
    EXPECT_EQ(archiveStamp("", now), now.add(-1s));
}

TEST(ArchiveQuery, AForwardedMessageKeepsItsExtensions) {
    xmpp::XMLElement wrapper;
    wrapper.XMLName = {std::string(xmpp::ns::mam), "result"};
    // The forwarding namespace is declared on the stanza, as a prefix the inner text uses.
    wrapper.Scope = {{"fw", std::string(xmpp::ns::forward)}};
    wrapper.InnerXML =
        "<fw:forwarded><delay xmlns='urn:xmpp:delay' stamp='2026-03-01T09:00:00Z'/>"
        "<message xmlns='jabber:client' from='bob@example.org/phone' to='alice@example.org' type='chat' id='m1'>"
        "<body>hi &amp; bye</body><origin-id xmlns='urn:xmpp:sid:0' id='o1'/>"
        "<markable xmlns='urn:xmpp:chat-markers:0'/></message></fw:forwarded>";
    auto fwd = decodeForwarded(wrapper);
    ASSERT_TRUE(fwd) << fwd.error().message();
    EXPECT_EQ(fwd->stamp, "2026-03-01T09:00:00Z");
    EXPECT_EQ(fwd->from, "bob@example.org/phone");
    EXPECT_EQ(fwd->to, "alice@example.org");
    EXPECT_EQ(fwd->type, "chat");
    EXPECT_EQ(fwd->id, "m1");
    EXPECT_EQ(fwd->body, "hi & bye");
    EXPECT_EQ(fwd->originID, "o1");
    ASSERT_EQ(fwd->other.size(), 1u);
    EXPECT_EQ(fwd->other[0].XMLName.local, "markable");

    wrapper.InnerXML = "<fw:forwarded><delay xmlns='urn:xmpp:delay' stamp='x'/></fw:forwarded>";
    EXPECT_FALSE(decodeForwarded(wrapper)) << "nothing forwarded";
}

// Which archive results become messages, and where: a result is taken only for a query this
// connection has out and only from the archive asked; a room's archive speaks only for the room.
TEST(ArchiveResults, OnlyFromTheArchiveAsked) {
    const std::string chat =
        "<message xmlns='jabber:client' from='bob@example.org/phone' to='alice@example.org' type='chat' id='c1'>"
        "<body>from the archive</body></message>";
    const std::string own =
        "<message xmlns='jabber:client' from='Alice@Example.org/laptop' to='bob@example.org' type='chat' id='c2'>"
        "<body>sent elsewhere</body></message>";
    const std::string inRoom =
        "<message xmlns='jabber:client' from='ops@muc.example.org/carol' type='groupchat' id='g1'>"
        "<body>room line</body></message>";
    const std::string chatInRoomArchive =
        "<message xmlns='jabber:client' from='bob@example.org/phone' to='alice@example.org' type='chat' id='c3'>"
        "<body>smuggled</body></message>";
    const std::string occupantChat =
        "<message xmlns='jabber:client' from='ops@muc.example.org/carol' type='chat' id='c4'>"
        "<body>smuggled</body></message>";
    const std::string otherRoom =
        "<message xmlns='jabber:client' from='dev@muc.example.org/carol' type='groupchat' id='g2'>"
        "<body>smuggled</body></message>";
    struct Case {
        const char* name;
        std::string archive;  // the query's target; empty: the own archive
        std::string stanza;
        std::string conv;  // where a message must land; empty: nowhere
        bool out = false;
    };
    const Case cases[] = {
        {"own archive, from the own server", "", result("", "{q}", "A1", chat), "bob@example.org"},
        {"own archive, from the own bare JID", "", result("alice@example.org", "{q}", "A1", chat), "bob@example.org"},
        {"own archive, a message sent from another device", "", result("", "{q}", "A2", own), "bob@example.org", true},
        {"own archive, but from a contact", "", result("bob@example.org", "{q}", "A1", chat), ""},
        {"own archive, but from an own full JID", "", result("alice@example.org/evil", "{q}", "A1", chat), ""},
        {"a query id nobody asked with", "", result("", "q999999", "A1", chat), ""},
        {"own archive query answered by a room", "", result("ops@muc.example.org", "{q}", "A1", chat), ""},
        {"room archive, from the room", std::string(room), result("ops@muc.example.org", "{q}", "R1", inRoom),
         std::string(room)},
        {"room archive answered by the own server", std::string(room), result("", "{q}", "R1", inRoom), ""},
        {"room archive carrying a one-to-one message", std::string(room),
         result("ops@muc.example.org", "{q}", "R2", chatInRoomArchive), ""},
        {"room archive carrying an occupant's private message", std::string(room),
         result("ops@muc.example.org", "{q}", "R3", occupantChat), ""},
        {"room archive carrying another room's line", std::string(room),
         result("ops@muc.example.org", "{q}", "R4", otherRoom), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveAccount a;
        a.answer({c.stanza});
        MamRequest request;
        auto done = a.archive().query(c.archive, request);
        EXPECT_FALSE(done.error) << done.error->message();
        EXPECT_TRUE(done.complete);
        auto messages = a.f.tap->of("message");
        if (c.conv.empty()) {
            EXPECT_TRUE(messages.empty());
            EXPECT_EQ(a.count("bob@example.org"), 0u);
            EXPECT_EQ(a.count(room), 0u);
            EXPECT_EQ(a.count("dev@muc.example.org"), 0u);
            EXPECT_EQ(a.count("ops@muc.example.org/carol"), 0u);
            continue;
        }
        ASSERT_EQ(messages.size(), 1u);
        const auto& d = messages[0].data;
        EXPECT_EQ(str(d, "jid"), c.conv);
        const auto& m = d.at("msg");
        EXPECT_EQ(m.at("out").as_bool(), c.out);
        EXPECT_EQ(str(m, "from"), c.out ? "Me" : (c.conv == room ? "carol" : "bob"));
        EXPECT_FALSE(str(m, "id").empty()) << "the archive id names the copy";
        EXPECT_EQ(str(m, "ts"), "2026-03-01T09:00:00Z");
        EXPECT_EQ(m.at("history").as_bool(), c.conv == room) << "only a room's copies are history";
    }
}

TEST(ArchiveResults, NothingAfterTheQueryEnded) {
    ArchiveAccount a;
    MamRequest request;
    ASSERT_FALSE(a.archive().query("", request).error);
    ASSERT_EQ(a.queries.size(), 1u);
    const std::string q = attrIn(a.queries[0], "queryid");
    ASSERT_FALSE(q.empty());
    a.stream->deliver(result("", q, "A1",
                             "<message xmlns='jabber:client' from='bob@example.org/phone' type='chat' id='c1'>"
                             "<body>late</body></message>"));
    EXPECT_TRUE(a.f.tap->of("message").empty());
    EXPECT_EQ(a.count("bob@example.org"), 0u);
}

TEST(ArchiveResults, TheSameCopyTwiceIsKeptOnce) {
    ArchiveAccount a;
    const std::string copy = result("", "{q}", "A1",
                                    "<message xmlns='jabber:client' from='bob@example.org/phone' type='chat' id='c1'>"
                                    "<body>once</body></message>");
    a.answer({copy, copy});
    ASSERT_FALSE(a.archive().query("", MamRequest{}).error);
    ASSERT_FALSE(a.archive().query("", MamRequest{}).error);
    EXPECT_EQ(a.count("bob@example.org"), 1u);
}

// Older messages fetched because the user scrolls back are shown where their time puts them
// but count as nothing new: no unread, no receipt, no invitation. A copy the catch-up brings
// (missed while away) is new.
TEST(ArchiveResults, ScrolledBackCopiesCountAsNothingNew) {
    ArchiveAccount a;
    auto sentReceipts = [&] {
        std::size_t n = 0;
        for (const auto& x : a.stream->takeSent()) n += x.find("<received xmlns='urn:xmpp:receipts'") != std::string::npos;
        return n;
    };
    a.stream->takeSent();
    a.answer({result("", "{q}", "A1",
                     "<message xmlns='jabber:client' from='bob@example.org/phone' type='chat' id='c1'>"
                     "<body>said last week</body><request xmlns='urn:xmpp:receipts'/>"
                     "<markable xmlns='urn:xmpp:chat-markers:0'/></message>"),
              result("", "{q}", "A2",
                     "<message xmlns='jabber:client' from='carol@example.org/x' id='i1'>"
                     "<x xmlns='jabber:x:conference' jid='old@muc.example.org'/></message>")});
    ASSERT_FALSE(a.archive().query("", MamRequest{}, Backlog::yes).error);
    auto conv = a.conn().conversations().copy("bob@example.org");
    ASSERT_TRUE(conv);
    ASSERT_EQ(conv->Msgs.size(), 1u);
    EXPECT_TRUE(conv->Msgs.front().History);
    EXPECT_FALSE(conv->Msgs.front().Markable);
    EXPECT_EQ(conv->Unread, 0);
    EXPECT_EQ(sentReceipts(), 0u);
    EXPECT_TRUE(a.f.tap->of("invite").empty());

    a.answer({result("", "{q}", "A3",
                     "<message xmlns='jabber:client' from='bob@example.org/phone' type='chat' id='c2'>"
                     "<body>said while away</body><request xmlns='urn:xmpp:receipts'/></message>")});
    ASSERT_FALSE(a.archive().query("", MamRequest{}).error);
    conv = a.conn().conversations().copy("bob@example.org");
    ASSERT_EQ(conv->Msgs.size(), 2u);
    EXPECT_FALSE(conv->Msgs.back().History);
    EXPECT_EQ(conv->Unread, 1);
    EXPECT_EQ(sentReceipts(), 1u);
}

// After a restart the catch-up brings copies of messages saved before it. Those the saved
// history knows by archive id or origin id, however far back, are not kept, stored, counted
// or answered again; the others are new.
TEST(ArchiveResults, CopiesOfSavedMessagesAreKnown) {
    ArchiveAccount a;
    ASSERT_TRUE(a.f.app->hist->SetupPlain());
    auto saved = [&](std::string body, int minute, std::string id, std::string originID) {
        Msg m;
        m.UID = fmt::format("{:016x}", minute + 1);
        m.From = "bob";
        m.FromJID = "bob@example.org/phone";
        m.Body = std::move(body);
        m.TS = Time::date(2026, 2, 1, 9, 0, 0).add(std::chrono::minutes(minute));
        m.ID = std::move(id);
        m.OID = std::move(originID);
        a.f.app->hist->Append("acct1", "bob@example.org", "chat", "bob", m);
    };
    saved("by archive id", 0, "A1", "");
    saved("by origin id", 1, "", "o2");
    // More than the live window after them, so only the saved history can tell.
    for (int i = 0; i < 150; ++i) saved(fmt::format("later {}", i), 10 + i, fmt::format("S{}", i), "");
    a.conn().conversations().open("bob@example.org");
    a.stream->takeSent();

    auto copy = [](std::string_view archiveID, std::string_view body, std::string_view originID) {
        return result("", "{q}", archiveID,
                      fmt::format("<message xmlns='jabber:client' from='bob@example.org/phone' type='chat' id='c-{}'>"
                                  "<body>{}</body><request xmlns='urn:xmpp:receipts'/>{}</message>",
                                  archiveID, body,
                                  originID.empty() ? std::string()
                                                   : fmt::format("<origin-id xmlns='urn:xmpp:sid:0' id='{}'/>", originID)));
    };
    a.answer({copy("A1", "by archive id", ""), copy("A9", "by origin id", "o2"), copy("A10", "new one", "o10")});
    ASSERT_FALSE(a.archive().query("", MamRequest{}).error);

    auto conv = a.conn().conversations().copy("bob@example.org");
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->Msgs.size(), 153u);
    EXPECT_EQ(conv->Msgs.back().Body, "new one");
    EXPECT_EQ(conv->Unread, 1);
    std::size_t receipts = 0;
    for (const auto& x : a.stream->takeSent()) receipts += x.find("<received xmlns='urn:xmpp:receipts'") != std::string::npos;
    EXPECT_EQ(receipts, 1u) << "only the new message is answered";
    EXPECT_EQ(a.f.app->hist->All("acct1", "bob@example.org").size(), 153u);
    std::size_t events = 0;
    for (const auto& e : a.f.tap->of("message")) events += str(e.data.at("msg"), "body") != "new one";
    EXPECT_EQ(events, 0u);
}

// After a restart without saved history, archive copies no newer than the chat's kept read
// position were read before: shown, but neither unread nor answered again.
TEST(ArchiveResults, CopiesOlderThanTheReadPositionWereRead) {
    // The read position has fractions of a second; archive stamps have whole seconds.
    ArchiveAccount a(R"({"rooms":{},"read":{"bob@example.org":"2026-03-01T09:00:00.400Z"}})");
    a.stream->takeSent();
    auto copy = [](std::string_view archiveID, std::string_view stamp) {
        return result("", "{q}", archiveID,
                      fmt::format("<message xmlns='jabber:client' from='bob@example.org/phone' type='chat' id='c-{}'>"
                                  "<body>{}</body><request xmlns='urn:xmpp:receipts'/>"
                                  "<markable xmlns='urn:xmpp:chat-markers:0'/></message>",
                                  archiveID, archiveID),
                      stamp);
    };
    a.answer({copy("A1", "2026-03-01T08:59:00Z"), copy("A2", "2026-03-01T09:00:00Z"), copy("A3", "2026-03-01T09:01:00Z")});
    ASSERT_FALSE(a.archive().query("", MamRequest{}).error);
    auto conv = a.conn().conversations().copy("bob@example.org");
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->Msgs.size(), 3u);
    EXPECT_EQ(conv->Unread, 1) << "the one after the read position; the one in its second was read with it";
    std::size_t receipts = 0;
    for (const auto& x : a.stream->takeSent()) {
        const bool answered = x.find("<received xmlns='urn:xmpp:receipts'") != std::string::npos;
        const bool known = x.find("id='c-A1'") != std::string::npos;
        receipts += answered ? (known ? 100 : 1) : 0;
    }
    EXPECT_EQ(receipts, 1u) << "only what was not read is answered";

    // Marking the chat read moves the kept position to its newest message.
    a.conn().conversations().markRead("bob@example.org");
    EXPECT_EQ(a.conn().archive().readUpTo("bob@example.org"), Time::date(2026, 3, 1, 9, 1, 0));
}

// The newest page that fills a chat restored with nothing saved: shown, by time, never
// answered, and unread only where it came after what was read here: after the read position
// (a copy in its second is the one read last), or, in a chat never read here, after the
// account's first login here; before that login, or with no such moment known, none of it.
TEST(ArchiveResults, ARestoredPageIsUnreadOnlyAfterWhatWasRead) {
    struct Case {
        const char* name;
        const char* position;
        int unread;
    };
    const Case cases[] = {
        {"read up to a fraction into 09:00:00",
         R"({"own":"A0","rooms":{},"read":{"bob@example.org":"2026-03-01T09:00:00.400Z"}})", 1},
        {"never read, first login at 09:00:30", R"({"rooms":{},"ownFrom":"2026-03-01T09:00:30Z"})", 1},
        {"never read, first login at 08:00:00", R"({"rooms":{},"ownFrom":"2026-03-01T08:00:00Z"})", 3},
        {"never read, no first login known", R"({"own":"A0","rooms":{}})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveAccount a(c.position);
        a.stream->takeSent();
        auto copy = [](std::string_view archiveID, std::string_view stamp) {
            return result("", "{q}", archiveID,
                          fmt::format("<message xmlns='jabber:client' from='bob@example.org/phone' type='chat' id='c-{}'>"
                                      "<body>{}</body><request xmlns='urn:xmpp:receipts'/></message>",
                                      archiveID, archiveID),
                          stamp);
        };
        a.answer({copy("A3", "2026-03-01T09:01:00Z"), copy("A1", "2026-03-01T08:59:00Z"),
                  copy("A2", "2026-03-01T09:00:00Z")});
        ASSERT_FALSE(a.archive().query("", MamRequest{}, Backlog::restored).error);
        auto conv = a.conn().conversations().copy("bob@example.org");
        ASSERT_TRUE(conv);
        std::vector<std::string> bodies;
        for (const Msg& m : conv->Msgs) {
            bodies.push_back(m.Body);
            EXPECT_TRUE(m.History) << m.Body;
        }
        EXPECT_EQ(bodies, (std::vector<std::string>{"A1", "A2", "A3"}));
        EXPECT_EQ(conv->Unread, c.unread);
        for (const auto& x : a.stream->takeSent()) {
            EXPECT_EQ(x.find("<received xmlns='urn:xmpp:receipts'"), std::string::npos) << x;
        }
    }
}

// A first start (no last-seen time) reads no own archive, but catches up the joined rooms, a
// room without messages 24 hours back.
TEST(CatchUp, AFirstStartReadsOnlyTheRooms) {
    ArchiveAccount a;
    a.stream->deliver("<presence from='ops@muc.example.org/alice'><x xmlns='http://jabber.org/protocol/muc#user'>"
                      "<item affiliation='member' role='participant'/><status code='110'/></x></presence>");
    ASSERT_TRUE(a.conn().conversations().copy(room)->Joined);
    a.stream->answerOwnDisco = false;
    a.complete = false;  // the room's archive would go on, page after page
    a.endPause(6s);
    auto checked = a.f.tap->waitFor("account", [](const auto& d) { return d.as_object().contains("mam"); });
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->data.at("mam").as_bool()) << "the archive is named on the account's own address";
    EXPECT_TRUE(a.queries.empty()) << "no own archive without a last-seen time";
    a.endPause(1s);  // the pause before each room
    // Page after page until the archive is complete, a batch's worth of pages, then a pause.
    const std::size_t pages = Archive::catchUpBound / 100;
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(a.mu);
            return a.queries.size() == pages;
        },
        60s));
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(a.mu);
        EXPECT_EQ(a.queries.size(), pages) << "a batch ends with a pause";
    }
    // After the pause the catch-up goes on where it stopped: nothing past the batch is skipped
    // (and this time the archive is complete, so nothing is still asking when the test ends).
    a.complete = true;
    a.endPause(2s);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(a.mu);
        return a.queries.size() > pages;
    }));
    std::lock_guard lock(a.mu);
    EXPECT_NE(a.queries[pages].find("<after>L</after>"), std::string::npos) << a.queries[pages];
    for (const auto& q : a.queries) {
        EXPECT_NE(q.find("to='ops@muc.example.org'"), std::string::npos) << q;
    }
    EXPECT_NE(a.queries[0].find("<field var='start'><value>2026-02-28T10:20:36Z</value></field>"), std::string::npos);
    EXPECT_EQ(a.queries[0].find("<after>"), std::string::npos);
    EXPECT_NE(a.queries[1].find("<after>L</after>"), std::string::npos) << "the next page follows the last";
}

// With a position kept from an earlier run, the own archive is read after it (no last-seen
// time needed); each page's last id, then each live message's archive id, becomes the new
// position, written to the data folder.
TEST(CatchUp, FromTheKeptPosition) {
    ArchiveAccount a(R"({"own":"P1","rooms":{}})");
    const auto file = ArchivePosition::fileFor(a.f.app->dirPath, "acct1");
    a.stream->answerOwnDisco = false;
    a.answer({result("", "{q}", "A5",
                     "<message xmlns='jabber:client' from='bob@example.org/phone' type='chat' id='c5'>"
                     "<body>missed</body></message>")});
    a.endPause(6s);
    ASSERT_TRUE(eventually([&] { return readFile(file).value_or("") == R"({"own":"L","rooms":{}})"; }))
        << "the page's last id is the new position";
    {
        std::lock_guard lock(a.mu);
        ASSERT_EQ(a.queries.size(), 1u);
        EXPECT_NE(a.queries[0].find("<after>P1</after>"), std::string::npos) << a.queries[0];
        EXPECT_EQ(a.queries[0].find("var='start'"), std::string::npos) << a.queries[0];
    }
    EXPECT_EQ(a.count("bob@example.org"), 1u);

    // Caught up: a live message's archive id moves the position, written a second later.
    ASSERT_TRUE(eventually([&] { return a.archive().caughtUp(""); }));
    a.f.clock.advance(1s);
    a.stream->deliver("<message from='bob@example.org/phone' type='chat' id='c6'><body>live</body>"
                      "<stanza-id xmlns='urn:xmpp:sid:0' by='alice@example.org' id='LIVE1'/></message>");
    EXPECT_EQ(readFile(file).value_or(""), R"({"own":"LIVE1","rooms":{}})");
}

// Without saved history nothing is kept of a chat after it closes: opening it (again) fills it
// While the history is locked, what comes in is only held in memory: no position moves past it,
// so after a kill the archive is asked for it again. Unlocking reads the archive again after
// the position, and from then on the position moves.
TEST(CatchUp, ThePositionWaitsWhileTheHistoryIsLocked) {
    ArchiveAccount a(R"({"own":"P1","rooms":{}})");
    const auto file = ArchivePosition::fileFor(a.f.app->dirPath, "acct1");
    ASSERT_TRUE(a.f.app->hist->Setup("a passphrase of some length", Remembering::notAllowed));
    a.f.app->hist->Lock();
    a.stream->answerOwnDisco = false;
    a.answer({result("", "{q}", "A5",
                     "<message xmlns='jabber:client' from='bob@example.org/phone' type='chat' id='c5'>"
                     "<body>missed</body></message>")});
    a.endPause(6s);
    ASSERT_TRUE(eventually([&] { return a.count("bob@example.org") == 1; }));
    a.f.clock.advance(1s);
    a.stream->deliver("<message from='bob@example.org/phone' type='chat' id='c6'><body>live</body>"
                      "<stanza-id xmlns='urn:xmpp:sid:0' by='alice@example.org' id='LIVE1'/></message>");
    a.f.clock.advance(1s);
    a.stream->deliver("<message from='bob@example.org/phone' type='chat' id='c7'><body>live again</body>"
                      "<stanza-id xmlns='urn:xmpp:sid:0' by='alice@example.org' id='LIVE2'/></message>");
    EXPECT_EQ(readFile(file).value_or(R"({"own":"P1","rooms":{}})"), R"({"own":"P1","rooms":{}})")
        << "nothing held in memory only may move the position";

    const std::string passphrase[] = {"a passphrase of some length"};
    ASSERT_TRUE(a.f.app->unlockHistory(passphrase));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(a.mu);
        return a.queries.size() == 2;
    }));
    {
        std::lock_guard lock(a.mu);
        EXPECT_NE(a.queries[1].find("<after>P1</after>"), std::string::npos) << a.queries[1];
    }
    ASSERT_TRUE(eventually([&] { return readFile(file).value_or("") == R"({"own":"L","rooms":{}})"; }))
        << "read again after unlocking, the position moves on";
    EXPECT_EQ(a.count("bob@example.org"), 3u) << "the copy read again is not shown twice";
}

// from the server's archive, the way earlier messages are loaded.
TEST(LoadEarlier, AChatOpenedWithoutSavedHistoryComesFromTheArchive) {
    ArchiveAccount a;
    a.stream->answerOwnDisco = false;
    a.endPause(6s);
    ASSERT_TRUE(a.f.tap->waitFor("account", [](const auto& d) {
        return d.as_object().contains("mam") && d.as_object().at("mam").as_bool();
    }));
    a.answer({result("", "{q}", "A1",
                     "<message xmlns='jabber:client' from='bob@example.org/phone' type='chat' id='c1'>"
                     "<body>said before the close</body></message>")});
    auto withBob = [&] {
        std::lock_guard lock(a.mu);
        return std::count_if(a.queries.begin(), a.queries.end(), [](const std::string& q) {
            return q.find("<value>bob@example.org</value>") != std::string::npos;
        });
    };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        a.conn().conversations().open("bob@example.org");
        ASSERT_TRUE(eventually([&] { return a.count("bob@example.org") == 1; }));
        EXPECT_EQ(withBob(), round);
        auto conv = a.conn().conversations().copy("bob@example.org");
        EXPECT_EQ(conv->Msgs.front().Body, "said before the close");
        EXPECT_TRUE(conv->Msgs.front().History);
        EXPECT_EQ(conv->Unread, 0);
        a.conn().conversations().close("bob@example.org");
    }
    // An open chat is not asked again, and with saved history the chat shows what is saved.
    ASSERT_TRUE(a.f.app->hist->SetupPlain());
    a.conn().conversations().open("carol@example.org");
    a.conn().conversations().open("carol@example.org");
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(a.mu);
    for (const auto& q : a.queries) EXPECT_EQ(q.find("carol@example.org"), std::string::npos) << q;
}

TEST(LoadEarlier, SavedHistoryFirstThenTheArchive) {
    ArchiveAccount a;
    ASSERT_TRUE(a.f.app->hist->SetupPlain());
    ASSERT_EQ(a.archive().loadEarlier("bob@example.org").error().message(), "no such conversation");
    a.conn().conversations().open("bob@example.org");
    // Saved while the chat was not looking: older than anything on screen.
    for (int i = 0; i < 3; ++i) {
        Msg m;
        m.UID = fmt::format("{:016x}", i + 1);
        m.From = "bob";
        m.FromJID = "bob@example.org/phone";
        m.Body = fmt::format("old {}", i);
        m.TS = Time::date(2026, 2, 1, 9, i, 0);
        a.f.app->hist->Append("acct1", "bob@example.org", "chat", "bob", m);
    }
    auto first = a.archive().loadEarlier("Bob@Example.org");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->added, 3u);
    EXPECT_TRUE(first->more);
    auto msgs = a.conn().conversations().messages("bob@example.org");
    ASSERT_EQ(msgs->size(), 3u);
    EXPECT_EQ(msgs->front().Body, "old 0");
    EXPECT_TRUE(a.f.tap->waitFor("conv-msgs", [](const auto& d) { return str(d, "jid") == "bob@example.org"; }));
    EXPECT_TRUE(a.queries.empty()) << "the server is not asked while history has more";

    // Nothing older saved, and the server has not said it keeps an archive.
    auto second = a.archive().loadEarlier("bob@example.org");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "your server doesn't keep a message archive, and there is nothing older saved here");

    // A room keeps its own archive: asked for the last page before the oldest message.
    a.answer({result("ops@muc.example.org", "{q}", "R1",
                     "<message xmlns='jabber:client' from='ops@muc.example.org/carol' type='groupchat' id='g1'>"
                     "<body>older room line</body></message>",
                     "2026-02-01T08:00:00Z")});
    auto roomEarlier = a.archive().loadEarlier(room);
    ASSERT_TRUE(roomEarlier) << roomEarlier.error().message();
    EXPECT_EQ(roomEarlier->added, 1u);
    EXPECT_TRUE(roomEarlier->more);
    ASSERT_EQ(a.queries.size(), 1u);
    const std::string& q = a.queries[0];
    EXPECT_NE(q.find("to='ops@muc.example.org'"), std::string::npos) << q;
    EXPECT_NE(q.find("<max>50</max><before/>"), std::string::npos) << q;
    EXPECT_EQ(q.find("var='with'"), std::string::npos) << "a room's archive holds only the room";
    auto lines = a.conn().conversations().messages(room);
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_TRUE(lines->front().History);

    // Once a line the archive knows is shown, the next page is the one before it by the
    // archive's own id: a time in whole seconds would cut a second the archive stamps finer,
    // and lose what was said in it before that line.
    a.answer({result("ops@muc.example.org", "{q}", "R0",
                     "<message xmlns='jabber:client' from='ops@muc.example.org/carol' type='groupchat' id='g0'>"
                     "<body>said just before</body></message>",
                     "2026-02-01T07:59:59.750000Z")});
    auto beforeThat = a.archive().loadEarlier(room);
    ASSERT_TRUE(beforeThat) << beforeThat.error().message();
    EXPECT_EQ(beforeThat->added, 1u);
    ASSERT_EQ(a.queries.size(), 2u);
    EXPECT_NE(a.queries[1].find("<max>50</max><before>R1</before>"), std::string::npos) << a.queries[1];
    EXPECT_EQ(a.queries[1].find("var='end'"), std::string::npos) << a.queries[1];
    lines = a.conn().conversations().messages(room);
    ASSERT_EQ(lines->size(), 2u);
    EXPECT_EQ(lines->front().Body, "said just before");
}

}  // namespace
}  // namespace velkin
