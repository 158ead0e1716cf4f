#include "api/events.h"

#include "core/app.h"

namespace velkin {

HttpResponse serveEvents(App& app, HttpRequest& request, std::shared_ptr<ResponseStream>* stream) {
    return app.hub.ServeSSE(request, [&app](JsonWriter& w) { app.writeSnapshot(w); }, stream);
}

}  // namespace velkin
