// The real velkin-server killed with SIGKILL again and again while a peer floods its account
// (or a room it is in) with numbered messages, restarted each time on the same data folder,
// against a Prosody that keeps no offline messages: what came while the engine was down is in
// the server's archive only. After the last start and its catch-up, every message is in the
// history exactly once, in order, as the engine's JSON export shows it. Its secrets live in a
// real keychain (tests/support/keychain-session), so the account's password survives the kills.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/engine/prosody_engine.h"
#include "tests/xmpp/accounts/harness.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::Peer;
using accounts_test::str;

const std::string ok = "{\"ok\":true}\n";

constexpr int messageCount = 2000;
constexpr int kills = 4;
constexpr auto sendEvery = 20ms;
constexpr auto downFor = 1500ms;
const std::string passphrase = "crash loop passphrase";

enum class Where { chat, room };
enum class Saved { plain, encrypted };

struct CrashCase {
    const char* name;
    Where where;
    Saved saved;
};
void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

// The body of message n, numbered from 1, so the order can be read back from the text.
std::string numbered(int n) { return fmt::format("flood message {:05}", n); }

// Sends the numbered messages at a steady pace on a thread of its own; `sent` is how many have
// gone out so far.
class Flood {
public:
    Flood(Peer& peer, std::string to, std::string type) : peer_(peer), to_(std::move(to)), type_(std::move(type)) {}
    ~Flood() {
        if (thread_.joinable()) thread_.join();
    }
    void start() {
        thread_ = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            for (int n = 1; n <= messageCount; ++n) {
                peer_.send(fmt::format("<message to='{}' type='{}' id='flood-{}'><body>{}</body></message>", to_, type_, n,
                                       numbered(n)));
                sent_.store(n);
                next += sendEvery;
                std::this_thread::sleep_until(next);
            }
        });
    }
    int sent() const { return sent_.load(); }
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

private:
    Peer& peer_;
    const std::string to_, type_;
    std::atomic<int> sent_{0};
    std::thread thread_;
};

class CrashLoop : public EngineAgainstProsody, public ::testing::WithParamInterface<CrashCase> {
protected:
    void SetUp() override {
        bus = keychainBus();
        if (bus.empty()) GTEST_SKIP() << "needs tests/support/keychain-session";
        auto started = testsupport::ProsodyFixture::start(
            {.offline = testsupport::OfflineStorage::off,
             .users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}}});
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
        startEngine({});
    }
    void TearDown() override {
        events.reset();
        engine.reset();
        earlier.clear();
    }
    void startEngine(const std::filesystem::path& dataDir) { serveWithKeychain(bus, dataDir); }
    // SIGKILL, a moment down, then a new engine on the first engine's data folder.
    void killAndRestart() {
        events.reset();
        engine->process().sendSignal(SIGKILL);
        ASSERT_TRUE(engine->process().waitExit(10s)) << "the engine outlived SIGKILL";
        earlier.push_back(std::move(engine));
        std::this_thread::sleep_for(downFor);
        ASSERT_NO_FATAL_FAILURE(startEngine(earlier.front()->dataDir()));
    }

    using EngineAgainstProsody::call;
    Reply post(std::string_view path, std::string_view body) { return call("POST", path, "application/json", body); }

    std::string addAccount(const std::string& user) {
        Reply r = post("/api/accounts", accountBody(user));
        EXPECT_EQ(r.status, 200) << r.body;
        return str(boost::json::parse(r.body), "id");
    }
    bool online(const std::string& id) {
        return events
            ->waitFor("account", [&](const auto& d) { return str(d, "id") == id && str(d, "state") == "online"; }, 60s)
            .has_value();
    }
    bool historyUnlocked() {
        return events
            ->waitFor("history",
                      [](const auto& d) { return boost::json::serialize(d).find("\"unlocked\":true") != std::string::npos; },
                      30s)
            .has_value();
    }

    // The numbers of the flood's messages in the conversation's JSON export (what is on screen
    // and everything saved, in the history's order), each with its time.
    struct Seen {
        int n;
        std::string ts;
    };
    std::vector<Seen> exported(const std::string& account, const std::string& jid) {
        Reply r = call("GET", "/api/export/chat?format=json&account=" + account + "&jid=" + jid, "", "");
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<Seen> out;
        if (r.status != 200) return out;
        const auto doc = boost::json::parse(r.body);
        for (const auto& m : doc.at("messages").as_array()) {
            const std::string body = str(m, "body");
            if (!body.starts_with("flood message ")) continue;
            out.push_back({std::atoi(body.c_str() + std::string_view("flood message ").size()), str(m, "time")});
        }
        return out;
    }

    std::string bus;
    std::vector<std::unique_ptr<ServingEngine>> earlier;
};

TEST_P(CrashLoop, NothingIsLostOrDoubledAcrossKills) {
    const CrashCase& c = GetParam();
    const std::string alice = addAccount("alice");
    ASSERT_FALSE(alice.empty());
    ASSERT_TRUE(online(alice)) << engine->process().output();
    const std::string acct = R"("account":")" + alice + "\"";
    if (c.saved == Saved::plain) {
        ASSERT_EQ(post("/api/history/setup", R"({"mode":"plaintext"})").body, ok);
    } else {
        ASSERT_EQ(post("/api/history/setup", R"({"pass":")" + passphrase + "\"}").body, ok);
    }

    std::unique_ptr<Peer> sender;
    std::string conversation;
    if (c.where == Where::chat) {
        sender = Peer::connect(*server, "bob", "bob-pw");
        ASSERT_TRUE(sender);
        conversation = "bob@localhost";
        ASSERT_EQ(post("/api/chat/open", "{" + acct + R"(,"jid":")" + conversation + "\"}").body, ok);
    } else {
        sender = Peer::connect(*server, "carol", "carol-pw");
        ASSERT_TRUE(sender);
        conversation = "flood@" + server->mucDomain();
        sender->send("<presence to='" + conversation + "/carol'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
        ASSERT_TRUE(sender->waitForPresence([&](const xmpp::Presence& p) { return p.From == conversation + "/carol"; }));
        sender->send("<iq type='set' id='cfg1' to='" + conversation +
                     "'><query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' type='submit'/>"
                     "</query></iq>");
        auto configured = sender->waitForIQ([](const xmpp::IQ& iq) { return iq.ID == "cfg1"; });
        ASSERT_TRUE(configured);
        ASSERT_EQ(configured->Type, "result");
        const std::size_t mark = events->count();
        ASSERT_EQ(post("/api/rooms/join", "{" + acct + R"(,"jid":")" + conversation + R"(","nick":"al","save":true})").body,
                  ok);
        ASSERT_TRUE(events->waitFor("conv", [&](const auto& d) { return boost::json::serialize(d).find(conversation) != std::string::npos; },
                                    20s, mark));
    }
    ASSERT_TRUE(sender);

    Flood flood(*sender, c.where == Where::chat ? server->jid("alice") : conversation,
                c.where == Where::chat ? "chat" : "groupchat");
    flood.start();
    // Each engine is killed after a time up that a fixed seed shakes: some before their
    // catch-up has begun (it waits a few seconds after the login), some while it reads or once
    // live messages move the position.
    std::mt19937 shake(20261227);
    std::uniform_int_distribution<int> upFor(1500, 9000);
    // The engine started by the second kill is killed again while still locked, holding what
    // came in only in memory.
    constexpr int lockedToTheEnd = 3;
    auto up = std::chrono::steady_clock::now();
    for (int k = 1; k <= kills; ++k) {
        const auto killAt = up + std::chrono::milliseconds(upFor(shake));
        if (c.saved == Saved::encrypted && k > 1 && k != lockedToTheEnd) {
            // Locked at every start: messages keep arriving while it is, then it is unlocked.
            std::this_thread::sleep_until(up + (killAt - up) / 2);
            ASSERT_EQ(post("/api/history/unlock", R"({"pass":")" + passphrase + "\"}").body, ok);
            ASSERT_TRUE(historyUnlocked());
        }
        std::this_thread::sleep_until(killAt);
        SCOPED_TRACE(fmt::format("kill {} after message {}", k, flood.sent()));
        ASSERT_NO_FATAL_FAILURE(killAndRestart());
        ASSERT_TRUE(online(alice)) << engine->process().output();
        up = std::chrono::steady_clock::now();
        if (c.where == Where::chat) {
            ASSERT_EQ(post("/api/chat/open", "{" + acct + R"(,"jid":")" + conversation + "\"}").body, ok);
        }
    }
    if (c.saved == Saved::encrypted) {
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(post("/api/history/unlock", R"({"pass":")" + passphrase + "\"}").body, ok);
        ASSERT_TRUE(historyUnlocked());
    }
    flood.finish();

    // Settled: every message is there, and a few more looks find nothing changing.
    std::vector<Seen> seen;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    int unchanged = 0;
    std::size_t last = 0;
    while (std::chrono::steady_clock::now() < deadline && unchanged < 4) {
        std::this_thread::sleep_for(1s);
        seen = exported(alice, conversation);
        std::set<int> distinct;
        for (const auto& s : seen) distinct.insert(s.n);
        unchanged = distinct.size() == std::size_t(messageCount) && seen.size() == last ? unchanged + 1 : 0;
        last = seen.size();
    }

    std::map<int, int> times;
    for (const auto& s : seen) ++times[s.n];
    std::vector<int> missing, doubled;
    for (int n = 1; n <= messageCount; ++n) {
        if (times[n] == 0) missing.push_back(n);
        if (times[n] > 1) doubled.push_back(n);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " lost, first " << missing.front() << "\n"
                                 << engine->process().output();
    EXPECT_TRUE(doubled.empty()) << doubled.size() << " doubled, first " << doubled.front();
    // In order: the archive's stamps count whole seconds, so only messages a second or more
    // apart have an order to check.
    std::vector<std::string> outOfOrder;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        if (seen[i].n > seen[i - 1].n) continue;
        if (seen[i].ts.substr(0, 19) == seen[i - 1].ts.substr(0, 19)) continue;
        outOfOrder.push_back(fmt::format("{} ({}) before {} ({})", seen[i - 1].n, seen[i - 1].ts, seen[i].n, seen[i].ts));
    }
    EXPECT_TRUE(outOfOrder.empty()) << outOfOrder.size() << " out of order, first " << outOfOrder.front();
}

INSTANTIATE_TEST_SUITE_P(Cases, CrashLoop,
                         ::testing::Values(CrashCase{"PlainHistory", Where::chat, Saved::plain},
                                           CrashCase{"EncryptedHistoryLockedAtEachStart", Where::chat, Saved::encrypted},
                                           CrashCase{"Room", Where::room, Saved::plain}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkin::enginetest
