/*
 * Stamps each message, turns it into one finished line and delivers it under a single lock, either
 * to the installed sink or to standard error. The line is built before the lock is taken, so only
 * delivery is serialised. Swapping the sink takes the same lock, and LogCapture rests on that
 * swap: it installs a sink that appends to its own list and puts the earlier sink back when it
 * ends.
 */
#include "platform/log.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace velkin {
namespace {

// Built on first use, so a log call made during static initialisation in another source file still
// finds a live mutex.
std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}

LogSink& currentSink() {
    static LogSink sink;
    return sink;
}

void writeStderr(std::string_view line) {
    // One write for the whole line keeps lines from different threads and processes apart;
    // the loop only matters when the kernel takes part of it.
    while (!line.empty()) {
        ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        line.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void logLine(std::string_view message) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                   local.tm_sec);
    line.append(message);
    // The stamp is already in the line, so back() is valid even for an empty message.
    if (line.back() != '\n') line.push_back('\n');

    std::lock_guard lock(logMutex());
    if (auto& sink = currentSink()) {
        sink(line);
    } else {
        writeStderr(line);
    }
}

LogSink setLogSink(LogSink sink) {
    std::lock_guard lock(logMutex());
    LogSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

LogCapture::LogCapture() {
    // The sink holds this object's address. Nested captures must end in reverse order, since each
    // one restores the sink it found.
    previous_ = setLogSink([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        lines_.emplace_back(line);
    });
}

LogCapture::~LogCapture() { setLogSink(std::move(previous_)); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::messages() const {
    constexpr size_t stampSize = 20;  // "YYYY/MM/DD HH:MM:SS "
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const auto& line : lines_) out.push_back(line.size() >= stampSize ? line.substr(stampSize) : line);
    return out;
}

// Searches the text without stamps, so digits from a date cannot match by accident.
bool LogCapture::contains(std::string_view part) const {
    for (const auto& message : messages()) {
        if (message.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace velkin
