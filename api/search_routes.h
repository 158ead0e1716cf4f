// POST /api/search: the message search of the interface.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerSearchRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
