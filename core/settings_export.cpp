/*
 * Builds the settings file from the store's accounts and settings, and fits settings read from
 * such a file to the local accounts. makeSettingsExport fills a stripped record, toJson writes it
 * and fromJson reads it back, with the Settings member going through the overloads in
 * settings_json. On import the id map must be complete before rekeySettings runs, because entries
 * whose account has no mapping are dropped.
 */
#include "core/settings_export.h"

#include "core/settings_json.h"

namespace velkin {

void toJson(JsonWriter& w, const SettingsExport& v) {
    w.object([&] {
        w.member("version", v.Version);
        w.member("exported", v.Exported);
        w.member("accounts", v.Accounts);
        w.member("settings", v.Settings);
    });
}

Result<void> fromJson(const JsonObjectReader& in, SettingsExport& v) {
    return in.fields(jsonField("version", v.Version), jsonField("exported", v.Exported),
                     jsonField("accounts", v.Accounts), jsonField("settings", v.Settings));
}

void toJson(JsonWriter& w, const ImportCounts& v) {
    w.object([&] {
        w.member("accountsAdded", v.AccountsAdded);
        w.member("rules", v.Rules);
        w.member("feeds", v.Feeds);
        w.member("vips", v.VIPs);
        w.member("aliases", v.Aliases);
        w.member("pins", v.Pins);
        w.member("rulesOff", v.RulesOff);
    });
}

SettingsExport makeSettingsExport(const std::vector<Account>& accounts, velkin::Settings settings, const Time& now) {
    SettingsExport out;
    out.Version = 1;
    out.Exported = now.utc();
    // This is a copy, so the clearing below leaves the caller's accounts as they are.
    out.Accounts = accounts;
    for (auto& account : out.Accounts) {
        account.Password.clear();
        // Goes with the cleared password, or the record would claim one it doesn't hold.
        account.HasPassword = false;
        for (auto& room : account.Rooms) room.Password.clear();
    }
    // The JSON form never writes these either; the record itself carries none, so no later
    // writer can let one slip out.
    settings.Links.ServiceKey.clear();
    if (settings.Actions) {
        for (auto& action : *settings.Actions) action.Key.clear();
    }
    if (settings.LLM.Providers) {
        for (auto& provider : *settings.LLM.Providers) provider.Key.clear();
    }
    out.Settings = std::move(settings);
    return out;
}

namespace {

// "account|rest" with the account mapped, or none. The account part must not be empty.
std::optional<std::string> rekey(std::string_view key, const AccountIDMap& ids) {
    auto bar = key.find('|');
    if (bar == std::string_view::npos || bar == 0) return std::nullopt;
    auto mapped = ids.find(key.substr(0, bar));
    if (mapped == ids.end()) return std::nullopt;
    // The bar stays in the tail: with a1 mapped to b7, "a1|x|y" splits at the first bar and
    // becomes "b7|x|y".
    return mapped->second + std::string(key.substr(bar));
}

template <class Map>
void rekeyMap(std::optional<Map>& map, const AccountIDMap& ids) {
    if (!map) return;
    Map next;
    for (auto& [key, value] : *map) {
        // If two exported accounts map to one local id, their entries can meet under one key, and
        // the one visited later wins.
        if (auto local = rekey(key, ids)) next[*local] = std::move(value);
    }
    *map = std::move(next);
}

template <class Record>
void rekeyAccountField(std::optional<std::vector<Record>>& list, const AccountIDMap& ids) {
    if (!list) return;
    std::vector<Record> next;
    for (auto& entry : *list) {
        auto mapped = ids.find(entry.Account);
        if (mapped == ids.end()) continue;
        entry.Account = mapped->second;
        next.push_back(std::move(entry));
    }
    *list = std::move(next);
}

}  // namespace

// Not repeatable: once a1 has become b7, a second run looks up b7 and drops the entry unless the
// map has that id too.
void rekeySettings(velkin::Settings& s, const AccountIDMap& ids) {
    if (s.Pins) {
        std::vector<std::string> next;
        for (const auto& pin : *s.Pins) {
            if (auto local = rekey(pin, ids)) next.push_back(std::move(*local));
        }
        *s.Pins = std::move(next);
    }
    rekeyMap(s.ContactAlerts, ids);
    rekeyMap(s.Encryption, ids);
    rekeyMap(s.HistoryKeep, ids);
    rekeyMap(s.PresenceNotes, ids);
    rekeyAccountField(s.Stars, ids);
    rekeyAccountField(s.Reminders, ids);
    if (s.Rules) {
        for (auto& rule : *s.Rules) {
            // An unset list stays unset; only a rule that names accounts has ids to translate.
            if (!rule.Accounts) continue;
            std::vector<std::string> next;
            for (const auto& id : *rule.Accounts) {
                if (auto mapped = ids.find(id); mapped != ids.end()) next.push_back(mapped->second);
            }
            *rule.Accounts = std::move(next);
        }
    }
}

}  // namespace velkin
