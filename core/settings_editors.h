// The settings editors: operations of the App that change one part of the user's settings
// (pins, the personal dictionary, bot lists, remembered tabs, aliases, keep periods, important
// people), the name look-ups over aliases and people directories, and the automatic unlocking
// of a server-mode user's history.
//
// Every change goes through Store::UpdateSettings, so it is made on the record as it is at
// that moment and two editors running at once never undo each other. The "settings" event is
// published from inside that operation, so events come out in the order of the saves.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_check.h"
#include "core/store.h"
#include "platform/result.h"

namespace velkin {

// What the editors need from their App. The App implements it (tests use a fake); the
// SettingsCheckHost part serves the editors that run the whole settings check.
class SettingsEditorHost : public SettingsCheckHost {
public:
    virtual Store& store() = 0;
    // Publishes the live event "settings" with the record as saved. Called while the store's
    // write lock is held: it may only hand the event to the hub, whose lock is a leaf.
    virtual void publishSettings(const Settings& saved) = 0;
    // Every connection refreshes its contacts' names (after the lock is released).
    virtual void refreshNames() = 0;
    // Starts applying the history keep periods on a task of its own.
    virtual void startKeepRules() = 0;
    // The name the people directories give a contact of an account, or empty text.
    virtual std::string nameInDirs(std::string_view accountID, std::string_view jid) = 0;
};

// ---- pins, dictionary, bots ----

[[nodiscard]] Result<void> SetPins(SettingsEditorHost& host, const std::vector<std::string>& keys);
// Returns the new word list.
[[nodiscard]] Result<std::vector<std::string>> SpellWord(SettingsEditorHost& host, std::string_view word, bool add);
[[nodiscard]] Result<void> SetBot(SettingsEditorHost& host, std::string_view address, bool on);
[[nodiscard]] Result<void> SetBotNoSummary(SettingsEditorHost& host, std::string_view address, bool on);

// ---- remembered tabs (no event; a failed save is ignored) ----

// Called by the connection code, possibly with a connection's state lock held: the store's
// lock ranks after it. Writes nothing when the tab is already as asked.
void tabsAdd(Store& store, std::string_view accountID, std::string_view jid, std::string_view kind,
             std::string_view nick);
void tabsRemove(Store& store, std::string_view accountID, std::string_view jid);
// Keys are the account id and the JID joined by "|"; unnamed tabs keep their old order after.
[[nodiscard]] Result<void> SetTabOrder(Store& store, const std::vector<std::string>& keys);

// What restoreTabs opens for one account, in tab order: the connection makes each with convFor
// (as kind "muc" named `name` with `nick`, or as "chat" named by its displayName when `name`
// is empty) and, for a room, sets its notify level when `notify` is not empty.
struct RestoredTab {
    std::string JID;
    std::string Kind;  // "muc" or "chat"
    std::string Name;  // rooms: the local part of the room JID
    std::string Nick;
    std::string Notify;  // rooms: the last configured room of that JID with a notify level
};
std::vector<RestoredTab> tabsToRestore(const Settings& settings, const Account& account);

// ---- names ----

std::string Alias(const Settings& settings, std::string_view jid);
std::string realNameFor(SettingsEditorHost& host, std::string_view accountID, std::string_view jid);
std::string nameForAcct(SettingsEditorHost& host, std::string_view accountID, std::string_view jid,
                        std::string_view rosterName);
[[nodiscard]] Result<void> SetAlias(SettingsEditorHost& host, std::string_view jid, std::string_view alias);

// ---- history keep periods and important people ----

[[nodiscard]] Result<void> SetHistoryKeep(SettingsEditorHost& host, std::string_view accountID, std::string_view jid,
                                          std::string_view period);
// A chat's encryption mode ("on", "off", "omemo", "openpgp"; empty goes back to the default),
// kept under the account and the contact's bare JID in lower case.
[[nodiscard]] Result<void> SetEncryptionMode(SettingsEditorHost& host, std::string_view accountID, std::string_view jid,
                                             std::string_view mode);
// Returns whether the contact now matches an enabled important person ("important").
[[nodiscard]] Result<bool> StarContact(SettingsEditorHost& host, std::string_view accountID, std::string_view jid,
                                       bool on);

// Whether an enabled important person's match text occurs in the sender name or JID given
// (both lower-cased), as the alerts code decides it for a message from that sender.
bool matchesImportantPerson(const Settings& settings, std::string_view senderName, std::string_view senderJID);

// ---- automatic history unlocking in server mode ----

// The history passphrase of a server-mode Jabber user: a fixed 16-byte prefix, then the
// sign-in password. New stores are made with it, and the history routes must use these same
// functions.
std::string historyPassphrase(std::string_view password);
// Every passphrase such a user's store may have been made with, the one of new stores first:
// stores made by earlier versions took another prefix, and keep opening with it.
std::vector<std::string> historyPassphrases(std::string_view password);

// What autoHistory needs of its App and the App's history store.
class AutoHistoryHost {
public:
    virtual ~AutoHistoryHost() = default;
    // Server mode and a user who signed in with a Jabber account (not a hosted profile).
    virtual bool servesJabberUser() const = 0;
    virtual Secrets& secrets() = 0;
    struct HistoryState {
        bool configured = false;
        bool enabled = false;
        bool unlocked = false;
    };
    virtual HistoryState historyState() = 0;
    [[nodiscard]] virtual Result<void> setupHistory(std::string_view passphrase) = 0;  // without remembering
    // Unlocks with the first of the passphrases that opens the store.
    [[nodiscard]] virtual Result<void> unlockHistory(std::span<const std::string> passphrases) = 0;
    // Publishes the live event "history" with the history store's status.
    virtual void publishHistory() = 0;
};

void autoHistory(AutoHistoryHost& host);

}  // namespace velkin
