// Lines out of a byte stream that arrives in pieces: a line ends at a line feed, a carriage
// return before it is dropped. A line longer than the limit is not kept in memory: the caller
// learns of it once and the rest of it is skipped up to its line feed.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velkin::shell {

inline constexpr std::size_t maxEngineLine = 8u << 20;

class LineReader {
public:
    enum class Step { more, stop };
    using OnLine = std::function<Step(std::string_view line)>;
    using OnOverlong = std::function<Step()>;

    explicit LineReader(std::size_t maxLine = maxEngineLine) : maxLine_(maxLine) {}

    // Feeds the next bytes; stop from a hook ends the feed and is returned.
    Step feed(std::string_view bytes, const OnLine& onLine, const OnOverlong& onOverlong);
    // A last line without a line feed when the stream ends.
    void finish(const OnLine& onLine);

private:
    std::size_t maxLine_;
    std::string pending_;
    bool skipping_ = false;
};

// Reads the descriptor until its end or a read error, handing over each line. An over-long
// line is skipped and reading goes on, so the writer never waits on a full pipe.
void readLines(int fd, const LineReader::OnLine& onLine, const LineReader::OnOverlong& onOverlong = {});

}  // namespace velkin::shell
