// Stream options for a user of the throwaway Prosody: STARTTLS on the client port, trusting
// only the fixture's own CA. Header-only, so the support library itself needs no XMPP code.
#pragma once
#include <chrono>
#include <string>

#include "platform/files.h"
#include "tests/support/prosody_fixture.h"
#include "xmpp/client.h"

namespace velkin::testsupport {

inline xmpp::Options fixtureClientOptions(const ProsodyFixture& server, const std::string& user,
                                          const std::string& password, const std::string& resource) {
    using namespace std::chrono_literals;
    xmpp::Options o;
    o.User = server.jid(user);
    o.Password = password;
    o.Resource = resource;
    o.NoTLS = true;
    o.StartTLS = true;
    o.Host = server.host() + ":" + std::to_string(server.c2sPort());
    o.DialTimeout = 15s;
    TlsConfig tls;
    tls.serverName = server.domain();
    tls.extraRootsPem = readFile(server.caPath()).value_or("");
    o.TLSConfig = tls;
    o.SetupTimeout = 30s;
    return o;
}

}  // namespace velkin::testsupport
