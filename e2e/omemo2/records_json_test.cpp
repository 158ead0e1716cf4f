/*
 * Pins the JSON form of accounts and sessions. The tests build real accounts and sessions, write
 * them out, and check member names, their order and some values. They then read the text back and
 * compare it by writing it again, and a restored session must go on exchanging messages. The last
 * test damages single members of good JSON and expects the matching error.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "e2e/omemo2/account.h"

namespace velkin::omemo2 {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
const Time created = Time::date(2026, 3, 1, 12, 0, 0, 500000000);

// Boost.JSON objects keep insertion order, so comparing with this list checks the order of the
// members as well as their names.
std::vector<std::string> keysOf(const boost::json::object& o) {
    std::vector<std::string> keys;
    for (const auto& m : o) keys.emplace_back(m.key());
    return keys;
}

// A failed read is reported with its message but does not stop the test, and the caller then gets
// whatever was filled in so far.
template <class T>
T reread(const std::string& json) {
    T out;
    auto ok = decodeJson(json, out);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
    return out;
}

TEST(RecordsJson, AccountKeysAndRoundTrip) {
    Account a = NewAccount(created).value();
    // Rotating moves the first signed prekey to the old slot, so that the optional oldSpk member
    // appears in the output.
    ASSERT_TRUE(a.RotateSPK(created));
    const std::string json = toJsonText(a);
    const auto v = boost::json::parse(json).as_object();
    EXPECT_EQ(keysOf(v), (std::vector<std::string>{"deviceId", "ik", "spk", "oldSpk", "prekeys"}));
    EXPECT_EQ(keysOf(v.at("ik").as_object()), std::vector<std::string>{"Seed"});
    EXPECT_EQ(keysOf(v.at("spk").as_object()), (std::vector<std::string>{"id", "key", "sig", "created"}));
    EXPECT_EQ(keysOf(v.at("spk").at("key").as_object()), std::vector<std::string>{"priv"});
    // The half second is written as .5, without trailing zeros.
    EXPECT_EQ(v.at("spk").at("created").as_string(), "2026-03-01T12:00:00.5Z");
    EXPECT_EQ(v.at("ik").at("Seed").as_string(), base64Encode(a.IK.Seed()));
    const auto& prekeys = v.at("prekeys").as_object();
    EXPECT_EQ(prekeys.size(), prekeyCount);
    // JSON member names are strings, so the numeric prekey ids are written in decimal.
    EXPECT_TRUE(prekeys.contains(std::to_string(a.Prekeys.begin()->first)));

    const Account back = reread<Account>(json);
    // Comparing the two texts covers every member that is written, including those without a check
    // of their own.
    EXPECT_EQ(toJsonText(back), json);
    // Public keys are not in the file, so equality here shows that they were derived again
    // correctly.
    EXPECT_EQ(back.IK.Public(), a.IK.Public());
    EXPECT_EQ(back.SPK.Key.pub(), a.SPK.Key.pub());

    // Without an old signed prekey the key is left out.
    a.OldSPK.reset();
    EXPECT_EQ(toJsonText(a).find("oldSpk"), std::string::npos);
}

TEST(RecordsJson, SessionKeysAndRoundTrip) {
    Account alice = NewAccount(created).value();
    Account bob = NewAccount(created).value();
    Session a = alice.StartSession(bob.Bundle()).value();
    const auto first = a.Encrypt(text("one")).value();
    // Held back on purpose. Bob reads message 0 and then message 2, so the key of message 1 lands
    // in his skipped list.
    const auto skippedOne = a.Encrypt(text("two")).value();
    const auto third = a.Encrypt(text("three")).value();
    Session b = bob.AcceptKeyExchange(first.message).value().session;
    // Alice has had no answer yet, so her third message is still wrapped in a key exchange. The
    // session needs only the inner message.
    ASSERT_TRUE(b.Decrypt(KeyExchangeInfo(third.message).value().authMessage));

    // A fresh initiator: no receiving chain yet, a pending key exchange.
    const auto fresh = boost::json::parse(toJsonText(a)).as_object();
    EXPECT_EQ(keysOf(fresh), (std::vector<std::string>{"ad", "remoteIK", "rk", "dhs", "dhr", "cks", "ns", "nr", "pn", "kex"}));
    EXPECT_EQ(keysOf(fresh.at("kex").as_object()), (std::vector<std::string>{"pk", "spk", "ik", "ek"}));
    // Three messages were sent, numbered 0 to 2, so the next number is 3.
    EXPECT_EQ(fresh.at("ns").as_int64(), 3);

    // The responder with one skipped key and the initiator's ephemeral key.
    const std::string json = toJsonText(b);
    const auto v = boost::json::parse(json).as_object();
    EXPECT_EQ(keysOf(v), (std::vector<std::string>{"ad", "remoteIK", "rk", "dhs", "dhr", "cks", "ckr", "ns", "nr", "pn",
                                                   "skipped", "receivedEK"}));
    EXPECT_EQ(keysOf(v.at("skipped").as_array().at(0).as_object()), (std::vector<std::string>{"dh", "n", "mk"}));
    EXPECT_EQ(v.at("ad").as_string().size(), 88u);  // 64 bytes in padded Base64

    // What comes back from the file goes on where it stopped.
    Session restored = reread<Session>(json);
    EXPECT_EQ(toJsonText(restored), json);
    // Works only if the skipped key came through the file intact, as the chain is already past
    // message 1.
    EXPECT_EQ(restored.Decrypt(KeyExchangeInfo(skippedOne.message).value().authMessage).value(), text("two"));
    // The reply carries a ratchet key new to Alice, so this also tests the restored root key and
    // sending chain.
    EXPECT_EQ(a.Decrypt(restored.Encrypt(text("back")).value().message).value(), text("back"));
}

TEST(RecordsJson, DamagedRecordsAreRefused) {
    Account alice = NewAccount(created).value();
    Session s = alice.StartSession(NewAccount(created).value().Bundle()).value();
    const std::string session = toJsonText(s);
    const std::string account = toJsonText(alice);
    // Swaps the value after the first member of that name. It handles strings and plain values
    // such as numbers, not nested objects or arrays. The new value is inserted as raw JSON, so a
    // string must bring its own quotes.
    auto replaced = [](std::string json, std::string_view key, std::string_view value) {
        const std::string marker = "\"" + std::string(key) + "\":";
        const std::size_t at = json.find(marker) + marker.size();
        std::size_t end = at;
        if (json[at] == '"') {
            // One past the closing quote, so the old quotes are replaced too. Base64 text has no
            // quote inside that could end the search early.
            end = json.find('"', at + 1) + 1;
        } else {
            while (json[end] != ',' && json[end] != '}') ++end;
        }
        return json.replace(at, end - at, value);
    };
    struct Case {
        const char* name;
        std::string json;
        bool isSession;
        std::string error;
    };
    const Case cases[] = {
        {"short root key", replaced(session, "rk", "\"AAAA\""), true, "json: field \"rk\": must be 32 bytes"},
        {"missing root key", replaced(session, "rk", "null"), true, "json: field \"rk\": must be 32 bytes"},
        {"short ratchet key", replaced(session, "dhr", "\"AAAA\""), true, "json: field \"dhr\": must be 32 bytes"},
        {"bad Base64", replaced(session, "cks", "\"!!\""), true, "json: field \"cks\": invalid base64"},
        {"short seed", replaced(account, "Seed", "\"AAAA\""), false, "json: field \"ik.Seed\": must be 32 bytes"},
        {"bad prekey id", [&] {
             std::string j = account;
             // The searched text is 12 characters long, so the x goes just inside the opening
             // quote of the first id and makes it non-numeric.
             const std::size_t at = j.find("\"prekeys\":{\"") + 12;
             j.insert(at, "x");
             return j;
         }(), false, "json: field \"prekeys\": bad prekey id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<void> ok;
        if (c.isSession) {
            Session out;
            ok = decodeJson(c.json, out);
        } else {
            Account out;
            ok = decodeJson(c.json, out);
        }
        ASSERT_FALSE(ok);
        // Only the start is compared, which leaves the error free to add detail after it.
        EXPECT_EQ(ok.error().message().substr(0, c.error.size()), c.error);
    }
}

}  // namespace
}  // namespace velkin::omemo2
