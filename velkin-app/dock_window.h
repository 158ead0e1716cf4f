// The separate contacts window: opened and closed as the engine's settings and the main page
// ask, and a user's closing of it reported back to the engine.
#pragma once
#include <mutex>

#include <gtk/gtk.h>

namespace velkin::shell {

class DockWindow {
public:
    // Opens the window (at once when the main page is ready, else when it is or 20 s from now)
    // or closes it. Any thread.
    void set(bool on);
    // The main page reported that its launch screen is done. Any thread.
    void ready();
    // Brings an open contacts window to the front; false when there is none. Any thread.
    bool focus();
    GtkWidget* window() const;

private:
    void open();  // UI thread
    static void closed(GtkWidget* window, gpointer self);

    // mu_ guards win_, want_, up_ and opening_; it is never held while the UI thread creates or
    // closes a window, so it is taken there only for the bookkeeping.
    mutable std::mutex mu_;
    GtkWidget* win_ = nullptr;
    bool want_ = false;
    bool up_ = false;
    bool opening_ = false;  // a window is being made on the UI thread
};

DockWindow& dockWindow();

}  // namespace velkin::shell
