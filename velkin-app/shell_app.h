// The Velkin program's process-wide state and the window operations the other parts use: the
// main window, the show-main action, the dock badge, the quitting flag.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "velkin-app/gtk_support.h"

namespace velkin::shell {

class EngineServer;

struct Shell {
    GtkApplication* application = nullptr;
    EngineServer* server = nullptr;
    // UI thread only.
    GtkWidget* mainWindow = nullptr;
    WebKitWebView* mainView = nullptr;
    bool quitting = false;
    int lastUnread = 0;
    // Read by the debug channel from its own thread.
    std::mutex badgeMu;
    std::string badge;  // guarded by badgeMu
    bool selfTest = false;

    // The engine as the shell's requests and windows reach it: the address is fixed for the run,
    // the token is the running engine's. Any thread.
    EngineAccess engine() const;
    void setEngine(EngineAccess access);

private:
    mutable std::mutex engineMu_;
    EngineAccess engine_;  // guarded by engineMu_
};

Shell& shell();

// Shows the main window and gives it focus (on the UI thread); nothing before it exists.
void showMain();
// Quits: sets the quitting flag, closes the windows and ends the UI loop (UI thread).
void quitApplication();
// Runs a page call of the main component in the main window, after bringing it to the front.
void runInMain(const std::string& call);
// The same in a given window's page (the main window when none).
void runInWindow(GtkWidget* window, const std::string& call);

// Sets the dock badge (LauncherEntry count; 0 or less clears it).
void setBadge(int count);
// The informational attention request: the urgency hint of the main window.
void requestAttention();

// Opens an outside address with the system opener, from a task of its own; addresses other
// than web, mail and chat ones are dropped with a log line.
void openOutside(const std::string& address);

struct WindowOptions {
    std::string title;
    std::string address;
    int width = 0, height = 0, minWidth = 0, minHeight = 0;
    bool background = false;    // the page background by the dark-theme preference
    std::string stateKey;        // "" keeps no state
    WebKitWebView* relatedTo = nullptr;  // for a window a page opened
};
// A top-level window of the application showing one engine page, guarded by keepToVelkin.
GtkWidget* makePageWindow(const WindowOptions& options, WebKitWebView** viewOut);
WebKitWebView* pageOf(GtkWidget* window);

}  // namespace velkin::shell
