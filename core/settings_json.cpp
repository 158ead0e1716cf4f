/*
 * Turns Settings and the records inside it into JSON and back, with one toJson and one fromJson
 * for each type. A writer opens an object and hands its members to the JsonWriter, and nested
 * records go through their own overloads, so writing Settings walks the whole tree. A reader pairs
 * each key with the member it fills and returns the Result to its caller. The two halves share
 * only the key names, spelled out by hand on both sides, so a new member needs an entry in each.
 * They differ for kept secrets, where writers give a flag and readers take the secret.
 */
#include "core/settings_json.h"

namespace velkin {

namespace {
// Members written with this leave no key behind when they hold nothing. A reader keeps its old
// value for an absent key, so an emptied member comes back empty only in a record that started out
// empty: reading over a TabRef whose Nick is "bob" keeps "bob".
constexpr Omit omit = Omit::whenEmpty;
}

// ---- writing: members in declaration order ----

void toJson(JsonWriter& w, const RuleActions& v) {
    // These eight keys are the same eight that the RuleActions reader takes, so the record
    // survives a round trip. Nothing here checks whether the members fit together, such as args
    // without a command.
    w.object([&] {
        w.member("notify", v.Notify);
        w.member("sound", v.Sound);
        w.member("highlight", v.Highlight);
        w.member("inbox", v.Inbox);
        w.member("reply", v.Reply);
        w.member("command", v.Command);
        w.member("args", v.Args);
        w.member("webhook", v.Webhook);
    });
}

void toJson(JsonWriter& w, const Rule& v) {
    w.object([&] {
        w.member("id", v.ID);
        w.member("name", v.Name);
        w.member("enabled", v.Enabled);
        w.member("pattern", v.Pattern);
        w.member("regex", v.Regex);
        w.member("caseSensitive", v.CaseSensitive);
        w.member("scope", v.Scope);
        // Holds account ids, which differ between installations. After an import rekeySettings
        // replaces them, leaving out those it can't map.
        w.member("accounts", v.Accounts);
        w.member("room", v.Room);
        w.member("from", v.From);
        w.member("urgent", v.Urgent);
        w.member("cooldown", v.Cooldown);
        // Becomes an object inside the rule, so its "sound" or "command" can't clash with keys of
        // the rule itself.
        w.member("actions", v.Actions);
    });
}

// A match carries its own pattern and regex flag, separate from the pair of the same name in Feed.
void toJson(JsonWriter& w, const FeedMatch& v) {
    w.object([&] {
        w.member("id", v.ID);
        w.member("pattern", v.Pattern);
        w.member("regex", v.Regex);
        w.member("color", v.Color);
        w.member("bold", v.Bold);
        w.member("surface", v.Surface);
        w.member("clear", v.Clear);
        w.member("device", v.Device);
    });
}

void toJson(JsonWriter& w, const Feed& v) {
    w.object([&] {
        w.member("id", v.ID);
        w.member("name", v.Name);
        w.member("enabled", v.Enabled);
        w.member("room", v.Room);
        w.member("sender", v.Sender);
        w.member("pattern", v.Pattern);
        w.member("regex", v.Regex);
        w.member("hide", v.Hide);
        w.member("hideAll", v.HideAll);
        // Nested one level down, which keeps the "id", "pattern" and "regex" of a match apart from
        // those of the feed.
        w.member("matches", v.Matches);
    });
}

void toJson(JsonWriter& w, const TriggerSummary& v) {
    w.object([&] {
        w.member("url", v.URL);
        w.member("key", v.Key, omit);
    });
}

void toJson(JsonWriter& w, const Trigger& v) {
    w.object([&] {
        w.member("id", v.ID);
        w.member("name", v.Name);
        w.member("pattern", v.Pattern);
        w.member("url", v.URL);
        w.member("enabled", v.Enabled);
        // An unset summary gives no "summary" key at all. The test is also what makes the
        // dereference valid.
        if (v.Summary) w.member("summary", *v.Summary);
        // A stored flag, not worked out from Summary, so setting one doesn't change the other.
        w.member("hasSummary", v.HasSummary, omit);
    });
}

// The first four members are passed without omit. The others leave no key when they hold nothing,
// so whoever consumes the JSON has to take a missing "url" or "script" as an empty one.
void toJson(JsonWriter& w, const CustomAction& v) {
    w.object([&] {
        w.member("id", v.ID);
        w.member("label", v.Label);
        w.member("on", v.On);
        w.member("type", v.Type);
        w.member("url", v.URL, omit);
        w.member("command", v.Command, omit);
        w.member("to", v.To, omit);
        w.member("script", v.Script, omit);
        w.member("args", v.Args, omit);
        // With Key "k" this is true and gets written; with an empty Key it is false and is left
        // out, so the JSON never says "hasKey": false. Reading this output into a new record gives
        // an empty Key, so code that saves such a record has to take the stored key from elsewhere
        // if it is to last.
        w.member("hasKey", !v.Key.empty(), omit);  // the key itself never leaves the engine
        w.member("timeout", v.Timeout, omit);
    });
}

void toJson(JsonWriter& w, const VIP& v) {
    w.object([&] {
        w.member("id", v.ID);
        w.member("enabled", v.Enabled);
        w.member("match", v.Match);
        w.member("color", v.Color);
        w.member("notify", v.Notify);
        w.member("sound", v.Sound);
        w.member("urgent", v.Urgent);
    });
}

void toJson(JsonWriter& w, const Shortcut& v) {
    w.object([&] {
        w.member("from", v.From);
        w.member("to", v.To);
        w.member("on", v.On);
    });
}

void toJson(JsonWriter& w, const TabRef& v) {
    w.object([&] {
        w.member("account", v.Account);
        w.member("jid", v.JID);
        w.member("kind", v.Kind);
        // A tab without a nick has no such key, rather than an empty string.
        w.member("nick", v.Nick, omit);
    });
}

namespace {
// Writes the nine members that Star and Reminder have in common. It opens no object of its own, so
// it must be called inside the callback of w.object, as both callers do. Any type with these nine
// member names will do, since the template only goes by names. The readers don't share it: both
// spell the nine keys out, so a change here has to be made in two fromJson functions as well.
template <class Saved>
void savedMessageMembers(JsonWriter& w, const Saved& v) {
    w.member("id", v.ID);
    w.member("account", v.Account);
    w.member("jid", v.JID);
    w.member("convName", v.ConvName);
    w.member("kind", v.Kind);
    w.member("uid", v.UID);
    w.member("from", v.From);
    w.member("body", v.Body);
    w.member("ts", v.TS);
}
}  // namespace

// The shared members come first and the star's own one last. The account stands in the record
// itself, so an import rewrites that field and no key.
void toJson(JsonWriter& w, const Star& v) {
    w.object([&] {
        savedMessageMembers(w, v);
        w.member("saved", v.Saved);
    });
}

// Differs from a star only in its last three members. Fired and FiredAt are stored separately and
// written as they are; neither is worked out from the other.
void toJson(JsonWriter& w, const Reminder& v) {
    w.object([&] {
        savedMessageMembers(w, v);
        w.member("due", v.Due);
        w.member("fired", v.Fired);
        w.member("firedAt", v.FiredAt);
    });
}

// The record doesn't say whom it is for. That is in the "account|rest" key it is held under in
// Settings, so an alert taken out of its map has lost its contact.
void toJson(JsonWriter& w, const ContactAlert& v) {
    w.object([&] {
        w.member("method", v.Method);
        w.member("sound", v.Sound, omit);
    });
}

// Like ContactAlert, this is the value of an "account|rest" entry and names no account itself.
void toJson(JsonWriter& w, const PresenceNote& v) {
    w.object([&] {
        w.member("online", v.Online);
        w.member("offline", v.Offline);
        w.member("away", v.Away);
        w.member("back", v.Back);
    });
}

void toJson(JsonWriter& w, const LLMProvider& v) {
    w.object([&] {
        w.member("id", v.ID);
        w.member("label", v.Label);
        w.member("kind", v.Kind);
        w.member("endpoint", v.Endpoint);
        w.member("model", v.Model);
        // Taken from the stored flag, where a custom action works its own out from the key. Key
        // and HasKey are two members here, so code that changes Key must set HasKey too, or the
        // JSON reports the old state. Key itself has no line in this writer.
        w.member("hasKey", v.HasKey);
        // The two permissions appear only when set, so a missing key means the permission isn't
        // given.
        w.member("allowRemote", v.AllowRemote, omit);
        w.member("allowEncrypted", v.AllowEncrypted, omit);
    });
}

void toJson(JsonWriter& w, const StatusChoice& v) {
    w.object([&] {
        w.member("show", v.Show);
        w.member("message", v.Message);
    });
}

void toJson(JsonWriter& w, const NotifySettings& v) {
    w.object([&] {
        w.member("enabled", v.Enabled);
        w.member("popups", v.Popups);
        w.member("sounds", v.Sounds);
        w.member("direct", v.Direct);
        w.member("mentions", v.Mentions);
        w.member("sound", v.Sound);
        w.member("mentionSound", v.MentionSound);
        w.member("volume", v.Volume);
        w.member("showPreview", v.ShowPreview);
        // The key ends in "ed" and the member doesn't. The reader uses the same key, and changing
        // it on one side would lose the setting on the way back.
        w.member("onlyUnfocused", v.OnlyUnfocus);
        w.member("via", v.Via);
    });
}

// The away and the reply parts each have their own switch and text, and all five members are
// written whatever the switches say, so turning one off keeps its text.
void toJson(JsonWriter& w, const AwaySettings& v) {
    w.object([&] {
        w.member("autoAway", v.AutoAway);
        w.member("afterMinutes", v.AfterMinutes);
        w.member("awayMessage", v.AwayMessage);
        w.member("autoReply", v.AutoReply);
        w.member("replyText", v.ReplyText);
    });
}

void toJson(JsonWriter& w, const SpellSettings& v) {
    w.object([&] {
        w.member("engine", v.Engine);
        w.member("lang", v.Lang);
        w.member("words", v.Words);
        w.member("autocorrect", v.Autocorrect);
    });
}

// Writes nine of the members the reader knows and a flag in place of ServiceKey. ClearServiceKey
// is a request that comes in with a change and isn't part of the state, so it has no line here.
void toJson(JsonWriter& w, const LinkSettings& v) {
    w.object([&] {
        w.member("enabled", v.Enabled);
        w.member("proxy", v.Proxy);
        w.member("service", v.Service);
        // Worked out on each write, so it can't fall behind ServiceKey: "k" gives true, and an
        // empty one gives false, which omit leaves out.
        w.member("hasServiceKey", !v.ServiceKey.empty(), omit);  // the key itself never leaves the engine
        w.member("skip", v.Skip);
        w.member("off", v.Off);
        w.member("render", v.Render);
        w.member("size", v.Size);
        // Written next to "size" and not in its place, so a consumer that knows only "size" still
        // finds it.
        w.member("sizeV2", v.SizeV2, omit);
    });
}

void toJson(JsonWriter& w, const UpdateSettings& v) {
    w.object([&] {
        w.member("url", v.URL);
        w.member("manual", v.Manual);
    });
}

// "expireDays" and "maxMb" are also keys of UploadSettings. They are separate settings there, kept
// apart by the "media" and "uploads" objects.
void toJson(JsonWriter& w, const MediaSettings& v) {
    w.object([&] {
        w.member("hosts", v.Hosts);
        w.member("expireDays", v.ExpireDays);
        w.member("maxMb", v.MaxMB);
    });
}

void toJson(JsonWriter& w, const TextShortcuts& v) {
    w.object([&] {
        w.member("abbr", v.Abbr);
        w.member("typos", v.Typos);
        w.member("set", v.Set);
        w.member("custom", v.Custom);
    });
}

void toJson(JsonWriter& w, const ProfanitySettings& v) {
    w.object([&] {
        w.member("on", v.On);
        w.member("style", v.Style);
        w.member("reveal", v.Reveal);
        w.member("skipLangs", v.SkipLangs);
        w.member("allow", v.Allow);
        w.member("block", v.Block);
    });
}

void toJson(JsonWriter& w, const DigestSettings& v) {
    w.object([&] {
        w.member("enabled", v.Enabled);
        w.member("minAwayHours", v.MinAwayHours);
        w.member("windowHours", v.WindowHours);
    });
}

// The units stand only in the key names, hours for one and days for two others. Changing a unit
// under the same key would make stored numbers mean something else.
void toJson(JsonWriter& w, const RetentionSettings& v) {
    w.object([&] {
        w.member("feedHours", v.FeedHours);
        w.member("inboxDays", v.InboxDays);
        w.member("inboxMax", v.InboxMax);
        w.member("eventDays", v.EventDays);
    });
}

void toJson(JsonWriter& w, const UploadSettings& v) {
    w.object([&] {
        w.member("share", v.Share);
        w.member("publicUrl", v.PublicURL);
        w.member("expireDays", v.ExpireDays);
        w.member("maxMb", v.MaxMB);
    });
}

void toJson(JsonWriter& w, const NaggingSettings& v) {
    w.object([&] {
        w.member("nag", v.Nag);
        w.member("everyMinutes", v.EveryMinutes);
    });
}

void toJson(JsonWriter& w, const PrivacySettings& v) {
    w.object([&] {
        w.member("sendTyping", v.SendTyping);
        w.member("showTyping", v.ShowTyping);
        w.member("carbons", v.Carbons);
        w.member("sendDelivered", v.SendDelivered);
        w.member("sendRead", v.SendRead);
    });
}

// "endpoint" and "model" here are members of LLMSettings itself, not copies taken from the active
// provider; each provider writes its own pair.
void toJson(JsonWriter& w, const LLMSettings& v) {
    w.object([&] {
        w.member("endpoint", v.Endpoint);
        w.member("model", v.Model);
        // Each entry goes through the LLMProvider overload, which is what keeps the provider keys
        // out of the settings JSON.
        w.member("providers", v.Providers, omit);
        w.member("active", v.Active, omit);
        w.member("suggest", v.Suggest);
        w.member("suggestStyle", v.SuggestStyle);
        w.member("persona", v.Persona, omit);
    });
}

// Writes the top level, with one key for each setting. Grouped settings become nested objects
// through their own overloads, so what those leave out, such as the link service key, is left out
// here too. The members with omit vanish when they hold nothing, and consumers need a default for
// them.
void toJson(JsonWriter& w, const Settings& v) {
    w.object([&] {
        w.member("theme", v.Theme);
        w.member("palette", v.Palette);
        w.member("status", v.Status);
        w.member("presets", v.Presets);
        w.member("notify", v.Notify);
        w.member("away", v.Away);
        w.member("rules", v.Rules);
        w.member("feeds", v.Feeds);
        w.member("triggers", v.Triggers);
        w.member("spell", v.Spell);
        w.member("lookups", v.Lookups);
        w.member("detectors", v.Detectors);
        w.member("actions", v.Actions);
        w.member("chatStyle", v.ChatStyle, omit);
        w.member("roomChatStyle", v.RoomChatStyle, omit);
        w.member("chatColors", v.ChatColors, omit);
        w.member("roomChatColors", v.RoomChatColors, omit);
        w.member("holidayLogosOff", v.HolidayLogosOff, omit);
        w.member("hideOffline", v.HideOffline, omit);
        w.member("groupOrder", v.GroupOrder, omit);
        w.member("chatGroupOrder", v.ChatGroupOrder, omit);
        w.member("dockContacts", v.DockContacts, omit);
        w.member("verticalChats", v.VerticalChats, omit);
        w.member("contactSort", v.ContactSort, omit);
        w.member("contactSortDescending", v.ContactSortDescending, omit);
        // This map, "encryption", "presenceNotes" and "historyKeep" are keyed by "account|rest". A
        // new map with such keys also needs a line in rekeySettings, or an import would leave it
        // under foreign ids.
        w.member("contactAlerts", v.ContactAlerts, omit);
        w.member("encryption", v.Encryption, omit);
        w.member("presenceNotes", v.PresenceNotes, omit);
        w.member("bots", v.Bots);
        w.member("botsSkipHistory", v.BotsSkipHistory);
        w.member("botsNoSummary", v.BotsNoSummary, omit);
        w.member("botsSilent", v.BotsSilent);
        w.member("links", v.Links);
        w.member("update", v.Update);
        w.member("media", v.Media);
        w.member("collapseBursts", v.CollapseBursts, omit);
        w.member("markdownSenders", v.MarkdownSenders);
        w.member("autoFormat", v.AutoFormat);
        w.member("emoji", v.Emoji);
        w.member("historyKeep", v.HistoryKeep);
        // Stands apart from the per-chat map above, so re-keying that map on import leaves this
        // value alone.
        w.member("historyKeepDefault", v.HistoryKeepDefault);
        w.member("language", v.Language);
        w.member("shortcuts", v.Shortcuts);
        w.member("profanity", v.Profanity);
        w.member("aliases", v.Aliases);
        w.member("digest", v.Digest);
        w.member("vips", v.VIPs);
        w.member("retention", v.Retention);
        w.member("uploads", v.Uploads);
        w.member("nagging", v.Nagging);
        w.member("privacy", v.Privacy);
        // Plain strings of the form "account|rest", not objects, which is why an import rewrites
        // the strings themselves.
        w.member("pins", v.Pins);
        w.member("tabs", v.Tabs);
        w.member("stars", v.Stars);
        w.member("reminders", v.Reminders);
        w.member("llm", v.LLM);
    });
}

// ---- reading: absent keys keep what the record held ----

Result<void> fromJson(const JsonObjectReader& in, RuleActions& v) {
    // Each jsonField ties a key to a member, and the values go straight into v. The Result is
    // passed on untouched, so a caller learns of a bad value only by checking it.
    return in.fields(jsonField("notify", v.Notify), jsonField("sound", v.Sound), jsonField("highlight", v.Highlight),
                     jsonField("inbox", v.Inbox), jsonField("reply", v.Reply), jsonField("command", v.Command),
                     jsonField("args", v.Args), jsonField("webhook", v.Webhook));
}

// Takes the pattern as plain text. Nothing is compiled here when "regex" is true, so a malformed
// expression goes through this function unnoticed.
Result<void> fromJson(const JsonObjectReader& in, Rule& v) {
    return in.fields(jsonField("id", v.ID), jsonField("name", v.Name), jsonField("enabled", v.Enabled),
                     jsonField("pattern", v.Pattern), jsonField("regex", v.Regex),
                     jsonField("caseSensitive", v.CaseSensitive), jsonField("scope", v.Scope),
                     jsonField("accounts", v.Accounts), jsonField("room", v.Room), jsonField("from", v.From),
                     jsonField("urgent", v.Urgent), jsonField("cooldown", v.Cooldown),
                     jsonField("actions", v.Actions));
}

Result<void> fromJson(const JsonObjectReader& in, FeedMatch& v) {
    return in.fields(jsonField("id", v.ID), jsonField("pattern", v.Pattern), jsonField("regex", v.Regex),
                     jsonField("color", v.Color), jsonField("bold", v.Bold), jsonField("surface", v.Surface),
                     jsonField("clear", v.Clear), jsonField("device", v.Device));
}

// The keys have to match those in the Feed writer letter for letter; a misspelt one would count as
// absent and leave the member as it was.
Result<void> fromJson(const JsonObjectReader& in, Feed& v) {
    return in.fields(jsonField("id", v.ID), jsonField("name", v.Name), jsonField("enabled", v.Enabled),
                     jsonField("room", v.Room), jsonField("sender", v.Sender), jsonField("pattern", v.Pattern),
                     jsonField("regex", v.Regex), jsonField("hide", v.Hide), jsonField("hideAll", v.HideAll),
                     jsonField("matches", v.Matches));
}

Result<void> fromJson(const JsonObjectReader& in, TriggerSummary& v) {
    return in.fields(jsonField("url", v.URL), jsonField("key", v.Key));
}

// Summary is passed as the optional itself, where the writer passes its content. That lets a
// trigger without a summary stay without one when the key is absent.
Result<void> fromJson(const JsonObjectReader& in, Trigger& v) {
    return in.fields(jsonField("id", v.ID), jsonField("name", v.Name), jsonField("pattern", v.Pattern),
                     jsonField("url", v.URL), jsonField("enabled", v.Enabled), jsonField("summary", v.Summary),
                     jsonField("hasSummary", v.HasSummary));
}

// Not the mirror of the writer: "key" and "clearKey" are read but not written, and "hasKey" is
// written but not read. Input that repeats "hasKey": true therefore brings no key with it.
// ClearKey is only recorded here; removing the stored key is left to the code that applies the
// record.
Result<void> fromJson(const JsonObjectReader& in, CustomAction& v) {
    return in.fields(jsonField("id", v.ID), jsonField("label", v.Label), jsonField("on", v.On),
                     jsonField("type", v.Type), jsonField("url", v.URL), jsonField("command", v.Command),
                     jsonField("to", v.To), jsonField("script", v.Script), jsonField("args", v.Args),
                     jsonField("key", v.Key), jsonField("timeout", v.Timeout), jsonField("clearKey", v.ClearKey));
}

Result<void> fromJson(const JsonObjectReader& in, VIP& v) {
    return in.fields(jsonField("id", v.ID), jsonField("enabled", v.Enabled), jsonField("match", v.Match),
                     jsonField("color", v.Color), jsonField("notify", v.Notify), jsonField("sound", v.Sound),
                     jsonField("urgent", v.Urgent));
}

Result<void> fromJson(const JsonObjectReader& in, Shortcut& v) {
    return in.fields(jsonField("from", v.From), jsonField("to", v.To), jsonField("on", v.On));
}

// When "nick" is absent the record keeps its own, so start from a new TabRef for each tab.
Result<void> fromJson(const JsonObjectReader& in, TabRef& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("kind", v.Kind),
                     jsonField("nick", v.Nick));
}

// Spells out the nine keys that savedMessageMembers writes, then "saved". Keep them in step with
// that template.
Result<void> fromJson(const JsonObjectReader& in, Star& v) {
    return in.fields(jsonField("id", v.ID), jsonField("account", v.Account), jsonField("jid", v.JID),
                     jsonField("convName", v.ConvName), jsonField("kind", v.Kind), jsonField("uid", v.UID),
                     jsonField("from", v.From), jsonField("body", v.Body), jsonField("ts", v.TS),
                     jsonField("saved", v.Saved));
}

// The same nine shared keys as for a star, then the three of the reminder. The account is taken as
// it stands in the input; translating it to a local id is a later step.
Result<void> fromJson(const JsonObjectReader& in, Reminder& v) {
    return in.fields(jsonField("id", v.ID), jsonField("account", v.Account), jsonField("jid", v.JID),
                     jsonField("convName", v.ConvName), jsonField("kind", v.Kind), jsonField("uid", v.UID),
                     jsonField("from", v.From), jsonField("body", v.Body), jsonField("ts", v.TS),
                     jsonField("due", v.Due), jsonField("fired", v.Fired), jsonField("firedAt", v.FiredAt));
}

// As "sound" is left out when empty, an alert read over one that had a sound keeps that sound.
Result<void> fromJson(const JsonObjectReader& in, ContactAlert& v) {
    return in.fields(jsonField("method", v.Method), jsonField("sound", v.Sound));
}

Result<void> fromJson(const JsonObjectReader& in, PresenceNote& v) {
    return in.fields(jsonField("online", v.Online), jsonField("offline", v.Offline), jsonField("away", v.Away),
                     jsonField("back", v.Back));
}

// Reads "hasKey" as well as "key", unlike the custom action reader, and stores them independently.
// Input with a key but no "hasKey" leaves the flag at its former value, so it has to be set where
// the record is applied. ClearKey is likewise only noted.
Result<void> fromJson(const JsonObjectReader& in, LLMProvider& v) {
    return in.fields(jsonField("id", v.ID), jsonField("label", v.Label), jsonField("kind", v.Kind),
                     jsonField("endpoint", v.Endpoint), jsonField("model", v.Model), jsonField("key", v.Key),
                     jsonField("hasKey", v.HasKey), jsonField("allowRemote", v.AllowRemote),
                     jsonField("allowEncrypted", v.AllowEncrypted), jsonField("clearKey", v.ClearKey));
}

Result<void> fromJson(const JsonObjectReader& in, StatusChoice& v) {
    return in.fields(jsonField("show", v.Show), jsonField("message", v.Message));
}

// Stores the volume as it comes; this function sets no limits on it.
Result<void> fromJson(const JsonObjectReader& in, NotifySettings& v) {
    return in.fields(jsonField("enabled", v.Enabled), jsonField("popups", v.Popups), jsonField("sounds", v.Sounds),
                     jsonField("direct", v.Direct), jsonField("mentions", v.Mentions), jsonField("sound", v.Sound),
                     jsonField("mentionSound", v.MentionSound), jsonField("volume", v.Volume),
                     jsonField("showPreview", v.ShowPreview), jsonField("onlyUnfocused", v.OnlyUnfocus),
                     jsonField("via", v.Via));
}

// No lower or upper bound is applied to "afterMinutes" here, so code that uses it must cope with
// what the input held.
Result<void> fromJson(const JsonObjectReader& in, AwaySettings& v) {
    return in.fields(jsonField("autoAway", v.AutoAway), jsonField("afterMinutes", v.AfterMinutes),
                     jsonField("awayMessage", v.AwayMessage), jsonField("autoReply", v.AutoReply),
                     jsonField("replyText", v.ReplyText));
}

Result<void> fromJson(const JsonObjectReader& in, SpellSettings& v) {
    return in.fields(jsonField("engine", v.Engine), jsonField("lang", v.Lang), jsonField("words", v.Words),
                     jsonField("autocorrect", v.Autocorrect));
}

// "serviceKey" and "clearServiceKey" are input only, and the "hasServiceKey" that the writer gives
// isn't read. Settings sent back as they were received thus carry no service key, and ServiceKey
// keeps what the record held.
Result<void> fromJson(const JsonObjectReader& in, LinkSettings& v) {
    return in.fields(jsonField("enabled", v.Enabled), jsonField("proxy", v.Proxy), jsonField("service", v.Service),
                     jsonField("serviceKey", v.ServiceKey), jsonField("skip", v.Skip), jsonField("off", v.Off),
                     jsonField("render", v.Render), jsonField("size", v.Size),
                     jsonField("sizeV2", v.SizeV2), jsonField("clearServiceKey", v.ClearServiceKey));
}

Result<void> fromJson(const JsonObjectReader& in, UpdateSettings& v) {
    return in.fields(jsonField("url", v.URL), jsonField("manual", v.Manual));
}

Result<void> fromJson(const JsonObjectReader& in, MediaSettings& v) {
    return in.fields(jsonField("hosts", v.Hosts), jsonField("expireDays", v.ExpireDays), jsonField("maxMb", v.MaxMB));
}

Result<void> fromJson(const JsonObjectReader& in, TextShortcuts& v) {
    return in.fields(jsonField("abbr", v.Abbr), jsonField("typos", v.Typos), jsonField("set", v.Set),
                     jsonField("custom", v.Custom));
}

Result<void> fromJson(const JsonObjectReader& in, ProfanitySettings& v) {
    return in.fields(jsonField("on", v.On), jsonField("style", v.Style), jsonField("reveal", v.Reveal),
                     jsonField("skipLangs", v.SkipLangs), jsonField("allow", v.Allow), jsonField("block", v.Block));
}

// The two hour counts are read independently; nothing here compares one with the other.
Result<void> fromJson(const JsonObjectReader& in, DigestSettings& v) {
    return in.fields(jsonField("enabled", v.Enabled), jsonField("minAwayHours", v.MinAwayHours),
                     jsonField("windowHours", v.WindowHours));
}

// As everywhere in this half, an absent key is not a zero: input with only "inboxDays" leaves the
// other three members alone.
Result<void> fromJson(const JsonObjectReader& in, RetentionSettings& v) {
    return in.fields(jsonField("feedHours", v.FeedHours), jsonField("inboxDays", v.InboxDays),
                     jsonField("inboxMax", v.InboxMax), jsonField("eventDays", v.EventDays));
}

// The same "expireDays" and "maxMb" names as for media, filling the members of a different record.
Result<void> fromJson(const JsonObjectReader& in, UploadSettings& v) {
    return in.fields(jsonField("share", v.Share), jsonField("publicUrl", v.PublicURL),
                     jsonField("expireDays", v.ExpireDays), jsonField("maxMb", v.MaxMB));
}

Result<void> fromJson(const JsonObjectReader& in, NaggingSettings& v) {
    return in.fields(jsonField("nag", v.Nag), jsonField("everyMinutes", v.EveryMinutes));
}

Result<void> fromJson(const JsonObjectReader& in, PrivacySettings& v) {
    return in.fields(jsonField("sendTyping", v.SendTyping), jsonField("showTyping", v.ShowTyping),
                     jsonField("carbons", v.Carbons), jsonField("sendDelivered", v.SendDelivered),
                     jsonField("sendRead", v.SendRead));
}

// Since "providers", "active" and "persona" are left out when empty, an LLMSettings read over an
// older one can't lose them by their absence. Clearing one takes an explicit empty value in the
// input.
Result<void> fromJson(const JsonObjectReader& in, LLMSettings& v) {
    return in.fields(jsonField("endpoint", v.Endpoint), jsonField("model", v.Model),
                     jsonField("providers", v.Providers), jsonField("active", v.Active),
                     jsonField("suggest", v.Suggest), jsonField("suggestStyle", v.SuggestStyle),
                     jsonField("persona", v.Persona));
}

// Has the same keys as the Settings writer, in the same order, which makes the two lists easy to
// compare. A setting missing here would be written but not come back; one missing there would be
// accepted but lost at the next write.
Result<void> fromJson(const JsonObjectReader& in, Settings& v) {
    // Works for a whole file and for a part alike: input of {"theme": "dark"} changes Theme and
    // leaves the other members as they were. To load a file with nothing left over from before,
    // read it into a new Settings.
    return in.fields(
        jsonField("theme", v.Theme), jsonField("palette", v.Palette), jsonField("status", v.Status),
        jsonField("presets", v.Presets), jsonField("notify", v.Notify), jsonField("away", v.Away),
        jsonField("rules", v.Rules), jsonField("feeds", v.Feeds), jsonField("triggers", v.Triggers),
        jsonField("spell", v.Spell), jsonField("lookups", v.Lookups), jsonField("detectors", v.Detectors),
        jsonField("actions", v.Actions), jsonField("chatStyle", v.ChatStyle),
        jsonField("roomChatStyle", v.RoomChatStyle), jsonField("chatColors", v.ChatColors),
        jsonField("roomChatColors", v.RoomChatColors), jsonField("holidayLogosOff", v.HolidayLogosOff),
        jsonField("hideOffline", v.HideOffline), jsonField("groupOrder", v.GroupOrder),
        jsonField("chatGroupOrder", v.ChatGroupOrder), jsonField("dockContacts", v.DockContacts),
        jsonField("verticalChats", v.VerticalChats), jsonField("contactSort", v.ContactSort),
        jsonField("contactSortDescending", v.ContactSortDescending), jsonField("contactAlerts", v.ContactAlerts),
        jsonField("encryption", v.Encryption), jsonField("presenceNotes", v.PresenceNotes),
        jsonField("bots", v.Bots), jsonField("botsSkipHistory", v.BotsSkipHistory),
        jsonField("botsNoSummary", v.BotsNoSummary), jsonField("botsSilent", v.BotsSilent),
        jsonField("links", v.Links), jsonField("update", v.Update), jsonField("media", v.Media),
        jsonField("collapseBursts", v.CollapseBursts), jsonField("markdownSenders", v.MarkdownSenders),
        jsonField("autoFormat", v.AutoFormat), jsonField("emoji", v.Emoji),
        jsonField("historyKeep", v.HistoryKeep), jsonField("historyKeepDefault", v.HistoryKeepDefault),
        jsonField("language", v.Language), jsonField("shortcuts", v.Shortcuts),
        jsonField("profanity", v.Profanity), jsonField("aliases", v.Aliases), jsonField("digest", v.Digest),
        jsonField("vips", v.VIPs), jsonField("retention", v.Retention), jsonField("uploads", v.Uploads),
        jsonField("nagging", v.Nagging), jsonField("privacy", v.Privacy), jsonField("pins", v.Pins),
        jsonField("tabs", v.Tabs), jsonField("stars", v.Stars), jsonField("reminders", v.Reminders),
        jsonField("llm", v.LLM));
}

}  // namespace velkin
