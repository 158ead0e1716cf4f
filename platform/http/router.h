// Method-and-path routing. A pattern is "METHOD /path" (or "/path" for every method); a
// segment "{name}" takes one non-empty path segment, read back with HttpRequest::param; a
// pattern ending in "/" takes its path and everything below it, so "GET /" takes every GET.
// A GET route answers HEAD too. The most specific pattern wins: literal segments over
// wildcards, longer over shorter, exact over prefix patterns.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace velkin {

class Router {
public:
    // Throws std::invalid_argument for a malformed or duplicate pattern: a wiring fault that
    // start-up must not survive.
    void handle(std::string_view pattern, HttpHandler handler);
    void handle(std::string_view method, std::string_view path, HttpHandler handler);

    struct Match {
        enum class Kind { found, notFound, methodNotAllowed, redirect };
        Kind kind = Kind::notFound;
        const HttpHandler* handler = nullptr;
        std::vector<std::pair<std::string, std::string>> params;  // decoded
        std::string allow;     // for methodNotAllowed: "GET, HEAD"
        std::string location;  // for redirect: the cleaned path, escaped
    };
    // rawPath is the escaped path of the target; segments are decoded one by one, so an
    // escaped "/" stays inside its segment.
    Match lookup(std::string_view method, std::string_view rawPath) const;

    // Routes the request: its handler with the path values set, 405 with Allow, 404
    // "404 page not found", or 301 to the cleaned path ("/a//b/../c" to "/a/c").
    HttpResponse serve(HttpRequest& request) const;
    // A handler over this router, which must outlive it.
    HttpHandler handler() const;

private:
    struct Segment {
        std::string text;
        bool wildcard = false;
    };
    struct Route {
        std::string method;  // "" for every method
        std::vector<Segment> segments;
        bool prefix = false;  // pattern ended in "/"
        std::string pattern;
        HttpHandler handler;
    };
    bool matches(const Route& route, const std::vector<std::string>& segments,
                 std::vector<std::pair<std::string, std::string>>* params) const;
    static int compareSpecificity(const Route& a, const Route& b);

    std::vector<Route> routes_;
};

// The path with "." and ".." segments resolved and repeated slashes folded, keeping a final
// slash: what Go's ServeMux and file server call a clean path.
std::string cleanPath(std::string_view path);

}  // namespace velkin
