/*
 * Pins the exact texts a contact card shows, the JSON it is sent as, and one whole card request
 * over a scripted connection. The table tests feed literal input straight to the text and parsing
 * functions and choose values on both sides of each limit, so moving a limit by one fails a row.
 * The last test works from the other end: a fake stream answers the connection's stanzas, and the
 * card must come out of those answers.
 */
#include "accounts/contact_card.h"

#include <gtest/gtest.h>

#include "accounts/conn_testing.h"
#include "platform/utf8.h"

namespace velkin {
namespace {

// Units are cut off, not rounded: 3725 s is 1 h 2 min 5 s and reads "1h 02m". Hours run on to 47h
// 59m; from 172800 s (48 h) only whole days are left, so 900000 s, about 10.4 days, reads "10
// days".
TEST(ContactCardTexts, IdleText) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "active now"},          {59, "active now"},        {60, "idle 1 min"},
        {3599, "idle 59 min"},      {3600, "idle 1h 00m"},     {3725, "idle 1h 02m"},
        {172'799, "idle 47h 59m"},  {172'800, "idle 2 days"},  {900'000, "idle 10 days"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(idleText(seconds), text) << seconds;
}

TEST(ContactCardTexts, LocalTimeText) {
    struct Case {
        const char* utc;
        const char* tzo;
        const char* text;
    };
    // The offset is added to the UTC time and may pass midnight: 20:00 with +05:30 is 1:30 AM.
    // Seconds and fractions are dropped, a blank offset counts as UTC, and a negative one is
    // printed with U+2212 instead of a hyphen. An offset not written as sign, two digits, colon,
    // two digits gives an empty text, as does an unreadable time.
    const Case cases[] = {
        {"2026-12-21T20:07:00Z", "-05:00", "3:07 PM (UTC\u221205:00)"},
        {"2026-12-21T13:07:59Z", "+02:00", "3:07 PM (UTC+02:00)"},
        {"2026-12-21T00:05:00Z", "+00:00", "12:05 AM (UTC)"},
        {"2026-12-21T12:00:00Z", "Z", "12:00 PM (UTC)"},
        {" 2026-12-21T23:30:00.123Z ", " ", "11:30 PM (UTC)"},
        {"2026-12-21T20:00:00Z", "+05:30", "1:30 AM (UTC+05:30)"},
        {"2026-12-21T20:00:00Z", "-5:00", ""},
        {"2026-12-21T20:00:00Z", "+0500", ""},
        {"2026-12-21T20:00:00Z", "+05:3x", ""},
        {"yesterday", "Z", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(localTimeText(c.utc, c.tzo), c.text) << c.utc << " " << c.tzo;
}

TEST(ContactCardTexts, LastSeenRoundsToTheMinute) {
    // Half a minute rounds up: 89 s gives 1m and 90 s gives 2m, and 3570 s (59.5 min) already
    // reads 1h0m0s. The check for "just now" comes before the rounding, or 59 s would read 1m0s.
    // Hours are not turned into days.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "just now"},       {59, "just now"},          {89, "1m0s ago"},   {90, "2m0s ago"},
        {120, "2m0s ago"},     {3569, "59m0s ago"},       {3570, "1h0m0s ago"}, {3900, "1h5m0s ago"},
        {90'000, "25h0m0s ago"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(lastSeenText(seconds), text) << seconds;
}

TEST(ContactCardTexts, LastActivityIsUsedOnlyInRange) {
    struct Case {
        const char* query;
        std::optional<std::int64_t> seconds;
        const char* text;
    };
    // Both ends of the range are accepted: 0, and 315360000 s, which is 3650 days of 86400 s. One
    // second more, a negative number, trailing letters or no attribute at all reject the whole
    // answer.
    const Case cases[] = {
        {"<query xmlns='jabber:iq:last' seconds='30'>gone</query>", 30, "gone"},
        {"<query xmlns='jabber:iq:last' seconds='0'/>", 0, ""},
        {"<query xmlns='jabber:iq:last' seconds='315360000'/>", 315'360'000, ""},
        {"<query xmlns='jabber:iq:last' seconds='315360001'/>", std::nullopt, ""},
        {"<query xmlns='jabber:iq:last' seconds='-1'/>", std::nullopt, ""},
        {"<query xmlns='jabber:iq:last' seconds='12x'/>", std::nullopt, ""},
        {"<query xmlns='jabber:iq:last'/>", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto last = parseLastActivity(c.query);
        // ASSERT rather than EXPECT, because the lines below dereference both optionals.
        ASSERT_EQ(last.has_value(), c.seconds.has_value());
        if (!last) continue;
        EXPECT_EQ(last->seconds, *c.seconds);
        EXPECT_EQ(last->text, c.text);
    }
}

TEST(ContactCardTexts, SoftwareLine) {
    // The name is required: a version alone gives an empty line, while a missing version or system
    // is just left out.
    const std::pair<const char*, std::string> cases[] = {
        {"<query xmlns='jabber:iq:version'><name>Gajim</name><version>1.8</version><os>Linux</os></query>",
         "Gajim 1.8 · Linux"},
        {"<query xmlns='jabber:iq:version'><name>Gajim</name></query>", "Gajim"},
        {"<query xmlns='jabber:iq:version'><version>1.8</version></query>", ""},
    };
    for (const auto& [query, text] : cases) EXPECT_EQ(softwareText(query), text) << query;
    // One character over the limit of 60, so the last one is replaced by an ellipsis.
    const std::string longOS(61, 'o');
    EXPECT_EQ(softwareText("<query><name>X</name><version>2</version><os>" + longOS + "</os></query>"),
              "X 2 · " + std::string(60, 'o') + "\u2026");
}

TEST(ContactCardTexts, VCardFields) {
    const std::string longName(401, 'n');
    // The repeated elements show which one counts: the last EMAIL or TEL that is not blank, but
    // the first ADR. The blank NICKNAME must give no entry, and the empty REGION must leave no
    // stray comma in "Paris, FR".
    const std::string vcard =
        "<vCard xmlns='vcard-temp'><FN>" + longName +
        "</FN><NICKNAME> </NICKNAME><BDAY>1990-01-02</BDAY>"
        "<EMAIL><USERID>a@x</USERID></EMAIL><EMAIL><USERID>b@x</USERID></EMAIL><EMAIL><USERID> </USERID></EMAIL>"
        "<ORG><ORGNAME>Acme</ORGNAME></ORG><TITLE>Boss</TITLE><ROLE>dev</ROLE><URL>https://x</URL>"
        "<TEL><NUMBER>1</NUMBER></TEL><TEL><NUMBER>2</NUMBER></TEL>"
        "<ADR><LOCALITY> Paris </LOCALITY><REGION/><CTRY>FR</CTRY></ADR><ADR><LOCALITY>Lyon</LOCALITY></ADR>"
        "<DESC>hello &amp; welcome</DESC></vCard>";
    const std::map<std::string, std::string> want{
        {"Full name", std::string(400, 'n') + "\u2026"},
        {"Birthday", "1990-01-02"},
        {"Email", "b@x"},
        {"Organization", "Acme"},
        {"Title", "Boss"},
        {"Role", "dev"},
        {"Website", "https://x"},
        {"Phone", "2"},
        {"Location", "Paris, FR"},
        {"About", "hello & welcome"},
    };
    EXPECT_EQ(vcardFields(vcard), want);
    // Text that does not parse gives an empty map, the same as a card without fields.
    EXPECT_TRUE(vcardFields("not xml").empty());
}

TEST(ContactCardTexts, NonEmpty) {
    EXPECT_EQ(nonEmpty({" a ", "", "  ", "b"}), (std::vector<std::string>{"a", "b"}));
}

TEST(ContactCardJson, OutsideTheRosterAndOccupants) {
    UserInfo card;
    card.JID = "x@y";
    // The whole text is compared, so the order of the keys counts too. A card outside any room has
    // no "room" or "roomName" key, and unset times are written as year 1.
    EXPECT_EQ(toJsonText(card),
              R"({"stateSource":"","observedStateSince":"0001-01-01T00:00:00Z","show":"",)"
              R"("stateSince":"0001-01-01T00:00:00Z","jid":"x@y","name":"","alias":"","dirName":"",)"
              R"("rosterName":"","inRoster":false,"groups":[],"avatar":"","resources":[],"vcard":{},)"
              R"("lastSeen":"","software":"","blocked":false})");
    card.Room = Occupant{.Nick = "n", .Role = "", .Affil = "", .Show = "", .Status = "", .JID = "", .Real = "", .Avatar = ""};
    card.RoomName = "room@muc";
    card.Resources.push_back(ResInfo{.Resource = "r", .Priority = 3, .Idle = "active now"});
    const std::string text = toJsonText(card);
    // The search text includes the closing brackets, so an extra key in the resource would fail
    // it.
    EXPECT_NE(text.find(R"("resources":[{"resource":"r","show":"","status":"","priority":3,"idle":"active now"}])"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("room":{)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("roomName":"room@muc"})")) << text;
}

}  // namespace
}  // namespace velkin

namespace velkin {
namespace {

using testing_support::ConnFixture;
using testing_support::FakeStream;

// A room occupant whose real address the room hides: named by its nick, its software asked
// through the room, no last activity asked.
TEST(ContactCard, HiddenRoomOccupant) {
    ConnFixture f;
    // Guards asked, which the send handler fills and the test body reads.
    std::mutex mu;
    std::vector<std::string> asked;
    // Set before start(), so that the handler is there to answer the startup stanzas as well.
    f.prepare = [&](FakeStream& s) {
        s.onSend([&](FakeStream& s, const std::string& text) {
            ConnFixture::answerStartup(s, text);
            if (text.find("to='team@conference.example.org/Bob'") == std::string::npos) return;
            {
                std::lock_guard lock(mu);
                asked.push_back(text);
            }
            // An iq answer has to carry the id of its request, or it can't be matched to it.
            const std::string id = ConnFixture::idOf(text);
            if (text.find("jabber:iq:version") != std::string::npos) {
                s.push(fmt::format("<iq type='result' id='{}' from='team@conference.example.org/Bob'><query "
                                   "xmlns='jabber:iq:version'><name>Gajim</name><version>1.9</version></query></iq>",
                                   id));
            } else {
                // Any other question to Bob, here the vCard, is refused; the card must still be
                // built, with VCard empty.
                s.push(fmt::format("<iq type='error' id='{}' from='team@conference.example.org/Bob'><error "
                                   "type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                                   "</error></iq>",
                                   id));
            }
        });
    };
    Conn& c = f.start();
    auto s = f.online();
    c.rooms().join("team@conference.example.org", "al", "");
    // The item has no jid attribute, which is how a room withholds the occupant's real address.
    s->deliver("<presence from='team@conference.example.org/Bob'><x xmlns='http://jabber.org/protocol/muc#user'>"
               "<item affiliation='member' role='participant'/></x></presence>");
    // The spaces around the address and its resource must be dropped, and the nick put in the
    // resource's place.
    const UserInfo card = c.contactCards().card(" team@conference.example.org/ignored ", "Bob");
    EXPECT_EQ(card.JID, "team@conference.example.org/Bob");
    EXPECT_EQ(card.Name, "Bob");
    EXPECT_EQ(card.RoomName, "team@conference.example.org");
    ASSERT_TRUE(card.Room);
    EXPECT_EQ(card.Room->Role, "participant");
    EXPECT_EQ(card.Software, "Gajim 1.9");
    EXPECT_FALSE(card.InRoster);
    EXPECT_TRUE(card.VCard.empty());
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 2u);  // the vCard and the version, through the room; no last activity
    for (const auto& text : asked) EXPECT_EQ(text.find("jabber:iq:last"), std::string::npos) << text;
}

}  // namespace
}  // namespace velkin
