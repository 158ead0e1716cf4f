/*
 * Publishes, lists and clears attachments through a TarnuClient. Both publish functions check the
 * upload intent first, then read the service's policy, test the content against it and hand one
 * TarnuBundle to CreateAttachment, so refused content is never sent for creation. Pictures pass
 * through prepareUpload before their sizes are judged; other files go out byte for byte. Listing
 * turns one page of attachments into JSON through writeAttachmentView and adds the policy's usage
 * figures. Nothing is kept here between calls.
 */
#include "server/hosted_attachments.h"

#include <algorithm>
#include <charconv>

#include "links/upload_store.h"
#include "platform/id.h"

namespace velkin {

namespace {

// 33,554,432 bytes, applied on top of the policy's own limits. The refusal text in
// publishFileAttachment names 32 MB, so the two must change together.
constexpr std::int64_t maxFileBytes = 32 << 20;

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::ranges::find(list, item) != list.end();
}

}  // namespace

Result<std::shared_ptr<TarnuClient>> shareClient(Host& host, const HttpRequest& request) { return host.Share(request); }

Result<TarnuAttachment> publishAttachment(TarnuClient& client, std::span<const std::uint8_t> picture,
                                          std::string_view name, std::string_view uploadIntent, const Time& now) {
    // Checked before the first request because the intent becomes the idempotency key; without it
    // a retry could create a second attachment.
    if (!isUUIDText(uploadIntent)) return fail("Upload intent is missing; retry the attachment");
    VELKIN_TRY(policy, client.Policy());
    VELKIN_TRY(prepared, prepareUpload(picture, name, now));
    const Upload& meta = prepared.meta;
    // The limits are inclusive: a 10 by 10 picture passes a maxPixels of 100 and fails one of 99.
    if (meta.W * meta.H > policy.maxPixels || meta.Size > policy.maxBundleBytes)
        return fail("Image exceeds Share's processing limit");
    // Looks a prepared file up by name and copies its bytes. A name that matches nothing leaves
    // the data empty, while the content type comes from the name alone.
    auto part = [&](const std::string& file) {
        TarnuImage image{ctypeFor(file), {}};
        for (const auto& [fileName, bytes] : prepared.files)
            if (fileName == file) image.data.assign(bytes.begin(), bytes.end());
        return image;
    };
    TarnuImage original = part(meta.Original);
    // Measured on the prepared original, not on the bytes the caller passed in, since the prepared
    // file is what gets sent.
    if (std::int64_t(original.data.size()) > policy.maxOriginalBytes) return fail("Image exceeds Share's upload limit");
    TarnuImage medium = part(meta.Medium);
    TarnuImage thumb = part(meta.Thumb);
    for (const TarnuImage* image : {&original, &medium, &thumb})
        if (!contains(policy.allowedContentTypes, image->contentType)) return fail("Image format is not allowed by Share");

    TarnuBundle bundle;
    bundle.idempotencyKey = std::string(uploadIntent);
    bundle.metadata = {meta.Name, "image", meta.W, meta.H, meta.Animated};
    bundle.original = std::move(original);
    if (meta.Medium != meta.Original) bundle.medium = std::move(medium);  // else the original is its medium
    bundle.thumb = std::move(thumb);
    return client.CreateAttachment(bundle);
}

Result<TarnuAttachment> publishFileAttachment(TarnuClient& client, std::span<const std::uint8_t> file,
                                              std::string_view name, std::string_view uploadIntent) {
    if (!isUUIDText(uploadIntent)) return fail("Upload intent is missing; retry the attachment");
    VELKIN_TRY(policy, client.Policy());
    const auto size = std::int64_t(file.size());
    // One text answers each of these refusals, even a policy that doesn't list the "file" kind.
    if (!contains(policy.allowedKinds, "file") || size < 1 || size > maxFileBytes || size > policy.maxFileBytes ||
        size > policy.maxBundleBytes)
        return fail("File is empty or exceeds Share's upload limit (up to 32 MB)");
    TarnuBundle bundle;
    bundle.idempotencyKey = std::string(uploadIntent);
    bundle.metadata = {std::string(name), "file", 0, 0, false};
    // Sent under this generic type whatever the name's ending, so allowedContentTypes plays no
    // part for files.
    bundle.original = {"application/octet-stream", std::string(file.begin(), file.end())};
    return client.CreateAttachment(bundle);
}

Result<void> clearShareAttachments(TarnuClient& client) {
    while (true) {
        // Asks for the first page each time, without a cursor, because deleting moves the
        // remaining items forward. With 60 attachments the listings return 50, 10 and then none,
        // which ends the loop.
        VELKIN_TRY(page, client.ListAttachments(std::nullopt, 50));
        if (page.attachments.empty()) return {};
        for (const auto& attachment : page.attachments) VELKIN_TRY_VOID(client.DeleteAttachment(attachment.id));
    }
}

void writeAttachmentView(JsonWriter& w, const TarnuAttachment& a) {
    w.object([&] {
        w.member("kind", a.kind);
        w.member("isFile", a.kind == "file");
        w.member("id", a.id);
        w.member("name", a.filename);
        w.member("created", a.createdAt);
        w.member("expires", a.expiresAt);
        w.member("size", a.sizeBytes);
        w.member("w", a.width);
        w.member("h", a.height);
        w.member("animated", a.animated);
        w.member("provider", "tarnu-share");
        w.member("thumb", a.thumb.url);
        w.member("medium", a.medium.url);
        w.member("original", a.original.url);
        w.key("links");
        w.object([&] {
            w.member("download", a.original.url);
            w.member("view", a.viewURL);
            w.member("medium", a.medium.url);
            w.member("original", a.original.url);
        });
    });
}

Result<std::string> listShareAttachments(TarnuClient& client, std::string_view limitText, std::string_view cursor,
                                         bool hasCursor) {
    int limit = 50;
    if (!limitText.empty()) {
        // The whole text must be consumed, so "20x" is refused here. A number such as 500 parses
        // and is left for ListAttachments to judge.
        auto [end, ec] = std::from_chars(limitText.data(), limitText.data() + limitText.size(), limit);
        if (ec != std::errc() || end != limitText.data() + limitText.size()) return fail("Invalid page size");
    }
    // hasCursor keeps an absent cursor apart from one that is present but empty.
    VELKIN_TRY(page, client.ListAttachments(hasCursor ? std::optional<std::string>(cursor) : std::nullopt, limit));
    VELKIN_TRY(policy, client.Policy());
    JsonWriter w;
    w.object([&] {
        w.key("uploads");
        w.array([&] {
            for (const auto& attachment : page.attachments) writeAttachmentView(w, attachment);
        });
        w.key("nextCursor");
        if (page.nextCursor) {
            w.string(*page.nextCursor);
        } else {
            w.null();
        }
        // Both "total" and "cap" are byte figures from the policy, not counts of attachments.
        w.member("total", policy.usedBytes);
        w.member("cap", policy.quotaBytes);
        w.member("days", policy.retentionDays);
        w.key("tarnu");
        w.object([&] { w.member("state", "ready"); });
        w.key("share");
        w.object([&] {
            w.member("enabled", true);
            w.member("running", true);
            w.member("shared", true);
            w.member("provider", "tarnu-share");
        });
    });
    return w.take();
}

}  // namespace velkin
