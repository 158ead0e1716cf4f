#include "e2e/omemo_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "e2e/ox/ox.h"
#include "platform/encoding.h"

namespace velkin::e2e {
namespace {

// The paddings of both envelopes (OMEMO 2 and OpenPGP): unpadded standard Base64 of 24 to 143
// bytes, and every length of that range comes up (12000 draws miss one with odds of e^-100).
TEST(Padding, EveryLengthFrom24To143Bytes) {
    const std::pair<const char*, std::function<std::string()>> paddings[] = {{"omemo", rpad}, {"openpgp", ox::rpad}};
    for (const auto& [name, pad] : paddings) {
        SCOPED_TRACE(name);
        std::set<std::size_t> lengths;
        for (int i = 0; i < 12000; ++i) {
            const std::string text = pad();
            ASSERT_EQ(text.find('='), std::string::npos) << text;
            auto bytes = base64Decode(text, Base64::standardRaw);
            ASSERT_TRUE(bytes) << text;
            ASSERT_GE(bytes->size(), 24u);
            ASSERT_LE(bytes->size(), 143u);
            lengths.insert(bytes->size());
        }
        EXPECT_EQ(lengths.size(), 120u);
    }
}

}  // namespace
}  // namespace velkin::e2e
