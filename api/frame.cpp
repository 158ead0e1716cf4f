/*
 * Turns a route's Result into its HTTP answer and checks that a body holds its list; wrap leaves
 * the answer to apiAnswer, so routes that build theirs by hand come out the same.
 */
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

bool holdsList(const boost::json::value& value, std::string_view key) {
    if (!value.is_object()) return false;
    // Uses the reader's own lookup, so that "ITEMS" passes here just as it will when the record is
    // decoded.
    const boost::json::value* list = JsonObjectReader(value.get_object(), "").find(key);
    return list != nullptr && list->is_array();
}

std::string expectedListText(std::string_view key) {
    return "expected a JSON object with \"" + std::string(key) + "\" as a list";
}

HttpHandler wrap(handler route) {
    return [route = std::move(route)](HttpRequest& request) { return apiAnswer(route(request)); };
}

}  // namespace velkin
