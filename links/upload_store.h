// Folders of stored pictures: the user's pasted pictures ("uploads") and the media stores
// ("media-preview", "attachments", "link-shots"). Each store has its own lock.
//
// Reading is built: entries written by any version are listed and their files found. Storing
// new pictures (decoding and re-encoding them) is not built yet, so a store prunes nothing and
// refuses new pictures with a clear error.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
};

class UploadStore {
public:
    explicit UploadStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
    UploadStore(const UploadStore&) = delete;
    UploadStore& operator=(const UploadStore&) = delete;

    // Stores a picture as a new entry within the budget (bytes) and the age limit (days).
    [[nodiscard]] Result<Upload> Add(std::span<const std::uint8_t> bytes, std::string_view name,
                                     int64_t budget, int64_t days);
    // Removes unpinned entries older than `days`, then the oldest unpinned ones until the total
    // fits the budget.
    void Prune(const Time& now, int64_t budget, int64_t days);
    // The stored entries, newest first: sub-folders named by a 32-hex-digit id whose meta.json
    // reads and names that id.
    std::vector<Upload> List() const;
    // The file of one variant ("thumb.jpg", "medium.gif", ...) of an entry, when both names are
    // well formed and it is a regular file. Takes no lock.
    std::optional<std::filesystem::path> Path(std::string_view id, std::string_view file) const;

    const std::filesystem::path& dir() const { return dir_; }

private:
    const std::filesystem::path dir_;
    mutable std::mutex mu_;
};

// A file name safe to show and to store: the last path element (backslashes count as
// separators), control characters removed, "image" for nothing left, at most 80 characters
// and then "…".
std::string cleanName(std::string_view name);

// The App's preview, kept-attachment and page-shot stores, and which preview came from which
// address, under one lock of its own.
class mediaState {
public:
    explicit mediaState(const std::filesystem::path& dataDir);
    UploadStore preview;  // "media-preview"
    UploadStore kept;     // "attachments"
    UploadStore shots;    // "link-shots"
};

}  // namespace velkin
