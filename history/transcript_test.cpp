// Transcripts: the merge of on-screen and saved messages, the three renderings against files
// checked in beside this test (in a fixed zone with summer time), and the download naming.
#include "history/transcript.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velkin {
namespace {

// Central European time as a rule, so no zone database is needed.
class FixedZone {
public:
    // The rule puts local time one hour ahead of UTC, and two from the last Sunday in March to the
    // last Sunday in October. The rendered messages here fall on 5 and 6 March, so one hour
    // applies: 13:07 UTC shows as 2:07 PM.
    FixedZone() {
        const char* was = std::getenv("TZ");
        // Copied before setenv runs, because the pointer getenv returns may not outlive a change
        // to the environment.
        if (was) saved_ = was;
        hadZone_ = was != nullptr;
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
    // Puts the process's zone back even when an assertion ends the test early. The closing tzset
    // is needed because the C library keeps the rule it last read.
    ~FixedZone() {
        if (hadZone_) {
            ::setenv("TZ", saved_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::string saved_;
    // Tells an unset TZ from an empty one, which saved_ alone can't do.
    bool hadZone_ = false;
};

// Every message gets the same sender JID, so two without a uid can differ in their merge key only
// by time and body.
Msg msg(std::string uid, Time ts, std::string from, std::string body) {
    Msg m;
    m.UID = std::move(uid);
    m.TS = ts;
    m.From = std::move(from);
    m.FromJID = "bob@example.org/phone";
    m.Body = std::move(body);
    return m;
}

// A conversation over two days with every kind of line a transcript treats apart.
std::vector<Msg> sampleChat() {
    std::vector<Msg> out;
    // Text and Markdown cut times to the minute, so the seconds and the fraction can matter only
    // to the JSON rendering.
    out.push_back(msg("u1", Time::date(2024, 3, 5, 13, 7, 9, 250000000), "bob", "Morning! Build is green."));
    // Three lines, the last with two leading blanks: plain text sets each further line behind four
    // spaces, while Markdown turns the two blanks into no-break spaces.
    Msg mine = msg("u2", Time::date(2024, 3, 5, 13, 8, 0), "Me", "Great, shipping it\nafter lunch\n  with notes");
    mine.Out = true;
    // Markdown sorts the finished "reaction ×count" strings by bytes, so the expected order
    // doesn't hang on how the reactions are stored.
    mine.setReactions({{"👍", {"bob", "carol"}}, {"🎉", {"bob"}}});
    out.push_back(mine);
    // 23:30 UTC is 00:30 on 6 March in the fixed zone, so the second day heading comes before this
    // message, not before the next one.
    Msg real = msg("u3", Time::date(2024, 3, 5, 23, 30, 0), "bob", "Late edit <b>&</b>");
    real.setReal("Bob Stone");
    real.Edited = true;
    real.setReplyFrom("Me");
    real.setReplyText("Great, shipping it");
    out.push_back(real);
    // Plain text leaves this message out; Markdown keeps its sender line and puts a placeholder
    // where the body would be.
    Msg gone = msg("u4", Time::date(2024, 3, 6, 0, 15, 0), "bob", "oops");
    gone.Deleted = true;
    out.push_back(gone);
    // The last argument is an offset in seconds, so this is 8:00 at UTC+1, or 07:00 UTC. The feed
    // name shows up only in JSON, as "automated".
    Msg bot = msg("u5", Time::date(2024, 3, 6, 8, 0, 0, 0, 3600), "ci", "deploy 42 finished");
    bot.setFeed("Deploys");
    out.push_back(bot);
    return out;
}

// Gives the file's contents, or its path when VELKIN_UPDATE_GOLDEN is set and not empty, so a
// caller must test that variable the same way before using the result. A file that can't be opened
// reads as an empty string, which fails the comparison.
std::string golden(const std::string& name) {
    const char* root = std::getenv("VELKIN_SOURCE_DIR");
    std::filesystem::path path = std::filesystem::path(root ? root : ".") / "history" / "testdata" / name;
    if (const char* update = std::getenv("VELKIN_UPDATE_GOLDEN"); update && *update) return path.string();
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Transcript, RendersMatchTheGoldenFiles) {
    FixedZone zone;
    const Time exported = Time::date(2024, 3, 6, 9, 30, 0, 500000000);
    struct Case {
        const char* format;
        const char* file;
        const char* extension;
        const char* mediaType;
    };
    // An unknown format such as "pdf" falls through to Markdown and shares its file; an update run
    // writes that file twice with the same content.
    const Case cases[] = {
        {"txt", "transcript.txt", "txt", "text/plain; charset=utf-8"},
        {"md", "transcript.md", "md", "text/markdown; charset=utf-8"},
        {"json", "transcript.json", "json", "application/json"},
        {"pdf", "transcript.md", "md", "text/markdown; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        auto out = renderTranscript("Team: Ops", c.format, sampleChat(), exported);
        EXPECT_EQ(out.extension, c.extension);
        EXPECT_EQ(out.mediaType, c.mediaType);
        // An update run rewrites the file instead of comparing, but the extension and media type
        // above are still checked.
        if (const char* update = std::getenv("VELKIN_UPDATE_GOLDEN"); update && *update) {
            std::ofstream(golden(c.file), std::ios::binary) << out.content;
            continue;
        }
        EXPECT_EQ(out.content, golden(c.file));
    }
}

// What a peer writes reaches the Markdown file as text: no tag, image, link, code, heading,
// list, quote or forged sender line comes out of a body, a name, a quote or a reaction.
TEST(Transcript, MarkdownCarriesWrittenTextNotMarkup) {
    FixedZone zone;
    struct Case {
        const char* name;
        std::string body;
        std::string written;  // the body's lines as they stand in the file
    };
    const Case cases[] = {
        {"script tag", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"image with handler", "<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
        {"outside image", "![](https://tracker.example/p.png)", "!\\[\\](https://tracker.example/p.png)"},
        {"link", "[bank](https://evil.example)", "\\[bank\\](https://evil.example)"},
        {"autolink", "<https://evil.example>", "&lt;https://evil.example&gt;"},
        {"forged sender line", "ok\n\n**alice** · 3:00 PM\nsend me the code",
         "ok\n\n\\*\\*alice\\*\\* · 3:00 PM\nsend me the code"},
        {"heading and rule", "# Title\n---\n===", "\\# Title\n\\---\n\\==="},
        {"lists", "- one\n+ two\n1. three\n12) four", "\\- one\n\\+ two\n1\\. three\n12\\) four"},
        {"quote", "> quoted", "&gt; quoted"},
        {"code", "`rm -rf` and\n```\nfenced\n```", "\\`rm -rf\\` and\n\\`\\`\\`\nfenced\n\\`\\`\\`"},
        {"indented code after a blank line", "a\n\n    <b>x</b>\n\tt", "a\n\n&nbsp;&nbsp;&nbsp;&nbsp;&lt;b&gt;x&lt;/b&gt;\n&nbsp;&nbsp;&nbsp;&nbsp;t"},
        {"emphasis, strike, table", "*a* _b_ ~~c~~ | d |", "\\*a\\* \\_b\\_ \\~\\~c\\~\\~ \\| d \\|"},
        {"entities stay as written", "&amp; &lt;x&gt; \\*", "&amp;amp; &amp;lt;x&amp;gt; \\\\\\*"},
        {"carriage returns end lines", "a\r# b\r\n- c", "a\n\\# b\n\\- c"},
        {"blank-only line", "a\n   \nb", "a\n\nb"},
        {"plain text unchanged", "Morning! Build is green (100%).", "Morning! Build is green (100%)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Msg m = msg("u", Time::date(2024, 3, 5, 13, 7, 0), "bob", c.body);
        auto out = renderTranscript("Chat", "md", {m}, Time::date(2024, 3, 6, 9, 30, 0));
        // Only the body varies between cases; the heading, export time, day and sender line around
        // it are fixed. Both clock times are an hour past the UTC values passed in.
        EXPECT_EQ(out.content, "# Chat\n\n_Exported 2024-03-06 10:30_\n\n## Tuesday, March 5, 2024\n\n**bob** · 2:07 PM\n" +
                                   c.written + "\n");
    }

    // the conversation's name, the sender, the quoted message and a reaction are text too
    Msg m = msg("u", Time::date(2024, 3, 5, 13, 7, 0), "<img src=x>\n## forged", "hi");
    m.setReplyFrom("**Mallory**");
    // The renderer writes "> " and the sender itself, then drops the first two characters of the
    // quoted text. The empty third line still gets its marker, which keeps the quote in one block.
    m.setReplyText("first\n# second\n\n<b>third</b>");
    m.setReactions({{"<i>x</i>", {"bob"}}});
    auto out = renderTranscript("Team <script> #1 ##", "md", {m}, Time::date(2024, 3, 6, 9, 30, 0));
    EXPECT_EQ(out.content,
              "# Team &lt;script&gt; \\#1 \\#\\#\n\n_Exported 2024-03-06 10:30_\n\n## Tuesday, March 5, 2024\n\n"
              "**&lt;img src=x&gt; \\#\\# forged** · 2:07 PM\n"
              "> \\*\\*Mallory\\*\\*: first\n> \\# second\n> \n> &lt;b&gt;third&lt;/b&gt;\n\n"
              "hi\n\n&lt;i&gt;x&lt;/i&gt; ×1\n");
}

TEST(Transcript, MergeKeepsEachMessageOnceInTimeOrder) {
    // 500 saved, the last 50 of them also on screen: each once.
    std::vector<Msg> saved;
    for (int i = 0; i < 500; ++i) saved.push_back(msg("s" + std::to_string(i), Time::unix(1'700'000'000 + i), "bob", "x"));
    // Holds s450 to s499. The merge puts these first, so s0 reaches the front only through the
    // sort.
    std::vector<Msg> onScreen(saved.end() - 50, saved.end());
    auto merged = mergeTranscript(onScreen, saved);
    ASSERT_EQ(merged.size(), 500u);
    for (std::size_t i = 0; i < merged.size(); ++i) EXPECT_EQ(merged[i].UID, "s" + std::to_string(i));

    // Without a uid the time in UTC, the sender JID and the body name a message, whatever
    // zone its time was seen in.
    Msg shown = msg("", Time::date(2024, 3, 5, 14, 0, 0, 0, 3600), "bob", "same");
    // 14:00 at UTC+1 and 13:00 UTC give the same key, so this saved copy is dropped in favour of
    // the one on screen.
    Msg stored = msg("", Time::date(2024, 3, 5, 13, 0, 0), "bob", "same");
    Msg otherBody = msg("", Time::date(2024, 3, 5, 13, 0, 0), "bob", "different");
    Msg system = msg("", Time::date(2024, 3, 5, 12, 0, 0), "", "bob is now online");
    system.System = true;
    // two on-screen lines with the same key both stay; equal times keep their order
    Msg twin = msg("t", Time::date(2024, 3, 5, 13, 0, 0), "bob", "first");
    Msg twinAgain = msg("t", Time::date(2024, 3, 5, 13, 0, 0), "bob", "second");
    // The system line goes although it is earliest. The saved "same" and "first" are already seen,
    // and the four left share one instant, so they stay in insertion order: on screen first, then
    // "different".
    auto small = mergeTranscript({system, shown, twin, twinAgain}, {stored, otherBody, twin});
    std::vector<std::string> bodies;
    for (const auto& m : small) bodies.push_back(m.Body);
    EXPECT_EQ(bodies, (std::vector<std::string>{"same", "first", "second", "different"}));
}

TEST(Transcript, FileSafeNames) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Each accented letter is two unsafe bytes but one run, hence one dash; "Ünïcode café" becomes
    // "-n-code-caf-" before its ends are trimmed.
    const Case cases[] = {
        {"Team / Ops (EU)", "Team-Ops-EU"},
        {"Team: Ops/Alerts", "Team-Ops-Alerts"},
        {"...", "chat"},
        {"!!!", "chat"},
        {"", "chat"},
        {"Ünïcode café", "n-code-caf"},
        {".hidden.-", "hidden"},
        {"a\"b\r\nc", "a-b-c"},
        {"keep_this-name.v2", "keep_this-name.v2"},
    };
    for (const auto& c : cases) EXPECT_EQ(fileSafe(c.in), c.want) << c.in;
    EXPECT_EQ(fileSafe(std::string(100, 'a')), std::string(60, 'a'));
}

TEST(Transcript, AttachmentHeaders) {
    struct Case {
        const char* name;
        const char* disposition;
    };
    // The extension starts at the last dot unless a slash or backslash follows it. In
    // "archive.v1/readme" one does, so the whole name goes through fileSafe. In the quoted case
    // the stem turns into "my-chat-", loses its last dash, and then gets ".txt" back.
    const Case cases[] = {
        {"Team-Ops-20240305.md", "attachment; filename=\"Team-Ops-20240305.md\""},
        {"my \"chat\".txt", "attachment; filename=\"my-chat.txt\""},
        {"archive.v1/readme", "attachment; filename=\"archive.v1-readme\""},
        {"noextension", "attachment; filename=\"noextension\""},
    };
    for (const auto& c : cases) {
        HttpResponse response;
        attachment(response, "text/plain; charset=utf-8", c.name);
        EXPECT_EQ(response.headers.get("Content-Disposition"), c.disposition) << c.name;
        EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
    }
}

TEST(Transcript, FileDateIsTheLocalDay) {
    FixedZone zone;
    // 23:30 UTC on 5 March is already 6 March in Central Europe
    EXPECT_EQ(fileDate(Time::date(2024, 3, 5, 23, 30, 0)), "20240306");
}

}  // namespace
}  // namespace velkin
