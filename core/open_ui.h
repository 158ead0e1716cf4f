// Opening the web interface on this computer, and the system hooks for its windows. Failures are
// ignored throughout: a missing browser is no reason to stop the engine, the user can open the
// address by hand.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velkin {

// Opens address in mode "app" (a window without browser chrome) or anything else (the default
// browser). Returns at once; the started program runs on its own.
//  - Linux: "app" starts the first chromium-family browser found on PATH with
//    --app=<address> --window-size=1180,760; otherwise, and when none starts, xdg-open.
//  - macOS: "app" tries the application bundles of Google Chrome, Microsoft Edge, Brave Browser,
//    Chromium and Arc through "open -na <name> --args --app=<address> --window-size=1180,760";
//    otherwise "open <address>".
void openUI(std::string_view address, std::string_view mode);

// The same, searching `searchPath` (a PATH value) instead of the environment's PATH.
void openUI(std::string_view address, std::string_view mode, std::string_view searchPath);

// The browsers "app" mode looks for on Linux, in order of preference.
const std::vector<std::string>& appBrowsers();

// Remembers which window has focus, given the client address of the page that reported it.
// Nothing to remember on this system yet.
void noteFocus(std::string_view clientAddress);

// Raises an open interface window; true when one was raised. No window of ours to raise from
// here on this system, so false: the caller then publishes the request to the open pages.
bool raiseUI(std::string_view address);

}  // namespace velkin
