// The contact routes: the roster (add, update, remove, group rename, subscription answers),
// blocking, the per-contact preferences kept in the settings, the people directories and an
// account's own people list.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerContactRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
