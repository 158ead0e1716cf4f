#include "history/compact_keys.h"

#include <gtest/gtest.h>

#include <random>

namespace velkin {
namespace {

std::vector<std::uint64_t> randomKeys(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> keys(n);
    for (auto& k : keys) k = rng();
    return keys;
}

// Every key the set was made from, or given since, is answered "maybe", across the groups its
// fingerprints are coded in and after the later keys are coded in with them.
TEST(CompactKeys, HoldsEveryKeyGiven) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> made;
        std::size_t addedLater;
    };
    std::vector<std::uint64_t> edges{0, 1, 2, ~std::uint64_t(0), ~std::uint64_t(0) - 1, std::uint64_t(1) << 63};
    // Many fingerprints close together and one far off: a gap of many times the usual, its
    // unary part over several words.
    std::vector<std::uint64_t> clustered;
    const unsigned width = CompactKeys::widthFor(1001);
    for (std::uint64_t i = 0; i < 1000; ++i) clustered.push_back(i << (64 - width));
    clustered.push_back(~std::uint64_t(0));
    std::vector<std::uint64_t> repeated = randomKeys(300, 7);
    repeated.insert(repeated.end(), repeated.begin(), repeated.begin() + 100);
    repeated.push_back(repeated[0] ^ 1);  // the same fingerprint as another key
    const Case cases[] = {
        {"none", {}, 0},
        {"none, then many", {}, 5000},
        {"one", {42}, 0},
        {"a group less one", randomKeys(127, 1), 0},
        {"a group", randomKeys(128, 2), 0},
        {"a group and one", randomKeys(129, 3), 0},
        {"many", randomKeys(20000, 4), 0},
        {"many, then many more", randomKeys(20000, 5), 3000},
        {"the ends of the range", edges, 0},
        {"close together and one far off", clustered, 0},
        {"repeats and a near twin", repeated, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompactKeys set;
        set.assign(c.made);
        const std::vector<std::uint64_t> later = randomKeys(c.addedLater, 99);
        for (std::size_t i = 0; i < later.size(); ++i) {
            set.insert(later[i]);
            // Those given before are still held while later ones are coded in.
            if (i % 997 == 0) {
                for (std::size_t j = 0; j <= i; ++j) ASSERT_TRUE(set.mayContain(later[j])) << "later key " << j;
            }
        }
        for (const std::uint64_t k : c.made) ASSERT_TRUE(set.mayContain(k)) << k;
        for (const std::uint64_t k : later) ASSERT_TRUE(set.mayContain(k)) << k;
    }
}

// Keys never given are taken for given ones about once in 2^fingerprintBits (up to twice that
// once the set has grown to twice what it was made for, when it tells it is outgrown), and the
// set takes about fingerprintBits + 3 bits a key.
TEST(CompactKeys, FewOtherKeysMatchAndEachKeyTakesAFewBits) {
    for (const std::size_t n : {std::size_t(1000), std::size_t(50000)}) {
        SCOPED_TRACE(n);
        CompactKeys set;
        set.assign(randomKeys(n, n));
        const double bitsPerKey = static_cast<double>(set.heapBytes()) * 8 / static_cast<double>(n);
        EXPECT_LT(bitsPerKey, CompactKeys::fingerprintBits + 3.5);
        auto othersMatching = [&] {
            std::size_t matched = 0;
            constexpr std::size_t tries = 200000;
            for (const std::uint64_t k : randomKeys(tries, n + 1)) matched += set.mayContain(k) ? 1 : 0;
            return static_cast<double>(matched) / tries;
        };
        const double expected = 1.0 / (1u << CompactKeys::fingerprintBits);
        EXPECT_LT(othersMatching(), 1.6 * expected);
        EXPECT_FALSE(set.outgrown());
        for (const std::uint64_t k : randomKeys(n, n + 2)) set.insert(k);
        EXPECT_FALSE(set.outgrown()) << "twice the keys it was made for";
        EXPECT_LT(othersMatching(), 2.6 * expected);
        set.insert(1);
        EXPECT_TRUE(set.outgrown());
    }
}

}  // namespace
}  // namespace velkin
