// GET /api/session: the mode, whether someone is signed in, the version and the build. The page
// reads it first, and the desktop shell polls it to learn that the engine is up, so it answers
// without a signed-in user and cannot fail.
#pragma once
#include <memory>

#include "api/frame.h"
#include "server/host.h"

namespace velkin {

handler sessionRoute(std::shared_ptr<Host> host);

}  // namespace velkin
