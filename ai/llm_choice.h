// Which AI service and model a request uses: the user's configured services (the `llm` record
// of Settings, keys in the secret store), the legacy local endpoint, or a local server found on
// its usual port. Chat text stays on this computer unless the user allowed a remote service;
// a shared server uses only the services its operator set up.
#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/llm.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "platform/result.h"
#include "platform/time.h"

namespace velkin {

class App;

enum class AIPlace { desktop, sharedServer };

// The address parses and its host is exactly "localhost" or a loopback IP address; a name that
// merely resolves to one is not.
bool isLoopbackEndpoint(std::string_view address);
// "ollama" on port 11434, "openai" otherwise.
std::string kindFor(std::string_view address);

// A shared server reaches an AI service on its own computer only when its operator set it up:
// the two usual local servers (Ollama on 127.0.0.1:11434, LM Studio on :1234, also as
// localhost) and the addresses listed in VELKIN_AI_ENDPOINTS (separated by commas or blanks),
// read once at start. Compared by scheme, host and port.
bool operatorApprovedEndpoint(std::string_view address);
inline constexpr std::string_view notOperatorApprovedText =
    "a shared server only uses the AI services its operator set up";
// Reads the list again (tests; the engine reads it once).
void reloadOperatorEndpoints();

// The model names sorted in byte order; "this kind of service can't list its models" for a kind
// without a list or not in the table.
[[nodiscard]] Result<std::vector<std::string>> listModelNames(const LLMContext& context, const LLMModel& model);
// One model per name: endpoint (no trailing "/"), kind and model, nothing else.
[[nodiscard]] Result<std::vector<LLMModel>> listModelsFor(const LLMContext& context, const LLMModel& model);

// Where DetectLLMs looks: Ollama's port, then LM Studio's.
struct LLMProbe {
    std::string endpoint;
    std::string kind;
};
const std::vector<LLMProbe>& usualLocalServers();
inline constexpr std::chrono::seconds detectTimeout{2};
// The models of the local servers that answer, each server's sorted, within 2 s for all.
std::vector<LLMModel> DetectLLMs(const std::vector<LLMProbe>& probes = usualLocalServers());

// A conversation through the model's service, reasoning blocks removed and trimmed; an empty
// answer is an error.
[[nodiscard]] Result<std::string> llmChatTurns(const LLMContext& context, const std::vector<ChatTurn>& turns,
                                               int maxTokens, double temperature, const LLMModel& model);
[[nodiscard]] Result<std::string> llmChatOpts(const LLMContext& context, std::string_view system, std::string_view user,
                                              int maxTokens, double temperature, const LLMModel& model);
// "(?s)<think>.*?</think>" removed, then white space trimmed.
std::string withoutReasoning(std::string_view text);

// What choosing a model reads; the App lends its settings, secrets and mode.
struct LLMChoiceInputs {
    LLMSettings settings;
    Secrets* secrets = nullptr;
    AIPlace place = AIPlace::desktop;
    std::vector<LLMProbe> probes = usualLocalServers();
};
LLMChoiceInputs choiceInputs(App& app);
// The redirect rule of the App's requests: none on a shared server.
LLMContext llmContextFor(const App& app, Deadline deadline, Cancelled cancelled = {});

[[nodiscard]] Result<LLMModel> pickLLM(const LLMContext& context, const LLMChoiceInputs& inputs);
[[nodiscard]] Result<LLMModel> pickLLM(App& app, const LLMContext& context);
[[nodiscard]] Result<LLMModel> modelFor(const LLMContext& context, const LLMProvider& provider, Secrets& secrets,
                                        AIPlace place);
[[nodiscard]] Result<LLMModel> pickLocalLLM(const LLMContext& context, const LLMSettings& settings, AIPlace place,
                                            const std::vector<LLMProbe>& probes = usualLocalServers());

// The process-wide warm-up record: at most one warm-up every 20 minutes for every App together.
class WarmUpRecord {
public:
    static constexpr std::chrono::minutes interval{20};
    // True (and the time recorded, before the attempt, so a failed one counts) when the last
    // warm-up is at least 20 minutes old or there was none.
    bool claim(const Time& now);

private:
    std::mutex mu_;
    std::optional<Time> last_;
};
WarmUpRecord& processWarmUp();

// Loads the chosen local model ahead of use ("Say OK.", 4 tokens, 90 s); a remote model is not
// warmed. Returns at once when the process warmed a model less than 20 minutes ago.
[[nodiscard]] Result<void> WarmLLM(App& app, WarmUpRecord& record = processWarmUp());
[[nodiscard]] Result<void> warmWith(const LLMChoiceInputs& inputs, const LLMContext& context, const Time& now,
                                    WarmUpRecord& record);

}  // namespace velkin
