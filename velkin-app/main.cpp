// Velkin, the desktop application: starts and supervises the engine, shows its pages in native
// windows, and adds the menu, tray, dock badge, notifications and the contacts window.
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <csignal>

#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/log.h"
#include "velkin-app/core/engine_process.h"
#include "velkin-app/core/engine_search.h"
#include "velkin-app/core/event_watcher.h"
#include "velkin-app/core/line_reader.h"
#include "velkin-app/core/shell_text.h"
#include "velkin-app/dock_window.h"
#include "velkin-app/menu.h"
#include "velkin-app/notifications.h"
#include "velkin-app/renderer.h"
#include "velkin-app/self_test.h"
#include "velkin-app/shell_app.h"

namespace velkin::shell {
namespace {

bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// ---- the engine's log passes through; its announcement of the launch address gives the token

std::mutex tokenMu;
std::condition_variable tokenSeen;
std::string announcedToken;  // guarded by tokenMu
bool tokenTaken = false;     // guarded by tokenMu: the first engine's token is in use

void renewToken(const std::string& token);

void relayLog(int fd) {
    readLines(fd, [](std::string_view line) {
        std::string out(line);
        out += '\n';
        (void)!::write(STDERR_FILENO, out.data(), out.size());
        constexpr std::string_view announcement = "open Velkin at ";
        if (auto at = line.find(announcement); at != std::string_view::npos) {
            auto address = line.substr(at + announcement.size());
            if (auto token = address.find("?token="); token != std::string_view::npos) {
                std::string announced(address.substr(token + 7));
                bool restarted = false;
                {
                    std::lock_guard lock(tokenMu);
                    announcedToken = announced;
                    restarted = tokenTaken;
                    tokenSeen.notify_all();
                }
                // an engine started after the first one (a restart) may bring a new token
                if (restarted) onUiThread([announced] { renewToken(announced); });
            }
        }
        return LineReader::Step::more;
    });
}

// The token of the running engine: the one its log announced, else the data folder's file.
std::string launchToken() {
    {
        std::unique_lock lock(tokenMu);
        bool announced = tokenSeen.wait_for(lock, std::chrono::seconds(3), [] { return !announcedToken.empty(); });
        tokenTaken = true;
        if (announced) return announcedToken;
    }
    auto folder = dataFolder();
    if (!folder) return {};
    auto token = readFile(*folder / "launch-token", 4096);
    if (!token) return {};
    std::string text = *token;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::unique_ptr<EngineServer> server;
std::unique_ptr<PageRenderer> renderer;

// ---- the main window's handlers

void titleChanged(WebKitWebView* view, GParamSpec*, gpointer) {
    const char* title = webkit_web_view_get_title(view);
    int count = unread(title ? title : "");
    setBadge(count);
    auto& s = shell();
    if (count > s.lastUnread && s.mainWindow && !gtk_window_is_active(GTK_WINDOW(s.mainWindow)))
        gtk_window_set_urgency_hint(GTK_WINDOW(s.mainWindow), TRUE);
    s.lastUnread = count;
}

gboolean focusGained(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
    return FALSE;
}

void showInFileManager(const std::string& uri) {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(shell().application));
    if (!bus) return;
    const char* uris[] = {uri.c_str(), nullptr};
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // a failed download ends with "finished" too: it shows nothing, the log says why
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer) {
        g_object_set_data(G_OBJECT(d), "velkin-failed", GINT_TO_POINTER(1));
        const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(d));
        logf("download failed: {}: {}", uri ? uri : "", error ? error->message : "");
    }), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
        if (g_object_get_data(G_OBJECT(d), "velkin-failed")) return;
        if (const char* destination = webkit_download_get_destination(d)) showInFileManager(destination);
    }), nullptr);
}

gboolean mainCloseRequested(GtkWidget* window, GdkEvent*, gpointer) {
    if (shell().quitting) return FALSE;
    gtk_widget_hide(window);
    return TRUE;
}

// A restarted engine that announced another token than the one in use (its launch-token file
// was replaced or removed): the shell's requests and event watcher take the new token, and the
// main and contacts windows load their pages again through the new launch address, which gives
// it to their pages too. The same token needs nothing: the pages reconnect by themselves.
void renewToken(const std::string& token) {
    auto& s = shell();
    auto engine = s.engine();
    if (token.empty() || token == engine.token) return;
    engine.token = token;
    s.setEngine(engine);
    logf("velkin restarted with a new launch token: loading the windows again");
    if (s.mainView) webkit_web_view_load_uri(s.mainView, engine.launchAddress().c_str());
    if (auto* contacts = dockWindow().window()) {
        if (auto* view = pageOf(contacts)) webkit_web_view_load_uri(view, engine.launchAddress("dock=1").c_str());
    }
}

// ---- the tray

void makeTray() {
    // The picture lies beside the program. The indicator's own icon-path property reads past the
    // end of the theme's search path here, so the folder joins the default theme instead.
    std::error_code ec;
    auto iconFolder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "icons";
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), iconFolder.c_str());
    AppIndicator* indicator = app_indicator_new("velkin", "velkin-tray-symbolic", APP_INDICATOR_CATEGORY_COMMUNICATIONS);
    if (!indicator) {
        logf("menu bar icon: {}", "the indicator could not be made");
        return;
    }
    // the tooltip ("Velkin"): the indicator has no tooltip of its own, its title serves as one
    app_indicator_set_title(indicator, "Velkin");
    GtkWidget* menu = gtk_menu_new();
    auto item = [menu](const char* label, void (*run)()) {
        GtkWidget* entry = gtk_menu_item_new_with_label(label);
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
            reinterpret_cast<void (*)()>(fn)();
        }), reinterpret_cast<gpointer>(run));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    };
    item("Show Velkin", [] { showMain(); });
    item("Check for Updates…", [] { runInMain("a.openAbout();a.checkUpdate()"); });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    item("Quit", [] { quitApplication(); });
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(shell().application));
    GVariant* owner = bus ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "NameHasOwner",
                                                        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr)
                          : nullptr;
    gboolean watched = FALSE;
    if (owner) {
        g_variant_get(owner, "(b)", &watched);
        g_variant_unref(owner);
    }
    if (!watched) logf("menu bar icon: {}", "no status notifier host on the session bus");
}

// ---- the ready steps

void startWatcher() {
    std::thread([] {
        // each connection carries the token of the engine that runs then
        auto headers = [] {
            Headers token;
            if (auto engine = shell().engine(); !engine.token.empty()) token.set("Authorization", engine.authorization());
            return token;
        };
        EventReactions reactions{
            .uiOpen = [] { showMain(); },
            .dock = [](bool on) { dockWindow().set(on); },
            .uiReady = [] { dockWindow().ready(); },
            .uiFocus = [](const std::string& which) {
                if (which == "contacts" && dockWindow().focus()) return;
                showMain();
            },
            .render = [](const std::string& id, const std::string& url) {
                std::thread([id, url] { renderer->render(id, url); }).detach();
            },
        };
        static const std::atomic<bool> never{false};
        watchServer(shell().engine().base, headers, reactions, never);
    }).detach();
}

void activate(GApplication*, gpointer) {
    // a second launch reaches the running instance here
    if (shell().mainWindow) {
        showMain();
        return;
    }
    auto& s = shell();
    installMenu();
    WebKitWebView* view = nullptr;
    s.mainWindow = makePageWindow({.title = "Velkin", .address = s.engine().launchAddress(), .width = 1180, .height = 760,
                                   .minWidth = 760, .minHeight = 520, .background = true, .stateKey = "main",
                                   .relatedTo = nullptr},
                                  &view);
    s.mainView = view;
    g_signal_connect(view, "notify::title", G_CALLBACK(titleChanged), nullptr);
    g_signal_connect(s.mainWindow, "focus-in-event", G_CALLBACK(focusGained), nullptr);
    g_signal_connect(s.mainWindow, "delete-event", G_CALLBACK(mainCloseRequested), nullptr);
    g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(downloadStarted), nullptr);
    gtk_widget_show_all(s.mainWindow);

    renderer = std::make_unique<PageRenderer>([] { return shell().engine(); });
    startWatcher();
    makeTray();
    if (envSet("VELKIN_APP_SELFTEST")) startSelfTest();
    if (envSet("VELKIN_APP_DEBUG")) startDebugChannel();
}

void engineEnded() {
    std::thread([] {
        while (!server->waitDone(std::chrono::hours(1))) {
        }
        auto why = server->err();
        logf("velkin stopped: {}", why ? why->message() : std::string("<nil>"));
        onUiThread([] {
            if (!shell().quitting) quitApplication();
        });
    }).detach();
}

}  // namespace

int run(int argc, char** argv) {
    (void)argc;
    auto& s = shell();
    s.selfTest = envSet("VELKIN_APP_SELFTEST");
    g_set_application_name("Velkin");
    gtk_init(nullptr, nullptr);
    auto flags = s.selfTest ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    s.application = gtk_application_new(VELKIN_APPLICATION_ID, flags);
    // the single-instance lock: a second launch hands over to the running instance and ends
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(s.application), nullptr, &error)) {
        logf("Velkin: {}", error ? error->message : "the application could not register");
        return 1;
    }
    if (g_application_get_is_remote(G_APPLICATION(s.application))) {
        // The call to the running instance is only queued on the bus connection's own thread:
        // ending before it is written would lose it, and the hidden window would stay hidden.
        g_application_activate(G_APPLICATION(s.application));
        GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(s.application));
        if (bus && !g_dbus_connection_flush_sync(bus, nullptr, &error)) {
            logf("Velkin: the running instance could not be reached: {}", error ? error->message : "the bus failed");
            g_clear_error(&error);
            return 1;
        }
        return 0;
    }

    auto program = findVelkin(currentSearch(VELKIN_VERSION));
    if (!program) {
        logf("Velkin: {}", program.error().message());
        return 1;
    }
    StartOptions options;
    options.program = *program;
    if (const char* words = std::getenv("VELKIN_ARGS")) options.velkinArgs = words;
    options.output.standardOutput = forwardOutput;
    options.output.standardError = relayLog;
    auto started = startServer(std::move(options));
    if (!started) {
        logf("Velkin: {}", started.error().message());
        return 1;
    }
    server = std::move(*started);
    s.server = server.get();
    s.setEngine({.base = server->base(), .token = launchToken()});

    notify_init("Velkin");
    g_signal_connect(s.application, "activate", G_CALLBACK(activate), nullptr);
    g_signal_connect(s.application, "shutdown", G_CALLBACK(+[](GApplication*, gpointer) {
        shell().quitting = true;
        server->stop();
    }), nullptr);
    // a terminating signal quits like the menu, so the engine does not outlive the shell
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal, [](gpointer) -> gboolean {
            if (!shell().quitting) quitApplication();
            return G_SOURCE_REMOVE;
        }, nullptr);
    engineEnded();
    int status = g_application_run(G_APPLICATION(s.application), 0, argv);
    server->stop();
    return status == 0 ? 0 : 1;
}

}  // namespace velkin::shell

int main(int argc, char** argv) { return velkin::shell::run(argc, argv); }
