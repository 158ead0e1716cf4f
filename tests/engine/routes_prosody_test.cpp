// The real velkin-server over HTTP against a throwaway Prosody, driven through the account,
// contact, conversation, room, history, directory and search routes as the page calls them, and
// watched on its event stream.
#include <gtest/gtest.h>

#include "platform/image.h"

#include <thread>

#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <filesystem>

#include "tests/engine/engine_process.h"
#include "platform/files.h"
#include "tests/engine/http_client.h"
#include "tests/engine/prosody_engine.h"
#include "tests/xmpp/accounts/harness.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::Peer;
using accounts_test::readFile;
using accounts_test::str;

class RoutesAgainstProsody : public EngineAgainstProsody {
protected:
    using EngineAgainstProsody::call;
    Reply call(std::string_view method, std::string_view path, std::string_view body) {
        return call(method, path, "application/json", body);
    }
    Reply post(std::string_view path, std::string_view body) { return call("POST", path, body); }

    // Adds the user's account through the route and returns its id.
    std::string addAccount(const std::string& user) {
        Reply r = post("/api/accounts", accountBody(user));
        EXPECT_EQ(r.status, 200) << r.body;
        auto saved = boost::json::parse(r.body);
        EXPECT_EQ(str(saved, "password"), "");
        return str(saved, "id");
    }
    bool becomes(const std::string& id, const std::string& state, std::size_t from = 0) {
        return events
            ->waitFor("account", [&](const auto& d) { return str(d, "id") == id && str(d, "state") == state; }, 30s, from)
            .has_value();
    }
    // The first event of the type after `from` whose JSON holds every text.
    bool sees(std::string_view type, std::vector<std::string> texts, std::size_t from) {
        return events
            ->waitFor(type,
                      [&](const auto& d) {
                          std::string json = boost::json::serialize(d);
                          for (const auto& t : texts)
                              if (json.find(t) == std::string::npos) return false;
                          return true;
                      },
                      20s, from)
            .has_value();
    }
};

const std::string ok = "{\"ok\":true}\n";

TEST_F(RoutesAgainstProsody, AccountsRosterBlockingChatsHistoryAndSearch) {
    const std::string alice = addAccount("alice");
    ASSERT_FALSE(alice.empty());
    ASSERT_TRUE(becomes(alice, "online")) << engine->process().output();
    const std::string acct = R"("account":")" + alice + "\"";

    // Roster: add (the address lower-cased, the one group), rename, remove.
    std::size_t mark = events->count();
    ASSERT_EQ(post("/api/contacts/add", "{" + acct + R"(,"jid":"Bob@Localhost","name":"Bob","group":"Friends"})").body, ok);
    EXPECT_TRUE(sees("account-sync", {"bob@localhost", "Friends"}, mark)) << "no roster push reached the page";
    mark = events->count();
    ASSERT_EQ(post("/api/contacts/update", "{" + acct + R"(,"jid":"bob@localhost","name":"Robert","groups":["Work","Friends"]})").body, ok);
    EXPECT_TRUE(sees("account-sync", {"Robert", "Work"}, mark));
    mark = events->count();
    ASSERT_EQ(post("/api/contacts/remove", "{" + acct + R"(,"jid":"bob@localhost"})").body, ok);
    EXPECT_TRUE(events->waitFor("account-sync",
                                [](const auto& d) { return boost::json::serialize(d).find("Robert") == std::string::npos; },
                                20s, mark));

    // Blocking: Prosody supports it, so the note is empty and the list comes back.
    mark = events->count();
    EXPECT_EQ(post("/api/user/block", "{" + acct + R"(,"jid":"spam@localhost"})").body, "{\"note\":\"\"}\n");
    EXPECT_TRUE(sees("blocked", {"spam@localhost"}, mark));
    mark = events->count();
    EXPECT_EQ(post("/api/user/unblock", "{" + acct + R"(,"jid":"spam@localhost"})").body, ok);
    EXPECT_TRUE(events->waitFor("blocked", [](const auto& d) { return boost::json::serialize(d).find("spam") == std::string::npos; },
                                20s, mark));

    ASSERT_EQ(post("/api/history/setup", R"({"mode":"plaintext"})").body, ok);

    // A chat: opened by its address in other letters, an incoming message shows in it.
    mark = events->count();
    ASSERT_EQ(post("/api/chat/open", "{" + acct + R"(,"jid":"BOB@localhost"})").body, ok);
    EXPECT_TRUE(sees("conv", {"\"jid\":\"bob@localhost\""}, mark));
    EXPECT_EQ(post("/api/conv/messages", "{" + acct + R"(,"jid":"bob@localhost"})").body, "{\"msgs\":null}\n");
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);
    mark = events->count();
    bob->send("<message to='alice@localhost' type='chat' id='m1'><body>find the haystack needle</body></message>");
    ASSERT_TRUE(sees("message", {"haystack needle"}, mark));
    Reply msgs = post("/api/conv/messages", "{" + acct + R"(,"jid":"bob@localhost"})");
    EXPECT_NE(msgs.body.find("find the haystack needle"), std::string::npos) << msgs.body;
    EXPECT_EQ(post("/api/read", "{" + acct + R"(,"jid":"bob@localhost"})").body, ok);

    // The search finds it in the open chat and in the saved history, answered once.
    Reply hits = post("/api/search", R"({"q":"Haystack"})");
    ASSERT_EQ(hits.status, 200);
    ASSERT_EQ(boost::json::parse(hits.body).as_array().size(), 1u) << hits.body;
    EXPECT_NE(hits.body.find("find the haystack needle"), std::string::npos) << hits.body;
    EXPECT_EQ(post("/api/search", R"({"q":"haystack","jid":"carol@localhost"})").body, "null\n");

    mark = events->count();
    ASSERT_EQ(post("/api/chat/close", "{" + acct + R"(,"jid":"bob@localhost"})").body, ok);
    EXPECT_TRUE(sees("conv-closed", {"bob@localhost"}, mark));

    // The account's own people list, then the merged directory search.
    mark = events->count();
    EXPECT_EQ(post("/api/accounts/people", "{" + acct + R"(,"rows":[{"jid":"Zed@Example.org/x","name":"Zed Person"},{"jid":"nobody","name":"x"}]})").body,
              "{\"count\":1}\n");
    EXPECT_TRUE(sees("account-sync", {alice}, mark));
    EXPECT_EQ(call("GET", "/api/directory?q=zed&account=" + alice, "").body,
              "[{\"jid\":\"zed@example.org\",\"name\":\"Zed Person\"}]\n");

    // A second account of the same engine receives what the first sends; typing is sent too.
    const std::string bobID = addAccount("bob");
    ASSERT_TRUE(becomes(bobID, "online"));
    mark = events->count();
    EXPECT_EQ(post("/api/typing", "{" + acct + R"(,"jid":"bob@localhost","state":"composing"})").body, ok);
    EXPECT_EQ(post("/api/typing", "{" + acct + R"(,"jid":"bob@localhost","state":"typing"})").status, 400);
    EXPECT_EQ(post("/api/send", "{" + acct + R"(,"jid":"bob@localhost","body":"   "})").body, ok);
    EXPECT_EQ(post("/api/send", "{" + acct + R"(,"jid":"bob@localhost","kind":"chat","body":"hello from the engine"})").body, ok);
    EXPECT_TRUE(events->waitFor("message",
                                [&](const auto& d) {
                                    return str(d, "account") == bobID &&
                                           boost::json::serialize(d).find("hello from the engine") != std::string::npos;
                                },
                                20s, mark))
        << "the receiving account never saw the message";
    EXPECT_EQ(post("/api/send", "{" + acct + R"(,"jid":"bob@localhost","upload":"nope"})").body,
              "{\"error\":\"that image is no longer available (uploads expire)\"}\n");

    // A pasted picture, kept by the upload route, reaches bob by its id as an uploaded file.
    Image pastedImage{32, 24, std::vector<std::uint8_t>(32 * 24 * 4, 90)};
    const auto pastedBytes = encodePNGImage(pastedImage);
    ASSERT_TRUE(pastedBytes);
    Reply pasted = EngineAgainstProsody::call("POST", "/api/uploads?name=paste.png", "image/png",
                                              std::string(pastedBytes->begin(), pastedBytes->end()));
    ASSERT_EQ(pasted.status, 200) << pasted.body;
    const std::string uploadID(boost::json::parse(pasted.body).at("id").as_string());
    // The answer names the address the picture went out as: the text bob receives.
    mark = events->count();
    Reply sentPicture = post("/api/send", "{" + acct + R"(,"jid":"bob@localhost","upload":")" + uploadID + R"("})");
    ASSERT_EQ(sentPicture.status, 200) << sentPicture.body;
    const boost::json::value sentAnswer = boost::json::parse(sentPicture.body);
    EXPECT_TRUE(sentAnswer.at("ok").as_bool());
    const std::string sentURL = str(sentAnswer, "url");
    EXPECT_TRUE(sentURL.starts_with("http") && sentURL.ends_with("/paste.png")) << sentURL;
    EXPECT_TRUE(events->waitFor("message",
                                [&](const auto& d) { return str(d, "account") == bobID && str(d.at("msg"), "body") == sentURL; },
                                20s, mark))
        << "the receiving account never saw the picture at " << sentURL;

    // A room: joined with save (address tidied), its alert level, then forgotten.
    mark = events->count();
    const std::string room = "team@" + server->mucDomain();
    ASSERT_EQ(post("/api/rooms/join", "{" + acct + R"(,"jid":"  TEAM@)" + server->mucDomain() + R"( ","nick":"al","save":true,"password":"roompw"})").body, ok);
    EXPECT_TRUE(sees("conv", {room}, mark));
    EXPECT_EQ(post("/api/rooms/notify", "{" + acct + R"(,"jid":")" + room + R"(","notify":"loud"})").body,
              "{\"error\":\"invalid level\"}\n");
    EXPECT_EQ(post("/api/rooms/notify", "{" + acct + R"(,"jid":")" + room + R"(","notify":"all"})").body, ok);
    auto savedRooms = [&] {
        auto config = boost::json::parse(readFile(engine->dataDir() / "config.json"));
        for (const auto& a : config.at("accounts").as_array())
            if (str(a, "id") == alice) return boost::json::serialize(a.at("rooms"));
        return std::string();
    };
    EXPECT_EQ(savedRooms(), R"([{"jid":")" + room + R"(","nick":"al","autoJoin":true,"notify":"all"}])");
    EXPECT_EQ(readFile(engine->dataDir() / "config.json").find("roompw"), std::string::npos)
        << "a room password never goes into config.json";
    EXPECT_EQ(post("/api/rooms/forget", "{" + acct + R"(,"jid":")" + room + R"("})").body, ok);
    EXPECT_EQ(savedRooms(), "[]");
    EXPECT_EQ(post("/api/rooms/join", "{" + acct + R"(,"jid":"no-at-sign"})").body,
              "{\"error\":\"room address must look like user@example.com\"}\n");

    // The contact card, a bulk plan that changes nothing, and the avatar checks.
    Reply card = post("/api/user/info", "{" + acct + R"(,"jid":"bob@localhost"})");
    EXPECT_EQ(card.status, 200) << card.body;
    EXPECT_NE(card.body.find("\"jid\":\"bob@localhost\""), std::string::npos) << card.body;
    Reply plan = post("/api/contacts/bulk", "{" + acct + R"(,"dryRun":true,"rows":[{"jid":"carol@localhost","name":"Carol"}]})");
    EXPECT_EQ(plan.status, 200) << plan.body;
    EXPECT_NE(plan.body.find("carol@localhost"), std::string::npos) << plan.body;
    EXPECT_EQ(post("/api/accounts/" + alice + "/avatar", R"({"data":"R0lGODlhAQABAAAAACw="})").body,
              "{\"error\":\"avatar must be PNG or JPEG\"}\n");
    EXPECT_EQ(post("/api/accounts/" + alice + "/avatar", R"({"data":"***"})").body,
              "{\"error\":\"invalid or too-large image\"}\n");
    EXPECT_EQ(post("/api/accounts/" + alice + "/delete-remote", R"({"confirm":"someone@else"})").body,
              "{\"error\":\"type the account's address exactly to confirm\"}\n");

    // Disconnect and connect again.
    mark = events->count();
    EXPECT_EQ(post("/api/accounts/" + alice + "/disconnect", "").body, ok);
    EXPECT_TRUE(becomes(alice, "offline", mark));
    mark = events->count();
    EXPECT_EQ(post("/api/accounts/" + alice + "/connect", "").body, ok);
    EXPECT_TRUE(becomes(alice, "online", mark));

    mark = events->count();
    EXPECT_EQ(call("DELETE", "/api/accounts/" + alice, "").body, ok);
    EXPECT_TRUE(sees("account-removed", {alice}, mark));
}

// An address with a character an XMPP address can't hold is refused by every route that would
// save something under it or open a conversation with it, before anything happens: no tab, no
// saved room, contact or setting, nothing sent.
TEST_F(RoutesAgainstProsody, AddressesWithForbiddenCharactersAreRefusedBeforeAnythingIsSaved) {
    const std::string alice = addAccount("alice");
    ASSERT_FALSE(alice.empty());
    ASSERT_TRUE(becomes(alice, "online")) << engine->process().output();
    ASSERT_EQ(post("/api/history/setup", R"({"mode":"plaintext"})").body, ok);
    const std::string acct = R"("account":")" + alice + "\"";
    // JSON escapes, so the request carries the bytes themselves
    const char* addresses[] = {
        R"(bob\u0000@localhost)", R"(bob@local\u0000host)", R"(bob@localhost/ph\u0000ne)",
        R"(bob\n@localhost)",     R"(bo b@localhost)",      R"(bob@localhost/\u0007)",
        R"(b<o>b@localhost)",     R"(bob@exa_mple.org)",    R"(team\u0000@conference.localhost)",
    };
    struct Route {
        const char* path;
        const char* rest;  // the body after the account and the address
    };
    const Route routes[] = {
        {"/api/send", R"("body":"hello")"},
        {"/api/chat/open", R"("kind":"chat")"},
        {"/api/rooms/join", R"("nick":"al","save":true)"},
        {"/api/contacts/add", R"("name":"Bob","group":"Friends")"},
        {"/api/alias", R"("alias":"Bobby")"},
        {"/api/contact/star", R"("star":true)"},
        {"/api/history/keep", R"("keep":"7d")"},
        {"/api/user/block", R"("x":1)"},
    };
    auto folder = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(engine->dataDir()))
            if (entry.is_regular_file()) files[entry.path().string()] = readFile(entry.path());
        return files;
    };
    const auto before = folder();
    const std::size_t mark = events->count();
    for (const auto& route : routes) {
        for (const char* address : addresses) {
            SCOPED_TRACE(std::string(route.path) + " " + address);
            Reply r = post(route.path, "{" + acct + R"(,"jid":")" + address + "\"," + route.rest + "}");
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, "{\"error\":\"invalid address\"}\n");
        }
    }
    // the upload road takes its address from the query
    Reply file = call("POST", "/api/files/send?account=" + alice + "&jid=bob%00%40localhost&name=a.txt", "text/plain", "x");
    EXPECT_EQ(file.body, "{\"error\":\"invalid address\"}\n");
    EXPECT_EQ(folder(), before) << "a refused request changed the data folder";

    // A good address still goes through, and only its tab came to be.
    ASSERT_EQ(post("/api/chat/open", "{" + acct + R"(,"jid":"carol@localhost"})").body, ok);
    ASSERT_TRUE(sees("conv", {"carol@localhost"}, mark));
    for (const auto& e : events->all()) {
        if (e.type != "conv") continue;
        EXPECT_EQ(str(e.data.at("conv"), "jid"), "carol@localhost") << boost::json::serialize(e.data);
    }
    accounts_test::EventStream fresh(base() + "/api/events");
    const auto snapshot = boost::json::serialize(fresh.of("snapshot").front().data);
    EXPECT_EQ(snapshot.find("bob"), std::string::npos) << snapshot;
    EXPECT_EQ(snapshot.find("team"), std::string::npos) << snapshot;
}

// The fixture's chat service browsed, then a room the account made itself (so it owns it and
// may set the subject) changed from inside: subject, an invitation that reaches the person
// through the room, and a new nick that the room confirms.
TEST_F(RoutesAgainstProsody, RoomsBrowsedAndChangedFromInside) {
    const std::string alice = addAccount("alice");
    ASSERT_FALSE(alice.empty());
    ASSERT_TRUE(becomes(alice, "online")) << engine->process().output();
    const std::string acct = R"("account":")" + alice + "\"";
    const std::string muc = server->mucDomain();
    const std::string room = "plans@" + muc;
    const std::string inRoom = "{" + acct + R"(,"jid":")" + room + "\"";
    auto errorText = [](std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; };

    // Before joining: the changes are refused; a bad nick is refused before the room is looked at.
    EXPECT_EQ(post("/api/rooms/topic", inRoom + R"(,"text":"early"})").body, errorText("you are not in that room"));
    EXPECT_EQ(post("/api/rooms/invite", inRoom + R"(,"who":"bob@localhost"})").body,
              errorText("you are not in that room"));
    EXPECT_EQ(post("/api/rooms/nick", inRoom + R"(,"text":"al"})").body, errorText("you are not in that room"));
    EXPECT_EQ(post("/api/rooms/nick", inRoom + R"(,"text":"a/b"})").body, errorText("that nickname isn't allowed"));

    Reply services = post("/api/rooms/services", "{" + acct + "}");
    ASSERT_EQ(services.status, 200) << services.body;
    auto serviceList = boost::json::parse(services.body).as_array();
    ASSERT_EQ(serviceList.size(), 1u) << services.body;
    EXPECT_EQ(str(serviceList[0], "jid"), muc);
    EXPECT_EQ(post("/api/rooms/list", "{" + acct + R"(,"service":"localhost"})").body,
              errorText("that isn't a chat-room service on your server"));

    // Bob is online for the invitation, and opens a public room of his own as an instant room
    // (the server keeps a new room unlisted until its owner configures it).
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);
    const std::string lobby = "lobby@" + muc;
    bob->send("<presence/>");
    bob->send("<presence to='" + lobby + "/bob'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
    ASSERT_TRUE(bob->waitFor([&](const xmpp::Stanza& s) {
        const auto* p = std::get_if<xmpp::Presence>(&s);
        return p && p->From == lobby + "/bob";
    })) << "bob never entered his room";
    bob->send("<iq type='set' id='cfg1' to='" + lobby +
              "'><query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' type='submit'>"
              "<field var='FORM_TYPE'><value>http://jabber.org/protocol/muc#roomconfig</value></field>"
              "<field var='muc#roomconfig_publicroom'><value>1</value></field></x></query></iq>");
    ASSERT_TRUE(bob->waitFor([](const xmpp::Stanza& s) {
        const auto* iq = std::get_if<xmpp::IQ>(&s);
        return iq && iq->ID == "cfg1" && iq->Type == "result";
    })) << "bob's room was never configured";

    // An invitation through a room that hides real addresses names its sender by their place
    // in it: the page reads their nickname, not the room's name.
    std::size_t invited = events->count();
    bob->send("<message to='" + lobby + "'><x xmlns='http://jabber.org/protocol/muc#user'><invite to='alice@localhost'>"
              "<reason>see the lobby</reason></invite></x></message>");
    EXPECT_TRUE(sees("invite", {"\"room\":\"" + lobby + "\"", "\"from\":\"bob\"", "see the lobby"}, invited))
        << "the invitation never named bob";

    std::size_t mark = events->count();
    ASSERT_EQ(post("/api/rooms/join", inRoom + R"(,"nick":"al"})").body, ok);
    ASSERT_TRUE(sees("conv", {room, "\"joined\":true", "\"nick\":\"al\""}, mark)) << "the room never confirmed the join";

    // The directory and the room's facts, keys in other letters; an address elsewhere carries
    // its own error without failing the call.
    Reply list = post("/api/rooms/list", "{" + acct + R"(,"SERVICE":")" + muc + "\"}");
    ASSERT_EQ(list.status, 200) << list.body;
    bool listed = false;
    const auto entries = boost::json::parse(list.body);
    for (const auto& entry : entries.as_array()) listed = listed || str(entry, "jid") == lobby;
    EXPECT_TRUE(listed) << list.body;
    Reply info = post("/api/rooms/info", "{" + acct + R"(,"Jids":[")" + room + R"(","x@chat.elsewhere.example"]})");
    ASSERT_EQ(info.status, 200) << info.body;
    auto infos = boost::json::parse(info.body).as_array();
    ASSERT_EQ(infos.size(), 2u) << info.body;
    EXPECT_EQ(str(infos[0], "jid"), room);
    EXPECT_FALSE(infos[0].as_object().contains("error")) << info.body;
    EXPECT_EQ(infos[0].at("occupants").as_int64(), 1) << info.body;
    EXPECT_EQ(str(infos[1], "error"), "not on a known chat service");

    // The engine opened the room it made, so Bob may enter it; the page sees him come in.
    mark = events->count();
    bool entered = false;
    for (int attempt = 0; attempt < 50 && !entered; ++attempt) {
        bob->send("<presence to='" + room + "/bob'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
        auto answer = bob->waitFor([&](const xmpp::Stanza& s) {
            const auto* p = std::get_if<xmpp::Presence>(&s);
            return p && p->From == room + "/bob";
        });
        ASSERT_TRUE(answer) << "the room never answered bob";
        entered = std::get<xmpp::Presence>(*answer).Type != "error";
        if (!entered) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(entered) << "the room the engine made stayed locked";
    EXPECT_TRUE(sees("conv", {room, "\"nick\":\"bob\""}, mark)) << "the page never saw bob come in";

    // The subject comes back from the room, trimmed.
    mark = events->count();
    EXPECT_EQ(post("/api/rooms/topic", inRoom + R"(,"text":"  Q3 plans  "})").body, ok);
    EXPECT_TRUE(sees("conv", {room, "\"subject\":\"Q3 plans\""}, mark)) << "the new subject never came back";

    // The invitation goes through the room to the person, with its reason.
    EXPECT_EQ(post("/api/rooms/invite", inRoom + R"(,"who":"bob"})").body, errorText("enter the person's full address"));
    EXPECT_EQ(post("/api/rooms/invite", inRoom + R"(,"who":" Bob@Localhost ","text":"come along"})").body, ok);
    auto invitation = bob->waitFor([&](const xmpp::Stanza& s) {
        const auto* chat = std::get_if<xmpp::Chat>(&s);
        if (!chat || chat->Remote != room) return false;
        for (const auto& child : chat->OtherElem)
            if (child.InnerXML.find("<invite") != std::string::npos &&
                child.InnerXML.find(room + "/al'") != std::string::npos &&
                child.InnerXML.find("come along") != std::string::npos)
                return true;
        return false;
    });
    EXPECT_TRUE(invitation) << "the invitation never reached bob";

    // A new nick, taken once the room answers under it.
    mark = events->count();
    EXPECT_EQ(post("/api/rooms/nick", inRoom + R"(,"text":"  alfred "})").body, ok);
    EXPECT_TRUE(sees("conv", {room, "\"nick\":\"alfred\"", "\"joined\":true"}, mark)) << "the room never took the nick";
    // Bob's nick is taken: the room says so in a line, and the nick in use stays.
    mark = events->count();
    EXPECT_EQ(post("/api/rooms/nick", inRoom + R"(,"text":"bob"})").body, ok);
    EXPECT_TRUE(sees("message", {room, "That nickname isn't available: conflict"}, mark))
        << "the refusal never reached the page";
    EXPECT_EQ(post("/api/rooms/topic", inRoom + R"(,"text":"still alfred"})").body, ok);
    EXPECT_TRUE(bob->waitFor([&](const xmpp::Stanza& s) {
        const auto* chat = std::get_if<xmpp::Chat>(&s);
        return chat && chat->Subject == "still alfred" && chat->Remote == room + "/alfred";
    })) << "the room no longer knew the account as alfred";

    // Browsing needs the account online.
    mark = events->count();
    ASSERT_EQ(post("/api/accounts/" + alice + "/disconnect", "").body, ok);
    ASSERT_TRUE(becomes(alice, "offline", mark));
    for (const char* path : {"/api/rooms/services", "/api/rooms/list", "/api/rooms/info"})
        EXPECT_EQ(post(path, "{" + acct + R"(,"service":")" + muc + R"(","jids":[")" + room + "\"]}").body,
                  errorText("connect this account first"))
            << path;
}

TEST_F(RoutesAgainstProsody, HistoryEncryptedLockedUnlockedAndBackToPlain) {
    auto status = [&](std::size_t from) {
        auto e = events->waitFor("history", [](const auto&) { return true; }, 60s, from);
        return e ? boost::json::serialize(e->data) : std::string();
    };
    std::size_t mark = events->count();
    ASSERT_EQ(post("/api/history/setup", R"({"pass":"correct horse battery"})").body, ok);
    EXPECT_NE(status(mark).find("\"encrypted\":true"), std::string::npos);
    mark = events->count();
    ASSERT_EQ(post("/api/history/lock", "").body, ok);
    EXPECT_NE(status(mark).find("\"unlocked\":false"), std::string::npos);
    Reply wrong = post("/api/history/unlock", R"({"pass":"wrong horse"})");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_NE(wrong.body.find("\"error\""), std::string::npos);
    mark = events->count();
    ASSERT_EQ(post("/api/history/unlock", R"({"pass":"correct horse battery"})").body, ok);
    EXPECT_NE(status(mark).find("\"unlocked\":true"), std::string::npos);
    mark = events->count();
    ASSERT_EQ(post("/api/history/mode", R"({"mode":"plaintext"})").body, ok);
    EXPECT_NE(status(mark).find("\"encrypted\":false"), std::string::npos);
    EXPECT_EQ(post("/api/history/reset", R"({"confirm":"RESET"})").body, ok);
}

TEST_F(RoutesAgainstProsody, MessageActionsAndForgettingBetweenTwoAccounts) {
    const std::string alice = addAccount("alice");
    const std::string bob = addAccount("bob");
    ASSERT_TRUE(becomes(alice, "online")) << engine->process().output();
    ASSERT_TRUE(becomes(bob, "online")) << engine->process().output();
    ASSERT_EQ(post("/api/history/setup", R"({"mode":"plaintext"})").body, ok);
    const std::string fromAlice = R"("account":")" + alice + R"(","jid":"bob@localhost")";
    const std::string fromBob = R"("account":")" + bob + R"(","jid":"alice@localhost")";
    // The UID of the message on the account's side once it is there.
    auto uidAt = [&](const std::string& account, const std::string& body, std::size_t from) {
        auto seen = events->waitFor(
            "message",
            [&](const auto& d) { return str(d, "account") == account && str(d.at("msg"), "body") == body; }, 20s, from);
        return seen ? str(seen->data.at("msg"), "uid") : std::string();
    };
    auto patched = [&](const std::string& account, const std::string& uid, const std::string& text, std::size_t from) {
        return events
            ->waitFor("msg-update",
                      [&](const auto& d) {
                          return str(d, "account") == account && str(d.at("patch"), "uid") == uid &&
                                 boost::json::serialize(d.at("patch")).find(text) != std::string::npos;
                      },
                      20s, from)
            .has_value();
    };

    std::size_t mark = events->count();
    ASSERT_EQ(post("/api/send", "{" + fromAlice + R"(,"kind":"chat","body":"lunch at noon?"})").body, ok);
    const std::string atAlice = uidAt(alice, "lunch at noon?", mark);
    const std::string atBob = uidAt(bob, "lunch at noon?", mark);
    ASSERT_FALSE(atAlice.empty() || atBob.empty());

    mark = events->count();
    ASSERT_EQ(post("/api/msg/action", "{" + fromAlice + R"(,"action":"edit","uid":")" + atAlice +
                                          R"(","body":"lunch at one?"})").body,
              ok);
    EXPECT_TRUE(patched(bob, atBob, "\"body\":\"lunch at one?\",\"edited\":true", mark));
    mark = events->count();
    ASSERT_EQ(post("/api/msg/action",
                   "{" + fromBob + R"(,"action":"react","uid":")" + atBob + "\",\"emoji\":\"\U0001F44D\"}")
                  .body,
              ok);
    EXPECT_TRUE(patched(alice, atAlice, "\"reactions\":{\"\U0001F44D\":[\"bob@localhost\"]}", mark));
    EXPECT_TRUE(patched(bob, atBob, "\"reactions\":{\"\U0001F44D\":[\"bob@localhost\"]}", mark));
    mark = events->count();
    ASSERT_EQ(post("/api/msg/action", "{" + fromAlice + R"(,"action":"retract","uid":")" + atAlice + "\"}").body, ok);
    EXPECT_TRUE(patched(bob, atBob, "\"deleted\":true", mark));

    // Refusals answer the operation's words; the length limit comes first.
    EXPECT_EQ(post("/api/msg/action", "{" + fromAlice + R"(,"action":"edit","uid":")" + atAlice + R"(","body":"x"})").body,
              "{\"error\":\"that message was deleted\"}\n");
    EXPECT_EQ(post("/api/msg/action", "{" + fromAlice + R"(,"action":"shout","uid":")" + atBob + R"(","body":")" +
                                          std::string(20000, 'a') + "\"}")
                  .body,
              "{\"error\":\"that message is no longer available\"}\n");
    EXPECT_EQ(post("/api/msg/action", "{" + fromAlice + R"(,"action":"shout","uid":")" + atBob + R"(","body":")" +
                                          std::string(20001, 'a') + "\"}")
                  .body,
              "{\"error\":\"message too long\"}\n");
    EXPECT_EQ(post("/api/msg/action", R"({"account":"nobody","jid":"bob@localhost","action":"edit"})").body,
              "{\"error\":\"unknown account\"}\n");

    // Forgetting on Bob's side: gone from the chat and from the saved history.
    mark = events->count();
    ASSERT_EQ(post("/api/send", "{" + fromAlice + R"(,"kind":"chat","body":"keep this one"})").body, ok);
    ASSERT_FALSE(uidAt(bob, "keep this one", mark).empty());
    mark = events->count();
    ASSERT_EQ(post("/api/msg/forget", "{" + fromBob + R"(,"uid":")" + atBob + R"(","hide":true})").body, ok);
    EXPECT_TRUE(sees("conv-msgs", {"keep this one"}, mark));
    Reply msgs = post("/api/conv/messages", "{" + fromBob + "}");
    EXPECT_EQ(msgs.body.find(atBob), std::string::npos) << msgs.body;
    EXPECT_NE(msgs.body.find("keep this one"), std::string::npos) << msgs.body;
    ASSERT_EQ(post("/api/chat/close", "{" + fromBob + "}").body, ok);
    ASSERT_EQ(post("/api/chat/open", "{" + fromBob + "}").body, ok);
    msgs = post("/api/conv/messages", "{" + fromBob + "}");
    EXPECT_EQ(msgs.body.find(atBob), std::string::npos) << "reloaded from the files: " << msgs.body;
    EXPECT_NE(msgs.body.find("keep this one"), std::string::npos) << msgs.body;
    EXPECT_EQ(post("/api/msg/forget", "{" + fromBob + R"(,"uid":")" + atBob + "\"}").body,
              "{\"error\":\"that message is no longer available\"}\n");
}

// Clearing a chat's history leaves the open chat, the search and the transcript holding what the
// file holds, and answers how many messages went.
TEST_F(RoutesAgainstProsody, ClearedHistoryLeavesTheOpenChatSearchAndTranscript) {
    const std::string alice = addAccount("alice");
    ASSERT_TRUE(becomes(alice, "online")) << engine->process().output();
    ASSERT_EQ(post("/api/history/setup", R"({"mode":"plaintext"})").body, ok);
    const std::string chat = R"("account":")" + alice + R"(","jid":"bob@localhost")";
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);

    // 20 messages from two days ago (delayed delivery keeps their time), then 5 of now.
    const std::string twoDaysAgo = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr) - 2 * 86400));
    std::size_t mark = events->count();
    for (int i = 1; i <= 25; ++i) {
        const bool old = i <= 20;
        const std::string delay = old ? "<delay xmlns='urn:xmpp:delay' stamp='" + twoDaysAgo + "'/>" : "";
        bob->send(fmt::format("<message to='alice@localhost' type='chat' id='c{}'><body>{} kumquat {}</body>{}</message>",
                              i, old ? "old" : "new", i, delay));
    }
    ASSERT_TRUE(sees("message", {"new kumquat 25"}, mark)) << engine->process().output();

    // What each place holds: the open chat, the search, the transcript (one count each).
    struct Held {
        std::size_t chat, search, transcript;
        bool operator==(const Held&) const = default;
    };
    auto count = [](const std::string& text, const std::string& word) {
        std::size_t n = 0;
        for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
        return n;
    };
    auto held = [&](const std::string& word) {
        Held h{};
        h.chat = count(post("/api/conv/messages", "{" + chat + "}").body, word);
        Reply hits = post("/api/search", R"({"q":"kumquat"})");
        h.search = count(hits.body, word);
        Reply transcript = call("GET", "/api/export/chat?format=txt&account=" + alice + "&jid=bob%40localhost", "");
        h.transcript = count(transcript.body, word);
        return h;
    };
    ASSERT_EQ(held("old kumquat"), (Held{20, 20, 20}));
    ASSERT_EQ(held("new kumquat"), (Held{5, 5, 5}));

    mark = events->count();
    EXPECT_EQ(post("/api/history/clear", "{" + chat + R"(,"older":"24h"})").body, "{\"removed\":20}\n");
    EXPECT_TRUE(sees("conv-msgs", {"new kumquat 21"}, mark));
    EXPECT_EQ(held("old kumquat"), (Held{0, 0, 0}));
    EXPECT_EQ(held("new kumquat"), (Held{5, 5, 5}));

    EXPECT_EQ(post("/api/history/clear", "{" + chat + R"(,"older":"all"})").body, "{\"removed\":5}\n");
    EXPECT_EQ(held("kumquat"), (Held{0, 0, 0}));
    EXPECT_EQ(post("/api/history/clear", "{" + chat + R"(,"older":"all"})").body, "{\"removed\":0}\n");
    EXPECT_EQ(post("/api/history/clear", "{" + chat + R"(,"older":"forever"})").body,
              "{\"error\":\"unknown length of time\"}\n");
}

// A message the server would not take (this Prosody takes 256 KiB and does not announce it)
// is refused before it is sent, naming the limit: no echo, the stream stays, the next message
// gets through.
TEST_F(RoutesAgainstProsody, AMessageTooBigForTheServerIsRefusedBeforeItIsSent) {
    const std::string alice = addAccount("alice");
    ASSERT_TRUE(becomes(alice, "online")) << engine->process().output();
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);
    const std::string chat = R"("account":")" + alice + R"(","jid":"bob@localhost","kind":"chat")";
    std::size_t mark = events->count();
    Reply refused = post("/api/send", "{" + chat + R"(,"body":")" + std::string(300'000, 'z') + R"("})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body,
              "{\"error\":\"that message is too long to send (293 KB; this server takes at most 256 KB)\"}\n");

    ASSERT_EQ(post("/api/send", "{" + chat + R"(,"body":"after the long one"})").body, ok);
    auto got = bob->waitFor([](const xmpp::Stanza& s) {
        auto* c = std::get_if<xmpp::Chat>(&s);
        return c && !c->Text.empty();
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<xmpp::Chat>(*got).Text, "after the long one") << "the long one never went out";
    EXPECT_EQ(post("/api/conv/messages", R"({"account":")" + alice + R"(","jid":"bob@localhost"})").body.find("zzzz"),
              std::string::npos);
    ASSERT_TRUE(sees("message", {"after the long one"}, mark));
    for (const auto& e : events->of("message"))
        EXPECT_EQ(boost::json::serialize(e.data).find("zzzz"), std::string::npos) << "no echo of the refused one";
}

TEST_F(RoutesAgainstProsody, EarlierMessagesFromTheServersArchive) {
    // Said to Alice's phone before the engine ever connected: only the archive has it. More
    // than the page that opening the chat fetches by itself (the newest 50).
    auto phone = Peer::connect(*server, "alice", "alice-pw", "phone");
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(phone && bob);
    std::vector<std::string> bodies{"first", "second", "third"};
    for (int i = 1; i <= 50; ++i) bodies.push_back(fmt::format("later {:02}", i));
    for (const std::string& body : bodies) {
        bob->send("<message to='alice@localhost/phone' type='chat'><body>" + body + "</body></message>");
    }
    bob->barrier("localhost");

    const std::string alice = addAccount("alice");
    ASSERT_TRUE(becomes(alice, "online")) << engine->process().output();
    const std::string acct = R"("account":")" + alice + "\"";
    ASSERT_TRUE(events->waitFor("account", [&](const auto& d) {
        return str(d, "id") == alice && d.as_object().contains("mam") && d.at("mam").as_bool();
    }, 30s)) << "the catch-up found no archive";

    EXPECT_EQ(post("/api/history/earlier", "{" + acct + R"(,"jid":"bob@localhost"})").body,
              "{\"error\":\"no such conversation\"}\n");
    // Without saved history the chat comes empty, and fills itself with the archive's newest.
    std::size_t mark = events->count();
    ASSERT_EQ(post("/api/chat/open", "{" + acct + R"(,"jid":"bob@localhost"})").body, ok);
    ASSERT_TRUE(sees("conv-msgs", {"later 01", "later 50"}, mark));
    mark = events->count();
    EXPECT_EQ(post("/api/history/earlier", "{" + acct + R"(,"jid":"bob@localhost"})").body,
              "{\"added\":3,\"more\":true}\n");
    EXPECT_TRUE(sees("conv-msgs", {"first", "second", "third"}, mark));
    Reply msgs = post("/api/conv/messages", "{" + acct + R"(,"jid":"bob@localhost"})");
    std::size_t at = 0;
    for (const std::string& body : bodies) {
        const std::size_t found = msgs.body.find("\"" + body + "\"", at);
        ASSERT_NE(found, std::string::npos) << body << " in order: " << msgs.body;
        at = found;
    }
    EXPECT_EQ(post("/api/history/earlier", "{" + acct + R"(,"jid":"bob@localhost"})").body,
              "{\"added\":0,\"more\":false}\n");
}

TEST_F(RoutesAgainstProsody, RegisterWithAnInvitationNamingTheDomain) {
    auto invite = server->invite();
    ASSERT_TRUE(invite) << invite.error().message();
    boost::json::object r;
    r["server"] = server->host() + ":" + std::to_string(server->c2sPort());
    r["caCert"] = readFile(server->caPath());
    r["username"] = " Dave ";
    r["password"] = "dave-pw";
    r["invite"] = *invite;
    Reply made = post("/api/accounts/register", boost::json::serialize(r));
    EXPECT_EQ(made.body, "{\"jid\":\"dave@localhost\"}\n");
    EXPECT_TRUE(Peer::connect(*server, "dave", "dave-pw")) << "the new account signs in";
}

TEST_F(RoutesAgainstProsody, FrameRulesOverTheseRoutes) {
    EXPECT_EQ(post("/api/status", "").body, "{\"error\":\"EOF\"}\n");
    EXPECT_EQ(post("/api/status", R"({"SHOW":"dnd","MESSAGE":"<script>"})").body, ok);
    Reply label = post("/api/accounts", R"({"jid":"x@localhost","password":"p","label":"<script>"})");
    EXPECT_NE(label.body.find("\\u003cscript\\u003e"), std::string::npos) << label.body;
    EXPECT_EQ(post("/api/no-such-route", "{}").status, 405);
    Reply large = post("/api/status", "{\"show\":\"" + std::string(8 * 1024 * 1024 + 16, 'a') + "\"}");
    EXPECT_EQ(large.status, 400);
    EXPECT_EQ(large.body, "{\"error\":\"http: request body too large\"}\n");
}

// The global people directory (-directory) and an account's own list searched together: the
// account's own entries come first, the global ones fill up to eight without repeating an
// address the own list already has.
TEST_F(RoutesAgainstProsody, DirectoryMergesTheAccountsOwnPeopleBeforeTheGlobalOnes) {
    testsupport::TempDir files = [] {
        auto made = testsupport::TempDir::create("velkin-people-");
        EXPECT_TRUE(made);
        return std::move(*made);
    }();
    std::string csv = "email,name\n";
    csv += "a1@team.example,Global A1\na2@team.example,Global A2\n";
    for (int i = 1; i <= 6; ++i) csv += fmt::format("g{}@team.example,Global {}\n", i, i);
    csv += "outsider@else.example,Someone Else\n";
    const auto people = files.path() / "people.csv";
    ASSERT_TRUE(writeFile(people, csv));

    events.reset();
    auto started = ServingEngine::start({"-directory", people.string()});
    ASSERT_TRUE(started) << started.error().message();
    engine = std::move(*started);
    boost::json::object a;
    a["jid"] = server->jid("alice");
    a["password"] = "alice-pw";
    a["enabled"] = false;
    Reply saved = post("/api/accounts", boost::json::serialize(a));
    ASSERT_EQ(saved.status, 200) << saved.body;
    const std::string id = str(boost::json::parse(saved.body), "id");

    std::string rows;
    for (int i = 1; i <= 5; ++i)
        rows += fmt::format(R"({}{{"jid":"A{}@Team.example","name":"Own {}"}})", i == 1 ? "" : ",", i, i);
    ASSERT_EQ(post("/api/accounts/people", R"({"account":")" + id + R"(","rows":[)" + rows + "]}").body,
              "{\"count\":5}\n");

    auto found = [&](std::string query) {
        Reply r = call("GET", "/api/directory?" + query, "");
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> out;
        const auto list = boost::json::parse(r.body);
        for (const auto& e : list.as_array()) out.push_back(str(e, "jid") + " " + str(e, "name"));
        return out;
    };
    EXPECT_EQ(found("q=team&account=" + id),
              (std::vector<std::string>{"a1@team.example Own 1", "a2@team.example Own 2", "a3@team.example Own 3",
                                        "a4@team.example Own 4", "a5@team.example Own 5", "g1@team.example Global 1",
                                        "g2@team.example Global 2", "g3@team.example Global 3"}));
    EXPECT_EQ(found("q=team").size(), 8u) << "without an account only the global directory, up to eight";
    EXPECT_EQ(found("q=someone&account=" + id), std::vector<std::string>{"outsider@else.example Someone Else"});
    EXPECT_EQ(found("q=t&account=" + id), std::vector<std::string>{}) << "one character finds nothing";
    EXPECT_EQ(found("q=team&account=../x").size(), 8u) << "a malformed account id has no list of its own";
}

// What the read and typing routes send reaches the contact: a read marker for the last
// markable message, the chat state, and nothing once the saved settings say typing is private.
TEST_F(RoutesAgainstProsody, ReadMarkerAndChatStatesReachTheContact) {
    const std::string alice = addAccount("alice");
    ASSERT_FALSE(alice.empty());
    ASSERT_TRUE(becomes(alice, "online")) << engine->process().output();
    const std::string acct = R"("account":")" + alice + "\"";
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);
    bob->send("<presence/>");  // the server hands messages without a body only to available clients
    auto chatHolding = [&](std::vector<std::string> texts, std::chrono::milliseconds limit = 20s) {
        return bob->waitFor(
            [&](const xmpp::Stanza& s) {
                const auto* chat = std::get_if<xmpp::Chat>(&s);
                if (!chat) return false;
                std::string all = chat->Text;
                for (const auto& child : chat->OtherElem) all += child.xml();
                for (const auto& t : texts)
                    if (all.find(t) == std::string::npos) return false;
                return true;
            },
            limit);
    };

    ASSERT_EQ(post("/api/chat/open", "{" + acct + R"(,"jid":"bob@localhost"})").body, ok);
    std::size_t mark = events->count();
    bob->send("<message to='alice@localhost' type='chat' id='mk1'><body>please read this</body>"
              "<markable xmlns='urn:xmpp:chat-markers:0'/></message>");
    ASSERT_TRUE(sees("message", {"please read this", "\"unread\":1"}, mark));
    ASSERT_EQ(post("/api/read", "{" + acct + R"(,"jid":"bob@localhost"})").body, ok);
    EXPECT_TRUE(chatHolding({"displayed", "mk1"})) << "no read marker reached bob";

    ASSERT_EQ(post("/api/typing", "{" + acct + R"(,"jid":"bob@localhost","kind":"chat","state":"composing"})").body, ok);
    EXPECT_TRUE(chatHolding({"composing", "http://jabber.org/protocol/chatstates"})) << "no chat state reached bob";
    EXPECT_EQ(post("/api/typing", "{" + acct + R"(,"jid":"bob@localhost","state":"typing"})").body,
              "{\"error\":\"bad state\"}\n");

    // Typing made private in the settings: the route still answers ok and nothing goes out,
    // so the next message is the first thing bob gets.
    const auto first = events->of("snapshot");
    ASSERT_FALSE(first.empty());
    auto settings = first.front().data.at("settings");
    settings.as_object()["privacy"].as_object()["sendTyping"] = false;
    Reply saved = call("PUT", "/api/settings", boost::json::serialize(settings));
    ASSERT_EQ(saved.status, 200) << saved.body;
    ASSERT_EQ(post("/api/typing", "{" + acct + R"(,"jid":"bob@localhost","state":"composing"})").body, ok);
    ASSERT_EQ(post("/api/send", "{" + acct + R"(,"jid":"bob@localhost","body":"typed in private"})").body, ok);
    EXPECT_TRUE(chatHolding({"typed in private"}));
    EXPECT_FALSE(chatHolding({"composing"}, 0ms)) << "a chat state went out although typing is private";
}

// A clicked value and a page rendered by the desktop shell, through the real request guard:
// the value is checked only while summaries are on, and the rendered page (large, with its
// picture in base64) is taken only under the shell and only by a preview that waits for it.
TEST_F(RoutesAgainstProsody, ClickedValuesAndRenderedPagesOverHttp) {
    auto errorText = [](std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; };
    EXPECT_EQ(post("/api/lookup", R"({"kind":"ip","value":"8.8.8.8"})").body, errorText("summaries are turned off"));
    const auto first = events->of("snapshot");
    ASSERT_FALSE(first.empty());
    auto settings = first.front().data.at("settings");
    settings.as_object()["lookups"] = true;
    ASSERT_EQ(call("PUT", "/api/settings", boost::json::serialize(settings)).status, 200);
    EXPECT_EQ(post("/api/lookup", R"({"kind":"ip","value":"192.168.1.1"})").body,
              errorText("only public addresses are looked up"));
    EXPECT_EQ(post("/api/lookup", R"({"kind":"mac","value":"00:11:22"})").body, errorText("not a MAC address"));

    const std::string page = R"({"id":"p1","title":"T","image":")" + std::string(6 * 1024 * 1024, 'A') + "\"}";
    EXPECT_EQ(post("/api/ui/rendered", page).body, errorText("not the desktop app"));
    events.reset();
    EngineRun underShell;
    underShell.env.emplace_back("VELKIN_SHELL", "1");
    auto shell = ServingEngine::start({}, std::move(underShell));
    ASSERT_TRUE(shell) << shell.error().message();
    engine = std::move(*shell);
    EXPECT_EQ(post("/api/ui/rendered", page).body, errorText("nobody is waiting for that"));
    EXPECT_EQ(post("/api/ui/rendered", "").body, errorText("EOF"));
}

// The same engine started again and again on one data folder, its secrets in a real keychain
// (tests/support/keychain-session), so the account's password and a remembered history key
// survive the restarts.
class RoutesAcrossRestarts : public RoutesAgainstProsody {
protected:
    void SetUp() override {
        bus = keychainBus();
        if (bus.empty()) GTEST_SKIP() << "needs tests/support/keychain-session";
        ASSERT_NO_FATAL_FAILURE(startServer());
        startEngine({});
    }
    void TearDown() override {
        events.reset();
        engine.reset();
        earlier.clear();
    }
    void startEngine(const std::filesystem::path& dataDir) { serveWithKeychain(bus, dataDir); }
    // Stops the engine and starts a new one on the first engine's data folder.
    void restart() {
        events.reset();
        engine->process().stop();
        earlier.push_back(std::move(engine));
        startEngine(earlier.front()->dataDir());
    }
    // The first frame of the current stream.
    boost::json::value snapshot() {
        auto frames = events->of("snapshot");
        return frames.empty() ? boost::json::value() : frames.front().data;
    }
    std::string historyNow() { return boost::json::serialize(snapshot().at("history")); }
    bool online(const std::string& id) {
        const auto first = snapshot();
        for (const auto& a : first.at("accounts").as_array())
            if (str(a, "id") == id && str(a, "state") == "online") return true;
        return becomes(id, "online");
    }
    std::string messagesWithBob(const std::string& acct) {
        EXPECT_EQ(post("/api/chat/open", "{" + acct + R"(,"jid":"bob@localhost"})").body, ok);
        return post("/api/conv/messages", "{" + acct + R"(,"jid":"bob@localhost"})").body;
    }

    std::string bus;
    std::vector<std::unique_ptr<ServingEngine>> earlier;
};

// An encrypted history is locked after a restart until the passphrase is given, opens by
// itself after a restart once its key is remembered, and is converted back to plain text
// with its messages.
TEST_F(RoutesAcrossRestarts, EncryptedHistoryLockedAfterRestartUnlockedRememberedAndMadePlain) {
    const std::string alice = addAccount("alice");
    ASSERT_FALSE(alice.empty());
    ASSERT_TRUE(becomes(alice, "online")) << engine->process().output();
    const std::string acct = R"("account":")" + alice + "\"";
    auto historyEvent = [&](std::size_t from) {
        auto e = events->waitFor("history", [](const auto&) { return true; }, 60s, from);
        return e ? boost::json::serialize(e->data) : std::string();
    };

    std::size_t mark = events->count();
    ASSERT_EQ(post("/api/history/setup", R"({"pass":"correct horse battery"})").body, ok);
    EXPECT_NE(historyEvent(mark).find(R"("encrypted":true,"enabled":true,"unlocked":true,"remembered":false)"),
              std::string::npos);
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);
    ASSERT_EQ(post("/api/chat/open", "{" + acct + R"(,"jid":"bob@localhost"})").body, ok);
    mark = events->count();
    bob->send("<message to='alice@localhost' type='chat' id='s1'><body>sealed words one</body></message>");
    ASSERT_TRUE(sees("message", {"sealed words one"}, mark));
    EXPECT_EQ(readFile(engine->dataDir() / "config.json").find("correct horse"), std::string::npos);

    // Restarted: the account's password came from the keychain, the history did not open.
    restart();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    EXPECT_NE(historyNow().find(R"("encrypted":true,"enabled":true,"unlocked":false)"), std::string::npos)
        << historyNow();
    EXPECT_EQ(messagesWithBob(acct).find("sealed words one"), std::string::npos) << "a locked history shows nothing";
    EXPECT_EQ(post("/api/search", R"({"q":"sealed"})").body, "null\n");
    EXPECT_EQ(post("/api/history/unlock", R"({"pass":"wrong horse"})").status, 400);

    // Unlocked: the open chat gets its saved messages back; then the key is remembered.
    mark = events->count();
    ASSERT_EQ(post("/api/history/unlock", R"({"pass":"correct horse battery"})").body, ok);
    EXPECT_NE(historyEvent(mark).find(R"("unlocked":true)"), std::string::npos);
    EXPECT_NE(post("/api/conv/messages", "{" + acct + R"(,"jid":"bob@localhost"})").body.find("sealed words one"),
              std::string::npos);
    mark = events->count();
    ASSERT_EQ(post("/api/history/remember", R"({"remember":false,"on":true})").body, ok);
    EXPECT_NE(historyEvent(mark).find(R"("remembered":true)"), std::string::npos);

    // Restarted with the key remembered: open at once, messages and search included.
    restart();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    EXPECT_NE(historyNow().find(R"("encrypted":true,"enabled":true,"unlocked":true,"remembered":true)"),
              std::string::npos)
        << historyNow();
    EXPECT_NE(messagesWithBob(acct).find("sealed words one"), std::string::npos);
    Reply hits = post("/api/search", R"({"q":"SEALED"})");
    EXPECT_EQ(boost::json::parse(hits.body).as_array().size(), 1u) << hits.body;

    // Back to plain text; what was saved stays, also after one more restart.
    mark = events->count();
    ASSERT_EQ(post("/api/history/mode", R"({"mode":"plaintext"})").body, ok);
    EXPECT_NE(historyEvent(mark).find(R"("encrypted":false)"), std::string::npos);
    restart();
    EXPECT_NE(historyNow().find(R"("configured":true,"encrypted":false,"enabled":true,"unlocked":true)"),
              std::string::npos)
        << historyNow();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    EXPECT_NE(messagesWithBob(acct).find("sealed words one"), std::string::npos);
}

}  // namespace
}  // namespace velkin::enginetest
