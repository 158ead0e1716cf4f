/*
 * Keeps the accounts and settings in memory and on disk as one JSON file, with passwords and keys
 * held in a separate secret store. Opening reads the file and joins it with what that store holds.
 * A change runs under the exclusive lock: note the secrets held, edit, forget those that lost
 * their value, save. Saving writes the secrets first and the stripped file last. Readers take the
 * shared lock and get copies or an immutable snapshot.
 */
#include "core/store.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/settings_json.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace velkin {

namespace {
constexpr Omit omit = Omit::whenEmpty;
}

// ---- JSON ----

void toJson(JsonWriter& w, const RoomCfg& v) {
    w.object([&] {
        w.member("jid", v.JID);
        w.member("nick", v.Nick);
        w.member("hasPassword", !v.Password.empty(), omit);  // the password itself never leaves the engine
        w.member("autoJoin", v.AutoJoin);
        w.member("notify", v.Notify);
    });
}

void toJson(JsonWriter& w, const Account& v) {
    w.object([&] {
        w.member("id", v.ID);
        w.member("label", v.Label);
        w.member("jid", v.JID);
        w.member("hasPassword", v.HasPassword);
        w.member("server", v.Server);
        w.member("security", v.Security);
        w.member("caCert", v.CACert, omit);
        w.member("trustedCerts", v.TrustedCerts, omit);
        w.member("icon", v.Icon, omit);
        w.member("omemo", v.OMEMO, omit);
        w.member("openpgp", v.OpenPGP, omit);
        w.member("resource", v.Resource);
        w.member("priority", v.Priority);
        w.member("nick", v.Nick);
        w.member("enabled", v.Enabled);
        w.member("color", v.Color);
        w.member("rooms", v.Rooms);
        w.member("blocked", v.Blocked);
    });
}

void toJson(JsonWriter& w, const Config& v) {
    w.object([&] {
        w.member("accounts", v.Accounts);
        w.member("settings", v.Settings);
    });
}

Result<void> fromJson(const JsonObjectReader& in, RoomCfg& v) {
    // password and clearPassword are accepted here although toJson writes neither: a secret can
    // come in but is reported only as hasPassword.
    return in.fields(jsonField("jid", v.JID), jsonField("nick", v.Nick), jsonField("password", v.Password),
                     jsonField("autoJoin", v.AutoJoin), jsonField("notify", v.Notify),
                     jsonField("clearPassword", v.ClearPassword));
}

Result<void> fromJson(const JsonObjectReader& in, Account& v) {
    return in.fields(jsonField("id", v.ID), jsonField("label", v.Label), jsonField("jid", v.JID),
                     jsonField("password", v.Password), jsonField("hasPassword", v.HasPassword),
                     jsonField("server", v.Server), jsonField("security", v.Security), jsonField("caCert", v.CACert),
                     jsonField("trustedCerts", v.TrustedCerts), jsonField("icon", v.Icon),
                     jsonField("omemo", v.OMEMO), jsonField("openpgp", v.OpenPGP), jsonField("resource", v.Resource),
                     jsonField("priority", v.Priority), jsonField("nick", v.Nick), jsonField("enabled", v.Enabled),
                     jsonField("color", v.Color), jsonField("rooms", v.Rooms), jsonField("blocked", v.Blocked));
}

Result<void> fromJson(const JsonObjectReader& in, Config& v) {
    return in.fields(jsonField("accounts", v.Accounts), jsonField("settings", v.Settings));
}

void keepRoomPasswords(std::vector<RoomCfg>& next, const std::vector<RoomCfg>& stored) {
    // An empty password means unchanged, so the stored one with the same JID is taken;
    // ClearPassword is the way to remove it and wins even over a new password. A room with no
    // stored match stays without one.
    for (auto& room : next) {
        if (room.ClearPassword) {
            room.Password.clear();
        } else if (room.Password.empty()) {
            auto same = std::ranges::find(stored, room.JID, &RoomCfg::JID);
            if (same != stored.end()) room.Password = same->Password;
        }
        // A one-time request, so it must not linger in the stored record.
        room.ClearPassword = false;
    }
}

// ---- opening ----

fs::path dataDir() {
    // An empty variable counts as unset. The first that is set wins: this folder as given, else a
    // subfolder of XDG_CONFIG_HOME, of HOME/.config or, with none set, of the working directory.
    if (const char* dir = std::getenv("JABBER_DATA_DIR"); dir && *dir) {
        (void)makeDirs(dir);
        return dir;
    }
    fs::path base = ".";
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = fs::path(home) / ".config";
    }
    fs::path dir = base / "Skellion";
    (void)makeDirs(dir);
    return dir;
}

Result<std::unique_ptr<Store>> OpenStore() { return OpenStoreAt(dataDir(), keychainSecrets()); }

Store::Store(fs::path path, std::shared_ptr<Secrets> secrets) : path_(std::move(path)), sec_(std::move(secrets)) {
    cfg_.Settings = defaultSettings();
}

namespace {
void moveIntoSecrets(Secrets& sec, const std::string& key, const std::string& value, const std::string& what) {
    if (auto kept = sec.Set(key, value); !kept) logf("config: couldn't move {} into the secret store: {}", what, kept.error());
}
}  // namespace

Result<std::unique_ptr<Store>> OpenStoreAt(const fs::path& folder, std::shared_ptr<Secrets> secrets) {
    (void)makeDirs(folder);  // a folder that cannot be made shows at the first write
    auto store = std::make_unique<Store>(folder / "config.json", std::move(secrets));
    auto bytes = readFile(store->path_);
    if (!bytes) {
        // A missing file is a first run and yields the defaults. Any other read error has to stop
        // here, or the next save would replace a file that was never read.
        if (bytes.error().is(ErrorCode::notFound)) return store;
        return std::unexpected(bytes.error());
    }
    if (auto decoded = decodeJson(*bytes, store->cfg_); !decoded) return std::unexpected(decoded.error());

    Secrets& sec = *store->sec_;
    Config& cfg = store->cfg_;
    for (auto& account : cfg.Accounts) {
        // an older file may still hold the password: move it into the secret store now, since
        // the next write leaves it out of the file
        if (!account.Password.empty() && sec.Get(account.ID) != account.Password) {
            moveIntoSecrets(sec, account.ID, account.Password, "the password of account " + account.ID);
        }
        account.HasPassword = !sec.Get(account.ID).empty();
        for (auto& room : account.Rooms) {
            // a password found in the file stays in memory; the next write moves it out
            if (room.Password.empty()) room.Password = sec.Get(roomPasswordSecret(account.ID, room.JID));
            room.ClearPassword = false;
        }
    }
    auto& links = cfg.Settings.Links;
    // A key still in the file wins over the secret store; the next save moves it.
    if (links.ServiceKey.empty()) links.ServiceKey = sec.Get(linkServiceSecret);
    links.ClearServiceKey = false;
    if (cfg.Settings.Actions) {
        for (auto& action : *cfg.Settings.Actions) {
            if (action.Key.empty()) action.Key = sec.Get(actionKeySecret(action.ID));
            action.ClearKey = false;
        }
    }
    if (cfg.Settings.LLM.Providers) {
        for (auto& provider : *cfg.Settings.LLM.Providers) {
            // Provider keys differ from the other settings secrets: they are moved at once and
            // wiped from memory, leaving HasKey. A key of blanks counts as none.
            std::string key(trimSpace(provider.Key));
            if (!key.empty()) moveIntoSecrets(sec, llmKeySecret(provider.ID), key, "the key of AI service " + provider.ID);
            provider.Key.clear();
            provider.ClearKey = false;
            provider.HasKey = !sec.Get(llmKeySecret(provider.ID)).empty();
        }
    }
    return store;
}

// ---- reading ----

std::vector<Account> Store::Accounts() const {
    std::shared_lock lock(mu_);
    return cfg_.Accounts;
}

std::optional<Account> Store::Account(std::string_view id) const {
    std::shared_lock lock(mu_);
    // velkin:: is needed because inside Store the plain name Account is this method.
    auto it = std::ranges::find(cfg_.Accounts, id, &velkin::Account::ID);
    if (it == cfg_.Accounts.end()) return std::nullopt;
    return *it;
}

Settings Store::Settings() const {
    std::shared_lock lock(mu_);
    return cfg_.Settings;
}

std::shared_ptr<const Settings> Store::SettingsView() const {
    std::shared_lock lock(mu_);
    // Readers holding mu_ only shared can arrive together, so viewMu_ guards building the
    // snapshot. UpdateSettings takes the two locks in the same order and drops the snapshot on a
    // change; holders of an old one keep it unchanged.
    std::lock_guard view(viewMu_);
    if (!settingsView_) settingsView_ = std::make_shared<const velkin::Settings>(cfg_.Settings);
    return settingsView_;
}

// ---- changing ----

Result<void> Store::UpsertAccount(velkin::Account account) {
    if (!validAccountID(account.ID)) return fail("invalid account id");
    return upsertAccount(std::move(account));
}

Result<void> Store::UpsertSignInAccount(velkin::Account account) {
    if (account.ID != mainSecret) return fail("invalid account id");
    return upsertAccount(std::move(account));
}

Result<void> Store::upsertAccount(velkin::Account account) {
    std::unique_lock lock(mu_);
    if (!account.Password.empty()) {
        // Done before the configuration is touched: a refusal leaves the account as it was.
        if (auto stored = sec_->Set(account.ID, account.Password); !stored) return stored;
    }
    // The caller's flag is ignored. With an empty Password, one stored earlier stays in force and
    // this comes out true.
    account.HasPassword = !sec_->Get(account.ID).empty();
    auto before = keptSecretsLocked();
    bool replaced = false;
    for (auto& existing : cfg_.Accounts) {
        if (existing.ID != account.ID) continue;
        // A copy, because existing.Rooms is still needed for its passwords and account is used
        // again if the loop goes on.
        velkin::Account next = account;
        keepRoomPasswords(next.Rooms, existing.Rooms);
        existing = std::move(next);
        replaced = true;
    }
    if (!replaced) {
        // Nothing is stored to take over; this still applies and resets ClearPassword.
        keepRoomPasswords(account.Rooms, {});
        cfg_.Accounts.push_back(std::move(account));
    }
    forgetLocked(before);
    return saveLocked();
}

Result<void> Store::DeleteAccount(std::string_view id) {
    if (!validAccountID(id)) return fail("invalid account id");
    std::unique_lock lock(mu_);
    // Must be taken before the erase, so that forgetLocked can tell which room passwords went with
    // the account.
    auto before = keptSecretsLocked();
    std::erase_if(cfg_.Accounts, [&](const velkin::Account& a) { return a.ID == id; });
    // The account's own password is not among the kept secrets, so it is deleted by hand.
    sec_->Delete(id);
    forgetLocked(before);
    return saveLocked();
}

Result<void> Store::SetSettings(velkin::Settings settings) {
    auto saved = UpdateSettings([&](velkin::Settings& s) -> Result<void> {
        s = std::move(settings);
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    return {};
}

Result<Settings> Store::UpdateSettings(const SettingsChange& change, Write when, const SettingsSaved& saved) {
    std::unique_lock lock(mu_);
    velkin::Settings next = cfg_.Settings;
    // Works on a copy, so an error from change leaves the settings untouched. Both change and
    // saved run with mu_ held and must not call back into the Store's locking methods, which would
    // deadlock.
    if (auto changed = change(next); !changed) return std::unexpected(changed.error());
    // a record from the page carries no secrets; what it leaves empty stays as stored
    keepSettingsSecrets(next, cfg_.Settings);
    // Compared after the secrets are put back, or a record that merely omits them would count as
    // changed.
    if (when == Write::ifChanged && next == cfg_.Settings) return next;
    auto before = keptSecretsLocked();
    cfg_.Settings = std::move(next);
    {
        std::lock_guard view(viewMu_);
        settingsView_.reset();
    }
    forgetLocked(before);
    if (auto written = saveLocked(); !written) return std::unexpected(written.error());
    if (saved) saved(cfg_.Settings);
    return cfg_.Settings;
}

Result<void> Store::UpdateRooms(std::string_view accountID,
                                const std::function<std::vector<RoomCfg>(std::vector<RoomCfg>)>& edit) {
    std::unique_lock lock(mu_);
    auto before = keptSecretsLocked();
    for (auto& account : cfg_.Accounts) {
        if (account.ID != accountID) continue;
        // edit receives a copy, so account.Rooms still holds the old passwords for the next line.
        // An unknown accountID edits nothing, yet the file is written.
        std::vector<RoomCfg> rooms = edit(account.Rooms);
        keepRoomPasswords(rooms, account.Rooms);
        account.Rooms = std::move(rooms);
    }
    forgetLocked(before);
    return saveLocked();
}

Result<void> Store::UpdateAccount(std::string_view accountID, const std::function<void(velkin::Account&)>& edit) {
    std::unique_lock lock(mu_);
    auto before = keptSecretsLocked();
    for (auto& account : cfg_.Accounts) {
        if (account.ID != accountID) continue;
        // Here edit works in place, so the old rooms are saved first.
        std::vector<RoomCfg> rooms = account.Rooms;
        edit(account);
        keepRoomPasswords(account.Rooms, rooms);
    }
    forgetLocked(before);
    return saveLocked();
}

// ---- kept secrets and the file ----

Store::SecretMap Store::keptSecretsLocked() const {
    SecretMap kept;
    for (const auto& account : cfg_.Accounts) {
        for (const auto& room : account.Rooms) {
            // Empty values are left out, so a missing key means no value, which forgetLocked
            // relies on.
            if (!room.Password.empty()) kept[roomPasswordSecret(account.ID, room.JID)] = room.Password;
        }
    }
    const auto& s = cfg_.Settings;
    if (!s.Links.ServiceKey.empty()) kept[std::string(linkServiceSecret)] = s.Links.ServiceKey;
    if (s.Actions) {
        for (const auto& action : *s.Actions) {
            if (!action.Key.empty()) kept[actionKeySecret(action.ID)] = action.Key;
        }
    }
    return kept;
}

// A kept secret that had a value before a change and has none after it goes from the store.
void Store::forgetLocked(const SecretMap& before) {
    // A room password changed from p1 to p2 keeps its key and is left for saveLocked to overwrite;
    // once cleared, its key is missing from after and is deleted.
    auto after = keptSecretsLocked();
    for (const auto& [key, value] : before) {
        if (!after.contains(key)) sec_->Delete(key);
    }
}

Result<void> Store::saveLocked() {
    // Secrets go first: the file is written without them, so if one cannot be stored, the save
    // stops before replacing an older file that may still hold it.
    for (const auto& [key, value] : keptSecretsLocked()) {
        if (sec_->Get(key) == value) continue;
        if (auto stored = sec_->Set(key, value); !stored) return stored;
    }
    // Stripped as a copy, since cfg_ must keep its secrets for the next keptSecretsLocked.
    Config copy = cfg_;
    for (auto& account : copy.Accounts) {
        account.Password.clear();
        // The secret store is the source of this flag; OpenStoreAt works it out again.
        account.HasPassword = false;
        for (auto& room : account.Rooms) room.Password.clear();
    }
    copy.Settings.Links.ServiceKey.clear();
    if (copy.Settings.Actions) {
        for (auto& action : *copy.Settings.Actions) action.Key.clear();
    }
    if (copy.Settings.LLM.Providers) {
        for (auto& provider : *copy.Settings.LLM.Providers) provider.Key.clear();
    }
    return replaceFile(path_, toJsonIndented(copy));
}

}  // namespace velkin
