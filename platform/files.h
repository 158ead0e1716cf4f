// Files the engine keeps: replaced files go through "name.tmp", fsync and rename; files get
// mode 0600 and folders 0700 whatever the umask. Errors read "open PATH: permission denied".
#pragma once
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velkin {

namespace fs = std::filesystem;

// Writes data to path + ".tmp", syncs it, renames it over path and syncs the folder, so a
// crash leaves either the old or the new content. A failed write removes the ".tmp" file; a
// failed rename leaves it (the new content is then still on disk).
[[nodiscard]] Result<void> replaceFile(const fs::path& path, std::string_view data);

// Writes in place (small caches whose loss is harmless): truncate, write, mode 0600.
[[nodiscard]] Result<void> writeFile(const fs::path& path, std::string_view data);

// Appends one line, adding the line feed when missing, in a single write; creates the file
// with mode 0600. Not synced: an append-only log may lose its last lines in a crash.
[[nodiscard]] Result<void> appendLine(const fs::path& path, std::string_view line);

// The whole file. A missing file gives ErrorCode::notFound; one larger than maxBytes gives
// ErrorCode::tooLarge ("read PATH: file is larger than N bytes").
[[nodiscard]] Result<std::string> readFile(const fs::path& path,
                             std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// Makes dir and any missing parents with mode 0700; folders that exist are left as they are.
[[nodiscard]] Result<void> makeDirs(const fs::path& dir);

// Removes a file; one that is already gone is not an error.
[[nodiscard]] Result<void> removeFile(const fs::path& path);

// "no such file or directory": the system's text for an errno, lower case like the others.
std::string errnoText(int error);

// "OP PATH: <errnoText>", with ErrorCode::notFound when the error is ENOENT.
std::unexpected<Error> osError(std::string_view op, const fs::path& path, int error);

// An open file descriptor, closed when it goes.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Close reports errors (NFS and full disks report late), so callers that write use it.
    int close();

private:
    int fd_;
};

}  // namespace velkin
