// The settings file: every account (without any password) and all settings, for moving a
// setup to another installation; and the re-keying an import needs there, where the same
// accounts have other ids.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/store.h"
#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/time.h"

namespace velkin {

struct SettingsExport {
    std::int64_t Version = 0;  // 1; a file without one is no export
    Time Exported;
    std::vector<Account> Accounts;
    velkin::Settings Settings;
};
void toJson(JsonWriter& w, const SettingsExport& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, SettingsExport& v);

// What an import did: accounts it created, and the sizes of some lists as saved.
struct ImportCounts {
    std::int64_t AccountsAdded = 0;
    std::int64_t Rules = 0;
    std::int64_t Feeds = 0;
    std::int64_t VIPs = 0;
    std::int64_t Aliases = 0;
    std::int64_t Pins = 0;
    std::int64_t RulesOff = 0;  // imported rules switched off for running a program or calling out
    bool operator==(const ImportCounts&) const = default;
};
void toJson(JsonWriter& w, const ImportCounts& v);

inline constexpr std::string_view notAnExportText = "this doesn't look like a Velkin settings export";

// The file as the store holds things now, with every secret taken out: account and room
// passwords, the link service key, custom action keys and AI service keys.
SettingsExport makeSettingsExport(const std::vector<Account>& accounts, velkin::Settings settings, const Time& now);

// Exported account id -> this installation's id.
using AccountIDMap = std::map<std::string, std::string, std::less<>>;

// Puts every setting that names an account under the mapped id and drops those of accounts
// without one: pins, contact alerts, per-chat encryption modes, keep periods and presence
// notes (keys "account|rest"), saved messages and reminders (their account), and each rule's
// account list.
void rekeySettings(velkin::Settings& settings, const AccountIDMap& ids);

}  // namespace velkin
