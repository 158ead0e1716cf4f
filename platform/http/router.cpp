/*
 * Keeps a flat list of routes and picks one per request. handle parses a pattern into segments and
 * throws if it is malformed or has the shape of an existing route. lookup first redirects unclean
 * paths, then compares the routes that match and settles on a handler, a redirect, 405 or 404,
 * which serve turns into a response. Patterns and request paths are both compared as decoded
 * segments. A Match points at a handler inside routes_, so adding a route while one is in use
 * would leave it dangling; register routes before serving.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "platform/http/exchange.h"

namespace velkin {

namespace {

// Capital ASCII letters only, so "get" is refused. An empty method means every method, and handle
// does not pass it here.
bool validMethod(std::string_view method) {
    return !method.empty() && std::ranges::all_of(method, [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool validName(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Returns at least one part, and a final slash shows as a last empty part: "a/b/" gives "a", "b",
// "" and "" gives "". Callers depend on that to recognise a final slash. The parts are views into
// path, which must outlive them.
std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(path.substr(start));
            return out;
        }
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

// How well a route's method fits the request: the exact method, GET standing in for HEAD,
// or a route for every method.
int methodFit(std::string_view routeMethod, std::string_view method) {
    if (routeMethod == method) return 3;
    if (routeMethod == "GET" && method == "HEAD") return 2;
    if (routeMethod.empty()) return 1;
    return 0;
}

}  // namespace

// Uses kept as a stack: ".." drops the last part and does nothing at the root, so "/../a" gives
// "/a". The result begins with a slash even when the input does not.
std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::vector<std::string_view> kept;
    for (std::string_view part : split(path)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string out;
    for (std::string_view part : kept) {
        out += '/';
        out += part;
    }
    // "/a/.." leaves no parts, and the root must still come out as "/".
    if (out.empty()) return "/";
    // A final slash is kept: "/x/" names the folder, "/x" the file.
    if (path.back() == '/') out += '/';
    return out;
}

void Router::handle(std::string_view pattern, HttpHandler handler) {
    std::string_view method;
    std::string_view path = pattern;
    // The method ends at the first blank. Without a blank the method stays empty and the route
    // takes every method.
    if (auto blank = pattern.find(' '); blank != std::string_view::npos) {
        method = pattern.substr(0, blank);
        path = pattern.substr(blank + 1);
        while (path.starts_with(' ')) path.remove_prefix(1);
    }
    handle(method, path, std::move(handler));
}

void Router::handle(std::string_view method, std::string_view path, HttpHandler handler) {
    std::string pattern = method.empty() ? std::string(path) : std::string(method) + " " + std::string(path);
    // bad always throws, so the code after each check can rely on the checked condition.
    auto bad = [&](std::string_view why) {
        throw std::invalid_argument("route \"" + pattern + "\": " + std::string(why));
    };
    if (!method.empty() && !validMethod(method)) bad("bad method");
    if (!path.starts_with('/')) bad("path must begin with /");
    if (!handler) bad("no handler");

    Route route;
    route.method = method;
    route.pattern = pattern;
    route.handler = std::move(handler);
    // The last empty part marks a prefix pattern and is removed: "/static/" becomes one segment
    // with prefix set. "/" becomes a prefix with no segments, which matches every path.
    std::vector<std::string_view> parts = split(path.substr(1));
    if (parts.back().empty()) {
        route.prefix = true;
        parts.pop_back();
    }
    std::set<std::string, std::less<>> names;
    for (std::string_view part : parts) {
        // The part left by a final slash is already gone, so an empty one here comes from a
        // doubled slash.
        if (part.empty()) bad("empty segment");
        Segment segment;
        if (part.starts_with('{') || part.ends_with('}')) {
            // A brace at either end must have its partner at the other, with at least one
            // character between them: "{x" and "b{x}" fail here, as does the two-character "{}".
            if (part.size() < 3 || !part.starts_with('{') || !part.ends_with('}')) bad("bad wildcard");
            std::string_view name = part.substr(1, part.size() - 2);
            if (!validName(name)) bad("bad wildcard name");
            if (!names.emplace(name).second) bad("repeated wildcard name");
            segment.text = name;
            segment.wildcard = true;
        } else {
            if (part.find_first_of("{}") != std::string_view::npos) bad("braces inside a segment");
            // lookup compares decoded text, so literals are decoded once here. Text that does not
            // decode is kept as written, the same fallback lookup uses.
            auto decoded = detail::percentDecode(part);
            segment.text = decoded ? *decoded : std::string(part);
        }
        route.segments.push_back(std::move(segment));
    }
    for (const Route& other : routes_) {
        // Wildcard names do not count, so "/a/{id}" and "/a/{other}" conflict: no request could
        // tell them apart. The method does count, so "GET /x" and "/x" may coexist and methodFit
        // chooses between them.
        bool same = other.method == route.method && other.prefix == route.prefix &&
                    std::ranges::equal(other.segments, route.segments, [](const Segment& a, const Segment& b) {
                        return a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
                    });
        if (same) bad("conflicts with \"" + other.pattern + "\"");
    }
    routes_.push_back(std::move(route));
}

bool Router::matches(const Route& route, const std::vector<std::string>& segments,
                     std::vector<std::pair<std::string, std::string>>* params) const {
    // A prefix route needs at least one segment more than it has itself. "/static/" splits into
    // "static" and "" and matches the one-segment route; "/static" has just one and does not. This
    // check also keeps the index below within segments.
    if (route.prefix ? segments.size() <= route.segments.size() : segments.size() != route.segments.size())
        return false;
    for (std::size_t i = 0; i < route.segments.size(); ++i) {
        const Segment& segment = route.segments[i];
        if (segment.wildcard) {
            // Keeps "/api/conv/" from matching "/api/conv/{id}" with an empty id.
            if (segments[i].empty()) return false;
        } else if (segment.text != segments[i]) {
            return false;
        }
    }
    if (params) {
        params->clear();
        for (std::size_t i = 0; i < route.segments.size(); ++i)
            if (route.segments[i].wildcard) params->emplace_back(route.segments[i].text, segments[i]);
    }
    return true;
}

// Positive when a is more specific than b for a path both match.
int Router::compareSpecificity(const Route& a, const Route& b) {
    // Ranks a position as literal 3, wildcard 2, or past the route's end 1. The leftmost
    // difference decides: "/api/items/new" beats "/api/items/{id}" by 3 to 2 at the third segment,
    // and "/static/" beats "/" by 3 to 1 at the first.
    auto kind = [](const Route& route, std::size_t i) {
        if (i >= route.segments.size()) return 1;  // inside the prefix
        return route.segments[i].wildcard ? 2 : 3;
    };
    std::size_t depth = std::max(a.segments.size(), b.segments.size());
    for (std::size_t i = 0; i < depth; ++i) {
        int ka = kind(a, i), kb = kind(b, i);
        if (ka != kb) return ka - kb;
    }
    if (a.prefix != b.prefix) return a.prefix ? -1 : 1;
    return 0;
}

Router::Match Router::lookup(std::string_view method, std::string_view rawPath) const {
    Match match;
    if (!rawPath.starts_with('/')) return match;

    auto decodedPath = detail::percentDecode(rawPath);
    std::string decoded = decodedPath ? *decodedPath : std::string(rawPath);
    if (method != "CONNECT") {
        // Cleaning works on the decoded path, so "/a/%2E%2E/b" is seen as "/a/../b" and redirected
        // to "/b". An escaped slash alone causes no redirect.
        std::string cleaned = cleanPath(decoded);
        if (cleaned != decoded) {
            match.kind = Match::Kind::redirect;
            match.location = detail::escapePath(cleaned);
            return match;
        }
    }

    std::vector<std::string> segments;
    // Split before decoding: "/api/conv/a%2Fb" gives "api", "conv" and "a/b". Decoding first would
    // make four segments and miss the route.
    for (std::string_view raw : split(rawPath.substr(1))) {
        auto segment = detail::percentDecode(raw);
        segments.push_back(segment ? std::move(*segment) : std::string(raw));
    }

    const Route* best = nullptr;
    int bestFit = 0;
    std::set<std::string> allowed;
    for (const Route& route : routes_) {
        if (!matches(route, segments, nullptr)) continue;
        int fit = methodFit(route.method, method);
        if (fit == 0) {
            // The path fits but the method does not, so the method is noted for the Allow header.
            // The set drops repeats and sorts the names.
            allowed.insert(route.method);
            if (route.method == "GET") allowed.insert("HEAD");
            continue;
        }
        if (!best) {
            best = &route;
            bestFit = fit;
            continue;
        }
        int order = compareSpecificity(route, *best);
        // Path shape comes first and the method only breaks ties. For HEAD, "HEAD /x" (3) beats
        // "GET /x" (2), whichever was registered first.
        if (order > 0 || (order == 0 && fit > bestFit)) {
            best = &route;
            bestFit = fit;
        }
    }

    // "/x" naming the root of a registered "/x/" tree goes there, unless something more
    // specific than a tree takes "/x" itself.
    if ((!best || best->prefix) && !decoded.ends_with('/')) {
        // An added empty segment is what split gives for a final slash, so matches sees the path
        // as if it ended in one.
        std::vector<std::string> withSlash = segments;
        withSlash.emplace_back();
        for (const Route& route : routes_) {
            // The size check admits just a tree whose root is this very path: "/static" matches
            // "/static/" but not "/". The method must fit too, so a POST to a GET tree is not
            // redirected.
            if (route.prefix && route.segments.size() + 1 == withSlash.size() && methodFit(route.method, method) &&
                matches(route, withSlash, nullptr)) {
                match.kind = Match::Kind::redirect;
                match.location = detail::escapePath(decoded + "/");
                return match;
            }
        }
    }

    if (best) {
        match.kind = Match::Kind::found;
        match.handler = &best->handler;
        // The search passed null for params; the values are collected once, for the winner.
        matches(*best, segments, &match.params);
        return match;
    }
    // Reached when no matching route takes the method. If allowed is empty too, no route matched
    // the path and the kind stays notFound.
    if (!allowed.empty()) {
        match.kind = Match::Kind::methodNotAllowed;
        for (const std::string& name : allowed) {
            if (!match.allow.empty()) match.allow += ", ";
            match.allow += name;
        }
    }
    return match;
}

HttpResponse Router::serve(HttpRequest& request) const {
    Match match = lookup(request.method(), request.rawPath());
    switch (match.kind) {
    case Match::Kind::found:
        // The values must be set before the handler runs, since it reads them with param. match is
        // local, so they can be moved out.
        for (auto& [name, value] : match.params) request.setParam(std::move(name), std::move(value));
        return (*match.handler)(request);
    case Match::Kind::methodNotAllowed: {
        HttpResponse response = HttpResponse::error(405, "Method Not Allowed");
        response.headers.set("Allow", match.allow);
        return response;
    }
    case Match::Kind::redirect: {
        std::string location = match.location;
        // lookup sees just the path, so the query is put back here: "/x/../../etc/passwd?q=1" goes
        // to "/etc/passwd?q=1".
        if (!request.rawQuery().empty()) location.append("?").append(request.rawQuery());
        return HttpResponse::redirect(301, location);
    }
    case Match::Kind::notFound:
        break;
    }
    return HttpResponse::notFound();
}

HttpHandler Router::handler() const {
    return [this](HttpRequest& request) { return serve(request); };
}

}  // namespace velkin
