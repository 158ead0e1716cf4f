/*
 * Checks the log from both ends: the bytes that arrive on standard error, and the lines handed to
 * a swapped sink or a LogCapture. StderrPipe redirects the descriptor into a pipe and reads it
 * only after putting the descriptor back, so a test's output has to fit in the pipe's buffer until
 * then.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace velkin {
namespace {

// Reads what the process writes to standard error while it is alive.
class StderrPipe {
public:
    StderrPipe() {
        EXPECT_EQ(::pipe(fds_), 0);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fds_[1], STDERR_FILENO);
    }
    ~StderrPipe() { restore(); }
    std::string finish() {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        ::close(fds_[0]);
        return out;
    }

private:
    // Both write ends, the redirected descriptor and fds_[1], must be gone before finish() reads,
    // or its loop would never see end of file. Setting saved_ to -1 turns the destructor's later
    // call into a no-op.
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fds_[1]);
        saved_ = -1;
    }
    int fds_[2]{-1, -1};
    int saved_ = -1;
};

TEST(Log, LineGoesToStderrWithLocalStamp) {
    StderrPipe pipe;
    logf("listen: {} (is Velkin already running?)", "address in use");
    logLine("already ends\n");
    std::string out = pipe.finish();
    std::regex shape(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen: address in use \(is Velkin already running\?\)
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} already ends
)");
    EXPECT_TRUE(std::regex_match(out, shape)) << out;
}

TEST(Log, CaptureKeepsLinesAndRestoresPreviousSink) {
    std::vector<std::string> outer;
    // An outer sink goes in first, so the test can see that the capture hands back exactly this
    // one.
    auto before = setLogSink([&](std::string_view line) { outer.emplace_back(line); });
    {
        LogCapture capture;
        logf("[{}] dropped {}", "ab12", Error("a duplicate"));
        ASSERT_EQ(capture.messages(), std::vector<std::string>{"[ab12] dropped a duplicate"});
        // The message has 26 characters, so the whole line has 46.
        EXPECT_EQ(capture.lines()[0].size(), 20 + capture.messages()[0].size());
        EXPECT_TRUE(capture.contains("duplicate"));
        EXPECT_FALSE(capture.contains("nothing like this"));
    }
    logLine("after");
    setLogSink(std::move(before));
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_TRUE(outer[0].ends_with(" after\n"));
}

TEST(Log, ConcurrentLinesStayWhole) {
    LogCapture capture;
    constexpr int threads = 8, perThread = 200;
    {
        // Each jthread joins when the vector is destroyed, so all 8 * 200 = 1600 lines are logged
        // before the block ends and the count below is exact.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t] {
                for (int i = 0; i < perThread; ++i) logf("worker {} line {} {}", t, i, std::string(100, 'x'));
            });
        }
    }
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), size_t(threads * perThread));
    std::regex shape(R"(worker \d line \d+ x{100})");
    for (const auto& m : messages) ASSERT_TRUE(std::regex_match(m, shape)) << m;
}

}  // namespace
}  // namespace velkin
