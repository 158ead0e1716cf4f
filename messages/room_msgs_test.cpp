// Room messages on a connection whose stream is scripted: topics, the own echo, mentions,
// lines from the room itself, and rooms that are not open.
#include <gtest/gtest.h>

#include "accounts/conn_testing.h"
#include "core/app.h"

namespace velkin {
namespace {

using testing_support::ConnFixture;
using testing_support::str;

// A member that is missing or not a boolean reads as false, so a check for false also passes when
// the event leaves the member out.
bool flag(const boost::json::value& v, std::string_view key) {
    const auto* o = v.if_object();
    if (!o) return false;
    auto it = o->find(key);
    return it != o->end() && it->value().is_bool() && it->value().as_bool();
}

class RoomMessages : public ::testing::Test {
protected:
    void SetUp() override {
        c = &f.start();
        s = f.online();
        // The room has to be open before the presences come, because `Rooms::onPresence` ignores a
        // room it does not find.
        c->rooms().join("team@muc.example.org", "al", "");
        // A presence under the own nick is what marks the room as joined.
        s->deliver("<presence from='team@muc.example.org/al'><x xmlns='http://jabber.org/protocol/muc#user'>"
                   "<item affiliation='member' role='participant'/><status code='110'/></x></presence>");
        s->deliver("<presence from='team@muc.example.org/dee'><x xmlns='http://jabber.org/protocol/muc#user'>"
                   "<item affiliation='member' role='participant' jid='dee@example.org/x'/></x></presence>");
        // The joining itself publishes "conv" events, which would upset the counts in the topic
        // test.
        f.tap->forget();
    }
    std::vector<testing_support::SeenEvent> messages() { return f.tap->of("message"); }

    ConnFixture f;
    Conn* c = nullptr;
    std::shared_ptr<testing_support::FakeStream> s;
};

TEST_F(RoomMessages, WhatEachStanzaBecomes) {
    struct Case {
        const char* name;
        std::string stanza;
        bool delivered;
        bool out, mention, system, history;
    };
    // The sender's resource decides who speaks: /al is the own echo (out, and so no mention
    // although the text says al), /dee is an occupant, and no resource at all is the room itself
    // (system). The nick is matched without regard to case, as "Al, look" shows. The delay stamp
    // alone makes m6 history; m1 from the same sender has none.
    const Case cases[] = {
        {"an occupant's message", "<message from='team@muc.example.org/dee' type='groupchat' id='m1'><body>hello</body></message>",
         true, false, false, false, false},
        {"the own echo is never a mention",
         "<message from='team@muc.example.org/al' type='groupchat' id='m2'><body>al: me, al</body></message>", true, true,
         false, false, false},
        {"the nick mentioned", "<message from='team@muc.example.org/dee' type='groupchat' id='m3'><body>Al, look</body></message>",
         true, false, true, false, false},
        {"a room-wide call", "<message from='team@muc.example.org/dee' type='groupchat' id='m4'><body>@here news</body></message>",
         true, false, true, false, false},
        {"the room itself speaks", "<message from='team@muc.example.org' type='groupchat' id='m5'><body>room is now logged</body></message>",
         true, false, false, true, false},
        {"join history", "<message from='team@muc.example.org/dee' type='groupchat' id='m6'><body>earlier</body>"
                         "<delay xmlns='urn:xmpp:delay' stamp='2020-01-02T03:04:05Z'/></message>",
         true, false, false, false, true},
        {"a room that is not open", "<message from='other@muc.example.org/dee' type='groupchat' id='m7'><body>x</body></message>",
         false, false, false, false, false},
        {"no body", "<message from='team@muc.example.org/dee' type='groupchat' id='m8'><x xmlns='urn:other'/></message>", false,
         false, false, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The cases share one room, so the events of the case before are dropped first.
        f.tap->forget();
        s->deliver(k.stanza);
        auto got = messages();
        if (!k.delivered) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        // Must stop the test on a wrong count, as the lines below read the first event.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(str(got[0].data, "jid"), "team@muc.example.org");
        EXPECT_EQ(str(got[0].data, "kind"), "muc");
        // The flags sit on the inner message; room address and kind stand beside it in the event.
        const auto& m = got[0].data.at("msg");
        EXPECT_EQ(flag(m, "out"), k.out);
        EXPECT_EQ(flag(m, "mention"), k.mention);
        EXPECT_EQ(flag(m, "system"), k.system);
        EXPECT_EQ(flag(m, "history"), k.history);
    }
}

TEST_F(RoomMessages, ASubjectOnlyMessageChangesTheTopic) {
    s->deliver("<message from='team@muc.example.org/dee' type='groupchat' id='t1'><subject>Release week</subject></message>");
    // The topic change must show as a "conv" event only, not as a line in the chat.
    EXPECT_TRUE(messages().empty());
    auto conv = f.tap->of("conv");
    ASSERT_EQ(conv.size(), 1u);
    EXPECT_EQ(str(conv[0].data.at("conv"), "subject"), "Release week");
    EXPECT_EQ(c->conversations().copy("team@muc.example.org")->Subject, "Release week");

    // With a body it is a message, and the topic stays.
    s->deliver("<message from='team@muc.example.org/dee' type='groupchat' id='t2'><subject>Other</subject><body>hi</body></message>");
    // Nothing was forgotten since the setup, so this one message is t2.
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_EQ(c->conversations().copy("team@muc.example.org")->Subject, "Release week");

    // An empty subject clears the topic.
    s->deliver("<message from='team@muc.example.org/dee' type='groupchat' id='t3'><subject/></message>");
    // Still one: clearing the topic adds no message either.
    EXPECT_EQ(messages().size(), 1u);
    conv = f.tap->of("conv");
    // Two topic changes make two events; the message with a body published none of its own.
    ASSERT_EQ(conv.size(), 2u);
    EXPECT_EQ(str(conv[1].data.at("conv"), "subject"), "");
    EXPECT_EQ(c->conversations().copy("team@muc.example.org")->Subject, "");
}

TEST_F(RoomMessages, OnlyTheRoomNamesAMessagesId) {
    // The two messages differ in who vouches for the id: the room in the first, an occupant in the
    // second.
    s->deliver("<message from='team@muc.example.org/dee' type='groupchat' id='a1'><body>one</body>"
               "<stanza-id xmlns='urn:xmpp:sid:0' id='room-1' by='team@muc.example.org'/></message>");
    s->deliver("<message from='team@muc.example.org/dee' type='groupchat' id='a2'><body>two</body>"
               "<stanza-id xmlns='urn:xmpp:sid:0' id='forged' by='dee@example.org'/></message>");
    auto got = messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(str(got[0].data.at("msg"), "id"), "room-1");
    // The foreign claim costs the message its id only; it is delivered all the same.
    EXPECT_EQ(str(got[1].data.at("msg"), "id"), "");
}

}  // namespace
}  // namespace velkin
