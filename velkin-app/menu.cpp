// The application menu: a menubar of the application's actions. Every item but "Velkin Help"
// runs its page call in the main window; help opens in the window the menu was used from.
#include "velkin-app/menu.h"

#include <string>

#include "velkin-app/shell_app.h"

namespace velkin::shell {

namespace {

struct PageItem {
    const char* action;
    const char* call;
};
// The action names stand without the "app." prefix that the menubar and the shortcuts below use
// for the same actions. "check-updates" passes two calls in one script, so the about page is
// opened before the update check starts.
const PageItem pageItems[] = {
    {"about", "a.openAbout()"},
    {"check-updates", "a.openAbout();a.checkUpdate()"},
    {"settings", "a.openSettings()"},
    {"switcher", "a.openSwitcher()"},
    {"search", "a.openSearch('all')"},
    {"attachments", "a.openAttachments()"},
    {"uploads", "a.openUploads()"},
    {"activity-log", "a.openNlogModal()"},
};

// Asked anew at each activation, so an action follows the focus instead of the window that was
// active when the menu was built. The result is null when the application has no window, which
// callers have to allow for.
GtkWidget* activeWindow() { return GTK_WIDGET(gtk_application_get_active_window(shell().application)); }

void editingCommand(const char* command) {
    if (auto* view = pageOf(activeWindow())) webkit_web_view_execute_editing_command(view, command);
}

// Registers a stateless action that calls run(parameter) when activated. As run is a plain
// function pointer, the lambdas passed here cannot capture; what they need travels through
// parameter. That pointer is kept, not the text, so it must stay valid as long as the action: the
// callers pass string literals or null.
void addAction(const char* name, void (*run)(const char* parameter), const char* parameter) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    struct Bound {
        void (*run)(const char*);
        const char* parameter;
    };
    // Bound is owned by the signal connection: the closure's notify deletes it when the handler
    // goes away with the action. The unary plus turns the lambda into the plain function pointer
    // that G_CALLBACK can cast.
    g_signal_connect_data(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
        auto* bound = static_cast<Bound*>(data);
        bound->run(bound->parameter);
    }), new Bound{run, parameter}, [](gpointer data, GClosure*) { delete static_cast<Bound*>(data); }, GConnectFlags{});
    g_action_map_add_action(G_ACTION_MAP(shell().application), G_ACTION(action));
    // The action map took its own reference, so dropping this one leaves the application as the
    // owner.
    g_object_unref(action);
}

// Steps are factors, so one step out undoes one step in: 1.0 goes in to 1.1 and 1.21, then out to
// 1.1 again. A word other than "in" or "out" resets the level to 1.0.
void zoom(const char* how) {
    auto* view = pageOf(activeWindow());
    if (!view) return;
    double level = webkit_web_view_get_zoom_level(view);
    std::string what = how;
    level = what == "in" ? level * 1.1 : what == "out" ? level / 1.1 : 1.0;
    webkit_web_view_set_zoom_level(view, level);
}

// Returns a new menu whose reference belongs to the caller; appendSubmenu takes it over.
GMenu* section(std::initializer_list<std::pair<const char*, const char*>> items) {
    GMenu* menu = g_menu_new();
    for (const auto& [label, action] : items) g_menu_append(menu, label, action);
    return menu;
}

// Consumes the reference of each section passed in, so a section must not be used again by the
// caller. The new submenu holds the sections and the bar holds the submenu, which is why the local
// references can be dropped here.
void appendSubmenu(GMenu* bar, const char* label, std::initializer_list<GMenu*> sections) {
    GMenu* menu = g_menu_new();
    for (GMenu* s : sections) {
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(s));
        g_object_unref(s);
    }
    g_menu_append_submenu(bar, label, G_MENU_MODEL(menu));
    g_object_unref(menu);
}

}  // namespace

// Needs shell().application to be set. Actions, menubar and shortcuts are tied together by name
// alone, so renaming an action means changing its "app." uses below too; a menu item without a
// matching action is shown greyed out.
void installMenu() {
    for (const auto& item : pageItems)
        addAction(item.action, [](const char* call) { runInMain(call); }, item.call);
    // The window is looked up when help is chosen, not when the menu is installed.
    addAction("help", [](const char* call) { runInWindow(activeWindow(), call); }, "a.openHelp()");
    addAction("quit", [](const char*) { quitApplication(); }, nullptr);
    struct Editing {
        const char* action;
        const char* command;
    };
    static const Editing editing[] = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    for (const auto& e : editing) addAction(e.action, editingCommand, e.command);
    addAction("reload", [](const char*) {
        if (auto* view = pageOf(activeWindow())) webkit_web_view_reload(view);
    }, nullptr);
    addAction("zoom-in", zoom, "in");
    addAction("zoom-out", zoom, "out");
    addAction("zoom-reset", zoom, "reset");
    addAction("fullscreen", [](const char*) {
        auto* window = activeWindow();
        if (!window) return;
        // The toggle goes by the state GDK reports for the window, not by a flag kept here, so it
        // stays right when full screen was entered or left by other means.
        auto state = gdk_window_get_state(gtk_widget_get_window(window));
        if (state & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(GTK_WINDOW(window));
        else gtk_window_fullscreen(GTK_WINDOW(window));
    }, nullptr);
    addAction("minimize", [](const char*) {
        if (auto* window = activeWindow()) gtk_window_iconify(GTK_WINDOW(window));
    }, nullptr);
    // This toggles maximizing of the window; the page's zoom level belongs to the zoom-in,
    // zoom-out and zoom-reset actions.
    addAction("zoom-window", [](const char*) {
        auto* window = activeWindow();
        if (!window) return;
        if (gtk_window_is_maximized(GTK_WINDOW(window))) gtk_window_unmaximize(GTK_WINDOW(window));
        else gtk_window_maximize(GTK_WINDOW(window));
    }, nullptr);
    addAction("close-window", [](const char*) {
        // Asks for the close as the title bar button does: the window's delete-event handlers run
        // and may keep it open.
        if (auto* window = activeWindow()) gtk_window_close(GTK_WINDOW(window));
    }, nullptr);

    GMenu* bar = g_menu_new();
    appendSubmenu(bar, "Velkin",
                  {section({{"About Velkin", "app.about"}, {"Check for Updates…", "app.check-updates"}}),
                   section({{"Settings…", "app.settings"}}), section({{"Quit", "app.quit"}})});
    appendSubmenu(bar, "Edit",
                  {section({{"Undo", "app.undo"}, {"Redo", "app.redo"}}),
                   section({{"Cut", "app.cut"}, {"Copy", "app.copy"}, {"Paste", "app.paste"}, {"Select All", "app.select-all"}})});
    appendSubmenu(bar, "Chat",
                  {section({{"Jump to a Chat…", "app.switcher"}, {"Search Messages…", "app.search"}}),
                   section({{"Attachments…", "app.attachments"}, {"Uploaded Images…", "app.uploads"},
                            {"Activity Log…", "app.activity-log"}})});
    appendSubmenu(bar, "View",
                  {section({{"Reload", "app.reload"}}),
                   section({{"Actual Size", "app.zoom-reset"}, {"Zoom In", "app.zoom-in"}, {"Zoom Out", "app.zoom-out"}}),
                   section({{"Toggle Full Screen", "app.fullscreen"}})});
    appendSubmenu(bar, "Window", {section({{"Minimize", "app.minimize"}, {"Zoom", "app.zoom-window"}}),
                                  section({{"Close", "app.close-window"}})});
    appendSubmenu(bar, "Help", {section({{"Velkin Help", "app.help"}})});
    // The application keeps its own reference to the bar, so the local one is released next.
    gtk_application_set_menubar(shell().application, G_MENU_MODEL(bar));
    g_object_unref(bar);

    // GTK reads keys up to a null entry, so three places hold at most two shortcuts and the
    // terminator.
    struct Accel {
        const char* action;
        const char* keys[3];
    };
    // <Primary> is Ctrl on Linux. Zoom in has two entries so that Ctrl with the equal key works
    // without Shift on layouts where plus is the shifted equal key.
    static const Accel accels[] = {
        {"app.settings", {"<Primary>comma", nullptr}}, {"app.switcher", {"<Primary>k", nullptr}},
        {"app.search", {"<Primary><Shift>f", nullptr}}, {"app.quit", {"<Primary>q", nullptr}},
        {"app.undo", {"<Primary>z", nullptr}},          {"app.redo", {"<Primary><Shift>z", nullptr}},
        {"app.cut", {"<Primary>x", nullptr}},           {"app.copy", {"<Primary>c", nullptr}},
        {"app.paste", {"<Primary>v", nullptr}},         {"app.select-all", {"<Primary>a", nullptr}},
        {"app.reload", {"<Primary>r", nullptr}},        {"app.zoom-reset", {"<Primary>0", nullptr}},
        {"app.zoom-in", {"<Primary>plus", "<Primary>equal", nullptr}}, {"app.zoom-out", {"<Primary>minus", nullptr}},
        {"app.fullscreen", {"F11", nullptr}},           {"app.minimize", {"<Primary>m", nullptr}},
        {"app.close-window", {"<Primary>w", nullptr}},
    };
    for (const auto& a : accels) gtk_application_set_accels_for_action(shell().application, a.action, a.keys);
}

}  // namespace velkin::shell
