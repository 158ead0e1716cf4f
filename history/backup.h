// The backup archive: a ZIP (every entry Deflate, dated at the backup) of the configuration,
// the last-seen state, the history folder as it is on disk and the cached avatars, README.txt
// first. It is built into a file while the history holds still, and only then sent, so a slow
// download never keeps the history waiting.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/time.h"

namespace velkin {

namespace fs = std::filesystem;

// The entries the archive takes from a data folder, in the order it takes them: regular
// files (links are not followed) under "config.json", "state.json", "history" and "avatars",
// not named "*.tmp", as relative paths with "/" in a walk in lexical order.
std::vector<std::string> backupEntries(const fs::path& dataDir);

// Writes the archive of dataDir to `out` (a new file). README.txt's date is `now` in the
// local zone. A file that cannot be opened is left out; a failure to copy one fails it all.
[[nodiscard]] Result<void> writeBackupZip(const fs::path& dataDir, const fs::path& out, const Time& now);

// A finished archive, open and already unlinked from its folder: it goes when this does.
class BackupArchive {
public:
    BackupArchive() = default;
    explicit BackupArchive(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    BackupArchive(BackupArchive&& other) noexcept;
    BackupArchive& operator=(BackupArchive&& other) noexcept;
    BackupArchive(const BackupArchive&) = delete;
    BackupArchive& operator=(const BackupArchive&) = delete;
    ~BackupArchive();

    std::uint64_t size() const { return size_; }
    // Hands the archive to sink piece by piece; the first error (a read, or the sink's) ends it.
    using Sink = std::function<Result<void>(std::string_view piece)>;
    [[nodiscard]] Result<void> copyTo(const Sink& sink) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Builds the archive in a private folder inside dataDir (never part of an archive) while
// `still` runs the build (the caller makes the history hold still meanwhile), then opens it.
using HoldStill = std::function<void(const std::function<void()>& work)>;
[[nodiscard]] Result<BackupArchive> buildBackup(const fs::path& dataDir, const Time& now, const HoldStill& still);

}  // namespace velkin
