// The routes of the user's actions on one message: edit, react, reply, retract, and forget.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerMsgRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
