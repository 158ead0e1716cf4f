// Reply suggestions: the AI drafts the user's next message in a conversation, from the episode
// around the message to answer (a direct chat) or that message's thread (a room), given as
// alternating turns. Nothing is sent on the user's behalf. At most one draft is written at a
// time in the whole process.
#pragma once
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ai/llm.h"
#include "ai/llm_choice.h"
#include "messages/msg.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/time.h"

namespace velkin {

class App;

struct SuggestResult {
    std::string Text;   // "text"
    std::string UID;    // "uid"
    std::string From;   // "from"
    std::int64_t Context = 0;  // "context"
};
void toJson(JsonWriter& w, const SuggestResult& result);

std::vector<Msg> visibleForSuggest(const std::vector<Msg>& messages);
int anchorFor(const std::vector<Msg>& messages, std::string_view uid, bool isRoom);
std::vector<int> episodeSlice(const std::vector<Msg>& messages, int anchor);
std::vector<int> threadSlice(const std::vector<Msg>& messages, int anchor, bool isRoom);
std::chrono::nanoseconds gapBetween(const std::vector<Msg>& messages, int i);
// "45 minutes", "3 hours", "2 days".
std::string humanGap(std::chrono::nanoseconds d);
// The room nickname, else the account's nick, else the address's local part, else "Me".
std::string myName(std::string_view accountNick, std::string_view accountJID, bool isRoom, std::string_view roomNick);
std::vector<ChatTurn> suggestTurns(std::string_view me, std::string_view other, bool isRoom, std::string_view roomName,
                                   int anchor, const std::vector<Msg>& messages, const std::vector<int>& indices,
                                   const Time& now);
bool echoes(std::string_view draft, const std::vector<std::string>& earlier);
std::string cleanSuggestion(std::string_view answer);

// The one-draft-at-a-time flag of the process: held while alive.
class SuggestionSlot {
public:
    SuggestionSlot();
    ~SuggestionSlot();
    SuggestionSlot(const SuggestionSlot&) = delete;
    SuggestionSlot& operator=(const SuggestionSlot&) = delete;
    bool taken() const { return taken_; }

private:
    bool taken_ = false;
};

inline constexpr std::chrono::seconds suggestTimeout{60};

// What a draft is written from, read under the connection's lock by SuggestReply.
struct SuggestInputs {
    std::string suggestMode;  // Settings.llm.suggest
    std::string persona;
    std::string convName;
    bool isRoom = false;
    std::string me;           // myName
    std::vector<Msg> messages;  // the window, oldest first
    LLMChoiceInputs choice;
    Time now;
};
[[nodiscard]] Result<SuggestResult> suggestFrom(const LLMContext& context, SuggestInputs inputs, std::string_view uid);
[[nodiscard]] Result<SuggestResult> SuggestReply(App& app, Deadline deadline, std::string_view accountID,
                                                 std::string_view jid, std::string_view uid, Cancelled cancelled = {});

}  // namespace velkin
