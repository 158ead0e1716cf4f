/*
 * Tests presence in two layers. The first tests call the pure rules directly with a fixed time:
 * which resource shows, since when, and how a record is built. The later ones start a Conn on the
 * fixture's fake stream, deliver stanzas as text, and check what the Conn sends back, which events
 * the tap collects and what its roster and conversations hold. Takings are cumulative, so these
 * tests empty the sent stanzas and forget the events before the step they want to judge.
 */
#include "accounts/presence.h"

#include <gtest/gtest.h>

#include "accounts/blocking.h"
#include "accounts/conn_testing.h"
#include "accounts/roster.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::ConnFixture;
using testing_support::eventually;
using testing_support::FakeStream;
using testing_support::str;

// Fixed, so the stamps written out in the tables have a known place: 09:00 on the same day is
// past, the next day is future.
const Time now = Time::date(2026, 3, 1, 10, 20, 30);

// A resource whose show was observed at now; only show, priority and status matter to the tests
// that use it.
resPresence res(std::string show, std::int64_t priority, std::string status = "") {
    return resPresence{now, "observed", std::move(show), std::move(status), priority};
}

TEST(ContactView, TheBestResourceShows) {
    struct Case {
        const char* name;
        std::map<std::string, resPresence> resources;
        std::string show;
        std::string status;
    };
    // Priority is compared before the show, so dnd at 5 beats available at 1. At equal priority
    // the order is available, away, xa, dnd, then anything else. A full tie goes to the first
    // resource in map order, here "a" before "b".
    const Case cases[] = {
        {"none", {}, "offline", ""},
        {"higher priority wins", {{"a", res("dnd", 5, "busy")}, {"b", res("available", 1)}}, "dnd", "busy"},
        {"equal priority: away before dnd", {{"a", res("dnd", 0)}, {"b", res("away", 0, "brb")}}, "away", "brb"},
        {"equal priority: available before xa", {{"a", res("xa", 0)}, {"b", res("available", 0)}}, "available", ""},
        {"unknown shows rank last", {{"a", res("weird", 0)}, {"b", res("dnd", 0)}}, "dnd", ""},
        {"ties keep the first", {{"a", res("away", 0, "first")}, {"b", res("away", 0, "second")}}, "away", "first"},
        {"-1000 never wins", {{"a", res("available", -1000)}}, "offline", ""},
        {"-999 does", {{"a", res("away", -999)}}, "away", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new contact for each case, because contactView writes its state into the contact and
        // would carry it over to the next.
        Contact contact;
        contact.JID = "bob@example.org";
        contact.PresenceKnown = true;
        contact.Res = c.resources;
        ContactView v = contactView(contact, {"Bob", "", ""}, now);
        EXPECT_EQ(v.Show, c.show);
        EXPECT_EQ(v.Status, c.status);
    }
}

TEST(ContactView, StateSinceFollowsWhatWasSeen) {
    Contact c;
    c.JID = "bob@example.org";
    // No presence has been received, so offline is only an assumption: the source is "unknown" and
    // the time stays zero.
    ContactView v = contactView(c, {}, now);
    EXPECT_EQ(v.StateSource, "unknown");
    EXPECT_TRUE(v.StateSince.isZero());

    // First presence: the resource's own time and source.
    c.PresenceKnown = true;
    // An hour before now, so the assertion can tell the resource's own time from the time of the
    // call.
    const Time stamped = now.add(-1h);
    c.Res["phone"] = resPresence{stamped, "presence", "available", "", 0};
    v = contactView(c, {}, now);
    EXPECT_EQ(v.StateSource, "presence");
    EXPECT_EQ(v.StateSince, stamped);

    // Same show later: unchanged.
    v = contactView(c, {}, now.add(5min));
    // The call was five minutes later, but the show is still "available", so the time must not
    // move.
    EXPECT_EQ(v.StateSince, stamped);

    // All resources gone: offline since now, as a transition.
    c.Res.clear();
    // PresenceKnown is still true, so being offline is now a fact with a start time. The last show
    // was "available", the new one is "offline", and that difference makes the transition.
    v = contactView(c, {}, now.add(10min));
    EXPECT_EQ(v.Show, "offline");
    EXPECT_EQ(v.StateSource, "transition");
    EXPECT_EQ(v.StateSince, now.add(10min));
}

TEST(ContactView, JsonFieldsInOrder) {
    Contact c;
    c.JID = "bob@example.org";
    c.Name = "Robert";
    // Three different sources meet here: the display name and alias come from ContactNames, the
    // roster name from the contact itself.
    ContactView v = contactView(c, {"Bobby", "Bobby", "red"}, now);
    // Compares the exact text, so order counts as well as content. The zero time is written as
    // year 1 and missing groups as an empty array, not null.
    EXPECT_EQ(toJsonText(v),
              R"({"stateSource":"unknown","stateSince":"0001-01-01T00:00:00Z","jid":"bob@example.org","name":"Bobby",)"
              R"("groups":[],"show":"offline","status":"","avatar":"","alias":"Bobby","rosterName":"Robert","important":"red"})");
}

TEST(PresenceRecord, DelayStampsAndKeptTimes) {
    struct Case {
        const char* name;
        std::string stamp;
        std::optional<resPresence> previous;
        std::string show;
        Time since;
        std::string source;
    };
    const Time earlier = now.add(-30min);
    // Rejected stamps, whether future, before 2000 or unreadable, all fall back to now and
    // "observed". The last two cases have a previous record 30 minutes old: with the same show its
    // time and source are kept, with another show they are dropped.
    const Case cases[] = {
        {"no stamp", "", std::nullopt, "away", now, "observed"},
        {"a stamp", "2026-03-01T09:00:00.25Z", std::nullopt, "away",
         *parseRFC3339("2026-03-01T09:00:00.25Z"), "presence"},
        {"a stamp in the future", "2026-03-02T09:00:00Z", std::nullopt, "away", now, "observed"},
        {"a stamp before 2000", "1999-12-31T23:59:59Z", std::nullopt, "away", now, "observed"},
        {"an unreadable stamp", "yesterday", std::nullopt, "away", now, "observed"},
        {"same show keeps its older time", "", resPresence{earlier, "presence", "away", "", 0}, "away", earlier,
         "presence"},
        {"another show starts again", "", resPresence{earlier, "presence", "dnd", "", 0}, "away", now, "observed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xmpp::Presence p;
        p.DelayStamp = c.stamp;
        p.Status = "s";
        // The previous record is passed by pointer, and null means that the resource had none.
        resPresence r = presenceRecord(c.show, 3, p, c.previous ? &*c.previous : nullptr, now);
        EXPECT_EQ(r.Since, c.since);
        EXPECT_EQ(r.SinceSource, c.source);
        EXPECT_EQ(r.Show, c.show);
        EXPECT_EQ(r.Status, "s");
        EXPECT_EQ(r.Priority, 3);
    }
}

TEST(PresenceRecord, PriorityAndShowText) {
    EXPECT_EQ(parsePriority("5"), 5);
    EXPECT_EQ(parsePriority("-12 "), -12);
    EXPECT_EQ(parsePriority("+7"), 7);
    EXPECT_EQ(parsePriority("12abc"), 12);
    EXPECT_EQ(parsePriority("abc"), 0);
    EXPECT_EQ(parsePriority(""), 0);
    // Too large for 64 bits: the result is 0, not the largest value.
    EXPECT_EQ(parsePriority("99999999999999999999999"), 0);
    EXPECT_EQ(keptShow(""), "available");
    EXPECT_EQ(keptShow("chat"), "available");
    EXPECT_EQ(keptShow("xa"), "xa");
}

// ---- on a connection ----

std::string rosterWith(std::string_view jid) {
    // A roster push, which puts the given JID on the roster under the name Bob without the test
    // having to answer a roster request.
    return fmt::format("<iq type='set' id='r'><query xmlns='jabber:iq:roster'><item jid='{}' name='Bob'/></query></iq>",
                       jid);
}

// Three askers get three outcomes: a roster contact is approved at once, a stranger is reported
// for the user to decide, and a blocked sender gets neither an answer nor an event.
TEST(Presence, SubscriptionRequests) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    s->deliver(rosterWith("bob@example.org"));
    s->deliver("<iq type='set' id='b1'><block xmlns='urn:xmpp:blocking'><item jid='spam.example'/></block></iq>");
    // Only the domain was blocked, and that has to cover each address in it. Checked first, since
    // otherwise the silence towards the bot would have no clear cause.
    ASSERT_TRUE(c.blocking().isBlocked("bot@spam.example"));
    // Drops what the two pushes caused, so the comparisons below see the three requests alone.
    s->takeSent();
    f.tap->forget();

    s->deliver("<presence from='Bob@example.org/x' type='subscribe'/>");
    s->deliver("<presence from='dan@example.org' type='subscribe'/>");
    s->deliver("<presence from='bot@spam.example' type='subscribe'/>");
    EXPECT_EQ(s->takeSent(), std::vector<std::string>{"<presence to='bob@example.org' type='subscribed'/>"});
    auto asks = f.tap->of("subscribe");
    ASSERT_EQ(asks.size(), 1u) << boost::json::serialize(asks.back().data);
    EXPECT_EQ(boost::json::serialize(asks[0].data), R"({"account":"acct1","jid":"dan@example.org"})");
}

TEST(Presence, ContactResourcesAndEvents) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    s->deliver(rosterWith("bob@example.org"));
    f.tap->forget();
    // "chat" is kept as "available". The desk that follows has no priority element and so counts
    // as 0, below the phone's 5.
    s->deliver("<presence from='bob@example.org/phone'><show>chat</show><priority>5</priority></presence>");
    s->deliver("<presence from='bob@example.org/desk'><show>dnd</show><status>deep work</status></presence>");
    auto events = f.tap->of("contact");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(str(events[0].data, "account"), "acct1");
    // The view sent after the desk came online; it must still show the phone.
    const auto& view = events[1].data.as_object().at("contact");
    EXPECT_EQ(str(view, "show"), "available");  // the phone has the higher priority
    auto bob = c.roster().contact("bob@example.org");
    EXPECT_EQ(bob->Res.size(), 2u);

    // After this one the desk's dnd shows; only when the desk leaves as well is the contact
    // offline.
    s->deliver("<presence from='bob@example.org/phone' type='unavailable'/>");
    s->deliver("<presence from='bob@example.org/desk' type='unavailable'/>");
    events = f.tap->of("contact");
    const auto& last = events.back().data.as_object().at("contact");
    EXPECT_EQ(str(last, "show"), "offline");
    EXPECT_EQ(str(last, "stateSource"), "transition");

    // Types nothing is done with, and errors, change nothing and answer nothing.
    s->takeSent();
    // Events are counted and not cleared here, so any extra contact event makes the comparison
    // below fail.
    const std::size_t before = f.tap->of("contact").size();
    for (const char* type : {"probe", "subscribed", "unsubscribe", "unsubscribed", "error"})
        s->deliver(fmt::format("<presence from='bob@example.org/x' type='{}'/>", type));
    EXPECT_EQ(f.tap->of("contact").size(), before);
    // (The avatar fetch the earlier presences started may go out meanwhile; it is no answer.)
    auto answers = s->takeSent();
    // The fetch may or may not have been sent by now, so it is taken out before the rest is
    // expected to be empty.
    std::erase_if(answers, [](const std::string& x) { return x.find("<vCard xmlns='vcard-temp'/>") != std::string::npos; });
    EXPECT_EQ(answers, std::vector<std::string>{});
}

TEST(Presence, ActivityLogOnlyAfterTwentySecondsOnline) {
    ConnFixture f;
    f.start();
    auto s = f.online();
    s->deliver(rosterWith("bob@example.org"));
    s->deliver("<presence from='bob@example.org/phone'/>");
    // Presence that arrives right after going online tells who was there already, and is kept out
    // of the activity log.
    EXPECT_TRUE(f.app->events->List("contact", "", 10).empty());
    // Moves the fixture's clock past the twenty seconds without any real waiting. The change to
    // away that follows is then logged.
    f.clock.advance(21s);
    s->deliver("<presence from='bob@example.org/phone'><show>away</show></presence>");
    auto log = f.app->events->List("contact", "", 10);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].JID, "bob@example.org");
    EXPECT_EQ(log[0].Name, "Bob");
    EXPECT_EQ(log[0].Show, "away");
}

TEST(Presence, EarlyBufferHoldsAtMostTwoThousandAndOneJIDs) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    // None of these senders is on the roster, so their presence is held back until a roster entry
    // for them may come.
    for (int i = 0; i < 2001; ++i) s->deliver(fmt::format("<presence from='u{}@example.org/r'/>", i));
    EXPECT_EQ(c.roster().earlyCount(), 2001u);
    s->deliver("<presence from='late@example.org/r'/>");
    // The buffer was full, so a new JID is turned away and none of the older ones is pushed out
    // for it.
    EXPECT_EQ(c.roster().earlyCount(), 2001u);
    // A buffered JID still records, and leaving removes its resource.
    s->deliver("<presence from='u5@example.org/r2'><show>away</show></presence>");
    // The roster entry takes over both buffered resources of u5, the second one recorded while the
    // buffer was full, and frees its place.
    s->deliver(rosterWith("u5@example.org"));
    auto u5 = c.roster().contact("u5@example.org");
    ASSERT_TRUE(u5);
    EXPECT_EQ(u5->Res.size(), 2u);
    // A stranger's unavailable buffers nothing.
    s->deliver("<presence from='gone@example.org/r' type='unavailable'/>");
    // 2001 less u5 leaves 2000. There was room for one more, so it is not the limit that kept the
    // stranger out.
    EXPECT_EQ(c.roster().earlyCount(), 2000u);
}

TEST(Presence, WhatTheAccountAnnounces) {
    Account a = ConnFixture::defaultAccount();
    // The account is copied into the fixture, so the priority has to be set before the fixture is
    // made.
    a.Priority = 7;
    ConnFixture f(a);
    Conn& c = f.start();
    auto s = f.online();
    // The text holds the characters that XML needs escaped, and a line break, which is written as
    // a character reference so that it survives parsing.
    ASSERT_TRUE(f.app->SetStatus("dnd", "in a <meeting> & 'busy'\nback at 3"));
    const std::string broadcast = c.presenceXML("");
    EXPECT_EQ(broadcast, "<presence><priority>7</priority><show>dnd</show>"
                         "<status>in a &lt;meeting&gt; &amp; &#39;busy&#39;&#xA;back at 3</status>"
                         "<x xmlns='vcard-temp:x:update'><photo></photo></x>" +
                             c.capsXML() + "</presence>");
    // Presence to one address carries the show and status but neither priority nor capabilities;
    // the quote in the nick is escaped because the attribute uses single quotes.
    const std::string directed = c.presenceXML("room@conference.example.org/Al'ice");
    EXPECT_TRUE(directed.starts_with("<presence to='room@conference.example.org/Al&#39;ice'><show>dnd</show>"));
    EXPECT_EQ(directed.find("<priority>"), std::string::npos);
    EXPECT_EQ(directed.find("caps"), std::string::npos);
    ASSERT_TRUE(f.app->SetStatus("available", ""));
    // Plain "available" has no show element and an empty status no status element, so the avatar
    // part follows the priority directly.
    EXPECT_TRUE(c.presenceXML("").starts_with("<presence><priority>7</priority><x xmlns='vcard-temp:x:update'>"));
    // SetStatus announced it on the account.
    auto sent = s->sent();
    // Built afresh from the current status, the text must equal a stanza that already went out.
    EXPECT_NE(std::find(sent.begin(), sent.end(), c.presenceXML("")), sent.end());
}

TEST(RoomPresence, OccupantsOwnPresenceAndErrors) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    // The room address is lowered before use, as the join that is sent shows.
    c.rooms().join("Team@Conference.example.org", "al", "");
    EXPECT_EQ(s->sent().back(), "<join room='team@conference.example.org' nick='al' maxstanzas='50'/>");
    f.tap->forget();
    // The item gives the real address behind the nick; it is kept bare and in lower case, and the
    // show is taken from the presence itself.
    s->deliver("<presence from='team@conference.example.org/bob'><show>away</show>"
               "<x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='member' role='participant' "
               "jid='Bob@example.org/x'/></x></presence>");
    // Status code 110 marks the presence as our own. It is what turns the room to joined, and it
    // arrives after the other occupants.
    s->deliver("<presence from='team@conference.example.org/al'><x xmlns='http://jabber.org/protocol/muc#user'>"
               "<item affiliation='owner' role='moderator'/><status code='110'/></x></presence>");
    auto conv = c.conversations().copy("team@conference.example.org");
    ASSERT_TRUE(conv);
    EXPECT_TRUE(conv->Joined);
    ASSERT_EQ(conv->Occupants.count("bob"), 1u);
    EXPECT_EQ(conv->Occupants.at("bob").JID, "bob@example.org");
    EXPECT_EQ(conv->Occupants.at("bob").Show, "away");
    EXPECT_EQ(conv->Occupants.at("bob").Affil, "member");
    auto convs = f.tap->of("conv");
    ASSERT_EQ(convs.size(), 2u);
    const auto& view = convs.back().data.as_object().at("conv").as_object();
    // The view sent on a presence leaves the messages out as null, which differs from an empty
    // list.
    EXPECT_TRUE(view.at("msgs").is_null());
    EXPECT_EQ(view.at("occupants").as_array().size(), 2u);
    // al is listed first although bob's presence came earlier, so the list does not follow
    // arrival.
    EXPECT_EQ(str(view.at("occupants").as_array().at(0), "nick"), "al");

    // The room's joined presence is announced to it too.
    s->takeSent();
    c.sendPresence();
    auto sent = s->takeSent();
    // Two stanzas go out, and the second is the one addressed to the room under our nick.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].starts_with("<presence to='team@conference.example.org/al'>"));

    s->deliver("<presence from='team@conference.example.org/bob' type='unavailable'/>");
    EXPECT_EQ(c.conversations().copy("team@conference.example.org")->Occupants.count("bob"), 0u);
    // Another occupant's leaving removed only that entry. Our own ends the membership, so Joined
    // is cleared and the remaining occupants are forgotten.
    s->deliver("<presence from='team@conference.example.org/al' type='unavailable'/>");
    EXPECT_FALSE(c.conversations().copy("team@conference.example.org")->Joined);
    EXPECT_TRUE(c.conversations().copy("team@conference.example.org")->Occupants.empty());

    // A refused join.
    f.tap->forget();
    // An error on our own nick reports the condition's element name in a "room" event; the
    // conversation itself sends no "conv" event.
    s->deliver("<presence from='team@conference.example.org/al' type='error'><error type='cancel'>"
               "<registration-required xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>");
    auto rooms = f.tap->of("room");
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(boost::json::serialize(rooms[0].data),
              R"({"account":"acct1","error":"registration-required","jid":"team@conference.example.org"})");
    EXPECT_TRUE(f.tap->of("conv").empty());
}

TEST(RoomPresence, ALostSessionLeavesRoomsToBeJoinedAgain) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    c.rooms().join("team@conference.example.org", "al", "");
    s->deliver("<presence from='team@conference.example.org/al'><x xmlns='http://jabber.org/protocol/muc#user'>"
               "<status code='110'/></x></presence>");
    ASSERT_TRUE(c.conversations().copy("team@conference.example.org")->Joined);
    s->fail("EOF");
    // The loss is handled apart from the test's own thread, so the state is polled for instead of
    // read once.
    ASSERT_TRUE(eventually([&] { return c.stateNow() == ConnState::error; }));
    EXPECT_FALSE(c.conversations().copy("team@conference.example.org")->Joined);
    // Advance only when something waits on the clock. Moving it before the reconnect delay has
    // begun would let the two seconds pass unnoticed, and the second stream would not come.
    ASSERT_TRUE(f.clock.awaitWaiters(1));
    f.clock.advance(2s);
    auto s2 = f.online(2);
    auto sent = s2->sent();
    // The test does not call join again: the Conn remembers the room and nick and repeats the same
    // request on the new session.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "<join room='team@conference.example.org' nick='al' maxstanzas='50'/>"),
              sent.end());
}

}  // namespace
}  // namespace velkin
