/*
 * Tests the comparison of rows with a roster as a pure function, then its application over a
 * scripted stream. The comparison tests use a small fixed roster or none and need no connection.
 * The last test starts a connection through ConnFixture, answers its roster changes by address,
 * and reads back the stanzas it sent.
 */
#include "accounts/bulk_import.h"

#include <gtest/gtest.h>

#include "accounts/conn_testing.h"

namespace velkin {
namespace {

using Groups = std::optional<std::vector<std::string>>;

// Leaves the other fields at their defaults. planBulk reads a contact's name and groups, and takes
// the address from the map's key.
Contact contact(std::string jid, std::string name, std::vector<std::string> groups) {
    Contact c;
    c.JID = std::move(jid);
    c.Name = std::move(name);
    c.Groups = std::move(groups);
    return c;
}

// Carol's two groups allow a reordered match, and Erin has neither name nor groups. Each key
// equals the contact's address, as planBulk's lookup needs.
std::map<std::string, Contact> roster() {
    std::map<std::string, Contact> r;
    r["carol@x.org"] = contact("carol@x.org", "Carol", {"Work", "Home"});
    r["dave@x.org"] = contact("dave@x.org", "Dave", {"Work"});
    r["erin@x.org"] = contact("erin@x.org", "", {});
    return r;
}

TEST(BulkPlan, ComparesRowsWithTheRoster) {
    struct Case {
        const char* name;
        std::vector<BulkContact> rows;
        RemoveMissing remove;
        // Comparing the whole text checks the order of entries, null against an empty list, and
        // the lists that should stay empty, all at once.
        std::string plan;  // as JSON
    };
    const Case cases[] = {
        {"same in another order and without a name", {{"carol@x.org", "", Groups({"Home", "Work"})}},
         RemoveMissing::no, R"({"add":[],"update":[],"remove":[],"same":1,"invalid":[]})"},
        {"name in other letter case", {{"carol@x.org", "carol", std::nullopt}}, RemoveMissing::no,
         R"({"add":[],"update":[{"jid":"carol@x.org","name":"carol","groups":["Work","Home"]}],"remove":[],"same":0,"invalid":[]})"},
        {"no groups keeps the roster's", {{"dave@x.org", "Dave", Groups({})}}, RemoveMissing::no,
         R"({"add":[],"update":[],"remove":[],"same":1,"invalid":[]})"},
        {"capitals and a resource", {{" Frank@X.ORG/phone ", " Frank ", std::nullopt}}, RemoveMissing::no,
         R"({"add":[{"jid":"frank@x.org","name":"Frank","groups":null}],"update":[],"remove":[],"same":0,"invalid":[]})"},
        {"the last row wins at the first row's place",
         {{"g@x.org", "G1", std::nullopt}, {"h@x.org", "", std::nullopt}, {"G@x.org", "G2", Groups({"a", " a", "b"})}},
         RemoveMissing::no,
         R"({"add":[{"jid":"g@x.org","name":"G2","groups":["a","b"]},{"jid":"h@x.org","name":"","groups":null}],"update":[],"remove":[],"same":0,"invalid":[]})"},
        {"own address and empty rows are skipped, still counted",
         {{"", "", std::nullopt}, {"Me@x.org", "", std::nullopt}, {"nope", "", std::nullopt}}, RemoveMissing::no,
         "{\"add\":[],\"update\":[],\"remove\":[],\"same\":0,\"invalid\":[\"line 3: \u201cnope\u201d isn't an address like name@server\"]}"},
        {"remove missing, sorted", {{"dave@x.org", "", std::nullopt}}, RemoveMissing::yes,
         R"({"add":[],"update":[],"remove":["carol@x.org","erin@x.org"],"same":1,"invalid":[]})"},
        {"an unreadable row holds every removal back",
         {{"dave@x.org", "", std::nullopt}, {"Carol <carol@x.org>", "", std::nullopt}}, RemoveMissing::yes,
         "{\"add\":[],\"update\":[],\"remove\":[],\"same\":1,\"invalid\":[\"line 2: \u201cCarol \\u003ccarol@x.org\\u003e\u201d "
         "isn't an address like name@server\",\"nothing will be removed until the rows that couldn't be read are fixed\"]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toJsonText(planBulk(roster(), c.rows, "me@x.org", c.remove)), c.plan);
    }
}

TEST(BulkPlan, InvalidAddresses) {
    // "a@" plus 1022 letters is 1024 bytes, one over the limit; with 1021 it is exactly 1023 and
    // passes.
    const std::string longJID = "a@" + std::string(1022, 'b');
    const std::string longest = "a@" + std::string(1021, 'b');
    const std::pair<std::string, bool> cases[] = {
        {"@x.org", false}, {"a@", false},  {"a b@x.org", false}, {"a\t@x.org", false}, {"a\"@x.org", false},
        {"a'@x.org", false}, {"a&@x.org", false}, {longJID, false}, {longest, true},   {"a@b", true},
    };
    for (const auto& [jid, ok] : cases) {
        // With an empty roster a valid row lands in Add and a bad one in Invalid, so an empty
        // Invalid means the address was accepted.
        auto plan = planBulk({}, {{jid, "", std::nullopt}}, "me@x.org", RemoveMissing::no);
        EXPECT_EQ(plan.Invalid.empty(), ok) << jid;
    }
    // Seventy letters without an @ are invalid, and the message keeps 60 of them followed by an
    // ellipsis.
    auto plan = planBulk({}, {{std::string(70, 'z'), "", std::nullopt}}, "me@x.org", RemoveMissing::no);
    ASSERT_EQ(plan.Invalid.size(), 1u);
    EXPECT_EQ(plan.Invalid[0], "line 1: \u201c" + std::string(60, 'z') + "\u2026\u201d isn't an address like name@server");
}

TEST(BulkPlan, SameSet) {
    EXPECT_TRUE(sameSet({"a", "b", "a"}, {"a", "a", "b"}));
    // Same length and same distinct strings: only the count of each tells them apart.
    EXPECT_FALSE(sameSet({"a", "b", "b"}, {"a", "a", "b"}));
    EXPECT_FALSE(sameSet({"A"}, {"a"}));
    EXPECT_TRUE(sameSet({}, {}));
}

TEST(BulkApply, LimitFailuresAndPacing) {
    using testing_support::ConnFixture;
    using testing_support::FakeStream;
    ConnFixture f;
    // Set before start(), so the script is in place when the connection begins to send.
    f.prepare = [](FakeStream& s) {
        s.onSend([](FakeStream& s, const std::string& text) {
            ConnFixture::answerStartup(s, text);
            // Both marks are needed: a request that merely fetches the roster names the same
            // namespace but has type get.
            if (text.find("jabber:iq:roster") == std::string::npos || text.find("type='set'") == std::string::npos) return;
            if (text.find("bad@x.org") != std::string::npos) {
                // The reply repeats the request's id, by which XMPP pairs an answer with its
                // request.
                s.push(fmt::format("<iq type='error' id='{}'><error type='modify'><not-acceptable "
                                   "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
                                   ConnFixture::idOf(text)));
            } else {
                s.push(fmt::format("<iq type='result' id='{}'/>", ConnFixture::idOf(text)));
            }
        });
    };
    Conn& c = f.start();
    auto s = f.online();

    // All rows share one address, which shows that the limit counts rows and not distinct
    // contacts.
    std::vector<BulkContact> many(3001, BulkContact{"a@x.org", "", std::nullopt});
    EXPECT_EQ(c.bulkImport().plan(many, RemoveMissing::no).error().message(), "that is 3001 rows; the limit is 3000 at a time");
    // Leaves exactly 3000 rows, the largest number accepted.
    many.pop_back();
    EXPECT_TRUE(c.bulkImport().plan(many, RemoveMissing::no));

    // Discards the startup traffic, so the indexes below count only what apply sends.
    s->takeSent();
    auto result = c.bulkImport().apply({{"bad@x.org", "", std::nullopt}, {"good@x.org", "Good", std::nullopt}},
                              RemoveMissing::no, AskSubscription::yes);
    // One refused contact doesn't fail the call; it shows up as a line in errors.
    ASSERT_TRUE(result);
    EXPECT_EQ(toJsonText(*result),
              R"({"added":1,"updated":0,"removed":0,"errors":["bad@x.org: server refused request: not-acceptable"]})");
    const auto sent = s->takeSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[1].find("<item jid='good@x.org' name='Good'></item>"), std::string::npos) << sent[1];
    EXPECT_EQ(sent[2], "<presence to='good@x.org' type='subscribe'/>");
}

}  // namespace
}  // namespace velkin
