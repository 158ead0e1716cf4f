// The AI assistant's routes: local servers found on their usual ports, a service entry tested
// before it is saved, and a local model loaded ahead of use.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerLLMRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
