// Folders of stored pictures: the user's pasted pictures ("uploads") and the media stores
// ("media-preview", "attachments", "link-shots"). Each store has its own lock.
//
// This is the shape the App relies on; storing pictures is not built yet, so a store lists
// nothing, prunes nothing and refuses new pictures with a clear error.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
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
    // The stored entries, newest first.
    std::vector<Upload> List() const;

    const std::filesystem::path& dir() const { return dir_; }

private:
    const std::filesystem::path dir_;
    mutable std::mutex mu_;
};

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
