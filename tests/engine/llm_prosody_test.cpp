// Questions about a real conversation: alice writes to bob through a throwaway Prosody, and
// bob's engine asks an Ollama-shaped stand-in about the chat through llm/ask.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "tests/engine/http_client.h"
#include "tests/engine/prosody_engine.h"
#include "tests/support/http_stand_in.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::str;
using velkin::testing::HttpStandIn;
using velkin::testing::StandInRequest;
using velkin::testing::standInAnswer;

// Compared against whole reply bodies, so the trailing newline is part of the match.
const std::string ok = "{\"ok\":true}\n";

class AskAgainstProsody : public EngineAgainstProsody {
protected:
    Reply post(std::string_view path, std::string_view body) { return call("POST", path, "application/json", body); }
    // Returns the new account's id, which the later calls use as "account". The status check is an
    // EXPECT because an ASSERT can't be used in a function that returns a value, so after a bad
    // status the body is still parsed.
    std::string addAccount(const std::string& user) {
        Reply r = post("/api/accounts", accountBody(user));
        EXPECT_EQ(r.status, 200) << r.body;
        return str(boost::json::parse(r.body), "id");
    }
    // Both the id and the state have to match in one event, so one account coming online can't
    // stand in for the other.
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
        // Only the last entry of "messages" is kept; whatever precedes it in the request is not
        // recorded.
        std::string user(body.at("messages").as_array().back().as_object().at("content").as_string());
        {
            // The lock is shared with taken(), so the test can collect the list while the server
            // is handling a request.
            std::lock_guard lock(mu);
            asked.push_back(user);
        }
        // Part requests get a different answer from all others, so a test can tell from the
        // engine's final text that it came from the closing request and not from the notes on a
        // part.
        std::string answer = user.starts_with("This is part") ? "notes" : "alice asked about lunch";
        return standInAnswer(200, boost::json::serialize(boost::json::object{{"message", {{"content", answer}}}}),
                             "Content-Type: application/json\r\n");
    }};
    std::mutex mu;
    std::vector<std::string> asked;
    // Empties the list as it returns it, so each check sees only the requests made since the
    // previous call.
    std::vector<std::string> taken() {
        std::lock_guard lock(mu);
        return std::exchange(asked, {});
    }
};

// The steps build on one another: the 41 messages sent first are the transcript for every later
// question and for the suggestion, and the step that leaves alice out comes last because nothing
// can be asked about her messages afterwards.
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
        // A two-digit number and a space plus 597 letters make 600 bytes. The letters repeat after
        // 26 messages (0 and 26 are both 'a'), so the number is what tells the messages apart; the
        // checks below look for "31 " and "40 ".
        std::string body = fmt::format("{:02} ", i) + std::string(597, 'a' + i % 26);
        ASSERT_EQ(post("/api/send", R"({"account":")" + alice + R"(","jid":"bob@localhost","kind":"chat","body":")" + body +
                                        "\"}")
                      .body,
                  ok);
    }
    // Waits for bob's copy of the last message, number 40, since bob's account is the one asked
    // about. The account check keeps events of alice's account from ending the wait early.
    ASSERT_TRUE(events
                    ->waitFor("message",
                              [&](const auto& d) {
                                  return str(d, "account") == bob && str(d.at("msg"), "body").starts_with("40 ");
                              },
                              30s, mark)
                    .has_value());

    // Left without braces so that each request can add its own fields.
    const std::string chat = R"("account":")" + bob + R"(","jid":"alice@localhost")";
    Reply asked = post("/api/llm/ask", "{" + chat + R"(,"minutes":60,"question":"Who wants lunch?"})");
    ASSERT_EQ(asked.status, 200) << asked.body;
    // The count is of messages, not of requests to the service, and the text is the answer to the
    // last request alone.
    EXPECT_EQ(asked.body, "{\"count\":41,\"text\":\"alice asked about lunch\"}\n");
    auto requests = service.taken();
    // Three requests for the parts of the transcript and one that puts the question.
    ASSERT_EQ(requests.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(requests[i].starts_with(fmt::format("This is part {} of 3 of a long transcript.", i + 1)));
        // The question must stay out of the part requests; it appears first in the fourth.
        EXPECT_EQ(requests[i].find("Who wants lunch?"), std::string::npos);
        EXPECT_NE(requests[i].find("] alice: "), std::string::npos) << requests[i].substr(0, 300);
    }
    EXPECT_TRUE(requests[3].starts_with(
        "Answer this question using only the transcript; say so if it is not answered there.\nQuestion: Who wants lunch?"));

    // Bot-feed lines only: there are none. A window at the limit is fine; outside it is refused.
    EXPECT_EQ(post("/api/llm/ask", "{" + chat + R"(,"minutes":129600,"feedOnly":true})").body,
              "{\"count\":0,\"text\":\"\"}\n");
    // 90 days are 90 × 24 × 60 = 129,600 minutes, the value accepted above; these two lie one
    // minute outside the range at either end.
    for (int minutes : {0, 129601}) {
        EXPECT_EQ(post("/api/llm/ask", "{" + chat + ",\"minutes\":" + std::to_string(minutes) + "}").body,
                  "{\"error\":\"time window must be between 1 minute and 90 days\"}\n");
    }
    // A suggested reply to alice's last message, from the episode of the ten before it.
    EXPECT_EQ(post("/api/llm/suggest", "{" + chat + "}").body,
              "{\"error\":\"reply suggestions are turned off in Settings → AI assistant\"}\n");
    // The same provider as before; the added "suggest":"button" is what turns suggestions on.
    saved = call("PUT", "/api/settings", "application/json",
                 R"({"llm":{"suggest":"button","providers":[{"id":"box","label":"Box","kind":"ollama","endpoint":")" +
                     service.server.url("") + R"(","model":"tiny"}],"active":"box"}})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    Reply suggested = post("/api/llm/suggest", "{" + chat + "}");
    ASSERT_EQ(suggested.status, 200) << suggested.body;
    auto suggestion = boost::json::parse(suggested.body).as_object();
    EXPECT_EQ(suggestion.at("text").as_string(), "alice asked about lunch");
    // Messages 31 to 40 make ten, so the newest message is counted in the context. The request
    // text checked below begins with 31 and has 40 on a line of its own.
    EXPECT_EQ(suggestion.at("context").as_int64(), 10);
    EXPECT_FALSE(suggestion.at("uid").as_string().empty());
    requests = service.taken();
    // One request in all since the last taken(): the empty bot-feed question, the two refused
    // windows and the refused suggestion never reached the service.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("31 ")) << requests[0].substr(0, 100);
    EXPECT_NE(requests[0].find("\n40 "), std::string::npos);

    // A sender left out of summaries leaves nothing to ask about.
    ASSERT_EQ(post("/api/bot", R"({"jid":"alice@localhost","noSummary":true})").body, ok);
    // The same chat and window gave 41 messages before; now the reply is empty and, as the next
    // line checks, the service isn't contacted.
    EXPECT_EQ(post("/api/llm/ask", "{" + chat + R"(,"minutes":60})").body, "{\"count\":0,\"text\":\"\"}\n");
    EXPECT_TRUE(service.taken().empty());
}

// An AI service that takes a request and never answers; it notes when the engine gives up on
// it by closing the connection.
class HoldingService {
public:
    // The port is left at zero so that the system picks a free one, and getsockname reads back
    // which it was. The thread starts last, once the socket is listening and every member, stop_
    // and the counters included, has been initialised.
    HoldingService() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_, 8) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread must be joined before the listening socket is closed, because serve() polls it
    // until it sees stop_. That takes at most about one poll timeout.
    ~HoldingService() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Counts accepted connections, whether or not any request bytes have arrived yet.
    int asked() const { return asked_; }
    int givenUp() const { return closed_; }

private:
    // One thread handles everything. The poll list is rebuilt on each pass with the listener at
    // index 0 and the held connections after it, so a connection accepted in one pass is first
    // watched in the next.
    void serve() {
        std::vector<int> open;
        while (!stop_) {
            std::vector<pollfd> watch{{listen_, POLLIN, 0}};
            for (int fd : open) watch.push_back({fd, POLLIN, 0});
            // The 50 ms timeout lets the loop notice stop_ when nothing happens on the sockets.
            if (::poll(watch.data(), watch.size(), 50) <= 0) continue;
            if (watch[0].revents & POLLIN) {
                int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    open.push_back(fd);
                    ++asked_;
                }
            }
            // Walks the poll list and not `open`, so erasing from `open` inside the loop is
            // harmless.
            for (std::size_t i = 1; i < watch.size(); ++i) {
                if (!(watch[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char scratch[4096];
                // Received bytes are thrown away and never answered; anything beyond the buffer
                // makes the next poll report the socket again. Zero or an error means the engine
                // has closed its end, which is what gets counted.
                if (::recv(watch[i].fd, scratch, sizeof scratch, 0) > 0) continue;  // the request itself
                ::close(watch[i].fd);
                std::erase(open, watch[i].fd);
                ++closed_;
            }
        }
        // Connections still held at shutdown are closed without counting as given up.
        for (int fd : open) ::close(fd);
    }

    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Atomic because the test reads the counters while the service thread changes them.
    std::atomic<int> asked_{0}, closed_{0};
};

// Summaries and suggestions wait on the service for up to a minute and more; once the browser
// that asked has gone, the engine stops waiting, and a suggestion is no longer "busy".
TEST_F(AskAgainstProsody, ABrowserThatLeavesEndsTheServicesRequest) {
    HoldingService service;
    const std::string alice = addAccount("alice");
    const std::string bob = addAccount("bob");
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_TRUE(online(bob)) << engine->process().output();
    Reply saved = call("PUT", "/api/settings", "application/json",
                       R"({"llm":{"suggest":"button","providers":[{"id":"box","label":"Box","kind":"ollama","endpoint":")" +
                           service.url() + R"(","model":"tiny"}],"active":"box"}})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    std::size_t mark = events->count();
    ASSERT_EQ(post("/api/send", R"({"account":")" + alice + R"(","jid":"bob@localhost","kind":"chat","body":"lunch?"})").body, ok);
    // bob needs a received message before the engine is asked, as a chat with nothing to read is
    // answered without contacting the service.
    ASSERT_TRUE(events->waitFor("message", [&](const auto& d) { return str(d, "account") == bob; }, 30s, mark).has_value());
    const std::string chat = R"({"account":")" + bob + R"(","jid":"alice@localhost")";

    struct Case {
        std::string path, body;
    };
    const Case cases[] = {{"/api/llm/ask", chat + R"(,"minutes":60})"}, {"/api/llm/suggest", chat + "}"}};
    int round = 0;
    for (const Case& c : cases) {
        ++round;
        // A connection of its own, because post() returns only with a reply and this request gets
        // none while it is held. It also lets the test hang up midway.
        auto browser = std::make_unique<HttpConnection>(engine->port());
        ASSERT_TRUE(browser->send(requestText(
            "POST", c.path,
            withLaunchToken(engine->port(), {{"Host", "127.0.0.1:" + std::to_string(engine->port())},
                                              {"Content-Type", "application/json"}}),
            c.body)));
        // The counters run on across the cases: the first expects 1 request, the second 2.
        ASSERT_TRUE(accounts_test::eventually([&] { return service.asked() == round; }, 10s)) << c.path;
        // While the browser waits, so does the engine.
        std::this_thread::sleep_for(2500ms);
        // Only the earlier rounds' connections may have been given up by now: 0 in the first
        // round, 1 in the second.
        EXPECT_EQ(service.givenUp(), round - 1) << c.path;
        if (c.path == "/api/llm/suggest") {
            EXPECT_EQ(post(c.path, c.body).body, "{\"error\":\"already writing a suggestion; try again in a moment\"}\n");
        }
        // Destroying the connection is the browser leaving; the engine must then close its own
        // connection to the service.
        browser.reset();
        EXPECT_TRUE(accounts_test::eventually([&] { return service.givenUp() == round; }, 10s)) << c.path;
    }
    // Nothing is left running: the next suggestion is asked again (and held again).
    auto again = std::make_unique<HttpConnection>(engine->port());
    ASSERT_TRUE(again->send(requestText(
        "POST", "/api/llm/suggest",
        withLaunchToken(engine->port(), {{"Host", "127.0.0.1:" + std::to_string(engine->port())},
                                          {"Content-Type", "application/json"}}),
        chat + "}")));
    // Two requests from the loop and this one make three, so the refused "already writing" call
    // added none.
    EXPECT_TRUE(accounts_test::eventually([&] { return service.asked() == 3; }, 10s));
}

}  // namespace
}  // namespace velkin::enginetest
