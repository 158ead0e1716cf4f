/*
 * Answers a request for a chat's earlier messages by decoding the account and chat address, then
 * replying with what the connection's archive loads for that address.
 */
#include "api/archive_routes.h"

#include "accounts/conn.h"
#include "api/conv_routes.h"
#include "api/frame.h"
#include "api/route.h"
#include "core/app.h"
#include "messages/archive.h"

namespace velkin {

namespace {

struct EarlierRequest {
    std::string Account;
    std::string JID;
};
Result<void> fromJson(const JsonObjectReader& in, EarlierRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID));
}

}  // namespace

void registerArchiveRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/history/earlier", accountRoute<EarlierRequest>(host, [](App&, Conn& c, const EarlierRequest& r) -> Result<ApiValue> {
                      // A failed load leaves the handler here, so the reply is built only from a
                      // result.
                      VELKIN_TRY(earlier, c.archive().loadEarlier(r.JID));
                      return ApiValue(earlier);
                  }));
}

}  // namespace velkin
