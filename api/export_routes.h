// The downloads of a chat transcript, the settings file and the backup archive, and the
// import of a settings file.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerExportRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
