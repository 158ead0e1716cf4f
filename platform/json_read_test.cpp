/*
 * Drives the JSON reader from text to finished values and compares results and error texts
 * exactly. Bodies go through parseJson alone or through decodeJson, which hands the parsed value
 * to readJson and from there to the fromJson overloads here. Parsed values are often checked by
 * writing them back with toJsonText, so a change in the writer can fail these tests too. The tests
 * share only the record types, never a filled record, so they can run in any order.
 */
#include "platform/json_read.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "platform/json.h"

namespace velkin {
namespace {

// The nick default is not empty, so a test can tell a field left alone from one set to an empty
// text.
struct Room {
    std::string jid;
    std::string nick = "me";
    bool autojoin = false;
};

// Must stay in Room's namespace: readJson finds it by argument-dependent lookup, and without it
// Room fails JsonReadableRecord and hits the static_assert.
Result<void> fromJson(const JsonObjectReader& in, Room& r) {
    return in.fields(jsonField("jid", r.jid), jsonField("nick", r.nick), jsonField("autojoin", r.autojoin));
}

// Several members start filled (port, volume, tags, counts), which lets the tests see whether a
// key replaced, added to, emptied or left the old value.
struct Request {
    std::string account;
    std::string id;
    std::string ID;  // two fields that differ only by case: exact names win
    int port = 5222;
    std::uint16_t small = 0;
    double volume = 0.5;
    std::optional<std::vector<Room>> rooms;
    std::vector<std::string> tags{"kept"};
    std::map<std::string, int> counts{{"old", 1}};
    std::optional<int> limit;
    Time ts;
    Bytes key;
    boost::json::value extra;
};

// The order of the list matters for inexact keys: "id" stands before "ID", so a key "Id" lands in
// r.id.
Result<void> fromJson(const JsonObjectReader& in, Request& r) {
    return in.fields(jsonField("account", r.account), jsonField("id", r.id), jsonField("ID", r.ID),
                     jsonField("port", r.port), jsonField("small", r.small), jsonField("volume", r.volume),
                     jsonField("rooms", r.rooms), jsonField("tags", r.tags), jsonField("counts", r.counts),
                     jsonField("limit", r.limit), jsonField("ts", r.ts), jsonField("key", r.key),
                     jsonField("extra", r.extra));
}

TEST(JsonRead, ParseFirstValueOnly) {
    struct Case {
        const char* name;
        std::string text;
        const char* value;  // the value written back, or nullptr
        const char* error;
    };
    const Case cases[] = {
        {"object", R"({"a":1})", R"({"a":1})", nullptr},
        {"trailing garbage ignored", R"({"a":1} trailing)", R"({"a":1})", nullptr},
        {"second value ignored", "[1] [2]", "[1]", nullptr},
        {"number then text", "123abc", "123", nullptr},
        {"number at the end", " 42", "42", nullptr},
        {"empty", "", nullptr, "EOF"},
        {"blank", " \n\t", nullptr, "EOF"},
        {"cut short", R"({"a":)", nullptr, "unexpected EOF"},
        {"cut-off literal", "tru", nullptr, "unexpected EOF"},
        {"bad start", "x", nullptr, "invalid character 'x' at offset 0"},
        {"missing colon", R"({"a" 1})", nullptr, "invalid character '1' at offset 5"},
        {"raw newline in string", "\"a\nb\"", nullptr, R"(invalid character '\n' at offset 2)"},
        {"single quotes", "{'a':1}", nullptr, R"(invalid character '\'' at offset 1)"},
        {"bad UTF-8 passes", "\"a\xFF\"", R"("a\ufffd")", nullptr},
        {"lone high surrogate", R"("x\ud800y")", "\"x\xEF\xBF\xBDy\"", nullptr},
        {"lone low surrogate", R"("\udc00")", "\"\xEF\xBF\xBD\"", nullptr},
        {"surrogate pair kept", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", nullptr},
        {"escaped backslash before u", R"("\\ud800")", R"("\\ud800")", nullptr},
        {"duplicate keys: last wins", R"({"a":1,"a":2})", R"({"a":2})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = parseJson(c.text);
        // A null error marks a case that must parse. The ASSERT in each branch leaves the test
        // before error() or *v is used on the wrong state.
        if (c.error) {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().message(), c.error);
        } else {
            ASSERT_TRUE(v) << v.error().message();
            EXPECT_EQ(toJsonText(*v), c.value);
        }
    }
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_TRUE(parseJson(deep)) << "nesting deeper than Boost's default of 32 must read";
}

TEST(JsonRead, DoublesReadExactly) {
    // Every double written by the writer must read back as the same double.
    std::mt19937_64 random(7);
    // The shift leaves 53 bits, the width of a double's significand, so the cast is exact, and
    // ldexp only scales by 2^-100 to 2^99. The fixed seed repeats the same values on each run.
    for (int i = 0; i < 20000; ++i) {
        double d = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 200) - 100);
        std::string text = toJsonText(d);
        auto v = parseJson(text);
        ASSERT_TRUE(v);
        double back = 0;
        // Read through readJson and not as_double, because whole doubles are written without a
        // fraction: 4.0 becomes "4", which parses as an integer.
        ASSERT_TRUE(readJson(*v, back));
        ASSERT_EQ(back, d) << text;
    }
    // This decimal lies between the largest subnormal double and the smallest normal one, close to
    // their midpoint, so an approximate conversion can pick the wrong neighbour.
    auto v = parseJson("2.2250738585072011e-308");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_double(), 2.2250738585072011e-308);
}

TEST(JsonRead, RecordFillsLikeGo) {
    Request r;
    r.account = "before";
    std::string body = R"({"ACCOUNT":"a1","Id":"lower","ID":"upper","port":5223,"volume":1,
        "rooms":[{"jid":"r@c","autojoin":true},{"JID":"s@c","nick":null}],"tags":["x"],
        "counts":{"new":2},"limit":0,"ts":"2026-03-01T10:20:30.5+01:00","key":"+/8=",
        "extra":{"z":[1]},"unknown":{"deep":[1,2]}})";
    auto ok = decodeJson(body, r);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(r.account, "a1");
    EXPECT_EQ(r.id, "lower");  // "Id" matches no field exactly, so it goes to the first by case
    EXPECT_EQ(r.ID, "upper");
    EXPECT_EQ(r.port, 5223);
    EXPECT_EQ(r.volume, 1.0);
    ASSERT_TRUE(r.rooms);
    ASSERT_EQ(r.rooms->size(), 2u);
    EXPECT_EQ((*r.rooms)[0].jid, "r@c");
    EXPECT_EQ((*r.rooms)[0].nick, "me");  // absent: the default stays
    EXPECT_TRUE((*r.rooms)[0].autojoin);
    EXPECT_EQ((*r.rooms)[1].jid, "s@c");
    EXPECT_EQ((*r.rooms)[1].nick, "me");  // null: the default stays
    // Lists are replaced, not added to: readJson fills a new vector and moves it in, so the
    // default "kept" is gone.
    EXPECT_EQ(r.tags, std::vector<std::string>{"x"});
    EXPECT_EQ(r.counts, (std::map<std::string, int>{{"old", 1}, {"new", 2}}));  // maps are added to
    // Comparing the optional with 0 also fails if it is empty, so this proves that 0 counts as a
    // value.
    EXPECT_EQ(r.limit, 0);
    EXPECT_EQ(r.ts.rfc3339Nano(), "2026-03-01T10:20:30.5+01:00");
    // "+/8=" holds the 6-bit values 62, 63 and 60, whose first 16 bits are FB FF.
    EXPECT_EQ(r.key, (Bytes{0xFB, 0xFF}));
    EXPECT_EQ(toJsonText(r.extra), R"({"z":[1]})");
}

TEST(JsonRead, NullEmptiesListsMapsAndOptionals) {
    Request r;
    // An optional holding an empty list, so the later EXPECT_FALSE shows the optional itself was
    // reset, not just its list cleared.
    r.rooms = std::vector<Room>{};
    r.limit = 3;
    r.key = Bytes{1};
    r.port = 1;
    ASSERT_TRUE(decodeJson(R"({"rooms":null,"tags":null,"counts":null,"limit":null,"key":null,"port":null,"ts":null})", r));
    EXPECT_FALSE(r.rooms);
    EXPECT_TRUE(r.tags.empty());
    EXPECT_TRUE(r.counts.empty());
    EXPECT_FALSE(r.limit);
    EXPECT_TRUE(r.key.empty());
    EXPECT_EQ(r.port, 1);
    EXPECT_TRUE(r.ts.isZero());
}

TEST(JsonRead, LastMatchingKeyWins) {
    Room room;
    // The later key wins although the earlier one matches exactly; exactness chooses between
    // fields, not between keys.
    ASSERT_TRUE(decodeJson(R"({"jid":"first","JID":"second"})", room));
    EXPECT_EQ(room.jid, "second");
    auto v = parseJson(R"({"Nick":"a","nick":"b","NICK":"c"})");
    ASSERT_TRUE(v);
    // The reader keeps a reference to the object inside v, so v must outlive it.
    JsonObjectReader reader(v->as_object(), "");
    ASSERT_NE(reader.find("nick"), nullptr);
    EXPECT_EQ(reader.find("nick")->as_string(), "c");
    EXPECT_EQ(reader.find("other"), nullptr);
    std::string nick = "unchanged", other = "unchanged";
    ASSERT_TRUE(reader.read("nick", nick));
    ASSERT_TRUE(reader.read("other", other));
    EXPECT_EQ(nick, "c");
    EXPECT_EQ(other, "unchanged");
}

TEST(JsonRead, TypeAndRangeErrors) {
    struct Case {
        const char* body;
        const char* error;
    };
    // The integer limits are hit at different steps. 9223372036854775808 is 2^63 and fails in
    // readInt64, while 2147483648 fits 64 bits and fails the narrower check against int. 1e2
    // equals 100 but is refused, as the exponent makes it a double. Paths grow on the way down,
    // giving "rooms[1].autojoin"; at the top the path is empty, so the text says "value" instead
    // of naming a field.
    const Case cases[] = {
        {R"({"account":5})", R"(json: cannot unmarshal number 5 into field "account" of type string)"},
        {R"({"port":"5222"})", R"(json: cannot unmarshal string into field "port" of type integer)"},
        {R"({"port":1.5})", R"(json: cannot unmarshal number 1.5 into field "port" of type integer)"},
        {R"({"port":1e2})", R"(json: cannot unmarshal number 100 into field "port" of type integer)"},
        {R"({"port":9223372036854775808})", R"(json: number 9223372036854775808 is out of range for field "port")"},
        {R"({"port":2147483648})", R"(json: number 2147483648 is out of range for field "port")"},
        {R"({"small":65536})", R"(json: number 65536 is out of range for field "small")"},
        {R"({"small":-1})", R"(json: number -1 is out of range for field "small")"},
        {R"({"volume":1e400})", R"(json: number is out of range for field "volume")"},
        {R"({"volume":true})", R"(json: cannot unmarshal bool into field "volume" of type number)"},
        {R"({"rooms":{}})", R"(json: cannot unmarshal object into field "rooms" of type list)"},
        {R"({"rooms":[{"jid":"a"},{"autojoin":"yes"}]})",
         R"(json: cannot unmarshal string into field "rooms[1].autojoin" of type bool)"},
        {R"({"counts":{"a":"b"}})", R"(json: cannot unmarshal string into field "counts.a" of type integer)"},
        {R"({"ts":"yesterday"})", R"(json: field "ts": parsing time "yesterday": not an RFC 3339 date and time)"},
        {R"({"ts":5})", R"(json: cannot unmarshal number 5 into field "ts" of type time)"},
        {R"({"key":"!!"})", R"(json: field "key": invalid base64: length is not a multiple of 4)"},
        {R"([1,2])", R"(json: cannot unmarshal list into value of type object)"},
        {R"("text")", R"(json: cannot unmarshal string into value of type object)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Request r;
        auto ok = decodeJson(c.body, r);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error().message(), c.error);
    }
    Request r;
    EXPECT_TRUE(decodeJson("null", r)) << "null into a record changes nothing";
    // The error comes from parseJson, and decodeJson returns it before readJson can touch r.
    EXPECT_EQ(decodeJson("", r).error().message(), "EOF");
}

TEST(JsonRead, StringsComeOutValid) {
    Room room;
    ASSERT_TRUE(decodeJson("{\"jid\":\"a\xFF\xC3\xA9\",\"nick\":\"\\u00e9\\ud800\"}", room));
    // 0xFF alone is replaced, while the valid pair C3 A9 after it is kept, so one bad byte does
    // not swallow its neighbours.
    EXPECT_EQ(room.jid, "a\uFFFD\xC3\xA9");
    EXPECT_EQ(room.nick, "\xC3\xA9\uFFFD");
    std::map<std::string, int> m;
    // Map keys are repaired by validText before insertion, so two keys that differ only in bad
    // bytes would meet in one entry, the later value winning.
    ASSERT_TRUE(decodeJson("{\"k\xFF\":1}", m));
    EXPECT_EQ(m.count("k\uFFFD"), 1u);
}

}  // namespace
}  // namespace velkin
