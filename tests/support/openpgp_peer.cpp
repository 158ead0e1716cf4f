/*
 * Starts the OpenPGP script as a child process and turns its "device" answer into a fingerprint or
 * an error. The fixture overload of start only unpacks host, port and CA path for the other one,
 * which hands out a peer only once launch has succeeded.
 */
#include "tests/support/openpgp_peer.h"

namespace velkin::testsupport {

std::filesystem::path openPgpPeerScript() { return supportScript("VELKIN_OPENPGP_PEER", "openpgp_peer.py"); }

Result<std::unique_ptr<OpenPgpPeer>> OpenPgpPeer::start(const ProsodyFixture& server) {
    return start(server.host(), server.c2sPort(), server.caPath());
}

Result<std::unique_ptr<OpenPgpPeer>> OpenPgpPeer::start(const std::string& host, std::uint16_t c2sPort,
                                                        const std::filesystem::path& caFile) {
    std::unique_ptr<OpenPgpPeer> peer(new OpenPgpPeer());
    if (auto launched = peer->launch(openPgpPeerScript(), {host, std::to_string(c2sPort), caFile.string()});
        !launched) {
        return std::unexpected(launched.error());
    }
    return peer;
}

Result<std::string> OpenPgpPeer::addDevice(const std::string& name, const std::string& jid,
                                           const std::string& password) {
    // Waits up to twice call's default, as the script makes a key, logs in and publishes before it
    // answers.
    auto answer = call({{"cmd", "device"}, {"name", name}, {"jid", jid}, {"password", password}},
                       std::chrono::seconds(60));
    if (!answer) return std::unexpected(answer.error());
    std::string fingerprint = text(*answer, "fingerprint");
    // text gives an empty string for a missing field and for one that is not a string, so this one
    // test covers both.
    if (fingerprint.empty()) return fail("openpgp peer: device: no fingerprint in the answer");
    return fingerprint;
}

}  // namespace velkin::testsupport
