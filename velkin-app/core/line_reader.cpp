/*
 * Cuts a byte stream into lines across piece borders. The state between two calls of feed is the
 * unfinished line in pending_ and the flag that the rest of an over-long line is being dropped;
 * finish hands over what is left at the end. readLines drives both from a descriptor.
 */
#include "velkin-app/core/line_reader.h"

#include <cerrno>
#include <vector>

#include <unistd.h>

namespace velkin::shell {

LineReader::Step LineReader::feed(std::string_view bytes, const OnLine& onLine, const OnOverlong& onOverlong) {
    while (!bytes.empty()) {
        auto feedAt = bytes.find('\n');
        auto piece = bytes.substr(0, feedAt);
        if (skipping_) {
            if (feedAt == std::string_view::npos) return Step::more;
            skipping_ = false;
        } else if (pending_.size() + piece.size() > maxLine_) {
            pending_.clear();
            // Nothing is left to skip when the line feed is already in this piece.
            skipping_ = feedAt == std::string_view::npos;
            if (onOverlong && onOverlong() == Step::stop) return Step::stop;
            if (skipping_) return Step::more;
        } else {
            pending_.append(piece);
            if (feedAt == std::string_view::npos) return Step::more;
            // Moved out first, so the reader is ready for the next line even when the hook stops
            // the feed.
            std::string line = std::move(pending_);
            pending_.clear();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (onLine(line) == Step::stop) return Step::stop;
        }
        // Reached only with a line feed found: the branches without one have returned.
        bytes.remove_prefix(feedAt + 1);
    }
    return Step::more;
}

void LineReader::finish(const OnLine& onLine) {
    if (skipping_ || pending_.empty()) return;
    std::string line = std::move(pending_);
    pending_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    onLine(line);
}

void readLines(int fd, const LineReader::OnLine& onLine, const LineReader::OnOverlong& onOverlong) {
    LineReader reader;
    std::vector<char> buffer(1u << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (reader.feed({buffer.data(), static_cast<std::size_t>(n)}, onLine, onOverlong) == LineReader::Step::stop)
            return;
    }
    reader.finish(onLine);
}

}  // namespace velkin::shell
