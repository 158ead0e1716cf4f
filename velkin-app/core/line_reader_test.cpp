/*
 * Feeds the reader small pieces directly and a large line through a real pipe, with hooks that
 * collect lines and count over-long ones. Small limits of 16 and 4 bytes make the first two cases
 * short; the pipe case uses the default limit.
 */
#include "velkin-app/core/line_reader.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace velkin::shell {
namespace {

TEST(LineReader, LinesArriveWholeAcrossPieces) {
    LineReader reader(16);
    std::vector<std::string> lines;
    int overlong = 0;
    auto onLine = [&](std::string_view line) {
        lines.emplace_back(line);
        return LineReader::Step::more;
    };
    auto onOverlong = [&] {
        ++overlong;
        return LineReader::Step::more;
    };
    // The two runs of ten digits make 20 bytes, over the limit of 16, so that line is dropped up
    // to the feed after "xyz". The return after "last" and its feed come in different pieces, and
    // "ta" comes out only through finish.
    for (std::string_view piece : {"ab", "c\r\nd", "e\n\n", "0123456789", "0123456789", "xyz\nlast\r", "\nta"})
        reader.feed(piece, onLine, onOverlong);
    reader.finish(onLine);
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "de", "", "last", "ta"}));
    EXPECT_EQ(overlong, 1);
}

TEST(LineReader, StopFromAHookEndsTheFeed) {
    LineReader reader(4);
    std::vector<std::string> lines;
    // Seven bytes pass the limit of 4; the hook stops there, so "c" is not delivered.
    auto step = reader.feed("a\nbbbbbbb\nc\n", [&](std::string_view l) {
        lines.emplace_back(l);
        return LineReader::Step::more;
    }, [] { return LineReader::Step::stop; });
    EXPECT_EQ(step, LineReader::Step::stop);
    EXPECT_EQ(lines, (std::vector<std::string>{"a"}));
}

// A writer that puts a 9 MiB line into a pipe and then a short one: the reader skips the long
// one and still hands over the next (the engine never waits on a full pipe).
TEST(LineReader, PipeReaderSkipsAnOverlongLineAndReadsOn) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Needs its own thread: the line is larger than the pipe holds, so write blocks until the
    // reader drains it.
    std::thread writer([fd = fds[1]] {
        std::string big(9u << 20, 'x');
        big += "\nafter\n";
        for (std::size_t done = 0; done < big.size();) {
            ssize_t n = ::write(fd, big.data() + done, big.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    std::vector<std::string> lines;
    int overlong = 0;
    readLines(fds[0], [&](std::string_view l) {
        lines.emplace_back(l);
        return LineReader::Step::more;
    }, [&] {
        ++overlong;
        return LineReader::Step::more;
    });
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(lines, (std::vector<std::string>{"after"}));
    EXPECT_EQ(overlong, 1);
}

}  // namespace
}  // namespace velkin::shell
