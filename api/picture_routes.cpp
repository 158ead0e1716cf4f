#include "api/picture_routes.h"

#include "api/conv_routes.h"
#include "api/frame.h"
#include "api/route.h"
#include "core/app.h"
#include "platform/file_tree.h"
#include "platform/files.h"
#include "platform/http/file_server.h"
#include "server/picture_share.h"

namespace velkin {

namespace {

// Variant files are at most the 12 MiB original of an animated GIF; a larger file is not ours.
constexpr std::size_t maxVariantBytes = 16 << 20;

std::string publicLink(App& app, const HttpRequest& request, const Upload& u, const std::string& file) {
    std::string base = app.fileBase ? app.fileBase(request) : std::string();
    return base + "/f/" + app.fileKey + "/" + u.ID + "/" + file;
}

}  // namespace

void writeUploadView(JsonWriter& w, App& app, const HttpRequest& request, const Upload& u) {
    const auto days = app.uploadLimits().days;
    w.object([&] {
        writeUploadBasics(w, u);
        w.member("animated", u.Animated);
        w.member("expires", u.Created.add(std::chrono::hours(24 * days)));
        w.member("thumb", "/api/uploads/" + u.ID + "/thumb");
        w.member("medium", "/api/uploads/" + u.ID + "/medium");
        w.member("original", "/api/uploads/" + u.ID + "/original");
        w.key("links");
        w.object([&] {
            w.member("medium", publicLink(app, request, u, u.Medium));
            w.member("original", publicLink(app, request, u, u.Original));
        });
    });
}

HttpResponse serveUploadVariant(App& app, HttpRequest& request) {
    const std::string id(request.param("id"));
    const std::string variant(request.param("variant"));
    auto u = app.uploads.Get(id);
    if (!u) return HttpResponse::notFound();
    const std::string file = u->variantFile(variant);
    if (file.empty()) return HttpResponse::notFound();
    auto path = app.uploads.Path(id, file);
    if (!path) return HttpResponse::notFound();
    return serveStoredPicture(request, *path, file);
}

HttpResponse serveStoredPicture(HttpRequest& request, const std::filesystem::path& path, const std::string& file) {
    auto bytes = readFile(path, maxVariantBytes);
    if (!bytes) return HttpResponse::notFound();
    // a one-file tree gives the conditional and range handling of the static files
    FileTree one;
    one.add(file, std::move(*bytes));
    HttpResponse response = FileServer(one).serve(request, "/" + file);
    if (response.status == 200 || response.status == 206 || response.status == 304) {
        response.headers.set("Content-Type", ctypeFor(file));
        response.headers.set("Cache-Control", "private, max-age=3600");
        if (!response.borrowedBody.empty()) {
            // the tree dies with this function: the answer keeps its own copy
            response.body = std::string(response.borrowedBody);
            response.borrowedBody = {};
        }
    }
    return response;
}

void registerPictureRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("GET /api/uploads", wrap([host](HttpRequest& request) -> Result<ApiValue> {
        VELKIN_TRY(app, callerApp(*host, request));
        App& a = *app;
        const auto list = a.uploads.List();
        const auto limits = a.uploadLimits();
        const UploadSettings settings = a.store().Settings().Uploads;
        return objectValue([&](JsonWriter& w) {
            w.key("uploads");
            w.array([&] {
                for (const auto& u : list) writeUploadView(w, a, request, u);
            });
            std::int64_t total = 0;
            for (const auto& u : list) total += u.Size;
            w.member("total", total);
            w.member("cap", limits.budget);
            w.member("days", limits.days);
            w.key("share");
            w.object([&] {
                w.member("enabled", settings.Share);
                // no sharing listener runs: links work on this address only
                w.member("running", a.server);
                w.member("error", "");
                w.member("base", a.fileBase ? a.fileBase(request) : std::string());
                w.member("publicUrl", settings.PublicURL);
                w.member("shared", a.server);
            });
        });
    }));
    // Reports whether other computers can reach the picture links: it probes the listener as
    // it is and never switches it on. Any web page can make a browser send this GET to the
    // engine, so it must change nothing; saving the settings or storing a picture does that.
    router.handle("GET /api/uploads/selftest", wrap([host](HttpRequest& request) -> Result<ApiValue> {
        VELKIN_TRY(app, callerApp(*host, request));
        App& a = *app;
        if (host->Server()) {
            return objectValue([](JsonWriter& w) {
                w.member("ok", true);
                w.member("shared", true);
            });
        }
        const bool enabled = a.store().Settings().Uploads.Share;
        const std::string base = a.fileBase ? a.fileBase(request) : std::string();
        std::error_code ec;
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        SelfTest probe;
        std::string listenError;
        if (enabled) {
            listenError = a.shareError ? a.shareError() : std::string();
            if (listenError.empty()) probe = shareSelfTest(base);
        }
        return objectValue([&](JsonWriter& w) {
            w.member("ok", probe.ok);
            w.member("enabled", enabled);
            w.member("base", base);
            if (!ec && !exe.empty()) w.member("exe", exe.string());
            if (!enabled) return;
            if (!listenError.empty()) {
                w.member("problem", "port");
                w.member("detail", listenError);
                return;
            }
            w.member("problem", probe.problem);
        });
    }));
    router.handle("GET /api/uploads/{id}/{variant}", [host](HttpRequest& request) {
        auto app = host->App(request);
        if (!app) return HttpResponse::json(401, "{\"error\":\"login required\"}\n");
        return serveUploadVariant(*app, request);
    });
}

}  // namespace velkin
