// How far an account has read its archives: per archive (the account's own, and each room's by
// its JID in lower case) the id of the newest archived message the engine has taken in, so the
// catch-up after a restart asks for what came after it. Kept in a small file of the data
// folder, apart from the history (it is kept whether history is on or not), replaced whole
// through a synced temporary file so a kill at any moment leaves the old or the new content.
#pragma once
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/result.h"

namespace velkin {

// Thread-safe; its lock is a leaf, held over the small file's write.
class ArchivePosition {
public:
    static constexpr std::chrono::seconds writeEvery{1};

    // Reads the file (a missing or unreadable one knows no position).
    ArchivePosition(std::filesystem::path file, Clock& clock);
    ArchivePosition(const ArchivePosition&) = delete;
    ArchivePosition& operator=(const ArchivePosition&) = delete;

    // The id taken in last from this archive ("" for the account's own), or none.
    std::optional<std::string> of(std::string_view archive) const;
    // Notes a newer id; writes the file when a second has passed since the last write, so a
    // burst of messages costs one write a second.
    void advance(std::string_view archive, std::string id);
    // Writes what is not written yet, now (the periodic pass and the stop call it).
    [[nodiscard]] Result<void> flush();

    // The file of an account in a data folder: "archive-position/ACCOUNT.json".
    static std::filesystem::path fileFor(const std::filesystem::path& dataDir, std::string_view accountID);

private:
    [[nodiscard]] Result<void> writeLocked();

    const std::filesystem::path file_;
    Clock& clock_;
    mutable std::mutex mu_;                  // a leaf
    std::map<std::string, std::string> ids_;  // [mu_] archive to id
    bool dirty_ = false;                      // [mu_]
    std::optional<Clock::Monotonic> written_;      // [mu_] when the file was last written
};

}  // namespace velkin
