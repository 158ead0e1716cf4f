// The request guard: the one outer handler of the main listener. It refuses requests under a
// wrong host name, cross-site writes, bodies of the wrong type, writes of hosted-identity
// sessions without their CSRF token and API calls without a signed-in user; it caps every
// write's body and adds the security headers to what it lets through. It keeps no state.
//
// In order, the first refusal ends the request:
//   1. Host check: 403 "bad host".
//   2. Desktop mode, the launch token: a read with the query "token" outside "/api/" holding the
//      token sets the page cookie and redirects to the same address without it, the token moved
//      into the fragment "#launch=TOKEN" for the page to keep. What holds the user's data (the
//      API, avatars, "/f/…") needs the token in "Authorization: Bearer", or on a read a live
//      ticket in the query "ticket"; the page and its files need at least the page cookie, which
//      any other port of this host is handed too and so opens nothing else. The web app manifest
//      and the icons under "/icons/" need nothing: browsers fetch them without cookies. Refused:
//      "/api/…" 401 {"error": launchTokenRequiredText}, everything else the page that says how to
//      open Velkin (401, HTML, no data of any kind).
//   3. "/f/…": GET and HEAD go straight to the router (no security headers), others 405
//      "read only".
//   4. Everything but reads of the page and its static files (so the API, avatars and every
//      write): "Sec-Fetch-Site" of "cross-site" or "same-site" (another port of this machine is
//      the same site) 403 "cross-origin request"; an Origin that is not exactly this engine's own
//      (its scheme, "://" and the Host header, the host ignoring case) 403 "bad origin".
//   5. Writes (not GET or HEAD): a Content-Type the path does not accept 415 "json only"; then
//      the body is capped (bodyLimitFor).
//   6. Writes in server mode with the hosted sign-in: an identity session needs the callback
//      address's origin and its X-CSRF-Token, else 403 "bad origin or csrf token".
//   7. "/api/…" and "/avatars/…" outside the public paths need an App from the Host, else 401
//      {"error":"login required"}.
//   8. Security headers, then the router.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/launch_tickets.h"
#include "platform/http/http.h"
#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

// Whether a request's Host header names this engine.
using HostCheck = std::function<bool(std::string_view host)>;

// Desktop: exactly "127.0.0.1:", "localhost:" or "[::1]:" followed by the listen port, byte for
// byte (no other spelling, and never without the port).
HostCheck desktopHostCheck(std::string port);
// Server: only publicHost ignoring case; without it, any port of an IP address, of "localhost"
// or of listenHost (the host of the listen address, when it is a name), and no other name.
HostCheck serverHostCheck(std::string publicHost, std::string listenHost = {});

// What the CSRF step needs of a session found by its cookie.
struct CsrfSession {
    bool identity = false;  // a hosted-identity session; Jabber sign-in sessions are not checked
    std::string csrfToken;
};

// Server mode with the hosted sign-in configured.
struct HostedSignInGuard {
    // The scheme, "://" and host (with port) of the hosted sign-in's callback address.
    std::string callbackOrigin;
    // The session named by the request's session cookie (which also refreshes or ends it).
    std::function<std::optional<CsrfSession>(const HttpRequest&)> session;
};

// Desktop mode: only who holds the data folder's launch token gets in.
struct LaunchGuard {
    std::string token;
    std::string cookieName;  // "velkin-" and the listening port
    std::string pageCookie;  // its value: launchPageCookieValue(token)
    std::shared_ptr<const LaunchTickets> tickets;  // none: no ticket opens anything
};

struct GuardConfig {
    HostCheck hostCheck;
    HttpHandler router;
    // The router's table, when given: a write whose method the path does not take gets the
    // router's 405 instead of a refusal of its body type.
    const Router* routes = nullptr;
    std::shared_ptr<Host> host;
    std::set<std::string, std::less<>> publicPaths{"/api/login", "/api/session"};
    bool strictTransport = false;  // server mode with TLS or behind a proxy
    // The scheme of the engine's own origin: "https" with TLS or behind a proxy.
    std::string scheme = "http";
    std::optional<HostedSignInGuard> hostedSignIn;
    std::optional<LaunchGuard> launch;
};

HttpHandler guard(GuardConfig config);

// The answer of an API request without the launch token.
inline constexpr std::string_view launchTokenRequiredText =
    "this engine answers only the user who started it: open Velkin through the address it printed at start";

// The body cap of a write and the Content-Type it must have.
struct BodyRule {
    enum class Type { json, upload, any };
    Type type = Type::json;
    std::optional<std::uint64_t> limit;  // none: the route limits the body itself
};
BodyRule bodyRuleFor(const HttpRequest& request);
// How the server takes the body, from the same rule, before the guard runs: read whole up to
// the cap, or left to the route that limits it itself.
BodyIntake bodyIntakeFor(const HttpRequest& request);

inline constexpr std::uint64_t jsonBodyLimit = 8 << 20;
inline constexpr std::uint64_t pictureUploadLimit = (12 << 20) + (64 << 10);
inline constexpr std::uint64_t fileUploadLimit = 32 << 20;

// The Content-Security-Policy of every page and answer: scripts only from the engine, plus the
// hash of the desktop shell's one inline marker script, so the marker runs and nothing else does.
const std::string& contentSecurityPolicy();

// An Origin header split strictly: a scheme of letters, digits, "+", "-" or ".", "://", a host
// (a name or IPv4 address of letters, digits, "-" and ".", or an IPv6 address in brackets) and
// an optional ":" and port of 1 to 5 digits, and nothing else: no user, path, query or fragment.
struct OriginParts {
    std::string scheme;    // as written: a browser writes it in lower case
    std::string hostPort;  // as written: "127.0.0.1:8686"
};
std::optional<OriginParts> parseOrigin(std::string_view origin);

}  // namespace velkin
