/*
 * Pins down what wrap answers and what the body reader accepts, refuses and leaves alone. Tables
 * of cases drive the larger tests, with SCOPED_TRACE naming the row that failed, and their error
 * sentences are compared word for word because wrap passes them on unchanged. Two records cover
 * the two branches of body: Probe is decoded directly, while WholeList names a requiredList and so
 * has to pass the list check first. The last test combines both halves, reading a body inside a
 * wrapped route.
 */
#include "api/frame.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "platform/http/http_testing.h"

namespace velkin {
namespace {

struct Probe {
    std::string Account;
    std::string JID;
    int64_t Minutes = 0;
    bool Done = false;
};

// Found through the type of its argument, so it has to stay in Probe's namespace. The same holds
// for the toJson of Shown.
Result<void> fromJson(const JsonObjectReader& in, Probe& p) {
    return in.fields(jsonField("account", p.Account), jsonField("jid", p.JID), jsonField("minutes", p.Minutes),
                     jsonField("done", p.Done));
}

// The optional list lets one record show both an absent list, written as null, and an empty one,
// written as [].
struct Shown {
    std::string text;
    std::optional<std::vector<std::string>> list;
};

void toJson(JsonWriter& w, const Shown& s) {
    // Members come out in the order of these calls, which the row on field order relies on.
    w.object([&] {
        w.member("text", s.text);
        w.member("list", s.list);
    });
}

// The routes ignore their request, so the outcome depends on wrap and the JSON writer alone.
TEST(Wrap, Answers) {
    struct Case {
        const char* name;
        handler route;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"no value", [](HttpRequest&) -> Result<ApiValue> { return {}; }, 200, "{\"ok\":true}\n"},
        {"error text unchanged", [](HttpRequest&) -> Result<ApiValue> { return fail("unknown account"); }, 400,
         "{\"error\":\"unknown account\"}\n"},
        {"record in field order, absent list as null",
         [](HttpRequest&) -> Result<ApiValue> { return Shown{"hi", std::nullopt}; }, 200,
         "{\"text\":\"hi\",\"list\":null}\n"},
        {"empty list stays a list",
         [](HttpRequest&) -> Result<ApiValue> { return Shown{"", std::vector<std::string>{}}; }, 200,
         "{\"text\":\"\",\"list\":[]}\n"},
        {"HTML-safe strings",
         [](HttpRequest&) -> Result<ApiValue> { return Shown{"<script>&\u2028", std::nullopt}; }, 200,
         "{\"text\":\"\\u003cscript\\u003e\\u0026\\u2028\",\"list\":null}\n"},
        {"map keys sorted",
         [](HttpRequest&) -> Result<ApiValue> { return std::map<std::string, int>{{"b", 2}, {"a", 1}}; }, 200,
         "{\"a\":1,\"b\":2}\n"},
        {"empty list value", [](HttpRequest&) -> Result<ApiValue> { return std::vector<int>{}; }, 200, "[]\n"},
        {"error in an HTML-safe object",
         [](HttpRequest&) -> Result<ApiValue> { return fail("bad <jid>"); }, 400,
         "{\"error\":\"bad \\u003cjid\\u003e\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestExchange exchange("GET", "/api/x");
        // The handler runs without a Router, so the path above is only a filler.
        HttpResponse response = exchange.run(wrap(c.route));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
        EXPECT_EQ(response.body, c.body);
    }
}

// Probe has no requiredList, so these bodies take the decodeJson branch.
TEST(Body, ReadsTheFirstValueIntoTheRecord) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: read
        Probe want;
    };
    // A body of blanks counts as empty and gives "EOF", while one that stops inside a value gives
    // "unexpected EOF". Text behind the first complete value is not looked at, even if it is no
    // JSON.
    const Case cases[] = {
        {"empty body", "", "EOF", {}},
        {"blank body", "  \n", "EOF", {}},
        {"empty object leaves every field empty", "{}", "", {}},
        {"keys in any case", R"({"ACCOUNT":"a1","Jid":"bob@example.org"})", "", {"a1", "bob@example.org", 0, false}},
        {"unknown keys ignored", R"({"account":"a1","colour":"red"})", "", {"a1", "", 0, false}},
        {"a second value is not read", R"({"account":"a1"} {"account":"a2"} garbage)", "", {"a1", "", 0, false}},
        {"null leaves the field", R"({"account":null,"minutes":5})", "", {"", "", 5, false}},
        {"cut short", R"({"account":"a1")", "unexpected EOF", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestExchange exchange("POST", "/api/x", {{"Content-Type", "application/json"}}, c.body);
        auto read = body<Probe>(exchange.request());
        // A row with an error checks only the sentence; its want stays empty and is not compared.
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(read->Account, c.want.Account);
            EXPECT_EQ(read->JID, c.want.JID);
            EXPECT_EQ(read->Minutes, c.want.Minutes);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
}

// The mere presence of requiredList switches body to the strict branch. It holds the JSON key, not
// the name of the C++ field. Note allows a body that is a proper object and still lacks the list.
struct WholeList {
    static constexpr std::string_view requiredList = "items";
    std::vector<std::string> Items;
    std::string Note;
};

Result<void> fromJson(const JsonObjectReader& in, WholeList& w) {
    return in.fields(jsonField("items", w.Items), jsonField("note", w.Note));
}

TEST(Body, AWholeListMustBeGivenAsAList) {
    const std::string expected = R"(expected a JSON object with "items" as a list)";
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: read
        std::vector<std::string> items;
    };
    // Errors arise at three points. Malformed text fails in parseJson, before the list is looked
    // for; a missing or wrong list is refused with the expected sentence; and {"items":[1]} passes
    // that check, because it is a list, and then fails in readJson on its first item.
    const Case cases[] = {
        {"the list", R"({"items":["a","b"],"note":"n"})", "", {"a", "b"}},
        {"an empty list", R"({"items":[]})", "", {}},
        {"the key in another case", R"({"ITEMS":["a"]})", "", {"a"}},
        {"null", "null", expected, {}},
        {"an empty object", "{}", expected, {}},
        {"the list null", R"({"items":null})", expected, {}},
        {"the list missing", R"({"note":"n"})", expected, {}},
        {"a text for the list", R"({"items":"a"})", expected, {}},
        {"a list for the body", R"(["a"])", expected, {}},
        {"a text for the body", R"("a")", expected, {}},
        {"the reader's own errors first", "", "EOF", {}},
        {"malformed", R"({"items":[)", "unexpected EOF", {}},
        {"an item of the wrong type", R"({"items":[1]})", R"(json: cannot unmarshal number 1 into field "items[0]" of type string)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestExchange exchange("POST", "/api/x", {{"Content-Type", "application/json"}}, c.body);
        WholeList out;
        // Filled beforehand so that both outcomes show: a list that was read replaces it, even an
        // empty one, and a refusal leaves it in place.
        out.Items = {"kept"};
        auto read = body(exchange.request(), out);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(out.Items, c.items);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), c.error);
            // Only a refusal promises an untouched record. An error in the middle of decoding may
            // come after some fields were written.
            if (c.error == expected) {
                EXPECT_EQ(out.Items, std::vector<std::string>{"kept"});
            }
        }
    }
}

TEST(Body, WrongTypeGivesTheReadersText) {
    TestExchange exchange("POST", "/api/x", {}, R"({"minutes":"soon"})");
    auto read = body<Probe>(exchange.request());
    ASSERT_FALSE(read);
    // Asks only that the sentence names the field, which leaves its other wording to the reader.
    EXPECT_NE(read.error().message().find("minutes"), std::string::npos) << read.error().message();
}

TEST(Body, PastTheLimitIsTooLargeAndClosesTheConnection) {
    std::string json = R"({"account":")" + std::string(100, 'a') + R"("})";
    // The text is 12 + 100 + 2 = 114 bytes long, so the limits are 114, which must still pass, and
    // 113, which must fail.
    for (std::uint64_t limit : {json.size(), json.size() - 1}) {
        SCOPED_TRACE(limit);
        TestExchange exchange("POST", "/api/x", {}, json);
        exchange.request().limitBody(limit);
        HttpResponse response = exchange.run(wrap([](HttpRequest& request) -> Result<ApiValue> {
            auto read = body<Probe>(request);
            if (!read) return std::unexpected(read.error());
            // Answers the length as a bare JSON number, hence the body "100" with a line feed.
            return read->Account.size();
        }));
        if (limit == json.size()) {
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, "100\n");
            EXPECT_FALSE(exchange.closeAfterReply());
        } else {
            EXPECT_EQ(response.status, 400);
            EXPECT_EQ(response.body, "{\"error\":\"http: request body too large\"}\n");
            // The unread rest of the body would otherwise be taken for the start of the next
            // request, so the connection must not be used again.
            EXPECT_TRUE(exchange.closeAfterReply());
        }
    }
}

}  // namespace
}  // namespace velkin
