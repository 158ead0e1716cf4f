// Rule hooks for real: programs written here and started, a webhook stand-in on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "alerts/hooks.h"
#include "core/app_testing.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;

// The body holds command substitutions, both kinds of quotes and a line break. If a shell ever
// read it, files named PWNED or PWNED2 would appear. The program, its arguments and the webhook
// are left empty for each test to set.
HookJob sampleJob() {
    return HookJob{.Rule = "Deploys",
                   .Account = "work",
                   .ConvJID = "ops@rooms.example.org",
                   .ConvName = "ops",
                   .Kind = "muc",
                   .From = "ann",
                   .Body = "deploy $(touch PWNED) `touch PWNED2`; echo 'hi' \"x\"\nline two",
                   .Match = "deploy"};
}

class HookPrograms : public ::testing::Test {
protected:
    // Writes a shell script into the test's folder, marks it executable so that it can be started
    // directly, and returns its path for the job's Command.
    std::string script(const std::string& name, const std::string& text) {
        auto path = dir / name;
        spit(path, "#!/bin/sh\n" + text);
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    TempFolder dir;
};

TEST_F(HookPrograms, ArgumentsAndEnvironmentCarryTheTextByteForByte) {
    const std::string out = (dir / "seen").string();
    HookJob job = sampleJob();
    // The script first moves to its own folder, so its records land where the test looks.
    // Arguments and variables are parted by NUL, since the body has a line break of its own.
    // Copying stdin ends at once only because it is empty. All output goes to files, hence the "no
    // output" result.
    job.Command = script("record.sh", "cd \"$(dirname \"$0\")\"\n"
                                      "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > args\n"
                                      "env -0 > env\n"
                                      "ls -l /proc/$$/fd > fds\n"
                                      "cat > stdin\n");
    // "{bo{match}dy}" tells one pass from two: filling the inner name gives "{bodeploydy}", which
    // must stay as it is. "-v" begins with "-" in the rule itself and so is passed.
    job.Args = {"{from}:{body}", "{room}|{match}|{account}|{bo{match}dy}", "{from}{from}", "-v"};
    ::setenv("JABBER_BODY", "inherited", 1);
    // a descriptor the engine forgot to mark stays the engine's
    spit(dir / "engine-secret", "");
    // Opened without O_CLOEXEC, so a plain fork and exec would hand it on to the script.
    const int leaked = ::open((dir / "engine-secret").c_str(), O_RDONLY);
    std::string result = runHookProgram(job);
    ::close(leaked);
    ::unsetenv("JABBER_BODY");
    EXPECT_EQ(result, "program ran (no output)");

    const std::string args = slurp(dir / "args");
    // The NUL is added as a character, since a "\0" literal would add nothing.
    EXPECT_EQ(args, "ann:" + job.Body + '\0' + "ops@rooms.example.org|deploy|work|{bodeploydy}" + '\0' + "annann" +
                        '\0' + "-v" + '\0');
    const std::string env = slurp(dir / "env");
    // The closing NUL in the search shows that the value ends where the body does, with nothing
    // cut or added.
    EXPECT_NE(env.find(std::string("JABBER_BODY=") + job.Body + '\0'), std::string::npos);
    EXPECT_EQ(env.find("JABBER_BODY=inherited"), std::string::npos);
    for (const char* v : {"JABBER_RULE=Deploys", "JABBER_FROM=ann", "JABBER_ROOM=ops@rooms.example.org",
                          "JABBER_MATCH=deploy", "JABBER_ACCOUNT=work"})
        EXPECT_NE(env.find(std::string(v) + '\0'), std::string::npos) << v;
    EXPECT_EQ(slurp(dir / "stdin"), "");
    EXPECT_EQ(slurp(dir / "fds").find("engine-secret"), std::string::npos);
    // Both folders are searched, the script's and the test's own, as a substitution would create
    // its file in the directory of whichever process ran it.
    EXPECT_FALSE(std::filesystem::exists(dir / "PWNED"));
    EXPECT_FALSE(std::filesystem::exists("PWNED"));
    EXPECT_FALSE(std::filesystem::exists("PWNED2"));
}

// Each case sets the sender, body and arguments, runs the recording script and compares either the
// refusal or the exact arguments received.
TEST_F(HookPrograms, AMessageCannotPutOptionsIntoTheArguments) {
    HookJob job = sampleJob();
    job.Command = script("record.sh", "cd \"$(dirname \"$0\")\"\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > args\n");
    const std::string refused = R"(program not run: a value from the message begins with "-" or holds a control )"
                                R"(character; put "--" before it in the rule's arguments to pass it as it is)";
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string from, body;
        std::vector<std::string> args;
        std::string passed;  // the arguments as the program got them; empty: not run
    };
    // In the third case neither value is an option where the rule put it, but the empty sender
    // lets the body "-e" begin the argument. The NUL case needs the s suffix, because a plain
    // literal would end at "a". "x{body}" and "{body}" with "a -b" pass, as a dash further inside
    // isn't read as an option.
    const Case cases[] = {
        {"an option as the body", "ann", "--output=/tmp/x", {"{body}", "{from}"}, ""},
        {"an option as a room nick", "-rf", "hello", {"{from}", "{body}"}, ""},
        {"an option behind an empty value", "", "-e", {"{from}{body}"}, ""},
        {"an escape", "ann", "hi \x1b]0;x\x07", {"{body}"}, ""},
        {"a NUL", "ann", "a\0b"s, {"{body}"}, ""},
        {"after the rule's --", "ann", "--output=/tmp/x", {"-v", "--", "{body}"}, "-v\0--\0--output=/tmp/x\0"s},
        {"the rule's own option", "ann", "deploy", {"--message={body}"}, "--message=deploy\0"s},
        {"a dash inside", "ann", "a -b", {"x{body}", "{body}"}, "xa -b\0a -b\0"s},
        {"lines and tabs", "ann", "one\n\ttwo\r\n", {"{body}"}, "one\n\ttwo\r\n\0"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        job.From = c.from;
        job.Body = c.body;
        job.Args = c.args;
        // A record left by the case before would look as if a refused program had run.
        std::filesystem::remove(dir / "args");
        const std::string result = runHookProgram(job);
        if (c.passed.empty()) {
            EXPECT_EQ(result, refused);
            EXPECT_FALSE(std::filesystem::exists(dir / "args")) << "the program ran";
        } else {
            EXPECT_EQ(result, "program ran (no output)");
            EXPECT_EQ(slurp(dir / "args"), c.passed);
        }
    }
}

TEST_F(HookPrograms, OutputIsCappedPerStreamAndFailuresSaySo) {
    HookJob job = sampleJob();
    // 5000 bytes go to standard output and 100 to standard error. The first is cut to 2048 and the
    // second fits its own budget, so 2148 remain. The script writes the streams one after the
    // other, which fixes their order in the shared buffer.
    job.Command = script("flood.sh", "head -c 5000 /dev/zero | tr '\\0' a\nprintf '%100s' '' | tr ' ' b >&2\n");
    std::string result = runHookProgram(job);
    EXPECT_EQ(result, std::string(2048, 'a') + std::string(100, 'b'));

    job.Command = script("fail.sh", "echo broken >&2\nexit 3\n");
    // The output follows the exit status, with its line break trimmed.
    EXPECT_EQ(runHookProgram(job), "program failed: exit status 3 broken");

    job.Command = (dir / "missing").string();
    // Only the beginning is compared, as the rest is the reason for the failed start.
    EXPECT_TRUE(runHookProgram(job).starts_with("program failed: "));

    // a program that closes its output before it ends has ended, not been killed
    job.Command = script("closes.sh", "echo done\nexec >&- 2>&-\nsleep 0.3\nexit 0\n");
    EXPECT_EQ(runHookProgram(job), "done");
    job.Command = script("closes-and-fails.sh", "exec >&- 2>&-\nsleep 0.3\nexit 4\n");
    EXPECT_EQ(runHookProgram(job), "program failed: exit status 4 ");  // the error, a blank, the (empty) output

    // a program that outlives its deadline is killed with the children it forked
    job.Command = script("hang.sh", "echo started\n(sleep 600; echo late) &\nsleep 600\n");
    // The forked child holds the output open for 600 seconds, so killing the shell alone wouldn't
    // close it. What was written before the deadline is still reported, and "late" doesn't appear.
    EXPECT_EQ(runHookProgram(job, 300ms), "program failed: signal: killed started");
}

TEST(HookWebhook, PostsTheJobAndReportsTheStatusWithoutFollowingRedirects) {
    // Guards the list of requests, which the handler fills while the server runs and the test
    // reads.
    std::mutex mu;
    std::vector<std::pair<Headers, std::string>> seen;
    Router router;
    // Keeps the headers and body of each request, so that the test can compare what was really
    // sent and count the calls.
    router.handle("POST /hook", [&](HttpRequest& r) {
        std::lock_guard lock(mu);
        auto body = r.readAllBody();
        seen.emplace_back(r.headers(), body ? *body : std::string());
        return HttpResponse::text(201, "made");
    });
    // Points back at /hook, so a client that followed it wouldn't report the 302.
    router.handle("POST /moved", [&](HttpRequest&) {
        HttpResponse res = HttpResponse::text(302, "");
        res.headers.set("Location", "/hook");
        return res;
    });
    // Port 0 lets the system choose a free one; address() then gives the real port for the URLs.
    auto server = HttpServer::listen("127.0.0.1:0");
    ASSERT_TRUE(server);
    ASSERT_TRUE((*server)->start(router.handler()));
    const std::string base = "http://" + (*server)->address();
    HookJob job = sampleJob();
    job.Webhook = base + "/hook";
    // The extra 123 ms must not show up in the body's time.
    const Time now = Time::date(2026, 3, 1, 10, 20, 30).add(123ms);
    EXPECT_EQ(callHookWebhook(job, WebhookReach::anyAddress, now), "webhook answered 201 Created");
    {
        // Held for this block only, so the lock is free again before the next requests are made.
        std::lock_guard lock(mu);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first.get("Content-Type"), "application/json");
        EXPECT_EQ(seen[0].first.get("User-Agent"), "Velkin-webhook");
        EXPECT_EQ(seen[0].second, webhookBody(job, now));
    }
    // The whole text is compared, so the order of the members counts too. In the body only the
    // double quotes and the line break are escaped; the single quotes and backticks stay as they
    // are.
    EXPECT_EQ(webhookBody(job, now),
              R"({"rule":"Deploys","account":"work","conversation":"ops@rooms.example.org","conversationName":"ops",)"
              R"("kind":"muc","from":"ann","body":"deploy $(touch PWNED) `touch PWNED2`; echo 'hi' \"x\"\nline two",)"
              R"("match":"deploy","time":"2026-03-01T10:20:30Z"})");

    job.Webhook = base + "/moved";
    EXPECT_EQ(callHookWebhook(job, WebhookReach::anyAddress, now), "webhook answered 302 Found");
    // The redirect was reported and not followed: /hook has still seen only the first request.
    EXPECT_EQ(seen.size(), 1u);

    // a shared server reaches public addresses only
    job.Webhook = base + "/hook";
    // The same address that worked above is refused here, as the server listens on loopback.
    EXPECT_EQ(callHookWebhook(job, WebhookReach::publicOnly, now),
              "webhook failed: webhooks may only call public addresses");
    // These are private, unique local, link-local, shared and "this network" ranges. They are
    // written as numbers, so no name lookup decides the result, and they use https, so the scheme
    // isn't what gets them refused.
    for (const char* address : {"https://10.1.2.3/h", "https://192.168.0.9/h", "https://[fc00::1]/h",
                                "https://169.254.169.254/h", "https://100.64.0.1/h", "https://0.0.0.1/h"}) {
        job.Webhook = address;
        EXPECT_EQ(callHookWebhook(job, WebhookReach::publicOnly, now),
                  "webhook failed: webhooks may only call public addresses")
            << address;
    }
    // The refused call to /hook didn't reach the server.
    EXPECT_EQ(seen.size(), 1u);
    (*server)->stop();
}

}  // namespace
}  // namespace velkin
