// Whether a watch rule's program and webhook may be used where the engine runs. The settings
// check asks it for every rule before a record is saved.
#pragma once
#include "core/settings.h"
#include "platform/result.h"

namespace velkin {

enum class HookHost { desktop, sharedServer };

// The reason the rule's program or webhook cannot be used, or none. Only the desktop runs
// programs (given by a full path to an executable file, with at most 20 arguments); a shared
// server calls webhooks over https only.
[[nodiscard]] Result<void> validateHooks(const RuleActions& actions, HookHost host);

}  // namespace velkin
