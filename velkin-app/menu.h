// The application menu and its keyboard shortcuts.
#pragma once

namespace velkin::shell {

// Adds the menu's actions to the application and installs the menubar (UI thread, once).
void installMenu();

}  // namespace velkin::shell
