/*
 * Checks which texts count as naming a nick, an account or a whole room, by running short
 * sentences through the three matching functions. The first and last tests loop over tables of
 * labelled cases, while the middle one calls the functions directly for the account's name and for
 * empty entries. The cases share no state, so a row can be added or moved freely.
 */
#include "messages/mentions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkin {
namespace {

TEST(Mentions, ANameCountsOnlyAsAWordOfItsOwn) {
    struct Case {
        const char* name;
        std::string text, nick;
        bool mentioned;
    };
    const Case cases[] = {
        {"between a blank and an exclamation mark", "hey Alice!", "alice", true},
        {"in any letter case", "ALICE, look", "Alice", true},
        {"the whole text", "alice", "alice", true},
        {"after an at sign", "@alice ping", "alice", true},
        {"inside a longer word", "alicexyz here", "alice", false},
        {"letters before it", "malice aforethought", "alice", false},
        {"followed by an underscore", "alice_bot said", "alice", false},
        {"followed by a digit", "alice2 said", "alice", false},
        {"followed by a non-ASCII letter", "aliceé", "alice", false},
        {"after a non-ASCII letter", "éalice", "alice", false},
        {"between punctuation", "(alice)", "alice", true},
        {"a non-ASCII nick, folded", "Grüße an JÜRGEN.", "jürgen", true},
        {"a dotted nick matches a literal dot", "ping j.doe now", "j.doe", true},
        {"a dotted nick does not take another character for the dot", "ping jxdoe now", "j.doe", false},
        {"regex characters in a nick are literal", "hi a+b", "a+b", true},
        {"regex characters do not act", "hi aab", "a+b", false},
        {"empty nick never matches", "anything", "", false},
    };
    for (const auto& c : cases) {
        // Puts the row's label into a failure message, as the expectation below is the same line
        // for each row.
        SCOPED_TRACE(c.name);
        // The empty account gives an empty local part, which mentionsAny skips, so the nick alone
        // decides.
        EXPECT_EQ(mentions(c.text, c.nick, ""), c.mentioned);
    }
}

TEST(Mentions, TheAccountsLocalPartAndEmptyNamesSkipped) {
    EXPECT_TRUE(mentions("ask carol about it", "", "carol@example.org"));
    // The domain after the "@" does not count as a name.
    EXPECT_FALSE(mentions("ask example.org", "", "carol@example.org"));
    // Two empty names come first to show that the search goes on past them to "bob".
    const std::vector<std::string> names = {"", "", "bob"};
    EXPECT_TRUE(mentionsAny("hi bob", names));
    EXPECT_FALSE(mentionsAny("hi bobby", names));
    EXPECT_FALSE(mentionsAny("hi", std::vector<std::string>{}));
}

TEST(Mentions, RoomWideCalls) {
    struct Case {
        const char* name;
        std::string text;
        bool called;
    };
    const Case cases[] = {
        {"@here", "@here deploy is done", true},
        {"@all in capitals", "ping @ALL", true},
        {"@channel mid-sentence", "see this, @channel.", true},
        {"@everyone", "@everyone", true},
        {"no at sign", "here we go", false},
        {"the word runs on", "@heretic", false},
        {"an underscore joins the word", "@here_", false},
        {"a letter before the at sign", "x@here", false},
        {"an address is not a call", "mail me at bob@here.example", false},
        {"another word", "@someone", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mentionsRoom(c.text), c.called);
    }
}

}  // namespace
}  // namespace velkin
