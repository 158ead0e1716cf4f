// Custom actions through the real binary: the scripts folder of VELKIN_SCRIPTS with the
// examples put in once, programs run with a clicked value (arguments, environment, output cap,
// deadline, the two program slots), and endpoints on an http://127.0.0.1 stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <future>
#include <thread>

#include "platform/files.h"
#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/http_stand_in.h"
#include "tests/support/temp_dir.h"

namespace velkin::enginetest {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Runs one engine process per test over its own scripts folder and sends it JSON requests. A test
// writes shell programs with script(), builds an action as JSON text and posts it with trial(),
// which goes through call() to the engine's port. A failed start only records a test failure and
// leaves engine_ null, so a test has to assert up() before its first request, since call()
// dereferences engine_.
class ActionsEngine {
public:
    ActionsEngine() {
        EngineRun run;
        // The engine's own VELKIN_VALUE differs from any clicked value, so a program that merely
        // inherited the environment would print this text and fail the env= comparisons in
        // ProgramRuns.
        run.env = {{"VELKIN_SCRIPTS", scripts.path().string()}, {"VELKIN_VALUE", "the engine's own"}};
        auto started = ServingEngine::start({}, std::move(run));
        // ASSERT_TRUE can't be used in a constructor. The message is evaluated only when the check
        // fails, so error() isn't touched after a good start.
        EXPECT_TRUE(started) << started.error().message();
        if (started) engine_ = std::move(*started);
    }
    bool up() const { return engine_ != nullptr; }
    // A transport failure is recorded and yields an empty Reply, so the caller goes on. The HTTP
    // status isn't checked here; that is left to each test.
    Reply call(std::string_view method, std::string_view target, std::string_view body = {}) {
        auto reply = jsonFetch(engine_->port(), method, target, body);
        EXPECT_TRUE(reply) << target << ": " << reply.error().message();
        return reply ? *reply : Reply{};
    }
    void script(const std::string& name, const std::string& text) {
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(writeFile(scripts.path() / name, "#!/bin/sh\n" + text + "\n"));
        ::chmod((scripts.path() / name).c_str(), 0700);
    }
    // A trial run of the action object with the value.
    Reply trial(const std::string& action, const std::string& value) {
        // The action is spliced in as raw JSON, so it must already be valid, while the value is
        // serialised so that quotes, backslashes and tabs reach the engine intact.
        return call("POST", "/api/actions/run",
                    R"({"id":"","kind":"ipv4","value":)" + boost::json::serialize(boost::json::value(value)) +
                        R"(,"try":)" + action + "}");
    }

    // Declared before engine_, so the path exists when the constructor hands it over, and the
    // folder object is destroyed after the engine handle.
    velkin::testing::TempDir scripts;

private:
    std::unique_ptr<ServingEngine> engine_;
};

// Neither string is escaped: args must be the text of a JSON array, and script may carry JSON
// escapes, which is how a case gets a NUL or a line break into the name. A timeout of 0 isn't a
// deadline of zero seconds: nap.sh sleeps 3 seconds under it and still ends ok.
std::string scriptAction(const std::string& script, const std::string& args = "[]", int timeout = 0) {
    return fmt::format(R"({{"id":"trial1","label":"Try","on":["ipv4"],"type":"script","script":"{}","args":{},"timeout":{}}})",
                       script, args, timeout);
}

// Text that isn't JSON makes parse throw, which gtest reports as a failure. Looking up a missing
// key with [] adds a null, and the as_ call on that throws too.
boost::json::object objectOf(const Reply& reply) {
    auto parsed = boost::json::parse(reply.body);
    return parsed.is_object() ? parsed.as_object() : boost::json::object{};
}

// Gives the whole body with its final line break, so comparisons are byte for byte.
std::string errorOf(const std::string& text) {
    return boost::json::serialize(boost::json::object{{"error", text}}) + "\n";
}

// The marker file .examples-installed decides whether examples are put in. While it exists, a
// deleted example stays deleted; once it is gone, the next listing restores what is missing but
// leaves a file of the same name alone.
TEST(CustomActions, TheScriptsFolderGetsTheExamplesOnce) {
    ActionsEngine engine;
    ASSERT_TRUE(engine.up());
    auto names = [&] {
        Reply listed = engine.call("GET", "/api/actions/scripts");
        EXPECT_EQ(listed.status, 200) << listed.body;
        auto object = objectOf(listed);
        EXPECT_EQ(object["dir"].as_string(), engine.scripts.path().string());
        std::vector<std::string> out;
        for (const auto& f : object["files"].as_array()) {
            // A star marks an executable file. The vectors are compared in order, so the listing's
            // order by name is checked as well.
            out.push_back(std::string(f.at("name").as_string()) + (f.at("executable").as_bool() ? "*" : ""));
        }
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"asn-info.sh*", "hello.sh*", "ip-info.sh*"}));
    struct stat st{};
    ASSERT_EQ(::stat((engine.scripts.path() / ".examples-installed").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // One change of each kind: an example deleted, one overwritten, a foreign file and a
    // subfolder. The listing then lacks hello.sh and lib, and ip-info.sh has lost its star.
    fs::remove(engine.scripts.path() / "hello.sh");
    ASSERT_TRUE(writeFile(engine.scripts.path() / "ip-info.sh", "mine"));
    ASSERT_TRUE(writeFile(engine.scripts.path() / "notes.txt", "not a program"));
    fs::create_directory(engine.scripts.path() / "lib");
    EXPECT_EQ(names(), (std::vector<std::string>{"asn-info.sh*", "ip-info.sh", "notes.txt"}));
    EXPECT_EQ(*readFile(engine.scripts.path() / "ip-info.sh"), "mine");  // changed examples stay changed

    // No restart is needed: the listing that follows brings hello.sh back.
    fs::remove(engine.scripts.path() / ".examples-installed");
    EXPECT_EQ(names(), (std::vector<std::string>{"asn-info.sh*", "hello.sh*", "ip-info.sh", "notes.txt"}));
    EXPECT_EQ(*readFile(engine.scripts.path() / "ip-info.sh"), "mine");

    // the example runs as it is
    Reply hello = engine.trial(scriptAction("hello.sh"), "192.0.2.7");
    EXPECT_EQ(hello.status, 200) << hello.body;
    EXPECT_TRUE(std::string(objectOf(hello)["output"].as_string()).starts_with("got: 192.0.2.7\nrun by ")) << hello.body;
}

// A status of 400 means the engine refused to start the program; 200 with ok false means it ran
// but failed or was stopped.
TEST(CustomActions, ProgramRuns) {
    ActionsEngine engine;
    ASSERT_TRUE(engine.up());
    // The brackets show where each argument starts and ends, so any splitting or shell expansion
    // would be visible. pwd shows that programs run in the scripts folder.
    engine.script("args.sh", R"(for a in "$@"; do printf '[%s]' "$a"; done; echo; echo "env=$VELKIN_VALUE"; pwd)");
    engine.script("flood.sh", "printf '%020000d' 0 | tr 0 x; printf '%05000d' 0 | tr 0 y >&2");
    // The inner shell writes its own pid, then becomes sleep through exec, which keeps both the
    // pid and the ignored SIGTERM. Only a signal it can't ignore ends it before its 30 seconds are
    // up.
    engine.script("stubborn.sh", "sh -c 'trap \"\" TERM; echo $$ > child.pid; exec sleep 30' &\necho started\nsleep 30");
    engine.script("broken.sh", "echo broken; exit 3");
    // The letters alternate between stderr and stdout, so "abcd" comes out only if the order
    // across both streams is kept.
    engine.script("order.sh", "printf a >&2; printf b; sleep 0.2; printf c >&2; printf d");
    engine.script("silent.sh", "exit 4");
    const std::string dir = engine.scripts.path().string();
    struct Case {
        const char* name;
        std::string action, value;
        int status;
        bool ok;
        std::string output;  // the whole output, or for status 400 the error
    };
    // The output cap: flood.sh writes 20000 x and then 5000 y, and just the first 8192 bytes come
    // back. Going over the cap doesn't make the run fail.
    const std::string xs(8192, 'x');
    // With an empty args list the trimmed value is the sole argument, so " $(id) " arrives as
    // "$(id)", unexpanded. Otherwise {value} is replaced inside each argument, and with ["x"] the
    // value is seen only in the environment. The limit lies between 256 and 257 bytes. Trailing
    // line breaks are cut from the output, and the exit status is reported only when a program
    // printed nothing.
    const Case cases[] = {
        {"no templates", scriptAction("args.sh"), " $(id) ", 200, true, "[$(id)]\nenv=$(id)\n" + dir},
        {"templates", scriptAction("args.sh", R"(["--host={value}","{value}{value}","fixed"])"), "a;b`c'\"", 200, true,
         "[--host=a;b`c'\"][a;b`c'\"a;b`c'\"][fixed]\nenv=a;b`c'\"\n" + dir},
        {"256 bytes", scriptAction("args.sh", R"(["x"])"), std::string(256, 'v'), 200, true,
         "[x]\nenv=" + std::string(256, 'v') + "\n" + dir},
        {"flood", scriptAction("flood.sh"), "v", 200, true, xs},
        {"both streams in the order written", scriptAction("order.sh"), "v", 200, true, "abcd"},
        {"exit status with output", scriptAction("broken.sh"), "v", 200, false, "broken"},
        {"exit status alone", scriptAction("silent.sh"), "v", 200, false, "exit status 4"},
        {"missing script", scriptAction("nope.sh"), "v", 400, false, fmt::format("nope.sh isn't in the scripts folder ({})", dir)},
        {"a folder part", scriptAction("../args.sh"), "v", 400, false, "choose a file from the scripts folder"},
        {"a NUL in the name", scriptAction(R"(args.sh\u0000x)"), "v", 400, false, "choose a file from the scripts folder"},
        {"a line break in the name", scriptAction(R"(args.sh\nx)"), "v", 400, false, "choose a file from the scripts folder"},
        {"257 bytes", scriptAction("args.sh"), std::string(257, 'v'), 400, false, "not a value a program can be started with"},
        {"a leading dash", scriptAction("args.sh"), "-rf", 400, false, "not a value a program can be started with"},
        {"a tab", scriptAction("args.sh"), "a\tb", 400, false, "not a value a program can be started with"},
        {"blank", scriptAction("args.sh"), "  ", 400, false, "not a value a program can be started with"},
        {"a link action", R"({"id":"trial1","label":"L","on":["ipv4"],"type":"link","url":"https://x.example/{value}"})", "v",
         400, false, "that action is carried out by the page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = engine.trial(c.action, c.value);
        ASSERT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 400) {
            EXPECT_EQ(reply.body, errorOf(c.output));
            continue;
        }
        auto result = objectOf(reply);
        EXPECT_EQ(result["ok"].as_bool(), c.ok) << reply.body;
        EXPECT_EQ(result["output"].as_string(), c.output);
        // The duration varies from run to run, so only its type is checked.
        EXPECT_TRUE(result["ms"].is_int64());
    }

    // past its deadline the whole group goes, the child that ignores SIGTERM too
    Reply stopped = engine.trial(scriptAction("stubborn.sh", "[]", 2), "v");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    auto result = objectOf(stopped);
    EXPECT_FALSE(result["ok"].as_bool());
    // What was printed before the deadline is kept, and the note goes on a line of its own.
    EXPECT_EQ(result["output"].as_string(), "started\n(stopped after 2 seconds)");
    auto childPid = readFile(engine.scripts.path() / "child.pid");
    ASSERT_TRUE(childPid);
    // stoi stops at the line break that echo wrote.
    const pid_t child = std::stoi(*childPid);
    bool gone = false;
    // Signal 0 only asks whether the process exists. A killed child still counts until it is
    // reaped, hence up to 100 tries 20 ms apart, about 2 seconds and far less than its 30 second
    // sleep.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(child, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the child " << child << " outlived its group's kill";

    // saved actions run by id
    Reply saved = engine.call("PUT", "/api/settings",
                              R"({"actions":[{"id":"savedwho1","label":"Who","on":["ipv4"],"type":"script","script":"args.sh"}]})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    Reply byID = engine.call("POST", "/api/actions/run", R"({"id":"savedwho1","kind":"ipv4","value":"192.0.2.1"})");
    EXPECT_EQ(objectOf(byID)["output"].as_string(), "[192.0.2.1]\nenv=192.0.2.1\n" + dir) << byID.body;
    EXPECT_EQ(engine.call("POST", "/api/actions/run", R"({"id":"gone1234","kind":"ipv4","value":"v"})").body,
              errorOf("no such action"));
}

TEST(CustomActions, AThirdProgramIsRefusedWhileTwoRun) {
    ActionsEngine engine;
    ASSERT_TRUE(engine.up());
    // The started- file proves that the program really ran, and the sleep holds its slot while the
    // third request is made.
    engine.script("nap.sh", "touch \"started-$1\"; sleep 3");
    auto nap = [&](std::string name) {
        // launch::async forces a thread; a deferred call wouldn't start until get(). The name is
        // copied because the lambda outlives nap's parameter.
        return std::async(std::launch::async, [&engine, name] { return engine.trial(scriptAction("nap.sh"), name); });
    };
    auto first = nap("one");
    auto second = nap("two");
    // Waits up to 5 seconds for both files, since a third request sent too early could take a free
    // slot itself.
    for (int i = 0; i < 250; ++i) {
        if (fs::exists(engine.scripts.path() / "started-one") && fs::exists(engine.scripts.path() / "started-two")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Reply third = engine.trial(scriptAction("nap.sh"), "three");
    EXPECT_EQ(third.body, errorOf("two programs are already running; try again in a moment"));
    // get() waits for each reply, so both programs have ended before the fourth is tried.
    EXPECT_TRUE(objectOf(first.get())["ok"].as_bool());
    EXPECT_TRUE(objectOf(second.get())["ok"].as_bool());
    EXPECT_FALSE(fs::exists(engine.scripts.path() / "started-three"));
    Reply after = engine.trial(scriptAction("nap.sh"), "four");  // the slots came back
    EXPECT_TRUE(objectOf(after)["ok"].as_bool()) << after.body;
}

TEST(CustomActions, Endpoints) {
    ActionsEngine engine;
    ASSERT_TRUE(engine.up());
    using velkin::testing::standInAnswer;
    // Each path plays one kind of service. /keys has an empty "output", which is passed over for
    // "text", and /late answers after 4 seconds, past the 1 second timeout its action gets.
    velkin::testing::HttpStandIn service([](const velkin::testing::StandInRequest& r) {
        const std::string target = r.target();
        if (target == "/empty") return velkin::testing::StandInReply{"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"};
        if (target == "/broken") return standInAnswer(500, R"({"message":"the router said no"})", "Content-Type: application/json\r\n");
        if (target == "/keys") return standInAnswer(200, R"({"title":"t","output":"","text":"the text"})", "");
        if (target == "/plain") return standInAnswer(200, "  plain words \n" + std::string(9000, 'p'), "");
        if (target == "/late") {
            auto late = standInAnswer(200, "too late", "");
            late.delay = std::chrono::seconds(4);
            return late;
        }
        return standInAnswer(404, "", "");
    });
    auto endpoint = [&](const std::string& path, const std::string& key = "") {
        // The quotes in the label check that the engine escapes it again in the request body. The
        // key is left out when empty, and the text ends in the closing brace that the timeout is
        // later inserted before.
        return fmt::format(R"({{"id":"trial2","label":"Ask \"it\"","on":["ipv4"],"type":"endpoint","url":"{}"{}}})",
                           service.url(path), key.empty() ? "" : R"(,"key":")" + key + "\"");
    };
    struct Case {
        std::string path;
        bool ok;
        std::string output;
    } cases[] = {
        {"/empty", true, "the endpoint answered 204"},
        {"/broken", false, "500: the router said no"},
        {"/keys", true, "the text"},
        {"/missing", false, "the endpoint answered 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = objectOf(engine.trial(endpoint(c.path), "192.0.2.9"));
        EXPECT_EQ(result["ok"].as_bool(), c.ok);
        EXPECT_EQ(result["output"].as_string(), c.output);
    }
    std::string late = endpoint("/late");
    late.insert(late.size() - 1, R"(,"timeout":1)");
    auto tooLate = objectOf(engine.trial(late, "192.0.2.9"));
    EXPECT_FALSE(tooLate["ok"].as_bool());
    EXPECT_EQ(tooLate["output"].as_string(), "couldn't reach the endpoint");
    auto plain = objectOf(engine.trial(endpoint("/plain"), "192.0.2.9"));
    // The cap comes before the trimming: 15 bytes of "  plain words \n" and 8177 p make 8192, then
    // the two leading spaces go.
    EXPECT_EQ(plain["output"].as_string(), "plain words \n" + std::string(8192 - 15, 'p'));

    engine.trial(endpoint("/empty", "k-123"), " 192.0.2.9 ");
    auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    // front() is the first table case, sent without a key; back() is the call just above, sent
    // with one.
    EXPECT_EQ(requests.front().body, R"({"action":"Ask \"it\"","kind":"ipv4","value":"192.0.2.9"})");
    EXPECT_EQ(requests.front().header("Authorization"), "");
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer k-123");
    EXPECT_EQ(requests.back().header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace velkin::enginetest
