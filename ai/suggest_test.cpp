// Reply suggestions: which message is answered, which messages go with it (episodes with their
// lead-ins in a direct chat, threads in a room), the turns the model is given, the cleaning of
// its answer, and the drafts against a stand-in: the echo retry and one draft at a time.
#include "ai/suggest.h"

#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/http_stand_in.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::HttpStandIn;
using testing::StandInReply;
using testing::StandInRequest;
using testing::standInAnswer;

// The messages' times are minute offsets from this fixed instant, and the tests' "now" values
// derive from it too, so the expected gaps don't depend on when the tests run.
const Time start = Time::date(2026, 3, 7, 9, 0, 0);

// The UID is "u" plus the offset in minutes: 46min gives "u46". Two messages of one list at the
// same minute would therefore share a UID. For an own message From becomes "Me", while FromJID is
// still built from the name passed in.
Msg at(std::chrono::minutes offset, std::string from, std::string body, bool out = false) {
    Msg m;
    m.TS = start.add(offset);
    m.From = out ? "Me" : from;
    m.FromJID = from + "@example.org";
    m.Body = std::move(body);
    m.Out = out;
    m.UID = "u" + std::to_string(offset.count());
    return m;
}

TEST(Suggest, HumanGaps) {
    // The cases sit on both sides of each change of unit. Minutes last up to 89, then hours round
    // to the nearest with halves going up: 90 minutes is 1.5 hours and gives 2, 150 is 2.5 and
    // gives 3. Days start at 36 hours (1.5, so 2); 59 hours is still under 2.5 days, 60 is not.
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
        {45min, "45 minutes"}, {89min, "89 minutes"}, {90min, "2 hours"}, {150min, "3 hours"},
        {35h, "35 hours"},     {36h, "2 days"},        {59h, "2 days"},   {60h, "3 days"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(humanGap(d), want);
}

TEST(Suggest, CleaningTheAnswer) {
    // Some cases pin what must stay. Quotes that open and close different words are not a pair
    // around the answer, and a bare pair with nothing inside is left alone. Sentences run together
    // are cut after the first in the three-sentence case, but the two shorter ones pass unchanged.
    // The length limit counts 900 characters, and the ellipsis comes on top of them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  \"Sure, see you then.\"  ", "Sure, see you then."},
        {"Reply: sounds good", "sounds good"},
        {"my REPLY :  ok", "ok"},
        {"First part.\n\nSecond part.", "First part."},
        {"```\nok then\n```", "ok then"},
        {"\u201cquoted\u201d", "quoted"},
        {"'single'", "single"},
        {"`tick`", "tick"},
        {"\"a\" and \"b\"", "\"a\" and \"b\""},
        {"Yes sure.Then we go.After that we eat.", "Yes sure."},
        {"Ok.Then we go.", "Ok.Then we go."},
        {"Hi.Then", "Hi.Then"},
        {std::string(901, 'x'), std::string(900, 'x') + "…"},
        {"\"\"", "\"\""},
        {"", ""},
    };
    for (const auto& [answer, want] : cases) EXPECT_EQ(cleanSuggestion(answer), want) << answer;
}

TEST(Suggest, Echoes) {
    struct Case {
        std::string draft;
        std::vector<std::string> earlier;
        bool echoes;
    };
    // Case and punctuation don't count, and an echo need not be exact: the third draft shares four
    // of its five words with the earlier message. Very short drafts may repeat what was said, so
    // "ok thanks" is accepted even though it is identical.
    const std::vector<Case> cases = {
        {"See you at NOON, Bob!", {"see you at noon bob"}, true},
        {"ok thanks", {"ok thanks"}, false},
        {"I can't make it today", {"can't make it today, sorry"}, true},
        {"Let me check and get back to you", {"when can you come?", "ok"}, false},
        {"yes yes yes", {"yes"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(echoes(c.draft, c.earlier), c.echoes) << c.draft;
}

TEST(Suggest, WhichMessageIsAnswered) {
    std::vector<Msg> chat = {at(0min, "bob", "hi"), at(1min, "me", "hello", true)};
    // In a direct chat with no uid given, an own message at the end means there is nothing to
    // answer, hence -1. Bob's next message then becomes the anchor.
    EXPECT_EQ(anchorFor(chat, "", false), -1);
    chat.push_back(at(2min, "bob", "lunch?"));
    EXPECT_EQ(anchorFor(chat, "", false), 2);
    // A given uid wins over the newest message, and one that isn't in the list gives -1 instead of
    // falling back to another message.
    EXPECT_EQ(anchorFor(chat, "u0", false), 0);
    EXPECT_EQ(anchorFor(chat, "gone", false), -1);

    std::vector<Msg> room = {at(0min, "ann", "@me can you look?"), at(1min, "bob", "anyone?"), at(2min, "ci", "build ok")};
    room[0].Mention = true;
    room[2].setFeed("ci");
    EXPECT_EQ(anchorFor(room, "", true), 0) << "a mention wins over newer messages";
    room[0].Mention = false;
    EXPECT_EQ(anchorFor(room, "", true), 1) << "the newest message of a person, not of a feed";

    Msg system = at(3min, "bob", "joined");
    system.System = true;
    Msg deleted = at(4min, "bob", "oops");
    deleted.Deleted = true;
    // Of the four messages only "hi" is left: the system line, the deleted message and the one
    // holding nothing but blanks are dropped.
    EXPECT_EQ(visibleForSuggest({chat[0], system, deleted, at(5min, "bob", "  ")}).size(), 1u);
}

TEST(Suggest, EpisodesAndLeadIns) {
    struct Case {
        std::string name;
        std::vector<int> minutes;  // message times
        int anchor;
        std::vector<int> want;
    };
    // In the third case the 45 minutes between 5 and 50 start a new episode {6, 7}, and the four
    // messages before it come along as lead-in. In the fourth, the 40 minutes between the first
    // two messages end the lead-in early. In the last there is no gap at all, so the limits around
    // the anchor decide: 11 - 9 = 2 up to 11 + 3 = 14.
    const std::vector<Case> cases = {
        {"an hour apart is another episode", {0, 60, 61}, 2, {0, 1, 2}},
        {"two days apart: no lead-in", {0, 1, 3000, 3001}, 3, {2, 3}},
        {"lead-in of at most four", {0, 1, 2, 3, 4, 5, 50, 51}, 7, {2, 3, 4, 5, 6, 7}},
        {"lead-in stops at its own gap", {0, 40, 41, 100}, 3, {1, 2, 3}},
        {"nine before and three after", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 11,
         {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Msg> list;
        for (int m : c.minutes) list.push_back(at(std::chrono::minutes(m), "bob", "x"));
        EXPECT_EQ(episodeSlice(list, c.anchor), c.want);
    }
}

TEST(Suggest, RoomThreads) {
    std::vector<Msg> room;
    for (int i = 0; i < 40; ++i) room.push_back(at(std::chrono::minutes(i), "p" + std::to_string(i % 7), "chatter"));
    // The anchor 38 answers 20, which answers 5, so the thread has to be followed over two links.
    // The links name their targets in three ways: "root" is a MID, "mid" an ID and "u38" a UID.
    room[5].MID = "root";
    room[5].Out = true;
    room[5].From = "Me";
    room[20].ID = "mid";
    room[20].setReplyTo("root");
    room[38].setReplyTo("mid");
    room[38].From = "ann";
    room[39].setReplyTo("u38");  // an answer to the anchor, after it
    // No reply link leads here; the text addresses ann, who wrote the anchor.
    room[30].Body = "ann: what do you think?";
    auto picked = threadSlice(room, 38, true);
    // Besides the thread and the line addressed to ann, the three messages right before the anchor
    // (35 to 37) are expected as context.
    for (int want : {38, 20, 5, 39, 30, 35, 36, 37}) {
        EXPECT_NE(std::ranges::find(picked, want), picked.end()) << want;
    }
    // The indices must come back oldest first whichever rule picked them, since the turns are
    // meant to follow the conversation's order.
    EXPECT_TRUE(std::ranges::is_sorted(picked));
    EXPECT_LE(picked.size(), 24u);
    EXPECT_EQ(std::ranges::find(picked, 0), picked.end()) << "too far off and unrelated";
}

TEST(Suggest, TurnsGivenToTheModel) {
    std::vector<Msg> chat = {at(0min, "me", "are we on for friday?", true), at(45min, "bob", "yes\nat   ten"),
                             at(46min, "bob", "bring the slides")};
    chat[2].setReplyText("are we on for friday?");
    chat[2].setReplyFrom("Me");
    // Three hours after the last message, which is what the closing mark in the last turn reports.
    Time now = start.add(46min + 3h);
    auto turns = suggestTurns("bob (me)", "Bob", false, "Bob", 2, chat, {0, 1, 2}, now);
    ASSERT_EQ(turns.size(), 4u);
    EXPECT_EQ(turns[0].Role, "system");
    EXPECT_TRUE(turns[0].Content.starts_with(
        "You are bob (me), chatting with Bob. Write bob (me)'s next message in this conversation: short and natural"));
    EXPECT_EQ(turns[1].Role, "user");
    // The conversation opens with an own message, which becomes an assistant turn, so a filler
    // user turn goes before it and the turns still alternate starting with the user.
    EXPECT_EQ(turns[1].Content, "(the conversation so far)");
    EXPECT_EQ(turns[2].Role, "assistant");
    EXPECT_EQ(turns[2].Content, "are we on for friday?");
    EXPECT_EQ(turns[3].Role, "user");
    // Bob's two messages share one user turn, a line for each, with line breaks and runs of blanks
    // collapsed. The 45-minute pause gets a mark of its own; the single minute between his
    // messages gets none.
    EXPECT_EQ(turns[3].Content,
              "(--- 45 minutes later ---)\nyes at ten\n(replying to Me: \"are we on for friday?\") bring the slides\n"
              "(--- 3 hours later, now ---)");

    // In a room the lines carry their sender's name, as several people share the user turn. The
    // "now" passed here is not later than the last message, so no closing mark is expected.
    auto room = suggestTurns("me", "Team", true, "Team", 1, {at(0min, "ann", "hi"), at(1min, "ci", "build ok")}, {0, 1}, start);
    EXPECT_NE(room[0].Content.find("chatting with the people there in the chat room Team, where several people talk and "
                                   "you answer only the last message."),
              std::string::npos);
    EXPECT_EQ(room[1].Content, "[ann] hi\n[ci] build ok");
    EXPECT_EQ(myName("", "alice@example.org", false, ""), "alice");
    EXPECT_EQ(myName("Al", "alice@example.org", true, "al-in-room"), "al-in-room");
    EXPECT_EQ(myName("Al", "alice@example.org", true, ""), "Al");
    EXPECT_EQ(myName("", "", false, ""), "Me");
}

// ---- drafts against a stand-in ----

struct Drafter {
    std::vector<std::string> answers;
    std::chrono::milliseconds delay{0};
    std::mutex mu;
    std::size_t next = 0;
    // Declared after the fields its handler uses: members are destroyed in reverse order, so the
    // service goes first, while the lock and the answers still exist.
    HttpStandIn service{[this](const StandInRequest&) {
        std::lock_guard lock(mu);
        // Answers are used in order and the last one repeats: with two, a third request gets the
        // second again. The list must be filled before the first request, because an empty one has
        // no last element.
        std::string text = answers[std::min(next++, answers.size() - 1)];
        StandInReply reply = standInAnswer(
            200, boost::json::serialize(boost::json::object{{"message", {{"content", text}}}}), "Content-Type: application/json\r\n");
        reply.delay = delay;
        return reply;
    }};
    std::shared_ptr<Secrets> secrets = memSecrets();
    SuggestInputs inputs(std::vector<Msg> messages) {
        SuggestInputs in;
        in.suggestMode = "button";
        in.convName = "Bob";
        in.me = "alice";
        in.messages = std::move(messages);
        in.now = start.add(10min);
        // A plain pointer to the secrets this Drafter holds, so the Drafter has to outlive the
        // inputs it made.
        in.choice.secrets = secrets.get();
        in.choice.settings.Providers = std::vector<LLMProvider>{
            {.ID = "box", .Label = "Box", .Kind = "ollama", .Endpoint = service.url(""), .Model = "tiny"}};
        in.choice.settings.Active = "box";
        return in;
    }
    // Fails with an exception when request i never reached the service, or when its body is not a
    // JSON object.
    boost::json::object request(std::size_t i) { return boost::json::parse(service.requests().at(i).body).as_object(); }
};

TEST(Suggest, DraftWithTheEchoRetry) {
    Drafter d;
    // Once "Reply: " is cleaned off, the first answer equals Bob's message apart from case and
    // punctuation, so it counts as an echo and a second request follows.
    d.answers = {"Reply: see you at noon then", "\"Great, I'll bring coffee.\""};
    auto result = suggestFrom(LLMContext{}, d.inputs({at(0min, "bob", "See you at noon then!")}), "");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(toJsonText(*result), R"({"text":"Great, I'll bring coffee.","uid":"u0","from":"bob","context":1})");
    ASSERT_EQ(d.service.requests().size(), 2u);
    auto first = d.request(0);
    EXPECT_EQ(first.at("options").as_object().at("temperature").as_double(), 0.4);
    EXPECT_EQ(first.at("options").as_object().at("num_predict").as_int64(), 150);
    auto second = d.request(1);
    EXPECT_EQ(second.at("options").as_object().at("temperature").as_double(), 0.7);
    auto& messages = second.at("messages").as_array();
    // The retry keeps the first request's two turns and adds two: the refused draft as cleaned,
    // and a note asking for something different.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2].as_object().at("content").as_string(), "see you at noon then");
    EXPECT_EQ(messages[3].as_object().at("content").as_string(),
              "(That only repeats something already said. Write a different message from alice that responds to the "
              "last message.)");
}

TEST(Suggest, RefusalsAndOneDraftAtATime) {
    Drafter d;
    // An empty fenced block cleans to nothing, which the last case reports as no usable reply.
    d.answers = {"```\n```"};
    Msg secret = at(0min, "bob", "secret");
    secret.Enc = true;
    struct Case {
        std::string name;
        std::vector<Msg> messages;
        std::string uid;
        bool room;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"nothing there", {}, "", false, "nothing to reply to yet"},
        {"already answered", {at(0min, "bob", "hi"), at(1min, "me", "hey", true)}, "", false,
         "you already replied to their last message"},
        {"a message that is gone", {at(0min, "bob", "hi")}, "retracted", false, "that message is no longer there"},
        {"nothing usable", {at(0min, "bob", "hi")}, "", false, "the local AI gave no usable reply; try again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = d.inputs(c.messages);
        in.isRoom = c.room;
        auto result = suggestFrom(LLMContext{}, in, c.uid);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
    }

    // A remote service that may not read encrypted chats.
    auto remote = d.inputs({secret});
    ASSERT_TRUE(d.secrets->Set(llmKeySecret("cloud"), "sk"));
    // AllowRemote is set but permission for encrypted chats is not, and the chat's one message is
    // encrypted, so the refusal must come from that rule.
    remote.choice.settings.Providers = std::vector<LLMProvider>{
        {.ID = "cloud", .Label = "Cloud", .Kind = "ollama", .Endpoint = "https://ai.example.net", .Model = "m", .AllowRemote = true}};
    remote.choice.settings.Active = "cloud";
    EXPECT_EQ(suggestFrom(LLMContext{}, remote, "").error().message(),
              "this chat is end-to-end encrypted, and the AI service you chose isn't allowed to read encrypted chats "
              "(Settings → AI assistant)");

    // While one draft is written, a second is refused at once; then the slot is free again.
    Drafter slow;
    slow.answers = {"Sounds good to me."};
    // The slow reply keeps the first draft under way. The loop below waits until its request has
    // arrived, so the second call meets a slot already taken instead of racing for it.
    slow.delay = 1500ms;
    auto first = std::async(std::launch::async, [&] {
        return suggestFrom(LLMContext{}, slow.inputs({at(0min, "bob", "dinner?")}), "");
    });
    while (slow.service.requests().empty()) std::this_thread::sleep_for(10ms);
    auto second = suggestFrom(LLMContext{}, slow.inputs({at(0min, "bob", "dinner?")}), "");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "already writing a suggestion; try again in a moment");
    auto done = first.get();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->Text, "Sounds good to me.");
    // The first draft has returned by now, so the next call also shows that the slot was given
    // back.
    slow.delay = 0ms;
    EXPECT_TRUE(suggestFrom(LLMContext{}, slow.inputs({at(0min, "bob", "dinner?")}), ""));

    // Past the deadline: the suggestion's own text.
    slow.delay = 2s;
    // The deadline of 300 ms runs out long before the two-second reply.
    auto late = suggestFrom(LLMContext{Deadline::after(300ms)}, slow.inputs({at(0min, "bob", "dinner?")}), "");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "the local AI took too long; try a smaller model");
}

}  // namespace
}  // namespace velkin
