// The account routes: add or change an account, accept or refuse a server certificate,
// remove, connect and disconnect an account.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerAccountRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
