// A throwaway XMPP server for GoogleTest suites, run through scripts/prosody-fixture (or, for
// XmppServer::ejabberd, scripts/ejabberd-fixture): its own temp folder, free ports on 127.0.0.1,
// a fresh test CA. Stopped by the destructor, and by the script's watcher should the test
// process die first. Suites written for Prosody run against ejabberd unchanged when
// VELKIN_XMPP_SERVER=ejabberd is set (the options ejabberd has no counterpart for are ignored).
//
//   auto server = ProsodyFixture::start({.users = {{"alice", "alice-pw"}}});
//   ASSERT_TRUE(server) << server.error().message();
//   connect to (*server)->host(), (*server)->c2sPort(), trusting (*server)->caPath() ...
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "tests/support/process.h"

namespace velkin::testsupport {

// Whether the server keeps messages for an account without an available session (mod_offline)
// besides the archive.
enum class OfflineStorage { on, off };

// Which server the fixture runs; fromEnvironment reads VELKIN_XMPP_SERVER ("ejabberd", or
// Prosody when unset).
enum class XmppServer { fromEnvironment, prosody, ejabberd };
XmppServer serverFromEnvironment();

struct ProsodyOptions {
    XmppServer server = XmppServer::fromEnvironment;
    // "internal_plain" (SCRAM-SHA-1/-256 and their -PLUS, PLAIN) or "internal_hashed"
    // (SCRAM-SHA-1 only); empty keeps the script's default, internal_plain.
    std::string auth{};
    // A luasec protocol such as "tlsv1_2", which caps the server at TLS 1.2 so -PLUS is
    // offered; empty allows TLS 1.2 and 1.3. On ejabberd "tlsv1_2" makes c2sPort() its
    // listener capped at TLS 1.2.
    std::string tlsProtocol{};
    // "p256" (default), "p384", "rsa2048", "rsa3072" or "ed25519".
    std::string keyType{};
    // "plain" keeps vCards as stored (mod_vcard); empty keeps the script's default, "legacy"
    // (vcard_legacy over vcard4, which rewrites what it stores).
    std::string vcard{};
    // off: messages to an account with no session are only in its archive. ejabberd runs
    // without offline storage unless this is on explicitly (its default is on for Prosody).
    std::optional<OfflineStorage> offline{};
    // Accounts made before start: {name, password}.
    std::vector<std::pair<std::string, std::string>> users{};
};

class ProsodyFixture {
public:
    [[nodiscard]] static Result<std::unique_ptr<ProsodyFixture>> start(ProsodyOptions options = {});
    ~ProsodyFixture();
    ProsodyFixture(const ProsodyFixture&) = delete;
    ProsodyFixture& operator=(const ProsodyFixture&) = delete;

    // Makes an account (an existing one gets the new password); works while running.
    [[nodiscard]] Result<void> registerUser(std::string_view user, std::string_view password);
    // A fresh invite URI, "xmpp:localhost?register;preauth=TOKEN".
    [[nodiscard]] Result<std::string> invite();
    // SIGTERM, then SIGKILL after a few seconds; stopping twice is fine.
    [[nodiscard]] Result<void> stop();

    const std::string& domain() const { return domain_; }              // "localhost"
    const std::string& mucDomain() const { return mucDomain_; }        // "conference.localhost"
    const std::string& uploadDomain() const { return uploadDomain_; }  // "upload.localhost"
    XmppServer server() const { return server_; }                      // prosody or ejabberd
    bool isEjabberd() const { return server_ == XmppServer::ejabberd; }
    const std::string& host() const { return host_; }                  // "127.0.0.1"
    std::uint16_t c2sPort() const { return c2sPort_; }    // STARTTLS
    // ejabberd's STARTTLS listener capped at TLS 1.2 (c2sPort() allows 1.3); Prosody: 0.
    std::uint16_t c2s12Port() const { return c2s12Port_; }
    std::uint16_t tlsPort() const { return tlsPort_; }    // direct TLS
    std::uint16_t httpPort() const { return httpPort_; }  // file share (plain HTTP)
    const std::filesystem::path& caPath() const { return caPath_; }
    const std::filesystem::path& certPath() const { return certPath_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    int pid() const { return pid_; }
    std::string jid(std::string_view user) const;
    // Everything the script reported (XMPP_DOMAIN, XMPP_C2S_PORT, XMPP_CA, ...).
    const std::map<std::string, std::string>& facts() const { return facts_; }
    // The server's log so far, for failure messages.
    std::string logText() const;

private:
    ProsodyFixture(TempDir dir, ProsodyOptions options, XmppServer server)
        : dir_(std::move(dir)), options_(std::move(options)), server_(server) {}
    [[nodiscard]] Result<std::string> run(const std::vector<std::string>& args);
    [[nodiscard]] Result<void> readFacts(const std::string& text);

    TempDir dir_;
    ProsodyOptions options_;
    XmppServer server_;
    bool running_ = false;
    std::map<std::string, std::string> facts_;
    std::string domain_, mucDomain_, uploadDomain_, host_;
    std::uint16_t c2sPort_ = 0, c2s12Port_ = 0, tlsPort_ = 0, httpPort_ = 0;
    std::filesystem::path caPath_, certPath_, logPath_;
    int pid_ = 0;
};

// Where scripts/prosody-fixture is: $VELKIN_PROSODY_FIXTURE, else the source tree's copy.
std::filesystem::path prosodyFixtureScript();
// Where scripts/ejabberd-fixture is: $VELKIN_EJABBERD_FIXTURE, else the source tree's copy.
std::filesystem::path ejabberdFixtureScript();

}  // namespace velkin::testsupport
