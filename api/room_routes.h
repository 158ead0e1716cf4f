// The room routes whose operations are in: join (and remember) a room, its alert level, and
// forgetting a remembered room.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerRoomRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
