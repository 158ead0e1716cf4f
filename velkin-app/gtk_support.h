// What every part of the Velkin program shares: running work on the window kit's UI thread
// (from any thread, waiting or not), script evaluation in a page with an optional deadline,
// and the engine-facing HTTP posts that carry the launch token.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "platform/result.h"

namespace velkin::shell {

// Queues fn on the UI thread and returns at once.
void onUiThread(std::function<void()> fn);
// Runs fn on the UI thread and waits for it (runs it directly when already there).
void onUiThreadWait(const std::function<void()>& fn);
bool isUiThread();

// A page's answer to a script: its JSON text, or none for undefined.
struct PageValue {
    std::optional<std::string> json;
};
enum class ScriptForm { expression, asyncBody };
using EvalDone = std::function<void(Result<PageValue>)>;

// Evaluates on the UI thread (call it there); deadline 0 waits as long as it takes. The view is
// kept alive until the answer.
void evaluate(WebKitWebView* view, const std::string& script, ScriptForm form, std::chrono::milliseconds deadline,
              EvalDone done);
// The same from any other thread, waiting for the answer.
Result<PageValue> evaluateWait(WebKitWebView* view, const std::string& script, ScriptForm form,
                               std::chrono::milliseconds deadline);

// The engine as the shell's own requests reach it.
struct EngineAccess {
    std::string base;   // "http://127.0.0.1:PORT"
    std::string token;  // the launch token; "" when the engine has none
    std::string authorization() const;  // "Bearer TOKEN", the header value that opens the engine
    std::string launchAddress(std::string_view extraQuery = {}) const;  // base/?token=…[&extra]
};

enum class SendOrigin { no, yes };
// POST base+path with a JSON body, the token and (when asked) Origin: base. The answer and any
// failure are ignored.
void postToEngine(const EngineAccess& engine, std::string_view path, std::string body, SendOrigin origin);

}  // namespace velkin::shell
