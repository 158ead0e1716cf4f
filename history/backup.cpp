/*
 * Packs a data folder into a ZIP and hands the result over as an open descriptor. buildBackup
 * makes a temporary folder, runs writeBackupZip through the caller's `still`, opens the finished
 * file and wraps it in a BackupArchive; the folder is removed on return. writeBackupZip adds a
 * generated README.txt and then the files that walk lists. libzip reads their contents in
 * zip_close, so `still` has to cover that call too. Sending the archive with copyTo needs no hold.
 */
#include "history/backup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "history/store.h"
#include "platform/files.h"

namespace velkin {

// The lock is held for the whole of work, so other threads that need impl_->mu wait until it
// returns. The guard also lets go if work throws.
void History::whileStill(const std::function<void()>& work) {
    std::lock_guard lock(impl_->mu);
    work();
}

namespace {

// The single {} takes the date. The text goes through fmt::runtime, so another brace added here
// would be parsed as a field when the backup runs.
constexpr std::string_view readmeText =
    "Velkin backup, {}\n\n"
    "config.json   settings, accounts (no passwords), rules, pins, aliases\n"
    "state.json    last-seen time\n"
    "history/      chat history: encrypted stores require their passphrase; unencrypted stores are readable\n"
    "avatars/      cached profile pictures\n\n"
    "To restore: quit the app, copy these files into the app's data folder, and start it again.\n";

// The length test comes first because the subtraction is unsigned and would wrap for a text
// shorter than the tail.
bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Go's RFC 1123 layout with the zone's abbreviation: "Tue, 05 Mar 2024 14:07:09 CET".
std::string rfc1123Local(const Time& t) {
    std::time_t seconds = static_cast<std::time_t>(t.unixSeconds());
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // strftime returns 0 when the text does not fit, which would make the date an empty string.
    std::array<char, 64> out{};
    std::size_t n = std::strftime(out.data(), out.size(), "%a, %d %b %Y %H:%M:%S %Z", &local);
    return std::string(out.data(), n);
}

// A regular file that can be opened for reading, without following a link.
bool openable(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a link.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    // fstat asks about the descriptor, so the answer concerns the very file that was opened, even
    // if the path changes meanwhile.
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

// Goes depth first and appends paths relative to the data folder: "history" and then "meta.json"
// give "history/meta.json". An empty prefix marks the top level. A folder that cannot be read adds
// nothing, and an error midway keeps the children found so far.
void walk(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
    std::error_code ec;
    std::vector<std::pair<std::string, fs::file_type>> children;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        // symlink_status describes the link itself, so a link is neither a directory nor a regular
        // file below and drops out.
        auto type = it->symlink_status(typeError).type();
        if (typeError) continue;
        children.emplace_back(it->path().filename().string(), type);
    }
    // Directory iteration has no set order; sorting makes the entry order repeatable.
    std::sort(children.begin(), children.end());
    for (const auto& [name, type] : children) {
        std::string relative = prefix.empty() ? name : prefix + "/" + name;
        // The choice by name applies at the top level only; deeper down, names are limited just by
        // the ".tmp" rule.
        if (prefix.empty() && name != "config.json" && name != "state.json" && name != "history" &&
            name != "avatars") {
            continue;
        }
        if (type == fs::file_type::directory) {
            walk(dir / name, relative, out);
        } else if (type == fs::file_type::regular && !endsWith(name, ".tmp")) {
            out.push_back(relative);
        }
    }
}

// Discarding drops the archive without writing it, so an early return from writeBackupZip leaves
// no half-made ZIP at the target.
struct ZipCloser {
    void operator()(zip_t* archive) const {
        if (archive) zip_discard(archive);
    }
};

Result<void> zipError(zip_t* archive, std::string_view what) {
    return failf("{}: {}", what, zip_strerror(archive));
}

// Takes over the source: libzip owns it once zip_file_add succeeds, and until then it must be
// freed here. A null source means its creation failed, with the reason kept in the archive.
Result<void> addEntry(zip_t* archive, const std::string& name, zip_source_t* source, std::time_t mtime) {
    if (!source) return zipError(archive, "backup " + name);
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return zipError(archive, "backup " + name);
    }
    auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_mtime(archive, at, mtime, 0) != 0)
        return zipError(archive, "backup " + name);
    return {};
}

// The private build folder, removed with whatever is left in it.
class BuildFolder {
public:
    explicit BuildFolder(const fs::path& dataDir) {
        // mkdtemp writes the final name over the X's in place. On failure path_ stays empty, which
        // is how buildBackup notices. The name is not one of the four that walk accepts at the top
        // level, so the folder never enters its own archive.
        std::string pattern = (dataDir / ".backup-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~BuildFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

std::vector<std::string> backupEntries(const fs::path& dataDir) {
    std::vector<std::string> out;
    walk(dataDir, "", out);
    return out;
}

Result<void> writeBackupZip(const fs::path& dataDir, const fs::path& out, const Time& now) {
    int error = 0;
    // ZIP_EXCL makes this fail when the target already exists, so nothing is overwritten.
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(out.c_str(), ZIP_CREATE | ZIP_EXCL, &error));
    if (!archive) {
        // There is no archive to ask for a message yet, so the bare code is turned into text,
        // formatted before zip_error_fini frees it.
        zip_error_t detail;
        zip_error_init_with_code(&detail, error);
        auto failed = failf("backup: {}", zip_error_strerror(&detail));
        zip_error_fini(&detail);
        return failed;
    }
    auto mtime = static_cast<std::time_t>(now.unixSeconds());
    // libzip reads the sources when the archive is closed, so the text must live until then.
    std::string readme = fmt::format(fmt::runtime(readmeText), rfc1123Local(now));
    auto* readmeSource = zip_source_buffer(archive.get(), readme.data(), readme.size(), 0);
    if (auto added = addEntry(archive.get(), "README.txt", readmeSource, mtime); !added) return added;

    for (const auto& name : backupEntries(dataDir)) {
        fs::path path = dataDir / name;
        // Checked ahead of adding: a file that failed to open later, inside zip_close, would fail
        // the whole backup.
        if (!openable(path)) continue;
        auto* source = zip_source_file(archive.get(), path.c_str(), 0, -1);
        if (auto added = addEntry(archive.get(), name, source, mtime); !added) return added;
    }
    // A successful close frees the archive, hence the release after it. A failed one leaves it
    // valid, to supply the message and then be discarded by ZipCloser.
    if (zip_close(archive.get()) != 0) return zipError(archive.get(), "backup");
    archive.release();
    return {};
}

BackupArchive::BackupArchive(BackupArchive&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

BackupArchive& BackupArchive::operator=(BackupArchive&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

BackupArchive::~BackupArchive() {
    if (fd_ >= 0) ::close(fd_);
}

// pread takes its own offset, so each call starts at the beginning and the archive can be sent
// more than once.
Result<void> BackupArchive::copyTo(const Sink& sink) const {
    if (fd_ < 0) return fail("backup: no archive");
    std::string piece(64 * 1024, '\0');
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd_, piece.data(), piece.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failf("backup: read: {}", errnoText(errno));
        }
        if (n == 0) return {};
        // Advances by what was read, not by the buffer size, since a read may come back short.
        at += n;
        if (auto sent = sink(std::string_view(piece.data(), static_cast<std::size_t>(n))); !sent) return sent;
    }
}

Result<BackupArchive> buildBackup(const fs::path& dataDir, const Time& now, const HoldStill& still) {
    BuildFolder folder(dataDir);
    if (folder.path().empty()) return failf("backup: make a work folder: {}", errnoText(errno));
    fs::path file = folder.path() / "backup.zip";
    // Starts as a failure, so a `still` that never runs the work yields an error instead of an
    // empty success.
    Result<void> built = fail("backup: not built");
    still([&] { built = writeBackupZip(dataDir, file, now); });
    VELKIN_TRY_VOID(std::move(built));
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failf("backup: open the archive: {}", errnoText(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        // close may change errno, so the fstat error is saved first.
        int saved = errno;
        ::close(fd);
        return failf("backup: {}", errnoText(saved));
    }
    // The open file outlives the folder, which goes when this returns.
    return BackupArchive(fd, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace velkin
