/*
 * Tests the custom action checks by comparing message texts, with "" standing for acceptance. The
 * action helper builds an entry that passes as it is, each case changes what it is about, and
 * messageOf turns the result into a string. The list tests cover the repairs and the limits; the
 * body tests run each type on both kinds of host and then look at the clamped time-outs.
 */
#include "links/actions_check.h"

#include <functional>
#include <tuple>

#include <gtest/gtest.h>

namespace velkin {
namespace {

// The result is a link that both hosts accept, so a case that alters one field fails for that
// field alone. Id, label and kinds are taken unchecked, which lets a case pass in bad ones.
CustomAction action(std::string id, std::string label, std::vector<std::string> kinds) {
    CustomAction a;
    a.ID = std::move(id);
    a.Label = std::move(label);
    a.On = std::move(kinds);
    a.Type = "link";
    a.URL = "https://bgp.example/{value}";
    return a;
}

// Reads the error only when there is one, so that accepted and refused results can be compared in
// the same way.
std::string messageOf(const Result<void>& r) { return r ? "" : r.error().message(); }

// One entry for each reason to replace an id: a repeated one, one with capitals and an empty one.
// The first entry keeps its id, as nothing before it holds the same one.
TEST(CheckCustomActions, TidiesIdsAndLabels) {
    std::vector<CustomAction> list{action("whois01", " Whois\t", {"ipv4"}), action("whois01", "Again", {"domain"}),
                                   action("Upper12", "Upper", {"asn"}), action("", "Empty", {"mac"})};
    // The check edits list in place, so the expectations below read the repaired entries. A
    // failure ends the test here, because the loop would have stopped before repairing the rest.
    ASSERT_EQ(messageOf(checkCustomActions(list, ActionHost::desktop)), "");
    EXPECT_EQ(list[0].ID, "whois01");
    EXPECT_EQ(list[0].Label, "Whois");
    // Starts at 1 because entry 0 is the one whose id must survive.
    for (std::size_t i = 1; i < list.size(); ++i) {
        // Sixteen hexadecimal digits is narrower than the 6 to 32 letters and digits the check
        // accepts; it pins the form of the ids that are made, not of those that are let through.
        EXPECT_EQ(list[i].ID.size(), 16u);
        EXPECT_EQ(list[i].ID.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_NE(list[i].ID, "whois01");
    }
    // Two replacements made in the same run must differ from each other, not just from the id they
    // replace.
    EXPECT_NE(list[1].ID, list[2].ID);
}

TEST(CheckCustomActions, Problems) {
    struct Case {
        std::vector<CustomAction> list;
        std::string want;
    };
    // The limits are tried from just outside: 101 actions, a label of 61 bytes, 61 kinds and a
    // kind of 81 bytes fail, while a kind of 80 passes. The 101 entries share one id, which
    // doesn't matter because the count is checked before any entry is looked at. The label " " is
    // trimmed before it is quoted, hence the "" in its message.
    const Case cases[] = {
        {std::vector<CustomAction>(101, action("whois01", "W", {"ipv4"})), "too many actions"},
        {{action("whois01", " ", {"ipv4"})}, "action \"\" needs a name and the kinds of value it belongs to"},
        {{action("whois01", std::string(61, 'w'), {"ipv4"})},
         "action \"" + std::string(61, 'w') + "\" needs a name and the kinds of value it belongs to"},
        {{action("whois01", "Whois", {})}, "action \"Whois\" needs a name and the kinds of value it belongs to"},
        {{action("whois01", "Whois", std::vector<std::string>(61, "ipv4"))},
         "action \"Whois\" needs a name and the kinds of value it belongs to"},
        {{action("whois01", "Whois", {"ipv4", ""})}, "action \"Whois\": bad kind"},
        {{action("whois01", "Whois", {std::string(81, 'k')})}, "action \"Whois\": bad kind"},
        {{action("whois01", "Whois", {std::string(80, 'k')})}, ""},
    };
    for (const Case& c : cases) {
        // The cases are const and the check changes its argument, so it works on a copy.
        auto list = c.list;
        EXPECT_EQ(messageOf(checkCustomActions(list, ActionHost::desktop)), c.want);
    }
}

// Each type's own fields, on the desktop and on a shared server.
TEST(CheckActionBody, ByTypeAndHost) {
    struct Case {
        const char* name;
        // Applied to a valid link action, so a row states only what differs from it.
        std::function<void(CustomAction&)> edit;
        std::string desktop, shared;  // the problem, "" when accepted
    };
    const ActionHost desktop = ActionHost::desktop, shared = ActionHost::sharedServer;
    const std::string publicOnly = "a shared server can only call https endpoints on the public internet";
    const std::string httpsOrHere = "an endpoint must be https (or http on this computer)";
    // The returned closure holds its own copy of the name, since it is stored in the table and
    // called after this function has returned.
    auto script = [](std::string name) {
        return [name](CustomAction& a) {
            a.Type = "script";
            a.Script = name;
        };
    };
    auto endpoint = [](std::string url) {
        return [url](CustomAction& a) {
            a.Type = "endpoint";
            a.URL = url;
        };
    };
    const Case cases[] = {
        {"link https", [](CustomAction&) {}, "", ""},
        {"link in capitals", [](CustomAction& a) { a.URL = "HTTPS://bgp.example/"; }, "a link must be http(s)",
         "a link must be http(s)"},
        {"link javascript", [](CustomAction& a) { a.URL = "javascript:alert(1)"; }, "a link must be http(s)",
         "a link must be http(s)"},
        {"command of blanks", [](CustomAction& a) { a.Type = "command"; a.Command = " \t "; }, "a command needs some text",
         "a command needs some text"},
        {"command of 400 bytes", [](CustomAction& a) { a.Type = "command"; a.Command = std::string(400, 'c'); }, "", ""},
        {"command of 401 bytes", [](CustomAction& a) { a.Type = "command"; a.Command = std::string(401, 'c'); },
         "a command needs some text", "a command needs some text"},
        {"script", script("whois.sh"), "", "programs can only be run from the desktop app"},
        {"script with a slash", script("bin/whois.sh"), "choose a file from the scripts folder",
         "programs can only be run from the desktop app"},
        {"script with a backslash", script("bin\\whois.sh"), "choose a file from the scripts folder",
         "programs can only be run from the desktop app"},
        {"hidden script", script(".whois"), "choose a file from the scripts folder",
         "programs can only be run from the desktop app"},
        {"no script", script(""), "choose a file from the scripts folder", "programs can only be run from the desktop app"},
        {"21 arguments", [script](CustomAction& a) { script("w")(a); a.Args = std::vector<std::string>(21, "{value}"); },
         "too many arguments", "programs can only be run from the desktop app"},
        {"20 arguments", [script](CustomAction& a) { script("w")(a); a.Args = std::vector<std::string>(20, "{value}"); }, "",
         "programs can only be run from the desktop app"},
        {"endpoint https public", endpoint("https://hooks.example.com/run"), "", ""},
        {"endpoint with user information", endpoint("https://me:pw@hooks.example.com/"), "not a valid address",
         "not a valid address"},
        {"endpoint without a host", endpoint("https:///run"), "not a valid address", "not a valid address"},
        {"endpoint http here", endpoint("http://127.0.0.1:9000/run"), "", publicOnly},
        {"endpoint http localhost", endpoint("http://localhost:9000/run"), "", publicOnly},
        {"endpoint http elsewhere", endpoint("http://hooks.example.com/run"), httpsOrHere, publicOnly},
        {"endpoint https private name", endpoint("https://printer.local/run"), "", publicOnly},
        {"endpoint https private address", endpoint("https://10.0.0.5/run"), "", publicOnly},
        {"endpoint ftp", endpoint("ftp://hooks.example.com/"), httpsOrHere, publicOnly},
        {"unknown type", [](CustomAction& a) { a.Type = "shell"; }, "unknown type of action", "unknown type of action"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [host, want] : {std::pair{desktop, c.desktop}, std::pair{shared, c.shared}}) {
            // Built anew for each host, so that nothing the first run changed reaches the second.
            CustomAction a = action("whois01", "Whois", {"ipv4"});
            c.edit(a);
            EXPECT_EQ(messageOf(checkActionBody(a, host)), want) << (host == desktop ? "desktop" : "shared");
        }
    }
}

TEST(CheckActionBody, ClampsTimeouts) {
    // Values above, below and inside the range, with 61 as the first one that is cut. Being
    // clamped isn't a problem, so each row must still be accepted.
    for (auto [type, given, kept] : {std::tuple{"script", 90, 60}, std::tuple{"script", -5, 0},
                                     std::tuple{"endpoint", 30, 30}, std::tuple{"endpoint", 61, 60}}) {
        CustomAction a = action("whois01", "Whois", {"ipv4"});
        a.Type = type;
        // Script and URL are both filled so that one body serves both types; the check reads only
        // the field that belongs to the type.
        a.Script = "w.sh";
        a.URL = "https://hooks.example.com/";
        a.Timeout = given;
        ASSERT_EQ(messageOf(checkActionBody(a, ActionHost::desktop)), "");
        EXPECT_EQ(a.Timeout, kept) << type << " " << given;
    }
}

}  // namespace
}  // namespace velkin
