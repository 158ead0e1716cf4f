// The alerts inbox, bot-feed clearing, the test alert, saved messages, reminders, the
// messages around a saved one, the remembered tab order and the hook test.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerAlertRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
