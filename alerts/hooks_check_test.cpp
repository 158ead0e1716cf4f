/*
 * Runs validateHooks over a table of rules, for the desktop and for a shared server, and compares
 * the exact reason, where an empty one means the rule is accepted. The program checks look at real
 * files, so a folder with a plain file and an executable one is set up before the table is built.
 */
#include "alerts/hooks_check.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/app_testing.h"

namespace velkin {
namespace {

TEST(ValidateHooks, ProgramsAndWebhooks) {
    testing_support::TempFolder dir;
    std::string plain = (dir / "plain.txt").string();
    testing_support::spit(plain, "text");
    std::string script = (dir / "hook.sh").string();
    testing_support::spit(script, "#!/bin/sh\n");
    // The owner's execute bit alone must be enough to pass.
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);

    struct Case {
        std::string command;
        int args;
        std::string webhook;
        HookHost host;
        std::string want;
    };
    const auto desktop = HookHost::desktop;
    const auto shared = HookHost::sharedServer;
    // 20 arguments are the last number accepted and 21 the first refused. The folder itself stands
    // for a path that exists and has execute bits but isn't a file. Plain http passes on the
    // desktop and fails on a shared server.
    const Case cases[] = {
        {"", 0, "", shared, ""},
        {script, 20, "", desktop, ""},
        {script, 21, "", desktop, "too many arguments"},
        {plain, 0, "", desktop, plain + " isn't an executable file"},
        {dir.path().string(), 0, "", desktop, dir.path().string() + " isn't an executable file"},
        {(dir / "missing").string(), 0, "", desktop, (dir / "missing").string() + " isn't an executable file"},
        {script, 0, "", shared, "running programs is only available in the desktop app, not on a shared server"},
        {"", 0, "http://localhost:8080/hook", desktop, ""},
        {"", 0, "HTTPS://hooks.example.com/x", shared, ""},
        {"", 0, "http://hooks.example.com/x", shared, "webhooks on a shared server must use https"},
        {"", 0, "ftp://hooks.example.com/x", desktop, "the webhook must be a URL like https://example.com/hook"},
        {"", 0, "https:///nohost", desktop, "the webhook must be a URL like https://example.com/hook"},
        {"", 0, "not a url", desktop, "the webhook must be a URL like https://example.com/hook"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.webhook);
        RuleActions actions;
        actions.Command = c.command;
        // With 0 the arguments stay unset instead of becoming an empty list.
        if (c.args > 0) actions.Args = std::vector<std::string>(std::size_t(c.args), "-v");
        actions.Webhook = c.webhook;
        auto r = validateHooks(actions, c.host);
        EXPECT_EQ(r ? "" : r.error().message(), c.want);
    }
}

}  // namespace
}  // namespace velkin
