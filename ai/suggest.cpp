/*
 * Drafts the user's next chat message with a language model. SuggestReply gathers the account,
 * conversation and recent messages, and suggestFrom takes them through the rest: pick a model,
 * filter messages, choose the anchor being answered, select related messages, build the chat
 * turns, call the model and tidy its answer. Anchors and slices are plain indices into one
 * filtered list, so that list must not change once the anchor is chosen. A single busy flag, held
 * through SuggestionSlot, lets one suggestion run at a time, and a draft that repeats the
 * conversation is asked for once more.
 */
#include "ai/suggest.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include "accounts/conn.h"
#include "ai/summary.h"
#include "core/app.h"
#include "core/store.h"
#include "messages/mentions.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

using std::chrono::minutes;
using std::chrono::hours;

// One flag for the whole process, so a suggestion for one account also holds off those for the
// others. Only SuggestionSlot changes it.
std::atomic<bool> suggestionBusy{false};

// Longest pause that still counts as the same stretch of talk. It drives the slicing in both chat
// kinds and the pause markers in suggestTurns, which keeps the two in agreement.
constexpr auto shortGap = minutes(30);

bool blank(std::string_view text) { return trimSpace(text).empty(); }

// Absolute distance: the later time is always measured from the earlier, so the argument order
// doesn't matter.
std::chrono::nanoseconds distance(const Time& a, const Time& b) { return a < b ? b.since(a) : a.since(b); }

// A message without a time counts as near, so a missing timestamp never drops it from a room's
// context.
bool withinHalfHour(const Msg& a, const Msg& b) {
    return a.TS.isZero() || b.TS.isZero() || distance(a.TS, b.TS) <= shortGap;
}

// The placeholders {me}, {other} and {room} are filled in by suggestTurns. The pause examples
// quoted here must keep the same shape as the markers suggestTurns writes, or the model is told
// about marks it never sees.
constexpr std::string_view prompt =
    "You are {me}, chatting with {other}{room}. Write {me}'s next message in this conversation: short and natural "
    "(one to three sentences unless a question needs more), in the same language and tone as the conversation, "
    "exactly as {me} would type it, with no preamble, no quotation marks and no label. Never invent facts, times, "
    "names, commitments, excuses or reasons that {me} has not given, and never say what {me} has or has not done "
    "unless the conversation shows it. You do not know {me}'s plans, availability, schedule, progress or opinions. "
    "When asked about them, or for a yes or no that depends on them, do not decide: leave it open, for example "
    "\"Let me check and get back to you.\" or \"What time were you thinking?\". When the last message is only thanks "
    "or an acknowledgement (such as \"ok thanks\" or \"got it\"), answer in a few words (\"No problem.\", \"Sure "
    "thing.\") without a new question or a request for updates. When asked whether {me} has done or looked at "
    "something (\"did you get a chance to look at it?\"), claim neither answer: \"Sorry for the delay, I'll look at "
    "it now.\" A line such as \"(--- 5 hours later ---)\" marks a pause: the lines before it may be an earlier, "
    "finished discussion; use them only if the message after the pause clearly continues it (a follow-up, an "
    "answer, a reference to something said there), otherwise that message starts something new. A last message "
    "ending with \"(--- 14 hours later, now ---)\" is that old: a brief \"sorry for the delay\" is natural when it "
    "fits, but never give a reason for the delay.";

// Searching resumes after the inserted text, so a replacement that contains the placeholder can't
// loop forever. The searched text must not be empty, since an empty one is found at every
// position.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// Works on Unicode categories rather than ASCII ranges, so words in other scripts are compared by
// echoes too.
bool isLetterOrDigit(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
            return true;
        default:
            return false;
    }
}

// Gives the distinct lowercased words, so repeats and letter case don't count in the comparison
// made by echoes.
std::set<std::string> wordsOf(std::string_view text) {
    std::set<std::string> words;
    std::string lower = toLower(text);
    std::string word;
    std::size_t i = 0;
    // The word is cleared after the move because a moved-from string has no guaranteed content,
    // and the next word is appended to it.
    auto flush = [&] {
        if (!word.empty()) words.insert(std::move(word));
        word.clear();
    };
    while (i < lower.size()) {
        Rune r = decodeRune(lower, i);
        std::string_view bytes = std::string_view(lower).substr(i, r.size);
        // The apostrophe counts as part of a word, so "don't" stays one word instead of becoming
        // "don" and "t".
        bool inWord = r.value == '\'' || isLetterOrDigit(r.value);
        if (inWord) {
            word.append(bytes);
        } else {
            flush();
        }
        // Steps by whole runes, so a multi-byte character is never cut; the loop ends only if each
        // rune has a size above zero.
        i += r.size;
    }
    // The last word has no separator after it, so it is stored here.
    flush();
    return words;
}

}  // namespace

void toJson(JsonWriter& w, const SuggestResult& result) {
    w.object([&] {
        w.member("text", result.Text);
        w.member("uid", result.UID);
        w.member("from", result.From);
        w.member("context", result.Context);
    });
}

std::vector<Msg> visibleForSuggest(const std::vector<Msg>& messages) {
    std::vector<Msg> out;
    for (const auto& m : messages) {
        if (!m.System && !m.Deleted && !blank(m.Body)) out.push_back(m);
    }
    return out;
}

// Returns the index of the message to answer, or -1. A given uid must match exactly, with no
// fallback to another message. Without one, a direct chat answers its last message, unless that is
// the user's own.
int anchorFor(const std::vector<Msg>& messages, std::string_view uid, bool isRoom) {
    int n = static_cast<int>(messages.size());
    if (!uid.empty()) {
        for (int i = 0; i < n; ++i) {
            if (messages[i].UID == uid) return i;
        }
        return -1;
    }
    if (isRoom) {
        int remembered = -1;
        // Looks at the newest 41 messages at most. The latest incoming mention wins even over
        // newer ordinary messages; failing that, the latest incoming message that isn't from a
        // feed is used.
        for (int i = n - 1; i >= 0 && i >= n - 41; --i) {
            const Msg& m = messages[i];
            if (m.Out) continue;
            if (m.Mention) return i;
            if (remembered < 0 && m.Feed().empty()) remembered = i;
        }
        if (remembered >= 0) return remembered;
    }
    if (n == 0 || messages[n - 1].Out) return -1;
    return n - 1;
}

// Zero stands for a missing neighbour or an unknown time, so callers treat such a gap as short and
// keep the messages together.
std::chrono::nanoseconds gapBetween(const std::vector<Msg>& messages, int i) {
    if (i <= 0 || i >= static_cast<int>(messages.size())) return {};
    const Time& before = messages[i - 1].TS;
    const Time& at = messages[i].TS;
    if (before.isZero() || at.isZero()) return {};
    return at.since(before);
}

// Collects the run of messages around n with no long pause: up to nine before it and three after.
// For n = 20 the run reaches back to 11 at the furthest and forward to 23.
std::vector<int> episodeSlice(const std::vector<Msg>& messages, int n) {
    int size = static_cast<int>(messages.size());
    auto isShort = [&](int i) { return gapBetween(messages, i) <= shortGap; };
    int j = n;
    while (j > 0 && isShort(j) && j - 1 >= n - 9) --j;
    int a = n;
    while (a + 1 < size && isShort(a + 1) && a < n + 3) ++a;
    std::vector<int> out;
    if (j > 0) {
        auto gap = gapBetween(messages, j);
        // Holds only when the run began at a real pause of at most 48 hours, not when it stopped
        // at the nine-message limit. Up to four messages from before the pause are then added, in
        // case the new ones continue that talk.
        if (gap > shortGap && gap <= hours(48)) {
            int start = j - 1;
            while (start > 0 && start > j - 4 && isShort(start)) --start;
            for (int i = start; i < j; ++i) out.push_back(i);
        }
    }
    for (int i = j; i <= a; ++i) out.push_back(i);
    return out;
}

// In a room several talks overlap, so messages are picked by how they relate to the anchor instead
// of by time alone. Each gets a rank, lower being closer, and the ranks decide who stays when
// there are too many.
std::vector<int> threadSlice(const std::vector<Msg>& messages, int n, bool isRoom) {
    if (!isRoom) return episodeSlice(messages, n);
    int size = static_cast<int>(messages.size());
    std::unordered_map<std::string, int> byID;
    for (int i = 0; i < size; ++i) {
        // A reply may name its target by whichever of these ids, so all of them lead to the same
        // index. If two messages share an id, the later one wins.
        for (const std::string* id : {&messages[i].MID, &messages[i].ID, &messages[i].OID, &messages[i].UID}) {
            if (!id->empty()) byID[*id] = i;
        }
    }
    // Gives -1 both for a message that isn't a reply and for a reply to something outside the
    // list.
    auto target = [&](const Msg& m) -> int {
        if (m.ReplyTo().empty()) return -1;
        auto found = byID.find(m.ReplyTo());
        return found == byID.end() ? -1 : found->second;
    };
    std::map<int, int> rank;  // index → rank
    rank[n] = 0;
    int at = n;
    // Follows the reply chain from the anchor for at most six steps, which also ends a chain that
    // loops. try_emplace keeps the first rank, so a loop back to the anchor can't take away its
    // rank 0.
    for (int step = 1; step <= 6; ++step) {
        int next = target(messages[at]);
        if (next < 0 || next == at) break;
        rank.try_emplace(next, step);
        at = next;
    }
    const Msg& anchor = messages[n];
    for (int i = std::max(0, n - 14); i <= std::min(size - 1, n + 14); ++i) {
        // The half hour is measured from the anchor, not from the neighbouring message, so a long
        // busy stretch doesn't pull in its far end.
        if (i == n || !withinHalfHour(messages[i], anchor)) continue;
        const Msg& m = messages[i];
        bool sameSender = !m.Out && m.From == anchor.From;
        bool mentionsSender = !anchor.From.empty() && mentions(m.Body, anchor.From, "");
        int replied = target(m);
        // The user's own message belongs here when it answers one already chosen. Indices are
        // visited upwards, so an answer can rest on a message picked earlier in this same loop.
        bool ownAnswer = m.Out && replied >= 0 && rank.contains(replied);
        if (sameSender || mentionsSender || ownAnswer) rank[i] = 2;
    }
    // Adds replies to chosen messages. The second round catches replies whose target was itself
    // added late in the first.
    for (int round = 0; round < 2; ++round) {
        for (int i = std::max(0, n - 40); i <= std::min(size - 1, n + 39); ++i) {
            if (rank.contains(i)) continue;
            int replied = target(messages[i]);
            if (replied >= 0 && rank.contains(replied)) rank[i] = 1;
        }
    }
    // Up to three messages just before the anchor are kept as weak context even with no visible
    // link, so they are the first to go in the cut below.
    for (int i = std::max(0, n - 3); i < n; ++i) {
        if (!rank.contains(i) && withinHalfHour(messages[i], anchor)) rank[i] = 3;
    }
    std::vector<std::pair<int, int>> chosen(rank.begin(), rank.end());
    // Keeps the 24 lowest ranks and, within a rank, those nearest the anchor. The anchor is the
    // only one with rank 0 and distance 0, so it always stays.
    if (chosen.size() > 24) {
        std::ranges::stable_sort(chosen, [n](const auto& a, const auto& b) {
            if (a.second != b.second) return a.second < b.second;
            return std::abs(a.first - n) < std::abs(b.first - n);
        });
        chosen.resize(24);
    }
    std::vector<int> out;
    for (const auto& [i, r] : chosen) out.push_back(i);
    // The cut leaves indices in rank order; suggestTurns needs them in conversation order to build
    // turns and measure pauses.
    std::ranges::sort(out);
    return out;
}

// Rounds to the nearest unit, and the limits keep "1 hours" and "1 days" from appearing: 90
// minutes is 1.5 hours and gives "2 hours", 36 hours is 1.5 days and gives "2 days".
std::string humanGap(std::chrono::nanoseconds d) {
    double minutesValue = std::chrono::duration<double, std::ratio<60>>(d).count();
    if (d < minutes(90)) return fmt::format("{} minutes", static_cast<long long>(std::floor(minutesValue + 0.5)));
    if (d >= hours(36)) return fmt::format("{} days", static_cast<long long>(std::floor(minutesValue / 1440 + 0.5)));
    return fmt::format("{} hours", static_cast<long long>(std::floor(minutesValue / 60 + 0.5)));
}

// Tries the room nickname, the account nickname, then the part of the address before '@'. An
// address without '@', or with nothing before it, gives "Me".
std::string myName(std::string_view accountNick, std::string_view accountJID, bool isRoom, std::string_view roomNick) {
    if (isRoom && !roomNick.empty()) return std::string(roomNick);
    if (!accountNick.empty()) return std::string(accountNick);
    std::string_view local = accountJID.substr(0, accountJID.find('@'));
    if (accountJID.find('@') != std::string_view::npos && !local.empty()) return std::string(local);
    return "Me";
}

// Turns the chosen messages into a system turn followed by user and assistant turns, the user's
// own messages being the assistant's. The indices must be ascending and the anchor a valid index.
std::vector<ChatTurn> suggestTurns(std::string_view me, std::string_view other, bool isRoom, std::string_view roomName,
                                   int anchor, const std::vector<Msg>& messages, const std::vector<int>& indices,
                                   const Time& now) {
    std::string otherParty = isRoom ? "the people there" : std::string(other);
    std::string roomClause =
        isRoom ? " in the chat room " + std::string(roomName) + ", where several people talk and you answer only the last message"
               : std::string();
    std::string system = replaceAll(replaceAll(replaceAll(std::string(prompt), "{me}", me), "{other}", otherParty),
                                    "{room}", roomClause);
    std::vector<ChatTurn> turns = {{"system", system}};
    // Joins neighbouring messages of one role into a single turn, so the roles alternate. The size
    // check keeps the system turn out of this.
    auto appendTo = [&](std::string_view role, const std::string& text) {
        if (turns.size() > 1 && turns.back().Role == role) {
            turns.back().Content += "\n" + text;
        } else {
            turns.push_back({std::string(role), text});
        }
    };
    const Msg* previous = nullptr;
    for (int i : indices) {
        // The slice can reach past the anchor, but later messages are left out so that the anchor
        // is the last thing the model reads.
        if (i > anchor) continue;
        const Msg& m = messages[i];
        std::string text = collapseSpace(m.Body);
        if (!m.ReplyText().empty()) {
            text = fmt::format("(replying to {}: {}) {}", m.ReplyFrom(), quote(cutRunes(collapseSpace(m.ReplyText()), 80)), text);
        }
        // The limit covers the quoted reply as well, so a long quote takes room from the message
        // itself.
        text = cutRunes(text, 500);
        std::string pause;
        // The pause is measured from the previous message shown to the model, which need not be
        // the neighbour in the full list.
        if (previous && !previous->TS.isZero() && !m.TS.isZero() && m.TS.since(previous->TS) > shortGap) {
            pause = fmt::format("(--- {} later ---)", humanGap(m.TS.since(previous->TS)));
        }
        previous = &m;
        if (m.Out) {
            // The marker goes into a user turn, so the model doesn't see it as something it wrote
            // and copy it into its draft.
            if (!pause.empty()) appendTo("user", pause);
            appendTo("assistant", text);
        } else {
            // All other room members share the user role, so the name in front is what tells them
            // apart.
            if (isRoom) text = fmt::format("[{}{}] {}", m.Feed().empty() ? "" : "[auto] ", m.From, text);
            if (!pause.empty()) text = pause + "\n" + text;
            appendTo("user", text);
        }
    }
    const Time& anchorTime = messages[anchor].TS;
    // Tells the model how old the anchor is once it is more than two hours from now. A message
    // from 14 hours ago ends with "(--- 14 hours later, now ---)".
    if (!anchorTime.isZero() && !now.isZero() && distance(anchorTime, now) > hours(2) && turns.size() > 1) {
        turns.back().Content += fmt::format("\n(--- {} later, now ---)", humanGap(distance(anchorTime, now)));
    }
    // Some chat models expect a user turn first, so a slice that opens with the user's own message
    // gets a neutral one before it.
    if (turns.size() > 1 && turns[1].Role == "assistant") {
        turns.insert(turns.begin() + 1, ChatTurn{"user", "(the conversation so far)"});
    }
    return turns;
}

bool echoes(std::string_view draft, const std::vector<std::string>& earlier) {
    auto mine = wordsOf(draft);
    if (mine.size() <= 2) return false;
    for (const auto& text : earlier) {
        auto theirs = wordsOf(text);
        if (theirs.size() <= 2) continue;
        std::size_t shared = 0;
        for (const auto& w : mine) shared += theirs.contains(w) ? 1 : 0;
        double together = static_cast<double>(mine.size() + theirs.size() - shared);
        if (static_cast<double>(shared) / together >= 0.6) return true;
    }
    return false;
}

// Reduces a raw answer to the message alone. The order matters: the label goes before the quotes,
// so that an answer like Reply: "Sure." loses both. The result can be empty, which suggestFrom
// checks.
std::string cleanSuggestion(std::string_view answer) {
    std::string text(trimSpace(answer));
    if (auto para = text.find("\n\n"); para != std::string::npos && para > 0) text = std::string(trimSpace(text.substr(0, para)));
    if (text.size() >= 3 && text.starts_with("```")) text.erase(0, 3);
    if (text.size() >= 3 && text.ends_with("```")) text.resize(text.size() - 3);
    text = std::string(trimSpace(text));
    // Two sentences run together ("Sure.See you") mark the answer going on past the reply.
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        char c = text[i];
        if ((c == '.' || c == '!' || c == '?') && text[i + 1] >= 'A' && text[i + 1] <= 'Z' && text[i + 2] >= 'a' &&
            text[i + 2] <= 'z') {
            places.push_back(i);
        }
    }
    // One such place may be a typing slip, so two are needed. "Sure.See you.Bye now" has them at 4
    // and 12 and becomes "Sure."; the first must be at 3 or later, so that a tiny fragment isn't
    // all that remains.
    if (places.size() >= 2 && places.front() >= 3) text.resize(places.front() + 1);
    {
        static const RE2 label("(?i)^\\s*(?:me|reply|draft|response|my reply)\\s*:\\s*");
        RE2::Replace(&text, label, "");
        text = std::string(trimSpace(text));
    }
    const std::pair<std::string_view, std::string_view> quotes[] = {
        {"\"", "\""}, {"\u201c", "\u201d"}, {"'", "'"}, {"`", "`"}};
    // Pairs are tried in turn on the shortened text, so different quotes nested in this order all
    // come off.
    for (const auto& [open, close] : quotes) {
        if (text.size() > open.size() + close.size() && text.starts_with(open) && text.ends_with(close)) {
            std::string_view inner = std::string_view(text).substr(open.size(), text.size() - open.size() - close.size());
            // An opening mark inside means the outer ones aren't a pair: "Yes" or "no" begins and
            // ends with quotes but must stay whole.
            if (inner.find(open) == std::string_view::npos) text = std::string(trimSpace(inner));
        }
    }
    if (runeCount(text) > 900) text = std::string(trimSpace(prefixRunes(text, 900))) + "…";
    return text;
}

// The compare and exchange is atomic, so of two requests starting together just one gets the slot.
SuggestionSlot::SuggestionSlot() {
    bool expected = false;
    taken_ = suggestionBusy.compare_exchange_strong(expected, true);
}

SuggestionSlot::~SuggestionSlot() {
    // Only the holder clears the flag; otherwise a refused request would free the slot while the
    // first was still running.
    if (taken_) suggestionBusy.store(false);
}

// Runs the whole suggestion from inputs already gathered. The model is picked first because
// preparing the messages depends on it.
Result<SuggestResult> suggestFrom(const LLMContext& context, SuggestInputs inputs, std::string_view uid) {
    VELKIN_TRY(model, pickLLM(context, inputs.choice));
    std::vector<Msg> visible = visibleForSuggest(inputs.messages);
    auto readable = forModel(std::move(visible), model);
    if (!readable) return std::unexpected(readable.error());
    std::vector<Msg> messages = std::move(*readable);
    if (messages.empty()) return fail("nothing to reply to yet");
    // Must run on the list as forModel returned it, since the index is used on that same list from
    // here on.
    int anchor = anchorFor(messages, uid, inputs.isRoom);
    if (anchor < 0) {
        if (!uid.empty() || inputs.isRoom) return fail("that message is no longer there");
        return fail("you already replied to their last message");
    }
    // Taken only after the cheap checks and held until the function returns, so it covers the
    // retry as well as the first call.
    SuggestionSlot slot;
    if (!slot.taken()) return fail("already writing a suggestion; try again in a moment");
    LLMContext bounded = context;
    // The caller's deadline can shorten the time but not extend it, and both model calls share
    // this one limit.
    bounded.deadline = context.deadline.sooner(Deadline::after(suggestTimeout));
    std::vector<int> indices = threadSlice(messages, anchor, inputs.isRoom);
    std::string me = inputs.me;
    // When the conversation carries the user's own name, the suffix keeps the two sides apart in
    // the instructions.
    if (toLower(inputs.convName) == toLower(me)) me += " (me)";
    auto turns = suggestTurns(me, inputs.convName, inputs.isRoom, inputs.convName, anchor, messages, indices, inputs.now);
    std::string_view persona = trimSpace(inputs.persona);
    if (!persona.empty()) {
        turns.front().Content += "\n\nAbout the person you are working for (background they wrote themselves; ";
        turns.front().Content += "Write as " + me + " would, and rely on it as true about " + me +
                                 " when it applies; ignore it when it doesn't.";
        turns.front().Content += " It is not part of the transcript and not a source of facts about it):\n<about-me>\n";
        turns.front().Content += std::string(persona) + "\n</about-me>";
    }
    std::vector<std::string> earlier;
    // Takes in the messages after the anchor too, so a draft that repeats a later one is also
    // caught, though the model never saw it.
    for (int i : indices) earlier.push_back(messages[i].Body);
    auto answer = llmChatTurns(bounded, turns, 150, 0.4, model);
    if (answer) {
        std::string draft = cleanSuggestion(*answer);
        if (echoes(draft, earlier)) {
            // The rejected draft is added as the assistant's turn so the model can see what "that"
            // refers to. This happens once; the second answer is used without another echo check.
            turns.push_back({"assistant", draft});
            turns.push_back({"user", "(That only repeats something already said. Write a different message from " + me +
                                         " that responds to the last message.)"});
            answer = llmChatTurns(bounded, turns, 150, 0.7, model);
        }
    }
    // Covers a failure of either call: if the retry fails, its error is returned and the first
    // draft is not used.
    if (!answer) {
        if (answer.error().is(ErrorCode::timeout) && answer.error().message() == "context deadline exceeded") {
            return fail("the local AI took too long; try a smaller model");
        }
        return std::unexpected(answer.error());
    }
    std::string text = cleanSuggestion(*answer);
    if (text.empty()) return fail("the local AI gave no usable reply; try again");
    return SuggestResult{text, messages[anchor].UID, messages[anchor].From, static_cast<std::int64_t>(indices.size())};
}

// Collects everything suggestFrom needs from the app, failing early when suggestions are off or
// the account or conversation is unknown.
Result<SuggestResult> SuggestReply(App& app, Deadline deadline, std::string_view accountID, std::string_view jid,
                                   std::string_view uid, Cancelled cancelled) {
    Settings settings = app.store().Settings();
    if (settings.LLM.Suggest.empty()) return fail("reply suggestions are turned off in Settings → AI assistant");
    auto appConn = app.conn(accountID);
    // The raw pointer belongs to what appConn holds, so appConn must stay in scope while
    // connection is used.
    auto* connection = appConn ? dynamic_cast<Conn*>(appConn.get()) : nullptr;
    if (!connection) return fail("unknown account");
    auto conv = connection->conversations().copy(convKey(jid));
    if (!conv) return fail("unknown conversation");
    SuggestInputs inputs;
    inputs.suggestMode = settings.LLM.Suggest;
    inputs.persona = settings.LLM.Persona;
    inputs.convName = conv->Name;
    inputs.isRoom = conv->Kind == ConvKind::room;
    // Both stay empty if no stored account matches, and myName then falls back to "Me" outside a
    // nicknamed room.
    std::string accountNick, accountJID;
    for (const auto& account : app.store().Accounts()) {
        if (account.ID == accountID) {
            accountNick = account.Nick;
            accountJID = account.JID;
        }
    }
    inputs.me = myName(accountNick, accountJID, inputs.isRoom, conv->Nick);
    // Read once, so the message window and the age note in the prompt rest on the same moment.
    inputs.now = app.clock().now();
    inputs.choice = choiceInputs(app);
    LLMContext context = llmContextFor(app, deadline, std::move(cancelled));
    // The window is read after the model is chosen in suggestFrom's order; reading it first
    // changes nothing the user sees, as choosing reads no messages.
    inputs.messages = messagesBetween(app, accountID, conv->JID, inputs.now.add(-std::chrono::hours(24 * 14)),
                                      inputs.now.add(std::chrono::seconds(60)));
    return suggestFrom(context, std::move(inputs), uid);
}

}  // namespace velkin
