/*
 * Builds the route table of the JSON API on one router. The session route is added directly, and
 * every other group comes from its own register function, which gets the same router and host.
 * Registering needs no App: the host may have none yet, since routes such as the push ones ask it
 * for the caller's App on each request.
 */
#include "api/routes.h"

#include "api/account_routes.h"
#include "api/archive_routes.h"
#include "api/action_routes.h"
#include "api/alert_routes.h"
#include "api/attention_routes.h"
#include "api/contact_routes.h"
#include "api/conv_routes.h"
#include "api/encryption_routes.h"
#include "api/events.h"
#include "api/export_routes.h"
#include "api/file_routes.h"
#include "api/frame.h"
#include "api/history_routes.h"
#include "api/link_routes.h"
#include "api/llm_routes.h"
#include "api/msg_routes.h"
#include "api/picture_routes.h"
#include "api/pins_routes.h"
#include "api/push_routes.h"
#include "api/room_routes.h"
#include "api/search_routes.h"
#include "api/session.h"
#include "api/settings_routes.h"
#include "api/update_routes.h"
#include "api/window_routes.h"

namespace velkin {

// A new group needs its call here as well as its include. Without the call its paths count as
// outside the table, so a POST to them is answered 405. The host is copied into each call, not
// moved, because the next one still needs it.
void registerAPI(Router& router, std::shared_ptr<Host> host) {
    // A GET route answers HEAD too (the router's rule); a path outside this table falls to the
    // page route for GET and is answered 405 for every other method.
    router.handle("GET /api/session", wrap(sessionRoute(host)));
    registerEventRoutes(router, host);
    registerWindowRoutes(router, host);
    registerAttentionRoutes(router, host);
    registerAlertRoutes(router, host);
    registerPushRoutes(router, host);
    registerSettingsRoutes(router, host);
    registerSearchRoutes(router, host);
    registerAccountRoutes(router, host);
    registerContactRoutes(router, host);
    registerHistoryRoutes(router, host);
    registerConvRoutes(router, host);
    registerRoomRoutes(router, host);
    registerMsgRoutes(router, host);
    registerExportRoutes(router, host);
    registerFileRoutes(router, host);
    registerArchiveRoutes(router, host);
    registerPictureRoutes(router, host);
    registerLinkRoutes(router, host);
    registerActionRoutes(router, host);
    registerPinRoutes(router, host);
    registerEncryptionRoutes(router, host);
    registerUpdateRoutes(router, host);
    registerLLMRoutes(router, host);
}

}  // namespace velkin
