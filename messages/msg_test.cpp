/*
 * Checks how a message and its patch turn into JSON and back, and how a message stores its less
 * common values. Most tests take the same path: set fields, write the text, compare it whole, read
 * it again and expect an equal object. Comparing whole texts makes key order, escaping and
 * left-out keys part of what is fixed. The tests on Extras follow the part that exists only while
 * a rare field is set, through copying, moving and clearing. No state is shared; each test builds
 * its own messages.
 */
#include "messages/msg.h"

#include <gtest/gtest.h>

namespace velkin {
namespace {

// A failed read is reported with the decoder's message, but the function still returns what it
// has, since a fatal assertion cannot leave a function that returns a value. The caller's
// comparisons then run on a partly filled Msg.
Msg decodeMsg(std::string_view text) {
    Msg m;
    auto ok = decodeJson(text, m);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
    return m;
}

// These ten keys are written even when empty or false, and an unset time appears as the first day
// of year 1. Any other field is left out while it has no value.
TEST(MsgJson, EmptyMessageWritesTheTenAlwaysKeys) {
    EXPECT_EQ(toJsonText(Msg{}),
              R"({"id":"","from":"","fromJid":"","body":"","ts":"0001-01-01T00:00:00Z","out":false,)"
              R"("history":false,"highlight":false,"mention":false,"system":false})");
}

TEST(MsgJson, EveryFieldInDeclaredOrderAndBack) {
    Msg m;
    m.EncProto = "omemo";
    m.Enc = true;
    m.setEncWarn("untrusted key");
    m.ID = "sid-1";
    m.From = "Alice";
    m.FromJID = "alice@example.org/phone";
    m.Body = "<hi> & bye";
    // The fraction is in nanoseconds and the offset in seconds: 120000000 becomes ".12" and 3600
    // becomes "+01:00".
    m.TS = Time::date(2026, 3, 1, 10, 20, 30, 120000000, 3600);
    m.Out = true;
    m.History = true;
    m.Highlight = true;
    m.Mention = true;
    m.System = true;
    m.setFeed("builds");
    m.Surface = true;
    m.UID = "0123456789abcdef";
    m.setColor("red");
    m.Bold = true;
    m.Cleared = true;
    m.setDevice("db1");
    m.MID = "m1";
    m.OID = "o1";
    m.setReplyTo("sid-0");
    m.setReplyFrom("Bob");
    m.setReplyText("earlier");
    m.Edited = true;
    m.NoSave = true;
    m.Status = "seen";
    // Markable and Marked are set on purpose although the expected text has no key for either:
    // they live in memory only. They come back false and are cleared in m before the two are
    // compared.
    m.Markable = true;
    m.Marked = true;
    m.Deleted = true;
    m.setReactions({{"👍", {"bob@example.org", "carol@example.org"}}});
    m.setMatchID("r1");
    m.setVIP("gold");
    m.MD = true;
    m.setReal("Alice Liddell");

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
    // A reader that turned 10:20:30+01:00 into 09:20:30Z would keep the instant but lose the zone,
    // and this line would show it.
    EXPECT_EQ(back.TS.offset(), 3600);
}

TEST(MsgJson, TimesKeepTheirZone) {
    Msg m;
    m.TS = Time::date(2026, 1, 2, 3, 4, 5, 0, 0);
    EXPECT_NE(toJsonText(m).find(R"("ts":"2026-01-02T03:04:05Z")"), std::string::npos);
    // 500 nanoseconds is written as ".0000005", without trailing zeros. A zero fraction has no dot
    // at all, and a zero offset is "Z", as in the case above.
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
    // Leniency covers keys, null and broken UTF-8, not types. Key case is ignored, so "body" and
    // "Body" fill the same field and the later one wins. The stray byte ff becomes U+FFFD, the
    // bytes ef bf bd. A number for a text, a time that does not parse or a flag given as text
    // makes the read fail.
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
        // After a failed read only the verdict is checked; what the Msg then holds is left open.
        if (ok) {
            EXPECT_EQ(m.Body, c.body);
            EXPECT_FALSE(m.Markable);
        }
    }
}

// Each rare field alone: it brings the out-of-line part into being, travels with copies (each
// its own), and clearing it lets the part go so the message equals one that never had it.
TEST(MsgExtras, EachRareFieldSetCopiedAndCleared) {
    struct Case {
        const char* name;
        void (*set)(Msg&, const std::string&);
        std::string (*get)(const Msg&);
        const char* jsonKey;
    };
    // Each row reduces its field to one string, where "" means cleared. For reactions the string
    // becomes the single key with bob as reactor, and "" an empty map, so the loop can treat that
    // row like the others.
    const Case cases[] = {
        {"encWarn", [](Msg& m, const std::string& v) { m.setEncWarn(v); }, [](const Msg& m) { return m.EncWarn(); },
         "encWarn"},
        {"feed", [](Msg& m, const std::string& v) { m.setFeed(v); }, [](const Msg& m) { return m.Feed(); }, "feed"},
        {"color", [](Msg& m, const std::string& v) { m.setColor(v); }, [](const Msg& m) { return m.Color(); }, "color"},
        {"device", [](Msg& m, const std::string& v) { m.setDevice(v); }, [](const Msg& m) { return m.Device(); },
         "device"},
        {"replyTo", [](Msg& m, const std::string& v) { m.setReplyTo(v); }, [](const Msg& m) { return m.ReplyTo(); },
         "replyTo"},
        {"replyFrom", [](Msg& m, const std::string& v) { m.setReplyFrom(v); },
         [](const Msg& m) { return m.ReplyFrom(); }, "replyFrom"},
        {"replyText", [](Msg& m, const std::string& v) { m.setReplyText(v); },
         [](const Msg& m) { return m.ReplyText(); }, "replyText"},
        {"reactions",
         [](Msg& m, const std::string& v) { m.setReactions(v.empty() ? ReactionMap{} : ReactionMap{{v, {"bob"}}}); },
         [](const Msg& m) { return m.Reactions().empty() ? std::string() : m.Reactions().begin()->first; },
         "reactions"},
        {"matchId", [](Msg& m, const std::string& v) { m.setMatchID(v); }, [](const Msg& m) { return m.MatchID(); },
         "matchId"},
        {"vip", [](Msg& m, const std::string& v) { m.setVIP(v); }, [](const Msg& m) { return m.VIP(); }, "vip"},
        {"real", [](Msg& m, const std::string& v) { m.setReal(v); }, [](const Msg& m) { return m.Real(); }, "real"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Msg m;
        m.Body = "hi";
        const Msg plain = m;
        EXPECT_FALSE(m.Extras.held());

        c.set(m, "first value");
        EXPECT_TRUE(m.Extras.held());
        EXPECT_EQ(c.get(m), "first value");
        EXPECT_NE(m, plain);
        // The quotes and colon around the key keep the search from matching the same word inside a
        // value.
        EXPECT_NE(toJsonText(m).find(std::string("\"") + c.jsonKey + "\":"), std::string::npos);

        Msg copy = m;
        EXPECT_EQ(copy, m);
        // Changing the copy must not reach m, which would happen if both held the same part. The
        // assignment further down then replaces a part that already exists.
        c.set(copy, "second value");
        EXPECT_EQ(c.get(m), "first value");
        EXPECT_EQ(c.get(copy), "second value");
        EXPECT_NE(copy, m);
        copy = m;
        EXPECT_EQ(copy, m);

        Msg moved = std::move(copy);
        EXPECT_EQ(moved, m);

        c.set(m, "");
        // Being empty is not enough: the part itself must be gone, so that the message equals
        // plain and writes the same bytes.
        EXPECT_FALSE(m.Extras.held());
        EXPECT_EQ(c.get(m), "");
        EXPECT_EQ(m, plain);
        EXPECT_EQ(toJsonText(m), toJsonText(plain));
    }
}

// Clearing one of two rare fields keeps the part for the other; clearing both lets it go.
TEST(MsgExtras, ThePartStaysWhileAnyFieldIsSet) {
    Msg m;
    m.setFeed("builds");
    m.setReactions({{"+1", {"bob"}}});
    m.setFeed("");
    EXPECT_TRUE(m.Extras.held());
    EXPECT_EQ(m.Reactions(), (ReactionMap{{"+1", {"bob"}}}));
    m.setReactions({});
    EXPECT_FALSE(m.Extras.held());
    EXPECT_EQ(m, Msg{});
}

// The JSON reader makes the part only for a message that has a rare field, and a message with
// every field (or none) reads back equal and writes the same bytes again.
TEST(MsgExtras, JsonRoundTripWithEveryFieldAndWithNone) {
    // Keys stand in the writer's own order and form, because the loop expects exactly these bytes
    // back.
    const std::string every =
        R"({"encProto":"omemo","enc":true,"encWarn":"untrusted key","id":"sid-1","from":"Alice",)"
        R"("fromJid":"alice@example.org/phone","body":"hi","ts":"2026-03-01T10:20:30+01:00","out":true,)"
        R"("history":true,"highlight":true,"mention":true,"system":true,"feed":"builds","surface":true,)"
        R"("uid":"0123456789abcdef","color":"red","bold":true,"cleared":true,"device":"db1","mid":"m1","oid":"o1",)"
        R"("replyTo":"sid-0","replyFrom":"Bob","replyText":"earlier","edited":true,"noSave":true,)"
        R"("status":"seen","deleted":true,"reactions":{"👍":["bob@example.org"]},)"
        R"("matchId":"r1","vip":"gold","md":true,"real":"Alice Liddell"})";
    const std::string none = R"({"id":"","from":"","fromJid":"","body":"","ts":"0001-01-01T00:00:00Z","out":false,)"
                             R"("history":false,"highlight":false,"mention":false,"system":false})";
    struct Case {
        const char* name;
        const std::string& json;
        bool held;
    };
    const Case cases[] = {{"every field", every, true}, {"none", none, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Msg m = decodeMsg(c.json);
        EXPECT_EQ(m.Extras.held(), c.held);
        EXPECT_EQ(toJsonText(m), c.json);
        const Msg copy = m;
        EXPECT_EQ(toJsonText(copy), c.json);
        EXPECT_EQ(copy, m);
    }
    EXPECT_EQ(decodeMsg(none), Msg{});
}

// The protocol and the status keep any text, not only the words they share, and copies of
// such a text are each their own.
TEST(MsgCommonWords, AnyTextIsKeptAndCopiesAreIndependent) {
    // The words are mixed with near misses: "omemo1" and "omemo:2" would show a match on the
    // beginning only, "Seen" a match that ignores case.
    const char* texts[] = {"", "omemo", "omemo1", "openpgp", "delivered", "seen", "sent", "omemo:2", "Seen"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        Msg m;
        m.EncProto = text;
        m.Status = text;
        EXPECT_EQ(m.EncProto, text);
        EXPECT_EQ(m.Status.str(), text);
        EXPECT_EQ(m.Status.empty(), std::string_view(text).empty());
        Msg copy = m;
        m.Status = "other";
        EXPECT_EQ(copy.Status, text);
        EXPECT_EQ(m.Status, "other");
        copy.Status = copy.Status.str();  // from its own text
        EXPECT_EQ(copy.Status, text);
        const Msg back = decodeMsg(toJsonText(copy));
        EXPECT_EQ(back, copy);
    }
}

TEST(MsgPatchJson, RetractionAndReactions) {
    MsgPatch retraction{.UID = "u1", .Body = "", .Edited = false, .Deleted = true, .Reactions = {}, .Status = ""};
    // A patch writes its empty body and false flags, and no reactions become null, whereas a Msg
    // leaves that key out. Only the empty status is dropped.
    EXPECT_EQ(toJsonText(retraction), R"({"uid":"u1","body":"","edited":false,"deleted":true,"reactions":null})");

    // The reactions are given as b, then a, but written as a, then b: the map sorts its keys,
    // while the reactors "y" and "z" keep their order.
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
