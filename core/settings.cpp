/*
 * Builds the default record, answers lookups in the bot and colour lists, and carries stored
 * secrets into a record that is about to replace the stored one.
 */
#include "core/settings.h"

#include <algorithm>

#include "platform/utf8.h"

namespace velkin {

namespace {

bool listedAs(const TextList& list, std::string_view jid) {
    if (!list) return false;
    std::string lower = toLower(jid);
    std::string_view bare = std::string_view(lower).substr(0, lower.find('/'));
    return std::ranges::any_of(*list, [&](const std::string& entry) { return entry == lower || entry == bare; });
}

}  // namespace

Settings defaultSettings() {
    Settings s;
    s.Presets = std::vector<std::string>{"In a meeting", "Out to lunch", "Heads down \u2014 back soon", "On vacation"};
    s.Rules.emplace();
    s.Feeds.emplace();
    s.MarkdownSenders.emplace();
    s.VIPs.emplace();
    s.Pins.emplace();
    s.Tabs.emplace();
    s.Stars.emplace();
    s.Reminders.emplace();
    s.Shortcuts.Custom.emplace();
    s.Shortcuts.Set.emplace();
    s.Profanity.SkipLangs.emplace();
    s.Profanity.Allow.emplace();
    s.Profanity.Block.emplace();
    s.HistoryKeep.emplace();
    s.Aliases.emplace();
    return s;
}

bool Settings::isBot(std::string_view jid) const { return listedAs(Bots, jid); }

bool Settings::noSummary(std::string_view jid) const { return listedAs(BotsNoSummary, jid); }

bool isColor(std::string_view name) { return std::ranges::find(colorSet, name) != std::end(colorSet); }

// A clear flag wins over a key sent along with it.
void keepSettingsSecrets(Settings& incoming, const Settings& stored) {
    if (incoming.Links.ClearServiceKey) {
        incoming.Links.ServiceKey.clear();
    } else if (incoming.Links.ServiceKey.empty()) {
        incoming.Links.ServiceKey = stored.Links.ServiceKey;
    }
    incoming.Links.ClearServiceKey = false;
    if (!incoming.Actions) return;
    for (auto& action : *incoming.Actions) {
        if (action.ClearKey) {
            action.Key.clear();
        } else if (action.Key.empty() && stored.Actions && !action.ID.empty()) {
            // Matching by id lets a renamed or reordered action keep its key. An action without an
            // id is left out above, since it could otherwise pick up the key of another one
            // without an id.
            auto same = std::ranges::find(*stored.Actions, action.ID, &CustomAction::ID);
            if (same != stored.Actions->end()) action.Key = same->Key;
        }
        action.ClearKey = false;
    }
}

}  // namespace velkin
