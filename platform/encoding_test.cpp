#include "platform/encoding.h"

#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/id.h"

namespace velkin {
namespace {

using namespace std::literals;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Encoding, Hex) {
    EXPECT_EQ(hexEncode(bytesOf("\x00\x01\xAB\xFF"sv)), "0001abff");
    EXPECT_EQ(hexEncode({}), "");
    EXPECT_EQ(hexDecode("0001AbfF").value(), bytesOf("\x00\x01\xAB\xFF"sv));
    EXPECT_EQ(hexDecode("abc").error().message(), "invalid hex: odd length");
    EXPECT_EQ(hexDecode("0g").error().message(), "invalid hex: bad digit at offset 1");
}

TEST(Encoding, Base64Golden) {
    // RFC 4648 test vectors, plus bytes that differ between the two alphabets.
    struct Case {
        std::string in, standard, standardRaw, url, urlRaw;
    };
    const Case cases[] = {
        {"", "", "", "", ""},
        {"f", "Zg==", "Zg", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/", "+/+/", "-_-_", "-_-_"},
        {"\xFB\xFF", "+/8=", "+/8", "-_8=", "-_8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        Bytes in = bytesOf(c.in);
        EXPECT_EQ(base64Encode(in), c.standard);
        EXPECT_EQ(base64Encode(in, Base64::standardRaw), c.standardRaw);
        EXPECT_EQ(base64Encode(in, Base64::url), c.url);
        EXPECT_EQ(base64Encode(in, Base64::urlRaw), c.urlRaw);
        EXPECT_EQ(base64Decode(c.standard).value(), in);
        EXPECT_EQ(base64Decode(c.standardRaw, Base64::standardRaw).value(), in);
        EXPECT_EQ(base64Decode(c.url, Base64::url).value(), in);
        EXPECT_EQ(base64Decode(c.urlRaw, Base64::urlRaw).value(), in);
    }
}

TEST(Encoding, Base64Refusals) {
    struct Case {
        const char* text;
        Base64 kind;
        const char* error;
    };
    const Case cases[] = {
        {"Zg", Base64::standard, "invalid base64: length is not a multiple of 4"},
        {"Zg==", Base64::standardRaw, "invalid base64: bad character at offset 2"},
        {"-_8=", Base64::standard, "invalid base64: bad character at offset 0"},
        {"+/8=", Base64::url, "invalid base64: bad character at offset 0"},
        {"Z===", Base64::standard, "invalid base64: bad character at offset 1"},
        {"Zm9vY", Base64::standardRaw, "invalid base64: bad length"},
        {"Zm 9", Base64::standardRaw, "invalid base64: bad character at offset 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = base64Decode(c.text, c.kind);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(base64Decode("Zm9v\r\nYmFy").value(), bytesOf("foobar"));  // wrapped lines read
}

TEST(Id, NewIDAndUUIDShape) {
    std::set<std::string> seen;
    std::regex uuidShape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 1000; ++i) {
        std::string id = newID();
        ASSERT_EQ(id.size(), 16u);
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
        std::string uuid = uuidV4();
        ASSERT_TRUE(std::regex_match(uuid, uuidShape)) << uuid;
    }
    EXPECT_EQ(seen.size(), 1000u);  // 64 random bits: a repeat here means a broken source
}

// Each thread draws from randomness of its own: identifiers made on several threads at once
// never repeat one another.
TEST(Id, NewIDsOfSeveralThreadsNeverRepeat) {
    constexpr int threads = 4, each = 300;
    std::vector<std::vector<std::string>> made(threads);
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&made, t] {
                for (int i = 0; i < each; ++i) made[t].push_back(newID());
            });
        }
    }
    std::set<std::string> seen;
    for (const auto& ids : made) seen.insert(ids.begin(), ids.end());
    EXPECT_EQ(seen.size(), std::size_t(threads * each));
}

}  // namespace
}  // namespace velkin
