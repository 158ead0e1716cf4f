// Transcripts for the AI and the summaries and answers made from them: the messages of one
// conversation within a window (those in memory and the saved ones, once each, in time order),
// the one-line-per-message text with the repeats of bots folded, the rule that keeps encrypted
// messages from services that may not read them, and the summary of a window in parts when it
// does not fit one request.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/llm.h"
#include "ai/llm_choice.h"
#include "messages/msg.h"
#include "platform/result.h"
#include "platform/time.h"

namespace velkin {

class App;

// The messages of both lists within [from, to], each once (by UID, else by time, sender
// address and body; the first list wins), sorted by time, stably.
std::vector<Msg> mergeWindow(const std::vector<Msg>& memory, std::vector<Msg> saved, const Time& from,
                             const Time& to);
// The conversation's messages in memory and in the saved history within [from, to]. Never
// fails: what cannot be read contributes nothing.
std::vector<Msg> messagesBetween(App& app, std::string_view accountID, std::string_view jid, const Time& from,
                                 const Time& to);

// The lines kept in one buffer, each ended by a line feed: a long window makes tens of
// thousands of them, and the caller only ever cuts the buffer into chunks.
struct TranscriptLines {
    std::string text;
    std::vector<std::size_t> ends;  // one past each line's feed, in order
    std::size_t count = 0;          // the messages the lines stand for

    bool empty() const { return ends.empty(); }
    std::size_t size() const { return ends.size(); }
    // The i-th line without its feed.
    std::string_view line(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(text).substr(begin, ends[i] - 1 - begin);
    }
};
// "[Mar 7 09:05] [auto] who: body [repeated N times; last Mar 7 09:10]" per line.
TranscriptLines summaryLines(const std::vector<Msg>& messages, bool feedOnly);

inline constexpr std::string_view encryptedChatText =
    "this chat is end-to-end encrypted, and the AI service you chose isn't allowed to read encrypted chats "
    "(Settings → AI assistant)";
// A remote service without permission for encrypted chats sees none of the encrypted messages;
// when that leaves nothing, the encrypted-chat error.
[[nodiscard]] Result<std::vector<Msg>> forModel(std::vector<Msg> messages, const LLMModel& model);

// The system text of summaries, with the user's persona when there is one.
std::string summarySystemText(std::string_view persona);

struct SummaryAnswer {
    std::string text;   // empty: there was nothing to summarise
    std::size_t count = 0;
};
using SummaryProgress = std::function<void(const std::string&)>;

// What a summary reads besides the messages: the settings (for botsNoSummary and the persona)
// and the model choice.
struct SummaryInputs {
    Settings settings;
    LLMChoiceInputs choice;
};

// The summary (or, with a question, the answer) of the messages of one conversation.
[[nodiscard]] Result<SummaryAnswer> summarizeMessages(const LLMContext& context, const SummaryInputs& inputs,
                                                      std::string_view jid, std::vector<Msg> messages,
                                                      std::string_view question, bool feedOnly,
                                                      const SummaryProgress& progress);
[[nodiscard]] Result<SummaryAnswer> summarizeBetweenProgress(App& app, const LLMContext& context,
                                                             std::string_view accountID, std::string_view jid,
                                                             std::string_view question, const Time& from,
                                                             const Time& to, bool feedOnly,
                                                             const SummaryProgress& progress);

inline constexpr std::chrono::seconds summarizeTimeout{90};
inline constexpr std::string_view summaryTooLongText =
    "summary took too long; try a shorter time window or a smaller local model";
// The last `window` up to now, within 90 seconds, or until `cancelled`.
[[nodiscard]] Result<SummaryAnswer> Summarize(App& app, Deadline deadline, std::string_view accountID,
                                              std::string_view jid, std::chrono::minutes window, bool feedOnly,
                                              std::string_view question, Cancelled cancelled = {});
// The deadline's error becomes the summary's own text.
Error summaryError(const Error& error);

}  // namespace velkin
