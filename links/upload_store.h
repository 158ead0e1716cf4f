// Folders of stored pictures: the user's pasted pictures ("uploads") and the media stores
// ("media-preview", "attachments", "link-shots"). Each store has its own lock.
//
// Every picture is checked, decoded and stored as up to three variants (thumb, medium,
// original) in a folder of its own named by a random 32-hex-digit id, beside its meta.json.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding.h"
#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/result.h"
#include "platform/time.h"

namespace velkin {

struct Upload {
    std::string ID{};
    std::string Name{};
    Time Created{};
    int64_t Size = 0;
    int64_t W = 0;
    int64_t H = 0;
    std::string Thumb{};
    std::string Medium{};
    std::string Original{};
    bool Animated = false;
    bool Pinned = false;     // never pruned
    std::string Source{};    // the address a preview picture came from

    // "thumb", "medium" or "original" to its file name; empty for any other word.
    std::string variantFile(std::string_view variant) const;
};

void toJson(JsonWriter& w, const Upload& u);
// Every member of the stored record, written inside an object the caller opened.
void writeUploadMembers(JsonWriter& w, const Upload& u);
// The members the stored record and the page's view of an upload begin with: id, name,
// created, size, w, h. Written inside an object the caller opened.
void writeUploadBasics(JsonWriter& w, const Upload& u);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Upload& u);

// A checked picture turned into its variant files, before it is stored.
struct PreparedUpload {
    Upload meta;
    std::vector<std::pair<std::string, Bytes>> files;  // file name, bytes
};
[[nodiscard]] Result<PreparedUpload> prepareUpload(std::span<const std::uint8_t> data, std::string_view name, const Time& now);
// Walks a GIF's blocks without decoding pixels: at most 600 frames and 40,000,000 pixels.
[[nodiscard]] Result<void> validateUploadGIFBudget(std::span<const std::uint8_t> data);
std::string newUploadID();
std::string cleanName(std::string_view name);
std::string ctypeFor(std::string_view file);

class UploadStore {
public:
    explicit UploadStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
    UploadStore(const UploadStore&) = delete;
    UploadStore& operator=(const UploadStore&) = delete;

    // Stores a picture as a new entry within the budget (bytes) and the age limit (days).
    [[nodiscard]] Result<Upload> Add(std::span<const std::uint8_t> bytes, std::string_view name,
                                     int64_t budget, int64_t days);
    // Removes unpinned entries older than `days`, then the oldest unpinned ones until the total
    // fits the budget, and stale staging folders; answers how many entries went.
    std::size_t Prune(const Time& now, int64_t budget, int64_t days);
    // The stored entries, newest first.
    std::vector<Upload> List() const;
    // The entry of a well-formed id whose meta.json names it.
    std::optional<Upload> Get(std::string_view id) const;
    // The path of a variant file that exists as a regular file.
    std::optional<std::filesystem::path> Path(std::string_view id, std::string_view file) const;
    // Removes the entry; "bad id" for a malformed id, a missing entry is no error.
    [[nodiscard]] Result<void> Delete(std::string_view id);
    // Lets `change` alter the entry's record and writes meta.json again: "bad id", "not found",
    // or the write's error. The change runs under the store's lock and must not call the store.
    [[nodiscard]] Result<Upload> Update(std::string_view id, const std::function<void(Upload&)>& change);
    // Moves the entry from `source` into this store (its age starts again) and applies the
    // change; an entry already here is only changed. "bad id", "that preview has expired; open
    // it again". Takes this store's lock before the source's: entries move one way only.
    [[nodiscard]] Result<Upload> Adopt(UploadStore& source, std::string_view id, const std::function<void(Upload&)>& change);

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::vector<Upload> listLocked() const;
    [[nodiscard]] Result<Upload> updateLocked(std::string_view id, const std::function<void(Upload&)>& change);
    std::size_t pruneLocked(const Time& now, int64_t budget, int64_t days);

    const std::filesystem::path dir_;
    mutable std::mutex mu_;
};

// The App's preview, kept-attachment and page-shot stores, and which stored entry a linked
// picture's address gave (memory only), under a lock of its own that is never held while a
// store works or a picture is fetched.
class mediaState {
public:
    explicit mediaState(const std::filesystem::path& dataDir);
    UploadStore preview;  // "media-preview"
    UploadStore kept;     // "attachments"
    UploadStore shots;    // "link-shots"

    std::optional<std::string> idFor(const std::string& address) const;
    void remember(const std::string& address, const std::string& id);

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string, std::less<>> byURL_;
};

}  // namespace velkin
