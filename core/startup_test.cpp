/*
 * Checks the helpers of start-up: option parsing with its exact error texts, the usage text, the
 * default people file, list and host-map splitting, and listen addresses. Parsing and listen
 * addresses run from tables, with SCOPED_TRACE naming the failing row; the rest compare single
 * calls with literal results. No test starts the engine itself.
 */
#include "core/startup.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace velkin {
namespace {

using Outcome = ParsedOptions::Outcome;

TEST(ParseOptions, ValuesSwitchesAndErrors) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Outcome outcome;
        std::string message;
        // Null for rows where the outcome and message say enough; the loop then skips it.
        std::function<void(const Options&)> check;
    };
    // Two rows are easy to misread: {"run", "-nope"} succeeds because parsing stops at run, so the
    // unknown option is not seen, and 99999999999999999999 lies above the 64-bit maximum
    // 9223372036854775807, which has its own message, apart from text that is no number.
    const Case cases[] = {
        {"defaults", {}, Outcome::run, "", [](const Options& o) {
             EXPECT_EQ(o.addr, "127.0.0.1:8686");
             EXPECT_EQ(o.open, "app");
             EXPECT_EQ(o.shareAddr, ":8687");
             EXPECT_EQ(o.sessionHours, 24);
             EXPECT_FALSE(o.demo);
             EXPECT_FALSE(o.server);
             EXPECT_TRUE(o.directory.empty());
         }},
        {"every spelling",
         {"-addr", "127.0.0.1:9000", "-open=none", "--demo", "--session-hours", "5", "-share-addr=off"}, Outcome::run,
         "", [](const Options& o) {
             EXPECT_EQ(o.addr, "127.0.0.1:9000");
             EXPECT_EQ(o.open, "none");
             EXPECT_TRUE(o.demo);
             EXPECT_EQ(o.sessionHours, 5);
             EXPECT_EQ(o.shareAddr, "off");
         }},
        {"server options", {"-server", "-domains", "a.org,b.org", "-xmpp-server", "a.org=x:5222", "-data", "/d",
                            "-tls-cert", "c.pem", "-tls-key", "k.pem", "-behind-proxy", "-public-host", "chat.a.org",
                            "-directory", "p.csv", "-addons", "ad"},
         Outcome::run, "", [](const Options& o) {
             EXPECT_TRUE(o.server);
             EXPECT_EQ(o.domains, "a.org,b.org");
             EXPECT_EQ(o.xmppServer, "a.org=x:5222");
             EXPECT_EQ(o.data, "/d");
             EXPECT_EQ(o.tlsCert, "c.pem");
             EXPECT_EQ(o.tlsKey, "k.pem");
             EXPECT_TRUE(o.behindProxy);
             EXPECT_EQ(o.publicHost, "chat.a.org");
             EXPECT_EQ(o.directory, "p.csv");
             EXPECT_EQ(o.addons, "ad");
         }},
        {"a switch takes no separate value", {"-demo", "-addr", "x:1"}, Outcome::run, "",
         [](const Options& o) {
             // Were -demo to take the next word, "-addr" would be its value and x:1 would end the
             // options.
             EXPECT_TRUE(o.demo);
             EXPECT_EQ(o.addr, "x:1");
         }},
        {"a value may begin with a dash", {"-addr", "-demo"}, Outcome::run, "",
         [](const Options& o) {
             // An option that needs a value takes the next word whatever it looks like, so -demo
             // is the address and the switch stays off.
             EXPECT_EQ(o.addr, "-demo");
             EXPECT_FALSE(o.demo);
         }},
        {"switch turned off", {"-demo=false", "-server=0"}, Outcome::run, "",
         [](const Options& o) {
             // Both switches are off by default too, so this row shows that =false and =0 are
             // accepted and do not switch them on.
             EXPECT_FALSE(o.demo);
             EXPECT_FALSE(o.server);
         }},
        {"negative hours parse", {"-session-hours=-3"}, Outcome::run, "",
         [](const Options& o) { EXPECT_EQ(o.sessionHours, -3); }},
        {"a value with an equals sign", {"-xmpp-server=a=b"}, Outcome::run, "",
         [](const Options& o) { EXPECT_EQ(o.xmppServer, "a=b"); }},
        {"options end at the first other word", {"run", "-nope"}, Outcome::run, "", nullptr},
        {"options end at --", {"--", "-nope"}, Outcome::run, "", nullptr},
        {"unknown option", {"-nope"}, Outcome::error, "flag provided but not defined: -nope", nullptr},
        {"missing value", {"-addr"}, Outcome::error, "flag needs an argument: -addr", nullptr},
        {"three dashes", {"---addr"}, Outcome::error, "bad flag syntax: ---addr", nullptr},
        {"no name", {"-=x"}, Outcome::error, "bad flag syntax: -=x", nullptr},
        {"bad switch value", {"-demo=maybe"}, Outcome::error, "invalid boolean value \"maybe\" for -demo: parse error",
         nullptr},
        {"bad number", {"-session-hours", "abc"}, Outcome::error,
         "invalid value \"abc\" for flag -session-hours: parse error", nullptr},
        {"number with a sign and a minus", {"-session-hours", "+-1"}, Outcome::error,
         "invalid value \"+-1\" for flag -session-hours: parse error", nullptr},
        {"number out of range", {"-session-hours", "99999999999999999999"}, Outcome::error,
         "invalid value \"99999999999999999999\" for flag -session-hours: value out of range", nullptr},
        {"help", {"-h"}, Outcome::help, "", nullptr},
        {"long help", {"--help"}, Outcome::help, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedOptions parsed = parseOptions(c.args);
        EXPECT_EQ(parsed.outcome, c.outcome);
        EXPECT_EQ(parsed.message, c.message);
        if (c.check) c.check(parsed.options);
    }
}

TEST(ParseOptions, UsageListsEveryOptionByName) {
    std::string usage = usageText("velkin-server");
    EXPECT_TRUE(usage.starts_with("Usage of velkin-server:\n  -addons string\n"));
    const char* lines[] = {
        "  -addr string\n    \tlisten address (default \"127.0.0.1:8686\")\n",
        "  -demo\n    \tload sample data; no accounts are contacted\n",
        "  -session-hours int\n    \tserver mode: sign users out after this many idle hours (default 24)\n",
        "  -share-addr string\n    \tdesktop: address where pasted images are served to other computers "
        "(\"off\" disables) (default \":8687\")\n",
        "  -open string\n    \tdesktop mode: how to open the UI: app (chromeless window) | browser | none "
        "(default \"app\")\n",
        "  -directory string\n    \tCSV of email,name used to show real names (default: ./people.csv if it "
        "exists)\n",
    };
    for (const char* line : lines) EXPECT_NE(usage.find(line), std::string::npos) << line;
    // Walks the option lines: each starts with a newline, two spaces and a dash, while the help
    // text beneath is indented further and does not match. The newline ending the heading serves
    // the first option.
    std::size_t count = 0;
    std::string previous;
    for (std::size_t at = usage.find("\n  -"); at != std::string::npos; at = usage.find("\n  -", at + 1)) {
        // at + 4 skips those four characters; for "-addr string" the name runs to the space,
        // giving addr.
        std::string name = usage.substr(at + 4, usage.find_first_of(" \n", at + 4) - at - 4);
        // The strict comparison catches a name listed twice as well as one out of order; the first
        // name is compared with the empty string.
        EXPECT_LT(previous, name);
        previous = name;
        ++count;
    }
    // One for each field of Options; a new option has to raise this number.
    EXPECT_EQ(count, 15u);
}

TEST(ResolveDirectoryPath, GivenOrDefault) {
    auto [given, givenDefault] = resolveDirectoryPath("some/people.csv");
    EXPECT_EQ(given, std::filesystem::path("some/people.csv"));
    EXPECT_FALSE(givenDefault);
    auto [fallback, isDefault] = resolveDirectoryPath("");
    EXPECT_EQ(fallback, std::filesystem::current_path() / "people.csv");
    EXPECT_TRUE(isDefault);
}

TEST(SplitList, TrimsLowersAndDropsEmpty) {
    // The commas cut this into five items: a.org, a blank, b.org, an empty one and a blank; only
    // two survive.
    EXPECT_EQ(splitList(" A.org , ,b.ORG,, "), (std::vector<std::string>{"a.org", "b.org"}));
    EXPECT_EQ(splitList(""), std::vector<std::string>{});
    EXPECT_EQ(splitList(",,"), std::vector<std::string>{});
}

TEST(ParseHostMap, FirstEqualsSplitsAndLaterWins) {
    using Map = std::map<std::string, std::string>;
    // "bad" has no equals sign and is dropped, but "=x" is kept under an empty key; hostA keeps
    // its capital because only keys are lower-cased.
    EXPECT_EQ(parseHostMap("DomainA = hostA:5223, bad, =x"), (Map{{"domaina", "hostA:5223"}, {"", "x"}}));
    EXPECT_EQ(parseHostMap("a=1,A=2"), (Map{{"a", "2"}}));
    EXPECT_EQ(parseHostMap("a=b=c"), (Map{{"a", "b=c"}}));
    EXPECT_EQ(parseHostMap(""), Map{});
}

TEST(ListenAddress, SplitAndLoopback) {
    struct Case {
        const char* address;
        bool splits;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1:8686", true, true},  {"localhost:1", true, true},     {"[::1]:8686", true, true},
        {"0.0.0.0:8686", true, false},   {":8686", true, false},          {"127.0.0.2:80", true, false},
        {"LOCALHOST:80", true, false},   {"192.168.1.2:80", true, false}, {"localhost", false, false},
        {"::1:8686", false, false},      {"[::1]8686", false, false},     {"[::1", false, false},
        {"[[::1]]:80", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(splitHostPort(c.address).has_value(), c.splits);
        EXPECT_EQ(loopbackListenAddress(c.address), c.loopback);
    }
    // The brackets are gone from the host, which is what lets it equal "::1" in the loopback
    // check.
    EXPECT_EQ(splitHostPort("[::1]:80"), (std::pair<std::string, std::string>{"::1", "80"}));
}

}  // namespace
}  // namespace velkin
