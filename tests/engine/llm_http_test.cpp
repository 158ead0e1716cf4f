// The AI routes of the real engine over HTTP against AI service stand-ins on 127.0.0.1: testing
// a service entry (addresses, kinds, keys from the request or the secret store), finding local
// servers, and the warm-up that answers at once.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/http_stand_in.h"
#include "tests/xmpp/accounts/harness.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using velkin::testing::HttpStandIn;
using velkin::testing::StandInReply;
using velkin::testing::StandInRequest;
using velkin::testing::standInAnswer;
using velkin::testing::standInRedirect;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The third argument is a raw header line, so it carries its own line ending.
StandInReply json(int status, const std::string& body) {
    return standInAnswer(status, body, "Content-Type: application/json\r\n");
}

// Answers each kind's list and chat the way the services do.
StandInReply anyKind(const StandInRequest& r) {
    std::string target = r.target();
    // This list and the next are deliberately out of order, since the tests expect the names
    // sorted.
    if (target == "/api/tags") return json(200, R"({"models":[{"name":"qwen3"},{"name":"llama3"}]})");
    if (target.starts_with("/v1/models")) return json(200, R"({"data":[{"id":"gpt-b"},{"id":"gpt-a"}]})");
    // The azure kind is tested with a short chat instead of a model list, so any deployment name
    // is answered.
    if (target.starts_with("/openai/deployments/")) return json(200, R"({"choices":[{"message":{"content":"OK"}}]})");
    return json(404, R"({"error":{"message":"no such route"}})");
}

// Each test gets an engine of its own, so a key stored in one test can't turn up in another.
class LLMRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        auto engine = ServingEngine::start();
        ASSERT_TRUE(engine) << engine.error().message();
        engine_ = std::move(*engine);
    }
    Fields jsonHeaders() const {
        return {{"Host", "127.0.0.1:" + std::to_string(engine_->port())}, {"Content-Type", "application/json"}};
    }
    Reply call(std::string_view method, std::string_view target, std::string_view body = {}) {
        // ASSERT macros can't be used in a function that returns a value, so a failed connection
        // is thrown; the test framework reports it as a failure of the test.
        auto reply = fetch(engine_->port(), method, target, jsonHeaders(), body);
        if (!reply) throw std::runtime_error(reply.error().message());
        return *reply;
    }
    // "models" joined by ",", or the error's text.
    std::string test(const std::string& body) {
        // Every outcome becomes one string, so a table of cases can hold model lists and errors
        // side by side.
        Reply reply = call("POST", "/api/llm/test", body);
        auto value = boost::json::parse(reply.body).as_object();
        if (auto* error = value.if_contains("error")) return "error: " + std::string(error->as_string());
        std::string names;
        // Names are joined in the order of the reply, without sorting here, so the comparison also
        // checks the engine's own ordering.
        for (const auto& n : value.at("models").as_array()) {
            if (!names.empty()) names += ',';
            names += std::string_view(n.as_string());
        }
        return names;
    }
    std::unique_ptr<ServingEngine> engine_;
};

// The extra text is pasted in after the endpoint and must start with its comma, as in ,"key":"az".
// The id is always "svc", which is what ties an entry to the stored one in the key test.
std::string provider(const std::string& kind, const std::string& endpoint, const std::string& extra = "") {
    return R"({"id":"svc","label":"Service","kind":")" + kind + R"(","endpoint":")" + endpoint + "\"" + extra + "}";
}

TEST_F(LLMRoutes, TestAnEntry) {
    HttpStandIn service(anyKind);
    const std::string local = service.url("");
    struct Case {
        std::string name;
        std::string body;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"blanks and a trailing slash", provider("ollama", "  " + local + "/  "), "llama3,qwen3"},
        {"openai on this computer needs no key", provider("openai", local), "gpt-a,gpt-b"},
        {"unknown kind", provider("llama", local), "error: unknown kind of AI service"},
        {"not a web address", provider("ollama", "ftp://127.0.0.1:1"),
         "error: the address must be a web address like https://api.example.com"},
        {"user information", provider("ollama", "https://me@api.example.com"),
         "error: the address must be a web address like https://api.example.com"},
        {"a query", provider("ollama", local + "/?x=1"),
         "error: the address must be a web address like https://api.example.com"},
        {"remote over http", provider("ollama", "http://gpu.example.com:11434"),
         "error: a service on another computer must use https (and a shared server only uses AI on its own computer)"},
        {"remote without key", provider("openai", "https://api.example.com"), "error: this service needs an API key"},
        {"key with a blank", provider("openai", local, R"(,"key":"sk one")"), "error: that API key doesn't look right"},
        {"azure without model", provider("azure", local, R"(,"model":"  ")"), "error: enter the deployment name as the model"},
        {"azure with a deployment", provider("azure", local, R"(,"model":"dep 1","key":"az")"), "dep 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(test(c.body), c.want) << c.name;
    auto requests = service.requests();
    // Of the eleven entries eight end in an error, and those must be turned down before anything
    // is sent. The ollama, openai and last azure entries remain.
    ASSERT_EQ(requests.size(), 3u) << "only the entries that pass the checks reach the service";
    // The blank in "dep 1" is encoded in the path as dep%201, while the body below keeps it as
    // typed.
    EXPECT_EQ(requests[2].line, "POST /openai/deployments/dep%201/chat/completions?api-version=2024-10-21 HTTP/1.1");
    EXPECT_EQ(requests[2].header("api-key"), "az");
    EXPECT_EQ(requests[2].body,
              R"({"model":"dep 1","messages":[{"role":"user","content":"Say OK."}],"max_tokens":8,"temperature":0,)"
              R"("chat_template_kwargs":{"enable_thinking":false}})");
}

// A stored key goes only to the address and kind it was saved with, and never back to the page.
TEST_F(LLMRoutes, StoredKeyStaysWithItsAddress) {
    HttpStandIn saved(anyKind);
    HttpStandIn elsewhere(anyKind);
    // Saved under the id "svc", the same one provider() uses, so the entries tested below refer to
    // this stored key without carrying it.
    Reply stored = call("PUT", "/api/settings",
                        R"({"llm":{"providers":[{"id":"svc","label":"Service","kind":"openai","endpoint":")" +
                            saved.url("") + R"(","key":"sk-stored-1"}]}})");
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(stored.body.find("sk-stored-1"), std::string::npos);
    // The page learns only that a key exists, not what it is.
    EXPECT_NE(stored.body.find(R"("hasKey":true)"), std::string::npos) << stored.body;

    // The added slash must not make this a different address: the stored key is still expected
    // with it.
    EXPECT_EQ(test(provider("openai", saved.url("/"))), "gpt-a,gpt-b");
    EXPECT_EQ(test(provider("openai", elsewhere.url(""))), "gpt-a,gpt-b");
    EXPECT_EQ(test(provider("ollama", saved.url(""))), "llama3,qwen3");
    // A key typed into the request takes precedence over the stored one.
    EXPECT_EQ(test(provider("openai", saved.url(""), R"(,"key":"sk-typed")")), "gpt-a,gpt-b");
    auto fromSaved = saved.requests();
    ASSERT_EQ(fromSaved.size(), 3u);
    EXPECT_EQ(fromSaved[0].header("Authorization"), "Bearer sk-stored-1");
    EXPECT_EQ(fromSaved[1].header("Authorization"), "") << "another kind gets no stored key";
    EXPECT_EQ(fromSaved[2].header("Authorization"), "Bearer sk-typed");
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(elsewhere.requests()[0].header("Authorization"), "") << "another address gets no stored key";

    // The settings export is a second way out for the stored entry, so it is searched for the key
    // as well.
    Reply exported = call("GET", "/api/export/settings");
    EXPECT_EQ(exported.body.find("sk-stored-1"), std::string::npos);
}

TEST_F(LLMRoutes, ErrorsNeverShowTheKey) {
    HttpStandIn echo([](const StandInRequest& r) {
        // Repeats the bare key in its error text: substr(7) cuts off "Bearer ". The engine must
        // replace it before passing the message on, so "bad key sk-secret-9" becomes "bad key …".
        return json(401, R"({"error":{"message":"bad key )" + r.header("Authorization").substr(7) + R"("}})");
    });
    HttpStandIn other(anyKind);
    // Points at a server that would answer properly, so following the redirect would show up as a
    // model list instead of the error.
    HttpStandIn away([&](const StandInRequest&) { return standInRedirect(302, other.url("/v1/models")); });
    EXPECT_EQ(test(provider("openai", echo.url(""), R"(,"key":"sk-secret-9")")),
              "error: the service refused the API key (bad key …)");
    EXPECT_EQ(test(provider("anthropic", away.url(""), R"(,"key":"sk-secret-9")")),
              "error: the AI service redirected to another address; set that address in Settings → AI assistant");
    // Not even a connection is allowed, since following the redirect could hand the key to an
    // address the user never entered.
    EXPECT_EQ(other.connectionCount(), 0);
}

TEST_F(LLMRoutes, DetectWithNothingThereAndWarmAnswersAtOnce) {
    // The usual ports are free on the test machines; a server there would be found instead.
    bool portsFree = PortHolder(11434).holding() && PortHolder(1234).holding();
    Reply detect = call("GET", "/api/llm/detect");
    EXPECT_EQ(detect.status, 200);
    // With a port in use the answer depends on the machine, so only the status is checked then.
    if (portsFree) {
        EXPECT_EQ(detect.body, "null\n");
    }
    // No service is set up in this test, and warming up still reports success.
    Reply warm = call("POST", "/api/llm/warm", "");
    EXPECT_EQ(warm.status, 200);
    EXPECT_EQ(warm.body, "{\"ok\":true}\n");
}

// The demo seeds a digest; dismissed, the next snapshot has none.
TEST(DigestDismiss, GoneFromTheNextSnapshot) {
    // Needs the -demo argument, so it starts its own engine instead of using the fixture.
    auto engine = ServingEngine::start({"-demo"});
    ASSERT_TRUE(engine) << engine.error().message();
    const std::string base = "http://127.0.0.1:" + std::to_string((*engine)->port());
    {
        // Closed at the end of the block; the check after the dismissal needs a new connection,
        // which gets a snapshot of its own.
        accounts_test::EventStream events(base + "/api/events");
        auto snapshot = events.of("snapshot");
        // Stops here when no snapshot came, as front() on an empty list is undefined.
        ASSERT_FALSE(snapshot.empty());
        EXPECT_TRUE(snapshot.front().data.at("digest").is_object());
    }
    Fields headers = {{"Host", "127.0.0.1:" + std::to_string((*engine)->port())}, {"Content-Type", "application/json"}};
    auto dismissed = fetch((*engine)->port(), "POST", "/api/digest/dismiss", headers, "");
    ASSERT_TRUE(dismissed);
    EXPECT_EQ(dismissed->body, "{\"ok\":true}\n");
    accounts_test::EventStream events(base + "/api/events");
    auto snapshot = events.of("snapshot");
    ASSERT_FALSE(snapshot.empty());
    // at() throws on a missing key, so the snapshot must still have "digest", set to null, and not
    // merely leave it out.
    EXPECT_TRUE(snapshot.front().data.at("digest").is_null());
}

}  // namespace
}  // namespace velkin::enginetest
