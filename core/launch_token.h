// The launch token of desktop mode: a random secret per data folder, kept in the file
// "launch-token" of the data folder (mode 0600, the folder 0700), made once and kept across
// restarts. Whoever can read that file is the user who owns the data folder; every request to the
// engine must carry the token in the cookie "velkin-PORT" (the listening port, so two engines on
// one machine keep two cookies), which the page gets by being opened through "/?token=…".
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velkin {

inline constexpr std::string_view launchTokenFileName = "launch-token";

// The token kept in dataDir, made (and written) when the file is missing or does not hold one.
// The data folder is tightened to 0700 and the file to 0600 when they are looser. The token is
// 64 lower-case hex digits (32 random bytes); a file holding another text of 32 to 256 letters,
// digits, "-" or "_" (one a user wrote there) is kept as it is.
[[nodiscard]] Result<std::string> loadOrMakeLaunchToken(const std::filesystem::path& dataDir);

// "velkin-" and the port: the cookie that carries the token.
std::string launchCookieName(std::string_view port);

// The address that opens the interface with the token: base ("http://127.0.0.1:8686") and
// "/?token=" and the token.
std::string launchAddress(std::string_view base, std::string_view token);

}  // namespace velkin
