/*
 * Takes in, lists, serves and deletes the user's pictures, and reports whether their public links
 * can be reached. The upload, list, delete, clear and variant routes split on the App's profileID:
 * when it is set the work goes to the hosted service through shareClient, and when it is empty to
 * the App's own upload store. A local variant passes through serveUploadVariant, which finds the
 * file, to serveStoredPicture, which answers with it. Local deletes end with applyShare, so
 * sharing is brought in line with what is left in the store.
 */
#include "api/picture_routes.h"

#include "api/conv_routes.h"
#include "api/frame.h"
#include "api/route.h"
#include "core/app.h"
#include "platform/file_tree.h"
#include "platform/files.h"
#include "platform/http/file_server.h"
#include "server/hosted_attachments.h"
#include "server/picture_share.h"

namespace velkin {

namespace {

// Variant files are at most the 12 MiB original of an animated GIF; a larger file is not ours.
constexpr std::size_t maxVariantBytes = 16 << 20;

// The line feed keeps these hand-built answers in the same form as the wrapped routes, whose JSON
// also ends with one.
HttpResponse jsonAnswer(int status, std::string json) { return HttpResponse::json(status, std::move(json) + "\n"); }

HttpResponse errorAnswer(int status, std::string_view text) {
    JsonWriter w;
    w.object([&] { w.member("error", text); });
    return jsonAnswer(status, w.take());
}

struct DeleteRequest {
    std::string ID;
};
Result<void> fromJson(const JsonObjectReader& in, DeleteRequest& v) { return in.fields(jsonField("id", v.ID)); }

// POST /api/uploads: the picture (or, for an identity user, any file with kind "file") as the
// body; every answer is JSON.
HttpResponse addUpload(Host& host, HttpRequest& request) {
    // This route isn't wrapped, so each failure has to be turned into a JSON error here.
    auto app = callerApp(host, request);
    if (!app) return errorAnswer(400, app.error().message());
    // For a profile, kind picks the publishing call. For a local user it changes just the size
    // named in the error below, since AddUpload is called either way.
    const bool file = request.query().get("kind") == "file";
    auto body = request.readAllBody();
    if (!body) return errorAnswer(413, fmt::format("that attachment is larger than {} MB", file ? 32 : 12));
    const std::string_view name = request.query().get("name");
    // Views the memory of body, which therefore has to stay alive until the upload is done.
    const auto bytes = asBytes(*body);
    if (!(*app)->profileID.empty()) {
        auto client = shareClient(host, request);
        if (!client) return errorAnswer(400, client.error().message());
        // Sent by the page as a header and passed on unchanged to the publishing call; the local
        // store has no use for it.
        const std::string_view intent = request.header("Upload-Intent-ID");
        auto made = file ? publishFileAttachment(**client, bytes, name, intent)
                         : publishAttachment(**client, bytes, name, intent, (*app)->clock().now());
        if (!made) return errorAnswer(400, made.error().message());
        JsonWriter w;
        writeAttachmentView(w, *made);
        return jsonAnswer(200, w.take());
    }
    auto added = (*app)->AddUpload(bytes, name);
    if (!added) return errorAnswer(400, added.error().message());
    JsonWriter w;
    writeUploadView(w, **app, request, *added);
    return jsonAnswer(200, w.take());
}

// An identity user's picture variant: a redirect to the service's address for it.
HttpResponse hostedVariant(Host& host, HttpRequest& request) {
    auto client = shareClient(host, request);
    // No client means the service can't be used now, hence 503, while an unknown attachment or
    // variant below is a plain 404.
    if (!client) return HttpResponse::error(503, "Share unavailable");
    auto attachment = (*client)->GetAttachment(request.param("id"));
    if (!attachment) return HttpResponse::notFound();
    const std::string_view variant = request.param("variant");
    // A variant name outside these three leaves chosen null, which the next check answers in the
    // same way as a variant without an address.
    const TarnuVariant* chosen = variant == "thumb"      ? &attachment->thumb
                                 : variant == "medium"   ? &attachment->medium
                                 : variant == "original" ? &attachment->original
                                                         : nullptr;
    if (chosen == nullptr || chosen->url.empty()) return HttpResponse::notFound();
    return HttpResponse::redirect(302, chosen->url);
}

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
        // Derived from the current limit and not stored with the picture: at 60 days it is the
        // creation time plus 1440 hours, and changing the limit shifts the date of pictures
        // already kept.
        w.member("expires", u.Created.add(std::chrono::hours(24 * days)));
        // The page's own addresses name a variant, while the public links below name the actual
        // file, whose extension depends on the picture.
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
    // Translates the variant in the address into a file name taken from the picture's own record.
    // An unknown name such as "meta" gives an empty string and ends as 404, so the text from the
    // address doesn't become part of the path.
    const std::string file = u->variantFile(variant);
    if (file.empty()) return HttpResponse::notFound();
    auto path = app.uploads.Path(id, file);
    if (!path) return HttpResponse::notFound();
    return serveStoredPicture(request, *path, file);
}

HttpResponse serveStoredPicture(HttpRequest& request, const std::filesystem::path& path, const std::string& file) {
    // A file that is missing or over the limit ends as the same 404.
    auto bytes = readFile(path, maxVariantBytes);
    if (!bytes) return HttpResponse::notFound();
    // a one-file tree gives the conditional and range handling of the static files
    FileTree one;
    one.add(file, std::move(*bytes));
    HttpResponse response = FileServer(one).serve(request, "/" + file);
    // A 304 carries no body but gets the same type and cache headers as the picture it confirms.
    // Other statuses go out as the file server made them.
    if (response.status == 200 || response.status == 206 || response.status == 304) {
        response.headers.set("Content-Type", ctypeFor(file));
        response.headers.set("Cache-Control", "private, max-age=3600");
        if (!response.borrowedBody.empty()) {
            // the tree dies with this function: the answer keeps its own copy
            response.body = std::string(response.borrowedBody);
            // Clearing the view matters as much as the copy, since it would still point into the
            // tree's memory after the return.
            response.borrowedBody = {};
        }
    }
    return response;
}

void registerPictureRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/uploads", [host](HttpRequest& request) { return addUpload(*host, request); });
    router.handle("POST /api/uploads/delete", wrap([host](HttpRequest& request) -> Result<ApiValue> {
        VELKIN_TRY(app, callerApp(*host, request));
        // The body is read before the split, so both kinds of user send the same request.
        VELKIN_TRY(req, body<DeleteRequest>(request));
        if (!app->profileID.empty()) {
            VELKIN_TRY(client, shareClient(*host, request));
            VELKIN_TRY_VOID(client->DeleteAttachment(req.ID));
            return ApiValue();
        }
        VELKIN_TRY_VOID(app->uploads.Delete(req.ID));
        // Comes after the delete so that the sharing rule sees the store without this picture.
        app->applyShare();
        return ApiValue();
    }));
    router.handle("POST /api/uploads/clear", wrap([host](HttpRequest& request) -> Result<ApiValue> {
        VELKIN_TRY(app, callerApp(*host, request));
        if (!app->profileID.empty()) {
            VELKIN_TRY(client, shareClient(*host, request));
            VELKIN_TRY_VOID(clearShareAttachments(*client));
            return ApiValue();
        }
        // Goes over a list taken beforehand. A picture that can't be deleted is passed over and
        // the rest are still tried, so the answer is ok even if something stays behind.
        for (const auto& u : app->uploads.List()) (void)app->uploads.Delete(u.ID);
        app->applyShare();
        return ApiValue();
    }));
    router.handle("GET /api/uploads", wrap([host](HttpRequest& request) -> Result<ApiValue> {
        VELKIN_TRY(app, callerApp(*host, request));
        if (!app->profileID.empty()) {
            VELKIN_TRY(client, shareClient(*host, request));
            // The last argument tells an absent cursor from an empty one, which the value by
            // itself can't show.
            VELKIN_TRY(page, listShareAttachments(*client, request.query().get("limit"), request.query().get("cursor"),
                                                  request.query().has("cursor")));
            return ApiValue::raw(std::move(page));
        }
        App& a = *app;
        // List, limits and settings are read once before writing, so the total is the sum of
        // exactly the pictures shown.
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
                // The user's wish, which can differ from "running": with the port taken, enabled
                // is true, running false and error says why.
                w.member("enabled", settings.Share);
                // In server mode links point at the server itself, so there is always a listener.
                w.member("running", a.server || (a.shareRunning && a.shareRunning()));
                // The hooks may be unset; then the error and base are empty strings and, outside
                // server mode, running is false.
                w.member("error", a.shareError ? a.shareError() : std::string());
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
        // Links point at the server the page is already talking to, so there is nothing to probe.
        if (host->Server()) {
            return objectValue([](JsonWriter& w) {
                w.member("ok", true);
                w.member("shared", true);
            });
        }
        const bool enabled = a.store().Settings().Uploads.Share;
        const std::string base = a.fileBase ? a.fileBase(request) : std::string();
        std::error_code ec;
        // On Linux this link names the running program. If it can't be read, the error code is set
        // instead of an exception thrown, and "exe" is left out.
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        SelfTest probe;
        std::string listenError;
        if (enabled) {
            // A listener that failed to open has already given its reason, so the probe is skipped
            // and the reason is reported as a "port" problem with its detail.
            listenError = a.shareError ? a.shareError() : std::string();
            if (listenError.empty()) probe = shareSelfTest(base);
        }
        return objectValue([&](JsonWriter& w) {
            w.member("ok", probe.ok);
            w.member("enabled", enabled);
            w.member("base", base);
            if (!ec && !exe.empty()) w.member("exe", exe.string());
            // With sharing off the answer ends here, without a "problem" member; ok is false
            // because no probe ran.
            if (!enabled) return;
            if (!listenError.empty()) {
                w.member("problem", "port");
                w.member("detail", listenError);
                return;
            }
            // Empty when the probe succeeded, so the member is present in both outcomes.
            w.member("problem", probe.problem);
        });
    }));
    // Answers with raw bytes or a redirect and so isn't wrapped. It has to handle a missing login
    // itself, with a 401 in JSON.
    router.handle("GET /api/uploads/{id}/{variant}", [host](HttpRequest& request) {
        auto app = host->App(request);
        if (!app) return HttpResponse::json(401, "{\"error\":\"login required\"}\n");
        if (!app->profileID.empty()) return hostedVariant(*host, request);
        return serveUploadVariant(*app, request);
    });
}

}  // namespace velkin
