// The record of every user preference, with its sub-records and list records, and the one
// default record. `Settings` is a plain value: a copy shares nothing with the original.
//
// Lists and maps are optional because the JSON tells a list that was never made (null, or
// left out where the field is omitted when empty) from an empty one ([]); both survive a read
// and a write. Fields are declared in the order they are written.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/retention.h"
#include "platform/time.h"

namespace velkin {

using TextList = std::optional<std::vector<std::string>>;
using TextMap = std::optional<std::map<std::string, std::string>>;

// ---- list records ----

struct RuleActions {
    bool Notify = false;
    std::string Sound;
    bool Highlight = false;
    bool Inbox = false;
    std::string Reply;
    std::string Command;
    TextList Args;
    std::string Webhook;
    bool operator==(const RuleActions&) const = default;
};

struct Rule {
    std::string ID;
    std::string Name;
    bool Enabled = false;
    std::string Pattern;
    bool Regex = false;
    bool CaseSensitive = false;
    std::string Scope;
    TextList Accounts;
    std::string Room;
    std::string From;
    bool Urgent = false;
    int64_t Cooldown = 0;
    RuleActions Actions;
    bool operator==(const Rule&) const = default;
};

struct FeedMatch {
    std::string ID;
    std::string Pattern;
    bool Regex = false;
    std::string Color;
    bool Bold = false;
    bool Surface = false;
    bool Clear = false;
    std::string Device;
    bool operator==(const FeedMatch&) const = default;
};

struct Feed {
    std::string ID;
    std::string Name;
    bool Enabled = false;
    std::string Room;
    std::string Sender;
    std::string Pattern;
    bool Regex = false;
    bool Hide = false;
    bool HideAll = false;
    std::optional<std::vector<FeedMatch>> Matches;
    bool operator==(const Feed&) const = default;
};

struct TriggerSummary {
    std::string URL;
    std::string Key;  // "key", omitted when empty
    bool operator==(const TriggerSummary&) const = default;
};

struct Trigger {
    std::string ID;
    std::string Name;
    std::string Pattern;
    std::string URL;
    bool Enabled = false;
    std::optional<TriggerSummary> Summary;  // "summary", omitted when absent
    bool HasSummary = false;                // "hasSummary", omitted when false
    bool operator==(const Trigger&) const = default;
};

struct CustomAction {
    std::string ID;
    std::string Label;
    TextList On;
    std::string Type;
    std::string URL;      // omitted when empty
    std::string Command;  // omitted when empty
    std::string To;       // omitted when empty
    std::string Script;   // omitted when empty
    TextList Args;        // omitted when empty
    // A kept secret: held here in memory, in the secret store under "action-key:" and the id,
    // never in config.json and never in what the page sees (it sees "hasKey").
    std::string Key;
    int64_t Timeout = 0;  // omitted when 0
    // Input only ("clearKey"): a settings write that leaves Key empty keeps the stored key
    // unless this asks for it to go (see keepSettingsSecrets).
    bool ClearKey = false;
    bool operator==(const CustomAction&) const = default;
};

struct VIP {
    std::string ID;
    bool Enabled = false;
    std::string Match;
    std::string Color;
    bool Notify = false;
    std::string Sound;
    bool Urgent = false;
    bool operator==(const VIP&) const = default;
};

struct Shortcut {
    std::string From;
    std::string To;
    bool On = false;
    bool operator==(const Shortcut&) const = default;
};

struct TabRef {
    std::string Account;
    std::string JID;
    std::string Kind;
    std::string Nick;  // omitted when empty
    bool operator==(const TabRef&) const = default;
};

struct Star {
    std::string ID;
    std::string Account;
    std::string JID;
    std::string ConvName;
    std::string Kind;
    std::string UID;
    std::string From;
    std::string Body;
    Time TS;
    Time Saved;
    bool operator==(const Star&) const = default;
};

struct Reminder {
    std::string ID;
    std::string Account;
    std::string JID;
    std::string ConvName;
    std::string Kind;
    std::string UID;
    std::string From;
    std::string Body;
    Time TS;
    Time Due;
    bool Fired = false;
    Time FiredAt;
    bool operator==(const Reminder&) const = default;
};

struct ContactAlert {
    std::string Method;
    std::string Sound;  // omitted when empty
    bool operator==(const ContactAlert&) const = default;
};

struct PresenceNote {
    bool Online = false;
    bool Offline = false;
    bool Away = false;
    bool Back = false;
    bool operator==(const PresenceNote&) const = default;
};

struct LLMProvider {
    std::string ID;
    std::string Label;
    std::string Kind;
    std::string Endpoint;
    std::string Model;
    // Input only: the settings check moves it to the secret store ("llm-key:" and the id) and
    // empties it; it is never written anywhere.
    std::string Key;
    bool HasKey = false;
    bool AllowRemote = false;     // omitted when false
    bool AllowEncrypted = false;  // omitted when false
    bool ClearKey = false;        // input only ("clearKey"): forget the stored key
    bool operator==(const LLMProvider&) const = default;
};

// ---- sub-records ----

struct StatusChoice {
    std::string Show = "available";
    std::string Message;
    bool operator==(const StatusChoice&) const = default;
};

struct NotifySettings {
    bool Enabled = true;
    bool Popups = true;
    bool Sounds = true;
    bool Direct = true;
    bool Mentions = true;
    std::string Sound = "Glass";
    std::string MentionSound = "Ping";
    int64_t Volume = 70;
    bool ShowPreview = true;
    bool OnlyUnfocus = true;  // "onlyUnfocused"
    std::string Via;
    bool operator==(const NotifySettings&) const = default;
};

struct AwaySettings {
    bool AutoAway = true;
    int64_t AfterMinutes = 10;
    std::string AwayMessage = "Away from keyboard";
    bool AutoReply = false;
    std::string ReplyText = "I'm away right now and will reply when I'm back.";
    bool operator==(const AwaySettings&) const = default;
};

struct SpellSettings {
    std::string Engine;
    std::string Lang;
    TextList Words;
    bool Autocorrect = false;
    bool operator==(const SpellSettings&) const = default;
};

struct LinkSettings {
    bool Enabled = false;
    std::string Proxy;
    std::string Service;
    // A kept secret like CustomAction::Key: the page sees only "hasServiceKey", and a write
    // that leaves it empty keeps it unless ClearServiceKey ("clearServiceKey") is set.
    std::string ServiceKey;
    TextList Skip;
    TextList Off;
    bool Render = false;
    std::string Size;
    // "sizeV2": set once the page has moved link cards to their new sizes; kept and sent back,
    // so the page's one-time reset of `size` to "small" runs once and not at every load.
    bool SizeV2 = false;
    bool ClearServiceKey = false;  // input only
    bool operator==(const LinkSettings&) const = default;
};

struct UpdateSettings {
    std::string URL;
    bool Manual = false;
    bool operator==(const UpdateSettings&) const = default;
};

struct MediaSettings {
    TextList Hosts;
    int64_t ExpireDays = 0;
    int64_t MaxMB = 0;  // "maxMb"
    bool operator==(const MediaSettings&) const = default;
};

struct TextShortcuts {
    bool Abbr = true;
    bool Typos = true;
    std::optional<std::map<std::string, bool>> Set;
    std::optional<std::vector<Shortcut>> Custom;
    bool operator==(const TextShortcuts&) const = default;
};

struct ProfanitySettings {
    bool On = false;
    std::string Style = "first";
    bool Reveal = true;
    TextList SkipLangs;
    TextList Allow;
    TextList Block;
    bool operator==(const ProfanitySettings&) const = default;
};

struct DigestSettings {
    bool Enabled = true;
    int64_t MinAwayHours = 3;
    int64_t WindowHours = 24;
    bool operator==(const DigestSettings&) const = default;
};

struct RetentionSettings {
    int64_t FeedHours = 24;
    int64_t InboxDays = 7;
    int64_t InboxMax = 100;
    int64_t EventDays = 0;
    bool operator==(const RetentionSettings&) const = default;
};

struct UploadSettings {
    bool Share = true;
    std::string PublicURL;  // "publicUrl"
    int64_t ExpireDays = 60;
    int64_t MaxMB = 250;  // "maxMb"
    bool operator==(const UploadSettings&) const = default;
};

struct NaggingSettings {
    bool Nag = true;
    int64_t EveryMinutes = 2;
    bool operator==(const NaggingSettings&) const = default;
};

struct PrivacySettings {
    bool SendTyping = true;
    bool ShowTyping = true;
    bool Carbons = true;
    bool SendDelivered = true;
    bool SendRead = true;
    bool operator==(const PrivacySettings&) const = default;
};

struct LLMSettings {
    std::string Endpoint;
    std::string Model;
    std::optional<std::vector<LLMProvider>> Providers;  // omitted when empty
    std::string Active;                                 // omitted when empty
    std::string Suggest;
    std::string SuggestStyle;
    std::string Persona;  // omitted when empty
    bool operator==(const LLMSettings&) const = default;
};

// ---- the record ----
// Defaults here are those of a zero record; defaultSettings() adds the lists and maps that
// start out made.
struct Settings {
    std::string Theme = "system";
    std::string Palette;
    StatusChoice Status;
    TextList Presets;
    NotifySettings Notify;
    AwaySettings Away;
    std::optional<std::vector<Rule>> Rules;
    std::optional<std::vector<Feed>> Feeds;
    std::optional<std::vector<Trigger>> Triggers;
    SpellSettings Spell;
    bool Lookups = false;
    TextList Detectors;
    std::optional<std::vector<CustomAction>> Actions;
    std::string ChatStyle;           // omitted when empty
    std::string RoomChatStyle;       // omitted when empty
    bool ChatColors = false;         // omitted when false
    bool RoomChatColors = false;     // omitted when false
    bool HolidayLogosOff = false;    // omitted when false
    bool HideOffline = false;        // omitted when false
    TextList GroupOrder;             // omitted when empty
    TextList ChatGroupOrder;         // omitted when empty
    bool DockContacts = false;       // omitted when false
    bool VerticalChats = false;      // omitted when false
    std::string ContactSort;         // omitted when empty
    bool ContactSortDescending = false;  // omitted when false
    std::optional<std::map<std::string, ContactAlert>> ContactAlerts;  // omitted when empty
    TextMap Encryption;                                                // omitted when empty
    std::optional<std::map<std::string, PresenceNote>> PresenceNotes;  // omitted when empty
    TextList Bots;
    bool BotsSkipHistory = false;
    TextList BotsNoSummary;  // omitted when empty
    bool BotsSilent = false;
    LinkSettings Links;
    UpdateSettings Update;
    MediaSettings Media;
    std::optional<bool> CollapseBursts;  // omitted when absent; absent means on
    TextList MarkdownSenders;
    bool AutoFormat = true;
    bool Emoji = true;
    TextMap HistoryKeep;
    std::string HistoryKeepDefault;
    std::string Language;
    TextShortcuts Shortcuts;
    ProfanitySettings Profanity;
    TextMap Aliases;
    DigestSettings Digest;
    std::optional<std::vector<VIP>> VIPs;
    RetentionSettings Retention;
    UploadSettings Uploads;
    NaggingSettings Nagging;
    PrivacySettings Privacy;
    TextList Pins;
    std::optional<std::vector<TabRef>> Tabs;
    std::optional<std::vector<Star>> Stars;
    std::optional<std::vector<Reminder>> Reminders;
    LLMSettings LLM;

    bool operator==(const Settings&) const = default;

    // Whether the JID, lower-cased, or its bare part is listed in "bots" ("botsNoSummary").
    bool isBot(std::string_view jid) const;
    bool noSummary(std::string_view jid) const;
};

Settings defaultSettings();

// The colours a feed match, an important person and a favourite may have.
inline constexpr std::string_view colorSet[] = {"green", "red", "amber", "sky", "violet", "pink", "gray"};
bool isColor(std::string_view name);

// ---- kept secrets across a settings write ----

// A record that comes from the page carries no secrets (views show only "has a key" flags).
// Before it replaces `stored`, this puts back every kept secret the incoming record leaves
// empty: the preview service key and each custom action's key (matched by action id),
// unless its clear flag asks for it to go. The clear flags are reset: they are not stored.
void keepSettingsSecrets(Settings& incoming, const Settings& stored);

}  // namespace velkin
