// The windows that show the engine's pages, and the guards each of them gets: navigation stays
// on the engine's origin (anything else goes to the system opener), windows a page opens, the
// reload after the web process died, and the focus check of a page that may hang.
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>
#include <spawn.h>

#include "platform/files.h"
#include "platform/log.h"
#include "velkin-app/core/engine_search.h"
#include "velkin-app/core/page_scripts.h"
#include "velkin-app/core/shell_text.h"
#include "velkin-app/shell_app.h"

// POSIX leaves the declaration of environ to the program; openOutside passes it to posix_spawnp so
// that the opener inherits this process's environment.
extern char** environ;

namespace velkin::shell {

// A function-local static is built on the first call, and C++ makes that construction thread-safe,
// so no separate setup call is needed before threads use it.
Shell& shell() {
    static Shell state;
    return state;
}

// The copy is made under the lock, so a caller can go on using it after another thread has called
// setEngine.
EngineAccess Shell::engine() const {
    std::lock_guard lock(engineMu_);
    return engine_;
}

void Shell::setEngine(EngineAccess access) {
    std::lock_guard lock(engineMu_);
    engine_ = std::move(access);
}

namespace {

// ---- window state: position, size and maximised state per key, in one small file

struct WindowState {
    int x = 0, y = 0, width = 0, height = 0;
    bool maximized = false;
};

// Without a data folder the path is empty: the load then opens nothing and saveWindowStates
// returns before writing.
std::filesystem::path stateFile() {
    auto folder = dataFolder();
    return folder ? *folder / "shell-windows.txt" : std::filesystem::path();
}

// The file is read once, on the first call; after that the map in memory counts and the file is
// only written. Loading stops at the first record that does not parse and keeps the ones before
// it. Fields are split at white space, so a key must not contain any.
std::map<std::string, WindowState>& windowStates() {
    static std::map<std::string, WindowState> states = [] {
        std::map<std::string, WindowState> loaded;
        std::ifstream in(stateFile());
        std::string key;
        WindowState s;
        while (in >> key >> s.x >> s.y >> s.width >> s.height >> s.maximized) loaded[key] = s;
        return loaded;
    }();
    return states;
}

// Writes the whole map each time, one line per key: key, x, y, width, height, then 0 or 1 for
// maximised, in the order windowStates reads them. Failures are ignored and cost only the
// remembered geometry.
void saveWindowStates() {
    auto path = stateFile();
    if (path.empty()) return;
    std::ostringstream out;
    for (const auto& [key, s] : windowStates())
        out << key << ' ' << s.x << ' ' << s.y << ' ' << s.width << ' ' << s.height << ' ' << s.maximized << '\n';
    (void)makeDirs(path.parent_path());
    (void)replaceFile(path, out.str());
}

gboolean rememberState(GtkWidget* widget, GdkEvent*, gpointer key) {
    auto& state = windowStates()[static_cast<const char*>(key)];
    auto* window = GTK_WINDOW(widget);
    state.maximized = gtk_window_is_maximized(window);
    // While maximised, only the flag changes, so the normal geometry survives: a 900 × 700 window
    // that is maximised is stored as 900 × 700 with the flag set, and gets that size back when it
    // is restored.
    if (!state.maximized) {
        gtk_window_get_position(window, &state.x, &state.y);
        gtk_window_get_size(window, &state.width, &state.height);
    }
    // FALSE lets GTK's own handling of the event go on.
    return FALSE;
}

void saveOnHide(GtkWidget*, gpointer) { saveWindowStates(); }

// ---- the page guards

struct PageGuard {
    // True from the moment checkOnFocus asks its question until the answer or the timeout arrives.
    std::atomic<bool> checking{false};
};

// The extra reference keeps the view alive for the 300 ms even if its window is destroyed
// meanwhile; the callback drops it after the reload, and G_SOURCE_REMOVE makes the timer fire only
// once.
void reloadSoon(WebKitWebView* view) {
    g_object_ref(view);
    g_timeout_add(300, [](gpointer data) -> gboolean {
        auto* v = WEBKIT_WEB_VIEW(data);
        webkit_web_view_reload(v);
        g_object_unref(v);
        return G_SOURCE_REMOVE;
    }, view);
}

// Also the second half of checkOnFocus: ending the process there emits the signal that leads here,
// and the reload follows from this place.
void processEnded(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    const char* text = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded memory limit"
                                                                            : "terminated by the application";
    logf("the page's process ended ({}): loading it again", text);
    reloadSoon(view);
}

// A page that does not answer within 8 s gets its web process ended, which reloads it: a plain
// reload never reaches a script that does not return.
gboolean checkOnFocus(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = WEBKIT_WEB_VIEW(data);
    auto* guard = static_cast<PageGuard*>(g_object_get_data(G_OBJECT(view), "velkin-guard"));
    bool idle = false;
    // The exchange succeeds only from false to true, so further focus events while a question is
    // open return here instead of asking again.
    if (!guard || !guard->checking.compare_exchange_strong(idle, true)) return FALSE;
    evaluate(view, "document.readyState", ScriptForm::expression, std::chrono::seconds(8),
             [view, guard](Result<PageValue> answer) {
                 // Cleared before the answer is looked at, so the next focus can ask again
                 // whatever the outcome.
                 guard->checking = false;
                 // An error whose message contains "Eval requires" is treated like an answer: the
                 // web process keeps running.
                 if (answer || answer.error().message().find("Eval requires") != std::string::npos) return;
                 logf("the page did not answer on return ({}): loading it again", answer.error().message());
                 webkit_web_view_terminate_web_process(view);
             });
    return FALSE;
}

// Declared ahead because keepToVelkin connects it before its definition.
GtkWidget* openedWindow(WebKitWebView* view, WebKitNavigationAction* action, gpointer);

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // The cast below holds only for these two types; a response decision is another class and is
    // left to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string address = uri ? uri : "";
    // The engine's base is read anew for each decision, so a change through setEngine counts from
    // the next navigation. FALSE leaves the decision to WebKit, TRUE says it was made here.
    if (sameOrigin(address, shell().engine().base) || address == "about:blank") return FALSE;
    webkit_policy_decision_ignore(decision);
    openOutside(address);
    return TRUE;
}

void keepAlive(WebKitWebView* view, GtkWidget* window) {
    auto* guard = new PageGuard;
    // The view owns the guard: GObject runs the deleter when the view is finalised.
    g_object_set_data_full(G_OBJECT(view), "velkin-guard", guard, [](gpointer p) { delete static_cast<PageGuard*>(p); });
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(processEnded), nullptr);
    // The signal is the window's, but the check needs the view, so the view travels as user data.
    g_signal_connect(window, "focus-in-event", G_CALLBACK(checkOnFocus), view);
}

void keepToVelkin(WebKitWebView* view, GtkWidget* window) {
    keepAlive(view, window);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(openedWindow), nullptr);
}

// A window a page asked for: one of the engine's own addresses opens in a 760 × 720 window
// with no saved state; any other goes to the system opener.
GtkWidget* openedWindow(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string address = uri ? uri : "";
    // With no address at all, neither a window nor the opener is used. Returning nullptr tells
    // WebKit that no view was created.
    if (!sameOrigin(address, shell().engine().base)) {
        if (!address.empty()) openOutside(address);
        return nullptr;
    }
    WebKitWebView* opened = nullptr;
    // The address stays empty because WebKit itself loads the requested page into the returned
    // view, and relatedTo is set because WebKit requires that view to be related to the one that
    // asked. Going through makePageWindow gives the new window the same guards.
    GtkWidget* window = makePageWindow({.title = "Velkin", .address = "", .width = 760, .height = 720, .minWidth = 400,
                                        .minHeight = 300, .background = false, .stateKey = "", .relatedTo = view},
                                       &opened);
    // The window stays hidden until WebKit reports the view ready. The unary plus turns the lambda
    // into the plain function pointer that G_CALLBACK can cast.
    g_signal_connect(opened, "ready-to-show", G_CALLBACK(+[](WebKitWebView*, gpointer w) {
        gtk_widget_show_all(GTK_WIDGET(w));
    }), window);
    return GTK_WIDGET(opened);
}

bool prefersDark() {
    // g_object_get writes a gboolean, which is an int, so the variable must not be a bool. Without
    // default settings the answer stays light.
    gboolean dark = FALSE;
    if (auto* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
}

}  // namespace

// Returns the window without showing it; that is left to the caller.
GtkWidget* makePageWindow(const WindowOptions& options, WebKitWebView** viewOut) {
    GtkWidget* window = gtk_application_window_new(shell().application);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    GdkGeometry geometry{};
    geometry.min_width = options.minWidth;
    geometry.min_height = options.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (!options.stateKey.empty()) {
        auto found = windowStates().find(options.stateKey);
        // A width of 0 means no normal size was ever recorded, as when the window was maximised at
        // each event; such an entry is passed over, its maximised flag included.
        if (found != windowStates().end() && found->second.width > 0) {
            gtk_window_move(GTK_WINDOW(window), found->second.x, found->second.y);
            gtk_window_set_default_size(GTK_WINDOW(window), found->second.width, found->second.height);
            if (found->second.maximized) gtk_window_maximize(GTK_WINDOW(window));
        }
        // The handlers receive this pointer for as long as the window lives, longer than options
        // may, so the window gets its own copy and frees it.
        char* key = g_strdup(options.stateKey.c_str());
        g_object_set_data_full(G_OBJECT(window), "velkin-state-key", key, g_free);
        g_signal_connect(window, "configure-event", G_CALLBACK(rememberState), key);
        g_signal_connect(window, "window-state-event", G_CALLBACK(rememberState), key);
        g_signal_connect(window, "hide", G_CALLBACK(saveOnHide), nullptr);
        g_signal_connect(window, "destroy", G_CALLBACK(saveOnHide), nullptr);
    }
    WebKitWebView* view = options.relatedTo ? WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(options.relatedTo))
                                            : WEBKIT_WEB_VIEW(webkit_web_view_new());
    auto* settings = webkit_web_view_get_settings(view);
    // Lets scripts call window.open without a click; such requests still pass through
    // openedWindow.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (options.background) {
        GdkRGBA colour{};
        gdk_rgba_parse(&colour, prefersDark() ? "#09090b" : "#f4f4f5");
        webkit_web_view_set_background_color(view, &colour);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // A plain pointer without a destroy function: the container holds the view, and pageOf only
    // reads this entry.
    g_object_set_data(G_OBJECT(window), "velkin-view", view);
    // The guards are connected before the load below, so that the first navigation already passes
    // decidePolicy.
    keepToVelkin(view, window);
    if (!options.address.empty()) webkit_web_view_load_uri(view, options.address.c_str());
    if (viewOut) *viewOut = view;
    return window;
}

WebKitWebView* pageOf(GtkWidget* window) {
    return window ? static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(window), "velkin-view")) : nullptr;
}

// GTK may be used only from the UI thread. The window pointer is read inside the task, so a quit
// that comes first is seen as null.
void showMain() {
    onUiThread([] {
        auto* window = shell().mainWindow;
        if (!window) return;
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
    });
}

void quitApplication() {
    auto& s = shell();
    // Set before the windows go, so code that runs during their destruction can already see it.
    s.quitting = true;
    // Destroying a window takes it off the application's own list, so the loop walks a copy;
    // g_list_free then frees the nodes only.
    GList* windows = g_list_copy(gtk_application_get_windows(s.application));
    for (GList* w = windows; w; w = w->next) gtk_widget_destroy(GTK_WIDGET(w->data));
    g_list_free(windows);
    // Cleared so that showMain, runInWindow and requestAttention find null instead of a destroyed
    // window.
    s.mainWindow = nullptr;
    s.mainView = nullptr;
    g_application_quit(G_APPLICATION(s.application));
}

void runInWindow(GtkWidget* window, const std::string& call) {
    // A null window stands for the main one; if that is gone too, pageOf gives null and nothing
    // runs.
    if (!window) window = shell().mainWindow;
    auto* view = pageOf(window);
    if (!view) return;
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    evaluate(view, menuScript(call), ScriptForm::expression, std::chrono::milliseconds(0), [](Result<PageValue>) {});
}

void runInMain(const std::string& call) { runInWindow(shell().mainWindow, call); }

// A count of 3 stores "3" and announces 3 as visible; 0 or a negative count stores an empty text
// and announces 0 as hidden. Without a session bus the text is still stored.
void setBadge(int count) {
    {
        std::lock_guard lock(shell().badgeMu);
        shell().badge = count > 0 ? std::to_string(count) : "";
    }
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(shell().application));
    if (!bus) return;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count > 0 ? count : 0));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    std::string appUri = std::string("application://") + VELKIN_APPLICATION_ID + ".desktop";
    // The null destination makes this a broadcast. g_variant_new consumes the builder, so it needs
    // no clearing here.
    g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/velkin",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", appUri.c_str(), &properties), nullptr);
}

void requestAttention() {
    onUiThread([] {
        if (auto* window = shell().mainWindow) gtk_window_set_urgency_hint(GTK_WINDOW(window), TRUE);
    });
}

void openOutside(const std::string& address) {
    if (!openerAllows(address)) {
        logf("not opening {}: only web, mail and chat addresses go to the system opener", address);
        return;
    }
    // waitpid blocks until xdg-open exits, so it runs on a thread of its own, and it reaps the
    // child, which would otherwise stay a zombie. The address is captured by value because the
    // caller returns at once.
    std::thread([address] {
        const char* program = "xdg-open";
        std::string copy = address;
        // The address is one argument and no shell is involved, so characters such as '&' reach
        // xdg-open unchanged. argv wants writable strings, hence the local copy.
        char* argv[] = {const_cast<char*>(program), copy.data(), nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            logf("open {}: xdg-open could not be started", address);
            return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
}

}  // namespace velkin::shell
