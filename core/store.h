// The configuration store of one user: the XMPP accounts and every preference, kept in
// config.json of the user's data folder, with passwords and keys in a separate secret store.
// Readers get copies; every change rewrites the whole file at once (config.json.tmp, rename).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/secrets.h"
#include "core/settings.h"
#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/result.h"

namespace velkin {

namespace fs = std::filesystem;

// One saved room of an account.
struct RoomCfg {
    std::string JID;
    std::string Nick;
    // A kept secret: in memory here, in the secret store under "room-password:", the account id,
    // "|" and the room JID; never in config.json nor in what the page sees ("hasPassword").
    std::string Password;
    bool AutoJoin = false;
    std::string Notify;
    // Input only ("clearPassword"): a write whose Password is empty keeps the stored password
    // unless this asks for it to go.
    bool ClearPassword = false;
    bool operator==(const RoomCfg&) const = default;
};

// One configured XMPP account.
struct Account {
    std::string ID;
    std::string Label;
    std::string JID;
    std::string Password;      // input only: goes to the secret store under the id, never written
    bool HasPassword = false;  // the secret store holds a password for the id; written as false
    std::string Server;
    std::string Security;
    std::string CACert;                     // omitted when empty
    std::vector<std::string> TrustedCerts;  // omitted when empty
    std::string Icon;                       // omitted when empty
    bool OMEMO = false;                     // omitted when false
    bool OpenPGP = false;                   // omitted when false
    std::string Resource;
    int64_t Priority = 0;
    std::string Nick;
    bool Enabled = false;
    std::string Color;
    std::vector<RoomCfg> Rooms;  // always written as a list
    TextList Blocked;
    bool operator==(const Account&) const = default;
};

// The content of config.json.
struct Config {
    std::vector<Account> Accounts;  // always written as a list
    velkin::Settings Settings;
};

void toJson(JsonWriter& w, const RoomCfg& v);
void toJson(JsonWriter& w, const Account& v);
void toJson(JsonWriter& w, const Config& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, RoomCfg& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Account& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Config& v);

// Puts back the stored password of every room in `next` whose password is empty, unless its
// ClearPassword asks for it to go; rooms are matched by JID. The clear flags are reset.
void keepRoomPasswords(std::vector<RoomCfg>& next, const std::vector<RoomCfg>& stored);

// Whether a settings change is written when it changed nothing.
enum class Write { always, ifChanged };

class Store {
public:
    // A change to the settings, made on a copy of the stored record under the store's write
    // lock. It must not call the Store. An error leaves the stored record as it was.
    using SettingsChange = std::function<Result<void>(velkin::Settings& settings)>;
    // Called with the saved record while the write lock is still held, so that events about
    // successive saves go out in the order of the saves. Publishing is allowed here (the hub's
    // lock is a leaf); nothing else that takes a lock is.
    using SettingsSaved = std::function<void(const velkin::Settings& saved)>;

    Store(fs::path path, std::shared_ptr<Secrets> secrets);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::vector<velkin::Account> Accounts() const;
    std::optional<velkin::Account> Account(std::string_view id) const;
    // Stores the password (when given) in the secret store, then replaces every account with
    // the same id, or appends the account. The id must pass validAccountID.
    [[nodiscard]] Result<void> UpsertAccount(velkin::Account account);
    // The account a server-mode Jabber user signs in with: its id is "main", a name callers
    // may not give, since its password is the secret "main" the history key comes from.
    [[nodiscard]] Result<void> UpsertSignInAccount(velkin::Account account);
    [[nodiscard]] Result<void> DeleteAccount(std::string_view id);

    velkin::Settings Settings() const;
    // The settings as they are now, shared and never changed: a later change makes a new one.
    // For the roads that read a setting or two per message, where a copy of the whole record
    // each time would cost more than the work itself.
    std::shared_ptr<const velkin::Settings> SettingsView() const;
    [[nodiscard]] Result<void> SetSettings(velkin::Settings settings);
    // Every read-change-write of the settings goes through here, so two changes never
    // overwrite each other. Returns the record as saved (or as kept, when Write::ifChanged
    // found nothing to write). A failed save keeps the change in memory and returns the error.
    [[nodiscard]] Result<velkin::Settings> UpdateSettings(const SettingsChange& change, Write when = Write::always,
                                                          const SettingsSaved& saved = {});

    // The edit runs under the write lock and must not call the Store.
    [[nodiscard]] Result<void> UpdateRooms(std::string_view accountID,
                                           const std::function<std::vector<RoomCfg>(std::vector<RoomCfg>)>& edit);
    [[nodiscard]] Result<void> UpdateAccount(std::string_view accountID,
                                             const std::function<void(velkin::Account&)>& edit);

    Secrets& secrets() const { return *sec_; }
    const fs::path& path() const { return path_; }

private:
    friend Result<std::unique_ptr<Store>> OpenStoreAt(const fs::path& folder, std::shared_ptr<Secrets> secrets);
    [[nodiscard]] Result<void> upsertAccount(velkin::Account account);

    using SecretMap = std::map<std::string, std::string>;
    SecretMap keptSecretsLocked() const;
    void forgetLocked(const SecretMap& before);
    [[nodiscard]] Result<void> saveLocked();

    mutable std::shared_mutex mu_;
    fs::path path_;
    Config cfg_;
    // [viewMu_] the shared copy SettingsView hands out, made at its first call after a change;
    // viewMu_ is taken under mu_ (shared or unique), never the other way round.
    mutable std::mutex viewMu_;
    mutable std::shared_ptr<const velkin::Settings> settingsView_;
    std::shared_ptr<Secrets> sec_;
};

// The data folder: $JABBER_DATA_DIR when set, else the user's configuration folder and
// "Skellion" in it; made (mode 0700) when missing.
fs::path dataDir();

// The desktop store: the data folder and the system keychain.
[[nodiscard]] Result<std::unique_ptr<Store>> OpenStore();

// Opens (never creates) folder/config.json. A missing file gives the defaults and writes
// nothing; a file that cannot be read or decoded is an error.
[[nodiscard]] Result<std::unique_ptr<Store>> OpenStoreAt(const fs::path& folder, std::shared_ptr<Secrets> secrets);

}  // namespace velkin
