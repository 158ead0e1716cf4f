/*
 * Renders one outside page at a time in an offscreen window and posts its title, description and
 * picture to the engine. PageRenderer::render runs on the caller's thread, hands the GTK and
 * WebKit work to the UI thread and blocks for the outcome, so calling it on the UI thread would
 * make it wait for itself. The load is awaited through LoadReports, then the extraction script
 * runs, then the snapshot is taken. A failed load or script ends the run without a post, while a
 * failed snapshot still posts the texts with an empty image.
 */
#include "velkin-app/renderer.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>

#include <cairo.h>

#include "platform/encoding.h"
#include "platform/http_client.h"
#include "platform/json_read.h"
#include "platform/log.h"
#include "velkin-app/core/page_scripts.h"
#include "velkin-app/core/shell_messages.h"
#include "velkin-app/core/shell_text.h"

namespace velkin::shell {

namespace {

// The renderer's diagnostic lines are written only while the self test runs.
template <class... Args>
void diagnostic(fmt::format_string<Args...> format, Args&&... args) {
    // Read at each call; a variable that is set but empty counts as off.
    const char* selfTest = std::getenv("VELKIN_APP_SELFTEST");
    if (selfTest && *selfTest) logf(format, std::forward<Args>(args)...);
}

// Load reports: room for two, a report that finds no room is dropped so the UI thread never
// waits on the render task.
struct LoadReports {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<std::optional<std::string>> reports;  // none: loaded; a text: the failure
    void add(std::optional<std::string> report) {
        std::lock_guard lock(mu);
        // One failed load can fill both places: the failure, then the finished event that WebKit
        // still emits after it.
        if (reports.size() >= 2) return;
        reports.push_back(std::move(report));
        changed.notify_all();
    }
};

// The window owns the view as its child, so view is valid only until the window is destroyed. The
// reports are shared because the signal handlers and the waiting render thread each need them.
struct Hidden {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<LoadReports> reports;
};

void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) (*static_cast<std::shared_ptr<LoadReports>*>(data))->add(std::nullopt);
}

gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) {
    (*static_cast<std::shared_ptr<LoadReports>*>(data))->add("did not load");
    // FALSE leaves the error to WebKit's default handling. The finished event that follows is
    // queued behind this report, so render still sees the failure first.
    return FALSE;
}

Hidden makeHidden() {
    Hidden hidden;
    hidden.reports = std::make_shared<LoadReports>();
    // an ephemeral context: outside pages see none of the engine windows' cookies or storage
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    // The view takes its own reference to the context, so the local one can be released right
    // after.
    hidden.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    g_object_unref(context);
    hidden.window = gtk_offscreen_window_new();
    gtk_window_set_title(GTK_WINDOW(hidden.window), "Preview");
    gtk_window_set_resizable(GTK_WINDOW(hidden.window), FALSE);
    // The snapshot covers the visible region, so this size also sets the extent of the picture.
    gtk_widget_set_size_request(GTK_WIDGET(hidden.view), 1000, 560);
    gtk_container_add(GTK_CONTAINER(hidden.window), GTK_WIDGET(hidden.view));
    // A null answer refuses the new window a page asks for, so its scripts cannot open further
    // views.
    g_signal_connect(hidden.view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
        return nullptr;
    }), nullptr);
    g_signal_connect(hidden.view, "permission-request", G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
        webkit_permission_request_deny(request);
        return TRUE;
    }), nullptr);
    // Both handlers share this one holder, but just the load-failed connection carries the notify
    // that deletes it. A notify on both would free it twice.
    auto* holder = new std::shared_ptr<LoadReports>(hidden.reports);
    g_signal_connect_data(hidden.view, "load-changed", G_CALLBACK(loadChanged), holder, nullptr, GConnectFlags{});
    g_signal_connect_data(hidden.view, "load-failed", G_CALLBACK(loadFailed), holder,
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<LoadReports>*>(data); },
                          GConnectFlags{});
    gtk_widget_show_all(hidden.window);
    return hidden;
}

// Cairo delivers the PNG in pieces, so each call appends to the string passed as closure.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The page's picture as PNG bytes, taken on the UI thread.
Result<std::string> capture(WebKitWebView* view) {
    // The promise is shared by the waiting thread and the snapshot callback. The callback runs
    // from the UI loop, so capture must be called from another thread.
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto future = answer->get_future();
    onUiThread([view, answer] {
        webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes over the heap-allocated pointer that was passed as user data, so it is
                // freed on both ways out of the callback.
                std::unique_ptr<std::shared_ptr<std::promise<Result<std::string>>>> promise(
                    static_cast<std::shared_ptr<std::promise<Result<std::string>>>*>(data));
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!surface) {
                    (*promise)->set_value(fail(error ? error->message : "no picture"));
                    if (error) g_error_free(error);
                    return;
                }
                std::string png;
                auto status = cairo_surface_write_to_png_stream(surface, appendBytes, &png);
                cairo_surface_destroy(surface);
                if (status != CAIRO_STATUS_SUCCESS) (*promise)->set_value(fail(cairo_status_to_string(status)));
                else (*promise)->set_value(std::move(png));
            }, new std::shared_ptr<std::promise<Result<std::string>>>(answer));
    });
    // There is no time limit here: the callback has to set the promise on every path, or render
    // would keep its slot.
    return future.get();
}

// A missing key and a value that is not a string both give an empty text.
std::string textOf(const boost::json::object& object, std::string_view key) {
    auto found = object.find(key);
    return found != object.end() && found->value().is_string() ? std::string(found->value().get_string()) : std::string();
}

// For the diagnostic line: ["A", "B"] becomes "[A B]", and a missing or non-array value becomes
// "[]". An item that is not a string adds no text, but its separating space stays.
std::string listOf(const boost::json::object& object, std::string_view key) {
    std::string out = "[";
    if (auto found = object.find(key); found != object.end() && found->value().is_array()) {
        bool first = true;
        for (const auto& item : found->value().get_array()) {
            if (!first) out += ' ';
            first = false;
            if (item.is_string()) out += item.get_string();
        }
    }
    return out + "]";
}

}  // namespace

void PageRenderer::render(const std::string& id, const std::string& address) {
    // Checked before the slot, so an address that is refused does not wait behind a running
    // render.
    if (!renderable(address)) return;
    // A render that cannot get the slot within 30 seconds is given up without a post. The guard
    // below adopts the lock already held, so every later return releases it.
    if (!slot_.try_lock_for(std::chrono::seconds(30))) return;
    std::lock_guard slot(slot_, std::adopt_lock);

    Hidden hidden;
    // Waits for the UI thread, because the lambda writes to the local variable by reference.
    onUiThreadWait([&] { hidden = makeHidden(); });
    if (!hidden.window) {
        diagnostic("render {}: no window", address);
        return;
    }
    // Declared after the slot's guard and so destroyed before it: the window's removal is handed
    // to the UI thread before the next render can start. The lambda copies the pointer, as this
    // object may be gone when it runs.
    struct Destroy {
        GtkWidget* window;
        ~Destroy() {
            onUiThread([w = window] { gtk_widget_destroy(w); });
        }
    } destroy{hidden.window};

    onUiThread([view = hidden.view, address] { webkit_web_view_load_uri(view, address.c_str()); });
    {
        std::unique_lock lock(hidden.reports->mu);
        // The condition is tested before waiting, so a report that arrived before this point is
        // not missed.
        if (!hidden.reports->changed.wait_for(lock, std::chrono::seconds(25), [&] { return !hidden.reports->reports.empty(); })) {
            diagnostic("render {}: took too long to load", address);
            return;
        }
        // An empty optional means the page loaded; a text is the failure. The first report
        // decides.
        if (auto failure = hidden.reports->reports.front()) {
            diagnostic("render {}: {}", address, *failure);
            return;
        }
    }
    auto extracted = evaluateWait(hidden.view, std::string(extractionScript()), ScriptForm::asyncBody, std::chrono::seconds(25));
    if (!extracted) {
        diagnostic("render {}: {}", address, extracted.error().message());
        return;
    }
    // Stays empty when the script's answer is missing or is not an object; the render then goes on
    // with empty texts.
    boost::json::object result;
    if (extracted->json) {
        if (auto value = parseJson(*extracted->json); value && value->is_object()) result = value->get_object();
    }
    std::string title = textOf(result, "title");
    std::string description = textOf(result, "description");
    diagnostic("render {}: heads={} lines={}", address, listOf(result, "heads"), listOf(result, "lines"));

    std::string image;
    if (auto picture = capture(hidden.view)) {
        image = base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(picture->data()), picture->size()));
    } else {
        diagnostic("render {}: picture: {}", address, picture.error().message());
    }
    postToEngine(engine_(), "/api/ui/rendered", renderedBody(id, title, description, image), SendOrigin::no);
}

}  // namespace velkin::shell
