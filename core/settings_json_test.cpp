/*
 * Pins the JSON form of the settings records in both directions. Full, empty and secret-holding
 * records go through toJsonText and are compared with exact text or searched, while short
 * hand-written texts go through decodeJson into a record that already holds the defaults. The
 * values of the full records sit in fullRecords and their expected texts here, so the two must
 * change together.
 */
#include "core/settings_json.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // records name only the fields a case needs

#include "core/settings_test_records.h"

namespace velkin {
namespace {

// Every list record with every field set, in the order the page and config.json expect.
TEST(SettingsJson, ListRecordsWriteTheirFieldsInOrder) {
    const auto r = fullRecords();
    EXPECT_EQ(toJsonText(r.rule),
              R"j({"id":"r1","name":"deploy","enabled":true,"pattern":"fail(ed)?","regex":true,"caseSensitive":true,)j"
              R"j("scope":"muc","accounts":["work"],"room":"ops","from":"ci","urgent":true,"cooldown":300,)j"
              R"j("actions":{"notify":true,"sound":"Ping","highlight":true,"inbox":true,"reply":"on it, {from}",)j"
              R"j("command":"/usr/bin/notify-send","args":["-u","critical"],"webhook":"https://hooks.example.com/x"}})j");
    // The j delimiter is needed: the device pattern ends in a parenthesis and a quote, which would
    // close a plain raw string. The two backslashes before S are the JSON escape of the single one
    // in the record.
    EXPECT_EQ(toJsonText(r.feed),
              R"j({"id":"f1","name":"CI","enabled":true,"room":"ops","sender":"ci","pattern":"build","regex":false,)j"
              R"j("hide":true,"hideAll":true,"matches":[{"id":"m1","pattern":"FAIL","regex":true,"color":"red",)j"
              R"j("bold":true,"surface":true,"clear":true,"device":"host=(\\S+)"}]})j");
    EXPECT_EQ(toJsonText(r.trigger),
              R"j({"id":"t1","name":"ticket","pattern":"T-\\d+","url":"https://t.example.com/{value}","enabled":true,)j"
              R"j("summary":{"url":"https://sum.example.com","key":"sk"},"hasSummary":true})j");
    // The record also carries the key act-secret, but the text shows only hasKey true in its
    // place.
    EXPECT_EQ(toJsonText(r.action),
              R"j({"id":"a1lookup","label":"Whois","on":["ipv4","domain"],"type":"endpoint",)j"
              R"j("url":"https://whois.example.com/q?x={value}","command":"/whois","to":"bot@example.org",)j"
              R"j("script":"whois.sh","args":["-x"],"hasKey":true,"timeout":15})j");
    EXPECT_EQ(toJsonText(r.vip),
              R"j({"id":"v1","enabled":true,"match":"boss@example.org","color":"amber","notify":true,"sound":"Hero",)j"
              R"j("urgent":true})j");
    EXPECT_EQ(toJsonText(r.shortcut), R"j({"from":"omw","to":"on my way","on":true})j");
    EXPECT_EQ(toJsonText(r.roomTab), R"j({"account":"work","jid":"ops@conf.example.org","kind":"muc","nick":"me"})j");
    // The empty nick is dropped, where the room tab above writes its own.
    EXPECT_EQ(toJsonText(r.chatTab), R"j({"account":"work","jid":"bob@example.org","kind":"chat"})j");
    // Angle brackets and the ampersand in the body must come out as unicode escapes, and the time
    // keeps its own offset and all nine fraction digits.
    EXPECT_EQ(toJsonText(r.star),
              R"j({"id":"s1","account":"work","jid":"bob@example.org","convName":"Bob","kind":"chat","uid":"u1",)j"
              R"j("from":"Bob","body":"a \u003cb\u003e \u0026 c","ts":"2026-03-01T10:20:30.123456789+01:00",)j"
              R"j("saved":"2026-03-02T08:00:00Z"})j");
    // Trailing zeros of a fraction are cut: 500000000 ns gives .5 and 250000000 ns gives .25.
    EXPECT_EQ(toJsonText(r.reminder),
              R"j({"id":"m2","account":"work","jid":"bob@example.org","convName":"Bob","kind":"chat","uid":"u2",)j"
              R"j("from":"Bob","body":"call back","ts":"2026-03-01T10:20:30.5Z","due":"2026-03-03T09:00:00-05:00",)j"
              R"j("fired":true,"firedAt":"2026-03-03T14:00:01.25Z"})j");
    EXPECT_EQ(toJsonText(r.soundAlert), R"j({"method":"sound","sound":"Glass"})j");
    EXPECT_EQ(toJsonText(r.popupAlert), R"j({"method":"popup"})j");
    EXPECT_EQ(toJsonText(r.note), R"j({"online":true,"offline":false,"away":true,"back":false})j");
    // The record's Key is empty and its HasKey is set, so a provider's flag is written from the
    // field, not worked out from the key.
    EXPECT_EQ(toJsonText(r.provider),
              R"j({"id":"local","label":"Local","kind":"ollama","endpoint":"http://localhost:11434","model":"llama3",)j"
              R"j("hasKey":true,"allowRemote":true,"allowEncrypted":true})j");
}

TEST(SettingsJson, LeftOutWhenEmpty) {
    EXPECT_EQ(toJsonText(Trigger{}), R"j({"id":"","name":"","pattern":"","url":"","enabled":false})j");
    // An unset "on" list is still written, as null, while the unset args list is left out.
    EXPECT_EQ(toJsonText(CustomAction{}), R"j({"id":"","label":"","on":null,"type":""})j");
    EXPECT_EQ(toJsonText(LLMProvider{}), R"j({"id":"","label":"","kind":"","endpoint":"","model":"","hasKey":false})j");
    Settings s = defaultSettings();
    s.CollapseBursts = false;  // present and false is written; absent is not
    EXPECT_NE(toJsonText(s).find(R"j("collapseBursts":false)j"), std::string::npos);
}

// The page sees that a key exists, never the key.
TEST(SettingsJson, SecretsNeverLeave) {
    Settings s = defaultSettings();
    s.Links.ServiceKey = "svc-secret";
    s.Actions = std::vector<CustomAction>{{.ID = "abcdef", .Key = "act-secret"}};
    s.LLM.Providers = std::vector<LLMProvider>{{.ID = "x", .Key = "llm-secret", .HasKey = true}};
    std::string text = toJsonText(s);
    // The last two entries are member names. The search is case-sensitive and the quotes count, so
    // hasServiceKey and hasKey do not trip it.
    for (const char* secret : {"svc-secret", "act-secret", "llm-secret", "serviceKey", R"j("key")j"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(text.find(R"j("hasServiceKey":true)j"), std::string::npos);
    EXPECT_NE(text.find(R"j("hasKey":true)j"), std::string::npos);
}

// The page's one-time move of link cards to "small" is marked by sizeV2; it must survive a
// round trip through config.json and the settings answer, or the move runs at every load.
TEST(SettingsJson, LinkSizeMarkRoundTrips) {
    Settings s = defaultSettings();
    ASSERT_TRUE(decodeJson(R"j({"links":{"size":"large","sizeV2":true}})j", s));
    EXPECT_TRUE(s.Links.SizeV2);
    std::string text = toJsonText(s);
    EXPECT_NE(text.find(R"j("size":"large","sizeV2":true)j"), std::string::npos) << text;
    Settings again = defaultSettings();
    ASSERT_TRUE(decodeJson(text, again));
    // Compares the whole group, so the other link fields must survive the trip too.
    EXPECT_EQ(again.Links, s.Links);
    // Unmarked settings are written as before.
    EXPECT_EQ(toJsonText(defaultSettings()).find("sizeV2"), std::string::npos);
}

TEST(SettingsJson, ReadingKeepsWhatTheTextLeavesOut) {
    Settings s = defaultSettings();
    // Member names match without regard to letter case (THEME, Volume), unknown members are
    // skipped, and null empties the rules list. Keys and clear marks are accepted on the way in,
    // though the keys are not written out again.
    ASSERT_TRUE(decodeJson(R"j({"THEME":"dark","notify":{"Volume":30},"rules":null,"pins":["a|b@example.org"],)j"
                           R"j("unknown":{"x":1},"links":{"serviceKey":"k","clearServiceKey":true},)j"
                           R"j("actions":[{"id":"abcdef","key":"ak","clearKey":true}],"collapseBursts":null})j",
                           s));
    // Starting from the same defaults makes the comparison also prove that fields the text does
    // not name kept their values.
    Settings want = defaultSettings();
    want.Theme = "dark";
    want.Notify.Volume = 30;
    want.Rules.reset();
    want.Pins = std::vector<std::string>{"a|b@example.org"};
    want.Links.ServiceKey = "k";
    want.Links.ClearServiceKey = true;
    want.Actions = std::vector<CustomAction>{{.ID = "abcdef", .Key = "ak", .ClearKey = true}};
    EXPECT_EQ(s, want);

    Settings bad = defaultSettings();
    // A value of the wrong type fails the read, and the error must name the member at fault.
    auto r = decodeJson(R"j({"notify":{"volume":"loud"}})j", bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("volume"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace velkin
