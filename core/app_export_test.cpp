// Moving a setup between installations through the settings file, and the backup download
// against a history that keeps saving: real Apps over real data folders.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/app.h"
#include "core/app_testing.h"
#include "core/settings_json.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::TempFolder;

// These three occur nowhere else in the fixture, so finding one in the exported text means that
// the export carried a secret along.
constexpr std::string_view accountSecret = "account-pw-3141";
constexpr std::string_view roomSecret = "room-pw-2718";
constexpr std::string_view linkSecret = "link-service-key-1618";

// A real App over a temporary folder of its own. Members are destroyed in reverse order, so dir is
// declared first and outlives the App. The secrets are shared with the store, which lets a test
// read a password directly or open the same folder a second time.
struct Installation {
    TempFolder dir;
    std::shared_ptr<Secrets> secrets = memSecrets();
    std::unique_ptr<App> app;

    explicit Installation(ServerMode server = ServerMode::no) {
        auto store = OpenStoreAt(dir.path(), secrets);
        EXPECT_TRUE(store) << store.error().message();
        app = App::NewApp(std::move(*store), dir.path(), server == ServerMode::yes ? Native::no : Native::yes, server,
                          Directory());
    }
    // Runs before any member is destroyed, so the App is closed while its folder and secrets still
    // exist.
    ~Installation() { app->Close(); }
    Store& store() { return app->store(); }
};

// Enabled is set here so that an import which switches the account off shows as a difference.
Account account(std::string id, std::string jid, std::string password = {}) {
    Account a;
    a.ID = std::move(id);
    a.JID = std::move(jid);
    a.Password = std::move(password);
    a.Enabled = true;
    a.Label = "label of " + a.ID;
    return a;
}

// The first installation: three accounts (one stored in capitals, one that is no address)
// and settings naming each of them.
void fillSource(Installation& source) {
    Account alice = account("a1", "alice@example.org", std::string(accountSecret));
    // The room has a password of its own, so the export has two places per account from which a
    // secret could slip out.
    alice.Rooms.push_back({"team@conference.example.org", "alice", std::string(roomSecret), true, "all", false});
    ASSERT_TRUE(source.store().UpsertAccount(alice));
    ASSERT_TRUE(source.store().UpsertAccount(account("a2", "Carol@Example.org", "pw2")));
    // Without a domain this account is not created on another installation, so whatever names a3
    // must drop out there.
    ASSERT_TRUE(source.store().UpsertAccount(account("a3", "localonly")));

    Settings s = defaultSettings();
    // Two pins whose accounts can be mapped, one of a3, and two malformed ones: no separator at
    // all, and an empty account id before it.
    s.Pins = std::vector<std::string>{"a1|bob@example.org", "a2|dave@example.org", "a3|x@example.org", "junk",
                                      "|nobody@example.org"};
    Rule rule;
    rule.ID = "r1";
    rule.Name = "deploys";
    rule.Enabled = true;
    rule.Pattern = "deploy";
    // a3 stands in the middle, so dropping it also shows that the order of the others is kept.
    rule.Accounts = std::vector<std::string>{"a1", "a3", "a2"};
    s.Rules = std::vector<Rule>{rule};
    s.Encryption = std::map<std::string, std::string>{{"a1|bob@example.org", "omemo"}, {"a3|x@example.org", "off"}};
    s.HistoryKeep = std::map<std::string, std::string>{{"a2|dave@example.org", "7d"}};
    s.PresenceNotes = std::map<std::string, PresenceNote>{{"a1|bob@example.org", {true, false, false, true}}};
    s.ContactAlerts = std::map<std::string, ContactAlert>{{"a2|dave@example.org", {"popup", ""}}};
    Star star;
    star.ID = "st1";
    star.Account = "a1";
    star.JID = "bob@example.org";
    star.Body = "remember this";
    // Differs from the first star only in its id and account, so its loss on another installation
    // can only come from a3 having no counterpart.
    Star lost = star;
    lost.ID = "st2";
    lost.Account = "a3";
    s.Stars = std::vector<Star>{star, lost};
    Reminder reminder;
    reminder.ID = "re1";
    reminder.Account = "a2";
    reminder.JID = "dave@example.org";
    s.Reminders = std::vector<Reminder>{reminder};
    // Keyed by the contact's address without an account id, so aliases cross over unchanged.
    s.Aliases = std::map<std::string, std::string>{{"bob@example.org", "Bobby"}};
    s.Links.Service = "https://previews.example.org";
    s.Links.ServiceKey = std::string(linkSecret);
    s.Status = {"dnd", "in the source"};
    ASSERT_TRUE(source.store().SetSettings(s));
}

// The tests go through the JSON text instead of passing the struct on, so they see what a saved
// file would hold and not what memory still has.
std::string exportedText(Installation& source) { return toJsonIndented(source.app->exportSettings()); }

Result<SettingsExport> reread(const std::string& text) {
    SettingsExport file;
    if (auto read = decodeJson(text, file); !read) return std::unexpected(read.error());
    return file;
}

TEST(SettingsTransfer, ExportHoldsNoSecret) {
    Installation source;
    fillSource(source);
    std::string text = exportedText(source);
    for (auto secret : {accountSecret, roomSecret, linkSecret, std::string_view("pw2")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    auto file = reread(text);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->Version, 1);
    ASSERT_EQ(file->Accounts.size(), 3u);
    for (const auto& a : file->Accounts) {
        EXPECT_FALSE(a.HasPassword) << a.ID;
        EXPECT_TRUE(a.Password.empty());
    }
    EXPECT_EQ(text.find("\"hasPassword\": true"), std::string::npos);
    // rfind with position 0 can match only at the very start, so this pins the file's opening:
    // version first, then the export time.
    EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"exported\": \"", 0), 0u) << text.substr(0, 80);
    // the source still has what the file leaves out
    EXPECT_EQ(source.secrets->Get("a1"), accountSecret);
    EXPECT_EQ(source.store().Settings().Links.ServiceKey, linkSecret);
}

TEST(SettingsTransfer, ImportOnAnotherInstallationRekeysEverything) {
    Installation source;
    fillSource(source);
    auto file = reread(exportedText(source));
    ASSERT_TRUE(file);

    Installation target;
    ASSERT_TRUE(target.store().UpsertAccount(account("t1", "carol@example.org")));
    Settings local = target.store().Settings();
    // Status and tabs belong to this installation. The file brings the status "dnd", so finding
    // "away" afterwards shows that the local one won.
    local.Status = {"away", "kept here"};
    local.Tabs = std::vector<TabRef>{{"t1", "dave@example.org", "chat", ""}};
    ASSERT_TRUE(target.store().SetSettings(local));

    auto counts = target.app->importSettings(true, *file);
    ASSERT_TRUE(counts) << counts.error().message();
    // Of the five pins in the source only those of a1 and a2 are left, hence 2. The one of a3 and
    // the two malformed ones are gone.
    EXPECT_EQ(*counts, (ImportCounts{.AccountsAdded = 1, .Rules = 1, .Feeds = 0, .VIPs = 0, .Aliases = 1, .Pins = 2}));

    // alice is new: disabled, no password, a fresh id; carol (stored in capitals there) is
    // the local t1; the address-less account is not created
    auto accounts = target.store().Accounts();
    ASSERT_EQ(accounts.size(), 2u);
    const Account& alice = accounts[1];
    EXPECT_EQ(alice.JID, "alice@example.org");
    EXPECT_NE(alice.ID, "a1");
    EXPECT_FALSE(alice.Enabled);
    EXPECT_FALSE(alice.HasPassword);
    EXPECT_TRUE(target.secrets->Get(alice.ID).empty());
    ASSERT_EQ(alice.Rooms.size(), 1u);
    EXPECT_TRUE(alice.Rooms[0].Password.empty());
    EXPECT_EQ(alice.Rooms[0].JID, "team@conference.example.org");
    // The import hands a new account to ApplyAccount, so it has a connection at once, though it is
    // disabled and stays offline.
    EXPECT_NE(target.app->conn(alice.ID), nullptr);
    EXPECT_EQ(target.app->conn(alice.ID)->stateNow(), ConnState::offline);
    const std::string a = alice.ID;

    Settings s = target.store().Settings();
    EXPECT_EQ(s.Pins, (std::vector<std::string>{a + "|bob@example.org", "t1|dave@example.org"}));
    ASSERT_TRUE(s.Rules && s.Rules->size() == 1);
    EXPECT_EQ((*s.Rules)[0].Accounts, (std::vector<std::string>{a, "t1"}));
    EXPECT_EQ(s.Encryption, (std::map<std::string, std::string>{{a + "|bob@example.org", "omemo"}}));
    EXPECT_EQ(s.HistoryKeep, (std::map<std::string, std::string>{{"t1|dave@example.org", "7d"}}));
    ASSERT_TRUE(s.PresenceNotes);
    EXPECT_EQ(s.PresenceNotes->count(a + "|bob@example.org"), 1u);
    ASSERT_TRUE(s.ContactAlerts);
    EXPECT_EQ(s.ContactAlerts->count("t1|dave@example.org"), 1u);
    ASSERT_TRUE(s.Stars && s.Stars->size() == 1);
    EXPECT_EQ((*s.Stars)[0].Account, a);
    ASSERT_TRUE(s.Reminders && s.Reminders->size() == 1);
    EXPECT_EQ((*s.Reminders)[0].Account, "t1");
    EXPECT_EQ(s.Aliases, file->Settings.Aliases);
    // this installation's status and tabs stay, and no key came along
    EXPECT_EQ(s.Status.Show, "away");
    EXPECT_EQ(s.Tabs, local.Tabs);
    EXPECT_TRUE(s.Links.ServiceKey.empty());

    // what another App reads from the folder is the same
    auto reopened = OpenStoreAt(target.dir.path(), target.secrets);
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->Settings().Encryption, s.Encryption);
}

TEST(SettingsTransfer, ImportedRulesThatRunProgramsOrCallOutComeSwitchedOff) {
    Installation source;
    fillSource(source);
    Settings s = source.store().Settings();
    // Both extra rules are copies of r1, which is enabled, so the command or the webhook is the
    // only thing that can switch them off.
    Rule program = s.Rules->at(0);
    program.ID = "r2";
    program.Actions.Command = "/bin/true";
    Rule webhook = s.Rules->at(0);
    webhook.ID = "r3";
    webhook.Actions.Webhook = "https://hooks.example.org/in";
    s.Rules->push_back(program);
    s.Rules->push_back(webhook);
    ASSERT_TRUE(source.store().SetSettings(s));
    auto file = reread(exportedText(source));
    ASSERT_TRUE(file);

    Installation target;
    auto counts = target.app->importSettings(true, *file);
    ASSERT_TRUE(counts);
    // The count is taken from the file, not from the saved settings: r2 and r3 were enabled there
    // and have a command or webhook. A rule already off in the file would not be counted.
    EXPECT_EQ(counts->RulesOff, 2) << "the answer says how many to look at";
    auto rules = target.store().Settings().Rules.value();
    ASSERT_EQ(rules.size(), 3u);
    // Only the switch changes. The plain rule stays on, and the other two keep their command and
    // webhook for the user to look at.
    EXPECT_TRUE(rules[0].Enabled);
    EXPECT_FALSE(rules[1].Enabled);
    EXPECT_EQ(rules[1].Actions.Command, "/bin/true");
    EXPECT_FALSE(rules[2].Enabled);
    EXPECT_EQ(rules[2].Actions.Webhook, "https://hooks.example.org/in");
}

TEST(SettingsTransfer, ImportRefusalsAndModes) {
    Installation source;
    fillSource(source);
    auto file = reread(exportedText(source));
    ASSERT_TRUE(file);

    {
        SCOPED_TRACE("same installation: every account maps by address, nothing new");
        Settings before = source.store().Settings();
        auto counts = source.app->importSettings(true, *file);
        ASSERT_TRUE(counts) << counts.error().message();
        EXPECT_EQ(counts->AccountsAdded, 0);
        EXPECT_EQ(source.store().Accounts().size(), 3u);
        Settings after = source.store().Settings();
        // The pin of a3 survives here, unlike on another installation, because importSettings
        // looks for a local account with the same address before it asks whether the address is
        // valid. The two malformed pins still go.
        EXPECT_EQ(after.Pins, (std::vector<std::string>{"a1|bob@example.org", "a2|dave@example.org",
                                                        "a3|x@example.org"}));
        EXPECT_EQ(after.Rules, before.Rules);
        EXPECT_EQ(after.Stars, before.Stars);
        EXPECT_EQ(after.Reminders, before.Reminders);
        EXPECT_EQ(after.Encryption, before.Encryption);
        // the local key survives an import of a file that has none
        EXPECT_EQ(after.Links.ServiceKey, linkSecret);
    }
    {
        SCOPED_TRACE("server mode: nothing created, what names a missing account goes");
        Installation server(ServerMode::yes);
        SettingsExport plain = *file;
        plain.Settings.Links.Service.clear();  // a shared server takes no preview service
        // With addAccounts false and no local accounts the id map stays empty, so each entry tied
        // to an account loses its owner.
        auto counts = server.app->importSettings(false, plain);
        ASSERT_TRUE(counts) << counts.error().message();
        EXPECT_EQ(counts->AccountsAdded, 0);
        EXPECT_TRUE(server.store().Accounts().empty());
        Settings s = server.store().Settings();
        // The fields are optional, and an unset one would not equal an empty list, so these checks
        // want the lists present and empty.
        EXPECT_EQ(s.Pins, std::vector<std::string>{});
        EXPECT_EQ(s.Stars, std::vector<Star>{});
        EXPECT_EQ(s.Reminders, std::vector<Reminder>{});
        EXPECT_EQ(s.Encryption, (std::map<std::string, std::string>{}));
    }
    struct Refusal {
        const char* name;
        std::function<void(SettingsExport&)> edit;
        std::string want;
    };
    const Refusal refusals[] = {
        {"another version", [](SettingsExport& f) { f.Version = 2; }, "this doesn't look like a Velkin settings export"},
        {"no version", [](SettingsExport& f) { f.Version = 0; }, "this doesn't look like a Velkin settings export"},
        {"settings the check refuses", [](SettingsExport& f) { f.Settings.Palette = "no-such-palette"; },
         "unknown color palette"},
    };
    // Each case starts from the same good file and a fresh target, so its one edit is the sole
    // cause of the refusal. Adding accounts is allowed, and the file holds one that could be
    // created, so an empty account list afterwards shows that the verdict came before any change.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        Installation target;
        SettingsExport bad = *file;
        r.edit(bad);
        Settings before = target.store().Settings();
        auto counts = target.app->importSettings(true, bad);
        ASSERT_FALSE(counts);
        EXPECT_EQ(counts.error().message(), r.want);
        EXPECT_TRUE(target.store().Accounts().empty());
        EXPECT_EQ(target.store().Settings(), before);
    }
}

// The download is held inside its first piece while a second thread appends to the same history.
// The append has to finish before the download is let go.
TEST(Backup, StalledDownloadDoesNotHoldUpSaving) {
    Installation home;
    auto& hist = *home.app->hist;
    ASSERT_TRUE(hist.SetupPlain());
    auto save = [&](std::string uid) {
        Msg m;
        m.UID = std::move(uid);
        m.Body = "hello " + m.UID;
        m.From = "bob";
        m.TS = Time::now();
        hist.Append("a1", "bob@example.org", "chat", "Bob", m);
    };
    save("before");
    ASSERT_EQ(hist.All("a1", "bob@example.org").size(), 1u);

    auto archive = home.app->backupZip();
    ASSERT_TRUE(archive) << archive.error().message();

    // The client takes the first piece and then reads nothing more.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::thread download([&] {
        bool first = true;
        (void)archive->copyTo([&](std::string_view) -> Result<void> {
            if (first) {
                first = false;
                // A promise can be set only once, so just the first piece signals and waits. Later
                // pieces pass straight through.
                entered.set_value();
                if (released.wait_for(60s) != std::future_status::ready) return fail("never released");
            }
            return {};
        });
    });
    // The writer starts only once the download is known to be stuck in its callback. Otherwise the
    // save could finish before the download began, and the test would prove nothing.
    ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);

    std::promise<void> saved;
    // Saving on its own thread turns a blocked Append into a timeout that the test can report.
    std::thread writer([&] {
        save("during");
        saved.set_value();
    });
    // a bound for a hang, not a speed goal
    EXPECT_EQ(saved.get_future().wait_for(60s), std::future_status::ready);
    // Released before either join: if the save had been waiting for the download, joining the
    // writer first would leave both stuck until the callback's own limit ran out.
    release.set_value();
    writer.join();
    download.join();
    // Both messages are there, so the one saved during the stalled download really reached the
    // history.
    EXPECT_EQ(hist.All("a1", "bob@example.org").size(), 2u);
}

}  // namespace
}  // namespace velkin
