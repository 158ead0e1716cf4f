// Add-on files from a fixture folder: each check of the loader, the browser copy, summary
// services on a loopback stand-in and program actions by their ref.
#include "links/addons.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "core/app.h"
#include "core/app_testing.h"
#include "core/secrets.h"
#include "links/custom_actions.h"
#include "platform/files.h"
#include "tests/support/http_stand_in.h"

namespace velkin {
namespace {

namespace fs = std::filesystem;

// A failed ASSERT leaves only this helper, not the test that called it. The mode matters as the
// loader looks at the execute bits.
void put(const fs::path& path, const std::string& text, bool executable = false) {
    ASSERT_TRUE(makeDirs(path.parent_path()));
    ASSERT_TRUE(writeFile(path, text));
    if (executable) ::chmod(path.c_str(), 0755);
}

// Builds a JSON array of n valid link actions labelled L0, L1 and so on, with a comma before each
// but the first. The tests use it to reach the limit on a device's menu.
std::string actionsOf(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"j({"label":"L)j" + std::to_string(i) + R"j(","url":"https://r.example/{value}"})j";
    return "[" + out + "]";
}

// Sets up one file for each group of checks, with good and bad entries side by side, and looks at
// what survives and which problem is left. The second half then tries single faults, because in
// the mixed files later problems hide earlier ones.
TEST(LoadAddons, EachCheckDropsWhatFailsAndKeepsTheLastProblem) {
    testing_support::TempFolder dir;
    const fs::path folder = dir.path() / "addons";
    put(folder / "bin" / "ping.sh", "#!/bin/sh\n", true);
    put(folder / "bin" / "plain.txt", "not runnable");
    // Executable on purpose, so that "../outside.sh" can be refused only for leaving the folder.
    put(dir.path() / "outside.sh", "#!/bin/sh\n", true);
    put(folder / "a-broken.json", "{ \"name\": \"Half\", \"triggers\": [");
    put(folder / "b-types.json", R"j({"name":"Types","triggers":"T-1","devices":[]})j");
    // The positions give the letters: One is a, Ftp b, Three c, Paren d and Sum e. Three of the
    // five fail, each at a different check, and Sum is the last.
    put(folder / "c-tickets.json", R"j({"file":"ignored.json","triggers":[
        {"name":"One","pattern":"T-(\\d+)","url":""},
        {"name":"Ftp","pattern":"F-\\d+","url":"ftp://f.example/{value}"},
        {"name":"Three","pattern":"X-\\d+","url":"https://x.example/{value}","summary":{"url":"https://s.example/","key":"k"}},
        {"name":"Paren","pattern":"(","url":""},
        {"name":"Sum","pattern":"S-\\d+","summary":{"url":"https://me:pw@s.example/"}}
    ]})j");
    // The first kind has one action too many, the second has none, and the third sits exactly on
    // the limit. The router mixes three failing actions with two good ones, so it stays with a
    // shorter menu.
    put(folder / "d-devices.json", R"j({"name":"Devices","devices":[
        {"name":"many","pattern":"m-\\d+","actions":)j" + actionsOf(13) + R"j(},
        {"name":"none","pattern":"n-\\d+","actions":[]},
        {"name":"twelve","pattern":"t-\\d+","actions":)j" + actionsOf(12) + R"j(},
        {"name":"router","pattern":"rt-\\d+","actions":[
            {"label":"Both","url":"https://r.example/","command":"ping {value}"},
            {"label":"Ping","run":"bin/ping.sh","args":["-c1","{value}"],"timeout":5},
            {"label":"Plain","run":"bin/plain.txt"},
            {"label":"Away","run":"../outside.sh"},
            {"label":"Say","command":"ping {value}","to":"ops@example.com"}
        ]}
    ]})j");
    // Trace names its program by an absolute path, which is used without the folder in front. Its
    // position is 1, after an entry that is dropped.
    put(folder / "e-extra.json", R"j({"actions":[
        {"on":[],"label":"Nowhere","url":"https://x.example/"},
        {"on":["ipv4"],"label":"Trace","run":")j" + (folder / "bin" / "ping.sh").string() + R"j("},
        {"on":["asn"],"label":"Js","url":"javascript:alert(1)"}
    ],"brands":[{"name":"Bad","hosts":["b.example:1"]},{"name":"Good","hosts":["g.example"]}]})j");
    // Must not be listed, since its extension isn't ".json".
    put(folder / "notes.txt", "not an add-on");

    // The leading letters of the file names fix the sorted order that the indices below rely on.
    auto addons = loadAddons(folder);
    ASSERT_EQ(addons.size(), 5u);

    EXPECT_EQ(addons[0].Name, "a-broken");  // a file that does not parse fills nothing
    EXPECT_EQ(addons[0].Error, "unexpected EOF");
    EXPECT_TRUE(addons[0].Triggers.empty());

    EXPECT_EQ(addons[1].Name, "Types");  // what the reader filled before the wrong type stays
    // Only the presence of a message is checked, not its wording.
    EXPECT_NE(addons[1].Error, "");

    const Addon& tickets = addons[2];
    EXPECT_EQ(tickets.File, "c-tickets.json");
    EXPECT_EQ(tickets.Name, "c-tickets");
    // Ftp and Paren set this text first; each was overwritten, and Sum's problem remains.
    EXPECT_EQ(tickets.Error, "trigger Sum: summary url must be http(s)");
    ASSERT_EQ(tickets.Triggers.size(), 2u);
    EXPECT_EQ(tickets.Triggers[0].ID, "addon:c-tickets.json:a");
    // Still c although b was dropped: the letter follows the place in the file.
    EXPECT_EQ(tickets.Triggers[1].ID, "addon:c-tickets.json:c");
    EXPECT_TRUE(tickets.Triggers[1].Enabled);

    const Addon& devices = addons[3];
    // Says the last of five problems: two whole kinds, then Both, Plain and Away. Say comes after
    // Away but passes, and a passing entry doesn't clear the error.
    EXPECT_EQ(devices.Error, "device router: action Away: ../outside.sh isn't an executable file");
    ASSERT_EQ(devices.Devices.size(), 2u);
    EXPECT_EQ(devices.Devices[0].Name, "twelve");
    const DeviceKind& router = devices.Devices[1];
    ASSERT_EQ(router.Actions.size(), 2u);
    EXPECT_EQ(router.Actions[0].Label, "Ping");
    // The relative "bin/ping.sh" comes back as the full path inside the add-on folder.
    EXPECT_EQ(router.Actions[0].Run, (folder / "bin" / "ping.sh").string());
    EXPECT_EQ(router.Actions[0].Ref, "d-devices.json#drouter#Ping");
    EXPECT_EQ(router.Actions[1].Label, "Say");
    // A ref is given only to programs; a command has none.
    EXPECT_EQ(router.Actions[1].Ref, "");

    const Addon& extra = addons[4];
    // Nowhere and Js failed as well, but brands are checked last.
    EXPECT_EQ(extra.Error, "brand Bad: hosts are bare names like wiki.example.com");
    ASSERT_EQ(extra.Actions.size(), 1u);
    EXPECT_EQ(extra.Actions[0].Ref, "e-extra.json#x1#Trace");
    ASSERT_EQ(extra.Brands.as_array().size(), 1u);

    // the problems of every dropped piece, each in its own words
    auto problemOf = [&](const std::string& file, const std::string& text) {
        // Each call replaces f.json and loads the folder again, so one file name serves every
        // case. The other fixture files are loaded along with it and passed over by name.
        put(folder / file, text);
        auto again = loadAddons(folder);
        for (const Addon& a : again)
            if (a.File == file) return a.Error;
        // Differs from "", which would mean that the file was loaded without a problem.
        return std::string("(not listed)");
    };
    EXPECT_EQ(problemOf("f.json", R"j({"triggers":[{"name":"Ftp","pattern":"F","url":"ftp://f.example/"}]})j"),
              "trigger Ftp: link must be http(s)");
    EXPECT_EQ(problemOf("f.json", R"j({"triggers":[{"name":"Paren","pattern":"("}]})j"), "trigger Paren: bad pattern");
    // These files hold a single fault each, so the text seen is that of the check in question and
    // nothing overwrites it.
    EXPECT_EQ(problemOf("f.json", R"j({"devices":[{"name":"many","pattern":"m","actions":)j" + actionsOf(13) + "}]}"),
              "device many: bad pattern or actions");
    EXPECT_EQ(problemOf("f.json", R"j({"devices":[{"name":"r","pattern":"r","actions":[{"label":"Both","url":"https://x/","command":"c"}]}]})j"),
              "device r: action Both needs a label and exactly one of an http(s) url, a command or a program to run");
    EXPECT_EQ(problemOf("f.json", R"j({"devices":[{"name":"r","pattern":"r","actions":[{"label":"P","run":"bin/plain.txt"}]}]})j"),
              "device r: action P: bin/plain.txt isn't an executable file");
    EXPECT_EQ(problemOf("f.json", R"j({"actions":[{"on":[],"label":"Nowhere","url":"https://x/"}]})j"),
              "action Nowhere: \"on\" names the kinds of value it belongs to (\"ipv4\", \"asn\"\u2026)");
    EXPECT_EQ(problemOf("f.json", R"j({"actions":[{"on":["asn"],"label":"Js","url":"javascript:alert(1)"}]})j"),
              "action Js: the link must be http(s)");
}

// Looks at the JSON text, not the structures, because the text is what shows whether a value or a
// member name got out through the writers.
TEST(LoadAddons, TheBrowserCopyHasNoSecretsOrPrograms) {
    testing_support::TempFolder dir;
    put(dir.path() / "ping.sh", "#!/bin/sh\n", true);
    put(dir.path() / "t.json", R"j({"triggers":[{"name":"T","pattern":"T-\\d+","summary":{"url":"https://s.example/","key":"sekret"}}],
        "devices":[{"name":"rt","pattern":"rt-\\d+","actions":[{"label":"Ping","run":"ping.sh","args":["{value}"],"timeout":9}]}]})j");
    const std::string json = toJsonText(addonsForBrowser(loadAddons(dir.path())));
    EXPECT_EQ(json.find("sekret"), std::string::npos);
    EXPECT_EQ(json.find("s.example"), std::string::npos);
    EXPECT_EQ(json.find("ping.sh"), std::string::npos);
    EXPECT_EQ(json.find("\"args\""), std::string::npos);
    EXPECT_EQ(json.find("\"timeout\""), std::string::npos);
    // Pins the whole action: the real program name is replaced by "run", arguments and time limit
    // are gone, and the ref remains. Any further member between these would break the match.
    EXPECT_NE(json.find(R"j("actions":[{"label":"Ping","run":"run","ref":"t.json#drt#Ping"}])j"), std::string::npos) << json;
    EXPECT_NE(json.find(R"j("enabled":true,"hasSummary":true)j"), std::string::npos) << json;
}

// An App in server mode over a temporary store, with its add-on folder beside the data. The folder
// isn't created here; put makes it when a test writes its first file.
class AddonApp : public ::testing::Test {
protected:
    AddonApp() {
        // EXPECT and not ASSERT, since ASSERT returns from the function and can't be used in a
        // constructor.
        auto store = OpenStoreAt(dir.path() / "data", memSecrets());
        EXPECT_TRUE(store);
        app = App::NewApp(std::move(*store), dir.path() / "data", Native::no, ServerMode::yes, Directory());
        app->addonFolder = dir.path() / "addons";
    }
    // Declared before app, so it is built first and destroyed last: the folder is still there
    // while the App is being taken down.
    testing_support::TempFolder dir;
    std::unique_ptr<App> app;
};

TEST_F(AddonApp, SummaryServicesAnswerCards) {
    using testing::standInAnswer;
    // One service plays all parts and chooses its answer by the path. "/down" isn't listed and so
    // falls through to the 500 at the end.
    testing::HttpStandIn service([](const testing::StandInRequest& r) {
        const std::string t = r.target();
        const std::string json = "Content-Type: application/json\r\n";
        if (t == "/card")
            return standInAnswer(200, R"j({"title":" T-1 is open ","description":"Printer","image":"https://i.example/x.png","url":"javascript:alert(1)","facts":["P1"]})j", json);
        if (t == "/linked") return standInAnswer(200, R"j({"title":"T","url":"https://t.example/T-1"})j", json);
        if (t == "/untitled") return standInAnswer(200, R"j({"description":"no title"})j", json);
        if (t == "/garbled") return standInAnswer(200, "<html>", "");
        if (t == "/huge") return standInAnswer(200, R"j({"title":")j" + std::string(70000, 'h') + R"j("})j", json);
        return standInAnswer(500, "down", "");
    });
    std::string triggers;
    // The order of the paths sets the ids, from a for card to f for down. All six share one name
    // and pattern, so only the id can select the service.
    for (const char* path : {"card", "linked", "untitled", "garbled", "huge", "down"}) {
        triggers += std::string(triggers.empty() ? "" : ",") + R"j({"name":"Ticket","pattern":"T-\\d+","summary":{"url":")j" +
                    service.url(std::string("/") + path) + R"j(","key":"k-9"}})j";
    }
    // The seventh trigger, g, is valid but has no summary, which must be answered like an unknown
    // id.
    triggers += R"j(,{"name":"NoService","pattern":"N-\\d+"})j";
    put(app->addonFolder / "t.json", R"j({"triggers":[)j" + triggers + "]}");

    // The spaces around the value are there to be trimmed; the request body checked below holds
    // "T-1".
    auto card = app->TriggerSummary("addon:t.json:a", " T-1 ");
    ASSERT_TRUE(card) << card.error().message();
    EXPECT_EQ(card->Title, "T-1 is open");
    EXPECT_EQ(card->Description, "Printer");
    EXPECT_EQ(card->Image, "");
    // The javascript link sent by the service is left out, while the https link from "/linked"
    // further down is kept.
    EXPECT_EQ(card->URL, "");
    EXPECT_EQ(card->Facts, std::vector<std::string>{"P1"});
    // One lookup makes exactly one request. The count is asserted because the next lines read the
    // first entry.
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].body, R"j({"trigger":"Ticket","value":"T-1"})j");
    EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer k-9");
    EXPECT_EQ(app->TriggerSummary("addon:t.json:b", "T-1")->URL, "https://t.example/T-1");

    // Cases c to f are faults in the service's answer, g and z are ids with no service behind
    // them, and the last three are values refused for their length of 121, a control character and
    // being blank.
    struct Case {
        const char* id;
        std::string value;
        const char* error;
    } cases[] = {
        {"addon:t.json:c", "T-1", "the summary service sent nothing to show"},
        {"addon:t.json:d", "T-1", "the summary service's answer isn't valid"},
        {"addon:t.json:e", "T-1", "the summary service's answer isn't valid"},
        {"addon:t.json:f", "T-1", "the summary service answered 500"},
        {"addon:t.json:g", "N-1", "no such summary service"},
        {"addon:t.json:z", "T-1", "no such summary service"},
        {"addon:t.json:a", std::string(121, 'v'), "not a value that can be looked up"},
        {"addon:t.json:a", "T-\x01", "not a value that can be looked up"},
        {"addon:t.json:a", "  ", "not a value that can be looked up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto refused = app->TriggerSummary(c.id, c.value);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), c.error);
    }
}

// The App runs in server mode, where custom scripts are refused, yet programs from the add-on
// folder run. The script prints what it was given, so one line of output shows the arguments, the
// environment and the working directory.
TEST_F(AddonApp, ProgramsRunByTheirRefEvenOnASharedServer) {
    put(app->addonFolder / "bin" / "show.sh", "#!/bin/sh\necho \"$1|$2|$VELKIN_VALUE|$(pwd)\"\n", true);
    put(app->addonFolder / "r.json", R"j({"devices":[{"name":"rt","pattern":"rt-\\d+","actions":[
        {"label":"Show","run":"bin/show.sh","args":["at {value}","{value}"]}]}],
        "actions":[{"on":["ipv4"],"label":"Show","run":"bin/show.sh"}]})j");
    auto ran = app->RunAddonAction("r.json#drt#Show", " rt-1 ");
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(ran->ok);
    // "{value}" is filled in both inside a longer argument and alone, with the trimmed value. The
    // last part shows that the program starts in the add-on folder, not in "bin" where it lies.
    EXPECT_EQ(ran->output, "at rt-1|rt-1|rt-1|" + app->addonFolder.string());
    auto extra = app->RunAddonAction("r.json#x0#Show", "192.0.2.1");
    ASSERT_TRUE(extra);
    // With no arguments configured, the value itself is passed as the first one; the second is
    // empty.
    EXPECT_EQ(extra->output, "192.0.2.1||192.0.2.1|" + app->addonFolder.string());
    // A leading dash is refused, as a program could take such a value for an option.
    EXPECT_EQ(app->RunAddonAction("r.json#drt#Show", "-n").error().message(), "not a value a program can be started with");

    // Only the label changes in the rewritten file, and the old ref no longer finds anything: the
    // label is part of the ref, and the files are read again for each run.
    put(app->addonFolder / "r.json", R"j({"devices":[{"name":"rt","pattern":"rt-\\d+","actions":[
        {"label":"Show it","run":"bin/show.sh"}]}]})j");
    EXPECT_EQ(app->RunAddonAction("r.json#drt#Show", "rt-1").error().message(), "no such action");
}

}  // namespace
}  // namespace velkin
