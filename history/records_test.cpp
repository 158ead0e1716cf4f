/*
 * Checks the record file pieces without a store: the JSON of records, frames read forwards and
 * backwards, patches, the merging of repeats, message keys and time order. Most tests run a table
 * of named cases, and SCOPED_TRACE puts the case's name into a failure. Frame positions in the
 * tables are byte counts, where each payload adds its length plus the 4 header bytes.
 */
#include "history/records.h"

#include <gtest/gtest.h>

#include "history/test_support.h"

namespace velkin {
namespace {

using testing::bodies;
using testing::msgAt;

TEST(HistoryRecords, JsonOfTheThreeKinds) {
    HistRecord meta{.t = "meta", .acct = "a1", .jid = "bob@example.org", .kind = "chat", .name = "Bob"};
    EXPECT_EQ(toJsonText(meta), R"({"t":"meta","acct":"a1","jid":"bob@example.org","kind":"chat","name":"Bob"})");
    HistRecord msg{.t = "msg"};
    msg.msg = Msg{};
    // Compares only the first 21 characters, up to the message's first key, so the remaining
    // message fields are left out of this check.
    EXPECT_EQ(toJsonText(msg).substr(0, 21), R"({"t":"msg","msg":{"id)");
    HistRecord patch{.t = "patch"};
    // The empty Status leaves no key in the expected JSON, while the empty Reactions appear as
    // null.
    patch.patch = MsgPatch{.UID = "u", .Body = "b", .Edited = false, .Deleted = false, .Reactions = {}, .Status = ""};
    EXPECT_EQ(toJsonText(patch),
              R"({"t":"patch","patch":{"uid":"u","body":"b","edited":false,"deleted":false,"reactions":null}})");
}

std::string frames(std::initializer_list<std::string_view> payloads) {
    std::string out;
    for (auto p : payloads) out += buildFrame(asBytes(p));
    return out;
}

TEST(HistoryRecords, FramesStopWhereReadingMust) {
    // The first frame takes 4 + 3 bytes and the second 4 + 4, so whole frames end at 7 and 15, the
    // values the table expects. Cut to 12 bytes, the second header still promises 4 bytes but only
    // one follows, so reading stops at 7.
    const std::string two = frames({"abc", "defg"});
    struct Case {
        const char* name;
        std::string data;
        std::size_t frames;
        std::size_t end;
    };
    // A header alone. The 0x10 in the second byte counts 1048576, the limit itself, and the last
    // byte adds one, which gives the smallest length that is refused.
    std::string big(4, '\0');
    big[1] = 0x10;
    big[3] = 0x01;  // 1048577
    // In the zero length case a good frame follows the empty one. It must not be counted, because
    // a reader has no way to step past a bad header.
    const Case cases[] = {
        {"empty", "", 0, 0},
        {"two whole frames", two, 2, 15},
        {"header cut short", two + std::string("\0\0", 2), 2, 15},
        {"payload cut short", two.substr(0, 12), 1, 7},
        {"zero length", two + std::string(4, '\0') + frames({"x"}), 2, 15},
        {"over the limit", two + big, 2, 15},
        {"exactly the limit", frames({std::string(maxRecordSize, 'x')}), 1, maxRecordSize + 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameScan scan = scanFrames(c.data);
        EXPECT_EQ(scan.frames.size(), c.frames);
        EXPECT_EQ(scan.end, c.end);
    }
}

// Walks the frames of data backwards from `end`, as a tail reader does: the payloads found,
// newest first, and how the walk stopped.
std::pair<std::vector<std::string>, FrameBefore::Outcome> walkBack(std::string_view data, std::size_t end, bool more,
                                                                   const std::function<bool(std::string_view)>& accept) {
    std::vector<std::string> out;
    // The start of each frame found becomes the end of the next search. The walk therefore reports
    // `found` only when frames fill the data without a gap back to position 0; otherwise it
    // returns what it has with the outcome that stopped it.
    while (end > 0) {
        const FrameBefore f = frameEndingAt(data, end, more, accept);
        if (f.outcome != FrameBefore::Outcome::found) return {out, f.outcome};
        out.emplace_back(data.substr(f.start + frameHeaderSize, end - f.start - frameHeaderSize));
        end = f.start;
    }
    return {out, FrameBefore::Outcome::found};
}

TEST(HistoryRecords, FramesReadBackwardsFromTheEnd) {
    auto json = [](std::string_view p) { return !p.empty() && p.front() == '{' && p.back() == '}'; };
    // Stands in for the check that a sealed payload opens: only payloads starting with "ok" are
    // accepted.
    auto marked = [](std::string_view p) { return p.starts_with("ok"); };
    const std::string three = frames({R"({"a":1})", R"({"b":"two"})", R"({"c":[3]})"});
    // A payload holding bytes that read as the length of a frame reaching the end: the
    // payload check turns it down and the true header further back is found.
    std::string fake = "ok";
    // These four bytes read as the length 4, and exactly the 4 bytes of "tail" follow them. The
    // backward search meets this false header at 18 of 26 bytes, has "tail" refused, and goes on
    // to the true header at 12, which reads 10.
    fake += std::string("\0\0\0\x04", 4) + "tail";
    const std::string lookalike = frames({"ok first", fake});
    using Outcome = FrameBefore::Outcome;
    struct Case {
        const char* name;
        std::string data;
        std::size_t end;
        bool more;
        std::function<bool(std::string_view)> accept;
        std::vector<std::string> payloads;
        Outcome outcome;
    };
    // The buffer that starts 5 bytes in has lost the first frame's header and one payload byte.
    // The 6 bytes left match no frame, and with `more` set the answer is needEarlier instead of
    // none. In the last case the frames take 10, 7 and 12 bytes, hence the end at 29; "bad" is
    // refused, so the walk stops there and never gets to "ok one".
    const Case cases[] = {
        {"whole file", three, three.size(), false, json, {R"({"c":[3]})", R"({"b":"two"})", R"({"a":1})"}, Outcome::found},
        {"a torn frame at the end", three + std::string("\0\0\0\x09{\"d", 7), three.size() + 7, false, json, {},
         Outcome::none},
        {"reading from the end of the whole frames", three + std::string("\0\0\0\x09{\"d", 7), three.size(), false,
         json, {R"({"c":[3]})", R"({"b":"two"})", R"({"a":1})"}, Outcome::found},
        {"the buffer starts inside the first frame", three.substr(5), three.size() - 5, true, json,
         {R"({"c":[3]})", R"({"b":"two"})"}, Outcome::needEarlier},
        {"a look-alike header inside a payload", lookalike, lookalike.size(), false, marked, {fake, "ok first"},
         Outcome::found},
        {"a payload that does not open", frames({"ok one", "bad", "ok three"}), 29, false, marked, {"ok three"},
         Outcome::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [payloads, outcome] = walkBack(c.data, c.end, c.more, c.accept);
        EXPECT_EQ(payloads, c.payloads);
        EXPECT_EQ(outcome, c.outcome);
    }
}

// Two messages share the uid "u1", so the outcome shows which copy a patch picks: the second
// changes and the first keeps its text and its Edited flag.
TEST(HistoryRecords, PatchesApplyToTheLastCopyOfTheirUid) {
    Conversation conv;
    auto add = [&](Msg m) {
        HistRecord r{.t = "msg"};
        r.msg = std::move(m);
        applyRecord(conv, std::move(r));
    };
    add(msgAt("first", 1, "", "u1"));
    add(msgAt("second", 2, "", "u1"));
    HistRecord p{.t = "patch"};
    p.patch = MsgPatch{.UID = "u1", .Body = "changed", .Edited = true, .Deleted = false,
                       .Reactions = {{"+1", {"x"}}}, .Status = "seen"};
    // Applies a copy, because applyRecord may move out of its record and p is used again below
    // with another uid.
    applyRecord(conv, HistRecord(p));
    // No message has this uid, so the second patch must leave the list as the first one made it.
    p.patch->UID = "unknown";
    applyRecord(conv, std::move(p));
    applyRecord(conv, HistRecord{.t = "msg"});   // without a message: ignored
    applyRecord(conv, HistRecord{.t = "other"});  // unknown kind: ignored
    ASSERT_EQ(bodies(conv.msgs), (std::vector<std::string>{"first", "changed"}));
    EXPECT_FALSE(conv.msgs[0].Edited);
    EXPECT_TRUE(conv.msgs[1].Edited);
    EXPECT_EQ(conv.msgs[1].Status, "seen");
    EXPECT_EQ(conv.msgs[1].Reactions().size(), 1u);

    applyRecord(conv, HistRecord{.t = "meta", .acct = "a", .jid = "j"});
    applyRecord(conv, HistRecord{.t = "meta", .acct = "a", .jid = "j2"});  // a later one replaces
    ASSERT_TRUE(conv.meta);
    EXPECT_EQ(conv.meta->jid, "j2");
}

TEST(HistoryRecords, DropRepeats) {
    auto edited = [](Msg m) {
        m.Edited = true;
        return m;
    };
    auto deleted = [](Msg m) {
        m.Deleted = true;
        return m;
    };
    auto reacted = [](Msg m) {
        m.setReactions({{"+1", {"carol"}}});
        return m;
    };
    auto from = [](Msg m, std::string jid) {
        m.FromJID = std::move(jid);
        return m;
    };
    auto out = [](Msg m) {
        m.Out = true;
        return m;
    };
    struct Case {
        const char* name;
        std::vector<Msg> in;
        std::vector<std::string> kept;
        // What the first kept message must carry after merging. The flags are checked in every
        // case, so a case that leaves them out also asserts that nothing was marked by mistake.
        bool firstEdited = false, firstDeleted = false, firstReacted = false;
    };
    // The times are in seconds and lie on both sides of the 250 ms limit. In the run at 0, 0.2 and
    // 0.4, the second is dropped against the first; the third is then 400 ms from the last kept
    // message and stays, although it is only 200 ms from the dropped one. With "ho" in between,
    // the last "hi" stays too, because only the message kept just before is compared.
    const Case cases[] = {
        {"archive copy saved twice", {msgAt("hi", 0, "s1"), msgAt("hi", 5, "s1")}, {"hi"}},
        {"the edit's body wins", {msgAt("hi", 0, "s1"), edited(msgAt("hi!", 5, "s1"))}, {"hi!"}, true},
        {"an earlier edit is kept", {edited(msgAt("hi!", 0, "s1")), edited(msgAt("other", 5, "s1"))}, {"hi!"}, true},
        {"a retraction of the copy", {msgAt("hi", 0, "s1"), deleted(msgAt("", 5, "s1"))}, {"hi"}, false, true},
        {"a retraction of the first", {deleted(msgAt("", 0, "s1")), msgAt("hi", 5, "s1")}, {""}, false, true},
        {"reactions taken when none", {msgAt("hi", 0, "s1"), reacted(msgAt("hi", 5, "s1"))}, {"hi"}, false, false,
         true},
        {"same id, other sender", {msgAt("hi", 0, "s1"), from(msgAt("hi", 5, "s1"), "carol@example.org")},
         {"hi", "hi"}},
        {"no id, 200 ms apart", {msgAt("hi", 0), msgAt("hi", 0.2)}, {"hi"}},
        {"no id, 200 ms the other way", {msgAt("hi", 0.2), msgAt("hi", 0)}, {"hi"}},
        {"no id, 300 ms apart", {msgAt("hi", 0), msgAt("hi", 0.3)}, {"hi", "hi"}},
        {"no id, one edited", {msgAt("hi", 0), edited(msgAt("hi", 0.1))}, {"hi", "hi"}, false},
        {"no id, other direction", {msgAt("hi", 0), out(msgAt("hi", 0.1))}, {"hi", "hi"}},
        {"no id, other text", {msgAt("hi", 0), msgAt("ho", 0.1)}, {"hi", "ho"}},
        {"no id after one with an id", {msgAt("hi", 0, "s1"), msgAt("hi", 0.1)}, {"hi", "hi"}},
        {"only the last kept counts", {msgAt("hi", 0), msgAt("ho", 0.1), msgAt("hi", 0.2)}, {"hi", "ho", "hi"}},
        {"a run compares with the last kept", {msgAt("hi", 0), msgAt("hi", 0.2), msgAt("hi", 0.4)}, {"hi", "hi"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Uses the whole-list form, which does not sort, so the case with the times the other way
        // round really meets a negative difference.
        std::vector<Msg> kept = dropRepeats(c.in);
        EXPECT_EQ(bodies(kept), c.kept);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept[0].Edited, c.firstEdited);
        EXPECT_EQ(kept[0].Deleted, c.firstDeleted);
        EXPECT_EQ(!kept[0].Reactions().empty(), c.firstReacted);
    }
}

// knownBy answers as a look among knownIDs would, for each message and key.
TEST(HistoryRecords, KnownByIsAKnownIDOfTheMessage) {
    auto message = [](std::string id, std::string from, std::string originID) {
        Msg m = msgAt("x", 1, std::move(id));
        m.FromJID = std::move(from);
        m.OID = std::move(originID);
        return m;
    };
    // The last two messages split the same text differently: sender "c\nd" with origin id "e", and
    // sender "c" with "d\ne". Both give the key "origin\nc\nd\ne", so knownBy must accept it for
    // both.
    const Msg messages[] = {
        message("s1", "bob@example.org/phone", "o1"),
        message("", "bob@example.org/phone", "o1"),
        message("s1", "bob@example.org/phone", ""),
        message("", "", "o1"),
        message("", "", ""),
        message("a\nb", "c\nd", "e"),
        message("", "c", "d\ne"),
    };
    // Besides true keys there are near misses: an id one character short or long, a prefix with
    // nothing after it, an origin key without its sender, and a bare id. The bare prefixes must
    // not match a message whose ids are empty.
    const std::string keys[] = {
        "archive\ns1", "archive\n", "archive\ns", "archive\ns12", "origin\nbob@example.org/phone\no1",
        "origin\nbob@example.org/phone\n", "origin\nbob@example.org/phone\no", "origin\n\no1", "origin\no1",
        "archive\na\nb", "origin\nc\nd\ne", "s1", "", "origin\n",
    };
    for (const Msg& m : messages) {
        // The built list serves as the expected answer, so the two functions are held to each
        // other for every pair of message and key.
        const std::vector<std::string> ids = knownIDs(m);
        for (const std::string& key : keys) {
            SCOPED_TRACE("id " + m.ID + ", from " + m.FromJID + ", origin id " + m.OID + ", key " + key);
            EXPECT_EQ(knownBy(m, key), std::find(ids.begin(), ids.end(), key) != ids.end());
        }
    }
}

// "b1" and "b2" share the time 2 and must keep their file order. The list is out of order at the
// start, so the sort really runs and gives the indices 1, 2, 3, 0.
TEST(HistoryRecords, TimeOrderIsStable) {
    std::vector<Msg> msgs = {msgAt("c", 3), msgAt("a", 1), msgAt("b1", 2), msgAt("b2", 2)};
    std::vector<std::string> ordered;
    for (auto i : timeOrder(msgs)) ordered.push_back(msgs[i].Body);
    EXPECT_EQ(ordered, (std::vector<std::string>{"a", "b1", "b2", "c"}));
}

}  // namespace
}  // namespace velkin
