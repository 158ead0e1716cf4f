#include "platform/encoding.h"

#include <algorithm>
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

// Every byte value handed over once: each number below the bound comes out equally often, and
// the bytes of the uneven top are passed over, so no number is favoured.
TEST(Id, ByteBelowIsEvenOverEveryByte) {
    for (const std::size_t bound : {1u, 2u, 7u, 120u, 128u, 200u, 255u, 256u}) {
        SCOPED_TRACE(bound);
        int byte = 256;  // highest first, so the passed-over ones come before the rest
        auto next = [&] {
            EXPECT_GT(byte, 0) << "drew past the last byte";
            return std::uint8_t(--byte);
        };
        const std::size_t even = 256 - 256 % bound;
        std::vector<int> times(bound, 0);
        for (std::size_t i = 0; i < even; ++i) {
            const std::size_t n = byteBelow(bound, next);
            ASSERT_LT(n, bound);
            ++times[n];
        }
        EXPECT_EQ(byte, 0) << "every byte was used";
        EXPECT_EQ(std::count(times.begin(), times.end(), int(even / bound)), std::ptrdiff_t(bound));
    }
    // From the kernel: below the bound, and every value of a small range comes up.
    std::set<std::size_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::size_t n = randomBelow(12);
        ASSERT_LT(n, 12u);
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 12u);
}

}  // namespace
}  // namespace velkin
