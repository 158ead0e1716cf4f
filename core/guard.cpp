#include "core/guard.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/page_assembly.h"
#include "platform/encoding.h"
#include "platform/json.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

bool isRead(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

[[nodiscard]] bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Reads of the page and its static files: everything a browser may load from another site's
// link (the page then refuses nothing of its own, it just starts).
bool pageRead(std::string_view method, std::string_view path) {
    return isRead(method) && !path.starts_with("/api/") && !path.starts_with("/avatars/") && !path.starts_with("/f/");
}

// Whether a cookie of this name in any Cookie header holds value; every one of that name is
// tried.
bool cookieHolds(const HttpRequest& request, std::string_view name, std::string_view value) {
    bool found = false;
    for (std::string_view header : request.headers().values("Cookie")) {
        while (!header.empty()) {
            std::size_t end = header.find(';');
            std::string_view pair = trimSpace(header.substr(0, end));
            header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
            std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos || trimSpace(pair.substr(0, equals)) != name) continue;
            std::string_view held = trimSpace(pair.substr(equals + 1));
            if (held.size() >= 2 && held.front() == '"' && held.back() == '"') held = held.substr(1, held.size() - 2);
            // every cookie of the name is compared, so the time taken says nothing of which one matched
            found = constantTimeEqual(held, value) || found;
        }
    }
    return found;
}

// Whether the request's Authorization header is "Bearer" (in any case) and the token.
bool bearerHolds(const HttpRequest& request, std::string_view token) {
    std::string_view value = trimSpace(request.header("Authorization"));
    constexpr std::string_view scheme = "bearer ";
    if (value.size() <= scheme.size() || !equalFold(value.substr(0, scheme.size()), scheme)) return false;
    return constantTimeEqual(trimSpace(value.substr(scheme.size())), token);
}

// The web app manifest and its icons: browsers fetch them without cookies, and they are the same
// bytes in every engine. Only plain spellings, so no path can step out of "/icons/".
bool openWithoutToken(std::string_view method, std::string_view path) {
    if (!isRead(method)) return false;
    if (path == "/manifest.webmanifest") return true;
    if (!path.starts_with("/icons/") || path.find("..") != std::string_view::npos) return false;
    for (char c : path)
        if (!isLetter(c) && !isDigit(c) && c != '/' && c != '.' && c != '-' && c != '_') return false;
    return true;
}

enum class LaunchAccess {
    full,         // the token in the header, or a live ticket on a read
    page,         // the page cookie: the page and its files only
    staleCookie,  // a cookie holding the token itself, as browsers were once given
    none,
};

LaunchAccess launchAccess(const HttpRequest& request, const LaunchGuard& launch) {
    if (bearerHolds(request, launch.token)) return LaunchAccess::full;
    if (isRead(request.method()) && launch.tickets && request.query().has("ticket") &&
        launch.tickets->valid(request.query().get("ticket")))
        return LaunchAccess::full;
    if (cookieHolds(request, launch.cookieName, launch.pageCookie)) return LaunchAccess::page;
    if (cookieHolds(request, launch.cookieName, launch.token)) return LaunchAccess::staleCookie;
    return LaunchAccess::none;
}

// Lax, not Strict: the page cookie opens only the page and its files, nothing of the user's, so
// a link from elsewhere may carry it; Strict kept it off the reload a desktop window makes after
// its page's process ended, which then showed how to open Velkin instead of the page.
std::string pageCookieHeader(const LaunchGuard& launch) {
    return launch.cookieName + "=" + launch.pageCookie + "; Path=/; HttpOnly; SameSite=Lax";
}

// The raw query without its "token" pairs.
std::string queryWithoutToken(std::string_view rawQuery) {
    std::string kept;
    while (!rawQuery.empty()) {
        std::size_t end = rawQuery.find('&');
        std::string_view pair = rawQuery.substr(0, end);
        rawQuery = end == std::string_view::npos ? std::string_view() : rawQuery.substr(end + 1);
        std::string_view key = pair.substr(0, pair.find('='));
        if (key == "token" || pair.empty()) continue;
        if (!kept.empty()) kept += '&';
        kept += pair;
    }
    return kept;
}

// Opened through the token address: the page cookie, and the same address without the token,
// so it leaves the address bar and the history; the token goes along in the fragment, which
// the browser keeps for the page and sends to no server, and the page takes it from there into
// its own storage. A path that a browser would read as another host ("//evil.example",
// "/\evil.example") goes to "/" instead.
HttpResponse acceptLaunchToken(const HttpRequest& request, const LaunchGuard& launch) {
    std::string location(request.rawPath());
    if (location.empty() || location[0] != '/' || (location.size() > 1 && (location[1] == '/' || location[1] == '\\')))
        location = "/";
    if (std::string query = queryWithoutToken(request.rawQuery()); !query.empty()) location += "?" + query;
    location += "#launch=" + launch.token;
    HttpResponse response = HttpResponse::redirect(303, location);
    response.headers.set("Set-Cookie", pageCookieHeader(launch));
    response.headers.set("Cache-Control", "no-store");
    response.headers.set("Referrer-Policy", "no-referrer");
    return response;
}

// What anyone without the token sees: how to open Velkin, and nothing of the user's.
HttpResponse howToOpen() {
    static const std::string page = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Open Velkin</title>
<style>body{font:16px/1.5 system-ui,sans-serif;max-width:36em;margin:12vh auto;padding:0 1.5em;color:#1f2937}
code{background:#f3f4f6;padding:.1em .3em;border-radius:.25em}</style></head>
<body><h1>Open Velkin</h1>
<p>This Velkin answers only the user who started it.</p>
<p>Open it through the address it printed when it started (it ends in <code>/?token=</code> and a long code),
or from the Velkin window. The code is also in the file <code>launch-token</code> of Velkin's data folder,
which only that user can read.</p>
</body></html>
)";
    HttpResponse response;
    response.status = 401;
    response.headers.set("Content-Type", "text/html; charset=utf-8");
    response.headers.set("Cache-Control", "no-store");
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.headers.set("Referrer-Policy", "no-referrer");
    response.headers.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
    response.borrowedBody = page;
    return response;
}

HttpResponse launchTokenRequired() {
    JsonWriter w;
    w.object([&] { w.member("error", launchTokenRequiredText); });
    HttpResponse response = HttpResponse::json(401, w.take() + "\n");
    response.headers.set("Cache-Control", "no-store");
    response.headers.set("WWW-Authenticate", "Bearer realm=\"velkin\"");
    return response;
}

bool fitsBodyType(BodyRule::Type type, std::string_view contentType) {
    switch (type) {
        case BodyRule::Type::any:
            return true;
        case BodyRule::Type::upload:
            return contentType.starts_with("image/") || contentType == "application/octet-stream";
        case BodyRule::Type::json: {
            // The media type itself, parameters (a charset) allowed after it: not
            // "application/jsonx" or any other type that merely begins the same way.
            std::string_view type = trimSpace(contentType.substr(0, contentType.find(';')));
            return equalFold(type, "application/json");
        }
    }
    return false;
}

void setSecurityHeaders(HttpRequest& request, const GuardConfig& config) {
    Headers& headers = request.responseHeaders();
    headers.set("Content-Security-Policy", contentSecurityPolicy());
    headers.set("X-Content-Type-Options", "nosniff");
    headers.set("Referrer-Policy", "no-referrer");
    if (config.strictTransport) headers.set("Strict-Transport-Security", "max-age=31536000");
}

HttpResponse loginRequired() {
    // Exactly these 26 bytes: the page's API client reads them.
    return HttpResponse::json(401, R"({"error":"login required"})");
}

}  // namespace

HostCheck desktopHostCheck(std::string port) {
    return [allowed = std::set<std::string, std::less<>>{"127.0.0.1:" + port, "localhost:" + port,
                                                         "[::1]:" + port}](std::string_view host) {
        return allowed.contains(host);
    };
}

namespace {

// The host of a Host header without its port; the brackets of an IPv6 address kept.
std::string_view hostOnly(std::string_view host) {
    if (host.starts_with('[')) {
        std::size_t close = host.find(']');
        return close == std::string_view::npos ? std::string_view() : host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

bool ipv4Literal(std::string_view host) {
    int parts = 0;
    while (true) {
        std::size_t dot = host.find('.');
        std::string_view part = host.substr(0, dot);
        if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, isDigit)) return false;
        int value = 0;
        for (char c : part) value = value * 10 + (c - '0');
        if (value > 255 || ++parts > 4) return false;
        if (dot == std::string_view::npos) return parts == 4;
        host.remove_prefix(dot + 1);
    }
}

bool ipv6Literal(std::string_view host) {
    if (host.size() < 4 || !host.starts_with('[') || !host.ends_with(']')) return false;
    return std::ranges::all_of(host.substr(1, host.size() - 2), [](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
}

}  // namespace

HostCheck serverHostCheck(std::string publicHost, std::string listenHost) {
    if (!publicHost.empty())
        return [publicHost = std::move(publicHost)](std::string_view host) { return equalFold(host, publicHost); };
    // A page that had its own name rebound to this machine's address sends that name: only
    // addresses and names nobody else can point here are answered.
    return [listenHost = std::move(listenHost)](std::string_view host) {
        std::string_view name = hostOnly(host);
        if (name.empty()) return false;
        if (ipv4Literal(name) || ipv6Literal(name) || equalFold(name, "localhost")) return true;
        return !listenHost.empty() && equalFold(name, listenHost);
    };
}

BodyRule bodyRuleFor(const HttpRequest& request) {
    std::string_view path = request.path();
    if (path == "/api/uploads") {
        bool file = request.query().get("kind") == "file";
        return {BodyRule::Type::upload, file ? fileUploadLimit : pictureUploadLimit};
    }
    if (path == "/api/files/send") return {BodyRule::Type::any, std::nullopt};
    return {BodyRule::Type::json, jsonBodyLimit};
}

BodyIntake bodyIntakeFor(const HttpRequest& request) {
    BodyRule rule = bodyRuleFor(request);
    if (!rule.limit) return {BodyIntake::Mode::streamed, 0};
    return {BodyIntake::Mode::buffered, *rule.limit};
}

const std::string& contentSecurityPolicy() {
    static const std::string policy = [] {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(shellMarkerCode.data()), shellMarkerCode.size(), digest);
        std::string hash = base64Encode(std::span<const std::uint8_t>(digest, sizeof digest));
        return "default-src 'self'; img-src 'self' data: http: https:; style-src 'self' 'unsafe-inline'; "
               "script-src 'self' 'unsafe-eval' 'sha256-" +
               hash + "'; frame-ancestors 'none'";
    }();
    return policy;
}

std::optional<OriginParts> parseOrigin(std::string_view origin) {
    std::size_t colon = origin.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view scheme = origin.substr(0, colon);
    if (!isLetter(scheme[0])) return std::nullopt;
    for (char c : scheme)
        if (!isLetter(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view hostPort = origin.substr(colon + 3);
    std::string_view rest = hostPort;
    if (rest.starts_with('[')) {
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        for (char c : rest.substr(1, close - 1))
            if (!isDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.')
                return std::nullopt;
        rest.remove_prefix(close + 1);
    } else {
        std::size_t end = rest.find(':');
        std::string_view host = rest.substr(0, end);
        if (host.empty()) return std::nullopt;
        for (char c : host)
            if (!isLetter(c) && !isDigit(c) && c != '-' && c != '.') return std::nullopt;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (!rest.empty()) {
        // only a port may follow the host
        std::string_view port = rest.substr(1);
        if (rest[0] != ':' || port.empty() || port.size() > 5) return std::nullopt;
        for (char c : port)
            if (!isDigit(c)) return std::nullopt;
    }
    return OriginParts{std::string(scheme), std::string(hostPort)};
}

HttpHandler guard(GuardConfig config) {
    return [config = std::move(config)](HttpRequest& request) -> HttpResponse {
        if (!config.hostCheck(request.host())) return HttpResponse::error(403, "bad host");

        std::string_view path = request.path();
        std::string_view method = request.method();
        if (config.launch && !openWithoutToken(method, path)) {
            const LaunchGuard& launch = *config.launch;
            if (isRead(method) && !path.starts_with("/api/") && request.query().has("token")) {
                if (constantTimeEqual(request.query().get("token"), launch.token))
                    return acceptLaunchToken(request, launch);
                return howToOpen();
            }
            const LaunchAccess access = launchAccess(request, launch);
            // A browser still holding the token itself in its cookie hands it to every port of
            // the host: the cookie is replaced, and a page read moves the token into the page.
            if (access == LaunchAccess::staleCookie && pageRead(method, path)) return acceptLaunchToken(request, launch);
            const bool enough = access == LaunchAccess::full || (access == LaunchAccess::page && pageRead(method, path));
            if (!enough) {
                HttpResponse refused = path.starts_with("/api/") ? launchTokenRequired() : howToOpen();
                if (access == LaunchAccess::staleCookie) refused.headers.set("Set-Cookie", pageCookieHeader(launch));
                return refused;
            }
        }

        if (path.starts_with("/f/")) {
            // Shared pictures set their own headers, for other computers' pages.
            if (!isRead(method)) return HttpResponse::error(405, "read only");
            return config.router(request);
        }

        if (!pageRead(method, path)) {
            // What the page itself asks for comes from its own origin; browsers say where a
            // request comes from, and another site's page (another port of this machine
            // included) has no business with the API, however the browser was made to send it.
            std::string_view site = request.header("Sec-Fetch-Site");
            if (site == "cross-site" || site == "same-site") return HttpResponse::error(403, "cross-origin request");
            if (request.headers().has("Origin")) {
                auto origin = parseOrigin(request.header("Origin"));
                if (!origin || origin->scheme != config.scheme || !equalFold(origin->hostPort, request.host()))
                    return HttpResponse::error(403, "bad origin");
            }
        }

        if (!isRead(method)) {
            BodyRule rule = bodyRuleFor(request);
            if (!fitsBodyType(rule.type, request.header("Content-Type"))) {
                // A method the path does not take is refused for that, whatever its body.
                if (config.routes && config.routes->lookup(method, request.rawPath()).kind ==
                                         Router::Match::Kind::methodNotAllowed) {
                    setSecurityHeaders(request, config);
                    return config.router(request);
                }
                return HttpResponse::error(415, "json only");
            }
            if (rule.limit) request.limitBody(*rule.limit);

            if (config.hostedSignIn) {
                const HostedSignInGuard& hosted = *config.hostedSignIn;
                if (auto session = hosted.session(request); session && session->identity) {
                    bool ok = request.header("Origin") == hosted.callbackOrigin &&
                              !session->csrfToken.empty() &&
                              constantTimeEqual(request.header("X-CSRF-Token"), session->csrfToken);
                    if (!ok) return HttpResponse::error(403, "bad origin or csrf token");
                }
            }
        }

        if ((path.starts_with("/api/") || path.starts_with("/avatars/")) && !config.publicPaths.contains(path)) {
            if (!config.host->App(request)) return loginRequired();
        }

        setSecurityHeaders(request, config);
        return config.router(request);
    };
}

}  // namespace velkin
