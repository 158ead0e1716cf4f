// Questions about a real conversation: alice writes to bob through a throwaway Prosody, and
// bob's engine asks an Ollama-shaped stand-in about the chat through llm/ask.
#include <gtest/gtest.h>

#include <mutex>

#include <boost/json.hpp>

#include "tests/engine/prosody_engine.h"
#include "tests/support/http_stand_in.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::str;
using velkin::testing::HttpStandIn;
using velkin::testing::StandInRequest;
using velkin::testing::standInAnswer;

const std::string ok = "{\"ok\":true}\n";

class AskAgainstProsody : public EngineAgainstProsody {
protected:
    Reply post(std::string_view path, std::string_view body) { return call("POST", path, "application/json", body); }
    std::string addAccount(const std::string& user) {
        Reply r = post("/api/accounts", accountBody(user));
        EXPECT_EQ(r.status, 200) << r.body;
        return str(boost::json::parse(r.body), "id");
    }
    bool online(const std::string& id) {
        return events->waitFor("account", [&](const auto& d) { return str(d, "id") == id && str(d, "state") == "online"; },
                               30s)
            .has_value();
    }
};

// The user text of every chat request, and the notes it answers with.
struct Service {
    HttpStandIn server{[this](const StandInRequest& r) {
        auto body = boost::json::parse(r.body).as_object();
        std::string user(body.at("messages").as_array().back().as_object().at("content").as_string());
        {
            std::lock_guard lock(mu);
            asked.push_back(user);
        }
        std::string answer = user.starts_with("This is part") ? "notes" : "alice asked about lunch";
        return standInAnswer(200, boost::json::serialize(boost::json::object{{"message", {{"content", answer}}}}),
                             "Content-Type: application/json\r\n");
    }};
    std::mutex mu;
    std::vector<std::string> asked;
    std::vector<std::string> taken() {
        std::lock_guard lock(mu);
        return std::exchange(asked, {});
    }
};

TEST_F(AskAgainstProsody, QuestionsAboutAChatInParts) {
    Service service;
    const std::string alice = addAccount("alice");
    const std::string bob = addAccount("bob");
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_TRUE(online(bob)) << engine->process().output();
    ASSERT_EQ(post("/api/history/setup", R"({"mode":"plaintext"})").body, ok);
    Reply saved = call("PUT", "/api/settings", "application/json",
                       R"({"llm":{"providers":[{"id":"box","label":"Box","kind":"ollama","endpoint":")" +
                           service.server.url("") + R"(","model":"tiny"}],"active":"box"}})");
    ASSERT_EQ(saved.status, 200) << saved.body;

    // 41 lines of about 620 bytes: some 25,000 bytes of transcript.
    std::size_t mark = events->count();
    for (int i = 0; i < 41; ++i) {
        std::string body = fmt::format("{:02} ", i) + std::string(597, 'a' + i % 26);
        ASSERT_EQ(post("/api/send", R"({"account":")" + alice + R"(","jid":"bob@localhost","kind":"chat","body":")" + body +
                                        "\"}")
                      .body,
                  ok);
    }
    ASSERT_TRUE(events
                    ->waitFor("message",
                              [&](const auto& d) {
                                  return str(d, "account") == bob && str(d.at("msg"), "body").starts_with("40 ");
                              },
                              30s, mark)
                    .has_value());

    const std::string chat = R"("account":")" + bob + R"(","jid":"alice@localhost")";
    Reply asked = post("/api/llm/ask", "{" + chat + R"(,"minutes":60,"question":"Who wants lunch?"})");
    ASSERT_EQ(asked.status, 200) << asked.body;
    EXPECT_EQ(asked.body, "{\"count\":41,\"text\":\"alice asked about lunch\"}\n");
    auto requests = service.taken();
    ASSERT_EQ(requests.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(requests[i].starts_with(fmt::format("This is part {} of 3 of a long transcript.", i + 1)));
        EXPECT_EQ(requests[i].find("Who wants lunch?"), std::string::npos);
        EXPECT_NE(requests[i].find("] alice: "), std::string::npos) << requests[i].substr(0, 300);
    }
    EXPECT_TRUE(requests[3].starts_with(
        "Answer this question using only the transcript; say so if it is not answered there.\nQuestion: Who wants lunch?"));

    // Bot-feed lines only: there are none. A window at the limit is fine; outside it is refused.
    EXPECT_EQ(post("/api/llm/ask", "{" + chat + R"(,"minutes":129600,"feedOnly":true})").body,
              "{\"count\":0,\"text\":\"\"}\n");
    for (int minutes : {0, 129601}) {
        EXPECT_EQ(post("/api/llm/ask", "{" + chat + ",\"minutes\":" + std::to_string(minutes) + "}").body,
                  "{\"error\":\"time window must be between 1 minute and 90 days\"}\n");
    }
    // A sender left out of summaries leaves nothing to ask about.
    ASSERT_EQ(post("/api/bot", R"({"jid":"alice@localhost","noSummary":true})").body, ok);
    EXPECT_EQ(post("/api/llm/ask", "{" + chat + R"(,"minutes":60})").body, "{\"count\":0,\"text\":\"\"}\n");
    EXPECT_TRUE(service.taken().empty());
}

}  // namespace
}  // namespace velkin::enginetest
