/*
 * Gets an engine's launch token from its data folder or from its log, and keeps tokens in one
 * process-wide map from port to token. A token has to be remembered for a port before
 * launchAuthorization can build a header for it. launchInLog only parses: its caller passes the
 * port and token on to rememberLaunchToken.
 */
#include "tests/support/launch_token.h"

#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace velkin::testsupport {

namespace {

std::mutex tokensMutex;
// Callers hold tokensMutex for as long as they use the returned reference, since the map has no
// lock of its own.
std::map<std::uint16_t, std::string>& tokens() {
    static std::map<std::uint16_t, std::string> byPort;
    return byPort;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

std::optional<std::string> readLaunchToken(const std::filesystem::path& dataDir, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::ifstream in(dataDir / "launch-token", std::ios::binary);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            std::string token = trimmed(text.str());
            // A file that exists but is still empty counts as not ready, so the loop reads it
            // again.
            if (!token.empty()) return token;
        }
        // Checked after the read, so a zero timeout still tries the file once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<PrintedLaunch> launchInLog(std::string_view log) {
    constexpr std::string_view marker = "open Velkin at ";
    std::size_t at = log.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view line = log.substr(at + marker.size());
    if (auto scheme = line.find("://"); scheme != std::string_view::npos && scheme < line.find('\n'))
        line.remove_prefix(scheme + 3);
    std::size_t end = line.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // not all of the line is in yet
    line = line.substr(0, end);
    std::size_t query = line.find("/?token=");
    if (query == std::string_view::npos) return std::nullopt;
    std::string_view hostPort = line.substr(0, query);
    std::string_view portText = hostPort.substr(hostPort.rfind(':') + 1);
    PrintedLaunch printed;
    auto [last, errc] = std::from_chars(portText.data(), portText.data() + portText.size(), printed.port);
    // The whole text must be a number that fits 16 bits: "80a", "65536" and an empty port all give
    // nullopt.
    if (errc != std::errc() || last != portText.data() + portText.size()) return std::nullopt;
    printed.token = trimmed(std::string(line.substr(query + 8)));
    if (printed.token.empty()) return std::nullopt;
    return printed;
}

void rememberLaunchToken(std::uint16_t port, std::string token) {
    std::lock_guard lock(tokensMutex);
    tokens()[port] = std::move(token);
}

bool rememberLaunchTokenOf(std::uint16_t port, const std::filesystem::path& dataDir, std::chrono::milliseconds timeout) {
    // The wait runs before the lock is taken, so other threads can use the map meanwhile; on a
    // timeout an earlier token for the port stays.
    auto token = readLaunchToken(dataDir, timeout);
    if (!token) return false;
    rememberLaunchToken(port, std::move(*token));
    return true;
}

std::string launchAuthorization(std::uint16_t port) {
    std::lock_guard lock(tokensMutex);
    auto found = tokens().find(port);
    if (found == tokens().end()) return {};
    return "Bearer " + found->second;
}

}  // namespace velkin::testsupport
