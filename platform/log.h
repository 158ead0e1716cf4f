// The engine's log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS message" in
// local time, each line written whole with one write. Tests swap the sink to read the lines.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/result.h"  // fmt::formatter<Error>, so errors format directly

namespace velkin {

// Receives each finished line, stamp included and ending with '\n'. Called under the log's
// lock, so lines arrive in order; a sink must not log itself.
using LogSink = std::function<void(std::string_view line)>;

// Writes the stamp, the message and a line feed (none added when the message ends with one).
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces the sink; an empty one restores standard error. Returns the previous sink.
LogSink setLogSink(LogSink sink);

// While alive, log lines are kept here instead of reaching standard error.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;     // whole lines, stamp included, no '\n'
    std::vector<std::string> messages() const;  // the same without the 20-byte stamp
    bool contains(std::string_view part) const;  // some message holds this text

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    LogSink previous_;
};

}  // namespace velkin
