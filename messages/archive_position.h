// How far an account has read its archives: per archive (the account's own, and each room's by
// its JID in lower case) the id of the newest archived message the engine has taken in, so the
// catch-up after a restart asks for what came after it. Kept in a small file of the data
// folder, apart from the history (it is kept whether history is on or not), replaced whole
// through a synced temporary file so a kill at any moment leaves the old or the new content.
//
// Beside it, the read position of each conversation: the time of the newest message the user
// had seen when it was marked read (or shown in the open chat). It lives here and not in the
// history because it must survive a restart with history off too, and it belongs with the
// archive position: both tell the catch-up what was taken in before.
#pragma once
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/time.h"

namespace velkin {

// Thread-safe; its lock is a leaf, held over the small file's write.
class ArchivePosition {
public:
    static constexpr std::chrono::seconds writeEvery{1};

    // Reads the file (a missing or unreadable one knows no position).
    ArchivePosition(std::filesystem::path file, Clock& clock);
    // Stops the writer behind (what it had not written yet is left to flush).
    ~ArchivePosition();
    ArchivePosition(const ArchivePosition&) = delete;
    ArchivePosition& operator=(const ArchivePosition&) = delete;

    // The id taken in last from this archive ("" for the account's own), or none.
    std::optional<std::string> of(std::string_view archive) const;
    // Notes a newer id; writes the file when a second has passed since the last write, so a
    // burst of messages costs one write a second. What a burst leaves unwritten is written by
    // a writer behind it once that second is over, so a kill after a quiet moment loses
    // nothing.
    void advance(std::string_view archive, std::string id);
    // The time up to which the conversation was read; the zero time when never.
    Time readUpTo(std::string_view convJID) const;
    // Moves the conversation's read position forward to t (never back), written as advance is.
    void markRead(std::string_view convJID, const Time& t);
    // The moment the account first logged in here while its own archive had no position: the
    // archive is ours to read from then on, even before any id was taken in. Zero when never.
    Time ownFrom() const;
    // Notes that moment, once, and writes the file at once.
    [[nodiscard]] Result<void> beginOwnAt(const Time& t);
    // Writes what is not written yet, now (the session's end and the stop call it).
    [[nodiscard]] Result<void> flush();

    // The file of an account in a data folder: "archive-position/ACCOUNT.json".
    static std::filesystem::path fileFor(const std::filesystem::path& dataDir, std::string_view accountID);

private:
    [[nodiscard]] Result<void> writeLocked();
    void writeWhenDueLocked();
    // The writer behind: writes what is left unwritten once its second is over.
    void writeBehind(std::stop_token stop);

    const std::filesystem::path file_;
    Clock& clock_;
    mutable std::mutex mu_;                  // a leaf
    std::map<std::string, std::string> ids_;  // [mu_] archive to id
    std::map<std::string, Time> read_;        // [mu_] conversation key to read position
    Time ownFrom_;                            // [mu_]
    bool dirty_ = false;                      // [mu_]
    std::optional<Clock::Monotonic> written_;      // [mu_] when the file was last written
    std::condition_variable_any wake_;        // with mu_: something is left unwritten
    std::jthread writer_;                     // last: stopped before the rest goes
};

}  // namespace velkin
