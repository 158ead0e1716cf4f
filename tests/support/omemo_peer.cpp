/*
 * Starts the OMEMO script as a child process with host, port and CA file as its arguments, and
 * wraps its "device" command in a typed call. Both start overloads end in the same launch, which
 * has to succeed before a caller gets a peer to send commands with.
 */
#include "tests/support/omemo_peer.h"

namespace velkin::testsupport {

std::filesystem::path omemoPeerScript() { return supportScript("VELKIN_OMEMO_PEER", "omemo_peer.py"); }

Result<std::unique_ptr<OmemoPeer>> OmemoPeer::start(const ProsodyFixture& server) {
    return start(server.host(), server.c2sPort(), server.caPath());
}

Result<std::unique_ptr<OmemoPeer>> OmemoPeer::start(const std::string& host, std::uint16_t c2sPort,
                                                    const std::filesystem::path& caFile) {
    // The constructor is private, which rules out std::make_unique. If launch fails, the
    // unique_ptr destroys the peer on return.
    std::unique_ptr<OmemoPeer> peer(new OmemoPeer());
    if (auto launched = peer->launch(omemoPeerScript(), {host, std::to_string(c2sPort), caFile.string()}); !launched) {
        return std::unexpected(launched.error());
    }
    return peer;
}

Result<std::uint32_t> OmemoPeer::addDevice(const std::string& name, const std::string& jid,
                                           const std::string& password) {
    auto answer = call({{"cmd", "device"}, {"name", name}, {"jid", jid}, {"password", password}});
    if (!answer) return std::unexpected(answer.error());
    // Boost.JSON parses an integer that fits a signed 64-bit value as int64, so ordinary ids pass
    // this check.
    const auto* id = answer->if_contains("id");
    if (id == nullptr || !id->is_int64()) return fail("omemo peer: device: no id in the answer");
    return static_cast<std::uint32_t>(id->as_int64());
}

}  // namespace velkin::testsupport
