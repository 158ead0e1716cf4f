// The route table of the JSON API: registerAPI puts every route on the router, each bound to the
// mode's Host, after the page route and before the request guard wraps the router.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerAPI(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
