// The file routes of the real velkin-server over HTTP against a throwaway Prosody with a file
// share: a raw file body through the request guard to the account's upload service and into
// the chat, the size refusal at the service's limit, and encrypted links the engine refuses.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/engine/http_client.h"
#include "tests/engine/prosody_engine.h"
#include "tests/xmpp/accounts/harness.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::getInto;
using accounts_test::str;

class FilesOverHttp : public EngineAgainstProsody {
protected:
    // Adds the user's account through the route, waits for it online, and returns its id.
    std::string addAccount(const std::string& user) {
        Reply r = call("POST", "/api/accounts", "application/json", accountBody(user));
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string id = str(boost::json::parse(r.body), "id");
        EXPECT_TRUE(events->waitFor(
            "account", [&](const auto& d) { return str(d, "id") == id && str(d, "state") == "online"; }, 30s))
            << engine->process().output();
        return id;
    }
};

TEST_F(FilesOverHttp, RawFileToTheShareAndTheChat) {
    const std::string alice = addAccount("alice");
    const std::string bob = addAccount("bob");
    ASSERT_FALSE(alice.empty());
    ASSERT_FALSE(bob.empty());

    const std::string file = "col1,col2\n1,2\n";
    Reply sent = call("POST", "/api/files/send?account=" + alice + "&jid=bob%40localhost&kind=chat&name=table.csv",
                      "text/csv", file);
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.headers.get("Content-Type"), "application/json");
    const std::string url = str(boost::json::parse(sent.body), "url");
    ASSERT_TRUE(url.ends_with("/table.csv")) << url;
    EXPECT_TRUE(events->waitFor("message", [&](const auto& d) {
        return str(d, "account") == bob && str(d.at("msg"), "body") == url;
    }, 20s));

    std::string stored;
    ASSERT_TRUE(getInto(url, stored).gotHead);
    EXPECT_EQ(stored, file);

    // One byte over the share's announced limit is cut while reading, before any slot.
    const std::string big(16 * 1024 * 1024 + 1, 'b');
    Reply tooBig = call("POST", "/api/files/send?account=" + alice + "&jid=bob%40localhost&name=big.bin",
                        "application/octet-stream", big);
    EXPECT_EQ(tooBig.status, 413);
    EXPECT_EQ(tooBig.body, "{\"error\":\"that file is larger than the server accepts (16 MB)\"}\n");

    Reply unknown = call("POST", "/api/files/send?account=nobody&jid=bob%40localhost", "text/plain", "x");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, "{\"error\":\"unknown account\"}\n");
}

TEST_F(FilesOverHttp, EncryptedLinksTheEngineWillNotOpen) {
    addAccount("alice");
    struct Case {
        std::string link, text;
    } cases[] = {
        {"https%3A%2F%2Ffiles.example%2Fa", "not an encrypted file link"},
        {"aesgcm%3A%2F%2Ffiles.example%2Fa", "that link has no key"},
        {"aesgcm%2Bhttp%3A%2F%2Ffiles.example.net%2Fa%2300", "that link isn't secure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        Reply r = call("GET", "/api/files/aesgcm?u=" + c.link, "", "");
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body, c.text + "\n");
    }
}

}  // namespace
}  // namespace velkin::enginetest
