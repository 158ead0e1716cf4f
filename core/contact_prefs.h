// Preferences for single contacts kept in the settings: how a contact's messages alert the
// user, a favourite colour (which makes the contact an important person), and which presence
// changes of a contact become lines in its chat.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/settings_editors.h"
#include "platform/result.h"

namespace velkin {

// The JID trimmed, cut at its first "/" and lower-cased, when that is a contact address
// (see isContactAddress).
std::optional<std::string> contactKey(std::string_view jid);

// Method "silent", "popup" or "sound" (with a sound name); empty or "default" removes the
// contact's entry. Runs the whole settings check, so any of its messages may come back.
[[nodiscard]] Result<void> SetContactAlert(SettingsEditorHost& host, std::string_view accountID, std::string_view jid,
                                           std::string_view method, std::string_view sound);
// Not tied to an account: the important-person entry matches the contact on every account.
[[nodiscard]] Result<void> SetFavoriteColor(SettingsEditorHost& host, std::string_view jid, std::string_view color);
[[nodiscard]] Result<void> SetPresenceNote(SettingsEditorHost& host, std::string_view accountID, std::string_view jid,
                                           const PresenceNote& note);

// Names a contact's presence change for the presence notes: "offline", "online", "away",
// "back" or empty text, from its old and new show values.
std::string_view presenceKind(std::string_view oldShow, std::string_view newShow);

}  // namespace velkin
