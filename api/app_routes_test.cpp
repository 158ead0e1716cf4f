// The account, contact, settings, window, history and search routes over the router, with a
// real App and store in a temp folder. Accounts here have connections that are not a Conn, so
// every route that needs a live connection answers "unknown account"; the routes that talk to a
// server are driven against Prosody in tests/engine.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>

#include "api/events.h"
#include "api/routes.h"
#include "api/routes_testing.h"
#include "api/settings_routes.h"
#include "core/app.h"
#include "core/settings_json.h"
#include "core/app_testing.h"
#include "platform/http/http_testing.h"

namespace velkin {
namespace {

using testing_support::RoutesOverApp;

using testing_support::ScopedEnv;

// One published event with its type and data already split, so tests can compare both as plain
// text.
struct Event {
    std::string type;
    std::string data;  // compact JSON
};

// An open event stream of the App: what was published since it opened.
class EventTap {
public:
    // Serves the stream into exchange_, which collects the frames for take. Open the tap before
    // the request whose events matter, because earlier ones are not seen.
    explicit EventTap(App& app) : exchange_("GET", "/api/events") { serveEvents(app, exchange_.request()); }
    // Ends the stream before exchange_ itself is destroyed. A tap has to go before the App it
    // listens to, which holds for a local in a test body.
    ~EventTap() { exchange_.endStream(); }
    // Returns the events since the last take and removes them, so a call whose result is ignored
    // serves to discard what came before.
    std::vector<Event> take() {
        std::vector<Event> out;
        for (const auto& frame : exchange_.takeStreamed()) {
            // A frame is "data: " followed by JSON. The six leading characters are cut off, and
            // the line breaks at the end are whitespace the parser accepts.
            auto value = boost::json::parse(frame.substr(std::string_view("data: ").size()));
            const auto& object = value.as_object();
            // Serialized again without spaces. Boost.JSON objects keep the order of insertion, so
            // the expected texts in the tests also fix the order of the keys.
            out.push_back({std::string(object.at("type").as_string()), boost::json::serialize(object.at("data"))});
        }
        return out;
    }
    // Calls take, so it uses up the events too: a test that needs the data as well must call take
    // instead.
    std::vector<std::string> types() {
        std::vector<std::string> out;
        for (auto& e : take()) out.push_back(e.type);
        return out;
    }

private:
    TestExchange exchange_;
};

// Adds JSON requests with any method to the base fixture; the App and store behind them are fresh
// for each test, as GoogleTest builds a new fixture object every time.
class ApiRoutes : public RoutesOverApp {
protected:
    HttpResponse call(std::string method, std::string path, std::string body) {
        return request(std::move(method), std::move(path), {{"Content-Type", "application/json"}}, std::move(body));
    }
    HttpResponse post(std::string path, std::string body) { return call("POST", std::move(path), std::move(body)); }
};

// The exact error answer with its closing newline. The doubled braces are fmt's way of writing a
// single one, and the text must need no JSON escaping.
std::string errorText(std::string_view text) { return fmt::format("{{\"error\":\"{}\"}}\n", text); }
const std::string ok = "{\"ok\":true}\n";

TEST_F(ApiRoutes, RequestsAndTheirAnswers) {
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        int status;
        std::string answer;
    };
    // 201 letters, enough for the search route to refuse the query before it looks at any history.
    const std::string longQuery(201, 'a');
    // The cases run in order on one App, so some depend on those before them. Adding "Velkin" and
    // then "velkin" leaves one dictionary word in the newer spelling, and the removal of a missing
    // word must come before both to see an empty list. The window argument is tried on both sides
    // of its limit: 40 characters pass, 41 do not. No event stream is open here, so opening a
    // window reports 0 windows.
    const Case cases[] = {
        // frame rules: an empty body, keys in another case
        {"POST", "/api/status", "", 400, errorText("EOF")},
        {"PUT", "/api/settings", "", 400, errorText("EOF")},
        {"POST", "/api/accounts", "", 400, errorText("EOF")},
        {"POST", "/api/status", R"({"SHOW":"dnd","Message":"busy"})", 200, ok},
        // status
        {"POST", "/api/status", R"({"show":"Away"})", 400, errorText("invalid status")},
        {"POST", "/api/status", "{}", 400, errorText("invalid status")},
        {"POST", "/api/status", R"({"show":"xa"})", 200, ok},
        // accounts
        {"POST", "/api/accounts", R"({"jid":"nobody"})", 400, errorText("JID must look like user@server")},
        {"POST", "/api/accounts", R"({"jid":"a@b/phone"})", 400, errorText("JID must look like user@server")},
        {"POST", "/api/accounts", R"({"jid":"a@b@c"})", 400, errorText("JID must look like user@server")},
        {"POST", "/api/accounts", R"({"jid":"a b@c"})", 400, errorText("JID must look like user@server")},
        {"POST", "/api/accounts", R"({"jid":"a@b","caCert":"hello"})", 400,
         errorText("that isn't a certificate in PEM form (it starts with -----BEGIN CERTIFICATE-----)")},
        {"POST", "/api/accounts", R"({"jid":"a@b"})", 400, errorText("a password is required")},
        {"POST", "/api/accounts", R"({"id":"../x","jid":"a@b","password":"p"})", 400, errorText("invalid account id")},
        {"POST", "/api/accounts", R"({"id":"main","jid":"a@b","password":"p"})", 400, errorText("invalid account id")},
        {"POST", "/api/accounts/trust", R"({"account":"nope","fingerprint":"ab"})", 400, errorText("unknown account")},
        {"DELETE", "/api/accounts/nope", "", 400, errorText("unknown account")},
        {"POST", "/api/accounts/nope/connect", "", 400, errorText("unknown account")},
        {"POST", "/api/accounts/main/disconnect", "", 400, errorText("unknown account")},
        {"POST", "/api/accounts/nope/password", R"({"password":"x"})", 400, errorText("unknown account")},
        {"POST", "/api/accounts/nope/delete-remote", R"({"confirm":"a@b"})", 400, errorText("unknown account")},
        {"POST", "/api/accounts/nope/avatar", R"({"data":""})", 400, errorText("unknown account")},
        {"POST", "/api/accounts/register", "{\"password\":\"" + std::string(1025, 'p') + "\"}", 400, errorText("that is too long")},
        {"POST", "/api/accounts/register", "{\"invite\":\"" + std::string(1001, 'i') + "\"}", 400, errorText("that is too long")},
        // contacts and preferences
        {"POST", "/api/user/info", R"({"account":"nope","jid":"a@b"})", 400, errorText("unknown account")},
        {"POST", "/api/contacts/bulk", R"({"account":"nope","rows":[],"dryRun":true})", 400, errorText("unknown account")},
        {"POST", "/api/contacts/add", R"({"account":"nope","jid":"a@b"})", 400, errorText("unknown account")},
        {"POST", "/api/contacts/update", R"({"account":"nope"})", 400, errorText("unknown account")},
        {"POST", "/api/contacts/remove", "{}", 400, errorText("unknown account")},
        {"POST", "/api/groups/rename", R"({"account":"nope"})", 400, errorText("unknown account")},
        {"POST", "/api/subscription", R"({"account":"nope"})", 400, errorText("unknown account")},
        {"POST", "/api/user/block", R"({"account":"nope","jid":"a@b"})", 400, errorText("unknown account")},
        {"POST", "/api/user/unblock", R"({"account":"nope","jid":"a@b"})", 400, errorText("unknown account")},
        {"POST", "/api/accounts/people", R"({"account":"nope","rows":[]})", 400, errorText("unknown account")},
        {"POST", "/api/alias", R"({"jid":"bob","alias":"Bob"})", 400, errorText("invalid address")},
        {"POST", "/api/alias", R"({"jid":"bob@example.org","alias":"Bob"})", 200, ok},
        {"POST", "/api/contact/color", R"({"jid":"a@b","color":"blue"})", 400, errorText("unknown favorite color")},
        {"POST", "/api/contact/color", R"({"jid":"a@b","color":"sky"})", 200, ok},
        {"POST", "/api/contact/star", R"({"account":"acc","jid":"c@d","star":true})", 200, "{\"important\":true}\n"},
        {"POST", "/api/contact/star", R"({"account":"acc","jid":"c@d","star":false})", 200, "{\"important\":false}\n"},
        {"POST", "/api/contact/alert", R"({"account":"nope","jid":"a@b","method":"silent"})", 400,
         errorText("unknown account")},
        {"POST", "/api/bot", R"({"jid":"feed","bot":true})", 400, errorText("invalid address")},
        {"POST", "/api/bot", R"({"jid":"feed@example.org","bot":true})", 200, ok},
        {"GET", "/api/directory?q=a", "", 200, "[]\n"},
        // windows
        {"POST", "/api/ui/open", R"({"cmd":"rm"})", 400, errorText("bad request")},
        {"POST", "/api/ui/open", "{\"arg\":\"" + std::string(41, 'x') + "\"}", 400, errorText("bad request")},
        {"POST", "/api/ui/open", "{\"account\":\"" + std::string(101, 'x') + "\"}", 400, errorText("bad request")},
        {"POST", "/api/ui/open", "{\"jid\":\"" + std::string(401, 'x') + "\"}", 400, errorText("bad request")},
        {"POST", "/api/ui/open", "not json", 400, errorText("bad request")},
        {"POST", "/api/ui/open", "{\"cmd\":\"openSettings\",\"arg\":\"" + std::string(40, 'x') + "\"}", 200,
         "{\"windows\":0}\n"},
        {"POST", "/api/ui/focus", R"({"which":"inbox"})", 400, errorText("bad request")},
        {"POST", "/api/ui/focus", R"({"which":"contacts"})", 200, ok},
        {"POST", "/api/ui/dock", "not json", 400,
         errorText("a separate contact window is only available in the desktop app")},
        {"POST", "/api/ui/vertical", R"({"on":true})", 400,
         errorText("the vertical chat list needs the desktop app, which keeps the contacts in a window of its own")},
        {"POST", "/api/notify/browser", "", 400, errorText("EOF")},
        {"POST", "/api/notify/browser", R"({"on":true})", 200, ok},
        // history
        {"POST", "/api/history/setup", R"({"mode":"sealed"})", 400, errorText("unknown history mode")},
        {"POST", "/api/history/mode", R"({"mode":""})", 400, errorText("unknown history mode")},
        {"POST", "/api/history/reset", R"({"confirm":"reset"})", 400, errorText("type RESET to confirm")},
        {"POST", "/api/history/reset", "", 400, errorText("type RESET to confirm")},
        {"POST", "/api/history/keep", R"({"keep":"1y"})", 400, errorText("unknown length of time")},
        {"POST", "/api/history/keep", R"({"keep":"7d"})", 200, ok},
        {"POST", "/api/history/clear", R"({"account":"nope","older":"all"})", 400, errorText("unknown account")},
        {"POST", "/api/history/earlier", R"({"account":"nope","jid":"a@b"})", 400, errorText("unknown account")},
        {"POST", "/api/history/earlier", "", 400, errorText("EOF")},
        {"POST", "/api/history/lock", "", 200, ok},
        // conversations
        {"POST", "/api/chat/open", R"({"account":"nope","jid":"a@b"})", 400, errorText("unknown account")},
        {"POST", "/api/chat/close", "", 400, errorText("EOF")},
        {"POST", "/api/read", R"({"account":"nope"})", 400, errorText("unknown account")},
        {"POST", "/api/conv/messages", R"({"account":"nope"})", 400, errorText("unknown account")},
        {"POST", "/api/spell/word", R"({"word":"x","add":true})", 400, errorText("that can't be added to the dictionary")},
        {"POST", "/api/spell/word", R"({"word":"x","add":false})", 400, errorText("that can't be added to the dictionary")},
        {"POST", "/api/spell/word", R"({"word":"missing","add":false})", 200, "{\"words\":[]}\n"},
        {"POST", "/api/spell/word", R"({"word":"Velkin","add":true})", 200, "{\"words\":[\"Velkin\"]}\n"},
        {"POST", "/api/spell/word", R"({"word":"velkin","add":true})", 200, "{\"words\":[\"velkin\"]}\n"},
        {"POST", "/api/send", R"({"account":"nope","jid":"a@b","body":"hi"})", 400, errorText("unknown account")},
        {"POST", "/api/typing", R"({"account":"nope","state":"composing"})", 400, errorText("unknown account")},
        // rooms
        {"POST", "/api/rooms/join", R"({"account":"nope","jid":"room"})", 400, errorText("unknown account")},
        {"POST", "/api/rooms/notify", R"({"account":"nope","notify":"all"})", 400, errorText("unknown account")},
        {"POST", "/api/rooms/forget", "", 400, errorText("EOF")},
        {"POST", "/api/rooms/topic", "", 400, errorText("EOF")},
        {"POST", "/api/rooms/topic", R"({"account":"nope","jid":"r@muc","text":"plans"})", 400, errorText("unknown account")},
        {"POST", "/api/rooms/invite", R"({"ACCOUNT":"nope","Jid":"r@muc","WHO":"b@c"})", 400, errorText("unknown account")},
        {"POST", "/api/rooms/nick", R"({"account":"nope","text":"a/b"})", 400, errorText("unknown account")},
        {"POST", "/api/rooms/services", "", 400, errorText("EOF")},
        {"POST", "/api/rooms/services", R"({"account":"nope"})", 400, errorText("unknown account")},
        {"POST", "/api/rooms/list", R"({"Account":"nope","SERVICE":"muc"})", 400, errorText("unknown account")},
        {"POST", "/api/rooms/info", R"({"account":"nope","jids":["r@muc"]})", 400, errorText("unknown account")},
        // search
        {"POST", "/api/search", "{\"q\":\"" + longQuery + "\"}", 400, errorText("search is too long")},
        {"POST", "/api/search", R"({"q":"   "})", 200, "[]\n"},
        {"POST", "/api/search", R"({"q":"nothing"})", 200, "null\n"},
        // a path registered under another method
        {"GET", "/api/status", "", 405, ""},
    };
    for (const auto& c : cases) {
        // The body is cut to 60 characters because some cases send more than a thousand.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 60));
        HttpResponse r = call(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        // The router itself refuses a method it does not have for a path, so there is no JSON
        // answer to compare.
        if (c.status == 405) continue;
        EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
        EXPECT_EQ(r.body, c.answer);
    }
}

TEST_F(ApiRoutes, AddingAnAccountTidiesItAndRemovingItPublishes) {
    EventTap tap(*app);
    // The body is untidy on purpose: spaces and capitals in the address, a key and the security
    // value in another case, and a label with markup.
    HttpResponse added = post("/api/accounts", R"({"jid":"  Alice@Example.ORG ","password":"pw","Label":"<script>",
                                                  "security":"TLS","trustedCerts":["ab"]})");
    ASSERT_EQ(added.status, 200) << added.body;
    auto saved = app->store().Accounts();
    ASSERT_EQ(saved.size(), 1u);
    const Account& a = saved[0];
    // The address is saved trimmed and in lower case, and the next check shows "TLS" saved as
    // starttls. Comparisons with saved addresses rely on this one form.
    EXPECT_EQ(a.JID, "alice@example.org");
    EXPECT_EQ(a.Security, "starttls");
    EXPECT_EQ(a.Color, "#6366f1");
    // The body had no id, so the route made one of 16 characters. The same id is the key under
    // which the password lies in the secrets store, apart from the account record.
    EXPECT_EQ(a.ID.size(), 16u);
    EXPECT_TRUE(a.HasPassword);
    EXPECT_EQ(app->store().secrets().Get(a.ID), "pw");
    EXPECT_NE(added.body.find("\\u003cscript\\u003e"), std::string::npos) << added.body;
    EXPECT_EQ(added.body.find("\"pw\""), std::string::npos) << "the password never goes back";

    // Without an id the request means a new account, and the address is already taken. The same
    // address with the id, as below, is an update.
    EXPECT_EQ(post("/api/accounts", R"({"jid":"alice@example.org","password":"x"})").body,
              errorText("that account is already added"));
    // An update with the id keeps the saved trusted certificates and the stored password.
    HttpResponse updated =
        post("/api/accounts", fmt::format(R"({{"id":"{}","jid":"alice@example.org","trustedCerts":["ff"],"label":""}})", a.ID));
    ASSERT_EQ(updated.status, 200) << updated.body;
    auto after = app->store().Account(a.ID);
    ASSERT_TRUE(after);
    // a refers to the copy read before the update, so this fails if the "ff" sent with the update
    // had replaced the saved list.
    EXPECT_EQ(after->TrustedCerts, a.TrustedCerts);
    // An empty label falls back to the address.
    EXPECT_EQ(after->Label, "alice@example.org");
    EXPECT_EQ(app->store().secrets().Get(a.ID), "pw");

    // A second new account takes the next colour.
    ASSERT_EQ(post("/api/accounts", R"({"jid":"bob@example.org","password":"pw"})").status, 200);
    EXPECT_EQ(app->store().Accounts()[1].Color, "#0ea5e9");

    ASSERT_EQ(post("/api/accounts/" + a.ID + "/connect", "").body, ok);
    // Connecting and disconnecting are also saved as the account's Enabled flag, so the choice is
    // kept in the store and not just in the running connection.
    EXPECT_TRUE(app->store().Account(a.ID)->Enabled);
    ASSERT_EQ(post("/api/accounts/" + a.ID + "/disconnect", "").body, ok);
    EXPECT_FALSE(app->store().Account(a.ID)->Enabled);

    // Discards the events of adding, updating and connecting, so that what follows comes from the
    // removal.
    tap.take();
    EXPECT_EQ(call("DELETE", "/api/accounts/" + a.ID, "").body, ok);
    EXPECT_FALSE(app->store().Account(a.ID));
    // Removing the account has to remove its password as well; Get returns an empty string for an
    // id it does not hold.
    EXPECT_EQ(app->store().secrets().Get(a.ID), "");
    auto events = tap.take();
    ASSERT_FALSE(events.empty());
    // The removal may publish other events first, but this one must be the last. It carries just
    // the id, since the record is already gone.
    EXPECT_EQ(events.back().type, "account-removed");
    EXPECT_EQ(events.back().data, fmt::format(R"({{"id":"{}"}})", a.ID));
}

TEST_F(ApiRoutes, WindowRoutesPublishTheirEvents) {
    EventTap tap(*app);
    // Each of these three requests publishes exactly one event, in the order of the requests, as
    // the count of 3 below checks.
    EXPECT_EQ(post("/api/ui/ready", "").body, ok);
    // The open tap counts as the one window. Without a stream the same route answers 0, as in the
    // table above.
    EXPECT_EQ(post("/api/ui/open", R"({"jid":"bob@example.org"})").body, "{\"windows\":1}\n");
    EXPECT_EQ(post("/api/ui/focus", R"({"which":"chats"})").body, ok);
    auto events = tap.take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, "ui-ready");
    EXPECT_EQ(events[0].data, "null");
    EXPECT_EQ(events[1].type, "ui-open");
    // Fields that were not sent still appear, as empty strings, so a page can read all four
    // without checking for them.
    EXPECT_EQ(events[1].data, R"({"account":"","jid":"bob@example.org","cmd":"","arg":""})");
    EXPECT_EQ(events[2].data, R"({"which":"chats"})");

    // The two routes below are refused outside the desktop app, as the table above shows; this
    // variable makes the App take them for the rest of the test.
    ScopedEnv shell("VELKIN_SHELL", "1");
    EXPECT_EQ(post("/api/ui/vertical", R"({"on":true})").body, ok);
    EXPECT_TRUE(app->store().Settings().VerticalChats);
    // The vertical list needs the contacts in a window of their own, so turning it on turns
    // docking on too.
    EXPECT_TRUE(app->store().Settings().DockContacts);
    EXPECT_EQ(post("/api/ui/dock", R"({"on":false})").body, ok);
    // The link works in the other direction as well: without the separate contact window the
    // vertical list cannot stay, so both go off.
    EXPECT_FALSE(app->store().Settings().VerticalChats);
    EXPECT_FALSE(app->store().Settings().DockContacts);
    EXPECT_EQ(post("/api/ui/dock", R"({"on":true})").body, ok);
    EXPECT_FALSE(app->store().Settings().VerticalChats) << "docking on leaves the vertical list as it was";
    events = tap.take();
    std::vector<std::string> seen;
    for (auto& e : events) seen.push_back(e.type + " " + e.data);
    // Three requests give five events. The setting that was asked for comes first, then the one it
    // pulled along, and the last request changes docking alone and so publishes once.
    EXPECT_EQ(seen, (std::vector<std::string>{"vertical {\"on\":true}", "dock {\"on\":true}", "dock {\"on\":false}",
                                              "vertical {\"on\":false}", "dock {\"on\":true}"}));
}

TEST_F(ApiRoutes, FocusAndIdleReachTheApp) {
    // Open for the whole test to show at the end that neither route publishes anything.
    EventTap tap(*app);
    EXPECT_EQ(post("/api/focus", R"({"focused":true,"account":"a1","jid":"bob@example.org"})").body, ok);
    EXPECT_TRUE(app->WindowFocused());
    // A conversation is active only while the window has the focus and shows that very
    // conversation; another address in the same account is not.
    EXPECT_TRUE(app->IsActive("a1", "bob@example.org"));
    EXPECT_FALSE(app->IsActive("a1", "carol@example.org"));
    EXPECT_EQ(post("/api/focus", R"({"focused":false,"account":"a1","jid":"bob@example.org"})").body, ok);
    EXPECT_FALSE(app->WindowFocused());
    // The request names the same conversation again, but without the focus it no longer counts as
    // active.
    EXPECT_FALSE(app->IsActive("a1", "bob@example.org"));

    EXPECT_EQ(post("/api/idle", R"({"seconds":90})").body, ok);
    EXPECT_EQ(app->idle(), std::chrono::seconds(90));
    // A report outside 0..365 days is dropped; the route still answers ok.
    EXPECT_EQ(post("/api/idle", R"({"seconds":-5})").body, ok);
    // The 90 seconds from before remain: the negative report is dropped, not taken as 0.
    EXPECT_EQ(app->idle(), std::chrono::seconds(90));
    // Text where a number belongs makes the body unreadable, which is refused, unlike a readable
    // number out of range.
    EXPECT_EQ(post("/api/idle", R"({"seconds":"soon"})").status, 400);
    EXPECT_TRUE(tap.types().empty());
}

TEST_F(ApiRoutes, PreferenceAndStatusRoutesPublish) {
    EventTap tap(*app);
    // One character over the limit: the saved message keeps 300 and gets an ellipsis in place of
    // the last.
    const std::string longMessage(301, 'm');
    EXPECT_EQ(post("/api/status", R"({"show":"away","message":")" + longMessage + "\"}").body, ok);
    EXPECT_EQ(app->store().Settings().Status.Message, std::string(300, 'm') + "…");
    // The status route publishes its own event and no settings event, although the message is
    // saved in the settings.
    EXPECT_EQ(tap.types(), std::vector<std::string>{"status"});

    // 81 letters are cut to 80 plus the ellipsis. The address loses its /x resource and its
    // capitals before it becomes the key, so one alias serves that contact however the address was
    // written.
    const std::string longAlias(81, 'b');
    EXPECT_EQ(post("/api/alias", R"({"jid":"Bob@Example.org/x","alias":")" + longAlias + "\"}").body, ok);
    EXPECT_EQ(app->store().Settings().Aliases->at("bob@example.org"), std::string(80, 'b') + "…");
    EXPECT_EQ(post("/api/bot", R"({"jid":"feed@example.org","bot":true})").body, ok);
    // bot is false here, yet the contact stays marked as a bot.
    EXPECT_EQ(post("/api/bot", R"({"jid":"feed@example.org","bot":false,"noSummary":true})").body, ok);
    Settings s = app->store().Settings();
    EXPECT_TRUE(s.isBot("feed@example.org")) << "with noSummary given only that mark changes";
    EXPECT_TRUE(s.noSummary("feed@example.org"));
    // One event for each of the three saves, the alias and the two bot requests.
    EXPECT_EQ(tap.types(), (std::vector<std::string>{"settings", "settings", "settings"}));
}

TEST_F(ApiRoutes, HistorySetupPublishesAndSearchFindsSavedMessages) {
    EventTap tap(*app);
    // Plaintext mode needs no passphrase, so the one sent has no effect and the history is open at
    // once.
    EXPECT_EQ(post("/api/history/setup", R"({"mode":"plaintext","pass":"ignored"})").body, ok);
    auto events = tap.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "history");
    // Compares just the start of the data, the four flags that follow from the mode; the fields
    // after them are left open.
    EXPECT_TRUE(events[0].data.starts_with(R"({"configured":true,"encrypted":false,"enabled":true,"unlocked":true,)"))
        << events[0].data;

    // 120 matching messages, more than one search returns, each with its own ID and UID. They are
    // written straight to the history, so no connection is needed.
    for (int i = 0; i < 120; ++i) {
        Msg m;
        m.ID = "m" + std::to_string(i);
        m.UID = "u" + std::to_string(i);
        m.From = "bob@example.org";
        m.Body = "needle " + std::to_string(i);
        m.TS = clock.now();
        app->hist->Append("acc", "bob@example.org", "chat", "Bob", m);
    }
    // The query is in capitals and the saved text is not, so this also shows that the search
    // ignores case.
    HttpResponse found = post("/api/search", R"({"q":"NEEDLE"})");
    ASSERT_EQ(found.status, 200);
    auto hits = boost::json::parse(found.body).as_array();
    // The 120 matches are cut to 100.
    EXPECT_EQ(hits.size(), 100u);
    EXPECT_EQ(hits[0].at("account").as_string(), "acc");
    // The account limits the search, and no match is written as null. A blank query gives []
    // instead, as the table above shows.
    EXPECT_EQ(post("/api/search", R"({"q":"needle","account":"other"})").body, "null\n");

    HttpResponse cleared = post("/api/history/clear", R"({"account":"acc","jid":"bob@example.org","older":"all"})");
    EXPECT_EQ(cleared.body, errorText("unknown account")) << "the account needs a connection";
}

// A settings window opened before other routes changed their own fields saves a stale record:
// those fields keep what the routes saved, the rest is the window's.
TEST_F(ApiRoutes, SettingsSaveKeepsWhatOtherRoutesChanged) {
    // Stored before the draft is made, so the checks at the end can tell a key that was kept from
    // one the save emptied.
    ASSERT_TRUE(app->store().UpdateSettings([](Settings& s) -> Result<void> {
        s.Links.ServiceKey = "stored-key";
        return {};
    }));
    // What a settings window would hold if it had loaded now. The changes below come later, so
    // their fields in this text are out of date when it is saved.
    const std::string draft = toJsonText(app->store().Settings());

    struct Change {
        const char* path;
        const char* body;
    };
    // Each request changes a field that has its own route. The two history entries differ: with an
    // account and address the time applies to one conversation, without them it becomes the
    // default.
    const Change changes[] = {
        {"/api/status", R"({"show":"dnd","message":"deep work"})"},
        {"/api/alias", R"({"jid":"bob@example.org","alias":"Bobby"})"},
        {"/api/history/keep", R"({"account":"acc","jid":"bob@example.org","keep":"30d"})"},
        {"/api/history/keep", R"({"keep":"6m"})"},
        {"/api/contact/notes", R"({"account":"acc","jid":"bob@example.org","note":{"online":true}})"},
        {"/api/bot", R"({"jid":"news@example.org","noSummary":true})"},
    };
    // contact/notes needs a saved account.
    Account acc;
    acc.ID = "acc";
    acc.JID = "me@example.org";
    ASSERT_TRUE(app->store().UpsertAccount(acc));
    for (const auto& c : changes) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(post(c.path, c.body).body, ok);
    }
    // Fields that must survive in the same way but are set directly in the store here, which is
    // enough since the save compares with the store and not with the routes.
    ASSERT_TRUE(app->store().UpdateSettings([](Settings& s) -> Result<void> {
        s.Pins = std::vector<std::string>{"acc|bob@example.org"};
        s.Encryption = std::map<std::string, std::string>{{"acc|bob@example.org", "omemo"}};
        s.Spell.Words = std::vector<std::string>{"velkin"};
        s.DockContacts = true;
        return {};
    }));
    // Read after the last change, as the expected value for the fields the window must not
    // overwrite.
    const Settings routed = app->store().Settings();

    // The stale draft with one real edit, the theme. Everything else in it is what the window
    // loaded, not something the user chose.
    auto value = boost::json::parse(draft).as_object();
    value["theme"] = "dark";
    // Opened after the changes above, so it sees just the events of the save.
    EventTap tap(*app);
    HttpResponse r = call("PUT", "/api/settings", boost::json::serialize(value));
    ASSERT_EQ(r.status, 200) << r.body;
    Settings saved = app->store().Settings();
    EXPECT_EQ(saved.Theme, "dark");
    // The draft still has the old status. Had the save taken the whole record, this and the checks
    // after it would find the old values.
    EXPECT_EQ(saved.Status, routed.Status);
    EXPECT_EQ(saved.Aliases, routed.Aliases);
    EXPECT_EQ(saved.HistoryKeep, routed.HistoryKeep);
    EXPECT_EQ(saved.HistoryKeepDefault, "6m");
    EXPECT_EQ(saved.PresenceNotes, routed.PresenceNotes);
    EXPECT_EQ(saved.BotsNoSummary, routed.BotsNoSummary);
    EXPECT_EQ(saved.Pins, routed.Pins);
    EXPECT_EQ(saved.Encryption, routed.Encryption);
    EXPECT_EQ(saved.Spell.Words, routed.Spell.Words);
    EXPECT_TRUE(saved.DockContacts);
    EXPECT_EQ(saved.Links.ServiceKey, "stored-key") << "a page never holds the key";
    // The answer is the merged record as saved, not the body that was sent, so the window can
    // replace its stale copy with it.
    EXPECT_EQ(r.body, toJsonText(saved) + "\n");
    EXPECT_EQ(tap.types(), std::vector<std::string>{"settings"}) << "the away message did not change";

    // Secret fields: absent or empty keep the stored one, a new one replaces it.
    value["links"].as_object()["serviceKey"] = "";
    // The test above sent the draft as it was loaded; this one sends the key as an empty string.
    // In both cases the stored key stays, so this route cannot be used to clear it.
    ASSERT_EQ(call("PUT", "/api/settings", boost::json::serialize(value)).status, 200);
    EXPECT_EQ(app->store().Settings().Links.ServiceKey, "stored-key");
    value["links"].as_object()["serviceKey"] = "new-key";
    ASSERT_EQ(call("PUT", "/api/settings", boost::json::serialize(value)).status, 200);
    EXPECT_EQ(app->store().Settings().Links.ServiceKey, "new-key");

    // A changed away message re-announces the presence.
    value["away"].as_object()["awayMessage"] = "gone fishing";
    // Drops the events of the two saves before this one.
    tap.take();
    ASSERT_EQ(call("PUT", "/api/settings", boost::json::serialize(value)).status, 200);
    // The settings event comes first and the status event second. An unchanged away message gives
    // just the first, as seen above.
    EXPECT_EQ(tap.types(), (std::vector<std::string>{"settings", "status"}));
}

}  // namespace
}  // namespace velkin

namespace velkin {
namespace {

// A clicked value is only looked up while summaries are on, and only once it passed its
// kind's check; the card itself comes from the information service of the kind.
TEST_F(ApiRoutes, LookupChecksTheValueBeforeAskingAnyService) {
    // The body is read before the summaries switch is looked at, so an empty one is an EOF even
    // while summaries are off.
    EXPECT_EQ(post("/api/lookup", "").body, errorText("EOF"));
    EXPECT_EQ(post("/api/lookup", R"({"kind":"nonsense","value":"x"})").body, errorText("summaries are turned off"))
        << "with summaries off even a malformed value gets the same answer";
    // From here on the switch no longer answers for the route, and the checks of the individual
    // kinds come to light.
    ASSERT_TRUE(app->store().UpdateSettings([](Settings& s) -> Result<void> {
        s.Lookups = true;
        return {};
    }));
    // 192.168.x.x is a private range that means nothing outside its own network, so it is refused
    // without a lookup. The keys are in capitals to show again that their case does not matter.
    EXPECT_EQ(post("/api/lookup", R"({"KIND":"ip","VALUE":"192.168.1.10"})").body,
              errorText("only public addresses are looked up"));
    EXPECT_EQ(post("/api/lookup", R"({"kind":"rfc","value":"RFC 12"})").body, errorText("not an RFC number"));
    // The value is a well-formed name, but domain is not among the kinds this route looks up.
    EXPECT_EQ(post("/api/lookup", R"({"kind":"domain","value":"example.org"})").body,
              errorText("unknown kind of value"));
    // This value gets past its check in lower case, so the failure comes from the step after it.
    // Just the status and type are compared, not the error text.
    HttpResponse checked = post("/api/lookup", R"({"kind":"asn","value":"as15169"})");
    EXPECT_EQ(checked.status, 400) << "no card without the information service";
    EXPECT_EQ(checked.headers.get("Content-Type"), "application/json");
}

// The desktop shell's rendered page reaches the link preview that waits under its id, tidied;
// a delivery nobody waits for is refused, and outside the shell nothing is taken.
TEST_F(ApiRoutes, RenderedPageReachesTheWaitingPreview) {
    // Registers the wait that a delivery needs; the id in the request has to match it.
    auto wait = app->renders.expect("r1");
    // The refusal must leave the wait in place, because the same id is delivered successfully
    // further down.
    EXPECT_EQ(post("/api/ui/rendered", R"({"id":"r1","title":"x"})").body, errorText("not the desktop app"));

    ScopedEnv shell("VELKIN_SHELL", "1");
    EXPECT_EQ(post("/api/ui/rendered", "").body, errorText("EOF"));
    // A wrong id is refused even though another preview is waiting, and that other wait stays
    // open.
    EXPECT_EQ(post("/api/ui/rendered", R"({"id":"other","title":"x"})").body, errorText("nobody is waiting for that"));

    // Cut by bytes at a character boundary, as card texts are: 150 two-byte letters are 300 bytes.
    std::string longTitle;
    for (int i = 0; i < 150; ++i) longTitle += "\u00e9";
    const std::string picture = "iVBORw0KGgo=";  // the PNG signature in base64
    // Title and description carry extra spaces, and two keys are in another case, so this one
    // delivery covers the tidying and the reading of the body.
    HttpResponse r = post("/api/ui/rendered", R"({"ID":"r1","Title":"  )" + longTitle +
                                                  R"(  ","description":" A   page ","image":")" + picture + "\"}");
    ASSERT_EQ(r.body, ok);
    // A timeout of zero is enough: the route hands the page over before it answers, so it is
    // already there.
    auto page = wait->get(app->clock(), std::chrono::milliseconds(0));
    ASSERT_TRUE(page);
    std::string cut;
    // 100 letters of two bytes each are 200 bytes, which is where the title is cut before the
    // ellipsis is added. A limit counted in letters would give a different length.
    for (int i = 0; i < 100; ++i) cut += "\u00e9";
    EXPECT_EQ(page->Title, cut + "\u2026");
    // The ends are trimmed and the run of spaces inside becomes one.
    EXPECT_EQ(page->Description, "A page");
    // The waiting side gets the decoded bytes, not the base64 text: the eight bytes of the PNG
    // signature.
    EXPECT_EQ(page->Image, (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
    EXPECT_EQ(post("/api/ui/rendered", R"({"id":"r1"})").body, errorText("nobody is waiting for that"))
        << "a page is delivered once";

    // A picture that does not decode, or a wait that ended, leaves nothing to deliver to.
    auto second = app->renders.expect("r2");
    // The picture is not valid base64, yet the request is accepted: the page is delivered with its
    // title and an empty Image.
    ASSERT_EQ(post("/api/ui/rendered", R"({"id":"r2","title":"T","image":"***"})").body, ok);
    auto plain = second->get(app->clock(), std::chrono::milliseconds(0));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->Image.empty());
    // Dropping the returned handle ends the wait at once, so the id is unknown by the time the
    // delivery comes.
    app->renders.expect("r3").reset();
    EXPECT_EQ(post("/api/ui/rendered", R"({"id":"r3"})").body, errorText("nobody is waiting for that"));
}

}  // namespace
}  // namespace velkin
