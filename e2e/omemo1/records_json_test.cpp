/*
 * Checks the stored form of accounts and sessions: which members appear, in which order, and that
 * reading them back gives a working object. The sessions come from real key exchanges between two
 * fresh accounts, so that chains, skipped keys and pending exchanges are filled by the protocol
 * code. Damaged records are made by changing one member of a good one, and the reader must refuse
 * them.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "e2e/omemo1/account.h"

namespace velkin::omemo1 {
namespace {

// An offset of one hour and a quarter of a second, so that the tests see both the conversion to
// UTC and the fraction.
const Time now = Time::date(2026, 3, 1, 12, 0, 0, 250000000, 3600);

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Returns the names in the order of the document, so the comparisons below also fix the order in
// which members are written.
std::vector<std::string> keysOf(const boost::json::value& v) {
    std::vector<std::string> out;
    for (const auto& m : v.as_object()) out.emplace_back(m.key());
    return out;
}

using Keys = std::vector<std::string>;

// Compares the JSON texts rather than the objects, so T needs no equality operator. A field
// missing from both toJson and fromJson would go unnoticed here.
template <class T>
T roundTrip(const T& v) {
    T back;
    auto ok = decodeJson(toJsonText(v), back);
    EXPECT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(toJsonText(back), toJsonText(v));
    return back;
}

// The first account has no "oldSpk"; the member appears only once the signed prekey has been
// rotated.
TEST(Omemo1Json, Account) {
    Account a = NewAccount(now).value();
    boost::json::value v = boost::json::parse(toJsonText(a));
    EXPECT_EQ(keysOf(v), (Keys{"deviceId", "ik", "spk", "prekeys"}));
    EXPECT_EQ(keysOf(v.at("ik")), (Keys{"priv"}));
    EXPECT_EQ(keysOf(v.at("spk")), (Keys{"id", "key", "sig", "created"}));
    // 12:00 at an offset of 3600 seconds is 11:00 UTC, and the trailing zero digits of the
    // fraction are dropped.
    EXPECT_EQ(v.at("spk").at("created").as_string(), "2026-03-01T11:00:00.25Z");
    EXPECT_EQ(v.at("prekeys").as_object().size(), 100u);
    // Prekeys are an object keyed by id, and the ids are random, so the name has to come from the
    // account.
    const std::string firstId = std::to_string(a.Prekeys.begin()->first);
    EXPECT_EQ(keysOf(v.at("prekeys").at(firstId)), (Keys{"priv"}));

    ASSERT_TRUE(a.RotateSPK(now));
    v = boost::json::parse(toJsonText(a));
    EXPECT_EQ(keysOf(v), (Keys{"deviceId", "ik", "spk", "oldSpk", "prekeys"}));
    const Account back = roundTrip(a);
    EXPECT_EQ(back.IdentityPublic(), a.IdentityPublic());
    EXPECT_EQ(back.SPK.Created, a.SPK.Created);
    ASSERT_TRUE(back.OldSPK);
    EXPECT_EQ(back.OldSPK->ID, a.OldSPK->ID);
    EXPECT_EQ(back.Prekeys.size(), 100u);
}

// The initiator's session has "pending" and neither chains nor "base"; the accepting one has
// "chains" and "base" but no "pending".
TEST(Omemo1Json, SessionsOfBothRoles) {
    Account alice = NewAccount(now).value();
    Account bob = NewAccount(now).value();
    Session a = alice.StartSession(bob.Bundle()).value();
    boost::json::value v = boost::json::parse(toJsonText(a));
    EXPECT_EQ(keysOf(v), (Keys{"localIK", "remoteIK", "localReg", "rk", "dhs", "cks", "ns", "pn", "pending"}));
    EXPECT_EQ(keysOf(v.at("pending")), (Keys{"pk", "hasPk", "spk", "base"}));
    EXPECT_EQ(v.at("localReg").as_int64(), alice.DeviceID);

    // Three messages numbered 0, 1 and 2. The middle one is never delivered, which leaves a gap
    // for the other side to record.
    const auto first = a.Encrypt(text("one")).value();
    (void)a.Encrypt(text("two"));
    const auto third = a.Encrypt(text("three")).value();
    Accepted accepted = bob.Accept(ParsePreKeyMessage(first.message).value()).value();
    Session b = accepted.session;
    // After the first message the chain expects number 1. This one has number 2, so the key for 1
    // is stored, and "skipped" is no longer empty.
    ASSERT_TRUE(b.Decrypt(ParsePreKeyMessage(third.message).value().message));  // "two" is now skipped
    v = boost::json::parse(toJsonText(b));
    EXPECT_EQ(keysOf(v), (Keys{"localIK", "remoteIK", "localReg", "rk", "dhs", "cks", "ns", "pn", "chains", "base"}));
    ASSERT_EQ(v.at("chains").as_array().size(), 1u);
    EXPECT_EQ(keysOf(v.at("chains").at(0)), (Keys{"dh", "ck", "n", "skipped"}));
    EXPECT_EQ(keysOf(v.at("chains").at(0).at("skipped").at(0)), (Keys{"n", "mk"}));

    // Sessions read back from their JSON carry on where they were.
    Session a2 = roundTrip(a);
    Session b2 = roundTrip(b);
    const auto reply = b2.Encrypt(text("reply")).value();
    // The reply carries a ratchet key new to a2, so this also proves that the stored root key and
    // ratchet key pair still work.
    EXPECT_EQ(asText(a2.Decrypt(reply.message).value()), "reply");
    // A decrypted answer ends the key exchange, so the next message goes out in the plain form.
    EXPECT_FALSE(a2.Pending);
    const auto after = a2.Encrypt(text("after")).value();
    EXPECT_FALSE(after.isKeyExchange);
    EXPECT_EQ(asText(b2.Decrypt(after.message).value()), "after");

    // A session that has no sending chain leaves "cks" out.
    Session empty;
    EXPECT_EQ(keysOf(boost::json::parse(toJsonText(empty))),
              (Keys{"localIK", "remoteIK", "localReg", "rk", "dhs", "ns", "pn"}));
}

// Every damaged field must be reported when reading. The expected texts carry the path of the
// field, also inside arrays, as in "chains[0].ck".
TEST(Omemo1Json, DamagedRecordsAreRefused) {
    Account alice = NewAccount(now).value();
    Account bob = NewAccount(now).value();
    Session a = alice.StartSession(bob.Bundle()).value();
    Session b = bob.Accept(ParsePreKeyMessage(a.Encrypt(text("x")).value().message).value()).value().session;
    // Taken from the accepting side, because the cases need "chains" and "base".
    const boost::json::value good = boost::json::parse(toJsonText(b));
    struct Case {
        const char* name;
        void (*change)(boost::json::object&);
        std::string error;
    };
    // "AAAA" is valid Base64 but gives only three bytes, so the length check refuses it and not
    // the decoder.
    const Case cases[] = {
        {"short root key", [](boost::json::object& o) { o["rk"] = "AAAA"; }, "json: field \"rk\": must be 32 bytes"},
        {"no remote identity", [](boost::json::object& o) { o.erase("remoteIK"); },
         "json: field \"remoteIK\": must be 32 bytes"},
        {"short chain key", [](boost::json::object& o) { o["chains"].as_array()[0].as_object()["ck"] = "AAAA"; },
         "json: field \"chains[0].ck\": must be 32 bytes"},
        {"bad Base64", [](boost::json::object& o) { o["base"] = "not base64!"; }, ""},
        {"ratchet key without priv", [](boost::json::object& o) { o["dhs"] = boost::json::object(); },
         "json: field \"dhs.priv\": must be 32 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that damages do not add up.
        boost::json::value v = good;
        c.change(v.as_object());
        Session s;
        auto ok = decodeJson(boost::json::serialize(v), s);
        ASSERT_FALSE(ok);
        // An empty text means that only the refusal counts, not its wording.
        if (!c.error.empty()) {
            EXPECT_EQ(ok.error().message(), c.error);
        }
    }
}

}  // namespace
}  // namespace velkin::omemo1
