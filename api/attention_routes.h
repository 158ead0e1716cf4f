// What the page reports about the user's attention: which chat its focused window shows, and
// how long the browser has been idle.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerAttentionRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
