/*
 * Wraps POSIX file calls so that failures come back as errors naming the operation and the path.
 * The writers take a descriptor from openForWrite, hand it to a FileDescriptor and send the data
 * through writeAll; replaceFile adds the syncs and the rename around that. Since later calls may
 * overwrite errno, clean-up paths save it or pass it on first.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace velkin {
namespace {

constexpr mode_t fileMode = 0600;
constexpr mode_t dirMode = 0700;

// Gives 0 or the errno of the failed write. A write may take only part of the data, say 4 bytes of
// 10, and the loop then goes on with the other 6.
int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// open(2) with our mode, then the mode forced, since the umask may have taken bits away.
Result<int> openForWrite(const fs::path& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, fileMode);
    if (fd < 0) return osError("open", path, errno);
    struct stat st{};
    // The mode passed to open counts only for a file it creates, so an existing one with 0644 is
    // also brought to 0600 here. The mask 07777 leaves out the file type bits.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != fileMode && ::fchmod(fd, fileMode) != 0) {
        int error = errno;
        ::close(fd);
        return osError("chmod", path, error);
    }
    return fd;
}

Result<void> syncFolder(const fs::path& folder) {
    // The parent path of a bare file name is empty and stands for the current folder.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return osError("open", folder, errno);
    FileDescriptor dir(fd);
    // EINVAL means that this kind of descriptor cannot be synced, which is accepted as success.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) return osError("sync", folder, errno);
    return {};
}

}  // namespace

std::unexpected<Error> osError(std::string_view op, const fs::path& path, int error) {
    return fail(fmt::format("{} {}: {}", op, path.string(), errnoText(error)),
                error == ENOENT ? ErrorCode::notFound : ErrorCode::unspecified);
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() {
    int rc = ::close(fd_);
    // Cleared even when close fails, so the destructor does not close a number that may by then
    // belong to another file.
    fd_ = -1;
    return rc;
}

std::string errnoText(int error) {
    char buf[256];
    // Needs the GNU strerror_r, which returns the text and may leave buf unused; the POSIX one
    // returns an int.
    std::string text = ::strerror_r(error, buf, sizeof buf);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Result<void> replaceFile(const fs::path& path, std::string_view data) {
    fs::path tmp = path;
    tmp += ".tmp";
    // The temporary file lies in the same folder, so the rename stays within one file system.
    // O_TRUNC clears what an earlier failed rename left.
    VELKIN_TRY(fd, openForWrite(tmp, O_TRUNC));
    FileDescriptor file(fd);
    auto abandon = [&](std::string_view op, int error) {
        file.close();
        ::unlink(tmp.c_str());
        return osError(op, tmp, error);
    };
    if (int error = writeAll(file.get(), data)) return abandon("write", error);
    // The data must reach the disk before the rename does, or a crash could leave the new name on
    // incomplete content.
    if (::fsync(file.get()) != 0) return abandon("sync", errno);
    // Does not go through abandon, which would close the descriptor a second time.
    if (file.close() != 0) {
        int error = errno;
        ::unlink(tmp.c_str());
        return osError("close", tmp, error);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return fail(fmt::format("rename {} {}: {}", tmp.string(), path.string(), errnoText(errno)));
    }
    // An error from here comes after the rename, so the new content is already in place under
    // path.
    return syncFolder(path.parent_path());
}

Result<void> writeFile(const fs::path& path, std::string_view data) {
    VELKIN_TRY(fd, openForWrite(path, O_TRUNC));
    FileDescriptor file(fd);
    if (int error = writeAll(file.get(), data)) return osError("write", path, error);
    if (file.close() != 0) return osError("close", path, errno);
    return {};
}

Result<void> appendLine(const fs::path& path, std::string_view line) {
    std::string whole(line);
    // Line and line feed are joined first so that they go out in the same write call, at the end
    // of the file through O_APPEND.
    if (whole.empty() || whole.back() != '\n') whole.push_back('\n');
    VELKIN_TRY(fd, openForWrite(path, O_APPEND));
    FileDescriptor file(fd);
    if (int error = writeAll(file.get(), whole)) return osError("write", path, error);
    if (file.close() != 0) return osError("close", path, errno);
    return {};
}

Result<std::string> readFile(const fs::path& path, std::size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return osError("open", path, errno);
    FileDescriptor file(fd);
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return osError("stat", path, errno);
    // Opening a folder for reading succeeds, so it is refused here.
    if (S_ISDIR(st.st_mode)) return osError("read", path, EISDIR);
    auto tooLarge = [&] {
        return fail(fmt::format("read {}: file is larger than {} bytes", path.string(), maxBytes), ErrorCode::tooLarge);
    };
    // An early refusal by the reported size; the loop checks again against the bytes really read.
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return tooLarge();
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("read", path, errno);
        }
        if (n == 0) break;
        // The file may grow while we read it.
        if (out.size() + static_cast<std::size_t>(n) > maxBytes) return tooLarge();
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<void> makeDirs(const fs::path& dir) {
    fs::path current;
    for (const auto& part : dir) {
        current /= part;
        // Skips the root and the empty last part that a trailing slash gives: "/a/b/" makes only
        // "/a" and "/a/b".
        if (part == current.root_path() || part.empty()) continue;
        if (::mkdir(current.c_str(), dirMode) == 0) {
            // The umask may have cut the mode given to mkdir. Only folders made just now are
            // changed.
            if (::chmod(current.c_str(), dirMode) != 0) return osError("chmod", current, errno);
            continue;
        }
        int error = errno;
        struct stat st{};
        // stat follows links, so a link to a folder counts as one. Anything else in the way is
        // reported as ENOTDIR.
        if (error == EEXIST && ::stat(current.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            return osError("mkdir", current, ENOTDIR);
        }
        return osError("mkdir", current, error);
    }
    return {};
}

Result<void> removeFile(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
    return {};
}

}  // namespace velkin
