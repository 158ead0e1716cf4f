// The file routes of the real velkin-server over HTTP against a throwaway Prosody with a file
// share: a raw file body through the request guard to the account's upload service and into
// the chat, the size refusal at the service's limit, and encrypted links the engine refuses.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/http_client.h"
#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/prosody_fixture.h"
#include "tests/xmpp/accounts/harness.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::EventStream;
using accounts_test::readFile;
using accounts_test::str;
using testsupport::ProsodyFixture;

class FilesOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = ProsodyFixture::start({.users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}}});
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
        auto serving = ServingEngine::start();
        ASSERT_TRUE(serving) << serving.error().message();
        engine = std::move(*serving);
        events = std::make_unique<EventStream>("http://127.0.0.1:" + std::to_string(engine->port()) + "/api/events");
    }
    void TearDown() override { events.reset(); }

    std::string host() const { return "127.0.0.1:" + std::to_string(engine->port()); }
    Reply call(std::string_view method, std::string_view path, std::string_view type, std::string_view body) {
        std::vector<std::pair<std::string, std::string>> headers{{"Host", host()}};
        if (!type.empty()) headers.emplace_back("Content-Type", std::string(type));
        auto reply = fetch(engine->port(), method, path, headers, body);
        EXPECT_TRUE(reply) << method << " " << path << ": " << reply.error().message();
        return reply ? *reply : Reply{};
    }
    std::string addAccount(const std::string& user) {
        boost::json::object a;
        a["jid"] = server->jid(user);
        a["password"] = user + "-pw";
        a["server"] = server->host() + ":" + std::to_string(server->c2sPort());
        a["caCert"] = readFile(server->caPath());
        a["enabled"] = true;
        Reply r = call("POST", "/api/accounts", "application/json", boost::json::serialize(a));
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string id = str(boost::json::parse(r.body), "id");
        EXPECT_TRUE(events->waitFor(
            "account", [&](const auto& d) { return str(d, "id") == id && str(d, "state") == "online"; }, 30s))
            << engine->process().output();
        return id;
    }

    std::unique_ptr<ProsodyFixture> server;
    std::unique_ptr<ServingEngine> engine;
    std::unique_ptr<EventStream> events;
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

    HttpClientRequest get;
    get.url = url;
    get.totalTimeout = 20s;
    std::string stored;
    HttpClientSink sink;
    sink.data = [&](std::string_view b) {
        stored.append(b);
        return true;
    };
    ASSERT_TRUE(httpExchange(get, sink).gotHead);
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
