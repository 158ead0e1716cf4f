#include "alerts/system.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velkin {

namespace {

// The folder where the system keeps its alert sounds as files, one per sound.
constexpr const char* soundFolder = "/System/Library/Sounds";

}  // namespace

std::chrono::nanoseconds SystemIdle() { return std::chrono::nanoseconds(0); }

std::vector<std::string> SystemSounds() {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(soundFolder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        names.push_back(it->path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const std::string& notifierPath() {
    static const std::string path = [] {
        const char* env = std::getenv("PATH");
        if (env == nullptr) return std::string();
        std::string_view rest = env;
        for (;;) {
            std::size_t colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / "terminal-notifier";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        return std::string();
    }();
    return path;
}

}  // namespace velkin
