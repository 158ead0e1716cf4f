#include "api/pins_routes.h"

#include <string>
#include <vector>

#include "api/conv_routes.h"
#include "api/frame.h"
#include "api/route.h"
#include "core/app.h"
#include "core/settings_editors.h"

namespace velkin {

namespace {

struct PinsRequest {
    std::vector<std::string> Pins;
};
Result<void> fromJson(const JsonObjectReader& in, PinsRequest& v) { return in.fields(jsonField("pins", v.Pins)); }

}  // namespace

void registerPinRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/pins", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      auto app = callerApp(*host, request);
                      if (!app) return std::unexpected(app.error());
                      auto req = body<PinsRequest>(request);
                      if (!req) return std::unexpected(req.error());
                      if (auto saved = SetPins(**app, req->Pins); !saved) return std::unexpected(saved.error());
                      return ApiValue();
                  }));
}

}  // namespace velkin
