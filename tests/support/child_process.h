// A forked child process for crash tests: it runs a function and reports progress numbers
// through a pipe; the parent kills it with SIGKILL whenever it likes and reads the reports.
// The child never returns into the test framework: it ends with _exit.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace velkin::testing {

class ChildProcess {
public:
    // fn(report) runs in the child; report(n) sends one number to the parent.
    template <class Fn>
    explicit ChildProcess(Fn&& fn) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int out = fds[1];
            auto report = [out](std::uint64_t n) {
                const char* p = reinterpret_cast<const char*>(&n);
                std::size_t left = sizeof n;
                while (left > 0) {
                    ssize_t w = ::write(out, p, left);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) ::_exit(3);
                    p += w;
                    left -= static_cast<std::size_t>(w);
                }
            };
            fn(report);
            ::_exit(0);
        }
        ::close(fds[1]);
        readFd_ = fds[0];
    }
    ~ChildProcess() {
        kill();
        if (readFd_ >= 0) ::close(readFd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // SIGKILL, then reaps the child. Safe to call twice.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
    }

    // Waits at most `limit` for the child to end by itself; false when it is still running.
    bool waitExit(std::chrono::milliseconds limit, int* exitCode = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = 0;
                if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Every number reported so far; after kill() or waitExit(), every number ever reported.
    std::vector<std::uint64_t> reports() {
        std::vector<char> bytes;
        if (pid_ > 0) return {};  // would block on a live writer
        char buf[4096];
        while (true) {
            ssize_t n = ::read(readFd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.insert(bytes.end(), buf, buf + n);
        }
        std::vector<std::uint64_t> out(bytes.size() / sizeof(std::uint64_t));
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::uint64_t v;
            std::copy_n(bytes.data() + i * sizeof v, sizeof v, reinterpret_cast<char*>(&v));
            out[i] = v;
        }
        return out;
    }

private:
    pid_t pid_ = 0;
    int readFd_ = -1;
};

}  // namespace velkin::testing
