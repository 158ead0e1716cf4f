/*
 * Pins the exact text JsonWriter produces for scalars, records, maps, indented layouts and JSON
 * passed through it. Some checks use toJsonText or toJsonIndented; others drive a writer directly,
 * where object and array take a callback that writes the contents and text() is read after it
 * returns. Account's toJson reaches Room's through its list of rooms, so nesting is covered as
 * well. Whole strings are compared, so member order, spacing and the choice of escape all count.
 */
#include "platform/json.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace velkin {
namespace {

using namespace std::literals;

// The defaults are all empty values, so Room{} shrinks to {"jid":""}.
struct Room {
    std::string jid;
    std::string nick;
    bool autojoin = false;
};

// jid is written even when empty because it has no Omit argument; the other two vanish when empty
// or false.
void toJson(JsonWriter& w, const Room& r) {
    w.object([&] {
        w.member("jid", r.jid);
        w.member("nick", r.nick, Omit::whenEmpty);
        w.member("autojoin", r.autojoin, Omit::whenEmpty);
    });
}

// The tests fill this by position, so reordering the members breaks their braces.
struct Account {
    std::string id;
    std::vector<Room> rooms;                          // always a list
    std::optional<std::vector<std::string>> blocked;  // null until made
    std::map<std::string, int> counts;
};

// Members appear in the order of these calls, not sorted, and with no Omit the empty ones still
// show as [], null or {}. The callback may take the writer as a parameter, as here, or capture it,
// as in Room's.
void toJson(JsonWriter& w, const Account& a) {
    w.object([&](JsonWriter& o) {
        o.member("id", a.id);
        o.member("rooms", a.rooms);
        o.member("blocked", a.blocked);
        o.member("counts", a.counts);
    });
}

TEST(JsonWriter, StringEscapesGolden) {
    struct Case {
        const char* name;
        // A std::string keeps its length, so the case with an embedded NUL is not cut off there.
        std::string in;
        const char* want;
    };
    const Case cases[] = {
        {"plain", "hello", R"("hello")"},
        {"quote and backslash", R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
        {"markup", "<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
        {"common controls", "a\nb\rc\td", R"("a\nb\rc\td")"},
        {"backspace and form feed", "\b\f", R"("\b\f")"},
        {"other controls", "\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
        {"DEL passes", "\x7f", "\"\x7f\""},
        {"separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"multi-byte passes", "caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"invalid byte", "a\xFFz", R"("a\ufffdz")"},
        {"cut-off sequence, one per byte", "\xE2\x82", R"("\ufffd\ufffd")"},
        {"surrogate bytes", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"real U+FFFD passes", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
        {"slash passes", "a/b", R"("a/b")"},
        {"empty", "", R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toJsonText(c.in), c.want);
        // jsonQuote must agree with the writer on every case, so both are held to one table.
        EXPECT_EQ(jsonQuote(c.in), c.want);
    }
}

TEST(JsonWriter, NumbersGolden) {
    struct Case {
        double in;
        const char* want;
    };
    // Plain notation is used from 1e-6 up to just below 1e21, and an exponent outside that: 1e20
    // is 21 digits, 1e21 is "1e+21". Digits are the fewest that read back as the same double. NaN
    // and infinity have no JSON form and become null.
    const Case doubles[] = {
        {0, "0"},           {-0.0, "-0"},         {1, "1"},
        {-1.5, "-1.5"},     {0.1, "0.1"},         {1.0 / 3, "0.3333333333333333"},
        {100, "100"},       {1e20, "100000000000000000000"}, {1e21, "1e+21"},
        {1.5e300, "1.5e+300"}, {1e-6, "0.000001"}, {1e-7, "1e-7"},
        {1.234e-10, "1.234e-10"}, {123456789.125, "123456789.125"},
        {5e-324, "5e-324"}, {std::nan(""), "null"}, {HUGE_VAL, "null"},
    };
    for (const auto& c : doubles) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(toJsonText(c.in), c.want);
    }
    EXPECT_EQ(toJsonText(0.1f), "0.1");  // float precision, not 0.10000000149011612
    EXPECT_EQ(toJsonText(1e-7f), "1e-7");
    // The lowest int64 is built by subtraction because 9223372036854775808 itself does not fit a
    // signed 64-bit literal.
    EXPECT_EQ(toJsonText(std::int64_t(-9223372036854775807 - 1)), "-9223372036854775808");
    EXPECT_EQ(toJsonText(std::uint64_t(18446744073709551615u)), "18446744073709551615");
    // uint8_t is normally a character type, so this guards against writing 200 as a character.
    EXPECT_EQ(toJsonText(std::uint8_t(200)), "200");
    EXPECT_EQ(toJsonText(true), "true");
}

TEST(JsonWriter, RecordsListsMapsAndNull) {
    struct Case {
        const char* name;
        Account account;
        const char* want;
    };
    // The second room has an empty nick and a false autojoin, so only its jid remains. In the map,
    // "B" (0x42) sorts before "a" (0x61).
    Account full{"a1", {{"room@conf", "me", true}, {"b@conf", "", false}}, std::vector<std::string>{"x@y"},
                 {{"b", 2}, {"a", 1}, {"B", 3}}};
    const Case cases[] = {
        {"nothing made", Account{"a1", {}, std::nullopt, {}},
         R"({"id":"a1","rooms":[],"blocked":null,"counts":{}})"},
        {"made but empty", Account{"a1", {}, std::vector<std::string>{}, {}},
         R"({"id":"a1","rooms":[],"blocked":[],"counts":{}})"},
        {"full, map keys in byte order, empty members left out", full,
         R"({"id":"a1","rooms":[{"jid":"room@conf","nick":"me","autojoin":true},{"jid":"b@conf"}],)"
         R"("blocked":["x@y"],"counts":{"B":3,"a":1,"b":2}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toJsonText(c.account), c.want);
    }
}

TEST(JsonWriter, MapsOfEveryKindSortByBytes) {
    // A hash map has no fixed iteration order, so the writer has to sort. By bytes, Z (0x5A)
    // precedes a (0x61), and the 0xC3 that begins the accented key comes last.
    std::unordered_map<std::string, std::string> hashed{{"zeta", "1"}, {"alpha", "2"}, {"\xC3\xA9t\xC3\xA9", "3"}, {"Zed", "4"}};
    EXPECT_EQ(toJsonText(hashed), R"({"Zed":"4","alpha":"2","zeta":"1","été":"3"})");
    // The map iterates -1, 9, 10, but keys are sorted after conversion to text, where "10"
    // precedes "9".
    std::map<int, bool> numbered{{10, true}, {9, false}, {-1, true}};
    EXPECT_EQ(toJsonText(numbered), R"({"-1":true,"10":true,"9":false})");  // as text, like Go
    std::vector<std::pair<std::string, int>> pairs{{"b", 1}, {"a", 2}};
    JsonWriter w;
    w.sortedObject(pairs);
    EXPECT_EQ(w.text(), R"({"a":2,"b":1})");
    // Inside a map value, too, an unset optional is null and a set but empty list is [].
    std::map<std::string, std::optional<std::vector<int>>> nested{{"k", std::nullopt}, {"j", std::vector<int>{}}};
    EXPECT_EQ(toJsonText(nested), R"({"j":[],"k":null})");
}

TEST(JsonWriter, OmitWhenEmpty) {
    JsonWriter w;
    w.object([&] {
        w.member("f", false, Omit::whenEmpty);
        w.member("zero", 0, Omit::whenEmpty);
        w.member("float", 0.0, Omit::whenEmpty);
        w.member("text", ""sv, Omit::whenEmpty);
        w.member("list", std::vector<int>{}, Omit::whenEmpty);
        w.member("absentList", std::optional<std::vector<int>>{}, Omit::whenEmpty);
        // An optional list counts as empty both when unset and when it holds no items, unlike an
        // optional number, where a set 0 is kept.
        w.member("emptyList", std::optional<std::vector<int>>{std::vector<int>{}}, Omit::whenEmpty);
        w.member("map", std::map<std::string, int>{}, Omit::whenEmpty);
        w.member("noNumber", std::optional<int>{}, Omit::whenEmpty);
        w.member("bytes", Bytes{}, Omit::whenEmpty);
        w.member("zeroNumber", std::optional<int>{0}, Omit::whenEmpty);  // set, so written
        w.member("zeroTime", Time(), Omit::whenEmpty);                    // times are never left out
        // A record is never taken as empty, even when its own members are left out.
        w.member("record", Room{}, Omit::whenEmpty);
        w.member("kept", "x"sv, Omit::whenEmpty);
    });
    // The first ten members are omitted, and no stray comma may stand before "zeroNumber".
    EXPECT_EQ(w.text(), R"({"zeroNumber":0,"zeroTime":"0001-01-01T00:00:00Z","record":{"jid":""},"kept":"x"})");
}

TEST(JsonWriter, TimesBytesAndOptionals) {
    JsonWriter w;
    w.array([&] {
        // The clock fields are local time at the given offset in seconds: 3600 prints as +01:00
        // with the hour still 10. The next value has offset 0 and no nanoseconds, so it ends in Z
        // without a fraction.
        w.value(Time::date(2026, 3, 1, 10, 20, 30, 123456789, 3600));
        w.value(Time::date(2026, 3, 1, 10, 20, 30, 0, 0));
        // FB FF 00 splits into the 6-bit values 62, 63, 60 and 0, giving "+/8A"; three bytes need
        // no padding.
        w.value(Bytes{0xFB, 0xFF, 0x00});
        w.value(Bytes{});
        w.value(std::optional<Bytes>{});
        w.value(std::optional<std::string>{"s"});
        w.value(nullptr);
        w.value(std::array<std::uint8_t, 2>{1, 2});  // fixed arrays stay numbers, as Go's do
    });
    EXPECT_EQ(w.text(), R"(["2026-03-01T10:20:30.123456789+01:00","2026-03-01T10:20:30Z","+/8A","",null,"s",null,[1,2]])");
}

TEST(JsonWriter, IndentedLikeMarshalIndent) {
    Account a{"a1", {{"r@c", "", false}}, std::nullopt, {{"x", 1}}};
    JsonWriter w = JsonWriter::indented();
    w.object([&] {
        w.member("accounts", std::vector<Account>{a});
        w.member("emptyList", std::vector<int>{});
        w.member("emptyMap", std::map<std::string, int>{});
        w.member("nested", std::vector<std::vector<int>>{{1, 2}, {}});
    });
    // The spaces in this raw string are part of the expected text, so reformatting it breaks the
    // test. Empty containers stay on one line, and the omitted nick and autojoin leave no blank
    // lines.
    EXPECT_EQ(w.text(), R"({
  "accounts": [
    {
      "id": "a1",
      "rooms": [
        {
          "jid": "r@c"
        }
      ],
      "blocked": null,
      "counts": {
        "x": 1
      }
    }
  ],
  "emptyList": [],
  "emptyMap": {},
  "nested": [
    [
      1,
      2
    ],
    []
  ]
})");
    // The second argument is the text used for one level of indentation, here a single space.
    EXPECT_EQ(toJsonIndented(std::vector<int>{1}, " "), "[\n 1\n]");
    EXPECT_EQ(toJsonIndented(std::string("x")), "\"x\"");
}

TEST(JsonWriter, RawAndParsedValues) {
    struct Case {
        const char* name;
        std::string raw;
        const char* compact;
        const char* indented;
    };
    // raw() keeps key order, number spelling and existing escapes, so 1.0e2 does not turn into
    // 100; only spacing and markup change. The text must be one complete value: "1 2" becomes
    // null, whereas parseJson would accept the 1.
    const Case cases[] = {
        {"keeps order, number text and escapes", R"( { "b" : 1.0e2 , "a":["\u00e9" , true] } )",
         R"({"b":1.0e2,"a":["\u00e9",true]})", "{\n  \"b\": 1.0e2,\n  \"a\": [\n    \"\\u00e9\",\n    true\n  ]\n}"},
        {"markup escaped", R"({"<k>":"a&b"})", R"({"\u003ck\u003e":"a\u0026b"})", "{\n  \"\\u003ck\\u003e\": \"a\\u0026b\"\n}"},
        {"empty containers", R"({"a":{},"b":[ ]})", R"({"a":{},"b":[]})", "{\n  \"a\": {},\n  \"b\": []\n}"},
        {"scalar", " 42 ", "42", "42"},
        {"invalid is null", R"({"a":)", "null", "null"},
        {"two values is null", "1 2", "null", "null"},
        {"bad UTF-8 repaired", "\"a\xFF\"", R"("a\ufffd")", R"("a\ufffd")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each layout gets its own writer, since a writer gathers everything written to it into
        // one text.
        JsonWriter compact;
        compact.raw(c.raw);
        EXPECT_EQ(compact.text(), c.compact);
        JsonWriter indented = JsonWriter::indented();
        indented.raw(c.raw);
        EXPECT_EQ(indented.text(), c.indented);
    }
    // A parsed value is treated differently from raw text: its object keys are sorted at each
    // level, so z, a, m come out as a, m, z.
    boost::json::value parsed = boost::json::parse(R"({"z":1,"a":[null,2.5,"<"],"m":{"y":true,"x":-3}})");
    EXPECT_EQ(toJsonText(parsed), R"({"a":[null,2.5,"\u003c"],"m":{"x":-3,"y":true},"z":1})");
    JsonWriter w;
    w.object([&] {
        // key() writes only the name, so a value has to follow; raw() supplies it here and leaves
        // the writer ready for the next member.
        w.key("data").raw(R"({"k":[1]})");
        w.member("any", parsed.at("m"));
    });
    EXPECT_EQ(w.text(), R"({"data":{"k":[1]},"any":{"x":-3,"y":true}})");
}

}  // namespace
}  // namespace velkin
