// The guarded fetch against stand-ins on 127.0.0.1. The system's address policy refuses every
// loopback form; the rest runs under a test policy (built in code, as only tests can) that
// names which stand-in addresses count as public, so the walking, pinning, redirect, slot,
// size and time-out rules run over real sockets.
#include "links/remote_fetch.h"

#include <arpa/inet.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/http/server.h"
#include "links/test_network.h"
#include "tests/support/http_stand_in.h"
#include "tests/support/temp_dir.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::HttpStandIn;
using testing::StandInReply;
using testing::StandInRequest;
using testing::standInAnswer;
using testing::standInRedirect;
using testing::TestNetwork;
using testing::literal;

// Lifts the host and scheme rules, so that what still refuses a fetch is the address policy or a
// rule the test sets itself.
fetchOpts anyHTTP() {
    fetchOpts o;
    o.AnyHost = true;
    o.AllowHTTP = true;
    return o;
}

// Returned as text because the tests splice it into URLs and into the "address:port" entries of
// publicOnes.
std::string port(const HttpStandIn& s) { return std::to_string(s.port()); }

// Covers the literal overload, which runs through the IPv4 and IPv6 ones as well.
TEST(PublicIP, Ranges) {
    struct Case {
        const char* ip;
        bool isPublic;
    };
    const Case cases[] = {
        {"8.8.8.8", true},           {"127.0.0.1", false},         {"127.255.0.9", false},
        {"10.0.0.5", false},         {"172.16.0.1", false},        {"172.31.255.255", false},
        {"172.32.0.1", true},        {"192.168.1.1", false},       {"169.254.169.254", false},
        {"224.0.0.1", false},        {"239.255.255.250", false},   {"0.0.0.0", false},
        {"0.1.2.3", false},          {"100.64.0.1", false},        {"100.127.255.255", false},
        {"100.128.0.1", true},       {"100.63.255.255", true},     {"240.0.0.1", false},
        {"255.255.255.255", false},  {"203.0.113.7", true},        {"::1", false},
        {"::", false},               {"fc00::1", false},           {"fd12::1", false},
        {"fe80::1", false},          {"febf::1", false},           {"fec0::1", true},
        {"ff02::1", false},          {"ff01::1", false},           {"::ffff:10.0.0.1", false},
        {"::ffff:127.0.0.1", false}, {"::ffff:100.64.0.1", false}, {"::ffff:8.8.8.8", true},
        {"2001:db8::1", true},       {"2606:4700::1111", true},
        // IPv4-compatible and NAT64 forms reach the IPv4 address they carry
        {"::127.0.0.1", false},      {"::10.0.0.1", false},        {"::169.254.169.254", false},
        {"::8.8.8.8", true},         {"::7f00:1", false},          {"64:ff9b::127.0.0.1", false},
        {"64:ff9b::a00:1", false},   {"64:ff9b::192.168.0.1", false}, {"64:ff9b::8.8.8.8", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(publicIP(std::string_view(c.ip)), c.isPublic);
    }
    // A name isn't looked up here; it simply fails to parse as a literal.
    EXPECT_FALSE(publicIP(std::string_view("example.com")));
}

// Pins down that the host is lowered and the patterns aren't, so an entry with capitals matches
// nothing.
TEST(HostAllowed, Patterns) {
    struct Case {
        std::vector<std::string> patterns;
        const char* host;
        bool allowed;
    };
    // The last few are the degenerate patterns: "*." leaves the suffix ".", which "a." ends with,
    // while "*" is too short for a wildcard and is compared as plain text. An empty list allows
    // nothing.
    const Case cases[] = {
        {{"example.com"}, "example.com", true},
        {{"example.com"}, "EXAMPLE.com", true},
        {{"example.com"}, "www.example.com", false},
        {{"*.example.com"}, "a.example.com", true},
        {{"*.example.com"}, "a.b.example.com", true},
        {{"*.example.com"}, "example.com", false},
        {{"*.example.com"}, "badexample.com", false},
        {{"*.Example.com"}, "a.example.com", false},
        {{"Example.com"}, "example.com", false},
        {{"*."}, "a.", true},
        {{"*"}, "anything", false},
        {{}, "example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(hostAllowed(c.patterns, c.host), c.allowed);
    }
}

TEST(SafeTargetName, ProxyNames) {
    struct Case {
        const char* host;
        bool safe;
    };
    // "localhost." is refused only because its trailing dot is dropped before the search for a
    // dot, and "2001:db8::1" passes only because literals are settled before that search.
    const Case cases[] = {
        {"example.com", true},  {"example.com.", true},   {"EXAMPLE.COM", true},   {"localhost", false},
        {"intranet", false},    {"printer.lan", false},   {"box.local", false},    {"a.localhost", false},
        {"db.internal", false}, {"nas.home", false},      {"x.corp", false},       {"w.intranet", false},
        {"10.0.0.1", false},    {"127.0.0.1", false},     {"8.8.8.8", true},       {"::1", false},
        {"2001:db8::1", true},  {"localhost.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(safeTargetName(c.host), c.safe);
    }
}

// The production policy: every way of writing this machine's address is refused before any
// connection is made.
TEST(FetchBytes, SystemPolicyRefusesLoopbackInEveryForm) {
    // A real listener on the port matters: a connection that slipped through would be answered and
    // counted instead of failing for some other reason.
    HttpStandIn site([](const StandInRequest&) { return standInAnswer(200, "secret"); });
    const std::string p = port(site);
    // Dotted, named, IPv6, IPv4-mapped, decimal, octal, shortened and hexadecimal spellings.
    // Whichever step turns them into an address, the policy judges the result.
    for (std::string host : {"127.0.0.1", "localhost", "[::1]", "[::ffff:127.0.0.1]", "2130706433", "0177.0.0.1",
                             "127.1", "0x7f000001", "[0:0:0:0:0:ffff:7f00:1]"}) {
        SCOPED_TRACE(host);
        auto got = fetchBytes("http://" + host + ":" + p + "/", 1 << 20, "*/*", anyHTTP());
        ASSERT_FALSE(got);
        // The "couldn't fetch it: " prefix shows that the refusal came from inside send, after the
        // link itself was accepted.
        EXPECT_EQ(got.error().message(), "couldn't fetch it: that host resolves to a private address");
    }
    // The error text alone wouldn't prove that nothing was dialed; the listener's count does.
    EXPECT_EQ(site.connectionCount(), 0);
}

TEST(FetchBytes, AddressRefusals) {
    struct Case {
        const char* name;
        std::string url;
        fetchOpts options;
        const char* error;
    };
    fetchOpts httpsAny;
    httpsAny.AnyHost = true;
    // A wildcard alone, so the case for "example.com" shows that the bare domain isn't included.
    fetchOpts listed;
    listed.Hosts = {"*.example.com"};
    // The proxy is never contacted, because the target's name is refused first.
    fetchOpts proxied = anyHTTP();
    proxied.Proxy = "http://127.0.0.1:9";
    // The wording depends on AllowHTTP rather than on the fault: an ftp link gives one text with
    // the option off and the other with it on. The decimal loopback under a proxy has no dot, so
    // even unconverted it fails as a bare name.
    const Case cases[] = {
        {"http without AllowHTTP", "http://example.com/", httpsAny, "only https links can be previewed"},
        {"user information", "https://me@example.com/", httpsAny, "only https links can be previewed"},
        {"user and password", "https://me:pw@example.com/", httpsAny, "only https links can be previewed"},
        {"other scheme", "ftp://example.com/", httpsAny, "only https links can be previewed"},
        {"not an address", "example.com", httpsAny, "only https links can be previewed"},
        {"no host", "https:///path", httpsAny, "only https links can be previewed"},
        {"other scheme with AllowHTTP", "ftp://example.com/", anyHTTP(), "only http and https links can be previewed"},
        {"user information with AllowHTTP", "http://u@example.com/", anyHTTP(),
         "only http and https links can be previewed"},
        {"domain itself", "https://example.com/", listed, "that host isn't allowed"},
        {"other domain", "https://example.org/", listed, "that host isn't allowed"},
        {"proxy: localhost", "http://localhost/", proxied, "that address isn't on the public internet"},
        {"proxy: bare name", "http://intranet/", proxied, "that address isn't on the public internet"},
        {"proxy: .lan", "http://nas.lan/", proxied, "that address isn't on the public internet"},
        {"proxy: private literal", "http://10.0.0.1/", proxied, "that address isn't on the public internet"},
        {"proxy: decimal loopback", "http://2130706433/", proxied, "that address isn't on the public internet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = fetchBytes(c.url, 1000, "*/*", c.options);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
    }
}

// Only the form of the address is examined and nothing is dialed, so none of these proxies has to
// exist.
TEST(NewRemoteClient, ProxyAddresses) {
    struct Case {
        const char* proxy;
        const char* error;  // "" when accepted
    };
    // The two invalid addresses fail earlier than the ftp one: either they don't parse or they
    // name no host, so their scheme is never looked at.
    const Case cases[] = {
        {"http://proxy.example.com:3128", ""},
        {"https://user:pw@proxy.example.com", ""},
        {"socks5://127.0.0.1:1080", ""},
        {"socks5h://127.0.0.1:1080", ""},
        {"ftp://proxy.example.com", "the preview proxy must be http, https or socks5"},
        {"proxy.example.com:3128", "the preview proxy address isn't valid"},
        {"http://", "the preview proxy address isn't valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        fetchOpts o;
        o.Proxy = c.proxy;
        auto client = newRemoteClient(o);
        // An empty error string marks a case that must succeed.
        if (*c.error == '\0') {
            EXPECT_TRUE(client) << client.error().message();
        } else {
            ASSERT_FALSE(client);
            EXPECT_EQ(client.error().message(), c.error);
        }
    }
}

// An http proxy gets the target's name unresolved, in the forwarding form, and the name is
// checked with the proxy rule (a trailing dot is fine).
TEST(FetchBytes, HttpProxyForwardsTheName) {
    // The proxy itself sits on loopback and is reached under the system policy, because with a
    // proxy set send neither picks nor judges an address.
    HttpStandIn proxy([](const StandInRequest&) { return standInAnswer(200, "via proxy"); });
    fetchOpts o = anyHTTP();
    o.Proxy = proxy.url("");
    auto got = fetchBytes("http://example.com./page", 1000, "text/html", o);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // The full address in the request line is the forwarding form. The trailing dot is still
    // there: safeTargetName drops it only from its own copy while judging.
    EXPECT_EQ(proxy.requests()[0].line, "GET http://example.com./page HTTP/1.1");
}

// Follows one plain fetch from end to end: what the site receives and what the caller gets back.
TEST(FetchBytes, SendsTheGuardedHeadersAndReturnsTypeAndAddress) {
    HttpStandIn site([](const StandInRequest&) {
        return standInAnswer(200, "<p>hi</p>", "Content-Type: text/html; charset=UTF-8\r\n");
    });
    TestNetwork net;
    net.names["site.test"] = {"127.0.0.1"};
    // The entry names a port as well, so only this listener counts as public and not the rest of
    // 127.0.0.1.
    net.publicOnes = {"127.0.0.1:" + port(site)};
    auto got = fetchBytes("http://site.test:" + port(site) + "/a?b=1", 1000, "text/html,application/xhtml+xml",
                          anyHTTP(), net.policy());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body, "<p>hi</p>");
    EXPECT_EQ(got->contentType, "text/html; charset=UTF-8");
    // The name is kept, not the address that was dialed; the Host check below shows the same for
    // the request.
    EXPECT_EQ(got->finalURL, "http://site.test:" + port(site) + "/a?b=1");
    auto seen = site.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("User-Agent"), "Velkin/1 (link preview)");
    EXPECT_EQ(seen[0].header("Accept"), "text/html,application/xhtml+xml");
    EXPECT_EQ(seen[0].header("Accept-Language"), "en");
    EXPECT_EQ(seen[0].header("Host"), "site.test:" + port(site));
}

// The resolver's order is walked, the first public address is the one dialed, and a name is
// looked up once per hop: there is no second look-up a rebinding name could answer differently.
TEST(FetchBytes, DialsTheFirstPublicAddressOrTheFirstUnderPrivateOK) {
    HttpStandIn site([](const StandInRequest&) { return standInAnswer(200, "ok"); });
    const std::string p = port(site);
    TestNetwork net;
    // The refused address comes first, so success means the walk went past it to the second one.
    net.names["mixed.test"] = {"127.0.0.2", "127.0.0.1"};
    net.names["inside.test"] = {"127.0.0.1", "127.0.0.2"};
    net.publicOnes = {"127.0.0.1:" + p};

    auto mixed = fetchBytes("http://mixed.test:" + p + "/", 100, "*/*", anyHTTP(), net.policy());
    ASSERT_TRUE(mixed) << mixed.error().message();
    // One look-up covers choosing, dialing and the check on the socket.
    EXPECT_EQ(net.lookups.load(), 1);

    // Has no public addresses at all, so only an exemption in the options can let a fetch through.
    TestNetwork closed;
    closed.names["inside.test"] = {"127.0.0.1"};
    auto refused = fetchBytes("http://inside.test:" + p + "/", 100, "*/*", anyHTTP(), closed.policy());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "couldn't fetch it: that host resolves to a private address");

    fetchOpts privateOK = anyHTTP();
    // The same name and the same network as the refusal above; the option is the only difference.
    privateOK.PrivateOK = {"inside.test"};
    auto allowed = fetchBytes("http://inside.test:" + p + "/", 100, "*/*", privateOK, closed.policy());
    ASSERT_TRUE(allowed) << allowed.error().message();
    // One connection from the mixed fetch and one from the PrivateOK fetch. The refused fetch in
    // between added none.
    EXPECT_EQ(site.connectionCount(), 2);

    // A resolver's failure passes through with its own text and isn't reported as a private
    // address.
    auto unknown = fetchBytes("http://nowhere.test:" + p + "/", 100, "*/*", anyHTTP(), net.policy());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "couldn't fetch it: lookup nowhere.test: no such host");
}

// Each case starts at the same public name, so any refusal must come from the judgement of a later
// hop.
TEST(FetchBytes, RedirectsAreJudgedAtEveryHop) {
    HttpStandIn site([](const StandInRequest& r) {
        std::string t = r.target();
        // The digit counts down: /hop2 leads to /hop1, /hop0 and then /final, which makes three
        // redirects and four requests.
        if (t.starts_with("/hop")) {
            int n = t[4] - '0';
            return standInRedirect(302, n == 0 ? "/final" : "/hop" + std::to_string(n - 1));
        }
        if (t == "/to-inside") return standInRedirect(301, "http://inside.test:" + r.header("Host").substr(10) + "/");
        if (t == "/to-listed") return standInRedirect(307, "http://other.test:" + r.header("Host").substr(10) + "/");
        if (t == "/to-ftp") return standInRedirect(302, "ftp://site.test/");
        if (t == "/to-loopback") return standInRedirect(302, "http://localhost:" + r.header("Host").substr(10) + "/");
        return standInAnswer(200, "final");
    });
    const std::string p = port(site);
    TestNetwork net;
    net.names["site.test"] = {"127.0.0.1"};
    net.names["other.test"] = {"127.0.0.1"};
    // Resolves to an address that isn't listed in publicOnes, so it plays a machine on a private
    // network.
    net.names["inside.test"] = {"127.0.0.2"};
    net.publicOnes = {"127.0.0.1:" + p};
    const std::string base = "http://site.test:" + p;
    // AnyHost stays off, so the host list applies to the redirect target as well as to the first
    // link.
    fetchOpts listed;
    listed.AllowHTTP = true;
    listed.Hosts = {"site.test"};
    // any host over https, plain http to site.test only
    fetchOpts plainForSite = anyHTTP();
    plainForSite.HTTPHosts = {"site.test"};

    struct Case {
        const char* name;
        std::string path;
        fetchOpts options;
        const char* error;  // "" for success
    };
    // The two kinds of refusal tell where a hop was stopped. "Redirected somewhere" comes from the
    // redirect rule before any look-up, "private address" from chooseAddress once the rule had let
    // the hop through.
    const Case cases[] = {
        {"three redirects", "/hop2", anyHTTP(), ""},
        {"four redirects", "/hop3", anyHTTP(), "couldn't fetch it: redirected somewhere that isn't allowed"},
        {"to a private address", "/to-inside", anyHTTP(), "couldn't fetch it: that host resolves to a private address"},
        {"to a host off the list", "/to-listed", listed, "couldn't fetch it: redirected somewhere that isn't allowed"},
        {"to another scheme", "/to-ftp", anyHTTP(), "couldn't fetch it: redirected somewhere that isn't allowed"},
        {"plain http within its hosts", "/hop1", plainForSite, ""},
        {"plain http to another host", "/to-listed", plainForSite,
         "couldn't fetch it: redirected somewhere that isn't allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = fetchBytes(base + c.path, 100, "*/*", c.options, net.policy());
        if (*c.error == '\0') {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->body, "final");
            // The address of the last hop is reported, not the one that was asked for.
            EXPECT_EQ(got->finalURL, base + "/final");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }

    // With the system's policy: the first hop is allowed to this machine by PrivateOK, the
    // redirect to another name for it is not.
    fetchOpts local = anyHTTP();
    // The exemption goes by the host as written. "localhost" reaches the same machine but doesn't
    // match the entry, and AnyHost with AllowHTTP lets the redirect rule pass, so chooseAddress is
    // what refuses it.
    local.PrivateOK = {"127.0.0.1"};
    auto hop = fetchBytes(site.url("/to-loopback"), 100, "*/*", local);
    ASSERT_FALSE(hop);
    EXPECT_EQ(hop.error().message(), "couldn't fetch it: that host resolves to a private address");
}

// A trusted origin (an account's upload service) is reached over its own scheme and at its
// private address; the same machine's other ports, and redirects anywhere but that origin, go
// by the ordinary rules, so they reach nothing private.
TEST(FetchBytes, ATrustedOriginIsReachedAndNothingElseOnItsMachine) {
    // Must stay untouched through all the cases; its connection count at the end is the real
    // proof.
    HttpStandIn other([](const StandInRequest&) { return standInAnswer(200, "admin"); });
    const std::string otherPort = port(other);
    const auto sendOn = [otherPort](const StandInRequest& r) -> std::optional<StandInReply> {
        if (r.target() == "/to-other") return standInRedirect(302, "http://127.0.0.1:" + otherPort + "/admin");
        if (r.target() == "/to-other-https") return standInRedirect(302, "https://127.0.0.1:" + otherPort + "/admin");
        return std::nullopt;
    };
    HttpStandIn service([&](const StandInRequest& r) {
        if (auto on = sendOn(r)) return *on;
        if (r.target() == "/to-self") return standInRedirect(302, "/share/file");
        return standInAnswer(200, "sealed");
    });
    const std::string servicePort = port(service);
    HttpStandIn page([&](const StandInRequest& r) {
        if (auto on = sendOn(r)) return *on;
        return standInRedirect(302, "http://127.0.0.1:" + servicePort + "/share/file");
    });
    const std::string pagePort = port(page);
    TestNetwork net;
    net.names["page.test"] = {"127.0.0.1"};
    // The service's port is deliberately absent, so its origin entry is all that makes it
    // reachable.
    net.publicOnes = {"127.0.0.1:" + pagePort};  // the page plays a public site

    fetchOpts options;
    options.AnyHost = true;
    options.AllowHTTP = true;
    // Plain http is limited to the page. Reaching the service over http therefore has to come from
    // TrustedOrigins.
    options.HTTPHosts = {"page.test"};
    options.TrustedOrigins = {"http://127.0.0.1:" + servicePort, "https://files.test:" + servicePort};
    const std::string refusedRedirect = "couldn't fetch it: redirected somewhere that isn't allowed";
    const std::string refusedPrivate = "couldn't fetch it: that host resolves to a private address";
    const std::string refusedHTTP = "only http and https links can be previewed";
    const std::string service0 = "http://127.0.0.1:" + servicePort;
    const std::string page0 = "http://page.test:" + pagePort;
    struct Case {
        const char* name;
        std::string address;
        std::string answer;  // the body, or the error
    };
    const Case cases[] = {
        {"the service", service0 + "/share/file", "sealed"},
        {"within the service", service0 + "/to-self", "sealed"},
        {"a public page sends to the service", page0 + "/", "sealed"},
        {"another port, plain", "http://127.0.0.1:" + otherPort + "/admin", refusedHTTP},
        {"another port, https", "https://127.0.0.1:" + otherPort + "/admin", refusedPrivate},
        {"the service's port over the other scheme", "https://127.0.0.1:" + servicePort + "/", refusedPrivate},
        {"the service's port under another name", "http://localhost:" + servicePort + "/", refusedHTTP},
        {"the service sends on to another port", service0 + "/to-other", refusedRedirect},
        {"the service sends on over https", service0 + "/to-other-https", refusedPrivate},
        {"a public page sends to another port", page0 + "/to-other", refusedRedirect},
        {"a public page sends on over https", page0 + "/to-other-https", refusedPrivate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = fetchBytes(c.address, 100, "*/*", options, net.policy());
        // The body and the error text share one column, so a wrongly successful fetch shows up as
        // its body in the failure message.
        EXPECT_EQ(got ? got->body : got.error().message(), c.answer);
    }
    EXPECT_EQ(other.connectionCount(), 0) << "the other listener on the service's machine was reached";

    // The default port is written out, and an IPv6 host keeps its brackets.
    EXPECT_EQ(addressOrigin("HTTP://Files.Test/x?y"), "http://files.test:80");
    EXPECT_EQ(addressOrigin("https://[::1]:8443/"), "https://[::1]:8443");
    EXPECT_EQ(addressOrigin("not an address"), "");
}

// 304 isn't among the followed redirects and 204 is a success of another kind; both are refused,
// since only 200 will do.
TEST(FetchBytes, StatusOtherThan200) {
    for (int status : {404, 304, 500, 204}) {
        SCOPED_TRACE(status);
        HttpStandIn site([status](const StandInRequest&) { return standInAnswer(status, "nope"); });
        fetchOpts o = anyHTTP();
        o.PrivateOK = {"127.0.0.1"};
        auto got = fetchBytes(site.url(), 100, "*/*", o);
        ASSERT_FALSE(got);
        // This text comes without the "couldn't fetch it: " prefix, because the exchange itself
        // succeeded.
        EXPECT_EQ(got.error().message(), fmt::format("the site answered {}", status));
    }
}

// The cap is exactly 1 MiB in most fetches here, so one byte decides between success and refusal.
TEST(FetchBytes, SizeCap) {
    const std::size_t mib = 1'048'576;
    const std::string big(3 * mib, 'x');
    HttpStandIn site([&](const StandInRequest& r) -> StandInReply {
        std::string t = r.target();
        if (t == "/big") return standInAnswer(200, big);
        if (t == "/exact") return standInAnswer(200, std::string(mib, 'y'));
        // Announces 2,000,000 bytes against a cap of 1,048,576 and sends none of them. The refusal
        // can only come from the Content-Length check.
        if (t == "/announced")
            return {"HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n", 0ms, std::string::npos, 3s};
        // No length is given and closing the connection ends the body, so only the running byte
        // count can catch it.
        if (t == "/unannounced") return {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big};
        // the connection breaks after the head and 1000 bytes of a longer body
        StandInReply cut = standInAnswer(200, std::string(5000, 'z'));
        // The body has 5000 bytes; cutting 4000 off the end leaves the head and the first 1000.
        cut.cutAfter = cut.bytes.size() - 4000;
        return cut;
    });
    fetchOpts plain = anyHTTP();
    plain.PrivateOK = {"127.0.0.1"};
    fetchOpts truncating = plain;
    truncating.Truncate = true;

    auto cut = fetchBytes(site.url("/big"), mib, "*/*", truncating);
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_EQ(cut->body, big.substr(0, mib));

    // A body of exactly cap bytes is no overflow: the sink keeps room for one byte more, and none
    // arrives.
    auto exact = fetchBytes(site.url("/exact"), mib, "*/*", plain);
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->body.size(), mib);

    // The same text must come out however the excess was noticed.
    for (const char* path : {"/big", "/announced", "/unannounced"}) {
        SCOPED_TRACE(path);
        auto refused = fetchBytes(site.url(path), mib, "*/*", plain);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "that is larger than 1 MB");
    }
    // Expected to succeed, whatever the variable's name suggests. The body is 3 MiB, and the cap
    // isn't a whole number of MiB.
    auto refusedBig = fetchBytes(site.url("/big"), 5 * mib + 7, "*/*", plain);
    ASSERT_TRUE(refusedBig);  // 3 MiB under a 5 MiB cap

    // With Truncate, the 1000 bytes that came before the break are a usable result.
    auto broken = fetchBytes(site.url("/broken"), mib, "*/*", truncating);
    ASSERT_TRUE(broken) << broken.error().message();
    EXPECT_EQ(broken->body, std::string(1000, 'z'));
    // Without Truncate the same break is an error. It is returned as the HTTP client worded it, so
    // only a part of the text is matched.
    auto brokenPlain = fetchBytes(site.url("/broken"), mib, "*/*", plain);
    ASSERT_FALSE(brokenPlain);
    EXPECT_NE(brokenPlain.error().message().find("transfer closed"), std::string::npos)
        << brokenPlain.error().message();
}

// Two ways to run out of time: before the head, where send fails, and during the body, where the
// answer carries a readError.
TEST(FetchBytes, OverallTimeOut) {
    HttpStandIn site([](const StandInRequest& r) -> StandInReply {
        if (r.target() == "/late-head") return {standInAnswer(200, "late").bytes, 3s};
        // Announces 100 bytes but carries 9 and then stalls, so the limit strikes after the head
        // was delivered.
        return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", 0ms, std::string::npos, 3s};
    });
    fetchOpts o = anyHTTP();
    o.PrivateOK = {"127.0.0.1"};
    o.Timeout = 500ms;
    auto late = fetchBytes(site.url("/late-head"), 1000, "*/*", o);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().message().starts_with("couldn't fetch it: ")) << late.error().message();
    // send's failure is rebuilt from its text, which drops the timeout code.
    EXPECT_TRUE(late.error().is(ErrorCode::unspecified));  // the text is what the user sees

    auto stalled = fetchBytes(site.url("/stalled-body"), 1000, "*/*", o);
    ASSERT_FALSE(stalled);
    // The read error is handed on unchanged, so here the code survives.
    EXPECT_TRUE(stalled.error().is(ErrorCode::timeout)) << stalled.error().message();

    o.Truncate = true;
    auto partial = fetchBytes(site.url("/stalled-body"), 1000, "*/*", o);
    ASSERT_TRUE(partial) << partial.error().message();
    // The nine bytes received before the limit are kept, just as after a broken connection.
    EXPECT_EQ(partial->body, "only part");
}

// Four fetches in flight hold every slot: a fifth waits, gets a slot that frees within the
// wait, and is refused when none does.
TEST(FetchBytes, FourSlotsForTheWholeProcess) {
    // Counts the delayed requests that reached the site. It is atomic because the handler runs
    // apart from the thread that polls it.
    std::atomic<int> slow{0};
    HttpStandIn site([&](const StandInRequest& r) -> StandInReply {
        if (r.target() == "/slow") {
            ++slow;
            return {standInAnswer(200, "slow").bytes, 6500ms};
        }
        if (r.target() == "/medium") {
            ++slow;
            return {standInAnswer(200, "medium").bytes, 2500ms};
        }
        if (r.target() == "/short") {
            ++slow;
            return {standInAnswer(200, "short").bytes, 1000ms};
        }
        return standInAnswer(200, "quick");
    });
    fetchOpts o = anyHTTP();
    o.PrivateOK = {"127.0.0.1"};
    // Leaves room for the longest delay, 6.5 s, so a slow fetch succeeds instead of timing out and
    // freeing its slot early.
    o.Timeout = 15s;
    // Starting a fetch doesn't mean that it has its slot yet. Once the site has seen n requests, n
    // slots are surely taken. Polls every 10 ms for up to about 5 s; a failed ASSERT leaves only
    // this lambda, not the test.
    auto waitForInFlight = [&](int n) {
        for (int i = 0; i < 500 && slow.load() < n; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(slow.load(), n);
    };

    {
        std::vector<std::future<Result<Fetched>>> running;
        for (int i = 0; i < 3; ++i)
            running.push_back(std::async(std::launch::async, [&] { return fetchBytes(site.url("/medium"), 100, "*/*", o); }));
        // This one ends after about 1 s and the other three after 2.5 s, so a slot comes free well
        // within the 5 s wait.
        running.push_back(std::async(std::launch::async, [&] { return fetchBytes(site.url("/short"), 100, "*/*", o); }));
        waitForInFlight(4);
        auto fifth = fetchBytes(site.url("/quick"), 100, "*/*", o);
        ASSERT_TRUE(fifth) << fifth.error().message();
        EXPECT_EQ(fifth->body, "quick");
        // get() waits for each fetch, so every slot is back before the next part begins.
        for (auto& f : running) EXPECT_TRUE(f.get());
    }
    // Can be reset without a race, as all fetches of the first part have finished.
    slow = 0;
    {
        std::vector<std::future<Result<Fetched>>> running;
        // A delay of 6.5 s outlasts the 5 s wait, so no slot comes free in time for the fifth.
        for (int i = 0; i < 4; ++i)
            running.push_back(std::async(std::launch::async, [&] { return fetchBytes(site.url("/slow"), 100, "*/*", o); }));
        waitForInFlight(4);
        auto fifth = fetchBytes(site.url("/quick"), 100, "*/*", o);
        ASSERT_FALSE(fifth);
        // The text stands without a prefix, because the refusal comes before send is called.
        EXPECT_EQ(fifth.error().message(), "busy; try again in a moment");
        // The refused fetch must not have disturbed the four that hold the slots.
        for (auto& f : running) EXPECT_TRUE(f.get());
    }
    // every slot came back
    auto after = fetchBytes(site.url("/quick"), 100, "*/*", o);
    // A slot lost by either outcome, success or refusal, would add up here.
    EXPECT_TRUE(after) << after.error().message();
}

// A client used directly (as uploads are): the method and body travel, a 307 repeats them, a
// 303 turns into a GET, and a caller's own rule can refuse every redirect.
TEST(RemoteClient, MethodsRedirectsAndOwnRule) {
    HttpStandIn site([](const StandInRequest& r) -> StandInReply {
        if (r.target() == "/put") return standInRedirect(307, "/put2");
        if (r.target() == "/post") return standInRedirect(303, "/result");
        // Echoes the request line and body, so the answer shows what the last hop really received.
        // The status is 201 because send, unlike fetchBytes, leaves judging it to the caller.
        return standInAnswer(201, r.line + "|" + r.body);
    });
    fetchOpts o = anyHTTP();
    o.PrivateOK = {"127.0.0.1"};
    auto client = newRemoteClient(o);
    ASSERT_TRUE(client);
    std::string body;
    // With no head callback, send accepts every head.
    RemoteSink sink{nullptr, [&](std::string_view b) {
                        body.append(b);
                        return true;
                    }};
    RemoteRequest put{"PUT", site.url("/put"), {}, "file bytes"};
    put.headers.set("Content-Type", "application/octet-stream");
    auto answer = (*client)->send(put, sink);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 201);
    // 307 keeps both the method and the body at the new address.
    EXPECT_EQ(body, "PUT /put2 HTTP/1.1|file bytes");

    body.clear();
    auto post = (*client)->send({"POST", site.url("/post"), {}, "form"}, sink);
    ASSERT_TRUE(post);
    // Nothing follows the bar: 303 dropped the body along with the method.
    EXPECT_EQ(body, "GET /result HTTP/1.1|");

    (*client)->setRedirectRule([](const ParsedAddress&, int) -> Result<void> { return fail("no redirects here"); });
    auto refused = (*client)->send(put, sink);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "no redirects here");
}

}  // namespace
}  // namespace velkin

namespace velkin {
namespace {

// https with a certificate only the options' extra roots vouch for (an account's own CA), and a
// redirect from there down to http, which only AllowHTTP permits.
TEST(FetchBytes, HttpsWithExtraRootsAndNoDowngrade) {
    testing::TempDir dir;
    // Both files live in the temporary directory and are written by the command below.
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    // The certificate is self-signed and made out to site.test, not to 127.0.0.1. It can match
    // only if the client checks it against the name in the URL while dialing the pinned address.
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                             "-subj /CN=site.test -addext subjectAltName=DNS:site.test -keyout " +
                             key + " -out " + cert + " >/dev/null 2>&1";
    // Needs the openssl program on the machine; without it the test stops here.
    ASSERT_EQ(std::system(make.c_str()), 0);
    HttpServerOptions serverOptions;
    serverOptions.tlsCertFile = cert;
    serverOptions.tlsKeyFile = key;
    // Port 0 lets the system pick a free one, read back below.
    auto server = HttpServer::listen("127.0.0.1:0", serverOptions);
    ASSERT_TRUE(server) << server.error().message();
    ASSERT_TRUE((*server)->start([](HttpRequest& r) {
        if (r.path() == "/down") return HttpResponse::redirect(302, "http://site.test/plain");
        return HttpResponse::text(200, "over tls");
    }));
    const std::string p = std::to_string((*server)->port());
    TestNetwork net;
    net.names["site.test"] = {"127.0.0.1"};
    net.publicOnes = {"127.0.0.1:" + p};

    // AllowHTTP stays off, which the redirect at the end depends on.
    fetchOpts o;
    o.AnyHost = true;
    auto untrusted = fetchBytes("https://site.test:" + p + "/", 100, "*/*", o, net.policy());
    ASSERT_FALSE(untrusted);
    // Only the prefix is compared, since the rest is the TLS library's wording.
    EXPECT_TRUE(untrusted.error().message().starts_with("couldn't fetch it: ")) << untrusted.error().message();

    // The self-signed certificate acts as its own root, so adding it is the only change between
    // the refusal above and the success below.
    o.TLS = RemoteTls{readFile(cert).value_or("")};
    auto trusted = fetchBytes("https://site.test:" + p + "/", 100, "*/*", o, net.policy());
    ASSERT_TRUE(trusted) << trusted.error().message();
    EXPECT_EQ(trusted->body, "over tls");

    // The extra root still applies, so the first hop succeeds. The redirect rule then refuses the
    // http address before anything is looked up or dialed for it.
    auto down = fetchBytes("https://site.test:" + p + "/down", 100, "*/*", o, net.policy());
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), "couldn't fetch it: redirected somewhere that isn't allowed");
    (*server)->stop();
}

}  // namespace
}  // namespace velkin
