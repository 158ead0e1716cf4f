/*
 * Drives startServer and EngineServer against a stub program, so restarts, stopping and start
 * failures are checked with real processes and HTTP requests. The fixture gives the stub its
 * orders through environment variables, which the child inherits, and reads back one JSON line per
 * start from a log in a temporary folder. Tests make the running stub exit by requesting
 * /exit/CODE and then wait on the EngineServer for the restart or the end. The last test needs no
 * process and checks engineEnvironment alone.
 */
#include "velkin-app/core/engine_process.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/json_read.h"

namespace velkin::shell {
namespace {

namespace fs = std::filesystem;

// Runs tests/shell/stub_engine.py as the engine; STUB_MODE says how it behaves.
class Supervision : public ::testing::Test {
protected:
    // A folder per test keeps the start records apart. STUB_STATUS is cleared because setenv
    // changes the whole test process, so a value set by an earlier test would still be there.
    void SetUp() override {
        char pattern[] = "/tmp/velkin-supervise-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ::setenv("STUB_LOG", (folder_ / "starts.jsonl").c_str(), 1);
        ::unsetenv("STUB_STATUS");
    }
    void TearDown() override { fs::remove_all(folder_); }

    // The mode must be set before startServer runs, since the child takes its environment from
    // this process when it starts.
    Result<std::unique_ptr<EngineServer>> start(const char* mode, std::string velkinArgs = {},
                                                std::chrono::milliseconds readyTimeout = std::chrono::seconds(20)) {
        ::setenv("STUB_MODE", mode, 1);
        StartOptions options;
        options.program = VELKIN_SHELL_STUB;
        options.velkinArgs = std::move(velkinArgs);
        options.readyTimeout = readyTimeout;
        return startServer(std::move(options));
    }
    // One JSON record per engine start.
    std::vector<boost::json::value> starts() const {
        std::vector<boost::json::value> records;
        std::ifstream log(folder_ / "starts.jsonl");
        // A line that does not parse is skipped, so it shows only as a record count that is too
        // low.
        for (std::string line; std::getline(log, line);)
            if (auto v = parseJson(line)) records.push_back(*v);
        return records;
    }
    // The status of the answer, or 0 when no response head arrived, which the tests take as the
    // sign that nothing answers on the port.
    static int get(const std::string& url) {
        HttpClientRequest request;
        request.url = url;
        request.totalTimeout = std::chrono::seconds(5);
        auto result = httpExchange(request, {});
        return result.gotHead ? result.head.status : 0;
    }

    fs::path folder_;
};

std::vector<std::string> texts(const boost::json::value& list) {
    std::vector<std::string> out;
    for (const auto& v : list.as_array()) out.emplace_back(v.as_string());
    return out;
}

TEST_F(Supervision, StartsWithTheFixedArgumentsAndTheShellsVariables) {
    ::setenv("VELKIN_SHELL", "0", 1);  // an inherited value must not win
    // The uneven blanks check the splitting into words: leading, repeated and trailing ones must
    // not produce empty arguments.
    auto server = start("serve", "  -demo   -addons  /tmp/a ");
    ASSERT_TRUE(server) << server.error().message();
    auto records = starts();
    ASSERT_EQ(records.size(), 1u);
    auto address = (*server)->base().substr(7);
    EXPECT_EQ(texts(records[0].at("args")),
              (std::vector<std::string>{"-open", "none", "-addr", address, "-share-addr", "off", "-demo", "-addons", "/tmp/a"}));
    EXPECT_EQ(records[0].at("shell"), "1");
    EXPECT_EQ(records[0].at("supervised"), "1");
    EXPECT_EQ(texts(records[0].at("environ")).size(), 2u);
    EXPECT_TRUE((*server)->base().starts_with("http://127.0.0.1:"));
    EXPECT_FALSE((*server)->isDone());
}

// Any HTTP status counts as started, 401 and 404 included. An exit with 75 during the start leads
// to a second process instead of a failure, and exit status 0, which has no error to show, is
// reported as "<nil>".
TEST_F(Supervision, StartOutcomes) {
    struct Case {
        const char* name;
        const char* mode;
        const char* status;  // STUB_STATUS
        std::string error;   // "" when the start succeeds
        int starts;
    };
    const Case cases[] = {
        {"answers 200", "serve", "200", "", 1},
        {"answers 401", "serve", "401", "", 1},
        {"answers 404", "serve", "404", "", 1},
        {"exits 75 during start", "first-exit:75", "200", "", 2},
        {"exits 0 at start", "exit:0", "200", "velkin exited at start: <nil>", 1},
        {"exits 3 at start", "exit:3", "200", "velkin exited at start: exit status 3", 1},
        {"never answers", "hang", "200", "velkin did not start in time", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log grows across starts, so it is removed to let each case count from zero.
        fs::remove(folder_ / "starts.jsonl");
        ::setenv("STUB_STATUS", c.status, 1);
        // The hanging case uses up its whole limit and therefore gets only 1.5 seconds. The
        // std::string makes == compare the text and not two pointers.
        auto server = start(c.mode, {}, std::chrono::milliseconds(c.mode == std::string("hang") ? 1500 : 20'000));
        if (c.error.empty()) {
            ASSERT_TRUE(server) << server.error().message();
            EXPECT_EQ(get((*server)->base() + "/api/session") != 0, true);
            // a restarted engine keeps the port
            auto records = starts();
            ASSERT_EQ(records.size(), static_cast<std::size_t>(c.starts));
            // The arguments contain the address, so equal first and last records show that the
            // port was kept; with a single start both are the same record.
            EXPECT_EQ(records.front().at("args"), records.back().at("args"));
        } else {
            ASSERT_FALSE(server);
            EXPECT_EQ(server.error().message(), c.error);
            EXPECT_EQ(starts().size(), static_cast<std::size_t>(c.starts));
        }
    }
}

TEST_F(Supervision, RestartsAfter75OnTheSamePortAndEndsOnOtherExits) {
    auto server = start("serve");
    ASSERT_TRUE(server);
    auto& engine = **server;
    get(engine.base() + "/exit/75");
    // The old process may still answer a request or two between sending its answer and exiting;
    // only once the supervisor has started the new one does an answer come from it.
    for (int i = 0; i < 200 && engine.starts() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(engine.starts(), 2);
    // the new process answers on the same address
    int status = 0;
    // A counted start does not mean that the new process listens yet, so status 0 is tried again,
    // up to 100 times with 50 ms between.
    for (int i = 0; i < 100 && (status = get(engine.base() + "/api/session")) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(status, 200);
    EXPECT_FALSE(engine.isDone());

    get(engine.base() + "/exit/0");
    ASSERT_TRUE(engine.waitDone(std::chrono::seconds(10)));
    EXPECT_FALSE(engine.err());
    EXPECT_EQ(engine.pid(), 0);
}

// Each block has a server of its own, destroyed at the closing brace. An exit code reaches err()
// as a status, while stop() kills the process, so err() names the signal.
TEST_F(Supervision, OtherExitCodesAndStopEndForGood) {
    {
        auto server = start("serve");
        ASSERT_TRUE(server);
        get((*server)->base() + "/exit/4");
        ASSERT_TRUE((*server)->waitDone(std::chrono::seconds(10)));
        ASSERT_TRUE((*server)->err());
        EXPECT_EQ((*server)->err()->message(), "exit status 4");
    }
    {
        auto server = start("serve");
        ASSERT_TRUE(server);
        (*server)->stop();
        ASSERT_TRUE((*server)->waitDone(std::chrono::seconds(10)));
        ASSERT_TRUE((*server)->err());
        EXPECT_EQ((*server)->err()->message(), "signal: killed");
        EXPECT_EQ((*server)->starts(), 1);
        (*server)->stop();  // again: only the flag
    }
}

// stop() and an exit with 75 at the same moment: either the restart is not made or the new
// process is killed; no engine survives the end.
TEST_F(Supervision, StopRacingARestartLeavesNoEngine) {
    // Pauses of 0, 10, 20, 30 and 40 ms move stop() to different points around the exit and the
    // restart.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto server = start("serve");
        ASSERT_TRUE(server);
        auto base = (*server)->base();
        std::thread exiter([&] { get(base + "/exit/75"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 10));
        (*server)->stop();
        exiter.join();
        ASSERT_TRUE((*server)->waitDone(std::chrono::seconds(10)));
        EXPECT_EQ((*server)->pid(), 0);
        // waitDone and pid() report what EngineServer has recorded; the pause and the request test
        // the port itself, where a process started late would answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(get(base + "/api/session"), 0);
    }
}

// A failed exec comes back as an error of the start itself, without the "velkin exited at start"
// of a process that ran.
TEST_F(Supervision, AProgramThatCannotStart) {
    StartOptions options;
    options.program = folder_ / "missing";
    auto server = startServer(std::move(options));
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(), "starting " + (folder_ / "missing").string() + ": fork/exec " +
                                            (folder_ / "missing").string() + ": no such file or directory");
}

// VELKIN_SHELLX checks that whole names are compared and not prefixes, VELKIN_SUPERVISED= that an
// entry with an empty value is replaced too. Kept entries stay in order, with the two new ones
// after them.
TEST(EngineEnvironment, ShellVariablesReplaceInheritedOnes) {
    std::string entries[] = {"HOME=/h", "VELKIN_SHELL=0", "VELKIN_SUPERVISED=", "VELKIN_SHELLX=keep", "PATH=/bin"};
    char* environment[] = {entries[0].data(), entries[1].data(), entries[2].data(), entries[3].data(), entries[4].data(), nullptr};
    EXPECT_EQ(engineEnvironment(environment), (std::vector<std::string>{"HOME=/h", "VELKIN_SHELLX=keep", "PATH=/bin",
                                                                        "VELKIN_SHELL=1", "VELKIN_SUPERVISED=1"}));
}

}  // namespace
}  // namespace velkin::shell
