#include "api/attention_routes.h"

#include <string>
#include <thread>

#include "api/conv_routes.h"
#include "api/frame.h"
#include "api/route.h"
#include "core/app.h"
#include "core/open_ui.h"

namespace velkin {

namespace {

struct IdleRequest {
    double Seconds = 0;
};
Result<void> fromJson(const JsonObjectReader& in, IdleRequest& v) { return in.fields(jsonField("seconds", v.Seconds)); }

Result<ApiValue> focus(Host& host, HttpRequest& request) {
    auto req = body<convReq>(request);
    if (!req) return std::unexpected(req.error());
    auto app = callerApp(host, request);
    if (!app) return std::unexpected(app.error());
    App& a = **app;
    a.SetFocus(req->Focused, req->Account, req->JID);
    if (req->Focused && a.native) {
        // Remembering where the focused window lives may take a moment; the page doesn't wait.
        std::thread([address = std::string(request.remoteAddress())] { noteFocus(address); }).detach();
    }
    return ApiValue();
}

Result<ApiValue> idle(Host& host, HttpRequest& request) {
    auto req = body<IdleRequest>(request);
    if (!req) return std::unexpected(req.error());
    auto app = callerApp(host, request);
    if (!app) return std::unexpected(app.error());
    (*app)->ReportIdle(req->Seconds);
    return ApiValue();
}

}  // namespace

void registerAttentionRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/focus", wrap([host](HttpRequest& r) { return focus(*host, r); }));
    router.handle("POST /api/idle", wrap([host](HttpRequest& r) { return idle(*host, r); }));
}

}  // namespace velkin
