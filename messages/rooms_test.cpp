/*
 * Checks the room functions first on values built by hand, then the cache at times passed in, then
 * the rooms of a live connection against a scripted server. The connection tests push XML into a
 * fake stream and read back what was sent, so they judge both the stanzas and the state left in
 * the conversation table and the settings. Where a call waits for a timeout, it runs on its own
 * thread while the test moves a fake clock, and the test must first see that the wait has begun.
 * Logs of sent stanzas are emptied with takeSent before a step whose output is counted.
 */
#include "messages/rooms.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "accounts/conn_testing.h"
#include "platform/utf8.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::ConnFixture;
using testing_support::eventually;
using testing_support::FakeStream;

// Builds a discovery result in memory. A form is added just when fields are given, so info({}) has
// no form at all, which is a different input from an empty form.
xmpp::DiscoResult info(std::vector<std::string> features, std::vector<xmpp::DiscoIdentity> identities = {},
                       std::vector<xmpp::DiscoXField> fields = {}) {
    xmpp::DiscoResult r;
    r.Features = std::move(features);
    r.Identities = std::move(identities);
    if (!fields.empty()) r.X.push_back(xmpp::DiscoX{{"jabber:x:data", "x"}, std::move(fields)});
    return r;
}

// std::get throws when the XML is some other kind of stanza, so a mistyped case fails at once
// instead of being judged as a message.
xmpp::Chat message(std::string_view xml) { return std::get<xmpp::Chat>(testing_support::stanza(xml)); }

// The count is in units, not bytes: repeat("é", 50) is 100 bytes of UTF-8. The limit tests below
// depend on that difference.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// ---- what discovery answers mean ----

TEST(RoomFacts, FromDiscoveryInfo) {
    // 250 characters but 500 bytes. The expected cut keeps 200 characters (400 bytes) and adds the
    // ellipsis, so the limit counts characters and no character is split.
    const std::string longText = repeat("é", 250);
    struct Case {
        const char* name;
        xmpp::DiscoResult info;
        RoomInfo want;
    };
    // Expected values name just the fields that differ from the defaults, and whole structs are
    // compared, so a flag set by mistake fails as well. `known` follows from muc_unsecured or
    // muc_passwordprotected: a room that gives its occupants or description and neither feature
    // stays unknown. The field without a value comes after the good one, so overwriting 4 with 0
    // would show.
    const Case cases[] = {
        {"nothing said", info({}), RoomInfo{.jid = "r@c.org"}},
        {"unsecured, persistent, named by the first identity",
         info({"http://jabber.org/protocol/muc", "muc_unsecured", "muc_persistent"},
              {{"conference", "text", "Team"}, {"conference", "text", "Other"}}),
         RoomInfo{.jid = "r@c.org", .name = "Team", .known = true, .persistent = true}},
        {"password, members only, moderated",
         info({"muc_passwordprotected", "muc_membersonly", "muc_moderated"}),
         RoomInfo{.jid = "r@c.org", .known = true, .passwordProtected = true, .membersOnly = true, .moderated = true}},
        {"occupants and description from the form",
         info({}, {}, {{"", "muc#roominfo_occupants", {"7"}}, {"text-single", "muc#roominfo_description", {"Our room", "x"}}}),
         RoomInfo{.jid = "r@c.org", .occupants = 7, .description = "Our room"}},
        {"unreadable occupant counts are 0",
         info({}, {}, {{"", "muc#roominfo_occupants", {"seven"}}}), RoomInfo{.jid = "r@c.org"}},
        {"negative occupant count is 0", info({}, {}, {{"", "muc#roominfo_occupants", {"-3"}}}),
         RoomInfo{.jid = "r@c.org"}},
        {"number with trailing text is 0", info({}, {}, {{"", "muc#roominfo_occupants", {"5 people"}}}),
         RoomInfo{.jid = "r@c.org"}},
        {"fields without values are ignored",
         info({}, {}, {{"", "muc#roominfo_occupants", {"4"}}, {"", "muc#roominfo_occupants", {}}}),
         RoomInfo{.jid = "r@c.org", .occupants = 4}},
        {"a description of 250 characters is cut to 200 and …",
         info({}, {}, {{"", "muc#roominfo_description", {longText}}}),
         RoomInfo{.jid = "r@c.org", .description = repeat("é", 200) + "…"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(roomInfoFrom("r@c.org", c.info), c.want);
    }
    // Every form is read, not only the first.
    xmpp::DiscoResult two = info({});
    // This form holds nothing of interest. A reader that stopped at the first form would report 0
    // occupants instead of the 12 in the second.
    two.X.push_back(xmpp::DiscoX{{"jabber:x:data", "x"}, {{"", "FORM_TYPE", {"urn:other"}}}});
    two.X.push_back(xmpp::DiscoX{{"jabber:x:data", "x"}, {{"", "muc#roominfo_occupants", {"12"}}}});
    EXPECT_EQ(roomInfoFrom("r@c.org", two).occupants, 12);
}

TEST(RoomFacts, JsonLeavesOutAnEmptyError) {
    // The text is compared exactly, so the order of the keys counts too. False flags, a count of 0
    // and empty texts are written out; the error is the one field that disappears when empty.
    EXPECT_EQ(toJsonText(RoomInfo{.jid = "r@c.org", .name = "R", .known = true, .occupants = 3}),
              R"({"jid":"r@c.org","name":"R","known":true,"passwordProtected":false,"membersOnly":false,)"
              R"("moderated":false,"persistent":false,"occupants":3,"description":""})");
    EXPECT_EQ(toJsonText(RoomInfo{.jid = "x", .error = "no answer"}),
              R"({"jid":"x","name":"","known":false,"passwordProtected":false,"membersOnly":false,)"
              R"("moderated":false,"persistent":false,"occupants":0,"description":"","error":"no answer"})");
    EXPECT_EQ(toJsonText(RoomService{"conference.example.org", "Chatrooms"}),
              R"({"jid":"conference.example.org","name":"Chatrooms"})");
}

TEST(RoomServiceProbe, FeatureOrIdentity) {
    EXPECT_TRUE(isRoomService(info({"http://jabber.org/protocol/muc"})));
    // The category "conference" is enough without the feature, whatever the type says; here it is
    // "irc".
    EXPECT_TRUE(isRoomService(info({}, {{"conference", "irc", ""}})));
    // The first feature begins with the MUC namespace but goes on with "#user". Features must
    // therefore match as whole strings, since a prefix match would take this upload service for a
    // chat service.
    EXPECT_FALSE(isRoomService(info({"http://jabber.org/protocol/muc#user", "urn:xmpp:http:upload:0"},
                                    {{"store", "file", "Upload"}})));
    // The item's own name wins over the identity's "Id". In the next check the item has no name,
    // so "Id" is used.
    EXPECT_EQ(roomServiceFrom({"Conf.Example.org", "Rooms", ""}, info({}, {{"conference", "text", "Id"}})),
              (RoomService{"conf.example.org", "Rooms"}));
    EXPECT_EQ(roomServiceFrom({"conf.example.org", "", ""}, info({}, {{"conference", "text", "Id"}})),
              (RoomService{"conf.example.org", "Id"}));
}

// The four items arrive unsorted, with mixed case and one without a name, to check naming,
// lower-casing and order together.
TEST(RoomDirectory, NamedSortedAndCut) {
    std::vector<xmpp::DiscoItem> items = {
        {"Zeta@Conf.org", "zeta", ""},
        {"b@conf.org", "", ""},
        {"a@conf.org", "Alpha", ""},
        {"c@conf.org", "beta", ""},
    };
    // The room without a name is called "b" after its local part, and it sorts under that name:
    // Alpha, b, beta, zeta. A comparison by bytes gives the same order for the names here, as the
    // capital A comes first either way.
    const std::vector<RoomEntry> want = {
        {"a@conf.org", "Alpha"}, {"b@conf.org", "b"}, {"c@conf.org", "beta"}, {"zeta@conf.org", "zeta"}};
    EXPECT_EQ(roomEntries(items), want);

    std::vector<xmpp::DiscoItem> many;
    // The numbers are padded to four digits so that sorting by text equals sorting by number. Of
    // r0000 to r3099 the first 3000 stay, which makes r2999 the last one.
    for (int i = 0; i < 3100; ++i) many.push_back({fmt::format("r{:04}@conf.org", i), "", ""});
    auto cut = roomEntries(many);
    ASSERT_EQ(cut.size(), 3000u);
    EXPECT_EQ(cut.back().jid, "r2999@conf.org");
}

TEST(RoomDirectory, OnKnownService) {
    const std::vector<RoomService> services = {{"conference.example.org", ""}, {"muc.example.org", ""}};
    struct Case {
        const char* jid;
        bool known;
    };
    // The part after the "@" must be exactly a service's JID. With "/nick" behind it the address
    // names an occupant, not the room, and a second "@" is refused although the text ends in a
    // known service.
    const Case cases[] = {
        {"team@conference.example.org", true},
        {"team@muc.example.org", true},
        {"conference.example.org", false},    // the service itself
        {"@conference.example.org", false},   // no local part
        {"team@elsewhere.org", false},
        {"team@conference.example.org/nick", false},
        {"a@b@conference.example.org", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jid);
        EXPECT_EQ(onKnownService(c.jid, services), c.known);
    }
}

// ---- what the user gives ----

TEST(RoomInput, Nicknames) {
    struct Case {
        const char* name;
        std::string nick;
        std::string want;  // empty: refused
    };
    // The limit is 100 bytes after trimming, not 100 characters: 50 two-byte characters fit
    // exactly, 51 make 102 bytes and are refused. A nick of blanks trims to nothing and counts as
    // empty.
    const Case cases[] = {
        {"plain", "alice", "alice"},
        {"trimmed", "  alice \t", "alice"},
        {"inner blank kept", "alice b", "alice b"},
        {"100 bytes", repeat("a", 100), repeat("a", 100)},
        {"101 bytes", repeat("a", 101), ""},
        {"50 two-byte characters", repeat("é", 50), repeat("é", 50)},
        {"51 two-byte characters", repeat("é", 51), ""},
        {"empty", "", ""},
        {"blank", "   ", ""},
        {"slash", "a/b", ""},
        {"at sign", "a@b", ""},
        {"angle open", "<b", ""},
        {"angle close", "b>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = checkNick(c.nick);
        // An empty expectation can stand for a refusal because an accepted nick has at least one
        // byte.
        if (c.want.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), "that nickname isn't allowed");
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(RoomInput, Invitees) {
    struct Case {
        const char* given;
        const char* want;  // empty: refused
    };
    // Outer blanks are trimmed, but a blank or tab inside refuses the address, as do quotes and
    // angle brackets. A resource is allowed and lower-cased with the rest, so "/Phone" becomes
    // "/phone".
    const Case cases[] = {
        {"bob@example.org", "bob@example.org"},
        {" Bob@Example.ORG ", "bob@example.org"},
        {"bob@example.org/Phone", "bob@example.org/phone"},
        {"bob", ""},
        {"", ""},
        {"bob @example.org", ""},
        {"bob@exa\tmple.org", ""},
        {"bob@example.org<", ""},
        {"bob@example.org>", ""},
        {"bob'@example.org", ""},
        {"bob\"@example.org", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto got = checkInvitee(c.given);
        if (std::string_view(c.want).empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), "enter the person's full address");
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.want);
        }
    }
}

// ---- what is sent ----

TEST(RoomInput, RoomAddressesAndAlertLevels) {
    struct Case {
        const char* given;
        bool room;
    };
    // The function does not trim: a single newline at the end refuses the address, so callers with
    // typed text trim it first. A vertical tab counts as blank too. Unlike an invitee, a room
    // address may not carry a resource.
    const Case rooms[] = {
        {"team@conference.example.org", true},
        {"a@b", true},
        {"team", false},
        {"", false},
        {"@conference.example.org", false},
        {"team@", false},
        {"team@conf@example.org", false},
        {"team@conference.example.org/al", false},
        {"te am@conference.example.org", false},
        {"team@conference.example.org\n", false},
        {"team@conf\vexample.org", false},
    };
    for (const auto& c : rooms) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(looksLikeRoom(c.given), c.room);
    }
    // The struct is shared with the address cases, so its `room` field here says whether the level
    // is accepted. Levels are compared exactly; "All" with a capital is refused.
    const Case levels[] = {{"all", true}, {"mentions", true}, {"none", true}, {"", false}, {"All", false}, {"loud", false}};
    for (const auto& c : levels) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(isAlertLevel(c.given), c.room);
    }
}

TEST(RoomStanzas, SubjectAndInvitation) {
    // The subject is trimmed before it is escaped, and the apostrophe is escaped as well. With no
    // id given, the attribute is left out altogether rather than sent empty.
    EXPECT_EQ(subjectStanza("team@conf.org", "  Release <today> & 'then' "),
              "<message to='team@conf.org' type='groupchat'><subject>Release &lt;today&gt; &amp; &#39;then&#39;"
              "</subject></message>");
    // A blank subject still produces the element, empty. In group chat that is how a subject is
    // cleared, so the stanza must not lose it.
    EXPECT_EQ(subjectStanza("team@conf.org", "   "),
              "<message to='team@conf.org' type='groupchat'><subject></subject></message>");
    // 1200 characters are cut to 1000 and the ellipsis comes on top, so the text sent is 1001
    // characters long.
    const std::string cut = subjectStanza("team@conf.org", repeat("x", 1200));
    EXPECT_NE(cut.find("<subject>" + repeat("x", 1000) + "…</subject>"), std::string::npos);

    // The blanks around the reason survive: it is escaped and cut but not trimmed, unlike a
    // subject.
    EXPECT_EQ(inviteStanza("team@conf.org", "bob@example.org", " come <in> "),
              "<message to='team@conf.org'><x xmlns='http://jabber.org/protocol/muc#user'><invite "
              "to='bob@example.org'><reason> come &lt;in&gt; </reason></invite></x></message>");
    EXPECT_EQ(inviteStanza("team@conf.org", "bob@example.org", ""),
              "<message to='team@conf.org'><x xmlns='http://jabber.org/protocol/muc#user'><invite "
              "to='bob@example.org'><reason></reason></invite></x></message>");
    // 250 two-byte characters become 200 and the ellipsis, so the reason's limit also counts
    // characters, not bytes.
    EXPECT_NE(inviteStanza("r@c", "b@e", repeat("ü", 250)).find("<reason>" + repeat("ü", 200) + "…</reason>"),
              std::string::npos);
}

// ---- what is received ----

TEST(RoomInvitations, ParsedFromMessages) {
    struct Case {
        const char* name;
        const char* xml;
        std::optional<inviteInfo> want;
    };
    // The room is stored in lower case and without a resource, while the sender keeps its case and
    // resource as received. In a direct invitation the sender is the message's own address and the
    // room is the jid attribute; in a mediated one the message comes from the room and the sender
    // stands on the invite element. Entities in attributes and text arrive decoded. A child that
    // yields nothing does not end the search, so the next child is tried.
    const Case cases[] = {
        {"direct",
         "<message from='Bob@example.org/phone'><x xmlns='jabber:x:conference' jid='Team@Conf.example.org' "
         "reason='come in' password='s3cret'/></message>",
         inviteInfo{"team@conf.example.org", "Bob@example.org/phone", "come in", "s3cret"}},
        {"direct without reason or password",
         "<message from='bob@example.org'><x xmlns='jabber:x:conference' jid='team@conf.example.org'/></message>",
         inviteInfo{"team@conf.example.org", "bob@example.org", "", ""}},
        {"direct without jid", "<message from='bob@example.org'><x xmlns='jabber:x:conference' reason='x'/></message>",
         std::nullopt},
        {"direct with an empty jid",
         "<message from='bob@example.org'><x xmlns='jabber:x:conference' jid=''/></message>", std::nullopt},
        {"mediated",
         "<message from='Team@Conf.example.org'><x xmlns='http://jabber.org/protocol/muc#user'>"
         "<invite from='bob@example.org/phone'><reason>join &amp; talk &#x263A;</reason></invite>"
         "<password>pa&lt;ss</password></x></message>",
         inviteInfo{"team@conf.example.org", "bob@example.org/phone", "join & talk \u263A", "pa<ss"}},
        {"mediated in double quotes, nothing else",
         "<message from='team@conf.example.org/ignored'><x xmlns=\"http://jabber.org/protocol/muc#user\">"
         "<invite from=\"bob@example.org\"/></x></message>",
         inviteInfo{"team@conf.example.org", "bob@example.org", "", ""}},
        {"mediated without from",
         "<message from='team@conf.example.org'><x xmlns='http://jabber.org/protocol/muc#user'>"
         "<invite to='alice@example.org'><reason>r</reason></invite></x></message>",
         std::nullopt},
        {"mediated: the first invite with a sender counts",
         "<message from='team@conf.example.org'><x xmlns='http://jabber.org/protocol/muc#user'>"
         "<invite from=''/><invite from='carol@example.org'/><invite from='dave@example.org'/></x></message>",
         inviteInfo{"team@conf.example.org", "carol@example.org", "", ""}},
        {"a reason holding markup is skipped for the next",
         "<message from='team@conf.example.org'><x xmlns='http://jabber.org/protocol/muc#user'>"
         "<invite from='bob@example.org'><reason><b>x</b></reason><reason>plain</reason></invite></x></message>",
         inviteInfo{"team@conf.example.org", "bob@example.org", "plain", ""}},
        {"a decline is no invitation",
         "<message from='team@conf.example.org'><x xmlns='http://jabber.org/protocol/muc#user'>"
         "<decline from='bob@example.org'/></x></message>",
         std::nullopt},
        {"room presence data in a message is no invitation",
         "<message from='team@conf.example.org'><x xmlns='http://jabber.org/protocol/muc#user'>"
         "<status code='104'/></x></message>",
         std::nullopt},
        {"the first child that yields wins: mediated before direct (as Prosody sends both)",
         "<message from='team@conf.example.org'><x xmlns='http://jabber.org/protocol/muc#user'>"
         "<invite from='bob@example.org/a'><reason>r</reason></invite></x>"
         "<x xmlns='jabber:x:conference' jid='team@conf.example.org'>r</x></message>",
         inviteInfo{"team@conf.example.org", "bob@example.org/a", "r", ""}},
        {"an empty mediated one lets the direct one behind it count",
         "<message from='bob@example.org'><x xmlns='http://jabber.org/protocol/muc#user'/>"
         "<x xmlns='jabber:x:conference' jid='other@conf.example.org'/></message>",
         inviteInfo{"other@conf.example.org", "bob@example.org", "", ""}},
        {"other namespaces", "<message from='bob@example.org'><x xmlns='urn:other' jid='r@c'/><body>hi</body></message>",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The optionals are compared whole: a message that must give no invitation has to yield
        // nullopt, not an inviteInfo with empty fields.
        EXPECT_EQ(parseInvite(message(c.xml)), c.want);
    }
}

// ---- the cache ----

TEST(RoomCacheAges, TenMinutesAndNeverEmpty) {
    RoomCache cache;
    // One hour past the clock's epoch, so this time differs from the default stamp that a cache
    // without services holds.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    cache.storeServices({}, t0);
    EXPECT_FALSE(cache.services(t0));  // an empty list is probed again
    cache.storeServices({{"conf.example.org", "C"}}, t0);
    // The age must be strictly below ten minutes: 599 seconds is still served, 600 seconds is not.
    // Room facts follow the same boundary further down.
    EXPECT_TRUE(cache.services(t0 + 9min + 59s));
    EXPECT_FALSE(cache.services(t0 + 10min));
    // Stored under the JID inside the record, which is why the look-ups that follow pass the same
    // text.
    cache.storeInfo(RoomInfo{.jid = "r@conf.example.org", .occupants = 2}, t0);
    EXPECT_EQ(cache.info("r@conf.example.org", t0 + 5min)->occupants, 2);
    EXPECT_FALSE(cache.info("r@conf.example.org", t0 + 10min));
    EXPECT_FALSE(cache.info("other@conf.example.org", t0));
}

// ---- on a connection with a scripted server ----

// A scripted server for discovery: the items of the own domain and what each JID's info
// query gets ("" for silence).
struct DiscoScript {
    // The order here is the order in which the server lists its items, and so decides which of
    // them fall within the first 25 probes.
    std::vector<std::string> domainItems;  // XML items of the own server
    // Looked up by the exact JID, case included. A JID without an entry behaves like one with "":
    // the query is noted and never answered.
    std::map<std::string, std::string> infos;  // JID -> inner XML of the info reply, "" = no answer, "!" = error
    std::map<std::string, std::string> items;  // JID -> XML items
    // Held while a query is noted and its answer looked up. Tests write the maps directly without
    // it, so a script may change just before the start or while no query is under way.
    std::mutex mu;
    // Queries are noted before it is decided whether they get an answer, so silent and refused
    // ones count as well. Repeats are kept, which lets tests prove that a second look-up came from
    // the cache.
    std::vector<std::string> asked;  // "info JID" / "items JID"

    // Takes one stanza the connection sent and pushes the matching reply. Text that does not
    // parse, or is no iq, is ignored.
    void answer(FakeStream& s, const std::string& text) {
        auto doc = parseLenient(text);
        if (!doc || doc->root.name.local != "iq") return;
        // The reply must carry the request's id, because that is how the connection finds the
        // query it belongs to.
        const std::string id(doc->root.attr("id"));
        const std::string to(doc->root.attr("to"));
        if (text.find("disco#items") != std::string::npos) {
            std::string body;
            {
                std::lock_guard lock(mu);
                asked.push_back("items " + to);
                // An items query gets a result in every case, with an empty list for a JID that
                // has no script. Just info queries can stay unanswered.
                if (to == "example.org") {
                    for (const auto& i : domainItems) body += i;
                } else if (items.contains(to)) {
                    body = items[to];
                }
            }
            // The lock's scope has ended before the push, so whatever the reply sets off can take
            // the lock again.
            s.push(fmt::format("<iq type='result' id='{}' from='{}'><query "
                               "xmlns='http://jabber.org/protocol/disco#items'>{}</query></iq>",
                               id, to, body));
        } else if (text.find("disco#info") != std::string::npos) {
            std::string body;
            {
                std::lock_guard lock(mu);
                asked.push_back("info " + to);
                // find is used rather than operator[], so asking for an unknown JID does not add
                // an entry for it to the script.
                auto it = infos.find(to);
                if (it == infos.end() || it->second.empty()) return;
                body = it->second;
            }
            // A refusal is an answer: it ends the query at once, whereas silence makes the caller
            // wait out its timeout on the fake clock.
            if (body == "!") {
                s.push(fmt::format("<iq type='error' id='{}' from='{}'><error type='cancel'><item-not-found "
                                   "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
                                   id, to));
                return;
            }
            s.push(fmt::format("<iq type='result' id='{}' from='{}'><query "
                               "xmlns='http://jabber.org/protocol/disco#info'>{}</query></iq>",
                               id, to, body));
        }
    }
    std::vector<std::string> askedNow() {
        // Returns a copy made under the lock, so a test can walk through it while the connection
        // goes on asking.
        std::lock_guard lock(mu);
        return asked;
    }
    // A prefix selects the queries: "info " counts all info queries, "info slow@" those for one
    // room, and "items upload" the directory queries to one service.
    std::size_t count(std::string_view prefix) {
        std::lock_guard lock(mu);
        return std::count_if(asked.begin(), asked.end(), [&](const std::string& a) { return a.starts_with(prefix); });
    }
};

// Passes as a service both by its feature and by its identity. Its name shows up only where the
// item itself has none.
constexpr const char* mucInfo =
    "<identity category='conference' type='text' name='Chatrooms'/><feature var='http://jabber.org/protocol/muc'/>";

using RoomsFixture = testing_support::ScriptedConn<DiscoScript>;

TEST(RoomServicesOnConn, ProbesTheFirstTwentyFiveAndCaches) {
    RoomsFixture r;
    for (int i = 0; i < 30; ++i) {
        const std::string jid = fmt::format("svc{:02}.example.org", i);
        r.script.domainItems.push_back(fmt::format("<item jid='{}'{}/>", jid, i == 3 ? " name='Rooms'" : ""));
        // By default an item is an ordinary server, so a service in the result comes from one of
        // the special entries set below.
        r.script.infos[jid] = "<identity category='server' type='im'/>";
    }
    r.script.domainItems.push_back("<item name='no address'/>");  // never probed
    r.script.infos["svc03.example.org"] = mucInfo;                                               // named by its item
    r.script.infos["svc07.example.org"] = "<identity category='conference' type='text' name='Seven'/>";
    r.script.infos["svc10.example.org"] = "";   // silent: no service
    r.script.infos["svc12.example.org"] = "!";  // refuses: no service
    r.script.infos["svc11.example.org"] = "<identity category='conference' type='text' name='Slow'/>";
    r.script.infos["svc26.example.org"] = mucInfo;  // past the first 25
    // Upper-case JIDs are stored in lower case.
    r.script.domainItems[7] = "<item jid='SVC07.example.org'/>";
    // The script looks JIDs up exactly, so the entry is needed under the upper-case spelling as
    // well for the probe to be answered. The result must still hold the lower-case one.
    r.script.infos["SVC07.example.org"] = r.script.infos["svc07.example.org"];
    Conn& c = r.start();

    std::optional<Result<std::vector<RoomService>>> got;
    // services() blocks until its probes have ended, and the silent one ends only when the clock
    // moves, so the call needs a thread of its own.
    std::thread asking([&] { got = c.rooms().services(); });
    // Every probe but the silent one has its answer; the silent one waits out its 6 s.
    ASSERT_TRUE(eventually([&] { return r.script.count("info ") == 25 && c.pendingCount() == 1; }));
    // The clock may move only once the silent probe waits on it. A wait that began after the
    // advance would count its six seconds from the new time and never end here.
    ASSERT_TRUE(r.f.clock.awaitWaiters(1));
    EXPECT_FALSE(got);
    r.f.clock.advance(6s);
    asking.join();
    // The outer optional says that the call returned, the Result inside it that it succeeded.
    ASSERT_TRUE(got && *got) << got->error().message();
    // The services come in the order of the items, not in the order of the answers. The silent
    // svc10 and the refusing svc12 are simply missing; neither makes the whole call fail.
    const std::vector<RoomService> want = {{"svc03.example.org", "Rooms"}, {"svc07.example.org", "Seven"},
                                           {"svc11.example.org", "Slow"}};
    EXPECT_EQ(**got, want);
    // svc26 would pass as a service, so its absence from the result could also mean a failed
    // probe. The log shows that it was never asked.
    for (const auto& a : r.script.askedNow()) EXPECT_NE(a, "info svc26.example.org");

    // Reused for ten minutes, then probed again.
    const std::size_t asked = r.script.askedNow().size();
    EXPECT_EQ(*c.rooms().services(), want);
    EXPECT_TRUE(c.rooms().knownService("SVC03.Example.org"));
    EXPECT_FALSE(c.rooms().knownService("svc26.example.org"));
    // The repeated call and both knownService look-ups were answered from the stored list, without
    // a single new query.
    EXPECT_EQ(r.script.askedNow().size(), asked);
    // Exactly the limit: at an age of ten minutes the list is no longer fresh.
    r.f.clock.advance(10min);
    // svc10 now refuses instead of staying silent. The next call runs on the test's own thread,
    // where nobody would move the clock to end a wait.
    r.script.infos["svc10.example.org"] = "!";
    EXPECT_EQ(*c.rooms().services(), want);
    EXPECT_GT(r.script.askedNow().size(), asked);
}

TEST(RoomServicesOnConn, AnEmptyListIsNotServedFromTheCache) {
    RoomsFixture r;
    r.script.domainItems.push_back("<item jid='upload.example.org'/>");
    r.script.infos["upload.example.org"] = "<identity category='store' type='file'/>";
    Conn& c = r.start();
    EXPECT_TRUE(c.rooms().services()->empty());
    EXPECT_TRUE(c.rooms().services()->empty());
    // Two calls led to two queries of the server, so the empty list was not kept. The count is
    // taken before list() is called, since that looks the services up again.
    EXPECT_EQ(r.script.count("items example.org"), 2u);
    // Nothing known: no directory is asked for.
    auto list = c.rooms().list("upload.example.org");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "that isn't a chat-room service on your server");
    EXPECT_EQ(r.script.count("items upload"), 0u);
}

TEST(RoomServicesOnConn, OfflineFailsWithTheRequestError) {
    ConnFixture f;
    Conn& c = f.start();
    f.online();
    // The connection is stopped and waited for before asking, so the request fails because it is
    // offline, not because it was cut short.
    c.Stop();
    c.join();
    auto got = c.rooms().services();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "account is not connected");
    // The failure is not passed on here: a list that cannot be fetched makes each service unknown.
    EXPECT_FALSE(c.rooms().knownService("conference.example.org"));
}

TEST(RoomListOnConn, TrimmedLowerCasedAndKnown) {
    RoomsFixture r;
    r.script.domainItems.push_back("<item jid='conference.example.org'/>");
    r.script.infos["conference.example.org"] = mucInfo;
    r.script.items["conference.example.org"] =
        "<item jid='Team@Conference.example.org' name='The team'/><item jid='ops@conference.example.org'/>";
    Conn& c = r.start();
    // The given service is trimmed and lower-cased before it is compared, and the directory is
    // asked for under that form, which is the one the script has.
    auto list = c.rooms().list("  Conference.Example.ORG ");
    ASSERT_TRUE(list) << list.error().message();
    // "ops" stands before "The team" because case is ignored. By bytes the capital T would come
    // first.
    const std::vector<RoomEntry> want = {{"ops@conference.example.org", "ops"},
                                         {"team@conference.example.org", "The team"}};
    EXPECT_EQ(*list, want);
    auto other = c.rooms().list("elsewhere.org");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "that isn't a chat-room service on your server");
}

TEST(RoomInfosOnConn, EntriesInOrderCachedAndFailedInPlace) {
    RoomsFixture r;
    r.script.domainItems.push_back("<item jid='conference.example.org'/>");
    r.script.infos["conference.example.org"] = mucInfo;
    r.script.infos["team@conference.example.org"] =
        "<identity category='conference' type='text' name='Team'/><feature var='muc_unsecured'/>"
        "<x xmlns='jabber:x:data' type='result'><field var='muc#roominfo_occupants'><value>3</value></field></x>";
    r.script.infos["slow@conference.example.org"] = "";
    Conn& c = r.start();

    // One JID for each outcome: answered, no room at all, a foreign service, silent, and an
    // occupant's address. The first is in mixed case and must come back in lower case.
    const std::vector<std::string> jids = {"Team@Conference.example.org", "noroom", "x@elsewhere.org",
                                           "slow@conference.example.org", "team@conference.example.org/nick"};
    std::vector<RoomInfo> got;
    // An empty stop token can never be stopped, so this call ends only by answers and timeouts.
    std::thread asking([&] { got = c.rooms().infos({}, jids); });
    // Waits until the slow room has been asked and is the last query open, so that moving the
    // clock ends just that one.
    ASSERT_TRUE(eventually([&] { return r.script.count("info slow@") == 1 && c.pendingCount() == 1; }));
    ASSERT_TRUE(r.f.clock.awaitWaiters(1));
    // The whole time-out of one room query. The silent room then gets its error while the other
    // entries keep what they have.
    r.f.clock.advance(4s);
    asking.join();
    const std::vector<RoomInfo> want = {
        {.jid = "team@conference.example.org", .name = "Team", .known = true, .occupants = 3},
        {.jid = "noroom", .error = "not on a known chat service"},
        {.jid = "x@elsewhere.org", .error = "not on a known chat service"},
        {.jid = "slow@conference.example.org", .error = "no answer"},
        {.jid = "team@conference.example.org/nick", .error = "not on a known chat service"},
    };
    EXPECT_EQ(got, want);

    // The room's facts are reused; the failed lookup is asked again.
    r.script.infos["slow@conference.example.org"] = "<feature var='muc_passwordprotected'/>";
    // No room is silent any more, so the call can run on this thread without moving the clock.
    auto again = c.rooms().infos({}, {"team@conference.example.org", "slow@conference.example.org"});
    EXPECT_EQ(again[0], want[0]);
    EXPECT_TRUE(again[1].passwordProtected);
    // The totals cover both calls: the answered room was asked once and then reused, the
    // unanswered one twice, because a failure is not stored.
    EXPECT_EQ(r.script.count("info team@"), 1u);
    EXPECT_EQ(r.script.count("info slow@"), 2u);
}

TEST(RoomInfosOnConn, AtMostSixtyAndEightAtOnceUntilCancelled) {
    RoomsFixture r;
    r.script.domainItems.push_back("<item jid='conference.example.org'/>");
    // The rooms have no script entries, so their queries stay open and hold their slots until the
    // timeout.
    r.script.infos["conference.example.org"] = mucInfo;  // rooms stay silent
    Conn& c = r.start();

    std::vector<std::string> jids;
    // One more than the limit of 60, so the last one must be missing from the result.
    for (int i = 0; i < 61; ++i) jids.push_back(fmt::format("r{:02}@conference.example.org", i));
    std::stop_source cancel;
    std::vector<RoomInfo> got;
    std::thread asking([&] { got = c.rooms().infos(cancel.get_token(), jids); });
    ASSERT_TRUE(eventually([&] { return c.pendingCount() == 8; }));
    // That no ninth query starts cannot be waited for, so the test gives it a short real time to
    // appear. The fake clock does not move here.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.pendingCount(), 8u);
    EXPECT_EQ(r.script.count("info r"), 8u);
    // The request goes away: nobody else takes a slot; the eight asked wait out their time.
    cancel.request_stop();
    // Stopping does not withdraw queries already sent: the eight still wait on the clock and must
    // be there before it moves.
    ASSERT_TRUE(r.f.clock.awaitWaiters(8));
    r.f.clock.advance(4s);
    asking.join();
    ASSERT_EQ(got.size(), 60u);
    std::size_t unanswered = 0, untouched = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].jid, jids[i]);
        if (got[i].error == "no answer") ++unanswered;
        // The whole entry is compared, so an entry counts as untouched only with no fact and no
        // error. With 8 unanswered, the other 52 of the 60 must be such entries.
        if (got[i] == RoomInfo{.jid = jids[i]}) ++untouched;
    }
    EXPECT_EQ(unanswered, 8u);
    EXPECT_EQ(untouched, 52u);
    EXPECT_EQ(r.script.count("info r"), 8u);
}

// Joins the room on the scripted server: the join, then the room's own presence.
void joinTeam(Conn& c, FakeStream& s) {
    // The join must come first: it opens the conversation in which the presence that follows is
    // settled.
    c.rooms().join("team@conference.example.org", "al", "");
    // Status 110 marks the presence as the receiver's own, and the nick is the one asked for.
    // Together they turn the open conversation into a joined room.
    s.deliver("<presence from='team@conference.example.org/al'><x xmlns='http://jabber.org/protocol/muc#user'>"
              "<item affiliation='member' role='participant'/><status code='110'/></x></presence>");
    // A failed ASSERT leaves this helper only, not the test that called it; the test would go on
    // with a room that is not joined.
    ASSERT_TRUE(c.conversations().copy("team@conference.example.org")->Joined);
}

// The room on the scripted server answers every subject message: with `answer` for its id
// (empty: the subject back from the own nick "al", as rooms send a new subject to everyone).
void roomAnswersSubjects(FakeStream& s, std::function<std::vector<std::string>(const std::string& id)> answer = {}) {
    // The answer function is captured by value because the handler is used after this function has
    // returned.
    s.onSend([answer](FakeStream& stream, const std::string& text) {
        // Stanzas other than subjects still need their usual answers, so the text is handed to
        // answerStartup as well.
        ConnFixture::answerStartup(stream, text);
        const std::size_t open = text.find("<subject>");
        if (!text.starts_with("<message") || open == std::string::npos) return;
        if (answer) {
            for (const auto& reply : answer(ConnFixture::idOf(text))) stream.push(reply);
            return;
        }
        // The 9 is the length of "<subject>". The text is cut out still escaped, so it can go back
        // into XML as it is.
        const std::string subject = text.substr(open + 9, text.find("</subject>") - open - 9);
        // The echo carries no id, so the waiting change must be recognised by the nick or the
        // subject text, not by its request id.
        stream.push("<message from='team@conference.example.org/al' type='groupchat'><subject>" + subject +
                    "</subject></message>");
    });
}

TEST(JoinedRoomOperations, RefusedOutsideAJoinedRoom) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    // Without an answer from the room this one stays open but not joined, the state between the
    // two that the cases compare.
    c.rooms().join("waiting@conference.example.org", "al", "");  // asked, not yet answered
    struct Case {
        const char* name;
        std::string room;
    };
    const Case cases[] = {
        {"not open", "other@conference.example.org"},
        {"not yet joined", "waiting@conference.example.org"},
    };
    // Drops what the join sent, so the log checked at the end shows only what the refused calls
    // wrote: nothing.
    s->takeSent();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(c.rooms().setTopic(k.room, "t").error().message(), "you are not in that room");
        EXPECT_EQ(c.rooms().invite(k.room, "bob@example.org", "").error().message(), "you are not in that room");
        EXPECT_EQ(c.rooms().changeNick(k.room, "al2").error().message(), "you are not in that room");
        // The nick is judged first.
        EXPECT_EQ(c.rooms().changeNick(k.room, "a/b").error().message(), "that nickname isn't allowed");
    }
    EXPECT_TRUE(s->sent().empty());
}

TEST(JoinedRoomOperations, TopicInviteAndNickInAJoinedRoom) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    joinTeam(c, *s);
    // Must be in place before setTopic, which blocks until the room has answered the subject.
    roomAnswersSubjects(*s);
    s->takeSent();

    ASSERT_TRUE(c.rooms().setTopic("team@conference.example.org", " Plans "));
    // The room's answer has already been applied when setTopic returns, so the new subject can be
    // read without waiting.
    EXPECT_EQ(c.conversations().copy("team@conference.example.org")->Subject, "Plans");
    ASSERT_TRUE(c.rooms().invite("team@conference.example.org", " Bob@Example.org ", "see you"));
    // Joined or not, a name without a domain is refused. The count of two stanzas below shows that
    // nothing was sent for it.
    EXPECT_EQ(c.rooms().invite("team@conference.example.org", "bob", "").error().message(), "enter the person's full address");
    auto topicAndInvite = s->takeSent();
    ASSERT_EQ(topicAndInvite.size(), 2u);
    // The id is made anew for the request, so it is read from the sent text and put into the
    // expected stanza.
    EXPECT_EQ(topicAndInvite[0], subjectStanza("team@conference.example.org", "Plans", ConnFixture::idOf(topicAndInvite[0])));
    EXPECT_TRUE(topicAndInvite[0].find(" id='sk") != std::string::npos) << topicAndInvite[0];
    EXPECT_EQ(topicAndInvite[1], "<message to='team@conference.example.org'><x xmlns='http://jabber.org/protocol/muc#user'>"
                                 "<invite to='bob@example.org'><reason>see you</reason></invite></x></message>");

    // The new nick is in force at once; the room's answer settles it.
    ASSERT_TRUE(c.rooms().changeNick("team@conference.example.org", " al2 "));
    auto sent = s->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    // A nick is changed by sending presence to the room under the new nick, not by a message.
    EXPECT_EQ(sent[0], c.presenceXML("team@conference.example.org/al2"));
    auto conv = c.conversations().copy("team@conference.example.org");
    // Both nicks are kept while the change is open: the new one is in use, the old one is what a
    // refusal brings back. An empty PrevNick means that no change is waiting.
    EXPECT_EQ(conv->Nick, "al2");
    EXPECT_EQ(conv->PrevNick, "al");
    // Reads the nick saved with the room's tab. "(none)" keeps a missing tab apart from a tab with
    // an empty nick.
    auto tabNick = [&] {
        for (const auto& t : f.app->store().Settings().Tabs.value_or(std::vector<TabRef>{}))
            if (t.JID == "team@conference.example.org") return t.Nick;
        return std::string("(none)");
    };
    EXPECT_EQ(tabNick(), "al2");
    // The room confirms in two steps. First the old nick becomes unavailable with status 303,
    // which means renamed and not left; then the new nick appears with 110. Taking the first step
    // for a departure would end the membership.
    s->deliver("<presence from='team@conference.example.org/al' type='unavailable'>"
               "<x xmlns='http://jabber.org/protocol/muc#user'><item nick='al2'/><status code='303'/>"
               "<status code='110'/></x></presence>");
    s->deliver("<presence from='team@conference.example.org/al2'><x xmlns='http://jabber.org/protocol/muc#user'>"
               "<item affiliation='member' role='participant'/><status code='110'/></x></presence>");
    conv = c.conversations().copy("team@conference.example.org");
    EXPECT_TRUE(conv->Joined);
    EXPECT_EQ(conv->Nick, "al2");
    EXPECT_EQ(conv->PrevNick, "");
    EXPECT_EQ(conv->Occupants.count("al"), 0u);
    EXPECT_EQ(conv->Occupants.count("al2"), 1u);

    // A refused nick puts the one in use back, in the tab too.
    ASSERT_TRUE(c.rooms().changeNick("team@conference.example.org", "bob"));
    // The error comes from the nick that was asked for. It settles the nick change only, so the
    // room stays joined under "al2", whereas an error before the join would have meant no entry.
    s->deliver("<presence from='team@conference.example.org/bob' type='error'><error type='cancel'>"
               "<conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>");
    conv = c.conversations().copy("team@conference.example.org");
    EXPECT_TRUE(conv->Joined);
    EXPECT_EQ(conv->Nick, "al2");
    EXPECT_EQ(conv->PrevNick, "");
    EXPECT_EQ(tabNick(), "al2");
}

// A join that made the room opens it as an instant room; a refusal leaves a line in the room.
// Only the account's own presence counts: another occupant's status codes open nothing.
TEST(JoinedRoomOperations, ARoomTheJoinMadeIsOpened) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    const std::string room = "fresh@conference.example.org";
    c.rooms().join(room, "al", "");
    // Status 201 on someone else's presence arrives first. If it counted, the room would be opened
    // twice and the lambda below would report it.
    s->deliver("<presence from='fresh@conference.example.org/bob'><x xmlns='http://jabber.org/protocol/muc#user'>"
               "<item affiliation='none' role='participant'/><status code='201'/></x></presence>");
    s->deliver("<presence from='fresh@conference.example.org/al'><x xmlns='http://jabber.org/protocol/muc#user'>"
               "<item affiliation='owner' role='moderator'/><status code='110'/><status code='201'/></x></presence>");
    ASSERT_TRUE(c.conversations().copy(room)->Joined);
    // Searches the sent stanzas for the owner query and fails if there is more than one. It
    // returns an empty text while none has been sent.
    auto openIQ = [&]() -> std::string {
        std::string found;
        for (const auto& t : s->sent())
            if (t.find("muc#owner") != std::string::npos) {
                EXPECT_TRUE(found.empty()) << "opened twice";
                found = t;
            }
        return found;
    };
    // The opening waits for the server's answer and so runs apart from the receive task. It may be
    // sent some time after the presence was handled.
    ASSERT_TRUE(eventually([&] { return !openIQ().empty(); }));
    const std::string iq = openIQ();
    EXPECT_NE(iq.find("type='set'"), std::string::npos) << iq;
    EXPECT_NE(iq.find("to='fresh@conference.example.org'"), std::string::npos) << iq;
    // An empty form of type "submit" accepts the service's default settings, which unlocks the
    // room without a configuration step.
    EXPECT_NE(iq.find("<query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' "
                      "type='submit'/></query>"),
              std::string::npos)
        << iq;
    // Refused under the id of the request just found, so the waiting call gets this error as its
    // answer.
    s->deliver(fmt::format("<iq type='error' id='{}' from='{}'><error type='auth'><forbidden "
                           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
                           testing_support::ConnFixtureIds::idOf(iq), room));
    // The line is written by the waiting call, not while the reply is being delivered, so it too
    // has to be awaited.
    ASSERT_TRUE(eventually([&] {
        auto conv = c.conversations().copy(room);
        return !conv->Msgs.empty() && conv->Msgs.back().System;
    }));
    auto conv = c.conversations().copy(room);
    EXPECT_EQ(conv->Msgs.back().Body, "Could not open the new room: server refused request: forbidden");

    // Joining a room that was there already opens nothing.
    s->takeSent();
    joinTeam(c, *s);
    EXPECT_TRUE(s->idle());
    // The stanzas of this join are in the log as well, so the check rules out the owner query
    // alone, not everything.
    for (const auto& t : s->sent()) EXPECT_EQ(t.find("muc#owner"), std::string::npos) << t;
}

// What the page asks for: the typed address is tidied and judged before anything is sent, a
// saved room keeps its alert level when saved again, and forgetting leaves the room joined.
TEST(RoomsAskedFor, JoinSaveAlertLevelAndForget) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    // Read from the store at each call, so every check sees what is saved at that moment.
    auto saved = [&] { return f.app->store().Account(c.accountID())->Rooms; };
    s->takeSent();

    // SaveRoom::yes is given on purpose: a refused address must be neither joined nor saved.
    auto refused = c.rooms().joinFromUser("no-at-sign", "al", "", Rooms::SaveRoom::yes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "room address must look like user@example.com");
    EXPECT_TRUE(s->sent().empty());
    EXPECT_TRUE(saved().empty());

    const std::string room = "team@conference.example.org";
    // The conversation is found under the trimmed, lower-case address, and joining without saving
    // leaves the settings alone.
    ASSERT_TRUE(c.rooms().joinFromUser("  Team@Conference.example.org ", "al", "", Rooms::SaveRoom::no));
    EXPECT_TRUE(c.conversations().copy(room));
    EXPECT_TRUE(saved().empty());

    ASSERT_TRUE(c.rooms().joinFromUser(room, "al", "pw", Rooms::SaveRoom::yes));
    ASSERT_EQ(saved().size(), 1u);
    // An entry saved for the first time starts with the level "mentions" and joins on connect. The
    // password is part of the entry as the store hands it out, though it is kept in the secret
    // store.
    EXPECT_EQ(saved()[0], (RoomCfg{.JID = room, .Nick = "al", .Password = "pw", .AutoJoin = true, .Notify = "mentions"}));

    auto level = c.rooms().setAlertLevel(room, "loud");
    ASSERT_FALSE(level);
    EXPECT_EQ(level.error().message(), "invalid level");
    ASSERT_TRUE(c.rooms().setAlertLevel(room, "all"));
    // The open conversation takes the level at once. That the saved entry took it as well is shown
    // by the "all" in the comparison below.
    EXPECT_EQ(c.conversations().copy(room)->Notify, "all");
    // Saved again under another nick and without a password: the level stays, the password goes.
    ASSERT_TRUE(c.rooms().joinFromUser(room, "al2", "", Rooms::SaveRoom::yes));
    ASSERT_EQ(saved().size(), 1u);
    // Saving again replaces the entry for the same JID instead of adding a second. Nick and
    // password follow the new call, while the level set in between is kept rather than reset to
    // "mentions".
    EXPECT_EQ(saved()[0], (RoomCfg{.JID = room, .Nick = "al2", .Password = "", .AutoJoin = true, .Notify = "all"}));

    ASSERT_TRUE(c.rooms().forget(room));
    EXPECT_TRUE(saved().empty());
    // Forgetting removes just the saved entry, so the conversation is still in the table.
    EXPECT_TRUE(c.conversations().copy(room));
}

// A new subject is answered by the room: the subject back (from the own nick, or the same
// text from the room), a refusal with or without the room's words, and nothing from anyone
// else; a subject the room has already is not sent at all.
TEST(JoinedRoomOperations, ANewTopicWaitsForTheRoomsAnswer) {
    const std::string room = "team@conference.example.org";
    // Builds an error reply from any sender, so a case can give the right id with the wrong
    // address.
    const auto refusal = [&](const std::string& from, const std::string& id, const std::string& inner) {
        return "<message from='" + from + "' type='error' id='" + id + "'><subject>Plans</subject>"
               "<error type='auth'><forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>" + inner + "</error></message>";
    };
    // Comes from the room itself, without a nick, so only the matching text can make it an answer.
    const std::string back = "<message from='" + room + "' type='groupchat'><subject>Plans</subject></message>";
    struct Case {
        const char* name;
        // An empty function selects the default of roomAnswersSubjects: the subject back from the
        // own nick.
        std::function<std::vector<std::string>(const std::string& id)> answer;
        std::string error;  // empty: taken
        // What the room's subject must be afterwards: "Plans" when the change was taken, "Old"
        // when it was refused.
        std::string subject;
    };
    const Case cases[] = {
        {"from the own nick", {}, "", "Plans"},
        {"the same text from the room", [&](const std::string&) { return std::vector<std::string>{back}; }, "", "Plans"},
        {"refused in the room's words",
         [&](const std::string& id) {
             // The blanks around the room's text are trimmed before it goes into the message.
             // Without a text the condition, "forbidden", is named instead.
             return std::vector<std::string>{refusal(room, id,
                                                     "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'> You are not "
                                                     "allowed to change the subject </text>")};
         },
         "the room says: You are not allowed to change the subject", "Old"},
        {"refused without words", [&](const std::string& id) { return std::vector<std::string>{refusal(room, id, "")}; },
         "the room refused the new topic (forbidden)", "Old"},
        {"a refusal from elsewhere is no answer",
         [&](const std::string& id) {
             // Both refusals carry the right id, but one comes from a stranger and one from an
             // occupant. The call still succeeds with the third reply, so a refusal counts only
             // from the room's bare address.
             return std::vector<std::string>{refusal("mallory@example.org", id, ""), refusal(room + "/bob", id, ""), back};
         },
         "", "Plans"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh connection for each case, so no subject or waiting request is carried over from
        // the one before.
        ConnFixture f;
        Conn& c = f.start();
        auto s = f.online();
        joinTeam(c, *s);
        // Gives the room a subject other than "Plans". With the same one nothing would be sent,
        // and a refusal could not be told from a success by the subject left behind.
        s->deliver("<message from='" + room + "/bob' type='groupchat'><subject>Old</subject></message>");
        roomAnswersSubjects(*s, k.answer);
        auto r = c.rooms().setTopic(room, "Plans");
        EXPECT_EQ(r ? std::string() : r.error().message(), k.error);
        EXPECT_EQ(c.conversations().copy(room)->Subject, k.subject);
        // Whether taken or refused, the change must not leave its request waiting.
        EXPECT_EQ(c.pendingCount(), 0u);
    }

    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    joinTeam(c, *s);
    s->deliver("<message from='" + room + "/bob' type='groupchat'><subject>Plans</subject></message>");
    // Nothing answers subjects on this stream, so a subject sent by mistake would leave setTopic
    // without an answer.
    s->takeSent();
    // The comparison uses the trimmed text: "  Plans " equals the "Plans" the room has, so the
    // call succeeds without sending.
    ASSERT_TRUE(c.rooms().setTopic(room, "  Plans "));
    EXPECT_TRUE(s->takeSent().empty()) << "the room has that subject already";
}

TEST(JoinedRoomOperations, TheAppFindsTheAccountsRooms) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    joinTeam(c, *s);
    EXPECT_EQ(f.app->liveConn("nobody").error().message(), "unknown account");
    // setTopic waits for the room also when the connection was found through the app, so the
    // answers are needed here too.
    roomAnswersSubjects(*s);
    s->takeSent();
    auto live = f.app->liveConn("acct1");
    ASSERT_TRUE(live);
    ASSERT_TRUE((*live)->rooms().setTopic("team@conference.example.org", "x"));
    ASSERT_TRUE((*live)->rooms().changeNick("team@conference.example.org", "al3"));
    // One subject message and one presence for the nick, seen on the stream of `c`: the app
    // returned this very connection.
    EXPECT_EQ(s->takeSent().size(), 2u);
}

}  // namespace
}  // namespace velkin
