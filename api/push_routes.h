// The routes of web push: the application server's public key, the browser's subscription
// and its removal, and a test notification to the subscribed phones. Each App has its own
// push store, so in server mode every user subscribes their own phones.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerPushRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
