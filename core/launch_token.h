// The launch token of desktop mode: a random secret per data folder, kept in the file
// "launch-token" of the data folder (mode 0600, the folder 0700), made once and kept across
// restarts. Whoever can read that file is the user who owns the data folder. What holds the
// user's data opens only with the token in the header "Authorization: Bearer TOKEN" (or with a
// ticket that the token bought, core/launch_tickets.h). Browsers hand cookies to every port of a
// host, so the cookie "velkin-PORT" that opening "/?token=…" sets holds a value derived from the
// token that opens only the page and its files; the token itself reaches the page in the
// address's fragment and stays in the page's own storage, which is its origin's, port included.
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

// "velkin-" and the port: the cookie that opens the page and its files.
std::string launchCookieName(std::string_view port);

// The value of that cookie: 64 hex digits derived from the token, which no one can turn back
// into the token.
std::string launchPageCookieValue(std::string_view token);

// The address that opens the interface with the token: base ("http://127.0.0.1:8686") and
// "/?token=" and the token.
std::string launchAddress(std::string_view base, std::string_view token);

}  // namespace velkin
