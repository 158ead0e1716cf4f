#include "api/routes.h"

#include "api/events.h"
#include "api/export_routes.h"
#include "api/frame.h"
#include "api/session.h"

namespace velkin {

void registerAPI(Router& router, std::shared_ptr<Host> host) {
    // A GET route answers HEAD too (the router's rule); a path outside this table falls to the
    // page route for GET and is answered 405 for every other method.
    router.handle("GET /api/session", wrap(sessionRoute(host)));
    registerEventRoutes(router, host);
    registerExportRoutes(router, host);
}

}  // namespace velkin
