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

void registerWindowRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
