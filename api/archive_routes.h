// The route that loads older messages of a chat: saved history first, then the server's archive.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerArchiveRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
