// A small scripted XMPP server on 127.0.0.1 for what Prosody 0.12 cannot show: SASL2 with
// Bind 2, SCRAM-SHA-512, X-OAUTH2, the SCRAM upgrade task, stream limits, tls-exporter and
// tls-server-end-point with several certificate kinds, see-other-host, and hostile input.
// Each accepted connection runs the test's script on the server's thread; every wait is bounded.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tls.h"
#include "platform/xml_stream.h"

namespace velkin::testing {

enum class KeyKind { rsaSha256, rsaPss, ecdsaP384, ed25519 };

struct TestCert {
    std::string certPem;
    std::string keyPem;
};
// A self-signed certificate for `dnsName` and 127.0.0.1 (made once per kind and process).
const TestCert& testCert(KeyKind kind);

class FakePeer {
public:
    FakePeer(int fd, std::chrono::milliseconds timeout);
    ~FakePeer();

    void send(std::string_view text);
    // How long each read waits from now on (the server's peerTimeout at first).
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // The next event of the client's stream; nullopt on end of input, time-out or bad XML.
    std::optional<XmlStreamEvent> nextEvent();
    // The client's stream header (its attributes), after which a new parser is used.
    std::optional<std::vector<XmlAttr>> readHeader();
    // The next top-level element; nullopt when something else (or nothing) came.
    std::optional<XmlDocument> nextElement();
    // Whether the client ended the stream (its closing tag or end of input) within the time-out.
    bool sawStreamEnd();
    bool sawEof();

    void startTls(const TestCert& cert, TlsVersion maxVersion);
    bool tls() const { return ssl_ != nullptr; }
    TlsVersion version() const;
    std::string tlsUnique() const;  // the client's Finished message (the first one)
    std::string exporter() const;
    std::string endPointHash(const TestCert& cert) const;

    std::string rawReceived() const { return raw_; }  // every byte the client sent, in order

private:
    std::optional<std::string> readSome();
    int fd_;
    std::chrono::milliseconds timeout_;
    void* ctx_ = nullptr;  // SSL_CTX
    void* ssl_ = nullptr;  // SSL
    std::unique_ptr<XmlStreamParser> parser_;
    std::string raw_;
};

struct FakeServerOptions {
    bool directTls = true;
    KeyKind key = KeyKind::rsaSha256;
    TlsVersion maxVersion = TlsVersion::none;
    std::chrono::milliseconds peerTimeout{5000};
};

class FakeServer {
public:
    using Script = std::function<void(FakePeer&)>;
    FakeServer(FakeServerOptions options, Script script);
    ~FakeServer();
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_.load(); }
    const TestCert& cert() const { return testCert(options_.key); }

private:
    FakeServerOptions options_;
    Script script_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What a scripted login offers and expects.
struct LoginScript {
    std::string user = "alice";
    std::string password = "secret";
    std::string domain = "localhost";
    std::vector<std::string> saslMechanisms = {"SCRAM-SHA-1", "SCRAM-SHA-256", "PLAIN"};
    std::vector<std::string> sasl2Mechanisms;  // empty: no SASL2
    bool bind2 = false;
    std::vector<std::string> upgrades;          // XEP-0480 tasks offered
    std::vector<std::string> channelBindings;   // XEP-0440 list; empty: none sent
    // The binding types checked, as a server that knows only some does: any other -PLUS
    // exchange ends with "Invalid channel binding" ({"none"} refuses every one); empty: all.
    std::vector<std::string> acceptedBindings;
    std::string maxBytesBefore;                 // XEP-0478 in the first features
    std::string maxBytesAfter;                  // … in the features after login
    std::string boundJid = "alice@localhost/res";
    std::string oauthToken;
    bool offerStartTls = false;                 // on a plain stream
    bool badServerSignature = false;
    std::string finalInContinue;                // "yes": the SCRAM server-final comes in SASL2 continue
};

// What the client did during the login.
struct LoginSeen {
    bool ok = false;
    std::string error;          // why the server side gave up
    std::string mechanism;
    std::string gs2Header;      // of the SCRAM client-first message
    std::string bindingData;    // the channel-binding data the client sent
    std::string authenticate;   // the raw authenticate/auth element
    std::string upgradeHash;    // the base64 hash of the task-data answer
    std::string bindRequest;    // the bind iq (without Bind 2)
    std::string presence;       // the initial presence
    std::string clientFirstUser;  // n= value of the SCRAM client-first message
};

// Serves a whole login on the peer (stream header, optional STARTTLS, SASL or SASL2, bind,
// initial presence). SCRAM is computed here independently of the client's code.
LoginSeen serveLogin(FakePeer& peer, const LoginScript& script, const TestCert* cert = nullptr);

// The default stream header the server answers with.
std::string serverHeader(std::string_view domain);

}  // namespace velkin::testing
