// The routes through which the interface's windows and the desktop shell steer each other:
// open a chat or run a page command in the open window, the separate contacts window and the
// vertical chat list, focus requests, readiness and whether the browser may notify.
#pragma once
#include <memory>
#include <string_view>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

// The page commands ui/open may ask the main window to run.
inline constexpr std::string_view uiOpenCommands[] = {
    "openReminders", "openSavedPage", "openSettings", "openHelp",     "openAbout",   "openNlogModal",
    "openAttachments", "openUploads", "openSearch",   "openSwitcher", "openProfile", "openStatus",
};

class App;

// What opening a chat or a page command in the interface came to.
enum class UIOpened {
    launched,   // no page was open: a new window was started
    published,  // the open pages were asked ("ui-open") and the window raised
};
// Opens the chat `jid` of `account` (either may be empty) or runs the page command `cmd` with
// `arg` in the interface, as POST /api/ui/open does once its body has passed the checks.
UIOpened openInUI(App& app, std::string_view account, std::string_view jid, std::string_view cmd,
                  std::string_view arg);

void registerWindowRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
