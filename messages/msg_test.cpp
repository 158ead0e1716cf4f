#include "messages/msg.h"

#include <gtest/gtest.h>

namespace velkin {
namespace {

Msg decodeMsg(std::string_view text) {
    Msg m;
    auto ok = decodeJson(text, m);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
    return m;
}

TEST(MsgJson, EmptyMessageWritesTheTenAlwaysKeys) {
    EXPECT_EQ(toJsonText(Msg{}),
              R"({"id":"","from":"","fromJid":"","body":"","ts":"0001-01-01T00:00:00Z","out":false,)"
              R"("history":false,"highlight":false,"mention":false,"system":false})");
}

TEST(MsgJson, EveryFieldInDeclaredOrderAndBack) {
    Msg m;
    m.EncProto = "omemo";
    m.Enc = true;
    m.EncWarn = "untrusted key";
    m.ID = "sid-1";
    m.From = "Alice";
    m.FromJID = "alice@example.org/phone";
    m.Body = "<hi> & bye";
    m.TS = Time::date(2026, 3, 1, 10, 20, 30, 120000000, 3600);
    m.Out = true;
    m.History = true;
    m.Highlight = true;
    m.Mention = true;
    m.System = true;
    m.Feed = "builds";
    m.Surface = true;
    m.UID = "0123456789abcdef";
    m.Color = "red";
    m.Bold = true;
    m.Cleared = true;
    m.Device = "db1";
    m.MID = "m1";
    m.OID = "o1";
    m.ReplyTo = "sid-0";
    m.ReplyFrom = "Bob";
    m.ReplyText = "earlier";
    m.Edited = true;
    m.NoSave = true;
    m.Status = "seen";
    m.Markable = true;
    m.Marked = true;
    m.Deleted = true;
    m.Reactions = {{"👍", {"bob@example.org", "carol@example.org"}}};
    m.MatchID = "r1";
    m.VIP = "gold";
    m.MD = true;
    m.Real = "Alice Liddell";

    const std::string text = toJsonText(m);
    EXPECT_EQ(text,
              R"({"encProto":"omemo","enc":true,"encWarn":"untrusted key","id":"sid-1","from":"Alice",)"
              R"("fromJid":"alice@example.org/phone","body":"\u003chi\u003e \u0026 bye",)"
              R"("ts":"2026-03-01T10:20:30.12+01:00","out":true,"history":true,"highlight":true,)"
              R"("mention":true,"system":true,"feed":"builds","surface":true,"uid":"0123456789abcdef",)"
              R"("color":"red","bold":true,"cleared":true,"device":"db1","mid":"m1","oid":"o1",)"
              R"("replyTo":"sid-0","replyFrom":"Bob","replyText":"earlier","edited":true,"noSave":true,)"
              R"("status":"seen","deleted":true,"reactions":{"👍":["bob@example.org","carol@example.org"]},)"
              R"("matchId":"r1","vip":"gold","md":true,"real":"Alice Liddell"})");

    Msg back = decodeMsg(text);
    EXPECT_FALSE(back.Markable);
    EXPECT_FALSE(back.Marked);
    m.Markable = false;
    m.Marked = false;
    EXPECT_EQ(back, m);
    EXPECT_EQ(back.TS.offset(), 3600);
}

TEST(MsgJson, TimesKeepTheirZone) {
    Msg m;
    m.TS = Time::date(2026, 1, 2, 3, 4, 5, 0, 0);
    EXPECT_NE(toJsonText(m).find(R"("ts":"2026-01-02T03:04:05Z")"), std::string::npos);
    m.TS = Time::date(2026, 1, 2, 3, 4, 5, 500, -5 * 3600);
    EXPECT_NE(toJsonText(m).find(R"("ts":"2026-01-02T03:04:05.0000005-05:00")"), std::string::npos);
}

TEST(MsgJson, ReadingIsLenient) {
    struct Case {
        const char* name;
        const char* json;
        bool ok;
        std::string body;
    };
    const Case cases[] = {
        {"keys in another case", R"({"BODY":"hi","FromJID":"a@b"})", true, "hi"},
        {"unknown keys skipped", R"({"body":"hi","markable":true,"extra":{"x":[1]}})", true, "hi"},
        {"last matching key wins", R"({"body":"exact","Body":"folded"})", true, "folded"},
        {"null leaves the field", R"({"body":null})", true, ""},
        {"invalid UTF-8 repaired", "{\"body\":\"a\xff\"}", true, "a\xef\xbf\xbd"},
        {"wrong type", R"({"body":5})", false, ""},
        {"bad time", R"({"ts":"yesterday"})", false, ""},
        {"flag as text", R"({"out":"true"})", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Msg m;
        auto ok = decodeJson(c.json, m);
        EXPECT_EQ(ok.has_value(), c.ok);
        if (ok) {
            EXPECT_EQ(m.Body, c.body);
            EXPECT_FALSE(m.Markable);
        }
    }
}

TEST(MsgPatchJson, RetractionAndReactions) {
    MsgPatch retraction{.UID = "u1", .Body = "", .Edited = false, .Deleted = true, .Reactions = {}, .Status = ""};
    EXPECT_EQ(toJsonText(retraction), R"({"uid":"u1","body":"","edited":false,"deleted":true,"reactions":null})");

    MsgPatch reacted{.UID = "u2", .Body = "hi", .Edited = true, .Deleted = false,
                     .Reactions = {{"b", {"x"}}, {"a", {"y", "z"}}}, .Status = "delivered"};
    const std::string text = toJsonText(reacted);
    EXPECT_EQ(text, R"({"uid":"u2","body":"hi","edited":true,"deleted":false,"reactions":{"a":["y","z"],"b":["x"]},)"
                    R"("status":"delivered"})");
    MsgPatch back;
    ASSERT_TRUE(decodeJson(text, back));
    EXPECT_EQ(back, reacted);
}

}  // namespace
}  // namespace velkin
