// The check of the custom actions in a settings record: it tidies them in place (trimmed
// labels, fresh ids for missing, malformed or repeated ones) and names the first problem.
#pragma once
#include <vector>

#include "core/settings.h"
#include "platform/result.h"

namespace velkin {

[[nodiscard]] Result<void> checkCustomActions(std::vector<CustomAction>& actions);

}  // namespace velkin
