/*
 * Loads or creates the launch token of a data folder and derives from it the cookie value and the
 * opening address. The folder is made and tightened before the file in it is looked at. An
 * acceptable text in the file is returned; otherwise a new token is written first and returned
 * only once it is stored, so a caller never holds a token that the next start would not find.
 */
#include "core/launch_token.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/id.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

constexpr std::size_t tokenBytes = 32;

bool tokenText(std::string_view text) {
    if (text.size() < 32 || text.size() > 256) return false;
    for (char c : text) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Clears the group and other bits of path when any is set.
Result<void> tighten(const fs::path& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
    // For mode 0750 the masked bits are 050, so chmod follows; 0500 gives 0 and stays as it is.
    if ((st.st_mode & 077) == 0) return {};
    if (::chmod(path.c_str(), mode) != 0) return osError("chmod", path, errno);
    return {};
}

}  // namespace

Result<std::string> loadOrMakeLaunchToken(const fs::path& dataDir) {
    if (auto made = makeDirs(dataDir); !made) return std::unexpected(made.error());
    if (auto tight = tighten(dataDir, 0700); !tight) return std::unexpected(tight.error());

    const fs::path file = dataDir / launchTokenFileName;
    struct stat st {};
    // lstat does not follow a link, so a link at this name is not regular and its target is never
    // read as a token.
    bool regular = ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        auto kept = readFile(file, 4096);
        if (kept) {
            std::string token(trimSpace(*kept));
            if (tokenText(token)) {
                if (auto tight = tighten(file, 0600); !tight) return std::unexpected(tight.error());
                return token;
            }
        } else if (!kept.error().is(ErrorCode::tooLarge)) {
            // A file over 4096 bytes counts as holding no token and is replaced. Other read errors
            // end the call, so a token that merely could not be read is not overwritten.
            return std::unexpected(kept.error());
        }
    }

    std::array<std::uint8_t, tokenBytes> random{};
    randomBytes(random);
    std::string token = hexEncode(random);
    // Anything else at that name (a link, a folder, a torn file) is replaced by the rename.
    if (auto written = replaceFile(file, token + "\n"); !written) return std::unexpected(written.error());
    return token;
}

std::string launchCookieName(std::string_view port) { return "velkin-" + std::string(port); }

std::string launchPageCookieValue(std::string_view token) {
    constexpr std::string_view purpose = "velkin page cookie";
    auto digest = hmacSha256(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()),
                             std::span(reinterpret_cast<const std::uint8_t*>(purpose.data()), purpose.size()));
    return hexEncode(digest);
}

std::string launchAddress(std::string_view base, std::string_view token) {
    // The token is appended without escaping, which works because tokenText() admits only
    // characters that a query can carry as they are.
    return std::string(base) + "/?token=" + std::string(token);
}

}  // namespace velkin
