// The settings editors and the settings check run against a real App: the saved record
// reaches the App's event streams and config.json, and the App's own hook and action checks
// decide what the check refuses.
#include <gtest/gtest.h>

#include "core/app.h"
#include "core/app_testing.h"
#include "core/settings_check.h"
#include "core/settings_editors.h"
#include "core/settings_json.h"
#include "platform/http/http_testing.h"

namespace velkin {
namespace {

using testing_support::TempFolder;

class AppSettingsTest : public ::testing::Test {
protected:
    // Each call opens a store of its own on the same folder and secrets, so a later App starts
    // from whatever an earlier one saved there.
    std::unique_ptr<App> make(Native native, ServerMode server) {
        auto store = OpenStoreAt(dir.path(), secrets);
        EXPECT_TRUE(store) << store.error().message();
        return App::NewApp(std::move(*store), dir.path(), native, server, Directory());
    }
    // What config.json holds, read back by a store of its own.
    Settings saved() {
        // A second store has none of the App's memory, so a setting found here must have been
        // written to disk. A failed open is recorded and gives default settings, so the test can
        // go on.
        auto store = OpenStoreAt(dir.path(), secrets);
        EXPECT_TRUE(store) << store.error().message();
        return store ? (*store)->Settings() : Settings{};
    }
    // Picks frames by their raw text, which leaves out the other events on the stream, such as the
    // snapshot sent at the start.
    std::vector<std::string> settingsFrames(TestExchange& page) {
        std::vector<std::string> out;
        for (auto& frame : page.takeStreamed()) {
            if (frame.find("\"type\":\"settings\"") != std::string::npos) out.push_back(frame);
        }
        return out;
    }

    TempFolder dir;
    // Shared by every store the fixture opens, so they all work with the same secrets.
    std::shared_ptr<Secrets> secrets = memSecrets();
};

TEST_F(AppSettingsTest, EditorsPublishTheSavedRecordAndWriteIt) {
    auto app = make(Native::yes, ServerMode::no);
    TestExchange page("GET", "/api/events");
    // The page must be connected before the first edit, or it would miss that edit's frame.
    app->hub.ServeSSE(page.request(), [&](JsonWriter& w) { app->writeSnapshot(w); });

    ASSERT_TRUE(SetPins(*app, {"a1|alice@example.org"}));
    auto words = SpellWord(*app, "Velkin", true);
    ASSERT_TRUE(words) << words.error().message();
    ASSERT_TRUE(SetBot(*app, "builds@example.org", true));

    Settings now = app->store().Settings();
    EXPECT_EQ(now.Pins, std::vector<std::string>{"a1|alice@example.org"});
    EXPECT_EQ(now.Spell.Words, *words);
    EXPECT_EQ(now.Bots, std::vector<std::string>{"builds@example.org"});

    auto frames = settingsFrames(page);
    // One frame for each of the three edits. Each carries the record as it stood then: the first
    // has the pin but not yet the bot, and the last equals the stored record.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames.back(), Hub::frame("settings", now));
    EXPECT_NE(frames[0].find("alice@example.org"), std::string::npos);
    EXPECT_EQ(frames[0].find("builds@example.org"), std::string::npos);

    // Read while the App is still open, so the editors must have written the file by the time they
    // return.
    Settings onDisk = saved();
    EXPECT_EQ(onDisk.Pins, now.Pins);
    EXPECT_EQ(onDisk.Spell.Words, now.Spell.Words);
    EXPECT_EQ(onDisk.Bots, now.Bots);
    page.endStream();
}

// Success becomes an empty string, so an empty `want` in the table below means the settings are
// accepted.
std::string messageOf(const Result<void>& r) { return r ? "" : r.error().message(); }

TEST_F(AppSettingsTest, CheckThroughTheAppUsesItsHookAndActionRules) {
    struct Case {
        const char* name;
        Native native;
        ServerMode server;
        std::function<void(Settings&)> edit;
        std::string want;
    };
    auto rule = [](std::string command, std::string webhook) {
        // Captures by copy, because the strings are parameters that are gone by the time the edit
        // runs.
        return [=](Settings& s) {
            Rule r;
            r.Name = "deploy";
            r.Pattern = "failed";
            r.Actions.Command = command;
            r.Actions.Webhook = webhook;
            s.Rules = std::vector<Rule>{r};
        };
    };
    // Fills in both the address and the script, so the same action serves as a link or a script
    // and only `type` decides which rules apply.
    auto action = [](std::string label, std::string type = "link") {
        return [=](Settings& s) {
            CustomAction a;
            a.ID = "x";
            a.Label = label;
            a.On = std::vector<std::string>{"ipv4"};
            a.Type = type;
            a.URL = "https://bgp.example/{value}";
            a.Script = "whois.sh";
            s.Actions = std::vector<CustomAction>{a};
        };
    };
    // Several cases come in pairs where only the mode differs: the same /bin/sh is refused on a
    // server and accepted on the desktop, and plain http is likewise allowed only there. The
    // expected messages quote labels already trimmed, so "  " is reported as "" and " Whois " as
    // "Whois".
    const Case cases[] = {
        {"server runs no programs", Native::no, ServerMode::yes, rule("/bin/sh", ""),
         "rule \"deploy\": running programs is only available in the desktop app, not on a shared server"},
        {"server calls https only", Native::no, ServerMode::yes, rule("", "http://hooks.example.com/x"),
         "rule \"deploy\": webhooks on a shared server must use https"},
        {"server https webhook", Native::no, ServerMode::yes, rule("", "https://hooks.example.com/x"), ""},
        {"desktop program", Native::yes, ServerMode::no, rule("/bin/sh", "http://127.0.0.1:9/x"), ""},
        {"desktop relative program", Native::yes, ServerMode::no, rule("sh", ""),
         "rule \"deploy\": the program must be a full path like /usr/local/bin/notify-me"},
        {"action without a label", Native::yes, ServerMode::no, action("  "),
         "action \"\" needs a name and the kinds of value it belongs to"},
        {"labelled action", Native::yes, ServerMode::no, action(" Whois "), ""},
        {"desktop script", Native::yes, ServerMode::no, action(" Whois ", "script"), ""},
        {"server refuses scripts", Native::no, ServerMode::yes, action(" Whois ", "script"),
         "action \"Whois\": programs can only be run from the desktop app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = make(c.native, c.server);
        Settings next = app->store().Settings();
        c.edit(next);
        // The check also tidies `next` in place, which is why the label and ID are looked at
        // afterwards.
        EXPECT_EQ(messageOf(normalizeSettings(*app, next, app->store().Settings())), c.want);
        // Rule cases have no actions, and refused ones promise nothing about the edited record, so
        // both are passed over.
        if (c.want.empty() && next.Actions && !next.Actions->empty()) {
            EXPECT_EQ(next.Actions->front().Label, "Whois");
            EXPECT_EQ(next.Actions->front().ID.size(), 16u);  // "x" is too short to keep
        }
    }
}

}  // namespace
}  // namespace velkin
