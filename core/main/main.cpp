// Entry of velkin-server. For now it assembles the pages and serves the web tree on the
// listen address; the full start-up (data folder, accounts, API) builds on this.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/page_assembly.h"
#include "platform/encoding.h"
#include "platform/http/file_server.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log.h"
#include "webbuild/embedded_web.h"

#include <openssl/sha.h>

namespace {

using namespace velkin;

[[noreturn]] void fatal(std::string_view message) {
    logLine(message);
    std::exit(1);
}

std::string contentSecurityPolicy() {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(shellMarkerCode.data()), shellMarkerCode.size(), digest);
    std::string hash = base64Encode(std::span<const std::uint8_t>(digest, sizeof digest));
    return "default-src 'self'; img-src 'self' data: http: https:; style-src 'self' 'unsafe-inline'; "
           "script-src 'self' 'unsafe-eval' 'sha256-" + hash + "'; frame-ancestors 'none'";
}

}  // namespace

int main(int argc, char** argv) {
    std::string addr = "127.0.0.1:8686";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-version" || arg == "--version") {
            std::printf("velkin-server %s\n", VELKIN_VERSION);
            return 0;
        }
        if ((arg == "-addr" || arg == "--addr") && i + 1 < argc) addr = argv[++i];
        else if (arg.starts_with("-addr=")) addr = std::string(arg.substr(6));
        else if ((arg == "-open" || arg == "-share-addr" || arg == "-directory" || arg == "-addons") && i + 1 < argc) ++i;
    }

    auto server = HttpServer::listen(addr);
    if (!server) fatal(fmt::format("listen: {} (is Velkin already running?)", server.error().message()));

    const char* shell = std::getenv("VELKIN_SHELL");
    auto pages = assemblePages(webTree(), shell && *shell ? ShellMarker::yes : ShellMarker::no);
    if (!pages) fatal(pages.error().message());

    FileServer files(webTree());
    Router router;
    router.handle("GET /", [&](HttpRequest& request) {
        HttpResponse response;
        if (const std::string* page = pages->find(request.path())) {
            response.headers.set("Content-Type", "text/html; charset=utf-8");
            response.borrowedBody = *page;
        } else if (request.path().starts_with("/partials/")) {
            response = HttpResponse::notFound();
        } else {
            response = files.serve(request);
        }
        response.headers.set("Cache-Control", "no-cache");
        return response;
    });
    const std::string policy = contentSecurityPolicy();
    HttpHandler routes = router.handler();
    HttpHandler guarded = [&](HttpRequest& request) {
        request.responseHeaders().set("Content-Security-Policy", policy);
        request.responseHeaders().set("X-Content-Type-Options", "nosniff");
        request.responseHeaders().set("Referrer-Policy", "no-referrer");
        return routes(request);
    };

    logf("Velkin {} running at http://{} (server mode: false)", VELKIN_VERSION, addr);
    auto served = (*server)->serve(guarded);
    fatal(served ? std::string("http: Server closed") : served.error().message());
}
