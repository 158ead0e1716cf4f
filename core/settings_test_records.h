// Test fixture: one of every settings list record with every field set, shared by the JSON
// and store tests.
#pragma once
#include <ostream>

#include "core/settings.h"
#include "core/settings_json.h"

namespace velkin {

// Failed comparisons show the record as JSON.
inline void PrintTo(const Settings& s, std::ostream* os) { *os << toJsonText(s); }

// Tabs and contact alerts come in pairs, one with its optional text (nick, sound) and one with it
// empty, so both written forms can be tested.
struct FullRecords {
    Rule rule;
    Feed feed;
    Trigger trigger;
    CustomAction action;
    VIP vip;
    Shortcut shortcut;
    TabRef roomTab, chatTab;
    Star star;
    Reminder reminder;
    ContactAlert soundAlert, popupAlert;
    PresenceNote note;
    LLMProvider provider;
};

// The records are filled by position, so the values must follow the field order in
// core/settings.h. A field added or moved there shifts the values after it, and between neighbours
// of the same type the compiler does not notice.
inline FullRecords fullRecords() {
    FullRecords r;
    r.rule = {"r1",  "deploy", true, "fail(ed)?", true, true, "muc", std::vector<std::string>{"work"}, "ops", "ci",
              true, 300,
              RuleActions{true, "Ping", true, true, "on it, {from}", "/usr/bin/notify-send",
                          std::vector<std::string>{"-u", "critical"}, "https://hooks.example.com/x"}};
    r.feed = {"f1", "CI", true, "ops", "ci", "build", false, true, true,
              std::vector<FeedMatch>{{"m1", "FAIL", true, "red", true, true, true, "host=(\\S+)"}}};
    r.trigger = {"t1", "ticket", "T-\\d+", "https://t.example.com/{value}", true,
                 TriggerSummary{"https://sum.example.com", "sk"}, true};
    // act-secret is the action's key and must not turn up in JSON; 15 is the timeout.
    r.action = {"a1lookup", "Whois", std::vector<std::string>{"ipv4", "domain"}, "endpoint",
                "https://whois.example.com/q?x={value}", "/whois", "bot@example.org", "whois.sh",
                std::vector<std::string>{"-x"}, "act-secret", 15, false};
    r.vip = {"v1", true, "boss@example.org", "amber", true, "Hero", true};
    r.shortcut = {"omw", "on my way", true};
    r.roomTab = {"work", "ops@conf.example.org", "muc", "me"};
    r.chatTab = {"work", "bob@example.org", "chat", ""};
    // The last two arguments of Time::date are nanoseconds and the offset from UTC in seconds, so
    // 3600 is written as +01:00. Left out, they give a whole second in UTC.
    r.star = {"s1", "work", "bob@example.org", "Bob", "chat", "u1", "Bob", "a <b> & c",
              Time::date(2026, 3, 1, 10, 20, 30, 123456789, 3600), Time::date(2026, 3, 2, 8, 0, 0)};
    // Due at 09:00 with an offset of -5 hours is 14:00 UTC, so the firing time of 14:00:01.25 UTC
    // lies 1.25 seconds after it.
    r.reminder = {"m2", "work", "bob@example.org", "Bob", "chat", "u2", "Bob", "call back",
                  Time::date(2026, 3, 1, 10, 20, 30, 500000000), Time::date(2026, 3, 3, 9, 0, 0, 0, -5 * 3600), true,
                  Time::date(2026, 3, 3, 14, 0, 1, 250000000)};
    r.soundAlert = {"sound", "Glass"};
    r.popupAlert = {"popup", ""};
    r.note = {true, false, true, false};
    // The empty string is the key, yet the flag after it says that one exists, which is the state
    // the page is shown.
    r.provider = {"local", "Local", "ollama", "http://localhost:11434", "llama3", "", true, true, true, false};
    return r;
}

// A default record holding every list record above.
inline Settings settingsWithEveryRecord() {
    auto r = fullRecords();
    Settings s = defaultSettings();
    s.Rules = std::vector<Rule>{r.rule};
    s.Feeds = std::vector<Feed>{r.feed};
    s.Triggers = std::vector<Trigger>{r.trigger};
    s.Actions = std::vector<CustomAction>{r.action};
    s.VIPs = std::vector<VIP>{r.vip};
    s.Shortcuts.Custom = std::vector<Shortcut>{r.shortcut};
    // One entry off and one on, so that a stored false can be told from an absent entry.
    s.Shortcuts.Set = std::map<std::string, bool>{{"teh", false}, {"brb", true}};
    s.Tabs = std::vector<TabRef>{r.roomTab, r.chatTab};
    s.Stars = std::vector<Star>{r.star};
    s.Reminders = std::vector<Reminder>{r.reminder};
    // The keys join account and JID with a bar. The map sorts them, so amy comes before bob
    // whatever the order here.
    s.ContactAlerts = std::map<std::string, ContactAlert>{{"work|bob@example.org", r.soundAlert},
                                                          {"work|amy@example.org", r.popupAlert}};
    s.PresenceNotes = std::map<std::string, PresenceNote>{{"work|bob@example.org", r.note}};
    s.Encryption = std::map<std::string, std::string>{{"work|bob@example.org", "omemo"}};
    s.LLM.Providers = std::vector<LLMProvider>{r.provider};
    // Names the provider above by its ID, so the two must stay the same.
    s.LLM.Active = "local";
    return s;
}

}  // namespace velkin
