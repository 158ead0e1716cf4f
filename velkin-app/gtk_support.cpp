#include "velkin-app/gtk_support.h"

#include <future>
#include <memory>
#include <thread>

#include "platform/http_client.h"

namespace velkin::shell {

namespace {

std::thread::id uiThreadId = std::this_thread::get_id();  // the program's main thread

gboolean runQueued(gpointer data) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    (*fn)();
    return G_SOURCE_REMOVE;
}

struct EvalCall {
    EvalDone done;
    GCancellable* cancellable = nullptr;
    guint timer = 0;
    bool timedOut = false;
    bool delivered = false;  // the answer went out (the deadline does not wait for the page)
    WebKitWebView* view = nullptr;
};

using FinishScript = JSCValue* (*)(WebKitWebView*, GAsyncResult*, GError**);

// Both evaluation forms answer the same way; only the finishing call differs.
template <FinishScript finish>
void finishEval(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
    if (call->timer) g_source_remove(call->timer);
    GError* error = nullptr;
    auto* view = WEBKIT_WEB_VIEW(source);
    JSCValue* answer = finish(view, result, &error);
    Result<PageValue> out;
    if (error) {
        out = fail(call->timedOut ? std::string("context deadline exceeded") : std::string(error->message));
        g_error_free(error);
    } else {
        PageValue page;
        if (answer && !jsc_value_is_undefined(answer)) {
            char* json = jsc_value_to_json(answer, 0);
            page.json = json ? json : "null";
            g_free(json);
        }
        out = std::move(page);
    }
    if (answer) g_object_unref(answer);
    g_object_unref(call->cancellable);
    g_object_unref(view);
    if (!call->delivered) call->done(std::move(out));
}

gboolean cancelEval(gpointer data) {
    auto* call = static_cast<EvalCall*>(data);
    call->timer = 0;
    call->timedOut = true;
    // A page stuck in a script may never answer, not even the cancellation: the deadline's
    // failure goes out now, and the late answer (if any) only frees the call. The answer may
    // come within done() or the cancellation itself, so the call is not touched after either.
    call->delivered = true;
    GCancellable* cancellable = G_CANCELLABLE(g_object_ref(call->cancellable));
    EvalDone done = std::move(call->done);
    done(fail("context deadline exceeded"));
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    return G_SOURCE_REMOVE;
}

}  // namespace

bool isUiThread() { return std::this_thread::get_id() == uiThreadId; }

void onUiThread(std::function<void()> fn) {
    // Always queued: g_main_context_invoke would run fn on the calling thread whenever the UI
    // thread happens to be between two loop iterations, and GTK is not to be touched there.
    g_idle_add_full(G_PRIORITY_DEFAULT, runQueued, new std::function<void()>(std::move(fn)), nullptr);
}

void onUiThreadWait(const std::function<void()>& fn) {
    if (isUiThread()) {
        fn();
        return;
    }
    auto finished = std::make_shared<std::promise<void>>();
    auto future = finished->get_future();
    onUiThread([&fn, finished] {
        fn();
        finished->set_value();
    });
    future.wait();
}

void evaluate(WebKitWebView* view, const std::string& script, ScriptForm form, std::chrono::milliseconds deadline,
              EvalDone done) {
    auto* call = new EvalCall{.done = std::move(done), .cancellable = g_cancellable_new(), .view = view};
    g_object_ref(view);
    if (deadline.count() > 0) call->timer = g_timeout_add(static_cast<guint>(deadline.count()), cancelEval, call);
    if (form == ScriptForm::expression)
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, call->cancellable,
                                            finishEval<webkit_web_view_evaluate_javascript_finish>, call);
    else
        webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                       call->cancellable, finishEval<webkit_web_view_call_async_javascript_function_finish>, call);
}

Result<PageValue> evaluateWait(WebKitWebView* view, const std::string& script, ScriptForm form,
                               std::chrono::milliseconds deadline) {
    auto answer = std::make_shared<std::promise<Result<PageValue>>>();
    auto future = answer->get_future();
    onUiThread([view, script, form, deadline, answer] {
        evaluate(view, script, form, deadline, [answer](Result<PageValue> value) { answer->set_value(std::move(value)); });
    });
    return future.get();
}

std::string EngineAccess::authorization() const { return "Bearer " + token; }

std::string EngineAccess::launchAddress(std::string_view extraQuery) const {
    std::string address = base + "/";
    if (!token.empty()) address += "?token=" + token;
    if (!extraQuery.empty()) address += (token.empty() ? "?" : "&") + std::string(extraQuery);
    return address;
}

void postToEngine(const EngineAccess& engine, std::string_view path, std::string body, SendOrigin origin) {
    HttpClientRequest request;
    request.method = "POST";
    request.url = engine.base + std::string(path);
    request.headers.set("Content-Type", "application/json");
    if (origin == SendOrigin::yes) request.headers.set("Origin", engine.base);
    if (!engine.token.empty()) request.headers.set("Authorization", engine.authorization());
    request.body = std::move(body);
    request.totalTimeout = std::chrono::seconds(30);
    (void)httpExchange(request, {});
}

}  // namespace velkin::shell
