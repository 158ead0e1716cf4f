/*
 * Binds POST /api/pins to SetPins: appRoute finds the caller's App and reads the body, and the
 * list in it replaces the saved pins.
 */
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

// The whole list: a body without it would unpin everything.
struct PinsRequest {
    // An explicit empty list passes and clears the pins, while {} and {"pins":null} are refused.
    static constexpr std::string_view requiredList = "pins";
    std::vector<std::string> Pins;
};
Result<void> fromJson(const JsonObjectReader& in, PinsRequest& v) { return in.fields(jsonField("pins", v.Pins)); }

}  // namespace

void registerPinRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/pins", appRoute<PinsRequest>(host, [](App& app, const PinsRequest& r) {
                      return SetPins(app, r.Pins);
                  }));
}

}  // namespace velkin
