// The JSON form of Settings and its records, the same in config.json, in live events, in the
// snapshot and in the settings routes. Kept secrets are never written: in their place the
// page sees "hasServiceKey" and a custom action's "hasKey" (left out when false); AI services
// keep their own "hasKey". Reading accepts the secrets as input, and the clear flags
// "clearServiceKey" and "clearKey" that ask for a stored secret to go.
#pragma once
#include "core/settings.h"
#include "platform/json.h"
#include "platform/json_read.h"

namespace velkin {

// Each overload writes one complete object, so it belongs where a JSON value is expected, not
// among the members of an open object.
void toJson(JsonWriter& w, const RuleActions& v);
void toJson(JsonWriter& w, const Rule& v);
void toJson(JsonWriter& w, const FeedMatch& v);
void toJson(JsonWriter& w, const Feed& v);
void toJson(JsonWriter& w, const TriggerSummary& v);
void toJson(JsonWriter& w, const Trigger& v);
// Turns the stored key into a flag, so this output can't rebuild the whole record.
void toJson(JsonWriter& w, const CustomAction& v);
void toJson(JsonWriter& w, const VIP& v);
void toJson(JsonWriter& w, const Shortcut& v);
void toJson(JsonWriter& w, const TabRef& v);
// Shares its first nine members with Reminder through one template, so a change to them shows in
// both.
void toJson(JsonWriter& w, const Star& v);
void toJson(JsonWriter& w, const Reminder& v);
void toJson(JsonWriter& w, const ContactAlert& v);
void toJson(JsonWriter& w, const PresenceNote& v);
// Reports HasKey as stored, without looking at Key.
void toJson(JsonWriter& w, const LLMProvider& v);
void toJson(JsonWriter& w, const StatusChoice& v);
void toJson(JsonWriter& w, const NotifySettings& v);
void toJson(JsonWriter& w, const AwaySettings& v);
void toJson(JsonWriter& w, const SpellSettings& v);
// Works the service key flag out from the key at each write.
void toJson(JsonWriter& w, const LinkSettings& v);
void toJson(JsonWriter& w, const UpdateSettings& v);
void toJson(JsonWriter& w, const MediaSettings& v);
void toJson(JsonWriter& w, const TextShortcuts& v);
void toJson(JsonWriter& w, const ProfanitySettings& v);
void toJson(JsonWriter& w, const DigestSettings& v);
void toJson(JsonWriter& w, const RetentionSettings& v);
void toJson(JsonWriter& w, const UploadSettings& v);
void toJson(JsonWriter& w, const NaggingSettings& v);
void toJson(JsonWriter& w, const PrivacySettings& v);
void toJson(JsonWriter& w, const LLMSettings& v);
// Reaches the overloads above for nested records. The settings export uses it too, for its
// "settings" member, so a change of form here also changes exported files.
void toJson(JsonWriter& w, const Settings& v);

// Readers change the record in place and report failure only through the Result, hence nodiscard:
// ignoring it would pass a failed read off as a good one.
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, RuleActions& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Rule& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, FeedMatch& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Feed& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, TriggerSummary& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Trigger& v);
// Fills ClearKey but doesn't act on it; the caller has to.
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, CustomAction& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, VIP& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Shortcut& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, TabRef& v);
// Takes the account id as written in the input, so imported stars still need rekeySettings.
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Star& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Reminder& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, ContactAlert& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, PresenceNote& v);
// Key, HasKey and ClearKey are filled independently, and the caller has to bring them into line.
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, LLMProvider& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, StatusChoice& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, NotifySettings& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, AwaySettings& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, SpellSettings& v);
// Leaves ServiceKey alone when the input has none, so an absent key doesn't mean removal;
// ClearServiceKey is there for that.
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, LinkSettings& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, UpdateSettings& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, MediaSettings& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, TextShortcuts& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, ProfanitySettings& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, DigestSettings& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, RetentionSettings& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, UploadSettings& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, NaggingSettings& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, PrivacySettings& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, LLMSettings& v);
// Pass the current settings to apply a partial change, or a new record to read a complete file.
// Account ids are not translated, so for an import rekeySettings comes after this.
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Settings& v);

}  // namespace velkin
