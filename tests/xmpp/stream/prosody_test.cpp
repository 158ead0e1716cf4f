// The stream client against a real Prosody on 127.0.0.1 (scripts/prosody-fixture).
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>
#include <sstream>

#include "tests/support/process.h"
#include "tests/support/prosody_fixture.h"
#include "xmpp/client.h"

namespace velkin::xmpp {
namespace {

using namespace std::chrono_literals;
using testsupport::ProsodyFixture;
using testsupport::ProsodyOptions;

// A path that cannot be opened gives an empty string rather than an error, so the caller gets no
// hint from here that the file was missing.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What an account connection passes: the JID's domain as the name the certificate must match,
// checked against the fixture's CA by the built-in verification.
Options accountOptions(const ProsodyFixture& server, bool directTls, std::string user = "alice") {
    Options o;
    o.User = server.jid(user);
    o.Password = user + "-pw";
    o.Resource = "velkin-test";
    // NoTLS and StartTLS move together: with directTls false both are true and Host takes
    // c2sPort(), with directTls true both are false and Host takes tlsPort(). Flags and port have
    // to agree, or the client would open the wrong kind of stream on the listener.
    o.NoTLS = !directTls;
    o.StartTLS = !directTls;
    o.Host = server.host() + ":" + std::to_string(directTls ? server.tlsPort() : server.c2sPort());
    o.DialTimeout = 15s;
    o.UserAgentSW = "Velkin";
    TlsConfig tls;
    tls.serverName = server.domain();
    tls.extraRootsPem = readFile(server.caPath());
    o.TLSConfig = tls;
    o.SetupTimeout = 30s;
    return o;
}

// One row of the login table: how the server is set up and reached, then the three values
// LoginInfo must report for it.
struct ProfileCase {
    const char* name;
    ProsodyOptions server;
    bool directTls;
    const char* wantMechanism;
    ChannelBinding wantBinding;
    TlsVersion wantVersion;
};

// The TLS cap and the password storage are settings of the server, so each row starts its own
// Prosody and logs in once. The rows capped at TLS 1.2 expect a -PLUS mechanism with tls-unique;
// tls-unique is not defined for TLS 1.3, and the rows on that version expect plain SCRAM and no
// binding.
TEST(ProsodyLogin, MechanismByProfile) {
    const ProfileCase cases[] = {
        {"STARTTLS on TLS 1.3: plain SCRAM-SHA-256", {}, false, "SCRAM-SHA-256", ChannelBinding::none,
         TlsVersion::tls13},
        {"direct TLS on TLS 1.3", {}, true, "SCRAM-SHA-256", ChannelBinding::none, TlsVersion::tls13},
        {"STARTTLS capped at TLS 1.2: SCRAM-SHA-256-PLUS over tls-unique", {.tlsProtocol = "tlsv1_2"}, false,
         "SCRAM-SHA-256-PLUS", ChannelBinding::tlsUnique, TlsVersion::tls12},
        {"direct TLS capped at TLS 1.2", {.tlsProtocol = "tlsv1_2"}, true, "SCRAM-SHA-256-PLUS",
         ChannelBinding::tlsUnique, TlsVersion::tls12},
        {"hashed SHA-1 credentials: SCRAM-SHA-1", {.auth = "internal_hashed"}, false, "SCRAM-SHA-1",
         ChannelBinding::none, TlsVersion::tls13},
        {"hashed SHA-1 credentials on TLS 1.2: SCRAM-SHA-1-PLUS", {.auth = "internal_hashed", .tlsProtocol = "tlsv1_2"},
         true, "SCRAM-SHA-1-PLUS", ChannelBinding::tlsUnique, TlsVersion::tls12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProsodyOptions po = c.server;
        // The account is added here so that the table can leave it out. The password must follow
        // the rule in accountOptions, user name plus "-pw".
        po.users = {{"alice", "alice-pw"}};
        auto server = ProsodyFixture::start(po);
        // ASSERT leaves the whole test, so a row that cannot start or log in also ends the rows
        // after it. The EXPECT checks below let the remaining rows run.
        ASSERT_TRUE(server) << server.error().message();
        auto client = Client::NewClient(accountOptions(**server, c.directTls));
        ASSERT_TRUE(client) << client.error().message() << "\n" << (*server)->logText();
        const LoginInfo& login = (*client)->Login();
        EXPECT_EQ(login.mechanism, c.wantMechanism);
        EXPECT_EQ(login.binding, c.wantBinding);
        EXPECT_EQ(login.tlsVersion, c.wantVersion);
        EXPECT_EQ(login.startTLS, !c.directTls);
        EXPECT_FALSE(login.sasl2);
        // The resource is the one asked for in accountOptions, so this also shows that the server
        // kept it instead of assigning another.
        EXPECT_EQ((*client)->JID(), (*server)->jid("alice") + "/velkin-test");
        EXPECT_TRUE((*client)->Close());
    }
}

// ejabberd 23.01 as Debian ships it offers SCRAM-SHA-1-PLUS on TLS 1.3 too, lists no binding
// types, and checks tls-unique only: the tls-exporter the rule says for TLS 1.3 is refused,
// and a second stream binds tls-unique. On its listener capped at TLS 1.2 the rule's
// tls-unique logs in at once.
TEST(EjabberdLogin, TlsOneThreeAndOneTwo) {
    // One server is enough for the three rows, because it has a separate listener for each of
    // them.
    auto server = ProsodyFixture::start({.server = testsupport::XmppServer::ejabberd, .users = {{"alice", "alice-pw"}}});
    ASSERT_TRUE(server) << server.error().message();
    // The port is part of the row because accountOptions knows two listeners and there are three
    // here. wantRefused lists the bindings turned down before the login that worked.
    struct Case {
        const char* name;
        bool directTls;
        std::uint16_t port;
        TlsVersion wantVersion;
        std::vector<ChannelBinding> wantRefused;
    };
    const Case cases[] = {
        {"STARTTLS, TLS 1.3", false, (*server)->c2sPort(), TlsVersion::tls13, {ChannelBinding::tlsExporter}},
        {"direct TLS, TLS 1.3", true, (*server)->tlsPort(), TlsVersion::tls13, {ChannelBinding::tlsExporter}},
        {"STARTTLS capped at TLS 1.2", false, (*server)->c2s12Port(), TlsVersion::tls12, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o = accountOptions(**server, c.directTls);
        // Replaces the port chosen by accountOptions, which would send the last row to c2sPort()
        // instead of the listener capped at TLS 1.2.
        o.Host = (*server)->host() + ":" + std::to_string(c.port);
        auto client = Client::NewClient(o);
        ASSERT_TRUE(client) << client.error().message() << "\n" << (*server)->logText();
        const LoginInfo& login = (*client)->Login();
        EXPECT_EQ(login.mechanism, "SCRAM-SHA-1-PLUS");
        EXPECT_EQ(login.binding, ChannelBinding::tlsUnique);
        EXPECT_EQ(login.tlsVersion, c.wantVersion);
        // An empty list in the TLS 1.2 row means the first binding was accepted. The TLS 1.3 rows
        // must show exactly one refusal before tls-unique.
        EXPECT_EQ(login.refusedBindings, c.wantRefused);
        EXPECT_EQ((*client)->JID(), (*server)->jid("alice") + "/velkin-test");
        EXPECT_TRUE((*client)->Close());
    }
    // A wrong password is refused as such, after no second try.
    Options wrong = accountOptions(**server, false);
    wrong.Password = "nope";
    // Fixing the plan to tls-unique, which this server accepted in the rows above, leaves the
    // password as the reason for the refusal. Otherwise a refused tls-exporter would be mixed into
    // the result.
    wrong.Binding = BindingPlan::tlsUnique;
    auto refused = Client::NewClient(wrong);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorCode::loginRefused)) << refused.error().message();
    EXPECT_TRUE(refused.error().message().starts_with("auth failure: ")) << refused.error().message();
}

// Two refusals from different sides: the server's own sentence must come through after "auth
// failure: ", and the text of a local certificate check must come through unchanged.
TEST(ProsodyLogin, RefusalsCarryTheServersWords) {
    auto server = ProsodyFixture::start({.users = {{"alice", "alice-pw"}}});
    ASSERT_TRUE(server) << server.error().message();
    Options wrong = accountOptions(**server, false);
    wrong.Password = "nope";
    auto c = Client::NewClient(wrong);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(),
              "auth failure: The response provided by the client doesn't match the one we calculated.");

    // A certificate check of our own refuses before any credential leaves
    Options pinned = accountOptions(**server, true);
    // Both branches fail, and the message tells them apart: "certificate not pinned" proves that
    // the callback received a chain whose first certificate names localhost, while "unexpected
    // chain" would mean it did not.
    pinned.TLSConfig->verify = [](const std::vector<Certificate>& chain) -> Result<void> {
        if (chain.empty() || chain[0].subject().find("localhost") == std::string::npos) return fail("unexpected chain");
        return fail("certificate not pinned");
    };
    c = Client::NewClient(pinned);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "certificate not pinned");
}

// Alice comes in over STARTTLS and bob over direct TLS, so the message crosses between the two
// kinds of connection. Both are logged in before anything is sent.
TEST(ProsodySession, StanzasBothWaysAndARosterAnswer) {
    auto server = ProsodyFixture::start({.users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}}});
    ASSERT_TRUE(server) << server.error().message();
    auto alice = Client::NewClient(accountOptions(**server, false, "alice"));
    ASSERT_TRUE(alice) << alice.error().message();
    auto bob = Client::NewClient(accountOptions(**server, true, "bob"));
    ASSERT_TRUE(bob) << bob.error().message();

    // The stanza is given as raw XML, so the ampersand is escaped here and must arrive decoded as
    // "hi & bye". The urn:custom element has no field of its own and is expected in OtherElem.
    ASSERT_TRUE((*alice)->SendOrg("<message to='" + (*server)->jid("bob") +
                                  "' type='chat' id='m1'><body>hi &amp; bye</body><x xmlns='urn:custom'>k</x></message>"));
    // Stanzas other than a chat with text are skipped. A failed Recv ends the test through the
    // ASSERT, so a broken stream cannot keep the loop going.
    for (;;) {
        auto got = (*bob)->Recv();
        ASSERT_TRUE(got) << got.error().message();
        if (auto* chat = std::get_if<Chat>(&*got); chat && !chat->Text.empty()) {
            EXPECT_EQ(chat->Text, "hi & bye");
            EXPECT_EQ(chat->Remote, (*alice)->JID());
            ASSERT_FALSE(chat->OtherElem.empty());
            EXPECT_EQ(chat->OtherElem[0].XMLName.space, "urn:custom");
            break;
        }
    }
    // Roster() is checked just for success; the answer arrives through Recv like any other stanza
    // and is recognised by the id "roster1".
    ASSERT_TRUE((*bob)->Roster());
    for (;;) {
        auto got = (*bob)->Recv();
        ASSERT_TRUE(got) << got.error().message();
        if (auto* iq = std::get_if<IQ>(&*got); iq && iq->ID == "roster1") {
            EXPECT_EQ(iq->Type, "result");
            EXPECT_TRUE(iq->Query.starts_with("<query xmlns='jabber:iq:roster'")) << iq->Query;
            break;
        }
    }
    EXPECT_TRUE((*alice)->Close());
    EXPECT_TRUE((*bob)->Close());
}

// Both logins use the resource set in accountOptions, so the second one collides with the first
// and the server ends the older session.
TEST(ProsodySession, ReplacedSessionEndsWithTheStreamErrorText) {
    auto server = ProsodyFixture::start({.users = {{"alice", "alice-pw"}}});
    ASSERT_TRUE(server) << server.error().message();
    auto first = Client::NewClient(accountOptions(**server, false));
    ASSERT_TRUE(first) << first.error().message();
    auto second = Client::NewClient(accountOptions(**server, true));  // the same resource
    ASSERT_TRUE(second) << second.error().message();
    for (;;) {
        // Whatever was received before the stream ended is read and dropped. The first failure
        // must already be the stream error with the server's text.
        auto got = (*first)->Recv();
        if (got) continue;
        EXPECT_EQ(got.error().message(), "stream error: Replaced by new connection");
        break;
    }
    (void)(*first)->Close();
    // The session that took over must still close cleanly; the result of closing the replaced one
    // is ignored.
    EXPECT_TRUE((*second)->Close());
}

// SIGSTOP leaves the TCP connection open but silent: only the keep-alive can notice.
TEST(ProsodySession, StoppedServerIsNoticedWithinThePingBounds) {
    auto server = ProsodyFixture::start({.users = {{"alice", "alice-pw"}}});
    ASSERT_TRUE(server) << server.error().message();
    Options o = accountOptions(**server, false);
    o.PeriodicServerPings = true;  // the defaults: 20 s of silence, then 5 s for the answer
    auto client = Client::NewClient(o);
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_EQ(::kill((*server)->pid(), SIGSTOP), 0);
    const auto stopped = std::chrono::steady_clock::now();
    // Declared outside the loop because the error that ends it is checked afterwards. The starting
    // value is overwritten by the first Recv.
    Result<Stanza> got = fail("none");
    for (;;) {
        got = (*client)->Recv();
        if (!got) break;
    }
    // The time is taken before the server is woken, and the server is woken before any check can
    // report a failure.
    const auto took = std::chrono::steady_clock::now() - stopped;
    ::kill((*server)->pid(), SIGCONT);
    EXPECT_EQ(got.error().message(), "no answer to keep-alive ping within 5000 ms");
    // The worst case is 20 s of silence plus 5 s for the answer, 25 s, with 1 s to spare. The
    // silence may have begun before the stop, so less than 25 s is fine, but the 5 s wait for the
    // answer keeps the total above 4 s.
    EXPECT_LE(took, 26s);
    EXPECT_GE(took, 4s);
    const auto closing = std::chrono::steady_clock::now();
    (void)(*client)->Close();
    // Closing a connection whose stream has already failed must return within a bound too; its
    // result does not matter.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 12s);
}

// Runs the probe program as a separate process and checks its output and exit code. The server is
// capped at TLS 1.2, which gives the same mechanism and binding as the matching STARTTLS row in
// MechanismByProfile.
TEST(ProsodyProbe, PrintsWhatTheLoginUsed) {
    auto server = ProsodyFixture::start({.tlsProtocol = "tlsv1_2", .users = {{"alice", "alice-pw"}}});
    ASSERT_TRUE(server) << server.error().message();
    const std::string host = (*server)->host() + ":" + std::to_string((*server)->c2sPort());
    // The password goes through the environment, apart from the command line arguments.
    auto run = testsupport::runCommand({VELKIN_PROBE, "-user", (*server)->jid("alice"), "-host", host, "-ca",
                                        (*server)->caPath().string()},
                                       {{"XMPP_PASSWORD", "alice-pw"}}, 30s);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exitCode, 0) << run->err;
    // The line break is part of the searched text, so a longer mechanism name that merely starts
    // the same way would not match.
    EXPECT_NE(run->out.find("mechanism: SCRAM-SHA-256-PLUS\n"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("channel binding: tls-unique\n"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("jid: " + (*server)->jid("alice") + "/velkin-probe\n"), std::string::npos) << run->out;

    // The same command with another password: exit code 1, and the reason on standard error
    // instead of standard output.
    auto refused = testsupport::runCommand({VELKIN_PROBE, "-user", (*server)->jid("alice"), "-host", host, "-ca",
                                            (*server)->caPath().string()},
                                           {{"XMPP_PASSWORD", "wrong"}}, 30s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->exitCode, 1);
    EXPECT_NE(refused->err.find("probe: auth failure: "), std::string::npos) << refused->err;
}

}  // namespace
}  // namespace velkin::xmpp
