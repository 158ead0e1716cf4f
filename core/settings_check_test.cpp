/*
 * Feeds settings records through the check and compares the exact message or the tidied record.
 * Most cases start from defaultSettings(), change one thing, run the check against a FakeHost and
 * turn the result into text with messageOf, where an empty text means accepted. The refusal tables
 * expect full messages, so a change of wording or of step order shows up here. Later tests read
 * back what the check altered in the record and, for AI service keys, in the host's secret store.
 * The remaining ones call the word, address and sound helpers directly.
 */
#include "core/settings_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

// records are built with designated initializers that name only the fields a case needs
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velkin {
namespace {

// Stands in for the App with fixed answers and an in-memory secret store. Table loops build a new
// one per row, so a server flag or a key left by one row can't reach the next.
class FakeHost : public SettingsCheckHost {
public:
    // Rows that need a shared server set this inside their edit, before the check runs.
    bool server = false;
    // Held by the fake so that a test can read and write keys behind the check's back and see what
    // it stored or deleted.
    std::shared_ptr<Secrets> store = memSecrets();

    bool serverMode() const override { return server; }
    Secrets& secrets() override { return *store; }
    // Refuses a non-empty program whatever `server` says. The check puts the rule's name in front
    // of this text, which is what the "rule hooks" row looks for.
    Result<void> validateHooks(const RuleActions& actions) override {
        if (!actions.Command.empty()) return fail("running programs is only available in the desktop app, not on a shared server");
        return {};
    }
    // Mimics both halves of the contract: it edits the list in place and stops at the first bad
    // entry. Ids given before that entry stay, which is allowed because a refused record is
    // discarded.
    Result<void> checkCustomActions(std::vector<CustomAction>& actions) override {
        for (auto& a : actions) {
            if (a.Label == "bad") return fail("action \"bad\": bad kind");
            if (a.ID.empty()) a.ID = "given";
        }
        return {};
    }
    // One name beyond the built-in sounds, so a test can tell that the check asks the host for its
    // list too.
    std::vector<std::string> systemSounds() const override { return {"Chime"}; }
};

// Uses a default record as the stored one. Tests where the earlier record matters, such as keeping
// or dropping keys, call normalizeLLMProviders with their own `stored` instead.
Result<void> check(FakeHost& host, Settings& s) { return normalizeSettings(host, s, defaultSettings()); }

// Folds success into "" so that one comparison covers accepted and refused records. This relies on
// each refusal carrying a non-empty message.
std::string messageOf(const Result<void>& r) { return r ? "" : r.error().message(); }

// New ids differ from run to run, so only their shape can be tested: 16 lower-case hex digits. The
// length test is needed because an empty text has no wrong character and would pass the second
// half alone.
bool isNewID(const std::string& id) {
    return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Sets nothing but the name. The tidying test counts on the id being left for the check to fill
// in.
Rule ruleNamed(std::string name) {
    Rule r;
    r.Name = std::move(name);
    return r;
}

// The base for the other cases: if the default record were refused, a row that changes one field
// could no longer blame its own change for the message.
TEST(NormalizeSettings, DefaultRecordPasses) {
    FakeHost host;
    Settings s = defaultSettings();
    ASSERT_EQ(messageOf(check(host, s)), "");
    EXPECT_EQ(s.Links.Size, "medium");
    // Detectors is optional, so this comparison also proves that the list exists. An absent list
    // would not equal an empty one.
    EXPECT_EQ(s.Detectors, std::vector<std::string>{});
    EXPECT_EQ(s.Spell.Words, std::vector<std::string>{});
}

// One row per message, in the order of the steps. Rows marked with two problems check that the
// earlier step's message wins.
TEST(NormalizeSettings, EveryStepsMessage) {
    using Edit = std::function<void(Settings&, FakeHost&)>;
    // The edit gets the host as well as the record, because some refusals depend on where the
    // program runs and not on the record alone.
    struct Case {
        const char* name;
        Edit edit;
        std::string message;
    };
    // Gives each row's shortcut the same last value, true, so the rows differ in their two texts
    // alone. Rows that use it capture it by reference, so it has to be declared before the table
    // and outlive it.
    auto shortcut = [](std::string from, std::string to) { return Shortcut{std::move(from), std::move(to), true}; };
    const Case cases[] = {
        {"rule hooks",
         [](Settings& s, FakeHost&) {
             Rule r = ruleNamed("deploy");
             r.Actions.Command = "/bin/true";
             // Dereferenced without creating the list first, so defaultSettings() must supply
             // Rules. The rows for Feeds, VIPs, HistoryKeep and Shortcuts.Custom lean on the same
             // thing, while lists that may be absent are assigned or emplaced.
             s.Rules->push_back(r);
         },
         "rule \"deploy\": running programs is only available in the desktop app, not on a shared server"},
        {"rule regex",
         [](Settings& s, FakeHost&) {
             Rule r = ruleNamed("oops");
             r.Regex = true;
             // The group is never closed. For this error the message quotes the whole pattern,
             // while for "a**" below it quotes just the doubled operator.
             r.Pattern = "(abc";
             s.Rules->push_back(r);
         },
         "rule \"oops\": invalid regex: error parsing regexp: missing closing ): `(abc`"},
        {"rule regex before palette",
         [](Settings& s, FakeHost&) {
             Rule r = ruleNamed("x");
             r.Regex = true;
             r.Pattern = "a**";
             s.Rules->push_back(r);
             // A second problem, from a later step. The rule's message must win, so moving the
             // palette step ahead of the rules would fail this row.
             s.Palette = "Ocean";
         },
         "rule \"x\": invalid regex: error parsing regexp: invalid nested repetition operator: `**`"},
        {"palette", [](Settings& s, FakeHost&) { s.Palette = "Ocean"; }, "unknown color palette"},
        {"spell engine", [](Settings& s, FakeHost&) { s.Spell.Engine = "aspell"; }, "unknown spell-check engine"},
        {"spell language", [](Settings& s, FakeHost&) { s.Spell.Lang = "de-DE"; }, "unknown spell-check language"},
        {"spell word",
         [](Settings& s, FakeHost&) { s.Spell.Words = std::vector<std::string>{"fine", " 9lives"}; },
         "\" 9lives\" can't be added to the dictionary (letters, digits, ' and - only, 2 to 60 characters)"},
        {"spell words full",
         [](Settings& s, FakeHost&) {
             std::vector<std::string> words;
             // Builds wa0, wb1 and so on up to 2001 words. The running number keeps them distinct
             // and the leading letter keeps them acceptable, so dropping repeats can't bring the
             // list under 2000 and no single word is refused first.
             for (int i = 0; i < 2001; ++i) words.push_back(fmt::format("w{}{}", char('a' + i % 26), i));
             s.Spell.Words = words;
         },
         "too many words in the personal dictionary (2000 max)"},
        {"language", [](Settings& s, FakeHost&) { s.Language = "english"; }, "unknown language"},
        {"keep default forever", [](Settings& s, FakeHost&) { s.HistoryKeepDefault = "forever"; },
         "unknown length of time to keep history"},
        {"keep map too large",
         [](Settings& s, FakeHost&) {
             // The index keeps the keys apart. With a repeated key the map would overwrite the
             // entry and stay small.
             for (int i = 0; i < 5001; ++i) (*s.HistoryKeep)[fmt::format("a|{}", i)] = "7d";
         },
         "too many chats with their own history rule"},
        {"shortcuts too many",
         [&](Settings& s, FakeHost&) {
             // Each entry is a short single word with a short replacement, so it breaks no rule by
             // itself and the number of entries is the one thing left to refuse.
             for (int i = 0; i < 501; ++i) s.Shortcuts.Custom->push_back(shortcut(fmt::format("w{}", i), "x"));
         },
         "too many text shortcuts"},
        {"shortcut two words", [&](Settings& s, FakeHost&) { s.Shortcuts.Custom->push_back(shortcut("on my", "way")); },
         "a text shortcut must be one word (up to 40 characters) that becomes up to 500"},
        {"shortcut too long", [&](Settings& s, FakeHost&) { s.Shortcuts.Custom->push_back(shortcut("x", std::string(501, 'y'))); },
         "a text shortcut must be one word (up to 40 characters) that becomes up to 500"},
        {"mask style", [](Settings& s, FakeHost&) { s.Profanity.Style = "blur"; }, "unknown way to mask words"},
        {"language before mask style",
         [](Settings& s, FakeHost&) {
             // Capitals are not folded for the language: "EN" is refused. The mask style is wrong
             // too, but its step comes later.
             s.Language = "EN";
             s.Profanity.Style = "blur";
         },
         "unknown language"},
        {"pop-up route", [](Settings& s, FakeHost&) { s.Notify.Via = "dbus"; }, "notification style must be macos or window"},
        {"digest hours", [](Settings& s, FakeHost&) { s.Digest.WindowHours = 721; }, "catch-up hours must be at most 720"},
        {"contact sort", [](Settings& s, FakeHost&) { s.ContactSort = "random"; }, "unknown contact sort order"},
        {"contact alerts too many",
         [](Settings& s, FakeHost&) {
             // Starts from an empty map whether or not the default record has one.
             s.ContactAlerts.emplace();
             // Keys have the accepted form, account, bar, lower-case address, and a known method,
             // so the count is the single problem.
             for (int i = 0; i < 2001; ++i) (*s.ContactAlerts)[fmt::format("a|c{}@example.org", i)] = {"popup", ""};
         },
         "too many contact notification preferences"},
        {"contact alert key in capitals",
         [](Settings& s, FakeHost&) { s.ContactAlerts = std::map<std::string, ContactAlert>{{"a|Bob@example.org", {"popup", ""}}}; },
         "invalid contact notification address"},
        {"contact alert key without bar",
         [](Settings& s, FakeHost&) { s.ContactAlerts = std::map<std::string, ContactAlert>{{"bob@example.org", {"popup", ""}}}; },
         "invalid contact notification address"},
        {"contact alert key with two bars",
         [](Settings& s, FakeHost&) { s.ContactAlerts = std::map<std::string, ContactAlert>{{"a|b|c@example.org", {"popup", ""}}}; },
         "invalid contact notification address"},
        {"contact alert account too long",
         [](Settings& s, FakeHost&) {
             // 101 characters stand before the bar and the address after it is fine, which pins
             // the refusal on the length of the account part.
             s.ContactAlerts = std::map<std::string, ContactAlert>{{std::string(101, 'a') + "|c@example.org", {"popup", ""}}};
         },
         "invalid contact notification address"},
        {"contact alert method",
         [](Settings& s, FakeHost&) { s.ContactAlerts = std::map<std::string, ContactAlert>{{"a|c@example.org", {"loud", ""}}}; },
         "invalid contact notification method"},
        {"contact alert sound",
         [](Settings& s, FakeHost&) { s.ContactAlerts = std::map<std::string, ContactAlert>{{"a|c@example.org", {"sound", "glass"}}}; },
         "unknown contact notification sound"},
        {"preset", [](Settings& s, FakeHost&) { s.Detectors = std::vector<std::string>{"ipv4", " asn"}; },
         "unknown clickable-value preset \" asn\""},
        {"presets too many",
         [](Settings& s, FakeHost&) {
             s.Detectors.emplace();
             // Distinct names again: removing repeats before counting would still leave 61.
             for (int i = 0; i < 61; ++i) s.Detectors->push_back(fmt::format("p{}", i));
         },
         "too many clickable-value presets"},
        {"custom actions",
         [](Settings& s, FakeHost&) { s.Actions = std::vector<CustomAction>{{.Label = "bad"}}; },
         "action \"bad\": bad kind"},
        {"bot", [](Settings& s, FakeHost&) { s.Bots = std::vector<std::string>{"  CI.Example.Org "}; },
         "bot \"ci.example.org\": use an address like builds@example.com"},
        {"bot with stop character", [](Settings& s, FakeHost&) { s.Bots = std::vector<std::string>{"a<b@example.org"}; },
         "bot \"a<b@example.org\": use an address like builds@example.com"},
        {"bots too many",
         [](Settings& s, FakeHost&) {
             s.Bots.emplace();
             // One more than the 500 allowed. Bots over the limit are refused, while BotsNoSummary
             // in the tidying test is quietly cut to 500.
             for (int i = 0; i < 501; ++i) s.Bots->push_back(fmt::format("b{}@example.org", i));
         },
         "too many bots (500 max)"},
        {"persona", [](Settings& s, FakeHost&) { s.LLM.Persona = std::string(2001, 'p'); },
         "the persona is too long (2000 characters at most)"},
        {"preview proxy on a shared server",
         [](Settings& s, FakeHost& h) {
             // The proxy below is the very form the other proxy messages recommend, so the shared
             // server is the one reason for refusing it.
             h.server = true;
             s.Links.Proxy = "socks5://127.0.0.1:9050";
         },
         "link preview proxy and service can't be set on a shared server"},
        {"preview proxy scheme", [](Settings& s, FakeHost&) { s.Links.Proxy = "ftp://proxy.example.com"; },
         "preview proxy: use an address like socks5://127.0.0.1:9050 or http://proxy.example.com:3128"},
        {"preview proxy without host", [](Settings& s, FakeHost&) { s.Links.Proxy = "localhost:3128"; },
         "preview proxy: use an address like socks5://127.0.0.1:9050 or http://proxy.example.com:3128"},
        {"preview service http", [](Settings& s, FakeHost&) { s.Links.Service = "http://cards.example.com"; },
         "preview service: update addresses must be https"},
        {"preview service garbage", [](Settings& s, FakeHost&) { s.Links.Service = "cards"; },
         "preview service: not a valid address"},
        {"preview service user", [](Settings& s, FakeHost&) { s.Links.Service = "https://me@cards.example.com"; },
         "preview service: not a valid address"},
        {"service key", [](Settings& s, FakeHost&) { s.Links.ServiceKey = std::string(301, 'k'); },
         "preview service key is too long"},
        {"skip host", [](Settings& s, FakeHost&) { s.Links.Skip = std::vector<std::string>{"localhost"}; },
         "skip host \"localhost\": use a name like example.com or *.example.com"},
        {"skip hosts too many",
         [](Settings& s, FakeHost&) {
             s.Links.Skip.emplace();
             // 201 well-formed names, one over the limit, so the per-host rule has nothing to
             // object to.
             for (int i = 0; i < 201; ++i) s.Links.Skip->push_back(fmt::format("h{}.example.org", i));
         },
         "too many skipped hosts (200 max)"},
        {"update address", [](Settings& s, FakeHost&) { s.Update.URL = " http://updates.example.com/feed.json "; },
         "update address: update addresses must be https"},
        {"media host", [](Settings& s, FakeHost&) { s.Media.Hosts = std::vector<std::string>{"img_host.example.org"}; },
         "media host \"img_host.example.org\": use a name like images.example.com or *.images.example.com"},
        {"media hosts too many",
         [](Settings& s, FakeHost&) {
             s.Media.Hosts.emplace();
             for (int i = 0; i < 101; ++i) s.Media.Hosts->push_back(fmt::format("h{}.example.org", i));
         },
         "too many media hosts (100 max)"},
        {"triggers too many",
         [](Settings& s, FakeHost&) { s.Triggers = std::vector<Trigger>(31); },
         "too many triggers (30 max)"},
        {"trigger regex",
         [](Settings& s, FakeHost&) { s.Triggers = std::vector<Trigger>{{.Name = "ticket", .Pattern = "[a-"}}; },
         "trigger \"ticket\": invalid regex: error parsing regexp: missing closing ]: `[a-`"},
        {"trigger link scheme in capitals",
         [](Settings& s, FakeHost&) {
             s.Triggers = std::vector<Trigger>{{.Name = "ticket", .Pattern = "T-\\d+", .URL = "HTTPS://t.example.com/{value}"}};
         },
         "trigger \"ticket\": link must start with http:// or https://"},
        {"feed regex",
         [](Settings& s, FakeHost&) { s.Feeds->push_back({.Name = "ci", .Pattern = "(", .Regex = true}); },
         "feed \"ci\": invalid regex: error parsing regexp: missing closing ): `(`"},
        {"feed regex of every feed before any match",
         [](Settings& s, FakeHost&) {
             // Feed "a" has a bad colour in a match and feed "b" has a broken pattern of its own,
             // yet b's message is expected. The patterns of the feeds are therefore tested in a
             // full pass before any match is looked at.
             s.Feeds->push_back({.Name = "a", .Matches = std::vector<FeedMatch>{{.Color = "teal"}}});
             s.Feeds->push_back({.Name = "b", .Pattern = "(", .Regex = true});
         },
         "feed \"b\": invalid regex: error parsing regexp: missing closing ): `(`"},
        {"feed match colour",
         [](Settings& s, FakeHost&) { s.Feeds->push_back({.Name = "ci", .Matches = std::vector<FeedMatch>{{.Color = "teal"}}}); },
         "feed \"ci\": unknown color \"teal\""},
        {"feed match regex",
         [](Settings& s, FakeHost&) {
             // The match was given no name, so the message identifies it by its pattern.
             s.Feeds->push_back({.Name = "ci", .Matches = std::vector<FeedMatch>{{.Pattern = "x)", .Regex = true}}});
         },
         "feed \"ci\" match \"x)\": invalid regex: error parsing regexp: unexpected ): `x)`"},
        {"feed match device regex",
         [](Settings& s, FakeHost&) {
             // Regex is not set on this match, yet Device is still compiled as a regular
             // expression. The message quotes the faulty range z-a without its brackets.
             s.Feeds->push_back({.Name = "ci", .Matches = std::vector<FeedMatch>{{.Pattern = "down", .Device = "[z-a]"}}});
         },
         "feed \"ci\" match \"down\": invalid device regex: error parsing regexp: invalid character class range: `z-a`"},
        {"important person colour",
         [](Settings& s, FakeHost&) { s.VIPs->push_back({.Match = "boss", .Color = "gold"}); },
         "important person \"boss\": unknown color"},
        {"local AI address", [](Settings& s, FakeHost&) { s.LLM.Endpoint = "http://10.0.0.5:11434"; },
         "only local endpoints (127.0.0.1 / localhost) are allowed, so chats never leave this computer"},
        {"local AI address garbage", [](Settings& s, FakeHost&) { s.LLM.Endpoint = "ollama"; },
         "endpoint must be a URL like http://127.0.0.1:11434"},
        {"AI service id",
         [](Settings& s, FakeHost&) {
             // A leading dash makes the id invalid although a dash is an allowed character
             // elsewhere in it. Kind and address are fine, so the id alone is at fault.
             s.LLM.Providers = std::vector<LLMProvider>{{.ID = "-x", .Label = "Mine", .Kind = "ollama", .Endpoint = "http://localhost:11434"}};
         },
         "AI service \"Mine\": the identifier must be unique, lowercase letters, digits and dashes"},
        {"suggestion style", [](Settings& s, FakeHost&) { s.LLM.SuggestStyle = "popup"; }, "unknown suggestion style \"popup\""},
        {"suggestion mode", [](Settings& s, FakeHost&) { s.LLM.Suggest = "always"; },
         "unknown reply-suggestion mode \"always\""},
        {"sharing address", [](Settings& s, FakeHost&) { s.Uploads.PublicURL = "https://files.example.com/?x=1"; },
         "the sharing address must look like https://files.example.com"},
        {"sharing address scheme", [](Settings& s, FakeHost&) { s.Uploads.PublicURL = "ftp://files.example.com"; },
         "the sharing address must look like https://files.example.com"},
        {"suggestion mode before sharing address",
         [](Settings& s, FakeHost&) {
             // Two problems again: the suggestion mode is judged before the sharing address, so
             // its message is the one returned.
             s.LLM.Suggest = "always";
             s.Uploads.PublicURL = "nope";
         },
         "unknown reply-suggestion mode \"always\""},
    };
    for (const auto& c : cases) {
        // Names the row in a failure report. EXPECT_EQ doesn't stop the loop, so several rows can
        // fail in one run and would be hard to tell apart otherwise.
        SCOPED_TRACE(c.name);
        FakeHost host;
        Settings s = defaultSettings();
        c.edit(s, host);
        EXPECT_EQ(messageOf(check(host, s)), c.message);
    }
}

// Loads one record with values the check repairs instead of refusing, then reads them back. A
// single refusal would stop the test at the ASSERT, so anything added here must be repairable, not
// invalid.
TEST(NormalizeSettings, TidiesWhatItAccepts) {
    FakeHost host;
    Settings s = defaultSettings();
    s.ChatStyle = "cards";
    s.RoomChatStyle = "irc";
    s.Rules->push_back(ruleNamed("no id"));
    s.Notify.Via = "auto";
    s.Digest.MinAwayHours = 0;
    // The second "ipv4" goes and the order of first appearance stays.
    s.Detectors = std::vector<std::string>{"ipv4", "asn", "ipv4"};
    // The first and last entries become the same address once trimmed and lower-cased, and the
    // empty one is dropped, which leaves one.
    s.Bots = std::vector<std::string>{"  CI@Example.Org ", "", "ci@example.org"};
    s.BotsNoSummary.emplace();
    // Dropped without an error, whereas the same text in Bots would refuse the record. After the
    // cut to 500 the first entry is b0, so this one takes up no place.
    s.BotsNoSummary->push_back("not an address");
    for (int i = 0; i < 600; ++i) s.BotsNoSummary->push_back(fmt::format("b{}@example.org", i));
    // 2003 characters with the white space around it, exactly 2000 without. It passes because the
    // length is measured after trimming.
    s.LLM.Persona = "  " + std::string(2000, 'p') + "\n";
    s.Links.Proxy = " socks5h://127.0.0.1:9050 ";
    // The scheme, the capitals and the trailing slash are removed, the blank entry is dropped and
    // the wildcard name is kept as it is.
    s.Links.Skip = std::vector<std::string>{"HTTPS://News.Example.COM/", "  ", "*.tracker.example.net"};
    // The unknown name in the middle is filtered out silently. The other two stay in order.
    s.Links.Off = std::vector<std::string>{"github", "myspace", "oembed"};
    s.Media.Hosts = std::vector<std::string>{"http://i.example.org"};
    // The link is accepted, but Summary and HasSummary both come back cleared, whatever the caller
    // sent.
    s.Triggers = std::vector<Trigger>{{.Name = "t", .Pattern = "T-\\d+", .URL = "https://t.example.com/{value}",
                                       .Summary = TriggerSummary{"https://sum.example.com", "k"}, .HasSummary = true}};
    // Without a name the feed becomes "Automated", and its match receives an id of its own.
    s.Feeds->push_back({.Matches = std::vector<FeedMatch>{{.Color = "red"}}});
    // A missing colour turns into "amber". An unknown one, such as "gold" in the table above, is
    // refused instead.
    s.VIPs->push_back({.Match = "boss"});
    // Two values are replaced, InboxDays 0 by 7 and InboxMax 5 by 100. FeedHours 720 and the
    // negative EventDays must come through untouched, so the fields don't share one range rule.
    s.Retention = {.FeedHours = 720, .InboxDays = 0, .InboxMax = 5, .EventDays = -3};
    // "off" is accepted and saved as an empty text, and so is the "card" style. Code that reads
    // the record later has to treat empty as those choices.
    s.LLM.Suggest = "off";
    s.LLM.SuggestStyle = "card";
    // Too large, so it falls back to the default 250 and is not clamped to a maximum.
    s.Uploads.MaxMB = 5001;
    s.Uploads.ExpireDays = 365;
    s.Uploads.PublicURL = " https://share.example.com// ";
    // Covers a built-in sound, a sound known just from the host, and a popup with a meaningless
    // sound name. The last passes because the name matters only with the "sound" method.
    s.ContactAlerts = std::map<std::string, ContactAlert>{
        {"work|bob@example.org", {"sound", "Glass"}},
        {"work|eve@example.org", {"popup", "anything"}},
        {"work|sam@example.org", {"sound", "Chime"}},
    };

    ASSERT_EQ(messageOf(check(host, s)), "");
    EXPECT_EQ(s.ChatStyle, "");
    EXPECT_EQ(s.RoomChatStyle, "irc");
    EXPECT_TRUE(isNewID((*s.Rules)[0].ID));
    EXPECT_EQ(s.Notify.Via, "");
    EXPECT_EQ(s.Digest.MinAwayHours, 3);
    EXPECT_EQ(s.Detectors, (std::vector<std::string>{"ipv4", "asn"}));
    EXPECT_EQ(s.Bots, std::vector<std::string>{"ci@example.org"});
    ASSERT_EQ(s.BotsNoSummary->size(), 500u);
    EXPECT_EQ(s.BotsNoSummary->front(), "b0@example.org");
    EXPECT_EQ(s.LLM.Persona, std::string(2000, 'p'));
    EXPECT_EQ(s.Links.Proxy, "socks5h://127.0.0.1:9050");
    EXPECT_EQ(s.Links.Skip, (std::vector<std::string>{"news.example.com", "*.tracker.example.net"}));
    EXPECT_EQ(s.Links.Off, (std::vector<std::string>{"github", "oembed"}));
    EXPECT_EQ(s.Media.Hosts, std::vector<std::string>{"i.example.org"});
    EXPECT_FALSE((*s.Triggers)[0].Summary);
    EXPECT_FALSE((*s.Triggers)[0].HasSummary);
    EXPECT_TRUE(isNewID((*s.Triggers)[0].ID));
    EXPECT_EQ((*s.Feeds)[0].Name, "Automated");
    EXPECT_TRUE(isNewID((*(*s.Feeds)[0].Matches)[0].ID));
    EXPECT_EQ((*s.VIPs)[0].Color, "amber");
    EXPECT_EQ(s.Retention.FeedHours, 720);
    EXPECT_EQ(s.Retention.InboxDays, 7);
    EXPECT_EQ(s.Retention.InboxMax, 100);
    EXPECT_EQ(s.Retention.EventDays, -3);
    EXPECT_EQ(s.LLM.Suggest, "");
    EXPECT_EQ(s.LLM.SuggestStyle, "");
    EXPECT_EQ(s.Uploads.MaxMB, 250);
    EXPECT_EQ(s.Uploads.ExpireDays, 365);
    EXPECT_EQ(s.Uploads.PublicURL, "https://share.example.com");
}

// Absent and empty are different states. The check must test an optional list before using it and
// must not create it merely by looking. Three exceptions at the end are made even when absent.
TEST(NormalizeSettings, ListsThatWereNeverMadeStayAbsent) {
    FakeHost host;
    Settings s = defaultSettings();
    s.Rules.reset();
    s.Feeds.reset();
    s.HistoryKeep.reset();
    s.Shortcuts.Set.reset();
    ASSERT_EQ(messageOf(check(host, s)), "");
    EXPECT_FALSE(s.Rules);
    EXPECT_FALSE(s.Feeds);
    EXPECT_FALSE(s.Bots);
    EXPECT_FALSE(s.Triggers);
    EXPECT_FALSE(s.Links.Skip);
    // these the check always makes
    EXPECT_TRUE(s.HistoryKeep);
    EXPECT_TRUE(s.Shortcuts.Set);
    EXPECT_TRUE(s.Detectors);
}

TEST(CleanTextSettings, KeepPeriodsShortcutsAndWordLists) {
    // Of the periods below, "7d" and "forever" survive. "2w", the empty period and the entry with
    // a 301-character key are removed without an error. "forever" is fine for a single chat
    // although it is refused as the default for new ones.
    Settings s = defaultSettings();
    *s.HistoryKeep = {{"a|x@example.org", "7d"},   {"a|y@example.org", "2w"},
                      {"a|z@example.org", ""},     {"a|f@example.org", "forever"},
                      {"a|" + std::string(299, 'k'), "6m"}};
    // "OMW" repeats "omw" when case is ignored, and the first one wins. Entries with a blank side
    // are dropped, so one shortcut of four remains.
    s.Shortcuts.Custom = std::vector<Shortcut>{
        {" omw ", " on my way ", true}, {"OMW", "other", true}, {"", "dropped", true}, {"brb", "  ", true}};
    s.Profanity.Style = "";
    // Unsuitable words are left out here, not refused: the one with a space, the empty one and the
    // one of 61 characters.
    s.Profanity.Block = std::vector<std::string>{" Darn ", "two words", "", std::string(61, 'x'), "heck"};
    ASSERT_EQ(messageOf(cleanTextSettings(s)), "");
    EXPECT_EQ(*s.HistoryKeep, (std::map<std::string, std::string>{{"a|f@example.org", "forever"},
                                                                  {"a|x@example.org", "7d"}}));
    EXPECT_EQ(s.Shortcuts.Custom, (std::vector<Shortcut>{{"omw", "on my way", true}}));
    // An empty style is replaced by "first", while an unknown one such as "blur" is an error.
    EXPECT_EQ(s.Profanity.Style, "first");
    EXPECT_EQ(s.Profanity.Block, (std::vector<std::string>{"darn", "heck"}));
}

// Fixes the borders of the word rule: two characters at least, a letter at the start, and letters
// from any script, with the curly apostrophe accepted as well as the straight one.
TEST(SpellWords, WhatTheDictionaryTakes) {
    struct Case {
        const char* word;
        const char* cleaned;  // nullptr: refused
    };
    const Case cases[] = {
        {"a", nullptr},           {"ab", "ab"},         {"  don't ", "don't"}, {"re-use", "re-use"},
        {"it’s", "it’s"},         {"9lives", nullptr},  {"-dash", nullptr},    {"naïve", "naïve"},
        {"日本語", "日本語"},     {"two words", nullptr}, {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        auto cleaned = cleanSpellWord(c.word);
        if (c.cleaned) {
            ASSERT_TRUE(cleaned);
            EXPECT_EQ(*cleaned, c.cleaned);
        } else {
            EXPECT_FALSE(cleaned);
        }
    }
    std::string sixty;
    // In UTF-8 each é takes two bytes, so the text is 120 bytes long but still 60 characters. One
    // more makes 61 and is refused.
    for (int i = 0; i < 60; ++i) sixty += "é";
    EXPECT_TRUE(cleanSpellWord(sixty));  // characters, not bytes
    EXPECT_FALSE(cleanSpellWord(sixty + "é"));

    // Repeats are found without regard to case, but the spelling that came first is kept as
    // written.
    auto words = cleanSpellWords({"Velkin", "velkin", " gnome "});
    // Stops here on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, (std::vector<std::string>{"Velkin", "gnome"}));
}

// Leaves the label empty on purpose for the tests that need it: the check then uses the id as the
// label.
LLMProvider service(std::string id, std::string endpoint, std::string key = "") {
    return {.ID = std::move(id), .Label = "", .Kind = "openai", .Endpoint = std::move(endpoint), .Key = std::move(key)};
}

// Runs the AI services step by itself, so no other step can supply the message. An empty expected
// message marks a row that must be accepted.
TEST(NormalizeLLMProviders, Messages) {
    using Edit = std::function<void(LLMProvider&, FakeHost&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string message;
    };
    const Case cases[] = {
        {"id with capitals is lowered", [](LLMProvider& p, FakeHost&) { p.ID = " Local "; }, ""},
        {"id too long", [](LLMProvider& p, FakeHost&) { p.ID = std::string(41, 'a'); },
         "AI service \"Local AI\": the identifier must be unique, lowercase letters, digits and dashes"},
        {"id with underscore", [](LLMProvider& p, FakeHost&) { p.ID = "my_ai"; },
         "AI service \"Local AI\": the identifier must be unique, lowercase letters, digits and dashes"},
        {"kind", [](LLMProvider& p, FakeHost&) { p.Kind = "llama"; }, "Local AI: unknown kind of AI service \"llama\""},
        {"address with query", [](LLMProvider& p, FakeHost&) { p.Endpoint = "http://localhost:1234/?a=b"; },
         "Local AI: the address must be a web address like http://127.0.0.1:11434"},
        {"address with user", [](LLMProvider& p, FakeHost&) { p.Endpoint = "https://me@api.example.com"; },
         "Local AI: the address must be a web address like http://127.0.0.1:11434"},
        {"remote on a shared server",
         [](LLMProvider& p, FakeHost& h) {
             h.server = true;
             // A well-formed https address, which is accepted on the desktop in a later row. The
             // server flag alone turns it into a refusal.
             p.Endpoint = "https://api.example.com/v1";
         },
         "Local AI: a shared server only uses AI on its own computer, so people's chats are never sent to other "
         "services"},
        {"another loopback port on a shared server",
         [](LLMProvider& p, FakeHost& h) {
             h.server = true;
             // This is on the same computer, so the rule about sending chats elsewhere doesn't
             // apply. It is refused because being local is not enough on a shared server.
             p.Endpoint = "http://[::1]:8080";
         },
         "Local AI: a shared server only uses the AI services its operator set up"},
        {"the usual local servers on a shared server",
         [](LLMProvider& p, FakeHost& h) {
             h.server = true;
             p.Endpoint = "http://localhost:1234/";
         },
         ""},
        {"remote over http", [](LLMProvider& p, FakeHost&) { p.Endpoint = "http://gpu-box.lan:8080"; },
         "Local AI: a service on another computer must use https, or the key and your chats cross the network in the "
         "clear"},
        {"remote over https", [](LLMProvider& p, FakeHost&) { p.Endpoint = "https://api.example.com/v1/"; }, ""},
        {"azure without model",
         [](LLMProvider& p, FakeHost&) {
             p.Kind = "azure";
             // Blanks count as no model at all, so the text must be trimmed before the test for
             // empty.
             p.Model = "  ";
         },
         "Local AI: Azure needs the name of a deployment as the model"},
        {"key with a blank", [](LLMProvider& p, FakeHost&) { p.Key = "sk one"; }, "Local AI: that API key doesn't look right"},
        {"key too long", [](LLMProvider& p, FakeHost&) { p.Key = std::string(4097, 'k'); },
         "Local AI: that API key doesn't look right"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        Settings s = defaultSettings();
        LLMProvider p = service("local", "http://127.0.0.1:11434");
        // Needed because the messages start with the label, and service() leaves it empty.
        p.Label = "Local AI";
        c.edit(p, host);
        s.LLM.Providers = std::vector<LLMProvider>{p};
        EXPECT_EQ(messageOf(normalizeLLMProviders(host, s, defaultSettings())), c.message);
    }

    FakeHost host;
    Settings s = defaultSettings();
    // Both ids become "a" after lower-casing, so the second is a duplicate. The message shows an
    // empty label, so the id has to be checked before the label is filled in from it.
    s.LLM.Providers = std::vector<LLMProvider>{service("a", "http://localhost"), service("A", "http://localhost")};
    EXPECT_EQ(messageOf(normalizeLLMProviders(host, s, defaultSettings())),
              "AI service \"\": the identifier must be unique, lowercase letters, digits and dashes");
}

// A sequence on a single host: save a key, save again without it, clear it, then remove a service.
// Each step builds on what the earlier ones left in the secret store, so the order matters.
TEST(NormalizeLLMProviders, KeysGoToTheSecretStoreAndStayThere) {
    FakeHost host;
    Settings stored = defaultSettings();
    Settings s = defaultSettings();
    // The blanks around the key and the slash after the address are there to be trimmed. The
    // second service has no key, so HasKey must stay false for it.
    s.LLM.Providers = std::vector<LLMProvider>{service("one", "http://localhost:1/", " sk-1 "), service("two", "http://localhost:2")};
    s.LLM.Active = "two";
    ASSERT_EQ(messageOf(normalizeLLMProviders(host, s, stored)), "");
    auto& first = (*s.LLM.Providers)[0];
    // The key leaves the record once it is in the secret store, and HasKey is the trace that
    // remains. A record that goes on to be saved or sent to the page then carries no key.
    EXPECT_EQ(first.Key, "");
    EXPECT_TRUE(first.HasKey);
    EXPECT_EQ(first.Label, "one");
    EXPECT_EQ(first.Endpoint, "http://localhost:1");
    EXPECT_FALSE((*s.LLM.Providers)[1].HasKey);
    EXPECT_EQ(host.store->Get("llm-key:one"), "sk-1");

    // the page sends the record back without keys: the stored key stays
    stored = s;
    // Key is empty in this copy, because the first call blanked it. An empty key therefore has to
    // mean "no change" and not "delete".
    Settings again = s;
    ASSERT_EQ(messageOf(normalizeLLMProviders(host, again, stored)), "");
    EXPECT_TRUE((*again.LLM.Providers)[0].HasKey);
    EXPECT_EQ(host.store->Get("llm-key:one"), "sk-1");

    // clearing takes the explicit flag
    Settings cleared = s;
    (*cleared.LLM.Providers)[0].ClearKey = true;
    ASSERT_EQ(messageOf(normalizeLLMProviders(host, cleared, stored)), "");
    EXPECT_FALSE((*cleared.LLM.Providers)[0].HasKey);
    // The flag is used up by the call, so saving the resulting record again doesn't ask for
    // another deletion.
    EXPECT_FALSE((*cleared.LLM.Providers)[0].ClearKey);
    EXPECT_EQ(host.store->Get("llm-key:one"), "");

    // a service that goes takes its key along; an active id that names nothing is emptied
    ASSERT_TRUE(host.store->Set("llm-key:two", "sk-2"));
    Settings fewer = s;
    // Takes "two" out of the new record while `stored` still lists it. That difference is how the
    // check learns whose key to forget.
    fewer.LLM.Providers->pop_back();
    ASSERT_EQ(messageOf(normalizeLLMProviders(host, fewer, stored)), "");
    EXPECT_EQ(host.store->Get("llm-key:two"), "");
    EXPECT_EQ(fewer.LLM.Active, "");
}

// AllowRemote is a request that the check may switch off without an error. It is taken away when
// the address is remote, the kind needs a key and there is none.
TEST(NormalizeLLMProviders, RemoteServiceWithoutKeyIsNotAllowed) {
    struct Case {
        const char* name;
        std::string kind;
        std::string endpoint;
        std::string key;
        bool allowed;
    };
    const Case cases[] = {
        {"remote, needs a key, none", "openai", "https://api.example.com", "", false},
        {"remote with a key", "anthropic", "https://api.example.com", "sk-1", true},
        {"remote of a kind without keys", "ollama", "https://gpu.example.com", "", true},
        {"on this computer without key", "openai", "http://127.0.0.1:1234", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        Settings s = defaultSettings();
        // The key arrives in the same call, so for the second row the step must count it before it
        // decides on AllowRemote.
        LLMProvider p = service("svc", c.endpoint, c.key);
        p.Kind = c.kind;
        p.AllowRemote = true;
        s.LLM.Providers = std::vector<LLMProvider>{p};
        ASSERT_EQ(messageOf(normalizeLLMProviders(host, s, defaultSettings())), "");
        EXPECT_EQ((*s.LLM.Providers)[0].AllowRemote, c.allowed);
    }
}

// The single LLM.Endpoint field follows the same operator rule as the services list. Port 9999 is
// on this computer and is still refused, and the slash at the end of the second address must not
// spoil the comparison.
TEST(NormalizeSettings, SharedServerLegacyEndpointOnlyWhereTheOperatorSetOne) {
    for (auto [endpoint, message] : std::vector<std::pair<std::string, std::string>>{
             {"http://127.0.0.1:11434", ""},
             {"http://localhost:1234/", ""},
             {"http://127.0.0.1:9999", "a shared server only uses the AI services its operator set up"}}) {
        SCOPED_TRACE(endpoint);
        FakeHost host;
        host.server = true;
        Settings s = defaultSettings();
        s.LLM.Endpoint = endpoint;
        EXPECT_EQ(messageOf(normalizeSettings(host, s, defaultSettings())), message);
    }
}

TEST(AddressRules, UpdateFeedLocalAIAndSharing) {
    struct Case {
        const char* address;
        const char* https;     // httpsOrLoopback's message, "" when accepted
        const char* loopback;  // loopbackOnly's
    };
    const Case cases[] = {
        {"https://updates.example.com/feed.json", "", "only local endpoints (127.0.0.1 / localhost) are allowed, so chats never leave this computer"},
        {"http://localhost:8080/feed", "", ""},
        {"http://127.0.0.1/feed", "", ""},
        {"http://127.0.0.2/feed", "update addresses must be https", ""},
        {"http://[::1]:11434", "update addresses must be https", ""},
        {"http://[::ffff:127.0.0.1]:11434", "update addresses must be https", ""},
        {"http://example.com", "update addresses must be https", "only local endpoints (127.0.0.1 / localhost) are allowed, so chats never leave this computer"},
        {"https://user:pw@example.com", "not a valid address", "only local endpoints (127.0.0.1 / localhost) are allowed, so chats never leave this computer"},
        {"ftp://localhost", "update addresses must be https", "endpoint must be a URL like http://127.0.0.1:11434"},
        {"localhost:11434", "not a valid address", "endpoint must be a URL like http://127.0.0.1:11434"},
        {"https://example.com:port", "not a valid address", "endpoint must be a URL like http://127.0.0.1:11434"},
        {"", "not a valid address", "endpoint must be a URL like http://127.0.0.1:11434"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(messageOf(httpsOrLoopback(c.address)), c.https);
        EXPECT_EQ(messageOf(loopbackOnly(c.address)), c.loopback);
    }
    // Blank input gives an empty text, not none: clearing the sharing address is allowed, and
    // callers must tell the two results apart.
    EXPECT_EQ(validPublicURL("  "), "");
    // Plain http to another computer is accepted here, unlike in the rules above.
    EXPECT_EQ(validPublicURL(" http://192.168.1.5:8686/ "), "http://192.168.1.5:8686");
    EXPECT_FALSE(validPublicURL("https://x.example.com/#top"));
    EXPECT_FALSE(validPublicURL("files.example.com"));
}

TEST(ContactSounds, BuiltInAndSystemNames) {
    std::vector<std::string> system = {"Chime"};
    EXPECT_TRUE(validContactSound("Glass", system));
    EXPECT_FALSE(validContactSound("glass", system));
    EXPECT_TRUE(validContactSound("Chime", system));
    EXPECT_FALSE(validContactSound("", system));
    // Without a system list the same name is unknown, so "Chime" was accepted above on the
    // strength of the list alone.
    EXPECT_FALSE(validContactSound("Chime", {}));
}

}  // namespace
}  // namespace velkin
