/*
 * Answers the downloads of a chat transcript, the settings and a backup, and takes a settings file
 * back in. Each route first finds the caller's App through the Host and then hands over to one
 * function above the registration. Transcript and settings are built in memory and returned as
 * ordinary responses, while the backup is sent piece by piece through a stream. The downloads are
 * raw handlers that build their own error responses; the import is wrapped and reports failure
 * through its Result.
 */
#include "api/export_routes.h"

#include "api/frame.h"
#include "api/settings_routes.h"
#include "core/app.h"
#include "platform/log.h"

namespace velkin {

namespace {

HttpResponse loginRequired() { return HttpResponse::json(401, "{\"error\":\"login required\"}\n"); }

constexpr std::string_view unreadableFileText = "couldn't read that file";

HttpResponse exportChat(App& app, HttpRequest& request) {
    const auto& query = request.query();
    auto transcript = app.transcript(query.get("account"), query.get("jid"));
    if (!transcript) return HttpResponse::error(400, transcript.error().message());
    // The time is read once, so the transcript's text and the date in its file name can't disagree
    // around midnight.
    Time now = app.clock().now();
    auto rendered = renderTranscript(transcript->name, query.get("format"), transcript->msgs, now);
    HttpResponse response;
    // The chat's name is passed through fileSafe because it becomes part of a file name. The
    // extension comes from the renderer, so it matches the format actually produced.
    attachment(response, rendered.mediaType,
               fileSafe(transcript->name) + "-" + fileDate(now) + "." + rendered.extension);
    response.body = std::move(rendered.content);
    return response;
}

HttpResponse exportSettings(App& app) {
    Time now = app.clock().now();
    HttpResponse response;
    response.body = toJsonIndented(app.exportSettings());
    attachment(response, "application/json", "jabber-settings-" + fileDate(now) + ".json");
    return response;
}

// The archive is finished before the first byte goes out, so a failure to build it is still a
// proper error answer; a failure while sending resets the connection, so that a cut archive
// never arrives looking whole.
HttpResponse backup(App& app, HttpRequest& request) {
    Time now = app.clock().now();
    // A HEAD request gets the same download headers without the cost of building an archive.
    if (request.method() == "HEAD") {
        HttpResponse head;
        attachment(head, "application/zip", "jabber-backup-" + fileDate(now) + ".zip");
        return head;
    }
    auto archive = app.backupZip();
    if (!archive) {
        logf("backup: {}", archive.error().message());
        return HttpResponse::error(500, archive.error().message());
    }
    HttpResponse head;
    attachment(head, "application/zip", "jabber-backup-" + fileDate(now) + ".zip");
    auto stream = request.openStream(8);
    if (!stream) return HttpResponse::error(500, "backup: the answer is taken");
    // From here on the headers are out and the status can't change, so later failures can only be
    // shown by how the stream ends.
    stream->begin(std::move(head));
    auto sent = archive->copyTo([&](std::string_view piece) -> Result<void> {
        // A failed write means that nobody is receiving any more. Returning an error stops copyTo
        // from producing the remaining pieces and leads to the abort below.
        if (!stream->write(std::string(piece))) return fail("the download ended early");
        return {};
    });
    if (!sent) {
        logf("backup: {}", sent.error().message());
        stream->abort();
    } else {
        stream->close();
    }
    // The real answer has already gone through the stream; this value only tells the caller not to
    // send another.
    return HttpResponse::streamed();
}

Result<ApiValue> importSettings(Host& host, App& app, HttpRequest& request) {
    SettingsExport file;
    // Both checks come before importSettings is called, so an unreadable or empty file leaves the
    // current settings untouched.
    if (!body(request, file)) return fail(std::string(unreadableFileText));
    // A file without settings would replace every setting with a blank.
    if (setsNothing(file.Settings)) return fail(std::string(notAnExportText));
    VELKIN_TRY(counts, app.importSettings(!host.Server(), file));
    return counts;
}

}  // namespace

void registerExportRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("GET /api/export/chat", [host](HttpRequest& request) {
        auto app = host->App(request);
        if (!app) return loginRequired();
        return exportChat(*app, request);
    });
    router.handle("GET /api/export/settings", [host](HttpRequest& request) {
        auto app = host->App(request);
        if (!app) return loginRequired();
        return exportSettings(*app);
    });
    router.handle("GET /api/backup", [host](HttpRequest& request) {
        auto app = host->App(request);
        if (!app) return loginRequired();
        return backup(*app, request);
    });
    router.handle("POST /api/import/settings", wrap([host](HttpRequest& request) -> Result<ApiValue> {
        auto app = host->App(request);
        if (!app) return fail("login required");
        return importSettings(*host, *app, request);
    }));
}

}  // namespace velkin
