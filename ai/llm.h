// The wire layer of the AI assistant: the five kinds of AI service the engine speaks to (their
// list and chat operations), the one request function every request goes through (llmDo) and
// the reading of error answers (apiMessage). Every request is one plain HTTP exchange with a
// JSON body and a JSON answer; nothing is streamed. Which service to use and what to ask is
// decided by the callers.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/net.h"
#include "platform/result.h"

namespace velkin {

// The resolved service and model of one AI request.
struct LLMModel {
    std::string Endpoint{};   // "endpoint": the service's base address
    std::string Kind{};       // "kind": a key of llmProtocols
    std::string Model{};      // "model": the model name, for Azure the deployment name
    std::string Key{};        // never in JSON; empty when there is none
    bool Remote = false;    // never in JSON: the endpoint is not on this computer
    bool AllowEncrypted = false;  // never in JSON: may read messages that arrived encrypted
    std::string Label{};      // never in JSON: the service's name as the user knows it
    bool operator==(const LLMModel&) const = default;
};

// endpoint, kind, model: the key and the flags never leave the engine.
void toJson(JsonWriter& w, const LLMModel& model);

struct ChatTurn {
    std::string Role;     // "system", "user" or "assistant"
    std::string Content;
    bool operator==(const ChatTurn&) const = default;
};

struct LLMHeader {
    std::string name;
    std::string value;
};

// Where a redirect may lead. A service's key must reach only the address the user configured,
// so by default a redirect is followed only while scheme, host and port stay the same; a shared
// server follows none at all.
enum class LLMRedirects { sameOrigin, none };

// The caller's bounds on one piece of AI work: its deadline (every request of the work ends by
// it) and the redirect rule.
// Asked while a request runs; true ends it (a browser that asked for it has gone).
using Cancelled = std::function<bool()>;

struct LLMContext {
    Deadline deadline = Deadline::never();
    LLMRedirects redirects = LLMRedirects::sameOrigin;
    Cancelled cancelled{};  // none: only the deadline ends it
    bool ended() const { return deadline.passed() || (cancelled && cancelled()); }
    // "context canceled" (ErrorCode::canceled) once cancelled, else "context deadline exceeded"
    // (ErrorCode::timeout): callers tell their own deadline by it.
    Error error() const;
};

// What llmDo got: on a non-200 status the body and the status come with the error, so that a
// caller can read them.
struct LLMAnswer {
    std::string body;
    int status = 0;
    std::optional<Error> error;
};

inline constexpr std::chrono::seconds llmRequestTimeout{60};
inline constexpr std::size_t llmAnswerLimit = 4 * 1024 * 1024;

// One request to an AI service. `body` is a finished JSON text (sent with Content-Type
// application/json); headers with an empty value are not sent, so there is no Authorization
// without a key. Every error text has the model's key replaced by "…".
[[nodiscard]] LLMAnswer llmDo(const LLMContext& context, std::string_view method, const std::string& url,
                              const std::optional<std::string>& body, const LLMModel& model,
                              const std::vector<LLMHeader>& headers);

// A short text for an error message from an error answer's body: error.message, a text error,
// the top-level message, or the trimmed body; cut to 200 characters and "…".
std::string apiMessage(std::string_view body);

// The text with every occurrence of key replaced by "…" (unchanged for an empty key).
std::string maskKey(std::string text, std::string_view key);

// One row of the table of service kinds.
struct LLMProtocol {
    std::string_view label;
    bool needsKey = false;
    // The model names in the order of the service's answer; none for a kind without a list.
    Result<std::vector<std::string>> (*list)(const LLMContext&, const LLMModel&) = nullptr;
    // The answer text as the service gave it.
    Result<std::string> (*chat)(const LLMContext&, const LLMModel&, const std::vector<ChatTurn>& turns,
                                double temperature, int maxTokens) = nullptr;
};

// The row of a kind (compared exactly), or nullptr.
const LLMProtocol* llmProtocol(std::string_view kind);
// The kinds in table order: ollama, openai, azure, anthropic, gemini.
const std::vector<std::string_view>& llmKindNames();

// The text escaped as one URL path segment ("/", "?", "#" and blanks included).
std::string escapePathSegment(std::string_view text);

}  // namespace velkin
