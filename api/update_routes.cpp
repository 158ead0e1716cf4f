/*
 * Connects the page to the process-wide updater and to the activity log reached through the
 * caller's app. Each route needs that app first; the update routes use it only as a gate, the log
 * routes work on its events. Without an updater the status route still answers, while check and
 * apply fail.
 */
#include "api/update_routes.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "api/conv_routes.h"
#include "api/frame.h"
#include "api/route.h"
#include "core/activity_log.h"
#include "core/app.h"
#include "core/updater.h"

namespace velkin {

// The whole text must be the number: "50" gives 50 and "-5" gives -5, while "50x", "+5", " 5", an
// empty text and a value beyond 64 bits give 0. The caller therefore cannot tell a sent 0 from a
// malformed one.
std::int64_t queryWholeNumber(std::string_view text) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return n;
}

namespace {

struct ClearRequest {
    std::string Kind;
};
Result<void> fromJson(const JsonObjectReader& in, ClearRequest& v) { return in.fields(jsonField("kind", v.Kind)); }

// The status of a process without an updater: the running version and nothing else.
UpdateStatus withoutUpdater() {
    UpdateStatus status;
    status.Current = std::string(version());
    return status;
}

}  // namespace

void registerUpdateRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("GET /api/update", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      // Only the failure matters here: without an app for the caller, the route
                      // ends before the updater is touched.
                      VELKIN_TRY(app, callerApp(*host, request));
                      (void)app;
                      auto updater = processUpdater();
                      return ApiValue(updater ? updater->Status() : withoutUpdater());
                  }));
    router.handle("POST /api/update/check", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      VELKIN_TRY(app, callerApp(*host, request));
                      (void)app;
                      auto updater = processUpdater();
                      if (!updater) return fail(std::string(managedByAdministratorText));
                      // The check runs on this request's thread; a feed failure is in the status.
                      return ApiValue(updater->Check());
                  }));
    router.handle("POST /api/update/apply", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      VELKIN_TRY(app, callerApp(*host, request));
                      (void)app;
                      auto updater = processUpdater();
                      if (!updater) return fail(std::string(managedByAdministratorText));
                      // A failed Apply returns its own error, so the page is told of a restart
                      // only when the installation went through.
                      if (auto applied = updater->Apply(); !applied) return std::unexpected(std::move(applied.error()));
                      // The restart comes shortly after, so this answer reaches the page first.
                      return objectValue([](JsonWriter& w) { w.member("restarting", true); });
                  }));
    router.handle("GET /api/eventlog", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      VELKIN_TRY(app, callerApp(*host, request));
                      // A missing limit, or one such as "50x", reaches List as 0 and so counts as
                      // 1000.
                      const auto& query = request.query();
                      // List treats a limit outside 1..5000 as 1000; an empty list is [].
                      return ApiValue(app->events->List(query.get("kind"), query.get("q"),
                                                        queryWholeNumber(query.get("limit"))));
                  }));
    router.handle("POST /api/eventlog/clear", appRoute<ClearRequest>(host, [](App& app, const ClearRequest& r) {
                      app.events->Clear(r.Kind);
                      return Result<void>{};
                  }));
}

}  // namespace velkin
