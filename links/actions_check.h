// The check of the custom actions in a settings record: it tidies them in place (trimmed
// labels, fresh ids for missing, malformed or repeated ones, clamped time-outs) and names the
// first problem.
#pragma once
#include <vector>

#include "core/settings.h"
#include "platform/result.h"

namespace velkin {

// Where the actions run: the desktop runs programs and may call http endpoints on this
// computer; a shared server runs no programs and calls only https endpoints on public names.
enum class ActionHost { desktop, sharedServer };

[[nodiscard]] Result<void> checkCustomActions(std::vector<CustomAction>& actions, ActionHost host);

// One action's own fields by its type; clamps `timeout` to 0..60 for scripts and endpoints.
[[nodiscard]] Result<void> checkActionBody(CustomAction& action, ActionHost host);

}  // namespace velkin
