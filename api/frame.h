// What every JSON API route shares: the handler convention and its answers (wrap) and the
// request body reader (api/route.h adds the caller's App and the account's connection). Raw routes, which write their own answers,
// use the plain error reply of HttpResponse::error and "404 page not found".
#pragma once
#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/http/http.h"
#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/result.h"

namespace velkin {

// What a route gives back: nothing at all (answered {"ok":true}) or one JSON value, encoded when
// the route returns so the handler's records need not outlive it. Any value the canonical
// writer takes converts implicitly, so a handler can `return record;`.
class ApiValue {
public:
    ApiValue() = default;  // no value
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, ApiValue> && !std::same_as<std::remove_cvref_t<T>, Error>)
    ApiValue(const T& value) : json_(toJsonText(value)) {}

    // A finished JSON text, sent as it is.
    static ApiValue raw(std::string json) {
        ApiValue v;
        v.json_ = std::move(json);
        return v;
    }

    bool empty() const { return !json_.has_value(); }
    const std::optional<std::string>& json() const { return json_; }

private:
    std::optional<std::string> json_;
};

// A route: the request in, a value or the error whose sentence the page shows.
using handler = std::function<Result<ApiValue>(HttpRequest& request)>;

// Adapts a route to the router. Content-Type "application/json" always; an error answers 400
// {"error": its text unchanged}; no value answers 200 {"ok":true}; a value answers 200 with its
// JSON. Every body is one JSON value and a line feed. Logs nothing.
HttpHandler wrap(handler route);

// The answer wrap gives, for routes that build it by hand.
HttpResponse apiAnswer(const Result<ApiValue>& result);

// Whether value is an object whose member key (matched as the body reader matches keys) is a list.
bool holdsList(const boost::json::value& value, std::string_view key);
// "expected a JSON object with \"pins\" as a list"
std::string expectedListText(std::string_view key);

// Reads the request body as one JSON value into out: the first value only, keys matched to
// fields ignoring case, unknown keys ignored, absent or null keys leave fields as they are.
// Errors: "EOF" for an empty body, "http: request body too large" past the guard's limit, the
// JSON reader's own text for malformed JSON or a value of the wrong type. A route that ignores
// the error still gets what was decoded before it.
//
// A record whose body replaces a whole stored list names that list's key in a static member
// `requiredList`: its body must be a JSON object holding that key (in any case) as a list, an
// empty one included. Anything else (null, a list, a text, {}, or the key null) is refused with
// "expected a JSON object with \"<key>\" as a list" and nothing is decoded, so a careless client
// cannot blank the list.
template <class T>
[[nodiscard]] Result<void> body(HttpRequest& request, T& out) {
    auto bytes = request.readAllBody();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if constexpr (requires { std::string_view(T::requiredList); }) {
        VELKIN_TRY(value, parseJson(*bytes));
        if (!holdsList(value, T::requiredList)) return fail(expectedListText(T::requiredList));
        return readJson(value, out);
    } else {
        return decodeJson(*bytes, out);
    }
}

// The same into a new record.
template <class T>
[[nodiscard]] Result<T> body(HttpRequest& request) {
    T record{};
    if (auto read = body(request, record); !read) return std::unexpected(std::move(read.error()));
    return record;
}

}  // namespace velkin
