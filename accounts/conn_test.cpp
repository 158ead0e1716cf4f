/*
 * Drives an account's connection through dialing, backing off, going online, failing, stopping and
 * being replaced, against scripted streams and a fake clock. Each test builds its own ConnFixture,
 * scripts how dials turn out, calls start(), and uses online() to get a session whose start-up
 * requests are already answered. The connection works on its own threads, so results are awaited
 * with eventually() or the event tap before they are compared. Short real sleeps appear where
 * nothing should happen: they give an unwanted dial the time to show itself. Outcomes are read
 * from the published events, the activity log and the recorded dial options.
 */
#include "accounts/conn.h"

#include <gtest/gtest.h>

#include "accounts/certs_testing.h"
#include "accounts/conn_testing.h"
#include "accounts/roster.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::ConnFixture;
using testing_support::eventually;
using testing_support::FakeStream;
using testing_support::str;

// Built from the tap's whole history on each call, so it covers all sessions since the fixture was
// made, not just what is new.
std::vector<std::string> states(ConnFixture& f) {
    std::vector<std::string> out;
    for (auto& e : f.tap->of("account")) {
        if (e.data.as_object().contains("state")) out.push_back(str(e.data, "state"));  // not the avatar's
    }
    return out;
}

// Lets the back-off wait that is due after `delay` run out, and checks it was not shorter.
void advanceThroughWait(ConnFixture& f, std::chrono::nanoseconds delay) {
    const std::size_t before = f.dialCount();
    // The task must already be waiting when the clock moves; a wait that began after the advance
    // would count from the later time and not run out here.
    ASSERT_TRUE(f.clock.awaitWaiters(1));
    // For a delay of 2 s this moves 1.999 s, which must wake nothing; the last millisecond below
    // must bring exactly one dial.
    f.clock.advance(delay - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f.dialCount(), before) << "woke before " << delay.count() << " ns";
    f.clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return f.dialCount() == before + 1; }));
}

TEST(LiveConn, TheAccountsConnectionOrUnknownAccount) {
    ConnFixture f;
    Conn& c = f.start();
    auto found = f.app->liveConn("acct1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->get(), &c);
    // The near misses in case and trailing space show that ids are compared exactly.
    for (std::string_view id : {"acct2", "", "ACCT1", "acct1 "}) {
        SCOPED_TRACE(id);
        auto missing = f.app->liveConn(id);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), "unknown account");
    }
}

TEST(ConnLifecycle, QuickFailuresBackOffTwoToOneHundredTwentyEightSeconds) {
    ConnFixture f;
    // One error for the first dial and one for each of the nine waits below. With fewer, a later
    // dial would succeed and the final state would not be error.
    for (int i = 0; i < 10; ++i) f.nextDial("dial tcp 127.0.0.1:5222: connection refused");
    f.start();
    ASSERT_TRUE(eventually([&] { return f.dialCount() == 1; }));
    // The delay doubles from 2 s and stays at 128 s once it gets there; the two extra entries
    // check that it stops growing.
    const std::chrono::seconds waits[] = {2s, 4s, 8s, 16s, 32s, 64s, 128s, 128s, 128s};
    for (auto w : waits) advanceThroughWait(f, w);
    // A dial is counted before its error is returned, so the state can lag behind the count.
    ASSERT_TRUE(eventually([&] { return f.conn().stateNow() == ConnState::error; }));
    EXPECT_EQ(f.tap->waitFor("account", [](const auto& d) { return str(d, "error").find("refused") != std::string::npos; })
                  .has_value(),
              true);
}

TEST(ConnLifecycle, ASessionOverAMinuteResetsTheDelay) {
    ConnFixture f;
    f.nextDial("refused");
    f.nextDial("refused");
    f.start();
    ASSERT_TRUE(eventually([&] { return f.dialCount() == 1; }));
    advanceThroughWait(f, 2s);
    advanceThroughWait(f, 4s);  // the third dial succeeds
    auto s = f.online();
    // The failed dials had brought the delay to 4 s, so without a reset the next wait would be 8 s
    // instead of 2 s.
    f.clock.advance(61s);
    s->fail("EOF");
    advanceThroughWait(f, 2s);  // back to the first delay

    // A session of 59 s keeps the delay growing.
    f.nextDial("refused");
    // The argument counts successful dials only: this is the second stream but the fourth dial.
    auto s2 = f.online(2);
    f.clock.advance(59s);
    s2->fail("EOF");
    // The 2 s wait before this session was the first after the reset, so 4 s follows. The scripted
    // refusal then ends that dial and leads to 8 s.
    advanceThroughWait(f, 4s);
    advanceThroughWait(f, 8s);
}

TEST(ConnLifecycle, StatesAndTheirActivityLog) {
    ConnFixture f;
    f.nextDial("no route to host");
    f.start();
    ASSERT_TRUE(eventually([&] { return f.conn().stateNow() == ConnState::error; }));
    advanceThroughWait(f, 2s);
    auto s = f.online();
    s->fail("read: connection reset");
    // The state, its event and its log line come one after the other.
    ASSERT_TRUE(eventually([&] { return f.app->events->List("system", "", 100).size() == 3; }));

    // "connecting" is published but has no log line. An error before going online is logged as a
    // connection problem, one after it as a disconnection.
    EXPECT_EQ(states(f), (std::vector<std::string>{"connecting", "error", "connecting", "online", "error"}));
    std::vector<std::string> log;
    for (const auto& e : f.app->events->List("system", "", 100)) log.push_back(e.Text);
    // The list comes newest first; reversing it gives the order in which things happened.
    std::reverse(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"connection problem: no route to host", "connected",
                                             "disconnected: read: connection reset"}));
    for (const auto& e : f.app->events->List("system", "", 100)) {
        EXPECT_EQ(e.Acct, "acct1");
        EXPECT_EQ(e.Name, "Work");
    }
    // A repeated state is published but not logged again.
    f.conn().setState(ConnState::error, "read: connection reset");
    EXPECT_EQ(f.app->events->List("system", "", 100).size(), 3u);
    EXPECT_EQ(states(f).back(), "error");
}

TEST(ConnLifecycle, AccountEventCarriesItsFieldsInOrder) {
    ConnFixture f;
    f.nextDial("boom");
    f.start();
    auto e = f.tap->waitFor("account", [](const auto& d) { return str(d, "state") == "error"; });
    ASSERT_TRUE(e);
    // Compares the serialized text because Boost.JSON keeps members in the order they were parsed,
    // so this pins the field order and the explicit null for cert.
    EXPECT_EQ(boost::json::serialize(e->data), R"({"cert":null,"error":"boom","id":"acct1","state":"error"})");
}

// After a permanent stop nothing more is tried, however long one waits; Connect starts again.
void expectStoppedForGood(ConnFixture& f, const std::string& text) {
    // The failure must already be on its way when this is called. The wait looks through all
    // events so far, so one that came earlier satisfies it too.
    ASSERT_TRUE(f.tap->waitFor("account", [&](const auto& d) { return str(d, "error") == text; }));
    EXPECT_EQ(f.conn().stateNow(), ConnState::error);
    const std::size_t dials = f.dialCount();
    // Far beyond the longest back-off of 128 s, so any retry still scheduled would fire.
    f.clock.advance(600s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f.dialCount(), dials);
    // How this new attempt ends depends on what the caller scripted, so that has to be set up
    // before the call.
    f.conn().Start();
    ASSERT_TRUE(eventually([&] { return f.dialCount() == dials + 1; }));
}

TEST(ConnLifecycle, AResourceConflictStopsForGood) {
    // Two server wordings with the same error code: both must stop the task and show the same
    // replacement text.
    for (std::string error : {"stream error: Replaced by new connection", "stream error: conflict"}) {
        SCOPED_TRACE(error);
        ConnFixture f;
        f.start();
        f.online()->fail(Error(error, ErrorCode::conflict));
        const std::string text = "Signed in elsewhere with the same resource; click Connect to take over again";
        ASSERT_TRUE(f.tap->waitFor("account", [&](const auto& d) { return str(d, "error") == text; }));
        // The log line follows the event.
        EXPECT_TRUE(eventually([&] { return f.app->events->List("system", "", 10).at(0).Text == "disconnected: " + text; }));
        expectStoppedForGood(f, text);
    }
}

// A session that ends for good is never stopped: its short tasks (the archive catch-up waits a
// few seconds first) must end with it, or the connection could never be let go.
TEST(ConnLifecycle, ASessionEndedForGoodLeavesNoTaskWaiting) {
    ConnFixture f;
    f.start();
    f.online()->fail(Error("stream error: conflict", ErrorCode::conflict));
    ASSERT_TRUE(f.tap->waitFor("account", [](const auto& d) { return str(d, "state") == "error"; }));
    std::atomic<bool> joined{false};
    // Joins on a separate thread, so a connection that never finishes makes the check below time
    // out instead of blocking the test.
    std::thread joiner([&] {
        f.conn().join();
        joined = true;
    });
    const bool ended = eventually([&] { return joined.load(); });
    if (!ended) f.clock.advance(600s);  // lets a stuck wait go, so the test reports instead of hanging
    // Has to happen before the test returns, since the thread uses the fixture and the flag by
    // reference.
    joiner.join();
    EXPECT_TRUE(ended);
}

TEST(ConnLifecycle, ARefusedLoginIsShownOnceAndStopsTheTask) {
    ConnFixture f;
    // Stays in place for the whole test, so the attempt made by Connect is refused as well. The
    // fixture records a dial's options even when this hook fails it, so refused attempts are
    // counted.
    f.beforeDial = [](const xmpp::Options&) -> Result<void> {
        return fail("auth failure: Invalid channel binding", ErrorCode::loginRefused);
    };
    f.start();
    // Counts exact matches of the line, so one logged twice for a single attempt would show.
    const auto shown = [&] {
        std::size_t lines = 0;
        for (const auto& e : f.app->events->List("system", "", 100)) {
            lines += e.Text == "connection problem: auth failure: Invalid channel binding" ? 1 : 0;
        }
        return lines;
    };
    // Counted while the task waits for the user: ten minutes on, still one attempt and one line.
    ASSERT_TRUE(f.tap->waitFor("account", [&](const auto& d) { return str(d, "error") == "auth failure: Invalid channel binding"; }));
    const std::size_t dials = f.dialCount();
    f.clock.advance(600s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f.dialCount(), dials);
    // The log line follows the event, so it may not be there yet when the event has been seen.
    EXPECT_TRUE(eventually([&] { return shown() == 1u; }));
    EXPECT_EQ(shown(), 1u);
    // Connect tries once more, and that attempt is shown once too.
    expectStoppedForGood(f, "auth failure: Invalid channel binding");
    // One line from the first attempt plus one from the Connect inside expectStoppedForGood.
    EXPECT_TRUE(eventually([&] { return shown() == 2u; })) << shown();
}

// The plan that logged in where the server refused a binding is what the next login to that
// server starts with; the activity log says once which binding was used and why.
TEST(ConnLifecycle, ALearntChannelBindingIsRememberedAndLoggedOnce) {
    ConnFixture f;
    // Atomic because the prepare hook runs on the connection's thread, not the test's.
    std::atomic<int> sessions{0};
    f.prepare = [&](FakeStream& s) {
        xmpp::LoginInfo login;
        login.mechanism = "SCRAM-SHA-1-PLUS";
        login.binding = xmpp::ChannelBinding::tlsUnique;
        login.plan = xmpp::BindingPlan::tlsUnique;
        // Only the first login reports a refused binding; the second starts with the learnt plan
        // and has nothing to explain, which is why a single line is expected.
        if (sessions++ == 0) login.refusedBindings = {xmpp::ChannelBinding::tlsExporter};
        s.login = login;
    };
    f.start();
    f.online()->fail("EOF");
    advanceThroughWait(f, 2s);
    f.online(2);
    const auto dials = f.dials();
    ASSERT_EQ(dials.size(), 2u);
    // Nothing is known about the server at the first dial, so it starts with the default plan; the
    // second takes over the plan the first login reported.
    EXPECT_EQ(dials[0].Binding, xmpp::BindingPlan::byVersion);
    EXPECT_EQ(dials[1].Binding, xmpp::BindingPlan::tlsUnique);
    std::vector<std::string> told;
    for (const auto& e : f.app->events->List("system", "", 100)) {
        if (e.Text.starts_with("logged in")) told.push_back(e.Text);
    }
    EXPECT_EQ(told, (std::vector<std::string>{"logged in with SCRAM-SHA-1-PLUS bound with tls-unique: the server "
                                              "refused channel binding tls-exporter and lists no types it takes"}));
    // Asked with different capitals, because domain names are compared without regard to case.
    EXPECT_EQ(f.app->logins.planFor("EXAMPLE.org"), xmpp::BindingPlan::tlsUnique);
}

TEST(ConnLifecycle, ACertificateProblemIsShownAndStopsTheTask) {
    ConnFixture f;
    // Shared, so the hook and the fingerprint check below use the same certificate; a newly made
    // one would have another fingerprint.
    auto leaf = std::make_shared<testing_support::MadeCert>(
        testing_support::makeCert({.cn = "example.org", .san = "DNS:example.org"}));
    // The session's own TLS check runs on a certificate nobody vouches for.
    f.beforeDial = [leaf](const xmpp::Options& o) -> Result<void> {
        EXPECT_EQ(o.TLSConfig->serverName, "example.org");
        // The verdict of the session's own check becomes the result of the dial, so the error and
        // certificate details below come from the real verification.
        return o.TLSConfig->verify({leaf->cert()});
    };
    f.start();
    auto e = f.tap->waitFor("account", [](const auto& d) { return str(d, "state") == "error"; });
    ASSERT_TRUE(e);
    EXPECT_EQ(str(e->data, "error"), "The server's certificate could not be verified");
    const auto& cert = e->data.as_object().at("cert");
    ASSERT_TRUE(cert.is_object());
    EXPECT_EQ(str(cert, "fingerprint"), leaf->cert().sha256Hex());
    EXPECT_EQ(str(cert, "issuer"), "Self-signed");
    EXPECT_EQ(str(cert, "reason"), "The certificate was not issued by an authority this computer trusts.");
    ASSERT_TRUE(f.conn().certNow());

    // The problem stays visible until the next attempt, which clears it.
    f.beforeDial = nullptr;
    // The hook is removed first because this helper calls Start, and that attempt has to get
    // through for the checks after it.
    expectStoppedForGood(f, "The server's certificate could not be verified");
    ASSERT_TRUE(eventually([&] { return f.conn().stateNow() == ConnState::online; }));
    EXPECT_FALSE(f.conn().certNow());
}

TEST(ConnLifecycle, StopDuringTheBackOffEndsTheTaskAndGoesOffline) {
    ConnFixture f;
    f.nextDial("refused");
    f.start();
    // Shows that the task has reached its back-off, so Stop really interrupts a wait.
    ASSERT_TRUE(f.clock.awaitWaiters(1));
    f.conn().Stop();
    // Returns although the clock was never moved, so Stop itself must have ended the wait.
    f.conn().join();
    EXPECT_EQ(f.conn().stateNow(), ConnState::offline);
    EXPECT_EQ(states(f).back(), "offline");
    EXPECT_EQ(f.dialCount(), 1u);
}

TEST(ConnLifecycle, StartTwiceRunsOneTask) {
    ConnFixture f;
    Conn& c = f.start();
    // Called once while the first start may still be connecting and again when online; neither may
    // lead to a second dial.
    c.Start();
    f.online();
    c.Start();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f.dialCount(), 1u);
}

TEST(ConnLifecycle, StopClosesTheStreamAndFailsWaitingRequests) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    std::optional<IQOutcome> got;
    // The 15 s run on the fake clock, which this test never advances, so the request can end only
    // through Stop.
    std::thread waiter([&] { got = c.iqWait("get", "", "<query xmlns='jabber:iq:version'/>", 15s); });
    // Without this wait, Stop could come before the request was written and the test would not
    // cover a pending one.
    ASSERT_TRUE(eventually([&] { return s->sent().back().find("jabber:iq:version") != std::string::npos; }));
    c.Stop();
    waiter.join();
    ASSERT_TRUE(got && got->error);
    EXPECT_EQ(got->error->message(), "connection lost");
    EXPECT_TRUE(s->closed());
    c.join();
    EXPECT_EQ(c.stateNow(), ConnState::offline);
}

TEST(ConnLifecycle, SessionOptionsAndResource) {
    Account a = ConnFixture::defaultAccount();
    a.ID = "abc";
    a.Server = "xmpp.example.org:5223";
    a.Security = "tls";
    ConnFixture f(a, "secret");
    f.start();
    f.online();
    auto o = f.dials().at(0);
    EXPECT_EQ(o.Host, "xmpp.example.org:5223");
    EXPECT_EQ(o.User, "alice@example.org");
    EXPECT_EQ(o.Password, "secret");
    EXPECT_EQ(o.Resource, "Velkin-abc-" + processTag());
    EXPECT_FALSE(o.NoTLS);
    // With "tls" both flags stay false: the connection is encrypted from the start, neither plain
    // nor upgraded later.
    EXPECT_FALSE(o.StartTLS);
    EXPECT_EQ(o.DialTimeout, 15s);
    EXPECT_EQ(o.UserAgentSW, "Velkin");
    EXPECT_TRUE(o.PeriodicServerPings);
    EXPECT_EQ(f.conn().fullJID(), "alice@example.org/Velkin-abc-" + processTag());

    Account b = ConnFixture::defaultAccount();
    b.Resource = "Desk";
    // Only the first four characters of the account id go in: "acct1" gives "acct", while "abc"
    // above is used whole.
    EXPECT_EQ(resourceFor(b), "Desk-acct-" + processTag());
    EXPECT_EQ(processTag().size(), 4u);
    EXPECT_EQ(processTag().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ConnLifecycle, MissingPasswordOrBadJidAreOrdinaryFailures) {
    {
        ConnFixture f(ConnFixture::defaultAccount(), "");
        f.start();
        ASSERT_TRUE(f.tap->waitFor("account", [](const auto& d) {
            return str(d, "error") == "no password saved for this account";
        }));
        // The missing password is noticed before any dial, yet it is handled like a failed one,
        // back-off included.
        EXPECT_EQ(f.dialCount(), 0u);
        ASSERT_TRUE(f.clock.awaitWaiters(1));  // retried after the back-off
    }
    {
        Account a = ConnFixture::defaultAccount();
        // Has no @, so it cannot be split into user and server.
        a.JID = "alice";
        ConnFixture f(a);
        f.start();
        ASSERT_TRUE(f.tap->waitFor("account", [](const auto& d) {
            return str(d, "error") == "JID must look like user@server";
        }));
    }
}

TEST(ConnLifecycle, ApplyAccountHandsTheRosterOverAfterTheOldTaskEnded) {
    ConnFixture f;
    f.start();
    auto kept = std::static_pointer_cast<Conn>(f.app->conn("acct1"));  // outlives its replacement
    Conn& first = *kept;
    auto s = f.online();
    // deliver returns once the session has handled the stanza, so the roster can be checked
    // without waiting.
    s->deliver("<iq type='set' id='p1'><query xmlns='jabber:iq:roster'><item jid='bob@example.org' name='Bob'/></query></iq>");
    s->deliver("<presence from='bob@example.org/phone'/>");
    ASSERT_TRUE(first.roster().contact("bob@example.org"));

    Account edited = ConnFixture::defaultAccount();
    edited.Label = "Office";
    f.app->ApplyAccount(edited);
    // Looked up again after ApplyAccount, because the App now holds a different connection for the
    // same id.
    Conn& second = f.conn();
    ASSERT_NE(&first, &second);
    EXPECT_TRUE(s->closed());
    // Read without waiting: the handover must be complete when ApplyAccount returns.
    auto bob = second.roster().contact("bob@example.org");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->Name, "Bob");
    EXPECT_TRUE(bob->Res.empty());  // the session that saw Bob online is over
    // The roster is moved, not copied, so the old connection no longer has the contact.
    EXPECT_FALSE(first.roster().contact("bob@example.org"));
    f.online(2);
}

TEST(ConnLifecycle, AReplacedConnLeavesTheStateAlone) {
    ConnFixture f;
    f.start();
    f.online();
    Account disabled = ConnFixture::defaultAccount();
    disabled.Enabled = false;
    f.app->ApplyAccount(disabled);
    // One "offline" from the App for the disabled account; the old task says nothing.
    auto offline = f.tap->of("account");
    // If the replaced connection announced its own end too, this would count two.
    EXPECT_EQ(std::count_if(offline.begin(), offline.end(), [](auto& e) { return str(e.data, "state") == "offline"; }),
              1);
    EXPECT_EQ(f.conn().stateNow(), ConnState::offline);
}

}  // namespace
}  // namespace velkin
