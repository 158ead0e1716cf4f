#include "api/archive_routes.h"

#include "api/conv_routes.h"
#include "api/frame.h"
#include "core/app.h"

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
    router.handle("POST /api/history/earlier", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      auto app = callerApp(*host, request);
                      if (!app) return std::unexpected(app.error());
                      auto req = body<EarlierRequest>(request);
                      if (!req) return std::unexpected(req.error());
                      auto earlier = (*app)->LoadEarlier(req->Account, req->JID);
                      if (!earlier) return std::unexpected(earlier.error());
                      return ApiValue(*earlier);
                  }));
}

}  // namespace velkin
