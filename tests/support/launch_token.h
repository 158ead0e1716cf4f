// The launch token of an engine under test, for the helpers that talk to it: every request to
// a desktop-mode engine carries "Authorization: Bearer" with the token the engine keeps in the
// file "launch-token" of its data folder (and prints once at start, in "open Velkin at …").
// Helpers remember the token per port when they start an engine, and add the header to what
// they send there.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkin::testsupport {

// The token in dataDir's "launch-token", waiting up to timeout for the file to appear (the
// engine makes it after binding its listener, before it serves).
std::optional<std::string> readLaunchToken(const std::filesystem::path& dataDir,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// The port and token of an "open Velkin at http://127.0.0.1:PORT/?token=TOKEN" line (https
// under TLS) in an engine's log (the only way to an engine with -demo, which makes its own data folder).
struct PrintedLaunch {
    std::uint16_t port = 0;
    std::string token;
};
std::optional<PrintedLaunch> launchInLog(std::string_view log);

// Remembers the token of the engine serving on port (a later engine on the same port replaces it).
void rememberLaunchToken(std::uint16_t port, std::string token);
// The same for an engine started outside the helpers: its token read from dataDir as above.
bool rememberLaunchTokenOf(std::uint16_t port, const std::filesystem::path& dataDir,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

// "Bearer TOKEN" for the engine on port; empty when no token is remembered for it.
std::string launchAuthorization(std::uint16_t port);

}  // namespace velkin::testsupport
