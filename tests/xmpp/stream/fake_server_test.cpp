// The stream client against our scripted fake server on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "fake_server.h"
#include "platform/clock.h"
#include "platform/encoding.h"
#include "platform/time.h"
#include "xmpp/client.h"

namespace velkin::xmpp {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;
using testing::FakeServer;
using testing::FakeServerOptions;
using testing::KeyKind;
using testing::LoginScript;
using testing::LoginSeen;

// After the script: answer the client's closing tag, as a real server does.
void finish(FakePeer& peer) {
    // Nothing is sent when the client neither closed nor dropped the stream within the peer's
    // time-out, so a script that ends here returns after a bounded wait even if the client hangs.
    if (peer.sawStreamEnd()) peer.send("</stream:stream>");
}

Options clientFor(const FakeServer& server, bool directTls = true) {
    Options o;
    o.Host = server.address();
    o.User = "alice@localhost";
    o.Password = "secret";
    o.Resource = "res";
    o.NoTLS = !directTls;
    o.StartTLS = !directTls;
    TlsConfig tls;
    tls.serverName = "localhost";
    tls.insecureSkipVerify = true;
    o.TLSConfig = tls;
    o.SetupTimeout = 10s;
    return o;
}

// Runs one login against a fake server and hands back what both sides saw.
struct LoginRun {
    // Stays default-constructed, with ok false and an empty error, when the server's script did
    // not finish its login in time.
    LoginSeen seen;
    Result<std::unique_ptr<Client>> client = fail("not run");
};

// Fits logins that use a single connection: the script fulfils a promise, and a second connection
// would make set_value throw. Tests that expect retries build their own server instead. The script
// holds references to the promise and the parameters, which are declared before the server and so
// outlive it.
LoginRun runLogin(FakeServerOptions serverOptions, LoginScript script, Options options) {
    std::promise<LoginSeen> seen;
    FakeServer server(serverOptions, [&](FakePeer& peer) {
        seen.set_value(testing::serveLogin(peer, script, &testing::testCert(serverOptions.key)));
        finish(peer);
    });
    // The port is known only once the server exists, so whatever Host the caller set is replaced
    // here.
    options.Host = server.address();
    LoginRun run;
    run.client = Client::NewClient(options);
    // Closing lets finish() on the server's thread see the end of the stream instead of waiting
    // out its time-out. The Client object is kept in the result, so its login details and JID can
    // still be read afterwards.
    if (run.client) (void)(*run.client)->Close();
    auto f = seen.get_future();
    // get() alone would block for good if the client never got as far as running the script; after
    // 10 seconds the run is handed back with an empty `seen` instead.
    if (f.wait_for(10s) == std::future_status::ready) run.seen = f.get();
    return run;
}

// Each row starts its own server, logs in once and compares what the client reports with what the
// server recorded. Checking both sides shows that they agree on the mechanism and the binding, not
// merely that the login went through.
TEST(FakeServerLogin, MechanismsBindingsAndProfiles) {
    // One login and its expected outcome. When wantError is not empty, the row is finished after
    // the message is compared and the other expectations are not looked at.
    struct Case {
        const char* name;
        FakeServerOptions server;
        LoginScript script;
        std::function<void(Options&)> tweak;
        const char* wantMechanism;
        ChannelBinding wantBinding;
        std::size_t wantBindingBytes;
        bool wantSasl2;
        bool wantBind2;
        const char* wantError;  // "" for success
    };
    // SASL mechanisms are offered next to the SASL2 ones, so a row that wants wantSasl2 true also
    // shows that the client prefers SASL2 when it has the choice.
    auto sasl2 = [](std::vector<std::string> ms, bool bind2) {
        LoginScript s;
        s.saslMechanisms = {"SCRAM-SHA-1", "PLAIN"};
        s.sasl2Mechanisms = std::move(ms);
        s.bind2 = bind2;
        return s;
    };
    // With an empty `cb` the binding type follows from the TLS version: the rows below expect
    // tls-exporter on TLS 1.3 and tls-unique on TLS 1.2. A list that names just
    // tls-server-end-point makes the client use that type on either version.
    auto sasl = [](std::vector<std::string> ms, std::vector<std::string> cb = {}) {
        LoginScript s;
        s.saslMechanisms = std::move(ms);
        s.channelBindings = std::move(cb);
        return s;
    };
    const auto none = [](Options&) {};
    // The expected binding sizes follow from the type: 32 bytes of exported keying material, 12
    // bytes for a TLS 1.2 Finished message, and for the end-point type the length of the
    // certificate's hash, so 32 for SHA-256 and 48 for SHA-384. Ed25519 has no separate signature
    // hash, so that row has no data to bind with and must fail rather than log in without binding.
    const Case cases[] = {
        {"SASL2 with Bind 2 on TLS 1.3: SHA-512-PLUS over tls-exporter",
         {.key = KeyKind::rsaSha256}, sasl2({"SCRAM-SHA-256", "SCRAM-SHA-512", "SCRAM-SHA-512-PLUS", "PLAIN"}, true),
         none, "SCRAM-SHA-512-PLUS", ChannelBinding::tlsExporter, 32, true, true, ""},
        {"SASL2 without Bind 2 binds a resource", {.key = KeyKind::rsaSha256}, sasl2({"SCRAM-SHA-256"}, false), none,
         "SCRAM-SHA-256", ChannelBinding::none, 0, true, false, ""},
        {"SCRAM-SHA-512 without channel binding", {.key = KeyKind::rsaSha256}, sasl({"SCRAM-SHA-512", "SCRAM-SHA-1"}),
         none, "SCRAM-SHA-512", ChannelBinding::none, 0, false, false, ""},
        {"tls-unique on TLS 1.2", {.key = KeyKind::rsaSha256, .maxVersion = TlsVersion::tls12},
         sasl({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}), none, "SCRAM-SHA-256-PLUS", ChannelBinding::tlsUnique, 12,
         false, false, ""},
        {"end-point with RSA-PSS (SHA-256)", {.key = KeyKind::rsaPss},
         sasl({"SCRAM-SHA-256-PLUS"}, {"tls-server-end-point"}), none, "SCRAM-SHA-256-PLUS",
         ChannelBinding::tlsServerEndPoint, 32, false, false, ""},
        {"end-point with ECDSA P-384 (SHA-384)", {.key = KeyKind::ecdsaP384},
         sasl({"SCRAM-SHA-1-PLUS"}, {"tls-server-end-point"}), none, "SCRAM-SHA-1-PLUS",
         ChannelBinding::tlsServerEndPoint, 48, false, false, ""},
        {"end-point on TLS 1.2 list", {.key = KeyKind::ecdsaP384, .maxVersion = TlsVersion::tls12},
         sasl({"SCRAM-SHA-512-PLUS"}, {"tls-server-end-point"}), none, "SCRAM-SHA-512-PLUS",
         ChannelBinding::tlsServerEndPoint, 48, false, false, ""},
        {"end-point with Ed25519 has no hash", {.key = KeyKind::ed25519},
         sasl({"SCRAM-SHA-256-PLUS"}, {"tls-server-end-point"}), none, "", ChannelBinding::none, 0, false, false,
         "SCRAM-SHA-256-PLUS: no keying material"},
        {"X-OAUTH2 with a token", {.key = KeyKind::rsaSha256},
         [] {
             // PLAIN is offered too and the client also has a password, so this row shows that a
             // configured token makes X-OAUTH2 win over PLAIN.
             LoginScript s;
             s.saslMechanisms = {"X-OAUTH2", "PLAIN"};
             s.oauthToken = "tok3n";
             return s;
         }(),
         [](Options& o) {
             // The token must equal the script's oauthToken; scope and namespace are given along
             // with it.
             o.OAuthToken = "tok3n";
             o.OAuthScope = "xmpp";
             o.OAuthXmlNs = "http://www.google.com/talk/protocol/auth";
         },
         "X-OAUTH2", ChannelBinding::none, 0, false, false, ""},
        {"PLAIN only", {.key = KeyKind::rsaSha256}, sasl({"PLAIN"}), none, "PLAIN", ChannelBinding::none, 0, false,
         false, ""},
        {"PLAIN refused with NoPLAIN", {.key = KeyKind::rsaSha256}, sasl({"PLAIN"}),
         [](Options& o) { o.NoPLAIN = true; }, "", ChannelBinding::none, 0, false, false,
         "no viable authentication method available: [PLAIN]"},
        {"wrong password", {.key = KeyKind::rsaSha256}, sasl({"SCRAM-SHA-256"}),
         [](Options& o) { o.Password = "wrong"; }, "", ChannelBinding::none, 0, false, false,
         "auth failure: not-authorized"},
        {"forged server signature", {.key = KeyKind::rsaSha256},
         [] {
             // The password is right here, so the failure must come from the client: it has to
             // check the server's signature and turn down a login that the server itself regards
             // as complete.
             LoginScript s;
             s.saslMechanisms = {"SCRAM-SHA-256"};
             s.badServerSignature = true;
             return s;
         }(),
         none, "", ChannelBinding::none, 0, false, false, "SCRAM: server signature mismatch"},
    };
    // Options are built afresh for every row, so a tweak such as the wrong password cannot leak
    // into the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        o.User = "alice@localhost";
        o.Password = "secret";
        o.Resource = "res";
        // This name comes back twice in the Bind 2 rows: as the tag inside <bind> and as the
        // <software> of the user agent.
        o.UserAgentSW = "Velkin";
        TlsConfig tls;
        tls.serverName = "localhost";
        tls.insecureSkipVerify = true;
        o.TLSConfig = tls;
        o.SetupTimeout = 10s;
        // Runs last so that a row can override the defaults above, for example replace Password
        // "secret" by "wrong". Host is still unset at this point; runLogin fills it in.
        c.tweak(o);
        auto run = runLogin(c.server, c.script, o);
        // wantError is a C string, so this tests for a first character: "" means that success is
        // expected.
        if (*c.wantError) {
            ASSERT_FALSE(run.client);
            EXPECT_EQ(run.client.error().message(), c.wantError);
            continue;
        }
        // A failed ASSERT leaves the whole test, so later rows do not run. The message carries the
        // server's reason as well, because the client's error alone often does not tell which side
        // gave up.
        ASSERT_TRUE(run.client) << run.client.error().message() << " / server: " << run.seen.error;
        // The first dereference unwraps the Result, the second the unique_ptr inside it.
        const Client& cl = **run.client;
        EXPECT_TRUE(run.seen.ok) << run.seen.error;
        EXPECT_EQ(cl.Login().mechanism, c.wantMechanism);
        EXPECT_EQ(run.seen.mechanism, c.wantMechanism);
        EXPECT_EQ(cl.Login().binding, c.wantBinding);
        // Only the length is compared here, which is enough to tell the types apart by their hash
        // or key size and to see that nothing was sent where no binding is wanted (0).
        EXPECT_EQ(run.seen.bindingData.size(), c.wantBindingBytes);
        EXPECT_EQ(cl.Login().sasl2, c.wantSasl2);
        EXPECT_EQ(cl.Login().bind2, c.wantBind2);
        // This is the address the script binds (boundJid), which is the one the client must take
        // over.
        EXPECT_EQ(cl.JID(), "alice@localhost/res");
        // With Bind 2 the bind request travels inside <authenticate>, so no separate bind iq may
        // follow; without it the iq must be there. Hence "empty" has to equal wantBind2 exactly.
        EXPECT_EQ(run.seen.bindRequest.empty(), c.wantBind2);
        if (c.wantBind2) {
            // The raw element is searched instead of being compared as a whole, since it also
            // holds parts that differ from run to run, such as the SCRAM nonce.
            EXPECT_NE(run.seen.authenticate.find("<bind xmlns='urn:xmpp:bind:0'><tag>Velkin</tag></bind>"),
                      std::string::npos);
            EXPECT_NE(run.seen.authenticate.find("<software>Velkin</software>"), std::string::npos);
        }
        // No status was set in the options: <show> is then left out, while an empty <status> is
        // still written.
        EXPECT_EQ(run.seen.presence, "<presence xml:lang='en'><status></status></presence>");
    }
}

// A server that checks only some binding types and lists none (XEP-0440) answers "Invalid
// channel binding": the login is tried again on a new stream with the other type, then
// without -PLUS ("n", never "y", which a server offering -PLUS refuses). Where the server
// lists its types, or the refusal is about the password, nothing is tried again.
TEST(FakeServerLogin, RefusedChannelBindingIsTriedAnotherWay) {
    // Fields with a default are the ones that matter for successful rows; rows that want an error
    // leave them out and they are not checked.
    struct Case {
        const char* name;
        TlsVersion maxVersion;
        std::vector<std::string> listed;    // XEP-0440
        std::vector<std::string> accepted;  // what the server checks
        BindingPlan plan;                   // what the caller remembered
        std::string password;
        int wantConnections;
        const char* wantError;  // "" for success
        const char* wantMechanism = "";
        ChannelBinding wantBinding = ChannelBinding::none;
        BindingPlan wantPlan = BindingPlan::byVersion;
        std::vector<ChannelBinding> wantRefused = {};
        const char* wantHeader = "";
    };
    // The connection count traces the attempts. In the first row tls-exporter is refused on stream
    // 1 and tls-unique is taken on stream 2, which gives 2. With {"none"}, tls-exporter and
    // tls-unique are refused in turn and stream 3 logs in with "n,,", which gives 3. A remembered
    // plan changes which type goes first: tls-unique then succeeds at once (1), or is refused and
    // followed by tls-exporter (2).
    const Case cases[] = {
        {"TLS 1.3, tls-unique only: a second stream binds tls-unique", TlsVersion::none, {}, {"tls-unique"},
         BindingPlan::byVersion, "secret", 2, "", "SCRAM-SHA-256-PLUS", ChannelBinding::tlsUnique, BindingPlan::tlsUnique,
         {ChannelBinding::tlsExporter}, "p=tls-unique,,"},
        {"TLS 1.2, tls-exporter only", TlsVersion::tls12, {}, {"tls-exporter"}, BindingPlan::byVersion, "secret", 2, "",
         "SCRAM-SHA-256-PLUS", ChannelBinding::tlsExporter, BindingPlan::tlsExporter, {ChannelBinding::tlsUnique},
         "p=tls-exporter,,"},
        {"no binding checks out: SCRAM without -PLUS on a third stream", TlsVersion::none, {}, {"none"},
         BindingPlan::byVersion, "secret", 3, "", "SCRAM-SHA-256", ChannelBinding::none, BindingPlan::withoutBinding,
         {ChannelBinding::tlsExporter, ChannelBinding::tlsUnique}, "n,,"},
        {"a remembered tls-unique logs in at once", TlsVersion::none, {}, {"tls-unique"}, BindingPlan::tlsUnique,
         "secret", 1, "", "SCRAM-SHA-256-PLUS", ChannelBinding::tlsUnique, BindingPlan::tlsUnique, {},
         "p=tls-unique,,"},
        {"a remembered tls-unique the server stopped taking: the rule's type next", TlsVersion::none, {},
         {"tls-exporter"}, BindingPlan::tlsUnique, "secret", 2, "", "SCRAM-SHA-256-PLUS", ChannelBinding::tlsExporter,
         BindingPlan::tlsExporter, {ChannelBinding::tlsUnique}, "p=tls-exporter,,"},
        {"a server that lists its types is not second-guessed", TlsVersion::none, {"tls-exporter"}, {"tls-unique"},
         BindingPlan::byVersion, "secret", 1, "auth failure: Invalid channel binding"},
        {"a wrong password is not a binding problem", TlsVersion::none, {}, {}, BindingPlan::byVersion, "wrong", 1,
         "auth failure: not-authorized"},
        {"a wrong password after every binding was refused", TlsVersion::none, {}, {"none"}, BindingPlan::byVersion,
         "wrong", 3, "auth failure: not-authorized (after the server refused channel binding tls-exporter and tls-unique)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoginScript script;
        script.saslMechanisms = {"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256", "PLAIN"};
        script.channelBindings = c.listed;
        script.acceptedBindings = c.accepted;
        // The scripts write `last` on the server's thread and the test reads it on its own, so
        // both take this lock. Each connection overwrites the value, which leaves the final
        // attempt; a promise could not be used, as it takes a value once and some rows connect
        // three times.
        std::mutex seenMu;
        LoginSeen last;
        const FakeServerOptions serverOptions{.key = KeyKind::rsaSha256, .maxVersion = c.maxVersion};
        // What the server saw is kept before it answers the client's closing tag, which the
        // client's Close waits for: by then the test reads the last login's.
        FakeServer server(serverOptions, [&](FakePeer& peer) {
            // Runs outside the lock because it waits for the network; just the move into `last` is
            // guarded.
            LoginSeen seen = testing::serveLogin(peer, script, &testing::testCert(serverOptions.key));
            {
                std::lock_guard lock(seenMu);
                last = std::move(seen);
            }
            finish(peer);
        });
        Options o = clientFor(server);
        o.Password = c.password;
        // The plan remembered from an earlier login decides which binding the first stream tries.
        o.Binding = c.plan;
        auto client = Client::NewClient(o);
        // Checked before success and failure part ways, so a failing row also proves that it made
        // no extra attempts.
        EXPECT_EQ(server.connections(), c.wantConnections);
        if (*c.wantError) {
            ASSERT_FALSE(client);
            EXPECT_EQ(client.error().message(), c.wantError);
            // A refused binding and a refused password share one code; the message is what tells
            // them apart.
            EXPECT_TRUE(client.error().is(ErrorCode::loginRefused));
            continue;
        }
        ASSERT_TRUE(client) << client.error().message();
        const LoginInfo& login = (*client)->Login();
        EXPECT_EQ(login.mechanism, c.wantMechanism);
        EXPECT_EQ(login.binding, c.wantBinding);
        // This has the same type as Options.Binding, so a caller can keep it and start the next
        // login with what worked. For the row that began with tls-unique and ended with
        // tls-exporter, the remembered value has to change.
        EXPECT_EQ(login.plan, c.wantPlan);
        // Types in the order in which they were refused, without the one that worked. It is empty
        // when the first attempt succeeded.
        EXPECT_EQ(login.refusedBindings, c.wantRefused);
        (void)(*client)->Close();
        std::lock_guard lock(seenMu);
        EXPECT_TRUE(last.ok) << last.error;
        // The header shows what was claimed on the wire: "p=" with the type name for a bound
        // login, or "n" for a client that does not claim binding support.
        EXPECT_EQ(last.gs2Header, c.wantHeader);
    }
}

// Compares whole stanzas as text, so a change of attribute order, quoting or escaping fails here
// even if the XML would mean the same.
TEST(FakeServerLogin, BindAndInitialPresenceByteForByte) {
    struct Case {
        const char* name;
        std::string resource, status, message;
        std::string wantBind, wantPresence;  // the bind's id written as ID
    };
    // Holds all five characters that XML escapes. The quotes are expected as the numeric forms
    // &#39; and &#34;, so &apos; or &quot; would not match.
    const std::string hostile = "a'b\"c<d>e&f";
    const std::string escaped = "a&#39;b&#34;c&lt;d&gt;e&amp;f";
    // In the second row all inputs are empty: the bind then has no <resource> child at all, which
    // leaves the choice to the server, and the presence has no <show> but keeps an empty <status>.
    const Case cases[] = {
        {"a resource, a show and a status text", hostile, hostile, hostile,
         "<iq type='set' id='ID'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>" + escaped +
             "</resource></bind></iq>",
         "<presence xml:lang='en'><show>" + escaped + "</show><status>" + escaped + "</status></presence>"},
        {"the server names the resource", "", "", "",
         "<iq type='set' id='ID'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'></bind></iq>",
         "<presence xml:lang='en'><status></status></presence>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        o.User = "alice@localhost";
        o.Password = "secret";
        TlsConfig tls;
        tls.serverName = "localhost";
        tls.insecureSkipVerify = true;
        o.TLSConfig = tls;
        o.SetupTimeout = 10s;
        o.Resource = c.resource;
        o.Status = c.status;
        o.StatusMessage = c.message;
        // The default script offers no SASL2, so the client has to send the bind as an iq of its
        // own, which is the stanza compared here.
        auto run = runLogin({.key = KeyKind::rsaSha256}, LoginScript{}, o);
        ASSERT_TRUE(run.client) << run.client.error().message() << " / server: " << run.seen.error;
        std::string bind = run.seen.bindRequest;
        // The id is chosen by the client and cannot be written into the table, so it is replaced
        // by a fixed word. The search text id=' is 4 characters long: with id='ab1' the value
        // starts at at + 4, the closing quote is at `end`, and end - at - 4 = 3 characters are
        // replaced.
        const auto at = bind.find("id='");
        ASSERT_NE(at, std::string::npos) << bind;
        const auto end = bind.find('\'', at + 4);
        bind.replace(at + 4, end - at - 4, "ID");
        EXPECT_EQ(bind, c.wantBind);
        EXPECT_EQ(run.seen.presence, c.wantPresence);
    }
}

TEST(FakeServerLogin, UpgradeTaskAndLimits) {
    LoginScript s;
    s.password = "pencil";
    // With no SASL mechanisms the login can succeed only through SASL2, which is where the upgrade
    // tasks are offered.
    s.saslMechanisms = {};
    s.sasl2Mechanisms = {"SCRAM-SHA-256"};
    s.bind2 = true;
    // The login itself uses SCRAM-SHA-256. Of the two tasks the client is expected to pick the
    // SHA-512 one, although it is listed second.
    s.upgrades = {"UPGR-SCRAM-SHA-256", "UPGR-SCRAM-SHA-512"};
    // The two limits differ so that the checks below can tell which one is in force: 100 after
    // login must replace 5000.
    s.maxBytesBefore = "5000";
    s.maxBytesAfter = "100";
    std::promise<LoginSeen> seen;
    std::promise<std::string> afterLogin;
    FakeServer server({}, [&](FakePeer& peer) {
        seen.set_value(testing::serveLogin(peer, s));
        // serveLogin has already taken the initial presence, so this is the first stanza the test
        // itself sends. Had the oversized one been written, it would turn up here.
        auto el = peer.nextElement();
        afterLogin.set_value(el ? el->bytes : "");
        finish(peer);
    });
    Options o = clientFor(server);
    o.Password = "pencil";
    auto c = Client::NewClient(o);
    ASSERT_TRUE(c) << c.error().message();
    const LoginSeen login = seen.get_future().get();
    EXPECT_TRUE(login.ok) << login.error;
    EXPECT_NE(login.authenticate.find("<upgrade xmlns='urn:xmpp:sasl:upgrade:0'>UPGR-SCRAM-SHA-512</upgrade>"),
              std::string::npos);
    // the salted password for the task's salt and count, computed independently
    EXPECT_EQ(login.upgradeHash,
              "EaDJqZx+fgALPLqmimphXLN0hPPpiJSvnpdtdDbmAc6QLjisIqbaVtxOmqA5ZqIL5XnLLv0ZfVJLmen1vHsbVA==");
    EXPECT_EQ((*c)->Login().upgradeTask, "UPGR-SCRAM-SHA-512");

    // The limit from the features after login: 100 bytes with the line feed.
    EXPECT_EQ((*c)->LimitMaxBytes(), 100u);
    // The markup takes 49 bytes: 32 up to and including <body>, and 17 for the two closing tags.
    // So 50 x's make 99 bytes, and the line feed that is sent along brings it to exactly 100, the
    // largest size allowed.
    const std::string fits = "<message to='b@localhost'><body>" + std::string(99 - 49, 'x') + "</body></message>";
    ASSERT_EQ(fits.size(), 99u);
    // Offset 32 is just behind <body>, so the extra letter lands in the text and the stanza stays
    // well-formed. It is 100 bytes long and 101 with the line feed, one over the limit.
    const std::string over = fits.substr(0, 32) + "y" + fits.substr(32);
    auto refused = (*c)->SendOrg(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "stanza size (101 bytes) exceeds server limit (100 bytes)");
    auto sent = (*c)->SendOrg(fits);
    ASSERT_TRUE(sent);
    // The returned count includes the line feed, so it is one more than fits.size().
    EXPECT_EQ(*sent, 100u);
    EXPECT_EQ(afterLogin.get_future().get(), fits);  // the refused one never reached the wire
    (void)(*c)->Close();
}

// The client is sent from one server to another in the middle of the setup and must carry on there
// with a different kind of connection: direct TLS on the first, STARTTLS on the second.
TEST(FakeServerLogin, SeeOtherHostMovesToAPlainServerWithStartTls) {
    LoginScript s;
    s.offerStartTls = true;
    std::promise<LoginSeen> seen;
    // Must exist before the redirecting server, whose script puts this server's address into its
    // error.
    FakeServer target({.directTls = false}, [&](FakePeer& peer) {
        seen.set_value(testing::serveLogin(peer, s));
        finish(peer);
    });
    FakeServer redirecting({}, [&](FakePeer& peer) {
        if (!peer.readHeader()) return;
        // The header goes first because a stream error is a child of the stream element: without
        // an opened stream the client's parser would have nothing to read it in.
        peer.send(testing::serverHeader("localhost") +
                  "<stream:error><see-other-host xmlns='urn:ietf:params:xml:ns:xmpp-streams'>" + target.address() +
                  "</see-other-host></stream:error></stream:stream>");
        finish(peer);
    });
    Options o = clientFor(redirecting);
    o.StartTLS = false;  // direct TLS first; the redirection target is plain and offers STARTTLS
    auto c = Client::NewClient(o);
    ASSERT_TRUE(c) << c.error().message();
    // Waits for the login on the second server; the first one never runs serveLogin.
    EXPECT_TRUE(seen.get_future().get().ok);
    EXPECT_TRUE((*c)->Login().startTLS);
    // The reported server is the one the login ended on, not the Host from the options.
    EXPECT_EQ((*c)->Login().server, target.address());
    EXPECT_TRUE((*c)->IsEncrypted());
    // One connection each: the redirection is followed once, without another try at the first
    // server.
    EXPECT_EQ(redirecting.connections(), 1);
    EXPECT_EQ(target.connections(), 1);
    (void)(*c)->Close();
}

// Covers who decides about a certificate: the caller's hook if there is one, otherwise the
// built-in check. Afterwards the chain kept by the first row is given to verifyCertificateChain
// directly.
TEST(FakeServerLogin, CertificateHookDecides) {
    LoginScript s;
    struct Case {
        const char* name;
        std::function<void(TlsConfig&)> setup;
        const char* wantError;  // "" when the login succeeds
    };
    // Filled by the hook of the first row and read after the loop, so that row must stay in the
    // table. It is declared before the table because the hook refers to it.
    std::vector<Certificate> seenChain;
    const Case cases[] = {
        {"hook accepts", [&](TlsConfig& t) { t.verify = [&](const std::vector<Certificate>& chain) -> Result<void> {
                                                 seenChain = chain;
                                                 return {};
                                             }; },
         ""},
        {"hook refuses with its own error",
         [](TlsConfig& t) { t.verify = [](const std::vector<Certificate>&) -> Result<void> { return fail("pinned key differs"); }; },
         "pinned key differs"},
        {"built-in check refuses a self-signed certificate", [](TlsConfig&) {},
         "tls: failed to verify certificate: self-signed certificate"},
        {"built-in check with the certificate as an extra root",
         [](TlsConfig& t) { t.extraRootsPem = testing::testCert(KeyKind::ecdsaP384).certPem; }, ""},
        {"built-in check for another name",
         [](TlsConfig& t) {
             // The certificate is trusted here as in the row before, which leaves the name as the
             // only thing that can fail.
             t.extraRootsPem = testing::testCert(KeyKind::ecdsaP384).certPem;
             t.serverName = "example.org";
         },
         "tls: failed to verify certificate: hostname mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        o.User = "alice@localhost";
        o.Password = "secret";
        o.SetupTimeout = 10s;
        // insecureSkipVerify is left alone, unlike in clientFor, since otherwise the rows without
        // a hook would have nothing to test.
        TlsConfig tls;
        tls.serverName = "localhost";
        c.setup(tls);
        o.TLSConfig = tls;
        // The key kind must be the one whose certificate the rows add as a root. testCert returns
        // the same certificate for a kind throughout the process, so the root matches what the
        // server presents.
        auto run = runLogin({.key = KeyKind::ecdsaP384}, s, o);
        if (*c.wantError) {
            ASSERT_FALSE(run.client);
            EXPECT_EQ(run.client.error().message(), c.wantError);
        } else {
            ASSERT_TRUE(run.client) << run.client.error().message();
        }
    }
    // A self-signed certificate is its own issuer, so the chain the hook got holds just that one.
    ASSERT_EQ(seenChain.size(), 1u);
    EXPECT_EQ(seenChain[0].subject(), "CN=localhost");
    // The system's roots are switched off in these calls, so the results do not depend on the
    // machine. With no extra root nothing vouches for the certificate, although its name fits.
    const CertCheck check = verifyCertificateChain(seenChain, {.dnsName = "localhost", .systemRoots = false});
    EXPECT_EQ(check.kind, CertProblemKind::unknownAuthority);
    // Here the root is known and the name is wrong, which must be reported as a name problem and
    // not as an unknown authority.
    EXPECT_EQ(verifyCertificateChain(seenChain, {.dnsName = "other.example",
                                                 .extraRootsPem = testing::testCert(KeyKind::ecdsaP384).certPem,
                                                 .systemRoots = false})
                  .kind,
              CertProblemKind::nameMismatch);
    // Name and root are right, and only the clock is moved. This relies on the test certificate
    // being valid for less than 48 hours from now.
    EXPECT_EQ(verifyCertificateChain(seenChain, {.dnsName = "localhost",
                                                 .extraRootsPem = testing::testCert(KeyKind::ecdsaP384).certPem,
                                                 .systemRoots = false,
                                                 .now = std::chrono::system_clock::now() + std::chrono::hours(48)})
                  .kind,
              CertProblemKind::expired);
}

// The same silent server ends the setup in two ways, by the client's own deadline and by the
// caller's stop token, and each must come back with its own error code.
TEST(FakeServerSetup, SilentServerMeetsTheDeadlineAndTheOwnerCancels) {
    // The script sends nothing and just waits for the client to leave, for at most 3 seconds.
    FakeServer silent({.peerTimeout = 3000ms}, [](FakePeer& peer) { finish(peer); });
    Options o = clientFor(silent);
    o.SetupTimeout = 400ms;
    auto started = std::chrono::steady_clock::now();
    auto c = Client::NewClient(o);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is(ErrorCode::timeout)) << c.error().message();
    // The deadline is 400 ms, so the bound leaves room for a slow machine while staying below the
    // server's 3 second time-out: the client must have given up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    // Far longer than the 300 ms until the stop request, so the deadline cannot be what ends the
    // second attempt.
    o.SetupTimeout = 30s;
    std::stop_source owner;
    // Declared after the stop source it refers to, so the thread is joined before the source is
    // destroyed.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        owner.request_stop();
    });
    started = std::chrono::steady_clock::now();
    c = Client::NewClient(o, owner.get_token());
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is(ErrorCode::canceled)) << c.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// A logged-in session whose server side the test scripts after the login.
class Session {
public:
    // Logs in during construction; afterwards either `client` is set or `error` says why not, and
    // tests check that first. `afterLogin` is captured by copy because the script goes on running
    // on the server's thread after the constructor's parameters are gone. Whatever the callback
    // itself refers to must be declared before the Session.
    explicit Session(std::function<void(FakePeer&)> afterLogin, std::function<void(Options&)> tweak = {}) {
        server_ = std::make_unique<FakeServer>(FakeServerOptions{}, [this, afterLogin](FakePeer& peer) {
            const LoginSeen seen = testing::serveLogin(peer, LoginScript{});
            // Set before the test's part of the script starts, since the constructor waits for it
            // and that part may need the test to act first. It can be set once, so a Session
            // stands for a single connection.
            loggedIn_.set_value(seen.ok);
            if (seen.ok) afterLogin(peer);
        });
        Options o = clientFor(*server_);
        if (tweak) tweak(o);
        auto c = Client::NewClient(o);
        if (c) client = std::move(*c);
        else error = c.error().message();
        auto f = loggedIn_.get_future();
        // Bounds the wait in case the client failed before the script ran. The note is added to
        // whatever error the client already reported.
        if (f.wait_for(10s) != std::future_status::ready) error += " (server saw no login)";
    }
    ~Session() {
        // The client closes first so that a script still waiting in finish() sees the end of the
        // stream; the server is taken down last, after its peer has gone.
        if (client) (void)client->Close();
        client.reset();
        server_.reset();
    }
    std::unique_ptr<Client> client;
    std::string error;

private:
    std::promise<bool> loggedIn_;
    std::unique_ptr<FakeServer> server_;
};

// The server waits for each answer before it goes on, and the client answers while it is inside
// Recv. So the first Recv has to deal with the ping and the version query by itself before it can
// return the chat message.
TEST(FakeServerRecv, AnswersPingsAndVersionQueriesAndDeliversTheRest) {
    std::promise<std::string> pong, versionError;
    Session s([&](FakePeer& peer) {
        peer.send("<iq type='get' id='p1' from='localhost'><ping xmlns='urn:xmpp:ping'/></iq>");
        auto a = peer.nextElement();
        pong.set_value(a ? a->bytes : "");
        peer.send("<iq type='get' id='v1' from='bob@localhost/x' to='alice@localhost/res'><query xmlns='jabber:iq:version'/></iq>");
        auto b = peer.nextElement();
        versionError.set_value(b ? b->bytes : "");
        peer.send("<message from='bob@localhost/x' type='chat' id='m1'><body>hi</body><x xmlns='urn:custom'>raw</x></message>");
        // This result answers no request of the test; it is still delivered, as a DiscoResult.
        peer.send("<iq type='result' id='d1' from='localhost'><query xmlns='http://jabber.org/protocol/disco#info'>"
                  "<feature var='urn:xmpp:ping'/></query></iq>");
        peer.send("<error xmlns='jabber:client'/>");  // dropped
        peer.send("<presence from='bob@localhost/x'><show>dnd</show></presence>");
        peer.send("<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>");
        finish(peer);
    });
    ASSERT_TRUE(s.client) << s.error;
    // By the time this returns, both answers have reached the server, since the chat is sent after
    // them. The two futures read below are therefore about to be ready.
    auto chat = s.client->Recv();
    ASSERT_TRUE(chat) << chat.error().message();
    ASSERT_TRUE(std::holds_alternative<Chat>(*chat));
    EXPECT_EQ(std::get<Chat>(*chat).Text, "hi");
    ASSERT_EQ(std::get<Chat>(*chat).OtherElem.size(), 1u);
    // String() gives the text inside the unknown element, not its markup.
    EXPECT_EQ(std::get<Chat>(*chat).OtherElem[0].String(), "raw");
    EXPECT_EQ(pong.get_future().get(), "<iq type='result' to='localhost' id='p1'/>");
    // Sender and recipient are swapped and the id is kept, so the asker can match the error to its
    // query. The query element is sent back along with it.
    EXPECT_EQ(versionError.get_future().get(),
              "<iq from=\"alice@localhost/res\" to=\"bob@localhost/x\" id=\"v1\" type=\"error\"><query "
              "xmlns='jabber:iq:version' /><error type='cancel'><service-unavailable "
              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas' /></error></iq>");
    auto disco = s.client->Recv();
    ASSERT_TRUE(disco);
    ASSERT_TRUE(std::holds_alternative<DiscoResult>(*disco));
    EXPECT_EQ(std::get<DiscoResult>(*disco).Features, std::vector<std::string>{"urn:xmpp:ping"});
    // The presence follows the disco result directly: the stray <error> sent between them must not
    // show up as a stanza of its own.
    auto presence = s.client->Recv();
    ASSERT_TRUE(presence);
    EXPECT_EQ(std::get<Presence>(*presence).Show, "dnd");
    // The stream error has no <text>, so the message falls back to the name of the condition, and
    // that condition also sets the code.
    auto end = s.client->Recv();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "stream error: conflict");
    EXPECT_EQ(end.error().code(), ErrorCode::conflict);
}

// The calls further down must be in the same order as these texts, because the server collects the
// stanzas as they arrive and the two lists are compared as a whole.
TEST(FakeServerSend, WhatTheClientWritesByteForByte) {
    const std::vector<std::string> want = {
        "<iq from='alice@localhost/res' type='get' id='roster1'><query xmlns='jabber:iq:roster'/></iq>",
        "<presence to='room@conf.localhost/a&#39;b&#34;c&lt;d&gt;e&amp;f'><x xmlns='http://jabber.org/protocol/muc' "
        "/></presence>",
        "<presence to='room@conf.localhost/al'><x xmlns='http://jabber.org/protocol/muc'><history "
        "maxstanzas='20'/></x></presence>",
        "<presence to='room@conf.localhost/al'><x xmlns='http://jabber.org/protocol/muc'><history "
        "maxchars='100'/></x></presence>",
        "<presence to='room@conf.localhost/al'><x xmlns='http://jabber.org/protocol/muc'><history "
        "since='2026-01-02T03:04:05Z'/></x></presence>",
        "<presence to='room@conf.localhost/al'><x xmlns='http://jabber.org/protocol/muc'><password>a&#39;b&#34;c&lt;d"
        "&gt;e&amp;f</password><history seconds='60'/></x></presence>",
        "<iq to=\"bob@localhost/x\" id=\"a&#39;b&#34;c&lt;d&gt;e&amp;f\" type=\"error\"><query xmlns='urn:x' node='n&amp;1' "
        "/><error type='cancel'><service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas' /></error></iq>",
    };
    std::promise<std::vector<std::string>> seen;
    Session s([&](FakePeer& peer) {
        std::vector<std::string> got;
        for (std::size_t i = 0; i < want.size(); ++i) {
            auto e = peer.nextElement();
            // Stops at the first gap, so a missing stanza shows up as a shorter list instead of
            // costing a time-out for every one that remains.
            if (!e) break;
            got.push_back(e->bytes);
        }
        seen.set_value(got);
        finish(peer);
    });
    ASSERT_TRUE(s.client) << s.error;
    const std::string hostile = "a'b\"c<d>e&f";
    const auto since = parseRFC3339("2026-01-02T03:04:05Z");
    ASSERT_TRUE(since);
    // The server answers none of these requests; the calls are expected to succeed once the stanza
    // is written.
    ASSERT_TRUE(s.client->Roster());
    // History::none leaves out the <history> element altogether, so the 0 and the missing time are
    // not written anywhere.
    ASSERT_TRUE(s.client->JoinMUC("room@conf.localhost", hostile, Client::History::none, 0, std::nullopt));
    ASSERT_TRUE(s.client->JoinMUC("room@conf.localhost", "al", Client::History::maxStanzas, 20, std::nullopt));
    ASSERT_TRUE(s.client->JoinMUC("room@conf.localhost", "al", Client::History::maxChars, 100, std::nullopt));
    // For this kind the time is what counts, and the 0 passed as the number does not appear in the
    // stanza.
    ASSERT_TRUE(s.client->JoinMUC("room@conf.localhost", "al", Client::History::since, 0, *since));
    ASSERT_TRUE(s.client->JoinProtectedMUC("room@conf.localhost", "al", hostile, Client::History::seconds, 60, std::nullopt));
    // Just the two fields that the error needs are set: From becomes its recipient and ID is
    // repeated, in escaped form.
    IQ request;
    request.From = "bob@localhost/x";
    request.ID = hostile;
    ASSERT_TRUE(s.client->ErrorServiceUnavailable("urn:x", "n&1", request));
    auto got = seen.get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), want);
}

// SendSoon holds a stanza only on the reading thread while it handles what it was given: the
// held ones go out in order before a later write, before the client waits for the server again
// (the server here answers only once it has them) and before the closing tag; from any other
// thread it writes at once (the server waits for it before the next message).
TEST(FakeServerSend, HeldStanzasKeepTheirOrderAndNeverWaitForTheServer) {
    auto message = [](int i) {
        return fmt::format("<message from='bob@localhost/x' type='chat' id='m{}'><body>{}</body></message>", i, i);
    };
    auto receipt = [](int i) {
        return fmt::format("<message to='bob@localhost/x' id='r{}'><received xmlns='urn:xmpp:receipts' id='m{}'/></message>", i, i);
    };
    const std::string iq = "<iq type='get' id='i1'><ping xmlns='urn:xmpp:ping'/></iq>";
    const std::string fromElsewhere = receipt(9);
    std::promise<std::vector<std::string>> seen;
    Session s([&](FakePeer& peer) {
        std::vector<std::string> got;
        // A missing stanza leaves a "(nothing)" entry instead of ending the loop, so the later
        // entries keep their positions and the comparison shows where the gap is.
        auto take = [&](std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) {
                auto e = peer.nextElement();
                got.push_back(e ? e->bytes : "(nothing)");
            }
        };
        // Sent in one piece so that the client can have all three messages at hand while it
        // handles the first. The receipts must then come out in the order in which they were
        // handed over, with the iq after the second one.
        peer.send(message(1) + message(2) + message(3));
        take(4);  // r1, r2, the iq, r3
        // Sent only after r3 has arrived or the wait has run out. A client that kept r3 back while
        // waiting for m4 would lose it from its place in the list.
        peer.send(message(4));
        take(1);  // the receipt from another thread
        peer.send(message(5));
        take(1);  // r5
        // The result is part of what is compared, so the script looks for the end itself and
        // answers it below instead of calling finish().
        const bool ended = peer.sawStreamEnd();
        got.push_back(ended ? "(end)" : "(no end)");
        seen.set_value(got);
        if (ended) peer.send("</stream:stream>");
    });
    ASSERT_TRUE(s.client) << s.error;
    Client& c = *s.client;
    // Gives a readable text instead of an ID when Recv fails or returns something other than a
    // chat, so the comparison reports it instead of throwing.
    auto recvID = [&] {
        auto r = c.Recv();
        return r && std::holds_alternative<Chat>(*r) ? std::get<Chat>(*r).ID : std::string("(none)");
    };
    ASSERT_EQ(recvID(), "m1");
    ASSERT_TRUE(c.SendSoon(receipt(1)));
    ASSERT_EQ(recvID(), "m2");
    ASSERT_TRUE(c.SendSoon(receipt(2)));
    // A direct write while r2 is still held: r2 has to go out ahead of it.
    ASSERT_TRUE(c.SendOrg(iq));
    ASSERT_EQ(recvID(), "m3");
    ASSERT_TRUE(c.SendSoon(receipt(3)));
    ASSERT_EQ(recvID(), "m4");
    // Joined at once, so the write is over before this thread calls Recv again. The assertion
    // inside the thread leaves just the lambda; a failure there does not stop the test at this
    // point.
    std::thread([&] { ASSERT_TRUE(c.SendSoon(fromElsewhere)); }).join();
    ASSERT_EQ(recvID(), "m5");
    // No Recv follows, so it is Close that must send this one before the closing tag.
    ASSERT_TRUE(c.SendSoon(receipt(5)));
    (void)c.Close();
    auto got = seen.get_future();
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(got.get(), (std::vector<std::string>{receipt(1), receipt(2), iq, receipt(3), fromElsewhere, receipt(5),
                                                   "(end)"}));
}

// Each row ends a logged-in session in a different way and checks three things: the error Recv
// returns, its code, and whether the client told the server the reason before it left.
TEST(FakeServerRecv, EndsOfTheStream) {
    struct Case {
        const char* name;
        std::string sent;
        const char* wantError;
        const char* wantStreamError;  // what the client tells the server, "" for nothing
        ErrorCode wantCode = ErrorCode::unspecified;
    };
    // 200 levels are well past the limit of 64. The elements are not closed, so the parser has to
    // stop on the way down.
    std::string deep;
    for (int k = 0; k < 200; ++k) deep += "<a>";
    std::string huge = "<message><body>";
    // 10 << 20 is 10485760 bytes, more than twice the limit of 4194304. The element is left open,
    // so the size must be noticed while it is still coming in.
    huge.append(10u << 20, 'x');
    // The first two rows show that the code follows from the condition element and not from the
    // text: "conflict of interests" under system-shutdown stays unspecified, while a real
    // <conflict/> gives ErrorCode::conflict under any text.
    const Case cases[] = {
        {"stream error with text",
         "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/><text "
         "xmlns='urn:ietf:params:xml:ns:xmpp-streams'>Replaced by new connection</text></stream:error>",
         "stream error: Replaced by new connection", "", ErrorCode::conflict},
        {"stream error of another condition",
         "<stream:error><system-shutdown xmlns='urn:ietf:params:xml:ns:xmpp-streams'/><text "
         "xmlns='urn:ietf:params:xml:ns:xmpp-streams'>conflict of interests</text></stream:error>",
         "stream error: conflict of interests", ""},
        {"closing tag", "</stream:stream>", "server closed stream", ""},
        {"unknown top-level element", "<foo xmlns='urn:x'/>", "unexpected XMPP message urn:x <foo/>", ""},
        {"DOCTYPE", "<!DOCTYPE x [<!ENTITY a 'b'>]>", "xml: not well-formed (invalid token) at line 1, column ",
         "not-well-formed"},
        {"processing instruction", "<?evil?>", "xml: processing instructions are not allowed in the stream",
         "restricted-xml"},
        {"undefined entity", "<message><body>&lol9;</body></message>", "xml: undefined entity", "not-well-formed"},
        {"deep nesting", "<message>" + deep, "xml: elements nested deeper than 64 levels", "policy-violation"},
        {"10 MiB stanza", huge, "xml: element larger than 4194304 bytes", "policy-violation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<std::string> told;
        Session s([&](FakePeer& peer) {
            peer.send(c.sent);
            finish(peer);
            // Taken after finish(), so it includes what the client wrote while closing.
            told.set_value(peer.rawReceived());
        });
        ASSERT_TRUE(s.client) << s.error;
        auto r = s.client->Recv();
        ASSERT_FALSE(r);
        // Only the beginning is compared, as some messages go on with a position in the stream.
        EXPECT_TRUE(r.error().message().starts_with(c.wantError)) << r.error().message();
        EXPECT_EQ(r.error().code(), c.wantCode);
        (void)s.client->Close();
        const std::string raw = told.get_future().get();
        if (*c.wantStreamError) {
            // Looks for the start of the client's own stream error, for example
            // <stream:error><restricted-xml. On failure it prints at most the last 300 bytes, as
            // the log also holds the whole login.
            EXPECT_NE(raw.find(std::string("<stream:error><") + c.wantStreamError), std::string::npos) << raw.substr(raw.size() > 300 ? raw.size() - 300 : 0);
        }
    }
}

TEST(FakeServerKeepAlive, PingsAfterSilenceAndEndsAnUnansweredStream) {
    // The client gets a pointer to this clock, so it must be declared before the Session and
    // outlive it.
    FakeClock clock;
    std::promise<std::string> firstPing, secondPing;
    std::promise<bool> ended;
    Session s(
        [&](FakePeer& peer) {
            auto ping = peer.nextElement();  // answered
            firstPing.set_value(ping ? ping->bytes : "");
            // The answer repeats the ping's id, which was made up by the client and so has to be
            // read from the stanza.
            if (ping) peer.send(fmt::format("<iq type='result' id='{}' from='localhost'/>", ping->root.attr("id")));
            auto second = peer.nextElement();  // left unanswered
            secondPing.set_value(second ? second->bytes : "");
            ended.set_value(peer.sawStreamEnd());
        },
        [&](Options& o) {
            o.clock = &clock;
            o.PeriodicServerPings = true;
        });
    ASSERT_TRUE(s.client) << s.error;
    // Runs on its own thread because the test's thread has to move the clock while the client is
    // receiving.
    std::future<Result<Stanza>> recv = std::async(std::launch::async, [&] { return s.client->Recv(); });
    // Moves the fake clock a second at a time until `f` is ready; returns the seconds it took.
    auto secondsUntil = [&](auto& f, int limit) -> int {
        // Returns -1 when the limit is reached and -2 when nothing came to wait on the clock. The
        // server's reads run on real time: 30 steps of at most 100 ms take about 3 seconds, which
        // keeps them within its 5 second time-out.
        for (int k = 1; k <= limit; ++k) {
            // The clock moves only once something is waiting on it; otherwise a step could pass
            // before the client has set up its next wait.
            if (!clock.awaitWaiters(1)) return -2;
            clock.advance(1s);
            if (f.wait_for(100ms) == std::future_status::ready) return k;
        }
        return -1;
    };
    auto first = firstPing.get_future();
    int waited = -1;
    waited = secondsUntil(first, 30);
    // 20 steps of one second: a smaller number would mean a ping sent too early, and -1 or -2 that
    // none came.
    EXPECT_EQ(waited, 20);  // a ping only after a whole period without anything received
    const std::string sent = first.get();
    EXPECT_TRUE(sent.starts_with("<iq from='alice@localhost/res' to='localhost' id='")) << sent;
    EXPECT_NE(sent.find("<ping xmlns='urn:xmpp:ping'/>"), std::string::npos);

    auto second = secondPing.get_future();
    waited = secondsUntil(second, 30);
    EXPECT_GE(waited, 19);  // the answer counted as traffic: another whole period
    EXPECT_NE(second.get().find("urn:xmpp:ping"), std::string::npos);

    auto end = ended.get_future();
    waited = secondsUntil(end, 30);
    // The answer is due within 5000 ms, so the stream should end on the fifth step, with one more
    // allowed for the threads to catch up.
    EXPECT_GE(waited, 5);
    EXPECT_LE(waited, 6);
    EXPECT_TRUE(end.get());
    ASSERT_EQ(recv.wait_for(5s), std::future_status::ready);
    auto r = recv.get();
    ASSERT_FALSE(r);
    // Recv reports the missing answer as the cause, not merely that the connection was closed.
    EXPECT_EQ(r.error().message(), "no answer to keep-alive ping within 5000 ms");
}

TEST(FakeServerClose, ReturnsWhenTheServerClosesAndIsHarmlessTwice) {
    Session s([](FakePeer& peer) {
        if (peer.sawStreamEnd()) peer.send("</stream:stream>");
        finish(peer);
    });
    ASSERT_TRUE(s.client) << s.error;
    // another thread blocked in Recv does not hold Close up
    std::future<Result<Stanza>> recv = std::async(std::launch::async, [&] { return s.client->Recv(); });
    // Gives the other thread time to be inside Recv before Close is called.
    std::this_thread::sleep_for(100ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.client->Close());
    // Well below the roughly ten seconds that Close spends on a silent server, so the server's
    // closing tag must have ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(s.client->Close());
    ASSERT_EQ(recv.wait_for(5s), std::future_status::ready);
    // The pending Recv must come back with an error instead of staying blocked.
    EXPECT_FALSE(recv.get());
}

TEST(FakeServerClose, GivesUpOnASilentServerAfterTenSeconds) {
    Session s([](FakePeer& peer) {
        // Keeps the connection open without answering: up to three waits of 5 seconds each, the
        // default peerTimeout, and it ends early once the client has disconnected.
        for (int k = 0; k < 3 && !peer.sawEof(); ++k) {
        }
    });
    ASSERT_TRUE(s.client) << s.error;
    const auto started = std::chrono::steady_clock::now();
    (void)s.client->Close();
    const auto took = std::chrono::steady_clock::now() - started;
    // The range lies around ten seconds. Its upper end stays below the 15 seconds the script may
    // hold on, so it is the client that gives up and not the server that leaves.
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 13s);
}

}  // namespace
}  // namespace velkin::xmpp
