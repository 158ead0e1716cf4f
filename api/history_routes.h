// The history routes: set up, convert, unlock, lock, reset the history store, switch saving
// and key remembering, keep periods, and clearing one conversation's old messages.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerHistoryRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
