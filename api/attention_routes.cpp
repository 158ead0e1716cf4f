/*
 * Takes two reports from the page, window focus and idle seconds, and hands them to the App the
 * request belongs to. Both handlers decode the body first and then look up the caller's App, so a
 * request that fails either step reports nothing. A gain of focus can also start background work
 * with the client's address.
 */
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

struct FocusRequest {
    bool Focused = false;
    std::string Account;
    std::string JID;
    std::string Page;  // the name the page's event stream goes by
};
Result<void> fromJson(const JsonObjectReader& in, FocusRequest& v) {
    return in.fields(jsonField("focused", v.Focused), jsonField("account", v.Account), jsonField("jid", v.JID),
                     jsonField("page", v.Page));
}

struct IdleRequest {
    double Seconds = 0;
};
Result<void> fromJson(const JsonObjectReader& in, IdleRequest& v) { return in.fields(jsonField("seconds", v.Seconds)); }

Result<ApiValue> focus(Host& host, HttpRequest& request) {
    VELKIN_TRY(req, body<FocusRequest>(request));
    VELKIN_TRY(app, callerApp(host, request));
    App& a = *app;
    a.SetFocus(req.Focused, req.Account, req.JID, req.Page);
    // Losing focus starts no thread. The thread gets its own string copy of the address, because
    // it may still be running after the handler has returned and the request is gone.
    if (req.Focused && a.native) {
        // Remembering where the focused window lives may take a moment; the page doesn't wait.
        std::thread([address = std::string(request.remoteAddress())] { noteFocus(address); }).detach();
    }
    return ApiValue();
}

Result<ApiValue> idle(Host& host, HttpRequest& request) {
    VELKIN_TRY(req, body<IdleRequest>(request));
    VELKIN_TRY(app, callerApp(host, request));
    app->ReportIdle(req.Seconds);
    return ApiValue();
}

}  // namespace

void registerAttentionRoutes(Router& router, std::shared_ptr<Host> host) {
    // The lambda keeps its own shared_ptr, so the Host lives as long as the route does.
    router.handle("POST /api/focus", wrap([host](HttpRequest& r) { return focus(*host, r); }));
    router.handle("POST /api/idle", wrap([host](HttpRequest& r) { return idle(*host, r); }));
}

}  // namespace velkin
