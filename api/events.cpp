#include "api/events.h"

#include "api/frame.h"
#include "core/app.h"
#include "core/startup.h"

namespace velkin {

namespace {

// Behind the request guard a route under /api/ or /avatars/ always has an App; this answers
// the same as the guard should a route ever be reached without one.
HttpResponse loginRequired() { return HttpResponse::json(401, "{\"error\":\"login required\"}\n"); }

}  // namespace

void registerEventRoutes(Router& router, std::shared_ptr<Host> host) {
    // In server mode a session that ends must end its streams too: the open stream goes to
    // the Host, whose sessions close it.
    router.handle("GET /api/events", [host](HttpRequest& request) {
        auto app = host->App(request);
        if (!app) return loginRequired();
        std::shared_ptr<ResponseStream> stream;
        HttpResponse answer = serveEvents(*app, request, &stream);
        if (stream) host->bindStream(request, stream);
        return answer;
    });
    router.handle("GET /avatars/{hash}", [host](HttpRequest& request) {
        auto app = host->App(request);
        if (!app) return loginRequired();
        return serveAvatar(*app, request);
    });
    router.handle("GET /api/addons", wrap([](HttpRequest&) -> Result<ApiValue> { return addonList(addonDir()); }));
}

HttpResponse serveEvents(App& app, HttpRequest& request, std::shared_ptr<ResponseStream>* stream) {
    const std::string page(request.query().get("page"));
    return app.hub.ServeSSE(request, [&app](JsonWriter& w) { app.writeSnapshot(w); }, stream, page);
}

}  // namespace velkin
