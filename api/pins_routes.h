// The pinned conversations: the page saves the whole list, in the user's order, whenever a pin
// is added, removed or moved.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerPinRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
