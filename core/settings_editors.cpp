/*
 * Turns single edits of the user's preferences into changes to one shared Settings record, and
 * answers questions from that record such as which name to show. An editor first cleans and checks
 * its arguments, then hands the Store a lambda that rebuilds the affected list. Edits that go
 * through a SettingsEditorHost also publish the saved record, while the tab functions take the
 * Store directly and publish nothing. Where names or keep rules depend on the change, the host is
 * told to refresh only after the save has succeeded. The last part is separate: it sets up or
 * unlocks the history store with a passphrase derived from the main password.
 */
#include "core/settings_editors.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/id.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "xmpp/jid.h"

namespace velkin {

namespace {

// Saves a change and publishes "settings" with the saved record.
Result<Settings> changeAndPublish(SettingsEditorHost& host, const Store::SettingsChange& change) {
    return host.store().UpdateSettings(change, Write::always,
                                       [&](const Settings& saved) { host.publishSettings(saved); });
}

// Drops the saved record and keeps the error, for editors whose callers only need to know whether
// the save worked.
Result<void> done(const Result<Settings>& saved) {
    if (!saved) return std::unexpected(saved.error());
    return {};
}

// With no "/" in the text, find gives npos and substr returns the whole of it. The result is a
// view into the argument, so it must not outlive that text.
std::string_view beforeSlash(std::string_view jid) { return jid.substr(0, jid.find('/')); }

// The text before the first "/" of the trimmed JID, lower-cased.
std::string bareKey(std::string_view jid) { return toLower(beforeSlash(trimSpace(jid))); }

bool hasAddressStop(std::string_view text) { return text.find_first_of(" \t<>&'\"") != std::string_view::npos; }

// The member pointer selects which address list to edit, so both bot lists share the same checks
// and the same update. The address is stored trimmed and lower-cased.
Result<void> setBotIn(SettingsEditorHost& host, TextList Settings::*list, std::string_view address, bool on) {
    std::string cleaned = toLower(trimSpace(address));
    if (cleaned.find('@') == std::string::npos || cleaned.size() > 300 || hasAddressStop(cleaned)) {
        return fail("invalid address");
    }
    return done(changeAndPublish(host, [&](Settings& s) -> Result<void> {
        // The address is taken out first and appended again only when turned on, so repeated calls
        // leave one entry. Turning on "b" in a, b, c gives a, c, b.
        std::vector<std::string> next;
        for (const auto& entry : (s.*list).value_or(std::vector<std::string>{})) {
            if (entry != cleaned) next.push_back(entry);
        }
        if (on) next.push_back(cleaned);
        s.*list = std::move(next);
        return {};
    }));
}

// Besides the periods isKeepPeriod accepts, empty and "forever" are allowed; SetHistoryKeep gives
// both a special meaning.
bool knownPeriod(std::string_view period) { return period.empty() || period == "forever" || isKeepPeriod(period); }

}  // namespace

// ---- pins, dictionary, bots ----

Result<void> SetPins(SettingsEditorHost& host, const std::vector<std::string>& keys) {
    std::vector<std::string> kept;
    std::set<std::string, std::less<>> seen;
    for (const auto& key : keys) {
        // The limit counts accepted keys, so malformed and repeated ones use up none of the 200
        // places. Keys past the limit are dropped without an error, and the order of first
        // appearance is kept.
        if (kept.size() == 200) break;
        if (key.empty() || key.size() > 300 || key.find('|') == std::string::npos) continue;
        if (seen.insert(key).second) kept.push_back(key);
    }
    return done(changeAndPublish(host, [&](Settings& s) -> Result<void> {
        s.Pins = kept;
        return {};
    }));
}

// Adds or removes one word and returns the resulting dictionary. Words are compared without regard
// to case, so adding "Velkin" where "velkin" is stored replaces the old spelling and moves the
// word to the end.
Result<std::vector<std::string>> SpellWord(SettingsEditorHost& host, std::string_view word, bool add) {
    auto cleaned = cleanSpellWord(word);
    if (!cleaned) return fail("that can't be added to the dictionary");
    auto saved = changeAndPublish(host, [&](Settings& s) -> Result<void> {
        std::vector<std::string> next;
        for (const auto& w : s.Spell.Words.value_or(std::vector<std::string>{})) {
            if (!equalFold(w, *cleaned)) next.push_back(w);
        }
        if (add) {
            // Checked after the old spelling has been left out: re-adding a word to a full list of
            // 2000 sees 1999 and passes. Failing here leaves the record as it was, since only the
            // local copy has been touched.
            if (next.size() >= 2000) return fail("the personal dictionary is full (2000 words)");
            next.push_back(*cleaned);
        }
        s.Spell.Words = std::move(next);
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    // The dereference relies on the lambda having assigned Words, which it does on each path that
    // succeeds.
    return *saved->Spell.Words;
}

Result<void> SetBot(SettingsEditorHost& host, std::string_view address, bool on) {
    return setBotIn(host, &Settings::Bots, address, on);
}

Result<void> SetBotNoSummary(SettingsEditorHost& host, std::string_view address, bool on) {
    return setBotIn(host, &Settings::BotsNoSummary, address, on);
}

// ---- tabs ----

void tabsAdd(Store& store, std::string_view accountID, std::string_view jid, std::string_view kind,
             std::string_view nick) {
    // A JID with a part after "/" gets no tab; the call is silently ignored.
    if (jid.find('/') != std::string_view::npos) return;
    auto saved = store.UpdateSettings(
        [&](Settings& s) -> Result<void> {
            if (!s.Tabs) s.Tabs.emplace();
            auto& tabs = *s.Tabs;
            // A tab is identified by account and JID together, so the same address may be open
            // under two accounts.
            auto it = std::ranges::find_if(tabs, [&](const TabRef& t) { return t.Account == accountID && t.JID == jid; });
            if (it == tabs.end()) {
                tabs.push_back({std::string(accountID), std::string(jid), std::string(kind), std::string(nick)});
                return {};
            }
            it->Kind = kind;
            // An empty nick means the caller has none to give, so the stored one stays. The kind,
            // in contrast, is overwritten on each call.
            if (!nick.empty()) it->Nick = nick;
            return {};
        },
        Write::ifChanged);
    (void)saved;  // the list in memory changed even when the file could not be written
}

void tabsRemove(Store& store, std::string_view accountID, std::string_view jid) {
    auto saved = store.UpdateSettings(
        [&](Settings& s) -> Result<void> {
            // A list that was never set stays unset instead of becoming an empty one.
            if (s.Tabs) {
                std::erase_if(*s.Tabs, [&](const TabRef& t) { return t.Account == accountID && t.JID == jid; });
            }
            return {};
        },
        Write::ifChanged);
    (void)saved;
}

// Reorders the saved tabs to follow the keys without adding or losing a tab. Unknown keys are
// skipped, and tabs the keys don't mention follow at the end in their old order: tabs A, B, C with
// keys C, X, C become C, A, B.
Result<void> SetTabOrder(Store& store, const std::vector<std::string>& keys) {
    auto saved = store.UpdateSettings([&](Settings& s) -> Result<void> {
        // This copy must live until the new list is complete, because the index below holds
        // pointers to its elements.
        const auto tabs = s.Tabs.value_or(std::vector<TabRef>{});
        auto keyOf = [](const TabRef& t) { return t.Account + "|" + t.JID; };
        std::map<std::string, const TabRef*> index;
        for (const auto& tab : tabs) index[keyOf(tab)] = &tab;
        std::vector<TabRef> next;
        for (const auto& key : keys) {
            auto it = index.find(key);
            if (it == index.end()) continue;
            next.push_back(*it->second);
            // Erasing a placed tab makes a repeated key find nothing, and what is left in the
            // index tells the next loop which tabs still have to be appended.
            index.erase(it);
        }
        for (const auto& tab : tabs) {
            if (index.contains(keyOf(tab))) next.push_back(tab);
        }
        s.Tabs = std::move(next);
        return {};
    });
    return done(saved);
}

std::vector<RestoredTab> tabsToRestore(const Settings& settings, const Account& account) {
    std::vector<RestoredTab> restored;
    if (!settings.Tabs) return restored;
    for (const auto& tab : *settings.Tabs) {
        if (tab.Account != account.ID) continue;
        if (tab.Kind == "muc") {
            RestoredTab room{tab.JID, "muc", tab.JID.substr(0, tab.JID.find('@')), tab.Nick, ""};
            for (const auto& cfg : account.Rooms) {
                // The notify setting comes from the account's own room entry, not from the saved
                // tab. It stays empty if the room is not listed there or has no value.
                if (cfg.JID == tab.JID && !cfg.Notify.empty()) room.Notify = cfg.Notify;
            }
            restored.push_back(std::move(room));
        } else {
            restored.push_back({tab.JID, "chat", "", "", ""});
        }
    }
    return restored;
}

// ---- names ----

std::string Alias(const Settings& settings, std::string_view jid) {
    if (!settings.Aliases) return {};
    auto it = settings.Aliases->find(toLower(beforeSlash(jid)));
    return it == settings.Aliases->end() ? std::string() : it->second;
}

// Unlike nameForAcct, this does not fall back to the roster name or the address, so a caller can
// tell when no real name was found.
std::string realNameFor(SettingsEditorHost& host, std::string_view accountID, std::string_view jid) {
    std::string alias = Alias(*host.store().SettingsView(), jid);
    if (!alias.empty()) return alias;
    return host.nameInDirs(accountID, jid);
}

// Picks the first name that is not empty: the user's alias, the roster name, the directory name,
// then the part of the address before "@". The directories are asked only when the first two give
// nothing.
std::string nameForAcct(SettingsEditorHost& host, std::string_view accountID, std::string_view jid,
                        std::string_view rosterName) {
    std::string alias = Alias(*host.store().SettingsView(), jid);
    if (!alias.empty()) return alias;
    if (!rosterName.empty()) return std::string(rosterName);
    std::string directory = host.nameInDirs(accountID, jid);
    if (!directory.empty()) return directory;
    // The part after "/" goes first because it may itself contain "@": "example.org/a@b" must give
    // "example.org", not "example.org/a".
    std::string_view bare = beforeSlash(jid);
    return std::string(bare.substr(0, bare.find('@')));
}

Result<void> SetAlias(SettingsEditorHost& host, std::string_view jid, std::string_view alias) {
    std::string key = bareKey(jid);
    std::string name = cutRunes(trimSpace(alias), 80);
    auto saved = changeAndPublish(host, [&](Settings& s) -> Result<void> {
        if (!s.Aliases) s.Aliases.emplace();
        // A name that is blank after trimming removes the alias. Erasing a key that isn't there is
        // harmless.
        if (name.empty()) {
            s.Aliases->erase(key);
        } else {
            (*s.Aliases)[key] = name;
        }
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    host.refreshNames();
    return {};
}

// ---- keep periods and important people ----

Result<void> SetHistoryKeep(SettingsEditorHost& host, std::string_view accountID, std::string_view jid,
                            std::string_view period) {
    if (!knownPeriod(period)) return fail("unknown length of time");
    auto saved = changeAndPublish(host, [&](Settings& s) -> Result<void> {
        // With both account and JID empty the call sets the default; otherwise it sets the entry
        // under "account|jid".
        if (!accountID.empty() || !jid.empty()) {
            if (!s.HistoryKeep) s.HistoryKeep.emplace();
            std::string key = std::string(accountID) + "|" + std::string(jid);
            // An empty period removes the chat's own entry, which is why "forever" has to be
            // stored as a word here.
            if (period.empty()) {
                s.HistoryKeep->erase(key);
            } else {
                (*s.HistoryKeep)[key] = period;
            }
        } else {
            // The default has no entry to remove, so "forever" and empty both come down to an
            // empty string.
            s.HistoryKeepDefault = period == "forever" ? "" : std::string(period);
        }
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    host.startKeepRules();
    return {};
}

Result<void> SetEncryptionMode(SettingsEditorHost& host, std::string_view accountID, std::string_view jid,
                               std::string_view mode) {
    if (mode != "" && mode != "on" && mode != "off" && mode != "omemo" && mode != "openpgp") {
        return fail("mode is on, off, omemo, openpgp or empty");
    }
    // The mode belongs to one chat: without its address it would be kept for none.
    const std::string bare = bareKey(jid);
    if (bare.empty()) return fail("no address given");
    VELKIN_TRY_VOID(xmpp::checkAddress(bare));
    return done(changeAndPublish(host, [&](Settings& s) -> Result<void> {
        // The map is edited as a copy and assigned back, so it exists afterwards even if the call
        // only cleared a mode.
        std::map<std::string, std::string> modes = s.Encryption.value_or(std::map<std::string, std::string>{});
        const std::string key = std::string(accountID) + "|" + bare;
        if (mode.empty()) {
            modes.erase(key);
        } else {
            modes[key] = std::string(mode);
        }
        s.Encryption = std::move(modes);
        return {};
    }));
}

// True if an enabled entry's text occurs anywhere in the sender's name or JID, ignoring case:
// "ann" matches the name "Joanna".
bool matchesImportantPerson(const Settings& settings, std::string_view senderName, std::string_view senderJID) {
    if (!settings.VIPs) return false;
    std::string name = toLower(senderName);
    std::string jid = toLower(senderJID);
    return std::ranges::any_of(*settings.VIPs, [&](const VIP& vip) {
        std::string match = toLower(trimSpace(vip.Match));
        // Blank entries must be skipped, because an empty string is found in any text and would
        // make every sender important.
        return vip.Enabled && !match.empty() &&
               (name.find(match) != std::string::npos || jid.find(match) != std::string::npos);
    });
}

// Stars or unstars a contact by changing the important people and the pins in one update, so both
// are saved together.
Result<bool> StarContact(SettingsEditorHost& host, std::string_view accountID, std::string_view jid, bool on) {
    std::string key = bareKey(jid);
    if (key.find('@') == std::string::npos || key.size() > 300) return fail("invalid address");
    // Pin keys use "|" as the separator, so an account ID containing it would make an ambiguous
    // key. In that case, or when the ID is empty or too long, the pins are left alone but the star
    // is still set.
    bool touchPin = !accountID.empty() && accountID.size() <= 100 && accountID.find('|') == std::string_view::npos;
    std::string pin = std::string(accountID) + "|" + key;
    auto saved = changeAndPublish(host, [&](Settings& s) -> Result<void> {
        std::vector<VIP> people;
        bool matched = false;
        for (const auto& vip : s.VIPs.value_or(std::vector<VIP>{})) {
            // Only entries whose whole text is this address are affected; broader ones, such as a
            // domain, are kept unchanged.
            if (!equalFold(trimSpace(vip.Match), key)) {
                people.push_back(vip);
                continue;
            }
            matched = true;
            if (!on) continue;
            // An existing entry is switched on where it stands, keeping its other fields, rather
            // than being replaced by a new one.
            VIP enabled = vip;
            enabled.Enabled = true;
            people.push_back(std::move(enabled));
        }
        if (on && !matched) people.push_back({newID(), true, key, "amber", true, "", false});
        s.VIPs = std::move(people);

        if (touchPin) {
            std::vector<std::string> pins;
            bool had = false;
            for (const auto& p : s.Pins.value_or(std::vector<std::string>{})) {
                bool same = equalFold(p, pin);
                had = had || same;
                // When starring, a pin that is already there keeps its place and spelling; when
                // unstarring, it is dropped.
                if (!same || on) pins.push_back(p);
            }
            if (on && !had) pins.push_back(pin);
            s.Pins = std::move(pins);
        }
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    host.refreshNames();
    // Reports whether the contact still counts as important, which can be true after unstarring if
    // a broader entry, such as "example.org", also matches.
    return matchesImportantPerson(*saved, key, key);
}

// ---- history in server mode ----

namespace {

// Fifteen ASCII characters, then NUL; fixed for good, as every store made with it depends on it.
constexpr std::string_view historyPrefix{"plover-ganttjum\0", 16};
// The prefix of stores made before it.
constexpr std::string_view earlierHistoryPrefix{"velkin-serverpw\0", 16};

// The prefix's NUL is part of the passphrase: 16 bytes of prefix and an 8-byte password give 24
// bytes. Handling the result as a C string would cut it off before the password.
std::string prefixed(std::string_view prefix, std::string_view password) {
    std::string passphrase(prefix);
    passphrase.append(password);
    return passphrase;
}

}  // namespace

std::string historyPassphrase(std::string_view password) { return prefixed(historyPrefix, password); }

// Both candidates are needed for unlocking, as a store may have been made with either prefix; new
// stores get only the first.
std::vector<std::string> historyPassphrases(std::string_view password) {
    return {prefixed(historyPrefix, password), prefixed(earlierHistoryPrefix, password)};
}

// Sets up the history store if there is none, or unlocks one that is enabled but locked. If it is
// disabled or already unlocked, nothing is done or published, so repeated calls do no harm.
void autoHistory(AutoHistoryHost& host) {
    if (!host.servesJabberUser()) return;
    std::string password = host.secrets().Get(mainSecret);
    if (password.empty()) return;
    auto state = host.historyState();
    Result<void> result;
    if (!state.configured) {
        result = host.setupHistory(historyPassphrase(password));
    } else if (state.enabled && !state.unlocked) {
        result = host.unlockHistory(historyPassphrases(password));
    } else {
        return;
    }
    // A failed setup ends here as well as a failed unlock. The error is only logged, and the
    // history state is not published.
    if (!result) {
        logf("history: not unlocked automatically (the password may have changed): {}", result.error());
        return;
    }
    host.publishHistory();
}

}  // namespace velkin
