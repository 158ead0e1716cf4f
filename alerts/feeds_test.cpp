// The bot-feed judgements as delivery asks them, over kept lines made here.
#include <gtest/gtest.h>

#include "alerts/feeds.h"

namespace velkin {
namespace {

// Builds a kept line. Left out, the match id and device stay empty, which is how a line without a
// match or a known device is kept.
Msg line(std::string feed, std::string body, std::string matchID = "", std::string device = "") {
    Msg m;
    m.setFeed(std::move(feed));
    m.Body = std::move(body);
    m.setMatchID(std::move(matchID));
    m.setDevice(std::move(device));
    return m;
}

// Both texts are normalised first, so "web-01" and "web-02" both become "web-#" and count as the
// same word. An empty text and one of blanks only normalise to the same empty text and are
// similar.
TEST(BotFeeds, SimilarKindNormalisesNumbersAndIds) {
    struct Case {
        const char* a;
        const char* b;
        bool similar;
    };
    // Words are weighed against all distinct ones. "ping up web-#" and "ping down web-#" share 2
    // of 4, which is 50 in 100. The pair ending in "seven" and "eight" shares 6 of 8, which is 75.
    // Both stay under the 85 needed.
    const Case cases[] = {
        {"ping down web-01", "ping down web-02", true},
        {"ping up web-01", "ping down web-01", false},
        {"", "  ", true},
        {"job 0x1f failed", "job 0xab failed", true},
        {"task 3f2a9c04-b1d7-e865-1234-567890abcdef done", "task 00000000-1111-2222-3333-444444444444 done", true},
        {"Disk   FULL on a b c d e f", "disk full on a b c d e f", true},
        {"one two three four five six seven", "one two three four five six eight", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(similarKind(c.a, c.b), c.similar);
    }
    // Leading and trailing blanks go, the tab and the double blank each become one blank, and the
    // digits "01" become a single "#".
    EXPECT_EQ(normalizeMsg("  Ping\tDOWN  web-01 "), "ping down web-#");
}

TEST(BotFeeds, MentionsDeviceAsAWordOfItsOwn) {
    struct Case {
        const char* text;
        bool mentions;
    };
    // A hyphen, an underscore, a letter or a digit next to the name makes it part of a longer
    // word. A dot does so only when the word goes on after it: "web-01.example" is another name,
    // while in "web-01. and more" the dot ends a sentence.
    const Case cases[] = {
        {"web-01: down", true},      {"down web-01.", true},        {"WEB-01 is back", true},
        {"web-012 down", false},     {"xweb-01 down", false},       {"web-01.example down", false},
        {"(web-01) down", true},     {"web-01_old down", false},    {"web-01. and more", true},
        {"sub.web-01 down", false},  {"web-01-b down", false},      {"nothing here", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mentionsDevice(c.text, "web-01"), c.mentions);
    }
    // A plain search finds an empty name in every text, so a line without a device needs this
    // answer of its own.
    EXPECT_FALSE(mentionsDevice("anything", ""));
}

TEST(BotFeeds, ExtractDeviceFromPatternOrTheBody) {
    RE2 noGroup("(?i)web-\\d+");
    RE2 group("(?i)host=(\\w+)");
    // On "host=db1" the group matches nothing, as "d" is no digit, and the rest of the pattern
    // takes "db1". The empty group makes the whole match "host=db1" the device.
    RE2 emptyGroup("(?i)host=(\\d*)\\w+");
    EXPECT_EQ(extractDevice("ping down web-07 now", "down", &noGroup), "web-07");
    EXPECT_EQ(extractDevice("alert host=db1 high", "alert", &group), "db1");
    EXPECT_EQ(extractDevice("alert host=db1 high", "alert", &emptyGroup), "host=db1");
    EXPECT_EQ(extractDevice("no device", "x", &noGroup), "");
    // without a pattern: the trigger word is taken out, trailing separators dropped
    EXPECT_EQ(extractDevice("ping-down 10.0.0.7 lost", "ping-down", nullptr), "10.0.0.7");
    // The hyphen inside a name is kept, but the one at the end of "db_main-" is dropped.
    EXPECT_EQ(extractDevice("CRITICAL: db_main- is slow", "CRITICAL", nullptr), "db_main");
    // An empty trigger word takes nothing out. A name needs no separator when letters and digits
    // are joined, as in "router7".
    EXPECT_EQ(extractDevice("router7 rebooted", "", nullptr), "router7");
}

TEST(BotFeeds, RepeatsAndNewsToldAlready) {
    MsgList kept{line("Mon", "ping down web-01", "down", "web-01"), line("Other", "ping up web-01"),
                 line("Mon", "ping up web-02", "up", "web-02")};
    // web-03 is in no kept line, but "ping down web-#" equals the first one once normalised.
    EXPECT_TRUE(isRepeat(kept, "Mon", "ping down web-03"));
    EXPECT_FALSE(isRepeat(kept, "Mon", "disk full on db"));
    // Lines of other feeds don't count, even when the body is the very same.
    EXPECT_FALSE(isRepeat(kept, "None", "ping down web-01"));

    // with a device: only what that device last said counts
    EXPECT_TRUE(toldAlready(kept, "Mon", "down", "web-01", "ping down web-01"));
    // web-01 last said "down", so "up" is news, although another device of the feed has said it.
    EXPECT_FALSE(toldAlready(kept, "Mon", "up", "web-01", "ping up web-01"));
    EXPECT_FALSE(toldAlready(kept, "Mon", "down", "web-09", "ping down web-09"));
    // without one: a similar line of the same match
    EXPECT_TRUE(toldAlready(kept, "Mon", "up", "", "ping up web-05"));
    // Without a match id the line isn't taken as told, though the same body is kept for the same
    // device.
    EXPECT_FALSE(toldAlready(kept, "Mon", "", "web-01", "ping down web-01"));
}

TEST(BotFeeds, FeedChoiceAndMatches) {
    PatternCache cache;
    Settings settings;
    settings.Feeds = std::vector<Feed>{
        {.ID = "off", .Name = "Off", .Enabled = false, .Room = "ops"},
        {.ID = "empty", .Name = "Empty", .Enabled = true},
        {.ID = "bad", .Name = "Bad", .Enabled = true, .Pattern = "(", .Regex = true},
        {.ID = "mon",
         .Name = "Monitor",
         .Enabled = true,
         .Room = "OPS@",
         .Matches = std::vector<FeedMatch>{
             {.ID = "m0", .Pattern = "", .Color = "red"},
             {.ID = "m1", .Pattern = "down", .Color = "red", .Bold = true, .Surface = true},
             {.ID = "m2", .Pattern = "down|up", .Regex = true, .Color = "green", .Clear = true, .Device = "(web-\\d+)"},
         }},
    };
    Incoming in;
    in.Kind = "muc";
    in.ConvJID = "ops@rooms.example.org";
    in.From = "nagios";
    in.Body = "PING DOWN web-04";
    auto feed = feedFor(settings, cache, in);
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->Name, "Monitor");
    // The rule with the empty pattern matches nothing, so "m1" is the first match and gives the id
    // and the colour. "m2" matches too: its green doesn't replace the red, but its clear flag is
    // added to the result.
    FeedMatchResult r = applyFeedMatches(cache, *feed, in.Body);
    EXPECT_EQ(r.color, "red");
    EXPECT_TRUE(r.bold);
    EXPECT_TRUE(r.surface);
    EXPECT_TRUE(r.clear);
    EXPECT_EQ(r.matchID, "m1");
    EXPECT_EQ(r.device, "web-04");  // m1 has no device pattern and its body scan finds it first
    in.ConvJID = "dev@rooms.example.org";
    // With another room no feed is left, which also shows that the feeds without a usable
    // condition don't catch everything.
    EXPECT_FALSE(feedFor(settings, cache, in));
}

TEST(BotFeeds, FromBotByJIDOccupantOrChat) {
    Settings settings;
    // The second entry is a room occupant's address, the room's JID and the nick joined by "/". It
    // makes "nagios" a bot in that room only by this full address.
    settings.Bots = std::vector<std::string>{"ci@example.org", "ops@rooms.example.org/nagios"};
    Incoming in;
    in.Kind = "muc";
    in.ConvJID = "ops@rooms.example.org";
    in.From = "nagios";
    EXPECT_TRUE(fromBot(settings, in));
    in.From = "ann";
    EXPECT_FALSE(fromBot(settings, in));
    // The sender's own JID decides although the nick "ann" isn't listed, and it is compared
    // without its resource "/runner".
    in.SenderJID = "ci@example.org/runner";
    EXPECT_TRUE(fromBot(settings, in));
    Incoming chat;
    chat.Kind = "chat";
    chat.ConvJID = "ci@example.org";
    // A one-to-one chat here brings no sender JID, so the chat's own address is what is looked up.
    EXPECT_TRUE(fromBot(settings, chat));
}

}  // namespace
}  // namespace velkin
