/*
 * Tests the id and fingerprint helpers, the making of an account with its bundle, and the rotation
 * and refill rules. Keys are random on each run, so the checks compare relations between keys,
 * signatures and counts instead of fixed key bytes.
 */
#include "e2e/omemo1/account.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

namespace velkin::omemo1 {
namespace {

// The offset of 3600 seconds gives the UTC check in the NewAccount test something to prove:
// Created must be the same instant with offset 0.
const Time now = Time::date(2026, 3, 1, 12, 0, 0, 0, 3600);

Bytes signedPart(const Key32& k) { return Encode(k); }

TEST(Omemo1Ids, RandIDRange) {
    struct Case {
        std::uint32_t random, id;
    };
    // The expected ids follow random % 16777214 + 1, which keeps 0 out. For 0xFFFFFFFF, 256 times
    // 16777214 is 4294966784, the remainder is 511 and the id 512.
    const Case cases[] = {
        {0, 1}, {1, 2}, {16777213, 16777214}, {16777214, 1}, {16777215, 2}, {0xFFFFFFFF, 512},
    };
    for (const auto& c : cases) EXPECT_EQ(randIDFrom(c.random), c.id) << c.random;
    for (int i = 0; i < 2000; ++i) {
        const std::uint32_t id = randID();
        ASSERT_GE(id, 1u);
        ASSERT_LE(id, 16777214u);
    }
}

TEST(Omemo1Ids, Fingerprint) {
    Bytes key(32);
    // The bytes wrap after 0xff, so the key runs f0 to ff and then 00 to 0f.
    std::iota(key.begin(), key.end(), 0xf0);
    EXPECT_EQ(Fingerprint(key),
              "f0f1f2f3 f4f5f6f7 f8f9fafb fcfdfeff 00010203 04050607 08090a0b 0c0d0e0f");
    EXPECT_EQ(Fingerprint(Bytes{0xAB, 0xCD, 0xEF}), "abcdef");
    EXPECT_EQ(Fingerprint({}), "");
}

TEST(Omemo1Account, NewAccount) {
    const Account a = NewAccount(now).value();
    EXPECT_GE(a.DeviceID, 1u);
    EXPECT_LE(a.DeviceID, 16777214u);
    EXPECT_EQ(a.IdentityPublic(), a.IK.pub());
    EXPECT_EQ(a.SPK.Created, now);
    EXPECT_EQ(a.SPK.Created.offset(), 0) << "stamped in UTC";
    EXPECT_TRUE(Verify(a.IdentityPublic(), signedPart(a.SPK.Key.pub()), a.SPK.Sig));
    EXPECT_FALSE(a.OldSPK);
    ASSERT_EQ(a.Prekeys.size(), 100u);
    std::set<Key32> publics;
    for (const auto& [id, key] : a.Prekeys) {
        EXPECT_GE(id, 1u);
        EXPECT_LE(id, 16777214u);
        publics.insert(key.pub());
    }
    // A set drops duplicates, so 100 entries mean that no two prekeys share a public key.
    EXPECT_EQ(publics.size(), 100u);

    const BundleKeys b = a.Bundle();
    EXPECT_EQ(b.SPKID, a.SPK.ID);
    EXPECT_EQ(b.SPK, Bytes(a.SPK.Key.pub().begin(), a.SPK.Key.pub().end()));
    EXPECT_EQ(b.IK, Bytes(a.IK.pub().begin(), a.IK.pub().end()));
    EXPECT_TRUE(Verify(b.IK, signedPart(a.SPK.Key.pub()), b.SPKSig));
    ASSERT_EQ(b.Prekeys.size(), 100u);
    EXPECT_TRUE(std::is_sorted(b.Prekeys.begin(), b.Prekeys.end(),
                               [](const PreKeyPub& x, const PreKeyPub& y) { return x.ID < y.ID; }));
    EXPECT_EQ(b.Prekeys.front().Pub, a.Prekeys.begin()->second.pub());
}

TEST(Omemo1Account, RotationKeepsOneOldSignedPrekey) {
    Account a = NewAccount(now).value();
    const SignedPreKey first = a.SPK;
    const Time later = now.add(std::chrono::hours(24 * 31));
    ASSERT_TRUE(a.RotateSPK(later));
    ASSERT_TRUE(a.OldSPK);
    EXPECT_EQ(a.OldSPK->ID, first.ID);
    EXPECT_NE(a.SPK.Key.pub(), first.Key.pub());
    EXPECT_EQ(a.SPK.Created, later);
    EXPECT_TRUE(Verify(a.IdentityPublic(), signedPart(a.SPK.Key.pub()), a.SPK.Sig));
    // After the second rotation OldSPK must be this key, which shows that only one step of history
    // is kept.
    const SignedPreKey second = a.SPK;
    ASSERT_TRUE(a.RotateSPK(later));
    EXPECT_EQ(a.OldSPK->ID, second.ID);
    EXPECT_NE(a.SPK.Key.pub(), first.Key.pub());
    EXPECT_NE(a.OldSPK->Key.pub(), first.Key.pub()) << "the first one is gone";
}

TEST(Omemo1Account, RotationAndPrekeyLimits) {
    Account a = NewAccount(now).value();
    // Exactly 30 days is not yet due; one second more is.
    EXPECT_FALSE(a.NeedsRotation(now.add(std::chrono::hours(24 * 30))));
    EXPECT_TRUE(a.NeedsRotation(now.add(std::chrono::hours(24 * 30) + std::chrono::seconds(1))));

    while (a.Prekeys.size() > 50) a.Prekeys.erase(a.Prekeys.begin());
    // The limit is exclusive: 50 prekeys are still enough and 49 are low.
    EXPECT_FALSE(a.LowOnPrekeys());
    a.Prekeys.erase(a.Prekeys.begin());
    EXPECT_TRUE(a.LowOnPrekeys());
    // These 49 must survive while TopUp adds 51 new ones beside them. Comparing the private halves
    // shows that no key was regenerated under its old id.
    const auto kept = a.Prekeys;
    ASSERT_TRUE(a.TopUp());
    EXPECT_EQ(a.Prekeys.size(), 100u);
    for (const auto& [id, key] : kept) {
        ASSERT_TRUE(a.Prekeys.contains(id));
        EXPECT_EQ(a.Prekeys.at(id).Priv(), key.Priv()) << "existing prekeys stay as they are";
    }
}

}  // namespace
}  // namespace velkin::omemo1
