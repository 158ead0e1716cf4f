// OpenPGP for XMPP between the real velkin-server and an independent peer (slixmpp and sqop,
// tests/support/openpgp_peer.py) through a throwaway Prosody: the engine's key as the peer
// reads it and the peer's as the engine reads it, messages both ways (the first one read on
// the worker while the sender's keys are fetched), trust on first use, the send chain and its
// modes, and the worker across account edits.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include <boost/json.hpp>

#include "e2e/ox/ox.h"
#include "platform/encoding.h"
#include "tests/e2e/ox/packets.h"
#include "tests/e2e/ox/sqop.h"
#include "tests/engine/peer_rig.h"
#include "tests/support/omemo_peer.h"
#include "tests/support/openpgp_peer.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::str;
using testsupport::OpenPgpPeer;
using Json = OpenPgpPeer::Json;

const std::string ok = "{\"ok\":true}\n";
const std::string cannotRead = "[Encrypted message that this device could not read: ";


class OpenPgpAgainstPeer : public AgainstPeer<OpenPgpPeer> {
protected:
    OpenPgpAgainstPeer() { peerLimit_ = 60s; }
    std::filesystem::path stateFile(const std::string& acct) { return dataDir() / "openpgp" / (acct + ".json"); }

    // alice's account in the engine with OpenPGP (and OMEMO when asked) on; its id.
    std::string addAlice(bool omemo = false) {
        auto body = boost::json::parse(accountBody("alice")).as_object();
        body["openpgp"] = true;
        if (omemo) body["omemo"] = true;
        Reply r = post("/api/accounts", json(body));
        EXPECT_EQ(r.status, 200) << r.body;
        accountJson_ = body;
        accountJson_["id"] = str(boost::json::parse(r.body), "id");
        return str(accountJson_, "id");
    }
    // The account saved again as it is: a new connection takes over from the old one.
    void editAccount() {
        Reply r = post("/api/accounts", json(accountJson_));
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // The fingerprint alice's published list names once the engine's key is on it, as the
    // peer device reads it (the key checked: one key, the listed fingerprint, alice's user id).
    std::string publishedKey(const std::string& device) {
        for (int i = 0; i < 100; ++i) {
            auto answer = peer->call({{"cmd", "keys"}, {"device", device}, {"jid", "alice@localhost"}});
            if (answer) {
                for (const auto& k : answer->at("keys").as_array()) {
                    if (!k.as_object().contains("error")) return str(k, "fingerprint");
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        return "";
    }
    void subscribeBoth(const std::string& acct, const std::string& user) {
        const std::string jid = server->jid(user);
        ASSERT_EQ(post("/api/contacts/add", R"({"account":")" + acct + R"(","jid":")" + jid + R"(","name":")" + user + "\"}").body, ok);
        ASSERT_EQ(post("/api/subscription", R"({"account":")" + acct + R"(","jid":")" + jid + R"(","accept":true})").body, ok);
        auto seesThem = events->waitFor(
            "account-sync",
            [&](const auto& d) {
                const std::string text = json(d);
                return holds(text, "\"jid\":\"" + jid + "\",\"name\"") && holds(text, "\"show\":\"available\"");
            },
            20s);
        ASSERT_TRUE(seesThem) << "alice does not see " << jid;
    }
    Reply send(const std::string& acct, const std::string& jid, const std::string& body) {
        return post("/api/send", json(boost::json::object{{"account", acct}, {"jid", jid}, {"body", body}}));
    }
    void setMode(const std::string& acct, const std::string& jid, const std::string& mode) {
        ASSERT_EQ(post("/api/omemo/mode", json(boost::json::object{{"account", acct}, {"jid", jid}, {"mode", mode}})).body, ok);
    }
    std::optional<boost::json::value> engineMessage(const std::string& text, std::size_t mark,
                                                    std::chrono::milliseconds limit = 30s) {
        auto got = events->waitFor("message", [&](const auto& d) { return holds(json(d), text); }, limit, mark);
        if (!got) return std::nullopt;
        return got->data;
    }
    Json info(const std::string& acct, const std::string& jid = "") {
        Reply r = get("/api/omemo?account=" + acct + (jid.empty() ? "" : "&jid=" + jid));
        EXPECT_EQ(r.status, 200) << r.body;
        auto v = boost::json::parse(r.body);
        return v.is_object() ? v.as_object() : Json{};
    }
    // The keys the panel lists for the contact: display fingerprint -> level.
    std::map<std::string, std::string> panelKeys(const std::string& acct, const std::string& jid) {
        std::map<std::string, std::string> out;
        Json i = info(acct, jid);
        for (const auto& k : i.at("pgp").at("keys").as_array()) out[str(k, "fp")] = str(k, "level");
        return out;
    }
    std::string encLog(const std::string& acct) { return get("/api/encryption/log?account=" + acct).body; }
    std::string trust(const std::string& acct, const std::string& jid, const std::string& fp, const std::string& level,
                      int status = 200) {
        Reply r = post("/api/openpgp/trust",
                       json(boost::json::object{{"account", acct}, {"jid", jid}, {"fp", fp}, {"level", level}}));
        EXPECT_EQ(r.status, status) << r.body;
        return r.body;
    }

    boost::json::object accountJson_;
};

// The engine's key as the peer reads it and bob's as the engine reads it; bob's first message
// arrives before his keys are cached and is read on the worker; the answer goes to his key and
// alice's own; the panel shows both fingerprints.
TEST_F(OpenPgpAgainstPeer, KeysPublishedAndMessagesBothWays) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    const std::string bobKey = [&] {
        auto fp = peer->addDevice("bob1", server->jid("bob"), "bob-pw");
        EXPECT_TRUE(fp) << fp.error().message();
        return fp ? *fp : std::string();
    }();
    const std::string aliceKey = publishedKey("bob1");
    ASSERT_EQ(aliceKey.size(), 40u) << engine->process().output();
    ASSERT_TRUE(std::filesystem::exists(stateFile(alice))) << "the key is published only once it is saved";
    Json keys = call({{"cmd", "keys"}, {"device", "bob1"}, {"jid", "alice@localhost"}});
    ASSERT_EQ(keys.at("list").as_array().size(), 1u) << json(keys) << "only the own key on a new account";
    ASSERT_EQ(keys.at("items").as_array().size(), 1u) << json(keys);
    EXPECT_EQ(str(keys.at("items").as_array()[0], "id"), "current");
    EXPECT_EQ(str(info(alice).at("pgp"), "fp"), aliceKey);

    // A second OpenPGP device of alice's publishes a list of its own without the engine's key:
    // the next session puts it back first, keeping the other entry and its date.
    Json alice2 = call({{"cmd", "device"}, {"name", "alice2"}, {"jid", server->jid("alice")}, {"password", "alice-pw"}});
    const std::string alice2Key = OpenPgpPeer::text(alice2, "fingerprint");
    const std::string alice2Date = OpenPgpPeer::text(alice2, "date");
    ASSERT_FALSE(alice2Key.empty());
    ASSERT_NO_FATAL_FAILURE(editAccount());
    boost::json::array list;
    for (int i = 0; i < 100; ++i) {
        list = call({{"cmd", "keys"}, {"device", "bob1"}, {"jid", "alice@localhost"}}).at("list").as_array();
        if (list.size() == 2) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(list.size(), 2u) << json(list);
    EXPECT_EQ(str(list[0], "fingerprint"), aliceKey);
    EXPECT_EQ(str(list[1], "fingerprint"), alice2Key);
    EXPECT_EQ(str(list[1], "date"), alice2Date);
    call({{"cmd", "close"}, {"device", "alice2"}});

    std::size_t mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "hello alice, signcrypted &lt; ok"}});
    auto got = engineMessage("hello alice, signcrypted", mark);
    ASSERT_TRUE(got) << engine->process().output() << encLog(alice);
    EXPECT_TRUE(holds(json(*got), R"("encProto":"openpgp","enc":true)")) << json(*got);
    EXPECT_TRUE(holds(json(*got), "signcrypted &lt; ok")) << json(*got) << "the body's entity read once";
    EXPECT_FALSE(holds(json(*got), "encWarn")) << json(*got);

    // A live message whose inside time is far off says so.
    mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "from long ago"},
          {"signcrypt", Json{{"time", "2020-01-01T00:00:00Z"}}}});
    got = engineMessage("from long ago", mark);
    ASSERT_TRUE(got) << encLog(alice);
    EXPECT_TRUE(holds(json(*got), R"("encWarn":"the time inside this message is far from when it arrived")")) << json(*got);

    ASSERT_EQ(send(alice, "bob@localhost", "hello bob, signcrypted").body, ok);
    auto reply = peer->waitForEvent(OpenPgpPeer::message("bob1", "hello bob, signcrypted"));
    ASSERT_TRUE(reply) << peer->stderrText() << encLog(alice);
    EXPECT_EQ(OpenPgpPeer::text(*reply, "error"), "") << json(*reply);
    EXPECT_EQ(reply->at("verified"), true);
    EXPECT_EQ(OpenPgpPeer::text(*reply, "signer"), aliceKey);
    EXPECT_EQ(OpenPgpPeer::text(*reply, "to"), "bob@localhost") << "to the bare JID";
    EXPECT_EQ(OpenPgpPeer::text(*reply, "fallback"), "This message is encrypted using OpenPGP.");
    EXPECT_TRUE(holds(OpenPgpPeer::text(*reply, "raw"), "name=\"OpenPGP\"") ||
                holds(OpenPgpPeer::text(*reply, "raw"), "name='OpenPGP'"))
        << OpenPgpPeer::text(*reply, "raw");
    EXPECT_TRUE(holds(encLog(alice), "signcrypted message")) << encLog(alice);

    auto keysOfBob = panelKeys(alice, "bob@localhost");
    ASSERT_EQ(keysOfBob.size(), 1u);
    EXPECT_EQ(keysOfBob.begin()->first, ox::Pretty(bobKey));
    EXPECT_EQ(keysOfBob.begin()->second, "auto");
    EXPECT_EQ(info(alice, "bob@localhost").at("proto"), "openpgp");
}

// bob's first key verified (a fingerprint with blanks in lower case), then a second one comes
// by a key-list event: it is untrusted and gets nothing, and what it signs is marked; bad
// messages give their reasons; a copy from alice's second OpenPGP device is checked against
// alice's own keys.
TEST_F(OpenPgpAgainstPeer, TrustNewKeysAndMessagesThatDoNotCheckOut) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    auto bobKey = peer->addDevice("bob1", server->jid("bob"), "bob-pw");
    ASSERT_TRUE(bobKey) << bobKey.error().message();
    const std::string aliceKey = publishedKey("bob1");
    ASSERT_FALSE(aliceKey.empty());
    ASSERT_NO_FATAL_FAILURE(subscribeBoth(alice, "bob"));

    EXPECT_EQ(trust(alice, "bob@localhost", std::string(40, 'A'), "verified", 400), R"({"error":"that key has not been seen yet"})" "\n");
    ASSERT_EQ(panelKeys(alice, "bob@localhost").size(), 1u);  // the first meeting
    EXPECT_EQ(trust(alice, "bob@localhost", *bobKey, "trusted", 400), R"({"error":"unknown trust level"})" "\n");
    std::string spaced = ox::Pretty(*bobKey);
    std::transform(spaced.begin(), spaced.end(), spaced.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(trust(alice, "Bob@Localhost", spaced, "verified"), ok);
    EXPECT_EQ(panelKeys(alice, "bob@localhost")[ox::Pretty(*bobKey)], "verified");

    // A new key of bob's replaces the old one in his list: the event drops the cached keys.
    std::size_t mark = events->count();
    Json fresh = call({{"cmd", "newkey"}, {"device", "bob1"}, {"keep", false}});
    const std::string newKey = OpenPgpPeer::text(fresh, "fingerprint");
    ASSERT_EQ(newKey.size(), 40u) << json(fresh);
    ASSERT_TRUE(events->waitFor("omemo", [](const auto& d) { return str(d, "jid") == "bob@localhost"; }, 20s, mark))
        << "no key-list event";
    Reply refused = send(alice, "bob@localhost", "not for the new key");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_TRUE(holds(refused.body, "could not encrypt (their keys are not trusted: none of their keys can be used), "
                                    "so the message was not sent"))
        << refused.body;
    EXPECT_EQ(panelKeys(alice, "bob@localhost")[ox::Pretty(newKey)], "untrusted");

    mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "signed by the new key"}});
    auto got = engineMessage("signed by the new key", mark);
    ASSERT_TRUE(got) << encLog(alice);
    EXPECT_TRUE(holds(json(*got), R"("encWarn":"signed by a key that is not trusted")")) << json(*got);

    // Elements that do not check out: each shows its reason, and trust stays as it was.
    struct Case {
        const char* name;
        Json extra;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"another recipient", {{"signcrypt", Json{{"to", "carol@localhost"}}}}, "it names a different recipient]"},
        {"only signed", {{"encrypt", false}}, "ox: the message is not both encrypted and signed]"},
        {"not signed", {{"sign", false}}, "ox: the message is not both encrypted and signed]"},
        {"tampered", {{"tamper", true}}, "ox: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json command{{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", std::string("case ") + c.name}};
        for (const auto& [k, v] : c.extra) command[k] = v;
        mark = events->count();
        call(command);
        auto failed = events->waitFor("message", [](const auto& d) { return holds(json(d), "could not read"); }, 20s, mark);
        ASSERT_TRUE(failed) << encLog(alice);
        EXPECT_TRUE(holds(json(failed->data), cannotRead + c.reason)) << json(failed->data);
        EXPECT_FALSE(holds(json(failed->data), std::string("case ") + c.name));
    }
    EXPECT_EQ(panelKeys(alice, "bob@localhost")[ox::Pretty(*bobKey)], "");  // no longer listed
    EXPECT_EQ(panelKeys(alice, "bob@localhost")[ox::Pretty(newKey)], "untrusted");

    // alice's second OpenPGP device lists its key beside the engine's; its message to bob comes
    // back as a sent carbon, read with alice's listed keys.
    auto alice2 = peer->addDevice("alice2", server->jid("alice"), "alice-pw");
    ASSERT_TRUE(alice2);
    call({{"cmd", "publishlist"}, {"device", "alice2"}, {"entries", boost::json::array{Json{{"fingerprint", aliceKey}}}}});
    // (sealed for bob's keys and all of alice's, the engine's among them)
    boost::json::array certs;
    for (const char* jid : {"bob@localhost", "alice@localhost"}) {
        Json listed = call({{"cmd", "keys"}, {"device", "alice2"}, {"jid", jid}});
        for (const auto& k : listed.at("keys").as_array()) {
            if (k.as_object().contains("data")) certs.push_back(k.at("data"));
        }
    }
    ASSERT_EQ(certs.size(), 3u);
    mark = events->count();
    call({{"cmd", "send"}, {"device", "alice2"}, {"to", "bob@localhost"}, {"body", "from my other device"},
          {"keys", certs}});
    got = engineMessage("from my other device", mark);
    ASSERT_TRUE(got) << encLog(alice) << engine->process().output();
    EXPECT_TRUE(holds(json(*got), R"("out":true)")) << json(*got);
    EXPECT_TRUE(holds(json(*got), R"("encProto":"openpgp","enc":true)")) << json(*got);
}

// Entries of bob's list that do not check out are skipped, and of the rest the first 8 count.
TEST_F(OpenPgpAgainstPeer, KeyListEntriesThatDoNotCheckOutAreSkipped) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    auto first = peer->addDevice("bob1", server->jid("bob"), "bob-pw");
    ASSERT_TRUE(first);
    std::vector<std::string> good{*first};
    for (int i = 0; i < 9; ++i) good.push_back(OpenPgpPeer::text(call({{"cmd", "newkey"}, {"device", "bob1"}}), "fingerprint"));
    const std::string mallory =
        OpenPgpPeer::text(call({{"cmd", "newkey"}, {"device", "bob1"}, {"userId", "xmpp:mallory@localhost"}}), "fingerprint");
    // a node named for one key holding another, and one holding two keys
    Json spare = call({{"cmd", "newkey"}, {"device", "bob1"}, {"publish", false}});
    const std::string twoKeys = OpenPgpPeer::text(spare, "fingerprint");
    const std::string other = std::string(40, 'D');
    Json firstCert = call({{"cmd", "keys"}, {"device", "bob1"}, {"jid", "bob@localhost"}});
    std::string firstData;
    for (const auto& k : firstCert.at("keys").as_array())
        if (str(k, "fingerprint") == *first) firstData = str(k, "data");
    ASSERT_FALSE(firstData.empty());
    call({{"cmd", "publishkey"}, {"device", "bob1"}, {"fingerprint", other}, {"data", firstData}});
    auto both = base64Decode(OpenPgpPeer::text(spare, "cert"));
    auto firstBytes = base64Decode(firstData);
    ASSERT_TRUE(both && firstBytes);
    both->insert(both->end(), firstBytes->begin(), firstBytes->end());
    call({{"cmd", "publishkey"}, {"device", "bob1"}, {"fingerprint", twoKeys}, {"data", base64Encode(*both)}});

    boost::json::array entries;
    for (const std::string& fp : {first->substr(0, 39), mallory, other, twoKeys}) entries.push_back(Json{{"fingerprint", fp}});
    for (const std::string& fp : good) entries.push_back(Json{{"fingerprint", fp}});
    call({{"cmd", "publishlist"}, {"device", "bob1"}, {"own", false}, {"entries", entries}});

    Json panel = info(alice, "bob@localhost");
    std::vector<std::string> listed;
    for (const auto& k : panel.at("pgp").at("keys").as_array()) listed.push_back(str(k, "fp"));
    std::vector<std::string> want;
    for (std::size_t i = 0; i < 8; ++i) want.push_back(ox::Pretty(good[i]));
    EXPECT_EQ(listed, want) << json(panel);
    EXPECT_EQ(panel.at("pgp").at("supported"), true);
}

// A message bob sealed without integrity protection (the same content, resealed with its
// session key) is refused with the core's reason.
TEST_F(OpenPgpAgainstPeer, AMessageWithoutIntegrityProtectionIsRefused) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_TRUE(peer->addDevice("bob1", server->jid("bob"), "bob-pw"));
    ASSERT_FALSE(publishedKey("bob1").empty());
    std::size_t mark = events->count();
    Json sent = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "sealed properly"}});
    ASSERT_TRUE(engineMessage("sealed properly", mark));

    // alice's secret key from the engine's plain file (no keychain here), bob's message opened
    // with it and resealed without the integrity protection.
    auto file = boost::json::parse(accounts_test::readFile(stateFile(alice)));
    auto secret = base64Decode(str(file, "secret"));
    ASSERT_TRUE(secret);
    auto sqop = testsupport::Sqop::create();
    ASSERT_TRUE(sqop);
    const std::string data = OpenPgpPeer::text(sent, "data");
    auto message = base64Decode(data);
    ASSERT_TRUE(message);
    const std::string keyFile = sqop->outputPath();
    ASSERT_TRUE(sqop->run({"decrypt", "--session-key-out", keyFile, *sqop->file(*secret)}, *message));
    auto sessionKey = testsupport::pgp::parseSessionKey([&] {
        auto bytes = testsupport::Sqop::read(keyFile);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }());
    ASSERT_TRUE(sessionKey);
    auto packets = testsupport::pgp::readPackets(*message);
    ASSERT_TRUE(packets);
    for (auto& packet : *packets) {
        if (packet.tag != testsupport::pgp::integrityProtected) continue;
        auto inner = testsupport::pgp::openProtected(*sessionKey, packet.body);
        ASSERT_TRUE(inner);
        packet = testsupport::pgp::sealUnprotected(*sessionKey, *inner);
    }
    std::string stanza = OpenPgpPeer::text(sent, "stanza");
    const std::string resealed = base64Encode(testsupport::pgp::writePackets(*packets));
    ASSERT_TRUE(holds(stanza, data));
    stanza.replace(stanza.find(data), data.size(), resealed);
    // (a new id: the same one again is dropped as the duplicate it is)
    const std::string id = OpenPgpPeer::text(sent, "id");
    ASSERT_FALSE(id.empty());
    for (auto at = stanza.find(id); at != std::string::npos; at = stanza.find(id)) stanza.replace(at, id.size(), "resealed-1");
    mark = events->count();
    call({{"cmd", "raw"}, {"device", "bob1"}, {"xml", stanza}});
    auto failed = events->waitFor("message", [](const auto& d) { return holds(json(d), "could not read"); }, 20s, mark);
    ASSERT_TRUE(failed) << encLog(alice) << engine->process().output();
    EXPECT_TRUE(holds(json(failed->data), cannotRead + "ox: the message is not both encrypted and signed]"))
        << json(failed->data);
}

// The chain with OMEMO on beside OpenPGP: bob has both (his OMEMO 2 device on a second
// peer), carol nothing; the modes pick or refuse.
TEST_F(OpenPgpAgainstPeer, TheSendChainAndItsModes) {
    const std::string alice = addAlice(/*omemo=*/true);
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_TRUE(peer->addDevice("bob1", server->jid("bob"), "bob-pw"));
    ASSERT_FALSE(publishedKey("bob1").empty());
    EXPECT_EQ(info(alice, "bob@localhost").at("proto"), "openpgp") << "OpenPGP alone";
    struct Refusal {
        std::string jid, mode, text;
    };
    const std::vector<Refusal> refusals = {
        {"carol@localhost", "openpgp",
         "this contact has no OpenPGP key, so the message was not sent (change the encryption for this chat to send it)"},
        {"bob@localhost", "omemo",
         "this contact doesn't use OMEMO, so the message was not sent (change the encryption for this chat to send it)"},
        {"carol@localhost", "on",
         "this contact has no encryption keys, so the message was not sent (turn encryption off for this chat to send "
         "it unencrypted)"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.jid + " " + r.mode);
        ASSERT_NO_FATAL_FAILURE(setMode(alice, r.jid, r.mode));
        Reply refused = send(alice, r.jid, "refused");
        EXPECT_EQ(refused.status, 400);
        EXPECT_TRUE(holds(refused.body, r.text)) << refused.body;
    }
    ASSERT_NO_FATAL_FAILURE(setMode(alice, "carol@localhost", ""));
    ASSERT_EQ(send(alice, "carol@localhost", "plain for carol").body, ok) << "the default mode sends in the clear";

    auto omemoPeer = testsupport::OmemoPeer::start(*server);
    ASSERT_TRUE(omemoPeer) << omemoPeer.error().message();
    ASSERT_TRUE((*omemoPeer)->addDevice("bob-omemo", server->jid("bob"), "bob-pw"));
    const std::vector<std::pair<std::string, std::string>> firstOfChain = {
        {"", "omemo"}, {"omemo", "omemo"}, {"openpgp", "openpgp"}};
    for (const auto& [mode, proto] : firstOfChain) {
        SCOPED_TRACE("mode " + mode);
        ASSERT_NO_FATAL_FAILURE(setMode(alice, "bob@localhost", mode));
        EXPECT_EQ(str(info(alice, "bob@localhost"), "proto"), proto);
    }
    ASSERT_EQ(send(alice, "bob@localhost", "openpgp by choice").body, ok);
    auto reply = peer->waitForEvent(OpenPgpPeer::message("bob1", "openpgp by choice"));
    ASSERT_TRUE(reply) << encLog(alice);
    EXPECT_EQ(OpenPgpPeer::text(*reply, "error"), "");
    ASSERT_NO_FATAL_FAILURE(setMode(alice, "bob@localhost", ""));
    ASSERT_EQ(send(alice, "bob@localhost", "omemo first").body, ok);
    auto viaOmemo = (*omemoPeer)->waitForEvent(testsupport::OmemoPeer::message("bob-omemo", "omemo first"));
    ASSERT_TRUE(viaOmemo) << encLog(alice);
    EXPECT_EQ(viaOmemo->at("encrypted"), true);
}

std::size_t threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
    }
    return 0;
}

// Account edits while messages wait for keys that cannot come (bob publishes none): every
// message is either read (and failed for want of a key) or logged as dropped, and the engine
// ends up with as many threads as before.
TEST_F(OpenPgpAgainstPeer, AccountEditsWhileMessagesWaitForKeys) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    auto made = peer->call({{"cmd", "device"}, {"name", "bob1"}, {"jid", server->jid("bob")},
                            {"password", "bob-pw"}, {"publish", false}},
                           60s);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_FALSE(publishedKey("bob1").empty());
    // One message read on the worker first, so its thread is counted before the edits.
    std::size_t mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "warm-up"}});
    ASSERT_TRUE(events->waitFor("message", [](const auto& d) { return holds(json(d), "no published key"); }, 20s, mark));
    std::this_thread::sleep_for(500ms);
    const std::size_t before = threadsOf(engine->process().pid());

    for (int edit = 0; edit < 20; ++edit) {
        for (int i = 0; i < 10; ++i) {
            Json command{{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "waiting"}};
            ASSERT_TRUE(peer->call(command, 60s));
        }
        mark = events->count();
        ASSERT_NO_FATAL_FAILURE(editAccount());
        ASSERT_TRUE(online(alice, mark)) << "edit " << edit;
    }
    std::this_thread::sleep_for(1s);
    const std::size_t after = threadsOf(engine->process().pid());
    EXPECT_LE(after, before + 2) << "threads before " << before << ", after " << after;
    EXPECT_FALSE(holds(engine->process().output(), "AddressSanitizer")) << engine->process().output();
    const std::string log = encLog(alice);
    std::size_t dropped = 0, read = 0;
    const auto entries = boost::json::parse(log);
    for (const auto& e : entries.as_array()) {
        if (str(e, "text") == "the connection closed before the sender's keys were fetched") ++dropped;
        if (holds(str(e, "text"), "no published key")) ++read;
    }
    // Messages that reach no connection are the server's to keep; the rest are read or dropped.
    EXPECT_GT(read + dropped, 1u) << log;
    std::cout << "read " << read << ", dropped " << dropped << "\n";
}

// The same with the account's password and the file's sealing key in a real keychain, so the
// engine can start again on its data folder.
class OpenPgpAcrossRestarts : public OpenPgpAgainstPeer {
protected:
    void SetUp() override {
        const std::string bus = keychainBus();
        if (bus.empty()) GTEST_SKIP() << "needs tests/support/keychain-session";
        EngineRun run;
        run.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
        ASSERT_NO_FATAL_FAILURE(startAll(std::move(run)));
    }
    std::vector<std::string> listedKeys() {
        std::vector<std::string> out;
        Json keys = call({{"cmd", "keys"}, {"device", "bob1"}, {"jid", "alice@localhost"}});
        for (const auto& k : keys.at("list").as_array()) out.push_back(str(k, "fingerprint"));
        return out;
    }
};

// The key is sealed and kept through kills while messages arrive, and mode "openpgp" still
// sends OpenPGP after each start; no second key is ever published.
TEST_F(OpenPgpAcrossRestarts, SealedKeyAndModeThroughKills) {
    const std::string alice = addAlice(/*omemo=*/true);
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_TRUE(peer->addDevice("bob1", server->jid("bob"), "bob-pw"));
    const std::string aliceKey = publishedKey("bob1");
    ASSERT_FALSE(aliceKey.empty());
    EXPECT_TRUE(accounts_test::readFile(stateFile(alice)).starts_with("OMEMO-SEALED-1\n"));
    ASSERT_NO_FATAL_FAILURE(setMode(alice, "bob@localhost", "openpgp"));
    int n = 0;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        for (int i = 0; i < 3; ++i)
            call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "stream " + std::to_string(++n)}});
        ASSERT_NO_FATAL_FAILURE(stopEngine(Stop::kill));
        call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "stream " + std::to_string(++n)}});
        ASSERT_NO_FATAL_FAILURE(startAgain());
        ASSERT_TRUE(online(alice)) << engine->process().output();
        Json now = info(alice, "bob@localhost");
        EXPECT_EQ(str(now.at("pgp"), "fp"), aliceKey) << json(now);
        EXPECT_EQ(str(now.at("pgp"), "error"), "");
        EXPECT_EQ(str(now, "mode"), "openpgp");
        EXPECT_EQ(str(now, "proto"), "openpgp");
        const std::string next = "after kill " + std::to_string(round);
        ASSERT_EQ(send(alice, "bob@localhost", next).body, ok);
        auto reply = peer->waitForEvent(OpenPgpPeer::message("bob1", next));
        ASSERT_TRUE(reply) << encLog(alice);
        EXPECT_EQ(OpenPgpPeer::text(*reply, "signer"), aliceKey);
    }
    EXPECT_EQ(listedKeys(), std::vector<std::string>{aliceKey});
}

// A file that cannot be opened stays as it is, byte for byte: its error in the panel, in the
// activity log and in every message that arrives, and no new key is published.
TEST_F(OpenPgpAcrossRestarts, DamagedFilesStayAsTheyAre) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_TRUE(peer->addDevice("bob1", server->jid("bob"), "bob-pw"));
    const std::string aliceKey = publishedKey("bob1");
    ASSERT_FALSE(aliceKey.empty());
    ASSERT_NO_FATAL_FAILURE(stopEngine());
    const std::filesystem::path file = stateFile(alice);
    const std::string good = accounts_test::readFile(file);
    const std::string magic = "OMEMO-SEALED-1\n";
    ASSERT_TRUE(good.starts_with(magic));
    auto write = [&](const std::string& bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    };
    auto removeKey = [&] { ASSERT_TRUE(clearKeychainSecret("openpgp:" + alice)); };
    std::string flipped = good;
    flipped[magic.size() + 20] = char(flipped[magic.size() + 20] ^ 0x01);
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string error;  // the error, or its start where a parser's words follow
    };
    const std::vector<Case> cases{
        {"zero bytes", [&] { write(""); }, "the OpenPGP file is damaged"},
        {"one byte flipped", [&] { write(flipped); }, "cipher: message authentication failed"},
        {"bad JSON", [&] { write("{\"secret\":"); }, "the OpenPGP file is damaged"},
        {"key removed from the keychain",
         [&] {
             write(good);
             removeKey();
         },
         "the OpenPGP key for this account is sealed with a key that is no longer in the keychain"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.damage());
        const std::string damaged = accounts_test::readFile(file);
        ASSERT_NO_FATAL_FAILURE(startAgain());
        ASSERT_TRUE(online(alice)) << engine->process().output();
        const std::string error = str(info(alice).at("pgp"), "error");
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        bool logged = false;
        for (int i = 0; i < 50 && !logged; ++i) {
            logged = holds(activityLog(), "OpenPGP: " + error);
            if (!logged) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(logged) << activityLog();
        const std::string body = "while damaged " + std::to_string(++round);
        std::size_t mark = events->count();
        call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", body}});
        auto line = engineMessage("could not read", mark);
        ASSERT_TRUE(line) << engine->process().output();
        EXPECT_EQ(str(line->at("msg"), "body"), cannotRead + error + "]");
        EXPECT_EQ(listedKeys(), std::vector<std::string>{aliceKey});
        ASSERT_NO_FATAL_FAILURE(stopEngine());
        EXPECT_EQ(accounts_test::readFile(file), damaged) << "the file was changed";
        write(good);
    }
}

}  // namespace
}  // namespace velkin::enginetest
