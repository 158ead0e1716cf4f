// Start-up of the real engine: its fatal paths with their messages and status, the bind retry
// after a self-restart, the directory lines, -demo, and opening the interface.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/launch_token.h"
#include "tests/support/process.h"

namespace velkin::enginetest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A failed create becomes an exception, which GoogleTest reports as a failure of the running test,
// so callers can use the result unchecked. The std::move is needed because *dir is an lvalue and
// would otherwise be copied.
testsupport::TempDir tempDir() {
    auto dir = testsupport::TempDir::create("velkin-start-");
    if (!dir) throw std::runtime_error(dir.error().message());
    return std::move(*dir);
}

// The result is a plain number, not a held port. A test that needs the port occupied passes the
// number to a PortHolder and asserts holding() before it goes on.
std::uint16_t freePort() {
    auto port = testsupport::freeTcpPort();
    if (!port) throw std::runtime_error(port.error().message());
    return *port;
}

// Sets args and env and leaves the other EngineRun fields at their defaults. Taking the type from
// EngineRun::env keeps this signature in step with the field.
EngineRun runOf(std::vector<std::string> args, decltype(EngineRun::env) env = {}) {
    EngineRun run;
    run.args = std::move(args);
    run.env = std::move(env);
    return run;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so an engine or shell started afterwards reads the full text.
void writeFile(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

// The last line of the log without its "YYYY/MM/DD HH:MM:SS " stamp.
std::string lastMessage(const std::string& output) {
    std::string text = output;
    while (text.ends_with('\n')) text.pop_back();
    // Without a newline rfind gives npos, and npos + 1 wraps to 0, so a one-line log is taken
    // whole.
    std::string line = text.substr(text.rfind('\n') + 1);
    // The stamp is 10 characters of date, a space, 8 of time and a space: 20 in all. A line no
    // longer than that is returned as it is.
    return line.size() > 20 ? line.substr(20) : line;
}

// Looks for a line whose whole text after the stamp equals the message. "directory: 2 people from
// X" therefore does not match a line that goes on with "(default ./people.csv)", which a plain
// find would accept.
bool hasMessage(const std::string& output, std::string_view message) {
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        // For a last line without a newline, end is npos; the count is then far too large and
        // substr cuts it to what is left.
        std::string_view line = std::string_view(output).substr(start, end - start);
        if (line.size() > 20 && line.substr(20) == message) return true;
        // Must come before the step below: npos + 1 would wrap to 0 and the search would start
        // again from the top.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Each case is one engine run that has to end by itself. Its last log line, the status and the
// absence of the "running at" line are checked together.
TEST(EngineStart, FatalPathsEndWithTheirMessageAndStatusOne) {
    auto data = tempDir();
    const fs::path missing = data.path() / "missing.csv";
    const fs::path badCsv = data.path() / "bad.csv";
    // The quote before Ann is not closed, which makes this a CSV syntax error and not just an odd
    // row.
    writeFile(badCsv, "a@example.org,\"Ann\n");
    const fs::path brokenConfig = data.path() / "broken";
    fs::create_directories(brokenConfig);
    writeFile(brokenConfig / "config.json", "{\"accounts\": [");

    const std::uint16_t port = freePort();
    // A second port, so that cases on the first one get past the bind and fail for their own
    // reason. The holder lives until the test ends and so covers the whole loop.
    const std::uint16_t taken = freePort();
    PortHolder holder(taken);
    ASSERT_TRUE(holder.holding());
    const std::string addr = fmt::format("127.0.0.1:{}", port);
    const std::string takenAddr = fmt::format("127.0.0.1:{}", taken);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Empty selects the shared data folder in the loop below; only the config.json case names
        // its own.
        std::string dataDir;
        std::string message;  // the whole last log line, or its beginning when prefix is set
        bool prefix;
    };
    // Two cases carry two faults at once, and the message shows which check ran first: -server
    // without -domains on the taken port must report the listener, and a missing -directory on the
    // taken port must report the directory. Reordering start-up in the engine breaks these two.
    const Case cases[] = {
        {"desktop mode on a non-loopback address", {"-addr", fmt::format("127.0.0.2:{}", port)}, "",
         "desktop mode only listens on loopback; use -server to serve other users", false},
        {"missing -directory", {"-addr", addr, "-directory", missing.string()}, "",
         fmt::format("directory {}: stat {}: no such file or directory", missing.string(), missing.string()), false},
        {"-directory that is a folder", {"-addr", addr, "-directory", data.path().string()}, "",
         fmt::format("directory {}: ", data.path().string()), true},
        {"-directory with a CSV error", {"-addr", addr, "-directory", badCsv.string()}, "",
         fmt::format("directory {}: ", badCsv.string()), true},
        {"port taken", {"-addr", takenAddr}, "",
         fmt::format("listen: listen tcp {}: bind: address already in use (is Velkin already running?)", takenAddr),
         false},
        {"server mode without -domains", {"-server", "-addr", addr}, "",
         "server mode needs -domains (the Jabber domains users may sign in with); refusing to be an open relay", false},
        {"the listener is bound before server mode is checked", {"-server", "-addr", takenAddr}, "",
         fmt::format("listen: listen tcp {}: bind: address already in use (is Velkin already running?)", takenAddr),
         false},
        {"the directory is read before the listener", {"-addr", takenAddr, "-directory", missing.string()}, "",
         fmt::format("directory {}: ", missing.string()), true},
        {"config.json that cannot be read", {"-addr", addr}, brokenConfig.string(), "config: ", true},
        {"server mode on a non-loopback address without TLS",
         {"-server", "-domains", "example.org", "-addr", fmt::format("127.0.0.2:{}", port)}, "",
         "server mode on a non-loopback address needs -tls-cert/-tls-key, or -behind-proxy if a proxy provides HTTPS "
         "(passwords must never cross the network in clear text)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRun run;
        run.args = c.args;
        // Appended to all cases, so that no run opens an interface or uses a share address,
        // whatever its own arguments are.
        run.args.insert(run.args.end(), {"-open", "none", "-share-addr", "off"});
        run.env = {{"JABBER_DATA_DIR", c.dataDir.empty() ? (data.path() / "data").string() : c.dataDir}};
        EngineExit exit = runToExit(run);
        EXPECT_EQ(exit.status, 1) << exit.output;
        std::string message = lastMessage(exit.output);
        // Prefix cases stop at the ": " after which the detailed reason follows; the others must
        // match to the last character.
        if (c.prefix) {
            EXPECT_TRUE(message.starts_with(c.message)) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(exit.output.find("running at"), std::string::npos) << exit.output;
    }
}

// These texts are compared from the first byte of the output, without lastMessage, because they
// carry no time stamp. Status 2 for an unknown flag and 0 for -h also set them apart from the
// fatal paths, which end with 1.
TEST(EngineStart, OptionErrorsGoToTheParser) {
    EngineExit unknown = runToExit(runOf({"-nope"}));
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(unknown.output.starts_with("flag provided but not defined: -nope\nUsage of ")) << unknown.output;
    EXPECT_NE(unknown.output.find("  -session-hours int\n"), std::string::npos);

    EngineExit help = runToExit(runOf({"-h"}));
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.output.starts_with("Usage of ")) << help.output;
}

TEST(EngineStart, WithoutRestartMarkerATakenPortFailsAtOnce) {
    const std::uint16_t port = freePort();
    // Held to the end of the test, so a run that did retry could not succeed and would show up as
    // a long one.
    PortHolder holder(port);
    ASSERT_TRUE(holder.holding());
    auto data = tempDir();
    EngineExit exit = runToExit(runOf({"-addr", fmt::format("127.0.0.1:{}", port), "-open", "none"},
                                        {{"JABBER_DATA_DIR", data.path().string()}}));
    EXPECT_EQ(exit.status, 1);
    EXPECT_TRUE(lastMessage(exit.output).starts_with("listen: ")) << exit.output;
    // 41 tries 250 ms apart would take ten seconds; a single try takes a moment.
    EXPECT_LT(exit.took, 8s);
}

// Runs the same sequence for both marker variables: start on a held port, see the engine still
// waiting, free the port, see it serve.
TEST(EngineStart, AfterASelfRestartTheBindIsRetriedUntilThePortIsFree) {
    for (const char* marker : {"VELKIN_RESTARTED", "QUORVEL_RESTARTED"}) {
        SCOPED_TRACE(marker);
        const std::uint16_t port = freePort();
        // On the heap, and released by hand in the middle of the test while the engine is running.
        auto holder = std::make_unique<PortHolder>(port);
        ASSERT_TRUE(holder->holding());
        auto data = tempDir();
        auto programs = tempDir();
        // -open browser with a stand-in browser: a restarted engine must not open the interface
        const fs::path opener = programs.path() / "xdg-open";
        writeFile(opener, fmt::format("#!/bin/sh\necho \"$@\" > '{}'\n", (programs.path() / "opened").string()));
        ::chmod(opener.c_str(), 0755);

        EngineRun run;
        run.args = {"-addr", fmt::format("127.0.0.1:{}", port), "-open", "browser", "-share-addr", "off"};
        run.env = {{"JABBER_DATA_DIR", data.path().string()},
                   {marker, "1"},
                   {"PATH", programs.path().string() + ":/usr/bin:/bin"}};
        auto engine = EngineProcess::start(run);
        ASSERT_TRUE(engine) << engine.error().message();

        // The old process holds the port for a while.
        std::this_thread::sleep_for(2s);
        // A zero wait just polls: an empty result means the engine is still alive. With tries 250
        // ms apart, about eight have failed by now, and roughly eight of the ten seconds are left
        // for the port to come free.
        EXPECT_FALSE((*engine)->waitExit(0ms)) << (*engine)->output();
        EXPECT_EQ((*engine)->output().find("running at"), std::string::npos);
        holder->release();

        EXPECT_TRUE((*engine)->waitForOutput(
            fmt::format("Velkin 0.2.7 running at http://127.0.0.1:{} (server mode: false)", port), 20s))
            << (*engine)->output();
        EXPECT_TRUE(waitUntilServing(port, 10s));
        // Something that must not happen cannot be waited for, so a wrongly started opener gets
        // half a second to leave its file.
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(fs::exists(programs.path() / "opened"));
    }
}

TEST(EngineStart, OpensTheInterfaceUnlessTold) {
    struct Case {
        const char* mode;
        const char* started;  // nullptr: nothing opens
        const char* args;     // with {url}
    };
    const Case cases[] = {
        {"browser", "xdg-open", "{url}\n"},
        {"app", "chromium", "--app={url} --window-size=1180,760\n"},
        {"none", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // A new folder for each mode, so a record written in an earlier case cannot be taken for
        // this one's.
        auto programs = tempDir();
        // Both programs exist in all modes, so starting the wrong one is noticed as well as
        // starting none.
        for (const char* name : {"xdg-open", "chromium"}) {
            fs::path program = programs.path() / name;
            writeFile(program,
                      fmt::format("#!/bin/sh\necho \"$@\" > '{}'\n", (programs.path() / (std::string(name) + ".args")).string()));
            ::chmod(program.c_str(), 0755);
        }
        const std::uint16_t port = freePort();
        EngineRun run;
        run.args = {"-addr", fmt::format("127.0.0.1:{}", port), "-open", c.mode, "-share-addr", "off"};
        auto data = tempDir();
        run.env = {{"JABBER_DATA_DIR", data.path().string()}, {"PATH", programs.path().string() + ":/usr/bin:/bin"}};
        auto engine = EngineProcess::start(run);
        ASSERT_TRUE(engine) << engine.error().message();
        ASSERT_TRUE(waitUntilServing(port, 30s)) << (*engine)->output();
        // the interface opens through the launch address, which carries the data folder's token
        auto token = testsupport::readLaunchToken(data.path());
        ASSERT_TRUE(token);
        std::string url = fmt::format("http://127.0.0.1:{}/?token={}", port, *token);
        for (const char* name : {"xdg-open", "chromium"}) {
            fs::path record = programs.path() / (std::string(name) + ".args");
            // The null test has to come first, since a string_view cannot be built from a null
            // pointer. The string_view makes this a comparison of text; two const char* would
            // compare addresses.
            bool expected = c.started != nullptr && std::string_view(name) == c.started;
            // An expected record may take up to 10 s and ends the wait as soon as it appears; an
            // unexpected one costs the full 500 ms.
            auto deadline = std::chrono::steady_clock::now() + (expected ? 10s : 500ms);
            while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
            EXPECT_EQ(fs::exists(record), expected) << name;
            // The shell creates the file for the redirection before echo fills it, so existence
            // alone does not mean the line is there yet.
            if (expected) {
                std::this_thread::sleep_for(100ms);  // the stand-in finishes its one line
                std::ifstream in(record);
                std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                std::string want = c.args;
                want.replace(want.find("{url}"), 5, url);
                EXPECT_EQ(got, want);
            }
        }
    }
}

TEST(EngineStart, DirectoryLines) {
    auto work = tempDir();
    const fs::path people = work.path() / "people.csv";
    const fs::path other = work.path() / "team.csv";
    // One header row and two entries, hence "2 people" in the expected lines.
    writeFile(other, "email,name\nann@example.org,Ann\nbob@example.org,Bob\n");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> args;
        std::string line;
        std::vector<std::string> absent;
    };
    // The cases share one folder and run in order, so each prepare first clears people.csv.
    // remove_all copes with a file, a folder or nothing there; the last case puts a folder in its
    // place to make it unreadable as a file.
    const Case cases[] = {
        {"no people.csv", [&] { fs::remove_all(people); }, {},
         "directory: none yet. Put a people.csv (email,name) next to the app, or use -directory FILE", {"people.csv:"}},
        {"default people.csv", [&] { fs::remove_all(people); fs::copy_file(other, people); }, {},
         fmt::format("directory: 2 people from {} (default ./people.csv)", people.string()), {"none yet"}},
        {"given file", [&] { fs::remove_all(people); }, {"-directory", other.string()},
         fmt::format("directory: 2 people from {}", other.string()), {"none yet", "(default"}},
        {"default people.csv that cannot be read", [&] { fs::remove_all(people); fs::create_directories(people); }, {},
         "people.csv: ignoring it until it can be read: ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        EngineRun run;
        // The default people.csv is looked up in the working directory, so the engine has to run
        // in the folder that prepare has just set up.
        run.cwd = work.path();
        run.args = c.args;
        auto engine = ServingEngine::start({}, run);
        ASSERT_TRUE(engine) << engine.error().message();
        std::string output = (*engine)->process().output();
        // A line ending in ": " is followed by a reason that is not spelled out here, so it is
        // searched for as a part; the others must be a complete message.
        if (c.line.ends_with(": ")) {
            EXPECT_NE(output.find(c.line), std::string::npos) << output;
        } else {
            EXPECT_TRUE(hasMessage(output, c.line)) << output;
        }
        for (const auto& text : c.absent) EXPECT_EQ(output.find(text), std::string::npos) << output;
        // Holds for the unreadable default file too: it is reported and ignored, whereas a bad
        // file given with -directory ends the start.
        EXPECT_NE(output.find("running at"), std::string::npos);
    }
}

TEST(EngineStart, DemoUsesAFreshTemporaryDataFolder) {
    auto temp = tempDir();
    EngineRun run;
    // A private TMPDIR means the count below sees what this run made and no leftovers of other
    // demos.
    run.env = {{"TMPDIR", temp.path().string()}};
    auto engine = ServingEngine::start({"-demo"}, run);
    ASSERT_TRUE(engine) << engine.error().message();
    int demoFolders = 0;
    for (const auto& entry : fs::directory_iterator(temp.path()))
        if (entry.is_directory() && entry.path().filename().string().starts_with("jabber-demo")) ++demoFolders;
    EXPECT_EQ(demoFolders, 1);
    // the data folder the test handed over was replaced, so nothing was made in it
    EXPECT_TRUE(fs::is_empty((*engine)->dataDir()));
}

// However the demo ends (short of SIGKILL), its temporary folder goes with it; the signal still
// ends the engine as it would have.
TEST(EngineStart, DemoRemovesItsFolderWhenItEnds) {
    // Counts by name alone, so a plain file with that prefix would also count as something left
    // behind.
    auto demoFolders = [](const fs::path& temp) {
        int found = 0;
        for (const auto& entry : fs::directory_iterator(temp))
            if (entry.path().filename().string().starts_with("jabber-demo")) ++found;
        return found;
    };
    struct Case {
        const char* name;
        int signal;
    };
    const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto temp = tempDir();
        EngineRun run;
        run.env = {{"TMPDIR", temp.path().string()}};
        auto engine = ServingEngine::start({"-demo"}, run);
        ASSERT_TRUE(engine) << engine.error().message();
        // Without this the zero after the exit would prove nothing, as the folder might not have
        // been made at all.
        ASSERT_EQ(demoFolders(temp.path()), 1);
        (*engine)->process().sendSignal(c.signal);
        auto status = (*engine)->process().waitExit(20s);
        ASSERT_TRUE(status) << "the demo did not end at " << c.name;
        // The shell's convention for death by signal: SIGHUP 1 gives 129, SIGINT 2 gives 130,
        // SIGTERM 15 gives 143.
        EXPECT_EQ(*status, 128 + c.signal);
        EXPECT_EQ(demoFolders(temp.path()), 0) << (*engine)->process().output();
    }

    // a fatal end: the port is taken
    auto temp = tempDir();
    // This engine gets neither -demo nor the private TMPDIR. It stays alive to the end of the test
    // and so keeps its port occupied for the run below.
    auto taken = ServingEngine::start({}, {});
    ASSERT_TRUE(taken) << taken.error().message();
    EngineRun run;
    run.env = {{"TMPDIR", temp.path().string()}};
    run.args = {"-demo", "-open", "none", "-addr", "127.0.0.1:" + std::to_string((*taken)->port())};
    auto ended = runToExit(run);
    EXPECT_EQ(ended.status, 1) << ended.output;
    EXPECT_NE(ended.output.find("is Velkin already running?"), std::string::npos) << ended.output;
    // The failed bind has to clean up as the signals do, although this run never got as far as
    // serving.
    EXPECT_EQ(demoFolders(temp.path()), 0) << ended.output;
}

}  // namespace
}  // namespace velkin::enginetest
