/*
 * Tests the reading of discovery answers and the wording of refusals as plain functions, then the
 * password change and the removal over a scripted connection. The last test plays the server in a
 * send handler that counts the discovery asks. Its steps build on each other and can't be
 * reordered: the password change brings in the answer, the removal reuses it, and the failed
 * stream ends the session.
 */
#include "accounts/account_mgmt.h"

#include <gtest/gtest.h>

#include <atomic>

#include "accounts/conn_testing.h"
#include "platform/json_read.h"

namespace velkin {
namespace {

xmpp::DiscoX form(std::vector<xmpp::DiscoXField> fields) {
    xmpp::DiscoX x;
    x.Field = std::move(fields);
    return x;
}

TEST(ServerInfo, ManagementAndContacts) {
    std::vector<std::string> admins;
    // Fourteen admins and a blank second value against a limit of 12: the list ends at admin12, so
    // admin13, admin14 and the second form's support address are left out.
    for (int i = 1; i <= 14; ++i) admins.push_back("xmpp:admin" + std::to_string(i) + "@x.org");
    admins.insert(admins.begin() + 1, "   ");
    const auto info = readServerInfo({"urn:xmpp:ping", "jabber:iq:register"},
                                     {form({{"hidden", "FORM_TYPE", {"http://jabber.org/network/serverinfo"}},
                                            {"", "admin-addresses", admins}}),
                                      form({{"", "support-addresses", {"mailto:help@x.org"}}})});
    EXPECT_TRUE(info.canManage);
    ASSERT_EQ(info.contacts.size(), 12u);  // blanks skipped without counting
    EXPECT_EQ(info.contacts.front(), (ServerContact{"admin", "xmpp:admin1@x.org"}));
    EXPECT_EQ(info.contacts.back(), (ServerContact{"admin", "xmpp:admin12@x.org"}));

    // One byte either side of the limit. The kept address is sent with a space at each end, 301
    // bytes in all, so it passes only if trimming comes before the size check.
    const std::string kept(299, 'k'), dropped(300, 'd');
    const auto sized = readServerInfo({}, {form({{"", "support-addresses", {dropped, " " + kept + " "}},
                                                 {"", "abuse-addresses", {"xmpp:abuse@x.org"}}})});
    EXPECT_FALSE(sized.canManage);
    EXPECT_EQ(sized.contacts, (std::vector<ServerContact>{{"support", kept}}));
    EXPECT_EQ(toJsonText(sized.contacts.front()), R"({"role":"support","address":")" + kept + R"("})");
}

TEST(ServerInfo, FriendlyRefusals) {
    struct Case {
        const char* error;
        const char* text;
        const char* message;
    };
    // not-acceptable appears twice to show that the server's trimmed text wins over the words for
    // the condition; conflict and the time-out have no words of their own and come back unchanged.
    const Case cases[] = {
        {"server refused request: not-allowed", "", "the server doesn't allow that"},
        {"server refused request: not-acceptable", "", "the server won't take that password: it may be too short"},
        {"server refused request: not-acceptable", "  at least 8 characters ", "the server says: at least 8 characters"},
        {"server refused request: bad-request", "", "the server didn't understand the request"},
        {"server refused request: conflict", "", "server refused request: conflict"},
        {"timed out waiting for server", "", "timed out waiting for server"},
    };
    for (const auto& c : cases) {
        xmpp::IQ reply;
        reply.Error.Text = c.text;
        EXPECT_EQ(friendlyRegErr(Error(c.error), reply).message(), c.message) << c.error << " " << c.text;
    }
}

}  // namespace
}  // namespace velkin

namespace velkin {
namespace {

using testing_support::ConnFixture;
using testing_support::eventually;
using testing_support::FakeStream;

// Reads the view back through the JSON parser. Text that doesn't parse gives an empty object, on
// which at() throws, so the calling test fails.
boost::json::object accountView(Conn& conn) {
    JsonWriter w;
    conn.writeView(w);
    auto view = parseJson(w.text());
    return view ? view->as_object() : boost::json::object{};
}

// What the server allows is asked at the first need of a session (a password change made
// before the catch-up has asked) and lasts for the session: a removal takes the same answer,
// the account view shows it, and once the session ends the account can't be managed until the
// next session's answer, while the published contact addresses stay.
TEST(AccountManagementOnConn, TheFirstNeedOfASessionAsksTheServer) {
    ConnFixture f;
    // Raised in the send handler and read by the test body, which may be on different threads.
    std::atomic<int> asked{0};
    f.prepare = [&](FakeStream& s) {
        s.answerOwnDisco = false;
        s.onSend([&](FakeStream& stream, const std::string& text) {
            ConnFixture::answerStartup(stream, text);
            const std::string id = ConnFixture::idOf(text);
            // Only a discovery info request to the server itself counts; the next branch answers
            // the others without features, so they can't switch management on.
            if (text.find("disco#info") != std::string::npos && text.find("to='example.org'") != std::string::npos) {
                ++asked;
                stream.push("<iq type='result' id='" + id + "' from='example.org'>"
                            "<query xmlns='http://jabber.org/protocol/disco#info'><feature var='jabber:iq:register'/>"
                            "<x xmlns='jabber:x:data' type='result'><field var='admin-addresses'>"
                            "<value>xmpp:admin@x.org</value></field></x></query></iq>");
            } else if (text.find("disco#info") != std::string::npos) {
                stream.push("<iq type='result' id='" + id + "' from='alice@example.org'>"
                            "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>");
            } else if (text.find("jabber:iq:register") != std::string::npos) {
                // The same empty result accepts both the password change and the removal, as both
                // queries carry this namespace.
                stream.push("<iq type='result' id='" + id + "'/>");
            }
        });
    };
    // Carbons ask the same server at login; with them off, every ask counted is ours.
    ASSERT_TRUE(f.app->store().UpdateSettings([](Settings& settings) -> Result<void> {
        settings.Privacy.Carbons = false;
        return {};
    }));
    Conn& conn = f.start();
    auto s = f.online();
    AccountManagement& management = conn.accountManagement();
    // Being online is not enough: the flag stays false until a discovery answer has been read.
    EXPECT_FALSE(management.canManage());
    ASSERT_TRUE(management.changePassword("new"));
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(f.app->store().Account("acct1")->Password, "new");
    EXPECT_TRUE(management.canManage());
    EXPECT_EQ(accountView(conn).at("canManage"), true);
    EXPECT_EQ(boost::json::serialize(accountView(conn).at("serverContacts")),
              R"([{"role":"admin","address":"xmpp:admin@x.org"}])");
    ASSERT_TRUE(management.removeFromServer());
    EXPECT_EQ(asked.load(), 1) << "the session's answer is asked for once";

    s->fail("EOF");
    // The failure may take effect a little later, so the test polls the state before it looks at
    // the flag.
    ASSERT_TRUE(eventually([&] { return conn.stateNow() != ConnState::online; }));
    EXPECT_FALSE(management.canManage());
    EXPECT_EQ(accountView(conn).at("canManage"), false);
    EXPECT_EQ(management.serverContacts(), (std::vector<ServerContact>{{"admin", "xmpp:admin@x.org"}}));
    // The password itself passes the length check, so this refusal comes from the missing
    // connection.
    EXPECT_EQ(management.changePassword("newer").error().message(), "account is not connected");
}

}  // namespace
}  // namespace velkin
