/*
 * Hands four requests to the caller's App and returns what it gives back as JSON. A POST body is
 * first read into a small request struct through that struct's fromJson, and the handler then
 * works on the filled struct. The GET has no body, so its handler finds the App itself through
 * callerApp. When an App call fails, VELKIN_TRY leaves the handler with the error, and the line
 * that builds the answer is not reached.
 */
#include "api/action_routes.h"

#include "api/route.h"
#include "core/settings_json.h"
#include "links/custom_actions.h"
#include "platform/json_read.h"

namespace velkin {

namespace {

struct RunActionRequest {
    std::string ID, Value, Kind;
    // Stays empty when the body has no "try"; RunCustomAction gets it beside the id and has to
    // tell the two cases apart.
    std::optional<CustomAction> Try;
};
Result<void> fromJson(const JsonObjectReader& in, RunActionRequest& v) {
    return in.fields(jsonField("id", v.ID), jsonField("value", v.Value), jsonField("kind", v.Kind),
                     jsonField("try", v.Try));
}

struct RunAddonRequest {
    std::string Ref, Value;
};
Result<void> fromJson(const JsonObjectReader& in, RunAddonRequest& v) {
    return in.fields(jsonField("ref", v.Ref), jsonField("value", v.Value));
}

struct SummaryRequest {
    std::string ID, Value;
};
Result<void> fromJson(const JsonObjectReader& in, SummaryRequest& v) {
    return in.fields(jsonField("id", v.ID), jsonField("value", v.Value));
}

}  // namespace

void registerActionRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/actions/run",
                  appRoute<RunActionRequest>(host, [](App& app, const RunActionRequest& r) -> Result<ApiValue> {
                      VELKIN_TRY(result, app.RunCustomAction(r.ID, r.Try, r.Value, r.Kind));
                      return ApiValue(result);
                  }));
    // host is captured by value, so the shared Host lives as long as the router keeps this
    // handler.
    router.handle("GET /api/actions/scripts", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      VELKIN_TRY(app, callerApp(*host, request));
                      return ApiValue(app->Scripts());
                  }));
    router.handle("POST /api/addons/run",
                  appRoute<RunAddonRequest>(host, [](App& app, const RunAddonRequest& r) -> Result<ApiValue> {
                      VELKIN_TRY(result, app.RunAddonAction(r.Ref, r.Value));
                      return ApiValue(result);
                  }));
    router.handle("POST /api/trigger/summary",
                  appRoute<SummaryRequest>(host, [](App& app, const SummaryRequest& r) -> Result<ApiValue> {
                      VELKIN_TRY(card, app.TriggerSummary(r.ID, r.Value));
                      return ApiValue(card);
                  }));
}

}  // namespace velkin
