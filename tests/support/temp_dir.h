// A fresh folder for one test, removed with everything in it when the test ends.
#pragma once
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace velkin::testing {

class TempDir {
public:
    enum class Where { disk, memory };
    // Where::memory puts the folder on /dev/shm when there is one: for tests that rewrite
    // small files thousands of times and need no disk.
    explicit TempDir(Where where = Where::disk) {
        const char* base = std::getenv("TMPDIR");
        std::string root = base && *base ? base : "/tmp";
        if (where == Where::memory && ::access("/dev/shm", W_OK) == 0) root = "/dev/shm";
        std::string pattern = root + "/velkin-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// Marks a file immutable (or not): even root can then neither remove nor change it, which is
// how tests make removals and renames fail. False when the file system cannot do this.
inline bool setImmutable(const std::filesystem::path& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Keeps a file immutable for its own lifetime.
class Immutable {
public:
    explicit Immutable(std::filesystem::path path) : path_(std::move(path)), ok_(setImmutable(path_, true)) {}
    ~Immutable() {
        if (ok_) setImmutable(path_, false);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool ok() const { return ok_; }

private:
    std::filesystem::path path_;
    bool ok_;
};

}  // namespace velkin::testing
