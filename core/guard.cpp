#include "core/guard.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>

#include "core/page_assembly.h"
#include "platform/encoding.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

bool isRead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The host (with port) an Origin names; none when it does not parse as an address.
std::optional<std::string> originHost(std::string_view origin) {
    auto parsed = boost::urls::parse_uri_reference(origin);
    if (!parsed) return std::nullopt;
    return std::string(parsed->encoded_host_and_port());
}

[[nodiscard]] bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool fitsBodyType(BodyRule::Type type, std::string_view contentType) {
    switch (type) {
        case BodyRule::Type::any:
            return true;
        case BodyRule::Type::upload:
            return contentType.starts_with("image/") || contentType == "application/octet-stream";
        case BodyRule::Type::json:
            return contentType.starts_with("application/json");
    }
    return false;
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

HostCheck serverHostCheck(std::string publicHost) {
    return [publicHost = std::move(publicHost)](std::string_view host) {
        return publicHost.empty() || equalFold(host, publicHost);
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

HttpHandler guard(GuardConfig config) {
    return [config = std::move(config)](HttpRequest& request) -> HttpResponse {
        if (!config.hostCheck(request.host())) return HttpResponse::error(403, "bad host");

        std::string_view path = request.path();
        std::string_view method = request.method();
        if (path.starts_with("/f/")) {
            // Shared pictures set their own headers, for other computers' pages.
            if (!isRead(method)) return HttpResponse::error(405, "read only");
            return config.router(request);
        }

        if (!isRead(method)) {
            if (std::string_view origin = request.header("Origin"); !origin.empty()) {
                auto host = originHost(origin);
                if (!host || !equalFold(*host, request.host())) return HttpResponse::error(403, "bad origin");
            }
            BodyRule rule = bodyRuleFor(request);
            if (!fitsBodyType(rule.type, request.header("Content-Type"))) return HttpResponse::error(415, "json only");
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

        Headers& headers = request.responseHeaders();
        headers.set("Content-Security-Policy", contentSecurityPolicy());
        headers.set("X-Content-Type-Options", "nosniff");
        headers.set("Referrer-Policy", "no-referrer");
        if (config.strictTransport) headers.set("Strict-Transport-Security", "max-age=31536000");
        return config.router(request);
    };
}

}  // namespace velkin
