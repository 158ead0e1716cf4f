// The XMPP client-to-server stream: finding and reaching the server (SRV, proxies), TLS, stream
// negotiation and login (SASL or SASL2 with Bind 2), resource binding, the stanza reader and the
// writers, and the keep-alive that notices a dead stream. One Client is one session.
//
// Threads: one thread calls Recv (it blocks there); any thread may write (SendOrg and the others)
// or call Close, also while Recv is blocked. What SendSoon holds back goes out before any later
// write, in the order it was given. NewClient blocks its caller for the whole set-up,
// which runs under one overall deadline and ends early when the caller's stop_token is triggered.
//
// What the accounts layer plugs in: `Options::TLSConfig.verify` replaces certificate verification
// (it is called during every handshake, direct or STARTTLS, with the server's chain); every
// stanza child the client does not interpret reaches the engine as an XMLElement.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/dns.h"
#include "platform/net.h"
#include "platform/result.h"
#include "platform/time.h"
#include "platform/tls.h"
#include "platform/xml_stream.h"
#include "xmpp/scram.h"
#include "xmpp/stanza.h"

namespace velkin::xmpp {

// Settings of one connection; the client keeps its own copy.
struct Options {
    std::string Host;      // "host" or "host:port"; blank: found from the user's domain
    std::string User;      // bare JID
    std::string Password;
    std::chrono::milliseconds DialTimeout{0};  // TCP connect limit; 0: only the set-up deadline
    std::string Resource;
    std::optional<TlsConfig> TLSConfig;        // for direct TLS and STARTTLS
    bool InsecureAllowUnencryptedAuth = false;
    bool NoTLS = false;     // plain TCP first (STARTTLS may follow); off: TLS from the first byte
    bool StartTLS = false;  // STARTTLS required on a plain connection
    bool Session = false;   // the legacy session request after binding
    std::string Status;
    std::string StatusMessage;
    std::string Mechanism;  // force one SASL mechanism
    std::string UserAgentSW;
    std::string UserAgentDev;
    std::string UserAgentID;
    bool NoPLAIN = false;
    bool NoSASLUpgrade = false;
    bool PeriodicServerPings = false;
    int PeriodicServerPingsPeriod = 0;   // milliseconds; 0: 20 s
    int PeriodicServerPingsTimeout = 0;  // milliseconds; 0: 5 s
    std::string OAuthScope;
    std::string OAuthToken;
    std::string OAuthXmlNs;

    // Ours: the whole of connecting, TLS, negotiation and login must finish within this.
    std::chrono::milliseconds SetupTimeout{60000};
    // Ours: the largest element and deepest nesting accepted from the server.
    std::size_t MaxStanzaBytes = 4u << 20;
    std::size_t MaxDepth = 64;
    // Ours: the clock the keep-alive runs on (tests pass a FakeClock); null for the system's.
    Clock* clock = nullptr;
    // Ours, for tests: the DNS servers to ask ("127.0.0.1:5353"); empty for the system's.
    std::string DNSServers;
    // Ours: how a -PLUS login binds where the server lists no binding types. A server that
    // refuses the binding ("invalid channel binding") is asked again, on a new stream, with
    // the other type and then without -PLUS; Login() tells what finally worked.
    BindingPlan Binding = BindingPlan::byVersion;
};

// What the login used, for the probe, logs and tests.
struct LoginInfo {
    std::string mechanism;
    ChannelBinding binding = ChannelBinding::none;
    TlsVersion tlsVersion = TlsVersion::none;
    bool startTLS = false;  // upgraded a plain stream
    bool sasl2 = false;
    bool bind2 = false;
    std::string upgradeTask;  // the SCRAM upgrade answered, if any
    std::string server;       // the address dialled ("host:port")
    BindingPlan plan = BindingPlan::byVersion;   // the plan this login went by
    std::vector<ChannelBinding> refusedBindings;  // refused by the server first, in order
};

struct ServerChoice;

class Client {
public:
    // Opens, secures and authenticates a stream, binds a resource, sends the initial presence
    // and starts the keep-alive.
    [[nodiscard]] static Result<std::unique_ptr<Client>> NewClient(const Options& options, std::stop_token stop = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The next stanza worth delivering; answers pings and version queries itself. After an
    // error the stream is unusable. Never throws.
    [[nodiscard]] Result<Stanza> Recv();
    // Ends the stream: sends the closing tag and waits (at most about 10 s) for the server's.
    // Safe from any thread, more than once, and while another thread is in Recv.
    [[nodiscard]] Result<void> Close();

    // Writes a stanza built by the engine (a line feed is added), refusing it when it exceeds
    // the server's announced limit.
    [[nodiscard]] Result<std::size_t> SendOrg(std::string_view stanza);
    // SendOrg for a stanza that may wait: on the thread that called Recv, while it handles
    // what Recv gave it, the stanza is held and written together with the next write, at the
    // latest just before Recv waits for the server again (a receipt for each of many messages
    // read at once goes out as one write). Anywhere else it is written at once.
    [[nodiscard]] Result<std::size_t> SendSoon(std::string_view stanza);
    // Runs `f` on the reading thread each time Recv is about to wait for the server, after what
    // SendSoon held has gone out. Set it before the first Recv.
    void WhenWaiting(std::function<void()> f) { whenWaiting_ = std::move(f); }
    [[nodiscard]] Result<void> Roster();
    // How much of a room's history the join asks for: `value` characters, stanzas or seconds,
    // or everything since `time`.
    enum class History { none, maxChars, maxStanzas, seconds, since };
    [[nodiscard]] Result<std::size_t> JoinMUC(std::string_view room, std::string_view nick, History history, int value,
                                std::optional<Time> time);
    [[nodiscard]] Result<std::size_t> JoinProtectedMUC(std::string_view room, std::string_view nick, std::string_view password,
                                         History history, int value, std::optional<Time> time);
    [[nodiscard]] Result<void> SendResultPing(std::string_view id, std::string_view to);
    [[nodiscard]] Result<std::string> ErrorServiceUnavailable(std::string_view ns, std::string_view node, const IQ& request);
    [[nodiscard]] Result<std::string> RawInformation(std::string_view from, std::string_view to, std::string_view id,
                                       std::string_view type, std::string_view payload);

    const std::string& JID() const { return jid_; }
    std::size_t LimitMaxBytes() const { return limitMaxBytes_.load(); }
    const LoginInfo& Login() const { return login_; }
    bool IsEncrypted() const { return conn_ && conn_->isTls(); }

private:
    struct Features;
    explicit Client(const Options& options);

    // set-up (negotiation.cpp)
    [[nodiscard]] Result<void> open(const ServerChoice& choice, Deadline deadline, const Interrupt* interrupt);
    [[nodiscard]] Result<void> init(Deadline deadline, const Interrupt* interrupt);
    [[nodiscard]] Result<Features> startStream(Deadline deadline, const Interrupt* interrupt);
    [[nodiscard]] Result<Features> startTLSIfRequired(Features features, Deadline deadline, const Interrupt* interrupt);
    [[nodiscard]] Result<void> authenticate(const Features& features, Deadline deadline, const Interrupt* interrupt);
    [[nodiscard]] Result<void> bindResource(Deadline deadline, const Interrupt* interrupt);
    // The error for the server's SASL failure; notes a refused channel binding.
    Error refusal(const XmlNode& failure, const std::vector<std::string>& serverBindings);
    [[nodiscard]] Result<void> requestSession(Deadline deadline, const Interrupt* interrupt);
    [[nodiscard]] Result<void> handshakeTLS(const std::string& serverName, Deadline deadline, const Interrupt* interrupt);

    // reading (client.cpp)
    struct Element {
        XmlName name;
        XmlDocument doc;
    };
    [[nodiscard]] Result<Element> next(Deadline deadline, const Interrupt* interrupt);
    [[nodiscard]] Result<XmlStreamEvent> nextEvent(Deadline deadline, const Interrupt* interrupt);
    [[nodiscard]] Result<Element> expectStreamStart(Deadline deadline, const Interrupt* interrupt);
    void resetParser();
    Error streamFailure(const Error& parseError);
    [[nodiscard]] Result<std::optional<Stanza>> dispatch(Element element);
    [[nodiscard]] Result<void> drain(Deadline deadline);

    // writing
    [[nodiscard]] Result<void> write(std::string_view text, Deadline deadline, const Interrupt* interrupt);
    [[nodiscard]] Result<void> write(std::string_view text);
    // The held bytes and then text as one write, under writeMutex_; no shutdown on failure.
    [[nodiscard]] Result<void> writeAfterHeld(std::string_view text, Deadline deadline, const Interrupt* interrupt);
    // The reader, before it waits for the server: what it held goes out now.
    void releaseHeld();
    // A stanza with its line feed, or the error for one over the server's limit.
    [[nodiscard]] Result<std::string> line(std::string_view stanza) const;
    void endStream();  // the pinger's way out: closing tag, then the socket
    void pinger(std::stop_token stop);
    void noteActivity();
    Clock& clock() const { return options_.clock ? *options_.clock : systemClock(); }

    Options options_;
    std::unique_ptr<ByteStream> conn_;
    std::string user_;    // local part
    std::string domain_;
    std::string jid_;
    std::atomic<std::size_t> limitMaxBytes_{0};
    LoginInfo login_;
    std::unique_ptr<ScramClient> scram_;
    // The server refused this login's channel binding without listing the types it takes.
    bool bindingRefused_ = false;

    // reader
    std::mutex nextMutex_;
    std::unique_ptr<XmlStreamParser> parser_;
    std::deque<Element> pending_;  // read during set-up but meant for Recv
    std::atomic<bool> shutdown_{false};
    // The server's end of the stream (or of the socket) was read, maybe by a concurrent Recv:
    // Close must not wait for it a second time.
    std::atomic<bool> streamEnded_{false};
    Interrupt wake_;   // ends a blocked read (Close, destruction)
    Interrupt abort_;  // ends a blocked write (destruction)

    // writing: the held stanzas (SendSoon) and the lock that writes them before anything later.
    // writeMutex_ is taken before the socket's own write lock and with no other lock of the
    // client held; the session's write lock (Conn) may be held around it.
    std::mutex writeMutex_;
    std::string held_;
    // Set by the reader when Recv gives it a stanza, cleared before it reads the socket again.
    std::atomic<bool> holding_{false};
    std::atomic<std::thread::id> reader_{};
    std::function<void()> whenWaiting_;

    // keep-alive
    mutable std::mutex pingMutex_;
    std::condition_variable_any pingCv_;
    std::string pingID_;
    bool pingAnswered_ = false;
    SteadyTime lastReceived_{};
    std::chrono::milliseconds pingPeriod_{20000};
    std::chrono::milliseconds pingTimeout_{5000};
    std::string endReason_;  // why the keep-alive ended the stream
    std::jthread pingThread_;

    // closing
    std::mutex closeMutex_;
    bool closing_ = false;
    std::jthread deadman_;
};

// Where to connect (the algorithm of NewClient, shown for tests and the probe): the SRV
// target of the first record, or the domain, or Host unchanged.
struct ServerChoice {
    std::string address;  // "host:port" or a bare host
    bool fromSrv = false;
};
ServerChoice chooseServer(const Options& options, Deadline deadline, const Interrupt* interrupt);

// Opens the TCP socket to an address (":5222"/":5223" appended when it names no port),
// through a proxy from the environment when one applies.
[[nodiscard]] Result<std::unique_ptr<TcpSocket>> connectServer(std::string_view host, std::string_view user, uint16_t defaultPort,
                                                 std::chrono::milliseconds dialTimeout, Deadline deadline,
                                                 const Interrupt* interrupt, const DnsConfig& dns);

// "stream error: " follows this: the error's text, or its condition when it has none.
std::string streamErrorText(const XmlNode& streamError);
// "stream error: <text>", with ErrorCode::conflict when the condition is <conflict/> (another
// login took this resource).
Error streamError(const XmlNode& streamError);

// The proxy an address goes through: from HTTP_PROXY (or http_proxy), unless an entry of
// NO_PROXY (or no_proxy) occurs in it, ignoring case; "" for none.
std::string proxyFor(std::string_view addressWithPort);

}  // namespace velkin::xmpp
