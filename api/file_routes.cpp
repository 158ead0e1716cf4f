/*
 * Sends files into chats and answers fetched files with the headers a browser needs.
 * sendStoredPicture and sendHostedAttachment get their App and Conn from the caller and answer a
 * Result, while the two routes look up the App themselves and write raw HTTP answers, so their
 * errors do not pass through wrap. The sending route settles address, connection and size limit
 * before it reads the body. The fetching route hands the opened file to serveOpened, which picks
 * type and disposition from the bytes, then settles the ETag before the range. No state is kept
 * here between requests; it belongs to the Host and the App.
 */
#include "api/file_routes.h"

#include <charconv>

#include <fmt/format.h>

#include "accounts/conn.h"
#include "api/conv_routes.h"
#include "api/route.h"
#include "core/app.h"
#include "messages/file_transfer.h"
#include "messages/send.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json.h"
#include "server/hosted_attachments.h"

namespace velkin {

namespace {

constexpr std::int64_t fileSendCap = 104'857'600;

// Same shape and closing line feed as an error from wrap, but the caller picks the status, which
// wrap fixes at 400.
HttpResponse jsonError(int status, std::string_view text) {
    JsonWriter w;
    w.object([&] { w.member("error", text); });
    return HttpResponse::json(status, w.take() + "\n");
}

// The type of a stored picture's file by its extension.
std::string pictureType(std::string_view file) {
    // The folders are cut off first, so that a dot in one is not taken for the extension:
    // "a.b/pic" has none and falls through to JPEG.
    const auto sep = file.find_last_of("/\\");
    const std::string_view base = sep == std::string_view::npos ? file : file.substr(sep + 1);
    const auto dot = base.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
    if (ext == ".gif") return "image/gif";
    if (ext == ".png") return "image/png";
    return "image/jpeg";
}

// SVG is left out of the images because it can carry script, so serveOpened sends it as a
// download. The prefix test also catches the type with parameters behind it.
bool shownInline(std::string_view type) {
    return (type.starts_with("image/") && !type.starts_with("image/svg+xml")) || type.starts_with("audio/") ||
           type.starts_with("video/");
}

// A Content-Disposition value with the file name, quoted when it is plain ASCII and
// percent-encoded (RFC 5987) otherwise.
std::string disposition(std::string_view kind, std::string_view name) {
    bool plain = true;
    // Read as unsigned so that UTF-8 bytes compare as 0x80 and up. A control character also rules
    // out the quoted form, which keeps line breaks out of the header.
    for (unsigned char c : name) plain = plain && c >= 0x20 && c < 0x7f;
    if (plain) {
        std::string quoted;
        for (char c : name) {
            // A bare quote would end the quoted string early and a backslash would swallow the
            // next character, so both are escaped.
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        return fmt::format("{}; filename=\"{}\"", kind, quoted);
    }
    std::string encoded;
    // Encodes bytes, not characters: "é" is C3 A9 in UTF-8 and becomes %C3%A9.
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += fmt::format("%{:02X}", c);
        }
    }
    return fmt::format("{}; filename*=utf-8''{}", kind, encoded);
}

// One "bytes=" range of a body of `size` bytes; none when the header asks for something else
// (several ranges are served whole).
struct ByteRange {
    // Both ends are inclusive, so the length is last - first + 1. Filled only when readRange
    // answers part.
    std::size_t first = 0, last = 0;
};
// A header that asks for no single usable range gives whole, answered 200 with the full body; a
// range that starts past the end gives unsatisfiable, answered 416.
enum class RangeAsk { whole, part, unsatisfiable };
// For 1000 bytes, "bytes=0-99" gives 0 to 99, while "bytes=900-" and "bytes=-100" both give 900 to
// 999.
RangeAsk readRange(std::string_view header, std::size_t size, ByteRange& out) {
    if (!header.starts_with("bytes=")) return RangeAsk::whole;
    std::string_view spec = header.substr(6);
    if (spec.find(',') != std::string_view::npos) return RangeAsk::whole;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeAsk::whole;
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "12x". A number too large for size_t fails through ec.
    const auto number = [](std::string_view t, std::size_t& n) {
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        return !t.empty() && ec == std::errc() && end == t.data() + t.size();
    };
    std::size_t a = 0, b = 0;
    const std::string_view left = spec.substr(0, dash), right = spec.substr(dash + 1);
    if (left.empty()) {
        if (!number(right, b)) return RangeAsk::whole;
        // A suffix of no bytes, or a suffix of an empty file, selects nothing. The size check also
        // keeps size - 1 below from wrapping around.
        if (b == 0 || size == 0) return RangeAsk::unsatisfiable;
        // A suffix longer than the file means all of it: the last 5000 of 1000 bytes start at 0.
        out = {size - std::min(b, size), size - 1};
        return RangeAsk::part;
    }
    if (!number(left, a)) return RangeAsk::whole;
    // Also true for an empty file whatever the start, so size - 1 below cannot wrap around.
    if (a >= size) return RangeAsk::unsatisfiable;
    if (right.empty()) {
        b = size - 1;
    } else if (!number(right, b) || b < a) {
        return RangeAsk::whole;
    }
    // An end past the file is pulled back to its last byte: "bytes=990-2000" of 1000 bytes gives
    // 990 to 999.
    out = {a, std::min(b, size - 1)};
    return RangeAsk::part;
}

HttpResponse serveOpened(const HttpRequest& request, OpenedFile file) {
    // The type comes from the content rather than the file's name, and it decides between showing
    // and downloading.
    const std::string sniffed = sniffContentType(file.data);
    const bool inlined = shownInline(sniffed);
    HttpResponse out;
    // A type that is not shown inline goes out under a neutral type as an attachment, so that
    // HTML, for one, is not rendered as a page of this origin.
    out.headers.set("Content-Type", inlined ? sniffed : "application/octet-stream");
    out.headers.set("Content-Disposition", disposition(inlined ? "inline" : "attachment", file.name));
    out.headers.set("X-Content-Type-Options", "nosniff");
    // If the browser opens the file as a document, that document may load nothing and runs without
    // script or the rights of this origin.
    out.headers.set("Content-Security-Policy", "default-src 'none'; sandbox");
    out.headers.set("Cache-Control", "private, max-age=86400");
    out.headers.set("Accept-Ranges", "bytes");
    // Derived from the content, so the same bytes get the same tag when fetched again. The first
    // 16 bytes of the digest give 32 hex digits.
    const Digest256 digest = sha256({reinterpret_cast<const std::uint8_t*>(file.data.data()), file.data.size()});
    const std::string etag = "\"" + hexEncode(std::span(digest).first(16)) + "\"";
    out.headers.set("ETag", etag);
    // Comes before the range, so a copy the browser still holds answers 304 even when a Range is
    // sent along. The substring search covers a list of tags and the weak W/ form.
    if (const std::string_view match = request.header("If-None-Match"); !match.empty()) {
        if (match == etag || match == "*" || match.find(etag) != std::string_view::npos) {
            out.status = 304;
            return out;
        }
    }
    ByteRange range;
    // A part is served only without If-Range or when it names exactly this tag. Otherwise the part
    // could be joined to bytes of another file, so the whole one goes; a date in the header has
    // the same effect.
    const std::string_view ifRange = request.header("If-Range");
    const RangeAsk ask = ifRange.empty() || ifRange == etag ? readRange(request.header("Range"), file.data.size(), range)
                                                            : RangeAsk::whole;
    if (ask == RangeAsk::unsatisfiable) {
        out.status = 416;
        out.headers.set("Content-Range", fmt::format("bytes */{}", file.data.size()));
        return out;
    }
    if (ask == RangeAsk::part) {
        out.status = 206;
        out.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, file.data.size()));
        out.body = file.data.substr(range.first, range.last - range.first + 1);
        return out;
    }
    out.status = 200;
    out.body = std::move(file.data);
    return out;
}

}  // namespace

Result<std::string> sendStoredPicture(App& app, Conn& conn, const convReq& r, const HttpRequest& http) {
    std::optional<Upload> entry;
    for (auto& u : app.uploads.List()) {
        if (u.ID == r.Upload) {
            entry = std::move(u);
            break;
        }
    }
    // Without an entry there are no names to build the fallback link from either, so this error is
    // final.
    if (!entry) return fail("that image is no longer available (uploads expire)");

    // The lambda keeps an early return inside this attempt: whichever step fails, its error lands
    // in direct and the link can still be tried.
    Result<std::string> direct = [&]() -> Result<std::string> {
        auto path = app.uploads.Path(entry->ID, entry->Medium);
        if (!path) return fail("that image is no longer available (uploads expire)");
        // Asked before the file is read, so a failure here costs no disk access.
        VELKIN_TRY_VOID(conn.fileTransfer().uploadService());
        VELKIN_TRY(bytes, readFile(*path));
        return conn.fileTransfer().sendFile(r.JID, r.Kind, entry->Name, pictureType(entry->Medium), bytes);
    }();
    if (direct) return direct;

    const std::string base = app.fileBase ? app.fileBase(http) : std::string();
    // Both callbacks may be unset, which counts as no base address and no running listener.
    if (base.empty() || !app.shareRunning || !app.shareRunning()) return direct;
    std::string link = base + "/f/" + app.fileKey + "/" + entry->ID + "/" + entry->Medium;
    VELKIN_TRY_VOID(conn.sender().sendAttachmentLink(r.JID, r.Kind, link));
    return link;
}

Result<void> sendHostedAttachment(Host& host, App& app, Conn& conn, const convReq& r, const HttpRequest& http) {
    VELKIN_TRY(client, shareClient(host, http));
    VELKIN_TRY(attachment, client->GetAttachment(r.Upload));
    // an intent repeated for another chat, kind or attachment is refused
    std::string fingerprint = r.Account;
    // The zero bytes keep neighbouring parts apart: without them "ab" then "c" would give the same
    // fingerprint as "a" then "bc".
    for (const std::string* part : {&r.JID, &r.Kind, &r.Upload}) fingerprint.append(1, '\0').append(*part);
    const std::string url = attachment.kind == "file" ? attachment.original.url : attachment.medium.url;
    // The send is passed as a callback, so sendImageOnce decides whether it runs at all. The
    // attachment is looked up before that, on a repeat as well.
    return app.sendImageOnce(r.ClientMessageID, fingerprint,
                             [&] { return conn.sender().sendAttachmentLink(r.JID, r.Kind, url); });
}

void registerFileRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/files/send", [host](HttpRequest& request) -> HttpResponse {
        auto app = callerApp(*host, request);
        if (!app) return jsonError(400, app.error().message());
        // an address given is checked before anything else; none is the later steps' to refuse
        if (std::string_view jid = trimSpace(request.query().get("jid")); !jid.empty()) {
            if (auto checked = xmpp::checkAddress(jid); !checked) return jsonError(400, checked.error().message());
        }
        auto conn = (*app)->liveConn(request.query().get("account"));
        if (!conn) return jsonError(400, conn.error().message());
        // An App with a profile is turned away before this handler reads the body.
        if (!(*app)->profileID.empty())
            return jsonError(400, "Upload files to Share using /api/uploads?kind=file, then send the owned attachment "
                                  "with /api/send");
        auto service = (*conn)->fileTransfer().uploadService();
        if (!service) return jsonError(400, service.error().message());
        // A maximum below 1 counts as none given: 0 gives the cap, 5,000,000 stays as it is, and
        // 200,000,000 is cut to the cap of 104,857,600.
        const std::int64_t limit = service->Max >= 1 && service->Max < fileSendCap ? service->Max : fileSendCap;
        // Has to come before readAllBody, which fails once the body passes this limit.
        request.limitBody(static_cast<std::uint64_t>(limit));
        auto bytes = request.readAllBody();
        if (!bytes) return jsonError(413, fmt::format("that file is larger than the server accepts ({} MB)", limit / 1'048'576));
        auto sent = (*conn)->fileTransfer().sendFile(request.query().get("jid"), request.query().get("kind"),
                                                     request.query().get("name"), request.header("Content-Type"),
                                                     *bytes);
        if (!sent) return jsonError(400, sent.error().message());
        JsonWriter w;
        w.object([&] { w.member("url", *sent); });
        return HttpResponse::json(200, w.take() + "\n");
    });
    // A raw route, since a successful answer is the file itself and not JSON. Both failures here
    // answer 502.
    router.handle("GET /api/files/aesgcm", [host](HttpRequest& request) -> HttpResponse {
        auto app = callerApp(*host, request);
        if (!app) return HttpResponse::error(502, app.error().message());
        auto opened = (*app)->FetchEncryptedFile(request.query().get("u"));
        if (!opened) return HttpResponse::error(502, opened.error().message());
        return serveOpened(request, std::move(*opened));
    });
}

}  // namespace velkin
