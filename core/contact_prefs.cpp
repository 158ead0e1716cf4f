#include "core/contact_prefs.h"

#include <algorithm>

#include "platform/id.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

// Publishing is handed to the store as a callback on the saved settings. An error from the edit or
// the save comes back to the caller.
Result<void> publishChange(SettingsEditorHost& host, const Store::SettingsChange& change) {
    auto saved = host.store().UpdateSettings(change, Write::always,
                                             [&](const Settings& s) { host.publishSettings(s); });
    if (!saved) return std::unexpected(saved.error());
    return {};
}

bool isAwayShow(std::string_view show) { return show == "away" || show == "xa" || show == "dnd"; }

}  // namespace

std::optional<std::string> contactKey(std::string_view jid) {
    std::string_view bare = trimSpace(jid);
    std::string key = toLower(bare.substr(0, bare.find('/')));
    if (!isContactAddress(key)) return std::nullopt;
    return key;
}

Result<void> SetContactAlert(SettingsEditorHost& host, std::string_view accountID, std::string_view jid,
                             std::string_view method, std::string_view sound) {
    if (!host.store().Account(accountID)) return fail("unknown account");
    auto key = contactKey(jid);
    if (!key) return fail("invalid contact address");
    std::string entry = std::string(accountID) + "|" + *key;
    return publishChange(host, [&](Settings& s) -> Result<void> {
        // Taken before the edit, so that normalizeSettings has the earlier settings to set against
        // the new ones.
        const Settings stored = s;
        if (!s.ContactAlerts) s.ContactAlerts.emplace();
        if (method.empty() || method == "default") {
            // The default is stored as no entry at all; erasing one that does not exist is
            // harmless.
            s.ContactAlerts->erase(entry);
        } else {
            (*s.ContactAlerts)[entry] = ContactAlert{std::string(method), std::string(sound)};
        }
        return normalizeSettings(host, s, stored);
    });
}

Result<void> SetFavoriteColor(SettingsEditorHost& host, std::string_view jid, std::string_view color) {
    if (!isColor(color)) return fail("unknown favorite color");
    auto key = contactKey(jid);
    if (!key) return fail("invalid contact address");
    auto saved = publishChange(host, [&](Settings& s) -> Result<void> {
        std::vector<VIP> people = s.VIPs.value_or(std::vector<VIP>{});
        auto matches = [&](const VIP& vip) { return equalFold(trimSpace(vip.Match), *key); };
        bool matched = false;
        // Updates all entries that match, but only the first of them moves to the front below.
        for (auto& vip : people) {
            if (!matches(vip)) continue;
            vip.Color = color;
            vip.Enabled = true;
            matched = true;
        }
        if (!matched) people.push_back({newID(), true, *key, std::string(color), true, "", false});
        auto first = std::ranges::find_if(people, matches);
        // There is a match by now, because one was added if none was found. The others keep their
        // order: A, B, C with C chosen becomes C, A, B.
        std::rotate(people.begin(), first, first + 1);
        s.VIPs = std::move(people);
        return {};
    });
    if (!saved) return saved;
    // Reached only once the color is saved, so names are not refreshed from a change that failed.
    host.refreshNames();
    return {};
}

Result<void> SetPresenceNote(SettingsEditorHost& host, std::string_view accountID, std::string_view jid,
                             const PresenceNote& note) {
    if (!host.store().Account(accountID)) return fail("unknown account");
    auto key = contactKey(jid);
    if (!key) return fail("invalid contact address");
    std::string entry = std::string(accountID) + "|" + *key;
    return publishChange(host, [&](Settings& s) -> Result<void> {
        if (!s.PresenceNotes) s.PresenceNotes.emplace();
        if (note.Online || note.Offline || note.Away || note.Back) {
            (*s.PresenceNotes)[entry] = note;
        } else {
            // A note with nothing switched on is removed, not stored as an empty one.
            s.PresenceNotes->erase(entry);
        }
        return {};
    });
}

// The order of the checks decides: offline to away is \"online\", since leaving offline comes
// first. Available to dnd is \"away\", as is away to xa, and dnd to available is \"back\". An
// empty result means there is nothing to tell.
std::string_view presenceKind(std::string_view oldShow, std::string_view newShow) {
    if (oldShow == newShow) return "";
    if (newShow == "offline") return "offline";
    if (oldShow == "offline") return "online";
    if (isAwayShow(newShow)) return "away";
    if (newShow == "available" && isAwayShow(oldShow)) return "back";
    return "";
}

}  // namespace velkin
