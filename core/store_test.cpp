/*
 * Runs the configuration store against a real temporary folder and a secret store, and compares
 * what the store answers, what config.json holds and what the secret store holds. A typical test
 * opens a store, changes it, then opens a second one on the same folder and the same secrets,
 * which shows what survives a restart. Since passwords and keys live outside the file, both halves
 * have to stay together for a reopened store to find them. Failures are provoked from outside, by
 * a directory where a file is expected or by a secret store that refuses writes. The last test
 * needs no store and checks how the data folder is chosen.
 */
#include "core/store.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/settings_json.h"
#include "core/settings_test_records.h"
#include "platform/files.h"
#include "platform/log.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // records name only the fields a case needs

namespace velkin {
namespace {

// config.json of a fresh store after its first change: no accounts and every default.
constexpr std::string_view defaultConfig = R"json({
  "accounts": [],
  "settings": {
    "theme": "system",
    "palette": "",
    "status": {
      "show": "available",
      "message": ""
    },
    "presets": [
      "In a meeting",
      "Out to lunch",
      "Heads down — back soon",
      "On vacation"
    ],
    "notify": {
      "enabled": true,
      "popups": true,
      "sounds": true,
      "direct": true,
      "mentions": true,
      "sound": "Glass",
      "mentionSound": "Ping",
      "volume": 70,
      "showPreview": true,
      "onlyUnfocused": true,
      "via": ""
    },
    "away": {
      "autoAway": true,
      "afterMinutes": 10,
      "awayMessage": "Away from keyboard",
      "autoReply": false,
      "replyText": "I'm away right now and will reply when I'm back."
    },
    "rules": [],
    "feeds": [],
    "triggers": null,
    "spell": {
      "engine": "",
      "lang": "",
      "words": null,
      "autocorrect": false
    },
    "lookups": false,
    "detectors": null,
    "actions": null,
    "bots": null,
    "botsSkipHistory": false,
    "botsSilent": false,
    "links": {
      "enabled": false,
      "proxy": "",
      "service": "",
      "skip": null,
      "off": null,
      "render": false,
      "size": ""
    },
    "update": {
      "url": "",
      "manual": false
    },
    "media": {
      "hosts": null,
      "expireDays": 0,
      "maxMb": 0
    },
    "markdownSenders": [],
    "autoFormat": true,
    "emoji": true,
    "historyKeep": {},
    "historyKeepDefault": "",
    "language": "",
    "shortcuts": {
      "abbr": true,
      "typos": true,
      "set": {},
      "custom": []
    },
    "profanity": {
      "on": false,
      "style": "first",
      "reveal": true,
      "skipLangs": [],
      "allow": [],
      "block": []
    },
    "aliases": {},
    "digest": {
      "enabled": true,
      "minAwayHours": 3,
      "windowHours": 24
    },
    "vips": [],
    "retention": {
      "feedHours": 24,
      "inboxDays": 7,
      "inboxMax": 100,
      "eventDays": 0
    },
    "uploads": {
      "share": true,
      "publicUrl": "",
      "expireDays": 60,
      "maxMb": 250
    },
    "nagging": {
      "nag": true,
      "everyMinutes": 2
    },
    "privacy": {
      "sendTyping": true,
      "showTyping": true,
      "carbons": true,
      "sendDelivered": true,
      "sendRead": true
    },
    "pins": [],
    "tabs": [],
    "stars": [],
    "reminders": [],
    "llm": {
      "endpoint": "",
      "model": "",
      "suggest": "",
      "suggestStyle": ""
    }
  }
})json";

// GoogleTest builds a new fixture object for each test, so folder and secrets start fresh every
// time. Within one test they outlive the stores opened on them, which is what makes reopening
// meaningful.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so the pattern has to be a writable string. The
        // same string then holds the name of the folder that was made.
        std::string pattern = (fs::temp_directory_path() / "velkin-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error_code overload reports a failed removal without throwing, so cleaning up cannot
        // fail a test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Every call gives an independent store that reads config.json anew but shares secrets_ with
    // the earlier ones. A failed open is recorded and gives null; tests that expect the failure
    // call OpenStoreAt themselves.
    std::unique_ptr<Store> open() {
        auto store = OpenStoreAt(dir_, secrets_);
        EXPECT_TRUE(store) << store.error().message();
        return store ? std::move(*store) : nullptr;
    }
    // The fallback text keeps a missing file apart from an empty one and shows up plainly in a
    // failed comparison.
    std::string file() const { return readFile(dir_ / "config.json").value_or("<no file>"); }
    // The fatal assertion leaves only this helper, not the test that called it.
    void writeConfig(std::string_view text) { ASSERT_TRUE(replaceFile(dir_ / "config.json", text)); }
    static unsigned modeOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // The mask keeps the setuid, setgid and sticky bits along with the nine permission bits,
        // so a comparison with 0600 also requires those three to be off.
        return st.st_mode & 07777;
    }

    fs::path dir_;
    // The store receives this pointer when it is opened. A test that wants another secret store
    // must replace it before calling open().
    std::shared_ptr<Secrets> secrets_ = memSecrets();
};

TEST_F(StoreTest, FreshStoreWritesNothingUntilItsFirstChange) {
    auto store = open();
    EXPECT_TRUE(store->Accounts().empty());
    EXPECT_EQ(store->Settings(), defaultSettings());
    EXPECT_FALSE(fs::exists(dir_ / "config.json"));
    // Writing back the unchanged settings still creates the file, because SetSettings does not
    // skip a record that is equal to the stored one.
    ASSERT_TRUE(store->SetSettings(store->Settings()));
    // The comparison is byte for byte: key order, indentation and the difference between null and
    // an empty list all count. A new or changed default has to be entered in defaultConfig too.
    EXPECT_EQ(file(), defaultConfig);
    EXPECT_EQ(modeOf(dir_ / "config.json"), 0600u);
    // The temporary file was renamed over config.json, so none may be left behind.
    EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
}

TEST_F(StoreTest, AFileWithOnlyAccountsGetsEveryDefault) {
    writeConfig(R"({"accounts":[]})");
    auto store = open();
    EXPECT_EQ(store->Settings(), defaultSettings());
    ASSERT_TRUE(store->SetSettings(store->Settings()));
    EXPECT_EQ(file(), defaultConfig);
}

TEST_F(StoreTest, OneSettingInTheFileChangesOnlyThatOne) {
    // Two liberties of the reader are fixed here: the key "Settings" is accepted although the
    // store writes "settings", and reading stops at the end of the first JSON value.
    writeConfig(R"({"Settings":{"notify":{"volume":20}}} trailing text is not read)");
    auto store = open();
    // The expected record starts from the defaults, so a neighbour of the volume, such as the
    // sound name, that was lost when a partial "notify" object is read would show as a difference.
    Settings want = defaultSettings();
    want.Notify.Volume = 20;
    EXPECT_EQ(store->Settings(), want);
}

TEST_F(StoreTest, UnreadableFilesAreErrors) {
    struct Case {
        const char* name;
        const char* text;
        const char* message;
    };
    // An empty message means that only the failure itself is checked and not its wording. The two
    // cases of missing input have fixed texts, which tell an empty file from one that breaks off.
    const Case cases[] = {
        {"empty", "", "EOF"},
        {"cut short", R"({"accounts":[)", "unexpected EOF"},
        {"not an object", "[]", ""},
        {"wrong type", R"({"accounts":[{"priority":"high"}]})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig(c.text);
        auto store = OpenStoreAt(dir_, secrets_);
        ASSERT_FALSE(store);
        if (*c.message) {
            EXPECT_EQ(store.error().message(), c.message);
        }
    }
    fs::remove(dir_ / "config.json");
    // A directory in the file's place exists but cannot be read, so it must not be taken for a
    // missing file, which would quietly give the defaults.
    fs::create_directory(dir_ / "config.json");
    EXPECT_FALSE(OpenStoreAt(dir_, secrets_));
}

TEST_F(StoreTest, EveryListRecordRoundTrips) {
    Settings s = settingsWithEveryRecord();
    ASSERT_TRUE(secrets_->Set("llm-key:local", "sk-local"));
    // This key has to come back from the secret store: the checks below demand that it is absent
    // from the file.
    s.Links.ServiceKey = "svc-secret";
    {
        auto store = open();
        ASSERT_TRUE(store->SetSettings(s));
    }
    std::string text = file();
    EXPECT_EQ(text.find("act-secret"), std::string::npos);
    EXPECT_EQ(text.find("svc-secret"), std::string::npos);
    auto reopened = open();
    EXPECT_EQ(reopened->Settings(), s);
    // and the file a second write makes is the same
    ASSERT_TRUE(reopened->SetSettings(reopened->Settings()));
    EXPECT_EQ(file(), text);
}

TEST_F(StoreTest, AccountPasswordsLiveInTheSecretStore) {
    auto store = open();
    // Server, Icon, Nick and the other fields not named here keep their default values.
    Account a{.ID = "work", .Label = "Work", .JID = "me@example.org", .Password = "pw", .Security = "tls",
              .TrustedCerts = {"ab:cd"}, .Resource = "velkin", .Priority = 5, .Enabled = true, .Color = "sky"};
    ASSERT_TRUE(store->UpsertAccount(a));
    EXPECT_EQ(secrets_->Get("work"), "pw");
    EXPECT_TRUE(store->Account("work")->HasPassword);
    // The password given to UpsertAccount stays in the memory of this store. A store opened later
    // has only the flag, as the reopened one below shows with an empty Password.
    EXPECT_EQ(store->Account("work")->Password, "pw");  // the connection's copy finds it
    // Ids are compared with case, so "Work" does not find "work".
    EXPECT_FALSE(store->Account("Work"));
    std::string text = file();
    // The quotes belong to the search: they look for the whole JSON string and avoid a chance
    // match inside a longer word.
    EXPECT_EQ(text.find("\"pw\""), std::string::npos);
    // The file says false even though a password is held. The true value is worked out from the
    // secret store on opening, so the flag in the file must not be relied on.
    EXPECT_NE(text.find(R"("hasPassword": false)"), std::string::npos);
    EXPECT_NE(text.find(R"("rooms": [])"), std::string::npos);
    // Rooms are written as an empty list, but a block list that was never set is written as null;
    // an empty CACert leaves no key at all.
    EXPECT_NE(text.find(R"("blocked": null)"), std::string::npos);
    EXPECT_EQ(text.find("caCert"), std::string::npos);

    auto reopened = open();
    auto back = reopened->Account("work");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->HasPassword);
    // Opening looks up whether there is a password but does not copy it into the account. Code
    // that needs it has to ask the secret store by the id.
    EXPECT_EQ(back->Password, "");
    EXPECT_EQ(back->TrustedCerts, std::vector<std::string>{"ab:cd"});

    // a change without a password keeps the stored one
    a.Password.clear();
    a.Label = "Job";
    ASSERT_TRUE(reopened->UpsertAccount(a));
    EXPECT_EQ(secrets_->Get("work"), "pw");
    EXPECT_TRUE(reopened->Account("work")->HasPassword);
}

TEST_F(StoreTest, UpsertReplacesEveryAccountWithTheIdAndKeepsOrder) {
    // The id "a" appears twice on purpose. Replacing it changes positions 0 and 2 and leaves "b"
    // between them; the unknown id "c" is then appended, which makes four accounts.
    writeConfig(R"({"accounts":[{"id":"a","label":"1"},{"id":"b"},{"id":"a","label":"2"}]})");
    auto store = open();
    ASSERT_TRUE(store->UpsertAccount({.ID = "a", .Label = "new"}));
    ASSERT_TRUE(store->UpsertAccount({.ID = "c"}));
    auto accounts = store->Accounts();
    ASSERT_EQ(accounts.size(), 4u);
    EXPECT_EQ(accounts[0].Label, "new");
    EXPECT_EQ(accounts[1].ID, "b");
    EXPECT_EQ(accounts[2].Label, "new");
    EXPECT_EQ(accounts[3].ID, "c");
}

TEST_F(StoreTest, AccountIdsThatNameOtherSecretsAreRefused) {
    auto store = open();
    ASSERT_TRUE(secrets_->Set("main", "sign-in"));
    // An account's password is stored under its bare id, so an id like "llm-key:x" would land on
    // the key of provider "x", and "main" on the sign-in secret. Such ids are refused before
    // anything is stored.
    for (const char* id : {"main", "llm-key:x", "history-key-1", "", "a/b"}) {
        SCOPED_TRACE(id);
        auto added = store->UpsertAccount({.ID = id, .Password = "x"});
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().message(), "invalid account id");
        // Deleting applies the same check, because it also removes the secret named by the id.
        EXPECT_FALSE(store->DeleteAccount(id));
    }
    // The earlier secret is intact and no file was made, so a refusal comes before both the secret
    // store and the save.
    EXPECT_EQ(secrets_->Get("main"), "sign-in");
    EXPECT_FALSE(fs::exists(dir_ / "config.json"));
    // "main" is the server-mode sign-in account's alone, and only it may have that id.
    EXPECT_FALSE(store->UpsertSignInAccount({.ID = "work", .Password = "x"}));
    // The separate entry point accepts exactly the id that UpsertAccount refuses, and replaces the
    // secret already stored there.
    ASSERT_TRUE(store->UpsertSignInAccount({.ID = "main", .Password = "new sign-in"}));
    EXPECT_EQ(secrets_->Get("main"), "new sign-in");
    EXPECT_EQ(store->Account("main")->HasPassword, true);
}

// A secret store that holds nothing and refuses every write with a fixed error, which the tests
// can recognise when it comes back through the store.
class FailingSecrets : public Secrets {
public:
    std::string Get(std::string_view) override { return {}; }
    Result<void> Set(std::string_view, std::string_view) override { return fail("the keychain is locked"); }
    void Delete(std::string_view) override {}
    bool Lasting() override { return true; }
};

TEST_F(StoreTest, APasswordThatCannotBeKeptChangesNothing) {
    secrets_ = std::make_shared<FailingSecrets>();
    auto store = open();
    // The password is stored before the account is added. When that first step fails, its error is
    // returned as it is, and neither memory nor file has the account, so no account is left
    // without its password.
    auto added = store->UpsertAccount({.ID = "work", .Password = "pw"});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "the keychain is locked");
    EXPECT_TRUE(store->Accounts().empty());
    EXPECT_FALSE(fs::exists(dir_ / "config.json"));
}

TEST_F(StoreTest, DeleteAccountAndUnknownIdsStillRewrite) {
    auto store = open();
    // The account brings a room with its own password, so deletion has two secrets to remove: one
    // under the id and one under the id and room JID together.
    ASSERT_TRUE(store->UpsertAccount({.ID = "work", .Password = "pw",
                                      .Rooms = {{.JID = "r@conf.example.org", .Password = "rpw"}}}));
    ASSERT_TRUE(store->DeleteAccount("work"));
    EXPECT_EQ(secrets_->Get("work"), "");
    EXPECT_EQ(secrets_->Get("room-password:work|r@conf.example.org"), "");
    EXPECT_TRUE(store->Accounts().empty());

    // Removing the file first turns its return into proof of a write. An unknown id is no error
    // for DeleteAccount or UpdateRooms: both succeed and save again.
    fs::remove(dir_ / "config.json");
    ASSERT_TRUE(store->DeleteAccount("nobody"));
    EXPECT_TRUE(fs::exists(dir_ / "config.json"));
    fs::remove(dir_ / "config.json");
    ASSERT_TRUE(store->UpdateRooms("nobody", [](std::vector<RoomCfg> rooms) { return rooms; }));
    EXPECT_TRUE(fs::exists(dir_ / "config.json"));
}

TEST_F(StoreTest, RoomPasswordsAreKeptSecrets) {
    auto store = open();
    ASSERT_TRUE(store->UpsertAccount({.ID = "work"}));
    ASSERT_TRUE(store->UpdateRooms("work", [](std::vector<RoomCfg> rooms) {
        rooms.push_back({.JID = "ops@conf.example.org", .Nick = "me", .Password = "rpw", .AutoJoin = true});
        rooms.push_back({.JID = "open@conf.example.org"});
        return rooms;
    }));
    const std::string key = "room-password:work|ops@conf.example.org";
    EXPECT_EQ(secrets_->Get(key), "rpw");
    EXPECT_EQ(file().find("rpw"), std::string::npos);
    // This is the form other code may show: it tells that a password exists through hasPassword
    // but leaves the password out, while the copy in memory still has it.
    EXPECT_EQ(toJsonText(store->Account("work")->Rooms[0]),
              R"({"jid":"ops@conf.example.org","nick":"me","hasPassword":true,"autoJoin":true,"notify":""})");

    auto reopened = open();
    EXPECT_EQ(reopened->Account("work")->Rooms[0].Password, "rpw");

    // rooms written back without their passwords (as the page sends them) keep them
    ASSERT_TRUE(reopened->UpdateRooms("work", [](std::vector<RoomCfg> rooms) {
        // An empty password means "not given" here, not "remove it". The stored one is put back by
        // matching the room's JID.
        for (auto& r : rooms) r.Password.clear();
        return rooms;
    }));
    EXPECT_EQ(secrets_->Get(key), "rpw");
    EXPECT_EQ(reopened->Account("work")->Rooms[0].Password, "rpw");
    // clearing takes the flag
    ASSERT_TRUE(reopened->UpdateRooms("work", [](std::vector<RoomCfg> rooms) {
        // Only the flag is set and the password field is left as it came, so the flag decides even
        // if a password is still in the room.
        rooms[0].ClearPassword = true;
        return rooms;
    }));
    EXPECT_EQ(secrets_->Get(key), "");
    // a removed room takes its password along
    ASSERT_TRUE(reopened->UpdateRooms("work", [](std::vector<RoomCfg> rooms) {
        // The same room gets a password again. This also depends on the flag having been reset by
        // the previous write, or the new password would be cleared at once.
        rooms[0].Password = "again";
        return rooms;
    }));
    EXPECT_EQ(secrets_->Get(key), "again");
    ASSERT_TRUE(reopened->UpdateRooms("work", [](std::vector<RoomCfg> rooms) {
        rooms.erase(rooms.begin());
        return rooms;
    }));
    EXPECT_EQ(secrets_->Get(key), "");
}

TEST_F(StoreTest, PreviewAndActionKeysAreKeptSecrets) {
    auto store = open();
    Settings s = store->Settings();
    s.Links.ServiceKey = "svc";
    // Each action's key is stored under its own id, here "action-key:whois1", whereas the link
    // service has a single fixed name.
    s.Actions = std::vector<CustomAction>{{.ID = "whois1", .Label = "Whois", .Key = "ak"}};
    ASSERT_TRUE(store->SetSettings(s));
    EXPECT_EQ(secrets_->Get("link-service-key"), "svc");
    EXPECT_EQ(secrets_->Get("action-key:whois1"), "ak");
    EXPECT_EQ(file().find("\"svc\""), std::string::npos);
    EXPECT_EQ(file().find("\"ak\""), std::string::npos);

    auto reopened = open();
    EXPECT_EQ(reopened->Settings().Links.ServiceKey, "svc");
    EXPECT_EQ((*reopened->Settings().Actions)[0].Key, "ak");

    // the page's record has no keys: they stay; the clear flags remove them
    Settings page = defaultSettings();
    // The action keeps the id "whois1" but has no key. The id is what ties it to the stored
    // secret.
    page.Actions = std::vector<CustomAction>{{.ID = "whois1", .Label = "Whois"}};
    ASSERT_TRUE(reopened->SetSettings(page));
    EXPECT_EQ(secrets_->Get("link-service-key"), "svc");
    EXPECT_EQ(secrets_->Get("action-key:whois1"), "ak");
    page.Links.ClearServiceKey = true;
    (*page.Actions)[0].ClearKey = true;
    ASSERT_TRUE(reopened->SetSettings(page));
    EXPECT_EQ(secrets_->Get("link-service-key"), "");
    EXPECT_EQ(secrets_->Get("action-key:whois1"), "");
    // The flag is a request for one write and is not kept in the record; otherwise it would still
    // be set at the next save.
    EXPECT_FALSE(reopened->Settings().Links.ClearServiceKey);
}

TEST_F(StoreTest, SecretsMoveOutOfAnOlderFile) {
    // This file still has all five kinds of secret in plain text: account password, room password,
    // link service key, action key and provider key.
    writeConfig(R"({"accounts":[{"id":"work","jid":"me@example.org","password":"old-pw",)"
                R"("rooms":[{"jid":"ops@conf.example.org","password":"room-pw","autoJoin":true}]}],)"
                R"("settings":{"links":{"serviceKey":"svc-old"},"actions":[{"id":"whois1","key":"act-old"}],)"
                R"("llm":{"providers":[{"id":"local","kind":"ollama","key":"llm-old"}]}}})");
    {
        auto store = open();
        auto account = store->Account("work");
        EXPECT_TRUE(account->HasPassword);
        EXPECT_EQ(account->Rooms[0].Password, "room-pw");
        EXPECT_EQ(store->Settings().Links.ServiceKey, "svc-old");
        auto provider = (*store->Settings().LLM.Providers)[0];
        // A provider's key is not left in the settings, only the HasKey flag; the link service key
        // above stays readable in the record.
        EXPECT_EQ(provider.Key, "");
        EXPECT_TRUE(provider.HasKey);
        // Saving the settings rewrites the whole file, so the account and room passwords leave it
        // too, although no account was changed.
        ASSERT_TRUE(store->SetSettings(store->Settings()));
    }
    constexpr std::string_view migrated = R"json({
  "accounts": [
    {
      "id": "work",
      "label": "",
      "jid": "me@example.org",
      "hasPassword": false,
      "server": "",
      "security": "",
      "resource": "",
      "priority": 0,
      "nick": "",
      "enabled": false,
      "color": "",
      "rooms": [
        {
          "jid": "ops@conf.example.org",
          "nick": "",
          "autoJoin": true,
          "notify": ""
        }
      ],
      "blocked": null
    }
  ],)json";
    std::string text = file();
    // Only the beginning is compared, up to the end of the accounts; the settings that follow are
    // checked just for leftover secrets.
    EXPECT_EQ(text.substr(0, migrated.size()), migrated);
    for (const char* secret : {"old-pw", "room-pw", "svc-old", "act-old", "llm-old"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(secrets_->Get("work"), "old-pw");
    EXPECT_EQ(secrets_->Get("room-password:work|ops@conf.example.org"), "room-pw");
    EXPECT_EQ(secrets_->Get("link-service-key"), "svc-old");
    EXPECT_EQ(secrets_->Get("action-key:whois1"), "act-old");
    EXPECT_EQ(secrets_->Get("llm-key:local"), "llm-old");
    // The rewritten file has no secrets any more, so these values can come only from the secret
    // store.
    auto reopened = open();
    EXPECT_EQ(reopened->Account("work")->Rooms[0].Password, "room-pw");
    EXPECT_TRUE(reopened->Account("work")->HasPassword);
}

TEST_F(StoreTest, AFailedWriteKeepsTheChangeInMemory) {
    auto store = open();
    fs::create_directory(dir_ / "config.json.tmp");  // the write cannot make its file
    Settings s = store->Settings();
    s.Theme = "dark";
    // The caller gets the error, yet the new theme stays in force for this store. After a failure,
    // memory and disk differ until a later save succeeds.
    EXPECT_FALSE(store->SetSettings(s));
    EXPECT_EQ(store->Settings().Theme, "dark");
    EXPECT_FALSE(fs::exists(dir_ / "config.json"));
}

// A view is one settings record as it was: a change (saved or not) gives a new view, and one
// taken before it still reads as before.
TEST_F(StoreTest, SettingsViewsAreSharedUntilAChange) {
    auto store = open();
    auto first = store->SettingsView();
    // Comparing addresses, not contents, shows that no second copy was made between two changes.
    EXPECT_EQ(store->SettingsView().get(), first.get());
    const std::string before = first->Theme;
    ASSERT_TRUE(store->UpdateSettings([](Settings& s) -> Result<void> {
        s.Theme = "dark";
        return {};
    }));
    auto second = store->SettingsView();
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(second->Theme, "dark");
    // The view taken earlier owns its record, so a reader may go on using it while others change
    // the settings.
    EXPECT_EQ(first->Theme, before);
    // a change whose write fails is kept in memory, and so in the view
    fs::create_directory(dir_ / "config.json.tmp");
    EXPECT_FALSE(store->UpdateSettings([](Settings& s) -> Result<void> {
        s.Theme = "light";
        return {};
    }));
    EXPECT_EQ(store->SettingsView()->Theme, "light");
    // a refused change makes no new view
    auto third = store->SettingsView();
    EXPECT_FALSE(store->UpdateSettings([](Settings&) -> Result<void> { return fail("no"); }));
    // The refused change worked on a copy that was dropped, so the shared view is still the same
    // object.
    EXPECT_EQ(store->SettingsView().get(), third.get());
}

TEST_F(StoreTest, UpdateSettingsAppliesChangesUnderTheLock) {
    auto store = open();
    std::vector<std::string> published;
    auto saved = store->UpdateSettings(
        [](Settings& s) -> Result<void> {
            // The list can be used without a check because the defaults give it as an empty list,
            // not as null.
            s.Pins->push_back("work|bob@example.org");
            return {};
        },
        Write::always, [&](const Settings& s) { published.push_back(s.Pins->back()); });
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Pins, std::vector<std::string>{"work|bob@example.org"});
    EXPECT_EQ(published, std::vector<std::string>{"work|bob@example.org"});

    // a refused change leaves everything as it was and publishes nothing
    auto refused = store->UpdateSettings([](Settings& s) -> Result<void> {
        // The list is emptied before the error is returned, to show that the half-made change
        // never reaches the stored record: one pin remains.
        s.Pins->clear();
        return fail("no");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(store->Settings().Pins->size(), 1u);

    // with Write::ifChanged an unchanged record is not written
    fs::remove(dir_ / "config.json");
    // Equality is judged against the record in memory, so a missing file does not count as a
    // change. The callback is skipped together with the write, and published stays at one entry.
    ASSERT_TRUE(store->UpdateSettings([](Settings&) -> Result<void> { return {}; }, Write::ifChanged,
                                      [&](const Settings&) { published.push_back("again"); }));
    EXPECT_FALSE(fs::exists(dir_ / "config.json"));
    EXPECT_EQ(published.size(), 1u);
}

TEST_F(StoreTest, ConcurrentChangesLoseNothing) {
    auto store = open();
    ASSERT_TRUE(store->UpsertAccount({.ID = "work"}));
    // Threads 0, 2, 4 and 6 add pins, the odd ones add blocked addresses. Each list must end with
    // 8 / 2 * 10 = 40 entries; a smaller number means that one change overwrote another.
    constexpr int threads = 8, each = 10;
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing it while the
        // worker runs.
        workers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                std::string key = fmt::format("work|c{}-{}@example.org", t, i);
                if (t % 2 == 0) {
                    (void)store->UpdateSettings([&](Settings& s) -> Result<void> {
                        s.Pins->push_back(key);
                        return {};
                    });
                } else {
                    (void)store->UpdateAccount("work", [&](Account& a) {
                        // The new account has no block list yet, so the first change has to create
                        // it. This check and the push happen under the write lock, so two threads
                        // cannot both create it.
                        if (!a.Blocked) a.Blocked.emplace();
                        a.Blocked->push_back(key);
                    });
                }
                (void)store->Settings();
                (void)store->Accounts();
            }
        });
    }
    // Destroying a jthread joins it, so all changes are finished before the lists are counted.
    workers.clear();
    EXPECT_EQ(store->Settings().Pins->size(), size_t(threads / 2 * each));
    EXPECT_EQ(store->Account("work")->Blocked->size(), size_t(threads / 2 * each));
    auto reopened = open();
    // The file is checked as well: the last save must contain the pins of all threads, not just
    // those of its own.
    EXPECT_EQ(reopened->Settings().Pins->size(), size_t(threads / 2 * each));
}

TEST(DataDir, FollowsTheEnvironment) {
    std::string pattern = (fs::temp_directory_path() / "velkin-datadir-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path base = pattern;
    // Neither "given" nor "deep" exists yet, so dataDir() has to create the missing parent too.
    // The given path is used as it is, without "Skellion" added.
    setenv("JABBER_DATA_DIR", (base / "given" / "deep").c_str(), 1);
    EXPECT_EQ(dataDir(), base / "given" / "deep");
    EXPECT_TRUE(fs::is_directory(base / "given" / "deep"));
    // This variable takes precedence, so it must go before the fallback can be tested.
    unsetenv("JABBER_DATA_DIR");
    setenv("XDG_CONFIG_HOME", (base / "xdg").c_str(), 1);
    EXPECT_EQ(dataDir(), base / "xdg" / "Skellion");
    struct stat st {};
    ASSERT_EQ(::stat((base / "xdg" / "Skellion").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The environment belongs to the whole process, so a value left here would reach tests that
    // run later and point to a removed folder.
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(base);
}

}  // namespace
}  // namespace velkin
