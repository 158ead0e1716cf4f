/*
 * Keeps at most one window on record and moves it between wanted, being opened and open. Requests
 * from any thread change the flags under the mutex, and the GTK work is queued to the UI thread,
 * where the state is looked at again because it may have changed by then. An opening request made
 * before the page is ready is only remembered, and ready() replays it through set().
 */
#include "velkin-app/dock_window.h"

#include <thread>

#include "velkin-app/core/shell_messages.h"
#include "velkin-app/shell_app.h"

namespace velkin::shell {

DockWindow& dockWindow() {
    // Built on first use and kept until the program exits, so the queued lambdas and the destroy
    // handler can hold a plain pointer to it.
    static DockWindow dock;
    return dock;
}

void DockWindow::set(bool on) {
    std::unique_lock lock(mu_);
    want_ = on;
    if (on && !up_) {
        // the window opens even when the page never says it is ready
        g_timeout_add_seconds(20, [](gpointer) -> gboolean {
            dockWindow().ready();
            return G_SOURCE_REMOVE;
        }, nullptr);
        return;
    }
    if (on) {
        if (win_ || opening_) return;
        // Set before the lock is released, so a second request arriving before open() runs does
        // not queue another window.
        opening_ = true;
        lock.unlock();
        onUiThread([this] { open(); });
        return;
    }
    GtkWidget* window = win_;
    // Forgotten before it is destroyed: closed() then finds a different pointer and does not
    // report this as the user's doing.
    win_ = nullptr;
    lock.unlock();
    if (window) onUiThread([window] { gtk_widget_destroy(window); });
}

void DockWindow::ready() {
    bool want = false;
    {
        std::lock_guard lock(mu_);
        up_ = true;
        want = want_;
    }
    // Called after the lock's scope has ended, because set() takes the same non-recursive mutex.
    if (want) set(true);
}

bool DockWindow::focus() {
    {
        std::lock_guard lock(mu_);
        if (!win_) return false;
    }
    // The window is read again when this runs, as it may have been closed since the check above;
    // the caller has been told true all the same.
    onUiThread([this] {
        GtkWidget* window = nullptr;
        {
            std::lock_guard lock(mu_);
            window = win_;
        }
        if (!window) return;
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
    });
    return true;
}

GtkWidget* DockWindow::window() const {
    std::lock_guard lock(mu_);
    return win_;
}

void DockWindow::open() {
    {
        std::lock_guard lock(mu_);
        opening_ = false;
        if (!want_ || win_) return;  // switched off (or opened) meanwhile
    }
    GtkWidget* window = makePageWindow({.title = "Contacts", .address = shell().engine().launchAddress("dock=1"), .width = 340,
                                        .height = 720, .minWidth = 240, .minHeight = 320, .background = true,
                                        .stateKey = "contacts", .relatedTo = nullptr},
                                       nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(closed), this);
    {
        std::lock_guard lock(mu_);
        win_ = window;
    }
    gtk_widget_show_all(window);
}

void DockWindow::closed(GtkWidget* window, gpointer data) {
    auto* self = static_cast<DockWindow*>(data);
    bool wasOurs = false;
    {
        std::lock_guard lock(self->mu_);
        if (self->win_ == window) {
            self->win_ = nullptr;
            wasOurs = true;
        }
    }
    if (!wasOurs || shell().quitting) return;
    // The post waits for the engine, up to 30 seconds, so it runs on its own thread with its own
    // copy of the engine's address and token.
    std::thread([engine = shell().engine()] { postToEngine(engine, "/api/ui/dock", dockBody(false), SendOrigin::yes); }).detach();
}

}  // namespace velkin::shell
