// The encryption panel's routes: a contact's encryption facts, trust decisions for devices and
// keys, a chat's encryption mode, and the account's encryption log.
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

void registerEncryptionRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
