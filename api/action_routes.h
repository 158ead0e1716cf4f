// Clicked values run through the user's custom actions and the add-on files' programs, the
// scripts folder's listing, and add-on triggers' summary cards.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerActionRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
