/*
 * Turns calls on an attachment service into HTTP exchanges and hands back records whose fields
 * have passed a check. newTarnuClient checks the base address, token source and identity, then
 * builds the client. A call checks its arguments, describes its request in a Call and passes
 * through send, which asks for a token, runs the exchange and judges size, status and media type.
 * sendJSON decodes the body with the fromJson overloads, and the calling method then applies the
 * value rules for its own record. The client's members are const, so nothing carries over from one
 * call to the next.
 */
#include "server/tarnu_client.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/encoding.h"
#include "platform/http/exchange.h"
#include "platform/http_client.h"
#include "platform/id.h"
#include "platform/json_read.h"
#include "platform/utf8.h"

namespace velkin {

// ---- the service's records as JSON

Result<void> fromJson(const JsonObjectReader& in, TarnuShareAccount& v) {
    return in.fields(jsonField("tarnu_user_id", v.tarnuUserID), jsonField("share_user_id", v.shareUserID),
                     jsonField("display_name", v.displayName), jsonField("status", v.status),
                     jsonField("created", v.created), jsonField("share_url", v.shareURL));
}

// A name absent from the answer can leave its field at the struct's default: a policy without
// max_file_bytes reads as 0. Policy() therefore tests for positive values after decoding.
Result<void> fromJson(const JsonObjectReader& in, TarnuPolicy& v) {
    return in.fields(jsonField("max_file_bytes", v.maxFileBytes), jsonField("contract_version", v.contractVersion),
                     jsonField("allowed_kinds", v.allowedKinds),
                     jsonField("allowed_content_types", v.allowedContentTypes),
                     jsonField("max_original_bytes", v.maxOriginalBytes),
                     jsonField("max_bundle_bytes", v.maxBundleBytes), jsonField("max_pixels", v.maxPixels),
                     jsonField("quota_bytes", v.quotaBytes), jsonField("used_bytes", v.usedBytes),
                     jsonField("retention_days", v.retentionDays),
                     jsonField("idempotency_retention_seconds", v.idempotencyRetentionSeconds));
}

Result<void> fromJson(const JsonObjectReader& in, TarnuVariant& v) {
    return in.fields(jsonField("url", v.url), jsonField("content_type", v.contentType),
                     jsonField("size_bytes", v.sizeBytes), jsonField("width", v.width), jsonField("height", v.height));
}

// The service nests the three pictures under "variants", while TarnuAttachment holds them
// directly. This struct exists to give that extra JSON level a target.
struct TarnuVariants {
    TarnuVariant original, medium, thumb;
};
Result<void> fromJson(const JsonObjectReader& in, TarnuVariants& v) {
    return in.fields(jsonField("original", v.original), jsonField("medium", v.medium), jsonField("thumb", v.thumb));
}

Result<void> fromJson(const JsonObjectReader& in, TarnuAttachment& v) {
    TarnuVariants variants;
    // A field that fails to decode ends the function here, before the pictures are moved into v.
    VELKIN_TRY_VOID(in.fields(jsonField("id", v.id), jsonField("filename", v.filename), jsonField("kind", v.kind),
                              jsonField("source", v.source), jsonField("created_at", v.createdAt),
                              jsonField("expires_at", v.expiresAt), jsonField("size_bytes", v.sizeBytes),
                              jsonField("width", v.width), jsonField("height", v.height),
                              jsonField("animated", v.animated), jsonField("view_url", v.viewURL),
                              jsonField("variants", variants)));
    v.original = std::move(variants.original);
    v.medium = std::move(variants.medium);
    v.thumb = std::move(variants.thumb);
    return {};
}

struct TarnuListAnswer {
    // Optional, so that a missing list can be told from an empty one: ListAttachments refuses the
    // first and returns the second as an empty page.
    std::optional<std::vector<TarnuAttachment>> attachments;
    std::optional<std::string> nextCursor;
};
Result<void> fromJson(const JsonObjectReader& in, TarnuListAnswer& v) {
    return in.fields(jsonField("attachments", v.attachments), jsonField("next_cursor", v.nextCursor));
}

// The error fields sit one level down, under "error", hence the inner struct with its own
// fromJson.
struct TarnuErrorBody {
    struct Inner {
        std::string code;
        std::string requestID;
        bool retryable = false;
    } error;
};
Result<void> fromJson(const JsonObjectReader& in, TarnuErrorBody::Inner& v) {
    return in.fields(jsonField("code", v.code), jsonField("request_id", v.requestID),
                     jsonField("retryable", v.retryable));
}
Result<void> fromJson(const JsonObjectReader& in, TarnuErrorBody& v) { return in.fields(jsonField("error", v.error)); }

namespace {

// 2,097,152 bytes. An answer of exactly this size is accepted.
constexpr std::size_t maxAnswerBytes = 2 << 20;
// 12,582,912 bytes, applied to each picture of a bundle separately and not to their sum.
constexpr std::int64_t maxImagePartBytes = 12 << 20;
// 33,554,432 bytes, for the single part of a "file" upload.
constexpr std::int64_t maxFilePartBytes = 32 << 20;

// Compares exact lower-case text without parameters, so "image/PNG" and "image/png; q=1" both
// fail. Used for uploads and for the variants in an answer.
bool imageType(std::string_view type) {
    return type == "image/jpeg" || type == "image/png" || type == "image/gif" || type == "image/webp";
}

// The media type of a Content-Type value: before any ";", trimmed, lower case.
std::string mediaType(std::string_view value) {
    // With no ";" find gives npos and substr keeps the whole value. "APPLICATION/JSON;
    // charset=utf-8" becomes "application/json".
    return toLower(trimSpace(value.substr(0, value.find(';'))));
}

// Escapes everything but the unreserved characters, as one path segment or query value.
std::string escapeComponent(std::string_view text, bool spaceAsPlus) {
    std::string out;
    // Bytes are taken as unsigned so that those of 0x80 and above format as two hex digits: "é" in
    // UTF-8 becomes "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ' && spaceAsPlus) {
            // The short form of a space belongs to query values; in a path a "+" would be a
            // literal plus. A real "+" in the text goes out as "%2B", so the two stay distinct.
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

class TarnuHTTPClient final : public TarnuClient {
public:
    TarnuHTTPClient(std::string base, TarnuIdentity identity, TarnuTokenSource token, TarnuHTTP http, bool allowHTTP)
        : base_(std::move(base)),
          identity_(std::move(identity)),
          token_(std::move(token)),
          http_(std::move(http)),
          allowHTTP_(allowHTTP) {}

    Result<TarnuAttachment> CreateAttachment(const TarnuBundle& bundle) override;
    Result<void> DeleteAttachment(std::string_view id) override;
    Result<TarnuShareAccount> EnsureAccount() override;
    Result<TarnuAttachment> GetAttachment(std::string_view id) override;
    Result<TarnuAttachmentPage> ListAttachments(const std::optional<std::string>& cursor, int limit) override;
    Result<TarnuPolicy> Policy() override;

private:
    // One request as its method describes it. An empty contentType or idempotencyKey leaves that
    // header out. The default status of 200 suits the reads and the account call; creating passes
    // 201 and deleting 204.
    struct Call {
        Call(std::string method, std::string path, int expected = 200)
            : method(std::move(method)), path(std::move(path)), expected(expected) {}
        std::string method;
        std::string path;
        int expected;
        std::string contentType;
        std::string idempotencyKey;
        std::string body;
    };
    // The exchange and its status and size checks; the JSON checks are the caller's.
    [[nodiscard]] Result<std::string> send(const Call& call);
    template <class T>
    [[nodiscard]] Result<T> sendJSON(const Call& call);

    // Holds the integration prefix and no trailing "/", so each Call path must begin with one.
    const std::string base_;
    const TarnuIdentity identity_;
    const TarnuTokenSource token_;
    const TarnuHTTP http_;
    const bool allowHTTP_;
};

Result<std::string> TarnuHTTPClient::send(const Call& call) {
    // The token is asked for anew on each call and nothing is cached here, so a source that renews
    // its tokens takes effect at the next call.
    auto token = token_(identity_);
    // The source's own error is replaced by a fixed text, which keeps its details out of what the
    // caller may show.
    if (!token) return fail("Tarnu Share user token unavailable");
    // The token is pasted into a header line: an empty one would leave "Bearer " bare, a space
    // would split the value and a CR or LF would end the line early.
    if (token->empty() || token->find_first_of(" \t\r\n") != std::string::npos)
        return fail("invalid Tarnu Share user token");

    HttpClientRequest request;
    request.method = call.method;
    request.url = base_ + call.path;
    // Tests the joined address, so a base and path that don't form one together are refused before
    // the exchange.
    if (!parseAddress(request.url)) return fail("invalid Tarnu Share request");
    request.headers.add("Authorization", "Bearer " + *token);
    request.headers.add("Accept", "application/json");
    if (!call.contentType.empty()) request.headers.add("Content-Type", call.contentType);
    if (!call.idempotencyKey.empty()) request.headers.add("Idempotency-Key", call.idempotencyKey);
    request.body = call.body;
    request.totalTimeout = http_.timeout;
    request.extraRootsPem = http_.extraRootsPem;

    std::string body;
    bool tooLong = false;
    HttpClientSink sink;
    // The size is tested before the append, so body never grows past the limit. The flag records
    // the reason, since the exchange's result alone need not say why reading stopped.
    sink.data = [&](std::string_view bytes) {
        if (body.size() + bytes.size() > maxAnswerBytes) {
            tooLong = true;
            return false;
        }
        body.append(bytes);
        return true;
    };
    HttpClientResult result = httpExchange(request, sink);
    // Without a head there is no status to judge, so this test must come before the head is read.
    if (!result.gotHead) return fail("Tarnu Share request unavailable");
    // An exchange that failed after the head leaves a partial body, which must not be decoded.
    // This comes before the status test, so an overlong error page is reported by its size and not
    // by its status.
    if (tooLong || result.error) return fail("invalid Tarnu Share response size");

    const int status = result.head.status;
    // The match is exact, not by class: a 200 answer to a DELETE that expects 204 is an error, and
    // so is a 302.
    if (status != call.expected) {
        return fail(readTarnuAPIError(status, result.head.headers, body, Time::now()).text());
    }
    // A 204 has no content and needs no Content-Type, so it has to return before the media type
    // test below.
    if (call.expected == 204) {
        if (!body.empty()) return fail("unexpected Tarnu Share response body");
        return body;
    }
    if (mediaType(result.head.headers.get("Content-Type")) != "application/json")
        return fail("invalid Tarnu Share JSON response");
    return body;
}

template <class T>
Result<T> TarnuHTTPClient::sendJSON(const Call& call) {
    // A failed exchange returns its error from here, so the decoder sees just bodies with the
    // expected status and media type.
    VELKIN_TRY(body, send(call));
    T out;
    // Decoding settles the shape of the answer, not its values; the callers still have to test for
    // empty, zero or foreign values. Bad JSON gives the same text as a wrong media type.
    if (!decodeJson(body, out)) return fail("invalid Tarnu Share JSON response");
    return out;
}

Result<TarnuShareAccount> TarnuHTTPClient::EnsureAccount() {
    VELKIN_TRY(account, sendJSON<TarnuShareAccount>(Call("PUT", "/me")));
    // Ties the answer to this client's person: if the identity's subject is "user-1" and the
    // service answers for "user-2", the account is refused. The share address may use plain http
    // just under allowHTTP's loopback rule.
    if (account.tarnuUserID != identity_.subject || account.shareUserID.empty() || account.status != "active" ||
        !validSharePublicURL(account.shareURL, allowHTTP_))
        return fail("Tarnu Share account does not match the authenticated identity");
    return account;
}

Result<TarnuPolicy> TarnuHTTPClient::Policy() {
    VELKIN_TRY(policy, sendJSON<TarnuPolicy>(Call("GET", "/policy")));
    // A "file" kind counts as supported only with a positive file limit; a policy with images
    // alone may leave that limit at 0. all_of is true for an empty list, so the emptiness test
    // below is still needed.
    bool kindsOK = std::ranges::all_of(policy.allowedKinds, [&](const std::string& kind) {
        return kind == "image" || (kind == "file" && policy.maxFileBytes > 0);
    });
    if (!kindsOK) return fail("unsupported Tarnu Share attachment kind");
    // used_bytes may be 0, unlike the limits around it. The idempotency period must be at least
    // one day: 86,400 seconds passes and 86,399 fails.
    bool valid = (policy.contractVersion == "0.1.0" || policy.contractVersion == "0.2.0") &&
                 !policy.allowedKinds.empty() && !policy.allowedContentTypes.empty() &&
                 policy.maxOriginalBytes > 0 && policy.maxBundleBytes > 0 && policy.maxPixels > 0 &&
                 policy.quotaBytes > 0 && policy.retentionDays > 0 && policy.usedBytes >= 0 &&
                 policy.idempotencyRetentionSeconds >= 86'400;
    if (!valid) return fail("unsupported or invalid Tarnu Share policy");
    return policy;
}

Result<TarnuAttachment> TarnuHTTPClient::CreateAttachment(const TarnuBundle& bundle) {
    const TarnuAttachmentMetadata& meta = bundle.metadata;
    const bool image = meta.kind == "image";
    const bool file = meta.kind == "file";
    // Counts characters and not bytes: 255 times "é" is 510 bytes in UTF-8 and still fits.
    const std::size_t nameLength = runeCount(meta.filename);
    bool metaOK = isUUIDText(bundle.idempotencyKey) && (image || file) && isValidUtf8(meta.filename) &&
                  nameLength >= 1 && nameLength <= 255;
    // Pictures must state a size of at least 1 by 1.
    if (image && (meta.width < 1 || meta.height < 1)) metaOK = false;
    // A plain file has no dimensions, animation or smaller pictures, so any of these marks a
    // bundle whose kind and content disagree.
    if (file && (meta.width != 0 || meta.height != 0 || meta.animated || bundle.medium || bundle.thumb))
        metaOK = false;
    if (!metaOK) return fail("invalid Tarnu Share upload metadata or intent");

    if (image) {
        // The same rule holds for the original and for the smaller pictures that are present;
        // leaving out medium or thumb is allowed, but an empty one is refused.
        auto partOK = [](const TarnuImage& part) {
            return !part.data.empty() && std::int64_t(part.data.size()) <= maxImagePartBytes &&
                   imageType(part.contentType);
        };
        if (!partOK(bundle.original) || (bundle.medium && !partOK(*bundle.medium)) ||
            (bundle.thumb && !partOK(*bundle.thumb)))
            return fail("invalid Tarnu Share upload image");
    } else if (bundle.original.data.empty() || std::int64_t(bundle.original.data.size()) > maxFilePartBytes ||
               bundle.original.contentType != "application/octet-stream") {
        // The kind is known to be "file" here, because anything but "image" or "file" was refused
        // above.
        return fail("invalid Share file");
    }

    // Built after the checks, since it copies every part into one string and does no checking
    // itself.
    MultipartBody form = tarnuMultipartBody(bundle);
    Call call("POST", "/attachments", 201);
    call.contentType = "multipart/form-data; boundary=" + form.boundary;
    // The key identifies the upload across repeats. The form's boundary is random per call, so two
    // sends of one bundle share the key but differ in their bytes.
    call.idempotencyKey = bundle.idempotencyKey;
    call.body = std::move(form.bytes);
    VELKIN_TRY(attachment, sendJSON<TarnuAttachment>(call));
    if (!validTarnuAttachmentURLs(allowHTTP_, attachment)) return fail("invalid Tarnu Share attachment response");
    return attachment;
}

Result<TarnuAttachmentPage> TarnuHTTPClient::ListAttachments(const std::optional<std::string>& cursor, int limit) {
    // 0 asks for the default page of 50, so the size sent to the service lies between 1 and 200.
    if (limit == 0) limit = 50;
    if (limit < 0 || limit > 200) return fail("invalid Tarnu Share page size");
    std::string query;
    // A cursor that is present but empty is still sent, as "cursor=&limit=50". The cursor "a b"
    // with limit 200 gives "cursor=a+b&limit=200".
    if (cursor) query = "cursor=" + escapeComponent(*cursor, true) + "&";
    query += "limit=" + std::to_string(limit);
    VELKIN_TRY(answer, sendJSON<TarnuListAnswer>(Call("GET", "/attachments?" + query)));
    if (!answer.attachments) return fail("invalid Tarnu Share attachment list");
    // One attachment that fails its check refuses the whole page, so callers don't get a shortened
    // list that looks complete.
    for (const auto& attachment : *answer.attachments)
        if (!validTarnuAttachmentURLs(allowHTTP_, attachment)) return fail("invalid Tarnu Share attachment list");
    return TarnuAttachmentPage{std::move(*answer.attachments), std::move(answer.nextCursor)};
}

Result<TarnuAttachment> TarnuHTTPClient::GetAttachment(std::string_view id) {
    // An id that can't form a path fails here, before a token is asked for.
    VELKIN_TRY(path, tarnuAttachmentPath(id));
    VELKIN_TRY(attachment, sendJSON<TarnuAttachment>(Call("GET", path)));
    if (!validTarnuAttachmentURLs(allowHTTP_, attachment)) return fail("invalid Tarnu Share attachment response");
    // Compares with the id as the caller gave it, not its escaped form in the path.
    if (attachment.id != id) return fail("Tarnu Share returned a different attachment");
    return attachment;
}

Result<void> TarnuHTTPClient::DeleteAttachment(std::string_view id) {
    VELKIN_TRY(path, tarnuAttachmentPath(id));
    // A 204 passes send with an empty body, so there is nothing to decode.
    VELKIN_TRY(body, send(Call("DELETE", path, 204)));
    (void)body;
    return {};
}

// The result is a view into the caller's text and owns nothing, so address must outlive it.
// Relative addresses fail, because a scheme is required.
std::optional<boost::urls::url_view> parsedURL(std::string_view address) {
    auto parsed = boost::urls::parse_absolute_uri(address);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// Schemes compare without regard to case, so "HTTPS" passes. Plain http needs both the flag and a
// loopback host; the flag alone does not open it to other hosts.
bool allowedScheme(const boost::urls::url_view& url, bool allowHTTP) {
    std::string scheme = toLower(url.scheme());
    return scheme == "https" || (scheme == "http" && allowHTTP && hostedLoopbackHost(url));
}

}  // namespace

std::string TarnuAPIError::text() const { return fmt::format("Tarnu Share request failed (HTTP {})", statusCode); }

// The two sources are independent: Retry-After is read even when the body is not JSON or fails to
// decode.
TarnuAPIError readTarnuAPIError(int status, const Headers& headers, std::string_view body, const Time& now) {
    TarnuAPIError out;
    out.statusCode = status;
    if (mediaType(headers.get("Content-Type")) == "application/json") {
        TarnuErrorBody decoded;
        // Fields are copied after a full decode, so a broken body leaves code and requestID empty
        // and retryable false.
        if (decodeJson(body, decoded)) {
            out.code = decoded.error.code;
            out.requestID = decoded.error.requestID;
            out.retryable = decoded.error.retryable;
        }
    }
    std::string_view retry = trimSpace(headers.get("Retry-After"));
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(retry.data(), retry.data() + retry.size(), seconds);
    // The whole value must be digits with an optional minus: "120" gives 120, while "12x" stops
    // early and is tried as a date. "-5" and "0" are numbers, so they end here and leave the wait
    // at zero.
    if (!retry.empty() && ec == std::errc() && end == retry.data() + retry.size()) {
        if (seconds >= 1) out.retryAfter = std::chrono::seconds(seconds);
    } else if (auto date = detail::parseHttpDate(retry)) {
        // A date becomes a distance from now: with now at 08:49:37, a date of 08:51:37 gives 120
        // seconds. One that is past or equal leaves zero.
        if (*date > now.unixSeconds()) out.retryAfter = std::chrono::seconds(*date - now.unixSeconds());
    }
    return out;
}

bool validShareURL(std::string_view address, bool allowHTTP, bool rootOnly) {
    auto url = parsedURL(address);
    if (!url || !url->has_authority() || url->encoded_host().empty() || url->has_userinfo() || url->has_query() ||
        url->has_fragment())
        return false;
    if (rootOnly && !(url->encoded_path().empty() || url->encoded_path() == "/")) return false;
    return allowedScheme(*url, allowHTTP);
}

// Looser than validShareURL because these addresses come from the service and lead to single
// items, so they need a path and may carry a query.
bool validSharePublicURL(std::string_view address, bool allowHTTP) {
    auto url = parsedURL(address);
    if (!url || !url->has_authority() || url->encoded_host().empty() || url->has_userinfo()) return false;
    return allowedScheme(*url, allowHTTP);
}

bool validTarnuAttachmentURLs(bool allowHTTP, const TarnuAttachment& a) {
    auto valid = [allowHTTP](const std::string& url) { return validSharePublicURL(url, allowHTTP); };
    // These rules hold for both kinds. They also catch fields the answer left out, which keep an
    // empty, zero or unset value after decoding.
    bool common = !a.id.empty() && a.source == "quorvel" && a.sizeBytes > 0 && !a.createdAt.isZero() &&
                  !a.expiresAt.isZero() && valid(a.viewURL);
    if (!common) return false;
    if (a.kind == "file") {
        const TarnuVariant& o = a.original;
        // A file has one variant whose size must equal the attachment's own, and no picture
        // fields. The address must end in "/download", so a query after it fails the test.
        return valid(o.url) && o.url.ends_with("/download") && o.contentType == "application/octet-stream" &&
               o.sizeBytes == a.sizeBytes && o.width == 0 && o.height == 0 && a.width == 0 && a.height == 0 &&
               a.medium.url.empty() && a.thumb.url.empty();
    }
    if (a.kind == "image") {
        if (a.width <= 0 || a.height <= 0) return false;
        // All three pictures are required in an answer, even though an upload may leave out medium
        // and thumb.
        for (const TarnuVariant* v : {&a.original, &a.medium, &a.thumb}) {
            if (v->sizeBytes <= 0 || v->width <= 0 || v->height <= 0 || !valid(v->url) || !imageType(v->contentType))
                return false;
        }
        return true;
    }
    return false;
}

Result<std::string> tarnuAttachmentPath(std::string_view id) {
    // "." and ".." need their own test because escaping leaves dots as they are, and a path would
    // then step out of "/attachments/". The length 5 is given because the set ends in a NUL, which
    // a plain literal would drop.
    if (id.empty() || id == "." || id == ".." || id.size() > 1024 ||
        id.find_first_of(std::string_view("/\\\r\n\0", 5)) != std::string_view::npos)
        return fail("invalid Tarnu Share attachment ID");
    return "/attachments/" + escapeComponent(id, false);
}

std::string tarnuIntegrationBase(std::string_view serviceBase) {
    // newTarnuClient has already held the base to a root address, so at most this one slash is in
    // the way of the join.
    if (serviceBase.ends_with('/')) serviceBase.remove_suffix(1);
    return std::string(serviceBase) + "/api/v1/integrations/quorvel";
}

MultipartBody tarnuMultipartBody(const TarnuBundle& bundle) {
    std::array<std::uint8_t, 24> random{};
    randomBytes(random);
    MultipartBody out;
    // 24 random bytes make 48 hex digits, within the 70 characters a multipart boundary may have.
    // The data is not searched for it; its randomness is what keeps the two apart.
    out.boundary = hexEncode(random);
    const TarnuAttachmentMetadata& meta = bundle.metadata;
    // The keys in this order: the service reads them as a record of its own.
    std::string metadata = "{\"filename\":" + boost::json::serialize(boost::json::string(meta.filename)) +
                           ",\"kind\":" + boost::json::serialize(boost::json::string(meta.kind)) +
                           ",\"width\":" + std::to_string(meta.width) + ",\"height\":" + std::to_string(meta.height) +
                           ",\"animated\":" + (meta.animated ? "true" : "false") + "}\n";
    // The empty line after Content-Type ends the part's headers. The CRLF after the data belongs
    // to the next delimiter and not to the data, so the bytes arrive unchanged, NULs included.
    auto part = [&](std::string_view disposition, std::string_view type, std::string_view data) {
        out.bytes += "--" + out.boundary + "\r\n";
        out.bytes += "Content-Disposition: form-data; " + std::string(disposition) + "\r\n";
        out.bytes += "Content-Type: " + std::string(type) + "\r\n\r\n";
        out.bytes += data;
        out.bytes += "\r\n";
    };
    part("name=\"metadata\"", "application/json", metadata);
    // The form's filename is the fixed word, not the user's. The real name travels in the JSON
    // metadata, where it is escaped, so it never has to be quoted in a header line.
    auto image = [&](std::string_view word, const TarnuImage& img) {
        part(fmt::format("name=\"{0}\"; filename=\"{0}\"", word), img.contentType, img.data);
    };
    image("original", bundle.original);
    if (bundle.medium) image("medium", *bundle.medium);
    if (bundle.thumb) image("thumb", *bundle.thumb);
    // The two hyphens at the end close the form; without them a reader would expect another part.
    out.bytes += "--" + out.boundary + "--\r\n";
    return out;
}

Result<std::shared_ptr<TarnuClient>> newTarnuClient(std::string_view serviceBase, const TarnuIdentity& identity,
                                                    TarnuTokenSource token, TarnuHTTP http, bool allowHTTP) {
    // An empty std::function throws when called, so it is refused here and send can call it
    // without a test.
    if (!validShareURL(serviceBase, allowHTTP, true) || !token) return fail("invalid Tarnu Share configuration");
    VELKIN_TRY_VOID(validateTarnuIdentity(identity.issuer, identity.subject, identity.displayName));
    // Brings the limit into the range above 0 up to 30 seconds, so a default TarnuHTTP gets the
    // full 30.
    if (http.timeout <= std::chrono::milliseconds(0) || http.timeout > std::chrono::seconds(30))
        http.timeout = std::chrono::seconds(30);
    return std::shared_ptr<TarnuClient>(std::make_shared<TarnuHTTPClient>(
        tarnuIntegrationBase(serviceBase), identity, std::move(token), std::move(http), allowHTTP));
}

}  // namespace velkin
