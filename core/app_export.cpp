// Transcripts, the backup archive and the settings file, over the App's connections, history
// and store.
#include <algorithm>
#include <unordered_map>

#include "accounts/conn.h"
#include "core/app.h"
#include "core/settings_check.h"
#include "platform/id.h"
#include "platform/utf8.h"

namespace velkin {

Result<Transcript> App::transcript(std::string_view accountID, std::string_view jid) {
    auto appConn = conn(accountID);
    if (!appConn) return fail("unknown account");
    auto* connection = dynamic_cast<Conn*>(appConn.get());
    // the same key every chat is kept under, whatever letter case the page sent
    std::optional<Conv> conv = connection ? connection->conversations().copy(convKey(jid)) : std::nullopt;
    if (!conv) return fail("no such conversation");
    Transcript out;
    out.name = conv->Name.empty() ? conv->JID : conv->Name;
    out.kind = std::string(kindName(conv->Kind));
    out.msgs = mergeTranscript(msgVector(conv->Msgs), hist->All(std::string(accountID), conv->JID));
    return out;
}

Result<BackupArchive> App::backupZip() {
    return buildBackup(dirPath, clock().now(), [this](const std::function<void()>& work) { hist->whileStill(work); });
}

SettingsExport App::exportSettings() {
    return makeSettingsExport(store().Accounts(), store().Settings(), clock().now());
}

Result<ImportCounts> App::importSettings(bool addAccounts, const SettingsExport& file) {
    if (file.Version != 1) return fail(std::string(notAnExportText));

    // What is kept of this installation whatever the file says.
    auto assemble = [&file](Settings& next, const Settings& current) {
        next = file.Settings;
        // A shared rule file must not start programs or send chat text out on its own: rules
        // that would come in switched off, for the user to look at first.
        if (next.Rules) {
            for (Rule& rule : *next.Rules)
                if (!rule.Actions.Command.empty() || !rule.Actions.Webhook.empty()) rule.Enabled = false;
        }
        next.LLM.Providers = current.LLM.Providers;
        next.LLM.Active = current.LLM.Active;
    };
    {
        // The verdict before anything changes: a refused file creates no account.
        const Settings current = store().Settings();
        Settings next;
        assemble(next, current);
        if (auto checked = normalizeSettings(*this, next, current); !checked) return std::unexpected(checked.error());
    }

    ImportCounts counts;
    AccountIDMap ids;
    std::unordered_map<std::string, std::string> byJID;
    // Both sides lower-cased: an account stored as "Carol@Example.org" is the same account
    // when its own export comes back.
    for (const auto& local : store().Accounts()) byJID.emplace(toLower(local.JID), local.ID);
    for (const auto& exported : file.Accounts) {
        std::string jid = toLower(exported.JID);
        if (auto local = byJID.find(jid); local != byJID.end()) {
            ids[exported.ID] = local->second;
            continue;
        }
        if (!addAccounts || !isContactAddress(jid)) continue;
        Account account = exported;
        account.ID = newID();
        account.JID = jid;
        account.Password.clear();
        account.HasPassword = false;
        account.Enabled = false;
        for (auto& room : account.Rooms) room.Password.clear();
        if (auto stored = store().UpsertAccount(account); !stored) return std::unexpected(stored.error());
        ApplyAccount(account);
        ids[exported.ID] = account.ID;
        // a second entry of the same address in the file maps onto this one
        byJID.emplace(jid, account.ID);
        ++counts.AccountsAdded;
    }

    auto saved = store().UpdateSettings(
        [&](Settings& s) -> Result<void> {
            const Settings current = s;
            Settings next;
            assemble(next, current);
            if (auto checked = normalizeSettings(*this, next, current); !checked) return checked;
            next.Status = current.Status;
            next.Tabs = current.Tabs;
            rekeySettings(next, ids);
            s = std::move(next);
            return {};
        },
        Write::always, [this](const Settings& record) { publishSettings(record); });
    if (!saved) return std::unexpected(saved.error());

    const Settings& s = *saved;
    counts.Rules = s.Rules ? std::int64_t(s.Rules->size()) : 0;
    counts.Feeds = s.Feeds ? std::int64_t(s.Feeds->size()) : 0;
    counts.VIPs = s.VIPs ? std::int64_t(s.VIPs->size()) : 0;
    counts.Aliases = s.Aliases ? std::int64_t(s.Aliases->size()) : 0;
    counts.Pins = s.Pins ? std::int64_t(s.Pins->size()) : 0;
    if (file.Settings.Rules) {
        for (const Rule& rule : *file.Settings.Rules)
            counts.RulesOff += rule.Enabled && (!rule.Actions.Command.empty() || !rule.Actions.Webhook.empty());
    }
    return counts;
}

}  // namespace velkin
