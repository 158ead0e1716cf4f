/*
 * Decides which engine program the shell runs. currentSearch gathers the environment and the
 * shell's own path into an EngineSearch, and findVelkin takes its settings from that struct, so a
 * caller can also fill it by hand. With no VELKIN_BIN, an engine beside the shell goes through
 * writableEngine, which keeps a copy in a folder named by the SHA-256 of the original; other
 * candidates are returned where they lie.
 */
#include "velkin-app/core/engine_search.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/id.h"

namespace velkin::shell {

namespace {

// The engine's file name beside the shell, in the folder of an application bundle and in the
// data folder's copies.
constexpr const char* engineName = "velkin-server";

// stat follows symbolic links, so a link to a regular file counts too.
bool isRegularFile(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Reads from the current position of the descriptor and leaves it at the end; the path serves only
// the error text.
Result<std::string> digestOf(int fd, const fs::path& path) {
    Sha256Stream hash;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return osError("read", path, errno);
        if (n == 0) break;
        hash.update({buffer.data(), static_cast<std::size_t>(n)});
    }
    auto digest = hash.finish();
    return hexEncode(digest);
}

}  // namespace

// An empty variable counts as unset: XDG_CONFIG_HOME="" with HOME=/h gives /h/.config/Skellion.
// JABBER_DATA_DIR is used as it is, with no folder added.
Result<fs::path> dataFolder() {
    if (const char* dir = std::getenv("JABBER_DATA_DIR"); dir && *dir) return fs::path(dir);
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return fs::path(xdg) / "Skellion";
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config" / "Skellion";
    return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

// A missing own path or data folder is no error here; the field stays empty, and findVelkin fails
// over an empty data folder only when it needs a copy.
EngineSearch currentSearch(std::string_view version) {
    EngineSearch search;
    if (const char* bin = std::getenv("VELKIN_BIN")) search.velkinBin = bin;
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) search.ownPath = self;
    search.workingFolder = version == "dev" ? WorkingFolderCandidates::yes : WorkingFolderCandidates::no;
    if (auto folder = dataFolder()) search.dataFolder = *folder;
    return search;
}

Result<fs::path> findVelkin(const EngineSearch& search) {
    std::optional<struct stat> own;
    if (search.ownPath) {
        struct stat info{};
        if (::stat(search.ownPath->c_str(), &info) == 0) own = info;
    }
    std::vector<fs::path> candidates;
    if (!search.velkinBin.empty()) candidates.emplace_back(search.velkinBin);
    if (search.ownPath) {
        fs::path folder = search.ownPath->parent_path();
        // This comes before the candidate loop, so without VELKIN_BIN an engine beside the shell
        // wins even over the one in Resources.
        if (search.velkinBin.empty() && isRegularFile(folder / engineName)) {
            if (search.dataFolder.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
            return writableEngine(folder / engineName, search.dataFolder);
        }
        candidates.push_back(folder / ".." / "Resources" / engineName);
        candidates.push_back(folder / engineName);
    }
    if (search.workingFolder == WorkingFolderCandidates::yes) {
        candidates.emplace_back("../velkin");
        candidates.emplace_back("./velkin");
    }
    for (const auto& candidate : candidates) {
        struct stat info{};
        if (::stat(candidate.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
        // Device and inode identify the shell's own file under whatever path or link; taken as the
        // engine, it would start the shell again.
        if (own && own->st_dev == info.st_dev && own->st_ino == info.st_ino) continue;
        std::error_code ec;
        // Puts the working folder in front of a relative candidate but keeps the dots, so
        // "./velkin" in /w becomes /w/./velkin.
        auto absolute = fs::absolute(candidate, ec);
        return ec ? candidate : absolute;
    }
    std::string looked;
    for (const auto& candidate : candidates) {
        if (!looked.empty()) looked += ' ';
        looked += candidate.string();
    }
    return failf("can't find the velkin program (set VELKIN_BIN); looked in [{}]", looked);
}

// The copy is written under a temporary name in the target's own folder and renamed when complete,
// so another shell starting at the same time doesn't find half a program under the final name.
Result<fs::path> writableEngine(const fs::path& engine, const fs::path& dataFolder) {
    int source = ::open(engine.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return osError("open", engine, errno);
    FileDescriptor sourceFile(source);
    auto digest = digestOf(source, engine);
    if (!digest) return std::unexpected(digest.error());

    fs::path folder = dataFolder / "engines" / *digest;
    if (auto made = makeDirs(folder); !made) return std::unexpected(made.error());
    fs::path target = folder / engine.filename();
    struct stat info{};
    // lstat doesn't follow links, so a link under this name also counts as an existing copy. Only
    // ENOENT leads on to copying.
    if (::lstat(target.c_str(), &info) == 0) return target;
    if (errno != ENOENT) return osError("stat", target, errno);

    // digestOf has read to the end; without going back, the copy would be empty.
    if (::lseek(source, 0, SEEK_SET) < 0) return osError("seek", engine, errno);
    std::string temporaryName = (folder / (".engine-" + newID())).string();
    int out = ::open(temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) return osError("open", temporaryName, errno);
    // Removes the temporary file on every return below. After a successful rename the name is gone
    // and unlink changes nothing.
    struct RemoveOnExit {
        std::string path;
        ~RemoveOnExit() { ::unlink(path.c_str()); }
    } removeTemporary{temporaryName};
    FileDescriptor outFile(out);

    std::optional<Error> copyError;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(source, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            copyError = osError("read", engine, errno).error();
            break;
        }
        if (n == 0) break;
        // write may take less than it is offered: if 40000 of 65536 bytes are written, the next
        // call offers the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                copyError = osError("write", temporaryName, errno).error();
                break;
            }
            done += w;
        }
        // The break after a write error leaves only the inner loop; this one ends the copying.
        if (copyError) break;
    }
    // a close error wins over a copy error
    if (outFile.close() != 0) return osError("close", temporaryName, errno);
    if (copyError) return std::unexpected(*copyError);
    // Done before the rename, so the target is executable from the moment it appears.
    if (::chmod(temporaryName.c_str(), 0700) != 0) return osError("chmod", temporaryName, errno);
    if (::rename(temporaryName.c_str(), target.c_str()) != 0) return osError("rename", temporaryName, errno);
    return target;
}

}  // namespace velkin::shell
