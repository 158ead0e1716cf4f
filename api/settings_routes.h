// PUT /api/settings (the settings window saves every preference at once; a body that names only
// some top-level keys changes only those) and POST /api/status.
#pragma once
#include <memory>
#include <string_view>

#include "core/settings.h"
#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

// The fields a settings save takes from the stored record whatever the page sent: each is
// changed by a route of its own, and the settings window does not edit it, so a window left
// open while that route ran must not put back the value it loaded.
void carryOverOwnRouteFields(Settings& next, const Settings& stored);

// Whether a decoded settings record sets nothing at all (it came from null, {} or only unknown
// keys): saved whole, it would replace every setting with a blank.
bool setsNothing(const Settings& decoded);

// The answer to a settings body that is not a JSON object or sets nothing.
inline constexpr std::string_view expectedSettingsText = "expected the whole settings as a JSON object";

void registerSettingsRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
