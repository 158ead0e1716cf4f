// The self-updater's state, a check and an installation, and the activity log's list and
// clearing. There is one updater per process and only in desktop mode without -demo; without
// it the update routes answer the program's version and the administrator's text.
#pragma once
#include <memory>
#include <string_view>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

inline constexpr std::string_view managedByAdministratorText = "updates are managed by the server's administrator";

// A whole number from a query value; a missing or malformed one counts as 0.
std::int64_t queryWholeNumber(std::string_view text);

void registerUpdateRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
