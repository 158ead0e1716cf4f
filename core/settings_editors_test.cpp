/*
 * Drives the settings editors against a real store and checks two things after a call: the record
 * the store now holds, and what the fake host was told (events published, name refreshes,
 * keep-period runs). A refused edit is expected to leave both as they were. One test runs ten
 * editors on ten threads to show that no save is lost. The automatic unlocking is tested twice:
 * with a scripted history that logs the calls it gets, and with a real history store that must
 * open with the right passphrase.
 */
#include "core/settings_editors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/contact_prefs.h"
#include "core/settings_editors_test_host.h"
#include "history/test_support.h"
#include "platform/log.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // records name only the fields a case needs

namespace velkin {
namespace {

using Editors = EditorTest;

// The length limit is tested from both sides: 298 letters plus "|x" make 300 characters and are
// kept, 299 make 301 and are dropped. The key without a bar, the empty one and the repeat go too,
// without failing the call.
TEST_F(Editors, SetPinsKeepsTheFirst200ValidKeysOnce) {
    std::vector<std::string> keys = {"work|b@example.org", "no-bar", std::string(298, 'a') + "|x",
                                     std::string(299, 'a') + "|x", "", "work|b@example.org"};
    // Two pins survive from the first list, so 198 of these 250 fit under the limit of 200: c0
    // lands at index 2 and c197 at index 199.
    for (int i = 0; i < 250; ++i) keys.push_back(fmt::format("work|c{}@example.org", i));
    ASSERT_TRUE(SetPins(host, keys));
    auto pins = *store().Settings().Pins;
    ASSERT_EQ(pins.size(), 200u);
    EXPECT_EQ(pins[0], "work|b@example.org");
    EXPECT_EQ(pins[1], std::string(298, 'a') + "|x");
    EXPECT_EQ(pins[2], "work|c0@example.org");
    EXPECT_EQ(pins[199], "work|c197@example.org");
    EXPECT_EQ(host.published.size(), 1u);
}

// Words are trimmed and compared without regard to case. Adding " velkin " therefore replaces
// "Velkin", and the new spelling goes to the end, after "gnome".
TEST_F(Editors, SpellWordMovesAReAddedWordToTheEnd) {
    ASSERT_TRUE(SpellWord(host, "Velkin", true));
    ASSERT_TRUE(SpellWord(host, "gnome", true));
    auto words = SpellWord(host, " velkin ", true);
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, (std::vector<std::string>{"gnome", "velkin"}));
    ASSERT_TRUE(SpellWord(host, "absent", false));  // still saves and publishes
    EXPECT_EQ(host.published.size(), 4u);

    // A one-letter word is refused before anything is published, so the count stays at the 4
    // events of the successful calls.
    auto refused = SpellWord(host, "x", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "that can't be added to the dictionary");
    EXPECT_EQ(host.published.size(), 4u);
}

TEST_F(Editors, SpellWordRefusesThe2001stWord) {
    // The list is filled through the store directly, which publishes nothing, so the check for no
    // events below concerns the refused word alone.
    ASSERT_TRUE(store().UpdateSettings([](Settings& s) -> Result<void> {
        s.Spell.Words.emplace();
        for (int i = 0; i < 2000; ++i) s.Spell.Words->push_back(fmt::format("w{}", i) + "x");
        return {};
    }));
    auto full = SpellWord(host, "another", true);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "the personal dictionary is full (2000 words)");
    EXPECT_EQ(store().Settings().Spell.Words->size(), 2000u);
    EXPECT_TRUE(host.published.empty());
    // A full list still takes a word it already has: "W5X" equals the stored "w5x" when case is
    // ignored, so the old entry gives way and the total doesn't grow past 2000.
    ASSERT_TRUE(SpellWord(host, "W5X", true));  // a word already there only moves
    EXPECT_EQ(store().Settings().Spell.Words->back(), "W5X");
}

TEST_F(Editors, SetBotCleansAndMovesAddresses) {
    ASSERT_TRUE(SetBot(host, "  CI@Example.org ", true));
    ASSERT_TRUE(SetBot(host, "ops@conf.example.org/alertbot", true));
    ASSERT_TRUE(SetBot(host, "ci@example.org", true));
    EXPECT_EQ(store().Settings().Bots, (std::vector<std::string>{"ops@conf.example.org/alertbot", "ci@example.org"}));
    ASSERT_TRUE(SetBot(host, "CI@example.org", false));
    EXPECT_EQ(store().Settings().Bots, std::vector<std::string>{"ops@conf.example.org/alertbot"});
    ASSERT_TRUE(SetBotNoSummary(host, "News@example.org", true));
    EXPECT_EQ(store().Settings().BotsNoSummary, std::vector<std::string>{"news@example.org"});

    // One address for each kind of refusal: no "@", a space, a quote, angle brackets, and excess
    // length, where 290 letters plus the 12 of "@example.org" make 302 characters.
    for (const std::string& bad : std::vector<std::string>{"no-at-sign", "a b@example.org", "a'b@example.org", "<x>@example.org",
                            std::string(290, 'a') + "@example.org"}) {
        SCOPED_TRACE(bad);
        auto r = SetBot(host, bad, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid address");
    }
    EXPECT_EQ(store().Settings().Bots->size(), 1u);
}

// Whether a save happened is read from the presence of config.json, since tab changes publish no
// event that could be counted.
TEST_F(Editors, TabsAddWritesOnlyWhatChanges) {
    // A chat address that still carries a resource is not remembered as a tab, so not even the
    // first save takes place.
    tabsAdd(store(), "work", "bob@example.org/phone", "chat", "");
    EXPECT_FALSE(fileExists());
    tabsAdd(store(), "work", "bob@example.org", "chat", "");
    tabsAdd(store(), "work", "ops@conf.example.org", "muc", "me");
    ASSERT_TRUE(fileExists());
    // With the file gone, any save by the next four calls would bring it back. The record itself
    // lives on in the store's memory, which is why both tabs are still there afterwards.
    removeFile();
    tabsAdd(store(), "work", "bob@example.org", "chat", "");
    // An empty nick for a known room means "no change" and leaves "me" in place, so this writes
    // nothing. Only a different nick, such as "boss" below, is saved.
    tabsAdd(store(), "work", "ops@conf.example.org", "muc", "");
    tabsAdd(store(), "work", "ops@conf.example.org", "muc", "me");
    tabsRemove(store(), "work", "nobody@example.org");
    EXPECT_FALSE(fileExists());
    tabsAdd(store(), "work", "ops@conf.example.org", "muc", "boss");
    EXPECT_TRUE(fileExists());
    EXPECT_EQ(store().Settings().Tabs, (std::vector<TabRef>{{"work", "bob@example.org", "chat", ""},
                                                            {"work", "ops@conf.example.org", "muc", "boss"}}));
    tabsRemove(store(), "work", "bob@example.org");
    EXPECT_EQ(store().Settings().Tabs->size(), 1u);
    EXPECT_TRUE(host.published.empty());
}

TEST_F(Editors, SetTabOrderPutsNamedTabsFirst) {
    for (const char* jid : {"a@x.org", "b@x.org", "c@x.org", "d@x.org"}) tabsAdd(store(), "work", jid, "chat", "");
    ASSERT_TRUE(SetTabOrder(store(), {"work|c@x.org", "work|zzz@x.org", "work|a@x.org", "work|c@x.org"}));
    std::vector<std::string> order;
    Settings s = store().Settings();
    for (const auto& t : *s.Tabs) order.push_back(t.JID);
    EXPECT_EQ(order, (std::vector<std::string>{"c@x.org", "a@x.org", "b@x.org", "d@x.org"}));
}

TEST_F(Editors, TabsToRestoreForOneAccount) {
    Settings s = defaultSettings();
    s.Tabs = std::vector<TabRef>{{"work", "ops@conf.example.org", "muc", "me"},
                                 {"home", "mum@example.org", "chat", ""},
                                 {"work", "bob@example.org", "chat", ""}};
    // The same room is configured three times. The last entry with a level that isn't empty
    // decides, so the result is "none": "all" is overridden and the empty one is passed over.
    Account work{.ID = "work",
                 .Rooms = {{.JID = "ops@conf.example.org", .Notify = "all"},
                           {.JID = "ops@conf.example.org", .Notify = ""},
                           {.JID = "ops@conf.example.org", .Notify = "none"}}};
    auto tabs = tabsToRestore(s, work);
    ASSERT_EQ(tabs.size(), 2u);
    EXPECT_EQ(tabs[0].Kind, "muc");
    EXPECT_EQ(tabs[0].Name, "ops");
    EXPECT_EQ(tabs[0].Nick, "me");
    EXPECT_EQ(tabs[0].Notify, "none");
    EXPECT_EQ(tabs[1].Kind, "chat");
    EXPECT_EQ(tabs[1].JID, "bob@example.org");
}

// Walks down the order in which a name is chosen: alias, roster name, people directory, then the
// part of the JID before "@", or the whole JID if it has none. realNameFor stops after the
// directory and returns empty text, so a caller can tell that no real name is known.
TEST_F(Editors, NamesComeFromAliasRosterDirectoryOrTheJID) {
    host.directory["work|dir@example.org"] = "From Directory";
    // The alias is stored under the trimmed, lower-case address without its resource. That is why
    // the look-up below finds it from another resource and in other letter case.
    ASSERT_TRUE(SetAlias(host, " Bob@Example.org/phone ", "  Bobby  "));
    EXPECT_EQ(host.refreshed, 1);
    EXPECT_EQ(Alias(store().Settings(), "BOB@example.org/laptop"), "Bobby");
    EXPECT_EQ(nameForAcct(host, "work", "bob@example.org", "Robert"), "Bobby");
    EXPECT_EQ(nameForAcct(host, "work", "amy@example.org", "Amy R."), "Amy R.");
    EXPECT_EQ(nameForAcct(host, "work", "dir@example.org", ""), "From Directory");
    EXPECT_EQ(nameForAcct(host, "work", "sam@example.org/desk", ""), "sam");
    EXPECT_EQ(nameForAcct(host, "work", "example.org", ""), "example.org");
    EXPECT_EQ(realNameFor(host, "work", "dir@example.org"), "From Directory");
    EXPECT_EQ(realNameFor(host, "work", "sam@example.org"), "");

    // One character over the limit: 80 are kept and an ellipsis is added after them, so the stored
    // alias is 81 characters long.
    std::string long81(81, 'n');
    ASSERT_TRUE(SetAlias(host, "bob@example.org", long81));
    EXPECT_EQ(Alias(store().Settings(), "bob@example.org"), std::string(80, 'n') + "\u2026");
    // Each change is seen by the very next lookup, however the names are read.
    EXPECT_EQ(realNameFor(host, "work", "bob@example.org"), std::string(80, 'n') + "\u2026");
    EXPECT_EQ(nameForAcct(host, "work", "bob@example.org", "Robert"), std::string(80, 'n') + "\u2026");
    // An alias that is blank after trimming removes the entry, and the roster name shows through
    // again.
    ASSERT_TRUE(SetAlias(host, "bob@example.org", " "));
    EXPECT_TRUE(store().Settings().Aliases->empty());
    EXPECT_EQ(realNameFor(host, "work", "bob@example.org"), "");
    EXPECT_EQ(nameForAcct(host, "work", "bob@example.org", "Robert"), "Robert");
}

TEST_F(Editors, SetHistoryKeep) {
    // With both the account and the contact empty, the call sets the default period instead of one
    // chat's.
    ASSERT_TRUE(SetHistoryKeep(host, "", "", "30d"));
    EXPECT_EQ(store().Settings().HistoryKeepDefault, "30d");
    // As a default, "forever" is stored as empty text. For a single chat it is stored as a word,
    // because there an empty period removes the entry and hands the chat back to the default.
    ASSERT_TRUE(SetHistoryKeep(host, "", "", "forever"));
    EXPECT_EQ(store().Settings().HistoryKeepDefault, "");
    ASSERT_TRUE(SetHistoryKeep(host, "work", "Bob@example.org", "forever"));
    EXPECT_EQ(store().Settings().HistoryKeep->at("work|Bob@example.org"), "forever");
    ASSERT_TRUE(SetHistoryKeep(host, "work", "Bob@example.org", ""));
    EXPECT_TRUE(store().Settings().HistoryKeep->empty());
    EXPECT_EQ(host.keepRulesStarted, 4);

    // A refused period must neither publish nor start the keep rules, since that task would run
    // for a change that was never saved.
    auto r = SetHistoryKeep(host, "work", "bob@example.org", "1y");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown length of time");
    EXPECT_EQ(host.keepRulesStarted, 4);
    EXPECT_EQ(host.published.size(), 4u);
}

TEST_F(Editors, StarContactMakesAndRemovesImportantPeople) {
    ASSERT_TRUE(store().UpdateSettings([](Settings& s) -> Result<void> {
        // The first entry is switched off but equals the contact's address once trimmed and
        // lower-cased, so starring turns it on again, with its colour, instead of adding a third.
        // The second matches only a part of the address.
        s.VIPs = std::vector<VIP>{{.ID = "old", .Enabled = false, .Match = " Bob@Example.org ", .Color = "red"},
                                  {.ID = "name", .Enabled = true, .Match = "bob", .Color = "sky"}};
        return {};
    }));
    auto important = StarContact(host, "work", "bob@example.org/phone", true);
    // This checks that the call succeeded; the next line reads the answer it carries, whether the
    // contact now counts as important.
    ASSERT_TRUE(important);
    EXPECT_TRUE(*important);
    auto people = *store().Settings().VIPs;
    ASSERT_EQ(people.size(), 2u);
    EXPECT_TRUE(people[0].Enabled);
    EXPECT_EQ(people[0].Color, "red");
    EXPECT_EQ(store().Settings().Pins, std::vector<std::string>{"work|bob@example.org"});

    ASSERT_TRUE(StarContact(host, "work", "BOB@example.org", false));
    people = *store().Settings().VIPs;
    ASSERT_EQ(people.size(), 1u);  // only the entry that names a part of the address stays
    EXPECT_EQ(people[0].ID, "name");
    EXPECT_TRUE(store().Settings().Pins->empty());
    EXPECT_EQ(host.refreshed, 2);

    // Pin keys join account and address with "|", so an account id that contains a bar can't form
    // a usable key. The important person is still made.
    auto fresh = StarContact(host, "a|b", "amy@example.org", true);  // no pin for such an account id
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(*fresh);
    const VIP made = store().Settings().VIPs->back();
    EXPECT_EQ(made.ID.size(), 16u);
    EXPECT_EQ(made.Match, "amy@example.org");
    EXPECT_EQ(made.Color, "amber");
    EXPECT_TRUE(made.Notify);
    EXPECT_TRUE(store().Settings().Pins->empty());

    auto bad = StarContact(host, "work", "not-an-address", true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid address");
}

// Many threads, each running a different editor on its own contacts: every change is kept,
// and the last "settings" event carries the record as finally stored.
// A chat's encryption mode is kept under the account and the chat's bare address in lower
// case; a request without a usable address changes and publishes nothing.
TEST_F(Editors, SetEncryptionModeNeedsTheChatsAddress) {
    ASSERT_TRUE(SetEncryptionMode(host, "work", " Bob@Example.org/phone ", "omemo"));
    // Reads the store afresh at each call. The map is optional in the record, and an absent one
    // counts as empty, so the comparisons work in either case.
    const auto modes = [&] { return store().Settings().Encryption.value_or(std::map<std::string, std::string>{}); };
    EXPECT_EQ(modes(), (std::map<std::string, std::string>{{"work|bob@example.org", "omemo"}}));
    ASSERT_EQ(host.published.size(), 1u);

    struct Case {
        const char* jid;
        const char* mode;
        const char* error;
    };
    // "/phone" has a resource but nothing before it, so it counts as no address even with the
    // valid empty mode. The last row has a good address and fails on its mode alone.
    const Case refused[] = {
        {"", "on", "no address given"},
        {"   ", "off", "no address given"},
        {"/phone", "", "no address given"},
        {"a b@example.org", "on", "invalid address"},
        {"bob@example.org", "auto", "mode is on, off, omemo, openpgp or empty"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.jid);
        auto r = SetEncryptionMode(host, "work", c.jid, c.mode);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(modes(), (std::map<std::string, std::string>{{"work|bob@example.org", "omemo"}}));
    EXPECT_EQ(host.published.size(), 1u);

    ASSERT_TRUE(SetEncryptionMode(host, "work", "bob@example.org", ""));
    EXPECT_TRUE(modes().empty());
}

TEST_F(Editors, ConcurrentEditorsLoseNoChange) {
    ASSERT_TRUE(store().UpsertAccount({.ID = "work"}));
    constexpr int rounds = 6;
    using Editor = std::function<void(int thread, int i)>;
    // The thread number is part of the address, so no two editors touch the same contact, and a
    // missing entry can only mean a lost save.
    auto contact = [](int t, int i) { return fmt::format("c{}x{}@example.org", t, i); };
    // The position in this list is the thread number, and the checks below use it in contact(1, i)
    // to contact(9, i). A new editor belongs at the end, or those numbers must change with it.
    const std::vector<Editor> editors = {
        [&](int, int i) { EXPECT_TRUE(SpellWord(host, "word" + std::string(1, char('a' + i)), true)); },
        [&](int t, int i) { EXPECT_TRUE(SetBot(host, contact(t, i), true)); },
        [&](int t, int i) { EXPECT_TRUE(SetBotNoSummary(host, contact(t, i), true)); },
        [&](int t, int i) { EXPECT_TRUE(SetAlias(host, contact(t, i), "name")); },
        [&](int t, int i) { EXPECT_TRUE(SetHistoryKeep(host, "work", contact(t, i), "7d")); },
        [&](int t, int i) { tabsAdd(store(), "work", contact(t, i), "chat", ""); },
        [&](int t, int i) { EXPECT_TRUE(StarContact(host, "work", contact(t, i), true)); },
        [&](int t, int i) { EXPECT_TRUE(SetContactAlert(host, "work", contact(t, i), "popup", "")); },
        [&](int t, int i) { EXPECT_TRUE(SetPresenceNote(host, "work", contact(t, i), {.Back = true})); },
        [&](int t, int i) { EXPECT_TRUE(SetFavoriteColor(host, contact(t, i), "green")); },
    };
    {
        // The threads are joined when this vector is destroyed at the end of the block, so the
        // record read after it is final.
        std::vector<std::jthread> threads;
        for (int t = 0; t < int(editors.size()); ++t) {
            // t is captured by value because the loop changes it while the threads run. The other
            // captures outlive the joined threads.
            threads.emplace_back([&, t] {
                for (int i = 0; i < rounds; ++i) editors[t](t, i);
            });
        }
    }
    Settings s = store().Settings();
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(std::ranges::count(*s.Bots, contact(1, i)));
        EXPECT_TRUE(std::ranges::count(*s.BotsNoSummary, contact(2, i)));
        EXPECT_TRUE(s.Aliases->contains(contact(3, i)));
        EXPECT_TRUE(s.HistoryKeep->contains("work|" + contact(4, i)));
        EXPECT_TRUE(std::ranges::count(*s.Tabs, TabRef{"work", contact(5, i), "chat", ""}));
        EXPECT_TRUE(std::ranges::count(*s.Pins, "work|" + contact(6, i)));
        EXPECT_TRUE(s.ContactAlerts->contains("work|" + contact(7, i)));
        EXPECT_TRUE(s.PresenceNotes->contains("work|" + contact(8, i)));
        EXPECT_TRUE(std::ranges::count(*s.VIPs, contact(9, i), &VIP::Match));
        EXPECT_TRUE(std::ranges::count(*s.VIPs, contact(6, i), &VIP::Match));
    }
    EXPECT_EQ(s.Spell.Words->size(), size_t(rounds));
    std::lock_guard lock(host.mu);
    // Nine of the ten editors publish once per round, which makes 54 events for 6 rounds.
    EXPECT_EQ(host.published.size(), size_t(rounds * (editors.size() - 1)));
    Settings lastPublished = host.published.back();
    // A tab may have been saved after the last event went out, so the tabs are taken from the
    // stored record before comparing.
    lastPublished.Tabs = s.Tabs;  // the tab editors publish nothing
    EXPECT_EQ(lastPublished, s);
}

// Logs the length of each passphrase, in call order, and gives the same scripted answer to setting
// up and unlocking. The default answer is success.
class FakeHistory : public AutoHistoryHost {
public:
    bool jabberUser = true;
    std::shared_ptr<Secrets> sec = memSecrets();
    HistoryState state;
    Result<void> answer;
    std::vector<std::string> calls;

    bool servesJabberUser() const override { return jabberUser; }
    Secrets& secrets() override { return *sec; }
    HistoryState historyState() override { return state; }
    Result<void> setupHistory(std::string_view passphrase) override {
        calls.push_back(fmt::format("setup {}", passphrase.size()));
        return answer;
    }
    Result<void> unlockHistory(std::span<const std::string> passphrases) override {
        std::string call = "unlock";
        for (const auto& p : passphrases) call += fmt::format(" {}", p.size());
        calls.push_back(call);
        return answer;
    }
    void publishHistory() override { calls.push_back("publish"); }
};

TEST(AutoHistory, SetsUpOrUnlocksWithTheSignInPassword) {
    using State = AutoHistoryHost::HistoryState;
    struct Case {
        const char* name;
        bool jabberUser;
        const char* password;
        State state;
        bool fails;
        std::vector<std::string> calls;
    };
    // State lists configured, enabled and unlocked in that order. The 24 is the 16-byte prefix
    // plus the 8 letters of the password; unlocking offers two such passphrases. After a failure
    // nothing is published.
    const Case cases[] = {
        {"not set up", true, "hunter22", {}, false, {"setup 24", "publish"}},
        {"locked", true, "hunter22", {true, true, false}, false, {"unlock 24 24", "publish"}},
        {"already unlocked", true, "hunter22", {true, true, true}, false, {}},
        {"saving off", true, "hunter22", {true, false, false}, false, {}},
        {"hosted profile", false, "hunter22", {}, false, {}},
        {"no password", true, "", {}, false, {}},
        {"wrong password", true, "hunter22", {true, true, false}, true, {"unlock 24 24"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHistory host;
        host.jabberUser = c.jabberUser;
        host.state = c.state;
        if (c.fails) host.answer = fail("incorrect passphrase");
        // An empty password is left out of the secrets altogether, so that row tests a missing
        // "main" entry.
        if (*c.password) {
            ASSERT_TRUE(host.sec->Set("main", c.password));
        }
        LogCapture log;
        autoHistory(host);
        EXPECT_EQ(host.calls, c.calls);
        if (c.fails) {
            EXPECT_EQ(log.messages(), std::vector<std::string>{"history: not unlocked automatically (the password may "
                                                               "have changed): incorrect passphrase"});
        } else {
            EXPECT_TRUE(log.messages().empty());
        }
    }
    std::string passphrase = historyPassphrase("pw");
    // 16 bytes of prefix and 2 of password. The prefix ends in a NUL at index 15, so the length
    // must come from the string and not from a search for its end.
    ASSERT_EQ(passphrase.size(), 18u);
    EXPECT_EQ(passphrase[15], '\0');
    EXPECT_EQ(passphrase.substr(16), "pw");
}

// autoHistory on a real store: a new one is made with the prefix "plover-ganttjum" and NUL,
// and one made by earlier versions with "velkin-serverpw" and NUL still unlocks.
TEST(AutoHistory, NewStoresTakeTheirPrefixAndEarlierStoresStillOpen) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL inside the text; built from a plain literal, the string would
    // stop before it.
    const std::string current = "plover-ganttjum\0"s, earlier = "velkin-serverpw\0"s;
    // The fixture f is declared before hist because hist is opened from it, and members are
    // destroyed in reverse order, so the history goes first.
    struct Store : AutoHistoryHost {
        testing::StoreFixture f;
        std::unique_ptr<History> hist = f.open(Remembering::notAllowed);
        std::shared_ptr<Secrets> sec = memSecrets();
        bool servesJabberUser() const override { return true; }
        Secrets& secrets() override { return *sec; }
        HistoryState historyState() override {
            const HistStatus st = hist->Status();
            return {.configured = st.configured, .enabled = st.enabled, .unlocked = st.unlocked};
        }
        Result<void> setupHistory(std::string_view passphrase) override {
            return hist->Setup(passphrase, Remembering::notAllowed);
        }
        Result<void> unlockHistory(std::span<const std::string> passphrases) override {
            return hist->Unlock(passphrases);
        }
        void publishHistory() override {}
    };
    {
        SCOPED_TRACE("a new store");
        Store s;
        ASSERT_TRUE(s.sec->Set("main", "hunter22"));
        autoHistory(s);
        ASSERT_TRUE(s.hist->Status().unlocked);
        s.hist->Lock();
        // Shows that a new store is made with the current prefix alone: the earlier one must not
        // open it, though autoHistory also offers that one.
        EXPECT_FALSE(s.hist->Unlock(earlier + "hunter22"));
        EXPECT_TRUE(s.hist->Unlock(current + "hunter22"));
        // and it opens again by itself at the next sign-in
        s.hist->Lock();
        // The store is now configured, so the same call that set it up takes the unlocking path.
        autoHistory(s);
        EXPECT_TRUE(s.hist->Status().unlocked);
    }
    struct Case {
        const char* name;
        std::string madeWith;
        bool opens;
    };
    const Case cases[] = {
        {"made with the earlier prefix", earlier + "hunter22", true},
        {"made with the current prefix", current + "hunter22", true},
        {"another password", current + "hunter23", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        ASSERT_TRUE(s.hist->Setup(c.madeWith, Remembering::notAllowed));
        // Setting up leaves the store unlocked, and autoHistory would then have nothing to do, so
        // it is locked first.
        s.hist->Lock();
        ASSERT_TRUE(s.sec->Set("main", "hunter22"));
        LogCapture log;
        autoHistory(s);
        EXPECT_EQ(s.hist->Status().unlocked, c.opens);
    }
}

}  // namespace
}  // namespace velkin
