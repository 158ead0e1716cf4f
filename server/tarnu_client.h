// The client of the hosted attachment service's integration API (base address +
// "/api/v1/integrations/quorvel"): one per hosted-identity session, carrying that person's
// OAuth access token on every call. It makes the person's account on first use, reads the
// service's limits, and creates, lists, reads and deletes attachments, checking every answer
// strictly before any of it reaches the page: a wrong status, a body over 2 MiB, a body that
// is not JSON or an attachment with an address that fails its check turns the whole call into
// an error. It holds no state between calls and no lock while it talks to the service.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/result.h"
#include "platform/time.h"
#include "server/profiles.h"

namespace velkin {

// Gives a bearer access token for the identity, or an error.
using TarnuTokenSource = std::function<Result<std::string>(const TarnuIdentity& identity)>;

struct TarnuShareAccount {
    std::string tarnuUserID;
    std::string shareUserID;
    std::string displayName;
    std::string status;
    bool created = false;
    std::string shareURL;
};

struct TarnuPolicy {
    std::int64_t maxFileBytes = 0;
    std::string contractVersion;
    std::vector<std::string> allowedKinds;
    std::vector<std::string> allowedContentTypes;
    std::int64_t maxOriginalBytes = 0;
    std::int64_t maxBundleBytes = 0;
    std::int64_t maxPixels = 0;
    std::int64_t quotaBytes = 0;
    std::int64_t usedBytes = 0;
    std::int64_t retentionDays = 0;
    std::int64_t idempotencyRetentionSeconds = 0;
};

struct TarnuVariant {
    std::string url;
    std::string contentType;
    std::int64_t sizeBytes = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

struct TarnuAttachment {
    std::string id;
    std::string filename;
    std::string kind;  // "image" or "file"
    std::string source;
    Time createdAt;
    Time expiresAt;
    std::int64_t sizeBytes = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool animated = false;
    std::string viewURL;
    TarnuVariant original, medium, thumb;
};

struct TarnuAttachmentPage {
    std::vector<TarnuAttachment> attachments;
    std::optional<std::string> nextCursor;  // none on the last page
};

struct TarnuImage {
    std::string contentType;
    std::string data;
};

struct TarnuAttachmentMetadata {
    std::string filename;
    std::string kind;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool animated = false;
};

struct TarnuBundle {
    std::string idempotencyKey;  // a UUID
    TarnuAttachmentMetadata metadata;
    TarnuImage original;
    std::optional<TarnuImage> medium;
    std::optional<TarnuImage> thumb;
};

// What an answer with an unexpected status says beside its status. Its text alone reaches the
// caller's error; the rest is for callers that want to retry.
struct TarnuAPIError {
    int statusCode = 0;
    std::string code;
    std::string requestID;
    bool retryable = false;
    std::chrono::seconds retryAfter{0};  // zero when the answer names none
    std::string text() const;            // "Tarnu Share request failed (HTTP %d)"
};
// Reads the JSON error body ({"error": {"code", "request_id", "retryable"}}) when the answer
// is JSON, and Retry-After as whole seconds (1 or more) or as an HTTP date in any of its three
// forms that lies after now.
TarnuAPIError readTarnuAPIError(int status, const Headers& headers, std::string_view body, const Time& now);

class TarnuClient {
public:
    virtual ~TarnuClient() = default;
    [[nodiscard]] virtual Result<TarnuAttachment> CreateAttachment(const TarnuBundle& bundle) = 0;
    [[nodiscard]] virtual Result<void> DeleteAttachment(std::string_view id) = 0;
    // The account as the service answered it, also when the answer failed its checks.
    [[nodiscard]] virtual Result<TarnuShareAccount> EnsureAccount() = 0;
    [[nodiscard]] virtual Result<TarnuAttachment> GetAttachment(std::string_view id) = 0;
    [[nodiscard]] virtual Result<TarnuAttachmentPage> ListAttachments(const std::optional<std::string>& cursor,
                                                                      int limit) = 0;
    [[nodiscard]] virtual Result<TarnuPolicy> Policy() = 0;
};

// The HTTP settings of a client: its whole-call time limit (0, below 0 or over 30 s becomes
// 30 s) and the certificates it trusts beside the system's.
struct TarnuHTTP {
    std::chrono::milliseconds timeout{0};
    std::string extraRootsPem;
};

// "invalid Tarnu Share configuration" unless the base is an https root address (or http on a
// loopback name with allowHTTP) and a token source is given; the identity's own check next.
[[nodiscard]] Result<std::shared_ptr<TarnuClient>> newTarnuClient(std::string_view serviceBase,
                                                                  const TarnuIdentity& identity,
                                                                  TarnuTokenSource token, TarnuHTTP http,
                                                                  bool allowHTTP);

// The integration base of a service base: one trailing "/" dropped.
std::string tarnuIntegrationBase(std::string_view serviceBase);
// An https address (or http on a loopback name with allowHTTP) with a host and no user part;
// path, query and fragment are free.
bool validSharePublicURL(std::string_view address, bool allowHTTP);
// Every address and field check of an attachment the service returned.
bool validTarnuAttachmentURLs(bool allowHTTP, const TarnuAttachment& attachment);
// "/attachments/" and the id escaped as one path segment; "invalid Tarnu Share attachment ID"
// for an empty id, "." or "..", over 1024 bytes, or one holding "/", "\", CR, LF or NUL.
[[nodiscard]] Result<std::string> tarnuAttachmentPath(std::string_view id);

// The create request's form body: the metadata part, then original, medium and thumb.
struct MultipartBody {
    std::string boundary;
    std::string bytes;
};
MultipartBody tarnuMultipartBody(const TarnuBundle& bundle);

// A parseable address with a host, no user part, no query (not even "?") and no fragment; with
// rootOnly a path of "" or "/"; https, or http with allowHTTP on a loopback name.
bool validShareURL(std::string_view address, bool allowHTTP, bool rootOnly);

}  // namespace velkin
