/*
 * Finds a private folder and passes text through two files in it. debugFolder picks the place and
 * hands it to checkDebugFolder, which creates the folder if needed and inspects it. takeCommand
 * and writeAnswer do not repeat those checks, so they should be given a folder that passed them.
 * Nothing is kept in memory between calls.
 */
#include "velkin-app/core/debug_files.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/id.h"

namespace velkin::shell {

Result<fs::path> debugFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path base;
    // An empty variable counts as unset.
    if (runtime && *runtime) {
        base = runtime;
    } else {
        std::error_code ec;
        base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
    }
    return checkDebugFolder(base / "velkin-app");
}

Result<fs::path> checkDebugFolder(const fs::path& folder) {
    // An existing entry is no error yet; the checks below decide whether it will do. They use
    // lstat, which describes a link itself and not its target.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return osError("mkdir", folder, errno);
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0) return osError("lstat", folder, errno);
    if (S_ISLNK(info.st_mode)) return failf("{} is a link", folder.string());
    if (!S_ISDIR(info.st_mode)) return failf("{} is not a folder", folder.string());
    if (info.st_uid != ::geteuid()) return failf("{} belongs to another user", folder.string());
    // The mode must match exactly: 0750 is refused, and so is 0500.
    if ((info.st_mode & 0777) != 0700) return failf("{} is open to other users", folder.string());
    return folder;
}

std::optional<std::string> takeCommand(const fs::path& folder) {
    fs::path path = folder / "cmd.js";
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open. The checks then use the
    // open descriptor, so the file checked is the file read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    FileDescriptor file(fd);
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    if (content.empty()) return std::nullopt;
    ::unlink(path.c_str());
    return content;
}

Result<void> writeAnswer(const fs::path& folder, std::string_view answer) {
    fs::path target = folder / "out.txt";
    // The temporary file sits in the same folder so that rename can replace out.txt in one step,
    // and a reader finds either the old answer or the whole new one.
    fs::path temporary = folder / (".out-" + newID());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return osError("open", temporary, errno);
    FileDescriptor file(fd);
    for (std::size_t done = 0; done < answer.size();) {
        ssize_t n = ::write(fd, answer.data() + done, answer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because unlink may change errno.
            int error = errno;
            ::unlink(temporary.c_str());
            return osError("write", temporary, error);
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0600);
    if (file.close() != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return osError("rename", temporary, error);
    }
    return {};
}

}  // namespace velkin::shell
