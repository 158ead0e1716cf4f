// The demo seeding against a real App: the accounts, connections, conversations, settings,
// inbox and digest are where the real code keeps them, and nothing can reach a network.
#include "core/demo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "accounts/conn.h"
#include "core/app.h"
#include "core/app_testing.h"
#include "platform/http/http_testing.h"

namespace velkin {
namespace {

using testing_support::TempFolder;

// Member order matters: app is declared after dir, so it is destroyed first and the folder object
// outlives the App that works in it.
struct DemoApp {
    TempFolder dir;
    std::unique_ptr<App> app;
    explicit DemoApp(const DemoOptions& options = {}) {
        auto store = OpenStoreAt(dir.path(), memSecrets());
        // A fatal ASSERT returns from the enclosing function and cannot be used in a constructor,
        // hence EXPECT here.
        EXPECT_TRUE(store);
        app = App::NewApp(std::move(*store), dir.path(), Native::yes, ServerMode::no, Directory());
        seedDemoWith(*app, options);
    }
    // The destructor body runs before any member is destroyed, so Close still has both the App and
    // its folder.
    ~DemoApp() { app->Close(); }

    // Writes the connection's view as JSON and parses it back, so the tests check the written form
    // rather than internal fields. An unknown key in a later at() throws, which fails the test.
    boost::json::object view(std::string_view account) {
        JsonWriter w;
        app->conn(account)->writeView(w);
        return boost::json::parse(w.text()).as_object();
    }
};

// Keeps the list's order and throws if an item lacks the key, so comparing the result checks order
// and completeness as well as values.
std::vector<std::string> texts(const boost::json::array& list, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& item : list) out.emplace_back(item.as_object().at(key).as_string());
    return out;
}

TEST(Demo, AccountsAndConnectionsAreThereAndOnlineButNeverStarted) {
    DemoApp demo;
    auto accounts = demo.app->store().Accounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].ID, "work");
    EXPECT_EQ(accounts[1].ID, "home");
    for (const auto& a : accounts) {
        // The stored account is disabled and has no password, yet the view below says online: that
        // state comes from the seeding, not from a login.
        EXPECT_FALSE(a.Enabled) << a.ID;
        EXPECT_FALSE(a.HasPassword) << a.ID;
        EXPECT_EQ(a.Security, "starttls");
    }
    ASSERT_EQ(accounts[0].Rooms.size(), 2u);

    auto work = demo.view("work");
    EXPECT_EQ(work.at("state").as_string(), "online");
    EXPECT_EQ(work.at("fullJid").as_string(), "jordan@acme.example/Velkin");
    EXPECT_FALSE(work.at("avatar").as_string().empty());
    EXPECT_EQ(texts(work.at("contacts").as_array(), "name"),
              (std::vector<std::string>{"Alice Chen", "Bob Ortega", "Carol Diaz", "Dave Kim", "Erin Walsh"}));
    // Runs parallel to the names above: the third entry, dnd, is Carol's and the fourth, offline,
    // is Dave's.
    auto shows = texts(work.at("contacts").as_array(), "show");
    EXPECT_EQ(shows, (std::vector<std::string>{"available", "away", "dnd", "offline", "available"}));

    // auto makes a copy here; chat, room and msgs are references into it, so it has to stay in
    // scope while they are used.
    auto convs = work.at("convs").as_array();
    ASSERT_EQ(convs.size(), 2u);
    const auto& chat = convs[0].as_object();
    EXPECT_EQ(chat.at("name").as_string(), "Alice Chen");
    EXPECT_EQ(chat.at("unread").as_int64(), 2);
    const auto& room = convs[1].as_object();
    EXPECT_EQ(room.at("kind").as_string(), "muc");
    EXPECT_TRUE(room.at("joined").as_bool());
    EXPECT_EQ(room.at("mentions").as_int64(), 1);
    EXPECT_EQ(room.at("occupants").as_array().size(), 5u);

    // the samples are the conversations' own messages, as the page reads them
    const auto& msgs = chat.at("msgs").as_array();
    // 20 messages that need no picture plus the two that appear only with a picture link, so 22
    // also shows that the seeding had a link to pass.
    ASSERT_EQ(msgs.size(), 22u);

    // the sample picture is stored, and its message links the medium file as sharing serves it
    auto uploads = demo.app->uploads.List();
    ASSERT_EQ(uploads.size(), 1u);
    const Upload& picture = uploads[0];
    EXPECT_EQ(picture.Name, "latency-graph.png");
    EXPECT_EQ(picture.W, 1600);
    EXPECT_EQ(picture.H, 900);
    // Path only: the host and port in front of it are not fixed by the test, which is why the loop
    // checks the start and the end of the body separately.
    const std::string link = "/f/local/" + picture.ID + "/" + picture.Medium;
    int linked = 0;
    for (const auto& m : msgs) {
        std::string_view body = m.as_object().at("body").as_string();
        if (body.starts_with("http://") && body.ends_with(link) && m.as_object().at("out").as_bool()) ++linked;
    }
    EXPECT_EQ(linked, 1);
    EXPECT_TRUE(demo.app->uploads.Path(picture.ID, picture.Thumb));
    EXPECT_EQ(room.at("msgs").as_array().size(), 9u);

    auto home = demo.view("home");
    EXPECT_EQ(home.at("state").as_string(), "online");
    EXPECT_EQ(texts(home.at("contacts").as_array(), "name"), (std::vector<std::string>{"Mom", "Sam"}));

    // no stream: anything that would send a stanza fails and changes nothing
    auto* conn = dynamic_cast<Conn*>(demo.app->conn("work").get());
    // The cast gives null if the App holds some other kind of connection, and raw() is called on
    // Conn itself.
    ASSERT_NE(conn, nullptr);
    auto sent = conn->raw("<message to='alice@acme.example' type='chat'><body>hi</body></message>");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "account is not connected");
    EXPECT_EQ(demo.view("work").at("state").as_string(), "online");

    // the avatars are files named by their SHA-1
    int pictures = 0;
    for (const auto& entry : std::filesystem::directory_iterator(demo.app->avatarDir)) {
        // A SHA-1 is 20 bytes, so 40 hex digits; the whole file name is measured, which leaves no
        // room for an extension.
        EXPECT_EQ(entry.path().filename().string().size(), 40u);
        ++pictures;
    }
    EXPECT_EQ(pictures, 4);
}

TEST(Demo, SettingsInboxAndDigest) {
    DemoApp demo;
    Settings s = demo.app->store().Settings();
    ASSERT_TRUE(s.Rules && s.Rules->size() == 1);
    EXPECT_EQ((*s.Rules)[0].Name, "Prod incidents");
    ASSERT_TRUE(s.Feeds && s.Feeds->size() == 1);
    EXPECT_EQ(s.Pins, (std::vector<std::string>{"work|carol@acme.example", "work|erin@acme.example",
                                                "work|ops@conference.acme.example"}));
    ASSERT_TRUE(s.Stars && s.Stars->size() == 2);
    EXPECT_EQ((*s.Stars)[1].UID, "gone");
    ASSERT_TRUE(s.Reminders && s.Reminders->size() == 1);
    EXPECT_TRUE((*s.Reminders)[0].Fired);
    // the saved message and the reminder name the samples they came from
    EXPECT_EQ((*s.Stars)[0].Body, "Deploy is green. Shipping at 3.");
    EXPECT_FALSE((*s.Stars)[0].UID.empty());
    EXPECT_EQ((*s.Reminders)[0].Body, "Yes, I'll do it after standup.");
    // the tabs of the opened conversations are remembered
    ASSERT_TRUE(s.Tabs);
    EXPECT_EQ(s.Tabs->size(), 2u);

    ASSERT_EQ(demo.app->inbox().size(), 1u);
    // The inbox item names the rule by the same text as the rule in the settings above.
    EXPECT_EQ(demo.app->inbox()[0].Rule, "Prod incidents");
    auto digest = demo.app->digestNow();
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->Items.size(), 2u);
    EXPECT_EQ(demo.app->events->List("", "", 100).size(), 7u);
}

TEST(Demo, TranscriptOfTheSampleChat) {
    DemoApp demo;
    // The capital A is deliberate: the conversation must be found whatever the case of the
    // address.
    auto transcript = demo.app->transcript("work", "Alice@acme.example");
    ASSERT_TRUE(transcript) << transcript.error().message();
    EXPECT_EQ(transcript->name, "Alice Chen");
    EXPECT_EQ(transcript->msgs.size(), 22u);
    auto text = renderTranscript(transcript->name, "txt", transcript->msgs, demo.app->clock().now());
    // Searched as a substring, so whatever precedes the name on the line is left open; the user's
    // own lines carry "Me" instead of a nick.
    EXPECT_NE(text.content.find("Alice Chen: Morning! Did you see the new build?\n"), std::string::npos);
    EXPECT_NE(text.content.find("Me: Sounds good, thanks for the update.\n"), std::string::npos);

    auto missing = demo.app->transcript("work", "nobody@acme.example");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no such conversation");
}

TEST(Demo, Variations) {
    {
        SCOPED_TRACE("no digest, lookups without the router");
        // Designated initializers must follow the order of the fields in DemoOptions. Lookups
        // without router must leave the setting off.
        DemoApp demo({.lookups = true, .noDigest = true});
        EXPECT_FALSE(demo.app->digestNow());
        EXPECT_FALSE(demo.app->store().Settings().Lookups);
    }
    {
        SCOPED_TRACE("router with lookups, links, palette");
        DemoApp demo({.palette = "nord", .router = true, .lookups = true, .links = true});
        Settings s = demo.app->store().Settings();
        EXPECT_TRUE(s.Lookups);
        EXPECT_TRUE(s.Links.Enabled);
        EXPECT_EQ(s.Palette, "nord");
        ASSERT_TRUE(s.Detectors);
        EXPECT_EQ(s.Detectors->size(), 7u);
    }
}

TEST(Demo, LateAvatarArrivesWithAnAccountEvent) {
    DemoApp demo({.lateAvatar = true});
    TestExchange page("GET", "/api/events");
    // The stream is opened before the picture arrives, so the account event has a listener. The
    // callback refers to demo, which therefore has to outlive the stream.
    demo.app->hub.ServeSSE(page.request(), [&](JsonWriter& w) { demo.app->writeSnapshot(w); });
    // Checked after the stream opened: with no avatar yet, an earlier snapshot cannot have held
    // its hash, so finding the hash in the frames later means an event brought it.
    EXPECT_TRUE(demo.view("work").at("avatar").as_string().empty());
    // seconds, by design of the sample; the bound only stops a hang
    std::string avatar;
    // At most 200 rounds of 50 ms, about 10 seconds, ending as soon as the view shows an avatar.
    for (int i = 0; i < 200 && avatar.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        avatar = std::string(demo.view("work").at("avatar").as_string());
    }
    // Fatal, because searching for an empty avatar would succeed at position 0 and end the next
    // loop before any frame was read.
    ASSERT_EQ(avatar.size(), 40u);
    std::string frames;
    // The view may change before the event reaches the stream, so this waits up to 2 seconds more.
    // Pieces are joined before the search, since the hash could be split between two of them.
    for (int i = 0; i < 40 && frames.find(avatar) == std::string::npos; ++i) {
        for (auto& f : page.takeStreamed()) frames += f;
        if (frames.find(avatar) == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The same event as a live account's new picture.
    EXPECT_NE(frames.find("{\"data\":{\"avatar\":\"" + avatar + "\",\"id\":\"work\"},\"type\":\"account\"}"),
              std::string::npos)
        << frames;
    // Ends the stream while demo, which its callback refers to, still exists.
    page.endStream();
}

TEST(Demo, ChatSamples) {
    // A fixed time keeps the samples independent of the clock.
    const Time now = Time::date(2024, 3, 5, 12, 0, 0);
    auto plain = demoAliceChat(now, {}, "http://127.0.0.1:8687/f/local/u1/medium.jpg");
    ASSERT_EQ(plain.size(), 22u);
    EXPECT_FALSE(plain.back().MD);
    for (const auto& m : plain) EXPECT_FALSE(m.UID.empty());
    // Without a picture link the two picture messages drop out: 22 - 2 = 20.
    EXPECT_EQ(demoAliceChat(now, {}, "").size(), 20u);
    auto all = demoAliceChat(now, {.router = true, .ticket = true, .links = true, .markdownReport = true}, "");
    // Again no picture link, so 20 messages, and the four options together add 4.
    EXPECT_EQ(all.size(), 24u);
    EXPECT_TRUE(all.back().MD);
    EXPECT_EQ(demoOpsRoom(now).size(), 9u);

    Bytes png = demoAvatarPNG(99, 102, 241);
    // A PNG starts with an 8-byte signature and a 25-byte IHDR chunk (4 length, 4 type, 13 data, 4
    // checksum), 33 in all, so a real picture is longer. Being fatal, it also guards the 8-byte
    // read below.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string(png.begin(), png.begin() + 8), std::string("\x89PNG\r\n\x1a\n"));
}

}  // namespace
}  // namespace velkin
