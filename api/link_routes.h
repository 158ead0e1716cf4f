// The routes of link preview cards and of the picture stores: the card of a link, the list
// of link sources, linked pictures fetched into the preview store and kept among the
// attachments, the kept pictures' list, pin and delete, and the stores' files.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerLinkRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
