#include "api/frame.h"

namespace velkin {

HttpResponse apiAnswer(const Result<ApiValue>& result) {
    if (!result) {
        JsonWriter w;
        w.object([&] { w.member("error", result.error().message()); });
        return HttpResponse::json(400, w.take() + "\n");
    }
    if (result->empty()) return HttpResponse::json(200, "{\"ok\":true}\n");
    return HttpResponse::json(200, *result->json() + "\n");
}

HttpHandler wrap(handler route) {
    return [route = std::move(route)](HttpRequest& request) { return apiAnswer(route(request)); };
}

}  // namespace velkin
