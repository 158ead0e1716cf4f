// The encryption hand-off as the send road sees it. Until the encryption code takes these
// over, every chain is empty, so every message goes out in the clear without a log entry,
// which is also what an account with encryption switched off does.
#include "accounts/conn.h"

namespace velkin {

Result<std::vector<std::string>> Conn::encryptChain(std::string_view) { return std::vector<std::string>{}; }

Result<std::string> Conn::buildEncrypted(std::string_view, std::string_view) {
    return fail("none of their devices can be used (no keys published)");
}

Result<std::string> Conn::buildEncrypted1(std::string_view, std::string_view) {
    return fail("none of their devices can be used (no keys published)");
}

Result<void> Conn::sendOpenPGP(std::string_view, std::string_view, std::string_view, FallbackBody) {
    return fail("none of their keys can be used (no usable key published)");
}

}  // namespace velkin
