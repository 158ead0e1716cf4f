// Link cards from the real velkin-server, its address rules untouched. On plain loopback a
// page is refused as private. Inside network and mount namespaces of their own
// (tests/support/own-network --test-net) the outside sites are one HTTPS stand-in on 203.0.113.10, which
// the rules count as public, reached under the sites' real names through a bind-mounted
// hosts file and trusted through SSL_CERT_FILE; real proxies (tinyproxy, microsocks) show in
// their logs that names reach them unresolved.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "links/outside_world.h"
#include "platform/files.h"
#include "platform/http/server.h"
#include "platform/encoding.h"
#include "platform/image.h"
#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/http_stand_in.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/xmpp/accounts/harness.h"

namespace velkin::enginetest {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Startup failure is recorded, not thrown, and leaves engine_ null. Each test therefore checks
// up() before any other method, since call() and port() dereference engine_ unchecked.
class Engine {
public:
    // A constructor can't use ASSERT_TRUE, which returns a value-less return from the function, so
    // the failure is reported with EXPECT_TRUE and up() carries it on to the test.
    explicit Engine(EngineRun run = {}) {
        auto started = ServingEngine::start({}, std::move(run));
        EXPECT_TRUE(started) << started.error().message();
        if (started) engine_ = std::move(*started);
    }
    bool up() const { return engine_ != nullptr; }
    Reply call(std::string_view method, std::string_view target, std::string_view body = {}) {
        // A transport failure marks the test failed and yields a default Reply, so callers can
        // read the fields without a check of their own.
        auto reply = jsonFetch(engine_->port(), method, target, body);
        EXPECT_TRUE(reply) << target << ": " << reply.error().message();
        return reply ? *reply : Reply{};
    }
    void setLinks(const std::string& links) {
        // The argument is raw JSON text spliced in as the value of "links", so it must be a
        // complete object such as {"enabled":true}.
        Reply stored = call("PUT", "/api/settings", R"({"links":)" + links + "}");
        EXPECT_EQ(stored.status, 200) << stored.body;
    }
    // The card as JSON, or {"error": text} with status 400.
    boost::json::object preview(const std::string& link) {
        // The link goes through the serializer, so quotes or backslashes in it are escaped. A
        // refusal comes back with status 400 and is a valid outcome here, while any other status
        // fails the test.
        Reply reply = call("POST", "/api/link/preview", boost::json::serialize(boost::json::object{{"url", link}}));
        EXPECT_TRUE(reply.status == 200 || reply.status == 400) << reply.status << " " << reply.body;
        // parse throws on a body that isn't JSON, which ends the test. JSON that isn't an object
        // becomes an empty object, for which text() gives "" on every key.
        auto parsed = boost::json::parse(reply.body);
        return parsed.is_object() ? parsed.as_object() : boost::json::object{};
    }
    std::string output() { return engine_->process().output(); }
    std::uint16_t port() const { return engine_->port(); }

private:
    std::unique_ptr<ServingEngine> engine_;
};

// A missing key and a value that isn't a string both give "", so comparing with "" means "no
// usable text", not "present but empty".
std::string text(const boost::json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

TEST(LinkCardsOnLoopback, APageOnThisMachineIsPrivate) {
    // The page would make a perfectly good card, so the refusal below can only come from where it
    // is served.
    velkin::testing::HttpStandIn page([](const velkin::testing::StandInRequest&) {
        return velkin::testing::standInAnswer(200, "<title>Inside</title>");
    });
    Engine engine;
    ASSERT_TRUE(engine.up());
    engine.setLinks(R"({"enabled":true})");
    auto answer = engine.preview(page.url("/page"));
    EXPECT_EQ(text(answer, "error"), "couldn't fetch it: that host resolves to a private address");
    // The refusal has to come before any request: an engine that fetched first and judged the
    // address later would leave an entry here.
    EXPECT_TRUE(page.requests().empty());
}

// ---- inside the namespace ----

const std::vector<std::string> siteNames = {
    "news.example",         "img.example",           "www.youtube.com",        "i.ytimg.com",
    "www.openstreetmap.org", "nominatim.openstreetmap.org", "tile.openstreetmap.org", "www.zillow.com",
    // the services of clicked-value lookups
    "stat.ripe.net",        "cveawg.mitre.org",      "www.rfc-editor.org",     "api.macvendors.com",
};
constexpr const char* siteAddress = "203.0.113.10";
// A site only the proxies can resolve: its card proves the engine handed the name on.
constexpr const char* proxiedSite = "behind-the-proxy.example";

std::string hostsFile(const std::vector<std::string>& names) {
    std::string hosts = "127.0.0.1 localhost\n";
    for (const auto& n : names) hosts += std::string(siteAddress) + " " + n + "\n";
    return hosts;
}

// A picture of one opaque colour. Image keeps four bytes per pixel, so 800 by 400 fills 1,280,000
// bytes before encoding.
std::string pngOf(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Image image{w, h, {}};
    for (int i = 0; i < w * h; ++i) image.rgba.insert(image.rgba.end(), {r, g, b, 255});
    auto bytes = encodePNGImage(image);
    return {bytes->begin(), bytes->end()};
}

HttpResponse reply(int status, std::string body, std::string type = "text/html; charset=utf-8") {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.set("Content-Type", type);
    return r;
}

// Every outside site, by the name it was asked under; each request logged as "host target".
HttpResponse outsideSite(HttpRequest& r, const std::string& host) {
    // Hosts are told apart first and paths after. A host whose known paths don't match falls
    // through to the article page at the end, so a lookup that asks with a wrong query gets HTML
    // in place of its JSON.
    const std::string target(r.target());
    if (host == "img.example" || host == "i.ytimg.com") return reply(200, pngOf(800, 400, 30, 120, 200), "image/png");
    if (host == "tile.openstreetmap.org") return reply(200, pngOf(256, 256, 230, 225, 210), "image/png");
    if (host == "nominatim.openstreetmap.org")
        return reply(200, R"([{"lat":"51.5033635","lon":"-0.1276248","display_name":"10, Downing Street, London",
            "address":{"house_number":"10","road":"Downing Street","city":"London","country":"United Kingdom"}}])",
                     "application/json");
    // The page and the oEmbed answer carry different titles, "YouTube" and "A talk", so the card's
    // title shows which of the two was used.
    if (host == "www.youtube.com") {
        if (target.starts_with("/oembed?"))
            return reply(200, R"({"type":"video","title":"A talk","author_name":"A channel","provider_name":"YouTube",
                "thumbnail_url":"https://i.ytimg.com/vi/abc/hq.png"})", "application/json");
        return reply(200, R"(<title>YouTube</title><meta property="og:site_name" content="YouTube">)");
    }
    if (host == "www.zillow.com") return reply(403, "Access denied");
    if (host == "stat.ripe.net") {
        if (target == "/data/prefix-overview/data.json?resource=8.8.8.0%2F24")
            return reply(200, R"({"data":{"resource":"8.8.8.0/24","announced":true,"asns":[{"asn":15169,"holder":"GOOGLE"}]}})",
                         "application/json");
        // A single address is asked for as it is, and the answer names the prefix that holds it.
        // That prefix is what the lookup test expects as the title.
        if (target == "/data/prefix-overview/data.json?resource=8.8.8.8")
            return reply(200, R"({"data":{"resource":"8.8.8.0/24","announced":false}})", "application/json");
        if (target == "/data/as-overview/data.json?resource=AS15169")
            return reply(200, R"({"data":{"holder":"GOOGLE","announced":true}})", "application/json");
    }
    if (host == "cveawg.mitre.org" && target == "/api/cve/CVE-2021-44228")
        return reply(200, R"({"containers":{"cna":{"title":"Log4Shell"}}})", "application/json");
    if (host == "www.rfc-editor.org" && target == "/rfc/rfc6120.json")
        return reply(200, R"({"title":"XMPP: Core","status":"PROPOSED STANDARD"})", "application/json");
    // Only the first three bytes of the hardware address are in the path; a request with the full
    // address would not match.
    if (host == "api.macvendors.com" && target == "/00:11:22") return reply(200, "CIMSYS Inc", "text/plain");
    // The outside name itself passes the address rules; only the second hop points at loopback.
    // That makes the check of redirect targets visible.
    if (target == "/to-inside") {
        HttpResponse hop = HttpResponse::redirect(302, "http://127.0.0.1:9/");
        return hop;
    }
    if (target == "/inside-picture")
        return reply(200, R"(<title>Inside picture</title><meta property="og:image" content="https://127.0.0.1/x.png">)");
    // The target is echoed in og:title, so /article gives "Page /article" and each test can tell
    // which page its card came from. The plain title says "Ignored" to show that og:title wins.
    return reply(200, R"(<!doctype html><html><head><title>Ignored</title>
        <meta property="og:title" content="Page )" + target + R"("><meta property="og:description" content="What it says">
        <meta property="og:site_name" content="News"><meta property="og:image" content="https://img.example/wide.png">
        </head><body>text</body></html>)");
}

// The order in SetUp matters: certificate, hosts file and listening site must all be in place
// before the engine starts, as it gets the certificate through its environment and connects by the
// mounted names.
class LinkCardsInANamespace : public ::testing::Test {
protected:
    void SetUp() override {
        const char* inside = std::getenv("VELKIN_LINK_NETNS");
        // GTEST_SKIP returns from SetUp and the test body doesn't run, but TearDown still does,
        // with sites and engine null.
        if (inside == nullptr || std::string_view(inside) != "1") GTEST_SKIP() << "runs under tests/support/own-network --test-net";
        std::vector<std::string> names = siteNames;
        names.push_back(proxiedSite);
        ASSERT_TRUE(velkin::testing::makeSiteCertificate(dir.path(), names));
        const std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
        // The self-made certificate is both what the site presents and what the engine is told to
        // trust.
        caFile = cert;

        ASSERT_TRUE(writeFile(dir.path() / "hosts", hostsFile(siteNames)));
        // A bind mount takes no file system type or data, hence the null pointers. Processes
        // started from here on inherit the mount namespace and see this file as /etc/hosts.
        ASSERT_EQ(::mount((dir.path() / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

        HttpServerOptions options;
        options.tlsCertFile = cert;
        options.tlsKeyFile = key;
        // Port 443, because the tests' https links name no port.
        auto server = HttpServer::listen(std::string(siteAddress) + ":443", options);
        ASSERT_TRUE(server) << server.error().message();
        sites = std::move(*server);
        // The handler logs the request before it answers, so once the engine has its answer the
        // entry is already in asked.
        ASSERT_TRUE(sites->start([this](HttpRequest& r) {
            std::string host(r.host());
            // Drops a port from the Host header, so "news.example:443" and "news.example" are
            // logged and matched alike.
            if (auto colon = host.rfind(':'); colon != std::string::npos) host.erase(colon);
            {
                // The inner block frees the lock before the answer is built; making the pictures
                // needs no shared state.
                std::lock_guard lock(mu);
                asked.push_back(host + " " + std::string(r.target()));
            }
            return outsideSite(r, host);
        }));

        EngineRun run;
        run.env = {{"SSL_CERT_FILE", caFile}};
        engine = std::make_unique<Engine>(std::move(run));
        ASSERT_TRUE(engine->up());
        engine->setLinks(R"({"enabled":true})");
    }
    void TearDown() override {
        // The engine goes first, so it can't ask a site that has stopped.
        engine.reset();
        // The handler uses mu and asked, which are declared after sites and so are destroyed
        // before it. Stopping the server here comes ahead of that. The pointer is null when SetUp
        // skipped or failed early.
        if (sites) sites->stop();
        ::umount("/etc/hosts");
    }
    // Matches the whole line, "host target" with the query included, so a differently encoded
    // query counts as not asked.
    int timesAsked(const std::string& line) {
        std::lock_guard lock(mu);
        return static_cast<int>(std::count(asked.begin(), asked.end(), line));
    }
    // GET of a card's picture from the engine: its status and content type.
    std::pair<int, std::string> picture(const std::string& path) {
        Reply got = engine->call("GET", path);
        return {got.status, std::string(got.headers.get("Content-Type"))};
    }

    // Declared first and so destroyed last: the certificate, hosts file and data folder in it
    // outlive the server and the engine that use them.
    velkin::testing::TempDir dir;
    std::string caFile;
    std::unique_ptr<HttpServer> sites;
    std::unique_ptr<Engine> engine;
    std::mutex mu;
    std::vector<std::string> asked;
};

// Clicked values are looked up at the public services under their own names; private ones
// never leave the engine.
TEST_F(LinkCardsInANamespace, LookupsOfEachKind) {
    // SetUp only turned the link cards on; lookups have a switch of their own.
    Reply on = engine->call("PUT", "/api/settings", R"({"lookups":true,"links":{"enabled":true}})");
    ASSERT_EQ(on.status, 200) << on.body;
    auto lookup = [&](const char* kind, const char* value) {
        Reply r = engine->call("POST", "/api/lookup",
                               boost::json::serialize(boost::json::object{{"kind", kind}, {"value", value}}));
        auto parsed = boost::json::parse(r.body).as_object();
        // Title and error come back through the same string, so a refused lookup can be compared
        // just like a found one.
        return parsed.contains("title") ? text(parsed, "title") : text(parsed, "error");
    };
    EXPECT_EQ(lookup("ip", "8.8.8.8"), "8.8.8.0/24");
    EXPECT_EQ(lookup("prefix", "8.8.8.9/24"), "8.8.8.0/24");
    // Lower case is accepted; the service is asked for AS15169 and the title shows that spelling.
    EXPECT_EQ(lookup("asn", "as15169"), "AS15169 \u00b7 GOOGLE");
    EXPECT_EQ(lookup("cve", "cve-2021-44228"), "CVE-2021-44228 \u00b7 Log4Shell");
    EXPECT_EQ(lookup("rfc", "RFC 6120"), "RFC 6120 \u00b7 XMPP: Core");
    EXPECT_EQ(lookup("mac", "00:11:22:33:44:55"), "CIMSYS Inc");
    // The count is taken in a lambda run on the spot, so the lock is gone before the next lookups.
    // Held any longer, it would block the site's handler should a request arrive after all, and
    // the test would hang instead of failing.
    const std::size_t before = [&] {
        std::lock_guard lock(mu);
        return asked.size();
    }();
    EXPECT_EQ(lookup("ip", "10.0.0.1"), "only public addresses are looked up");
    EXPECT_EQ(lookup("prefix", "192.168.0.0/16"), "only public prefixes are looked up");
    EXPECT_EQ(lookup("ip", "127.0.0.1"), "only public addresses are looked up");
    std::lock_guard lock(mu);
    // The error texts alone wouldn't show that nothing was sent; an unchanged count does.
    EXPECT_EQ(asked.size(), before);
}

TEST_F(LinkCardsInANamespace, CardsWithTheirPictures) {
    auto page = engine->preview("https://news.example/article");
    EXPECT_EQ(text(page, "title"), "Page /article") << boost::json::serialize(page);
    EXPECT_EQ(text(page, "site"), "News");
    // The card names a path on the engine, not the site's picture address, so whoever shows the
    // card need not contact the site.
    const std::string thumb = text(page, "image");
    ASSERT_TRUE(thumb.starts_with("/api/media/f/preview/")) << boost::json::serialize(page);
    // The site served a PNG and the engine hands out a JPEG, so this is a picture it made itself
    // and not the bytes passed through.
    EXPECT_EQ(picture(thumb), (std::pair<int, std::string>{200, "image/jpeg"}));
    // Counted after the picture was read from the engine: building the card fetched it once, and
    // serving it did not fetch it again.
    EXPECT_EQ(timesAsked("img.example /wide.png"), 1);

    auto video = engine->preview("https://www.youtube.com/watch?v=abc");
    EXPECT_EQ(text(video, "title"), "A talk") << boost::json::serialize(video);
    EXPECT_EQ(text(video, "author"), "A channel");
    EXPECT_TRUE(text(video, "image").starts_with("/api/media/f/preview/"));
    // The whole link travels as one encoded parameter, so its own "?v=abc" can't be taken for part
    // of the oEmbed query.
    EXPECT_EQ(timesAsked("www.youtube.com /oembed?url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3Dabc&format=json&maxwidth=640"), 1);

    auto place = engine->preview("https://www.openstreetmap.org/search?query=10%20Downing%20Street");
    // Put together from house_number and road, "10" and "Downing Street", not from display_name,
    // which has a comma between them.
    EXPECT_EQ(text(place, "title"), "10 Downing Street") << boost::json::serialize(place);
    EXPECT_EQ(text(place, "description"), "London, United Kingdom");
    const std::string map = text(place, "image");
    ASSERT_TRUE(map.starts_with("/api/media/f/preview/")) << boost::json::serialize(place);
    EXPECT_EQ(picture(map).first, 200);
    // The search words are decoded and encoded again: %20 in the link becomes + in the question to
    // the search service.
    EXPECT_EQ(timesAsked("nominatim.openstreetmap.org /search?format=jsonv2&limit=1&addressdetails=1&q=10+Downing+Street"), 1);

    // a listing site that refuses: the card from the link alone
    auto listing = engine->preview("https://www.zillow.com/homedetails/12-Elm-St-Dayton-OH-45402/111111_zpid/");
    // The path segment "12-Elm-St-Dayton-OH-45402" is split into street, town, state and postal
    // code.
    EXPECT_EQ(text(listing, "title"), "12 Elm St, Dayton, OH 45402") << boost::json::serialize(listing);
    EXPECT_EQ(text(listing, "site"), "Zillow");
}

TEST_F(LinkCardsInANamespace, AddressesThatLeadInsideAreRefused) {
    auto redirected = engine->preview("https://news.example/to-inside");
    // The same text as for a direct loopback link: a redirect's target is judged by the same rule
    // as the first address.
    EXPECT_EQ(text(redirected, "error"), "couldn't fetch it: that host resolves to a private address");
    auto card = engine->preview("https://news.example/inside-picture");
    // Here only the picture lies inside. The page itself is public, so the card keeps its title
    // and merely loses the image.
    EXPECT_EQ(text(card, "title"), "Inside picture") << boost::json::serialize(card);
    EXPECT_EQ(text(card, "image"), "");
}

// Under the desktop shell a thin page is rendered: the test plays the shell, reading
// "link-render" from the event stream and answering with the rendered text and a picture.
// The card it makes survives a restart in the data folder's file.
TEST_F(LinkCardsInANamespace, ThinPagesRenderedByTheShell) {
    // The engine from SetUp has neither the shell setting nor the data folder, so it is replaced.
    engine.reset();
    // Both engines of this test get this folder, which is how the second can find what the first
    // one stored.
    const std::string data = (dir.path() / "data").string();
    auto underShell = [&] {
        EngineRun run;
        run.env = {{"SSL_CERT_FILE", caFile}, {"VELKIN_SHELL", "1"}, {"JABBER_DATA_DIR", data}};
        auto started = std::make_unique<Engine>(std::move(run));
        // The lambda returns a value, so it can't use ASSERT_TRUE; the callers check up() again
        // and stop there.
        EXPECT_TRUE(started->up());
        return started;
    };
    const std::string link = "https://news.example/thin";
    const std::string description = "The whole text that the page wrote in by script, long enough to count.";
    const std::string shot = pngOf(1000, 600, 20, 200, 90);

    engine = underShell();
    ASSERT_TRUE(engine->up());
    engine->setLinks(R"({"enabled":true,"render":true})");
    // Written by the shell thread and read by the test only after join(), so it needs no lock.
    std::string renderId;
    {
        // Opened before the preview is asked for, so the event can't be missed. Declared before
        // the thread, it is also destroyed after it, and the thread never reads a closed stream.
        accounts_test::EventStream events(fmt::format("http://127.0.0.1:{}/api/events", engine->port()));
        // The shell needs its own thread because preview() below blocks until the card is
        // finished. A jthread also joins if preview() throws, where a plain joinable thread would
        // end the process.
        std::jthread shell([&] {
            auto asked = events.waitFor("link-render", [&](const boost::json::value& d) {
                return d.as_object().at("url").as_string() == link;
            });
            // Without the event renderId stays empty, and the size check after join() reports it.
            if (!asked) return;
            renderId = std::string(asked->data.as_object().at("id").as_string());
            Reply answered = engine->call("POST", "/api/ui/rendered",
                                          boost::json::serialize(boost::json::object{
                                              {"id", renderId}, {"title", " Rendered headline "},
                                              {"description", description}, {"image", base64Encode(asBytes(shot))}}));
            EXPECT_EQ(answered.status, 200) << answered.body;
        });
        auto card = engine->preview(link);
        shell.join();
        ASSERT_EQ(renderId.size(), 16u) << "no link-render";
        EXPECT_EQ(text(card, "title"), "Rendered headline") << boost::json::serialize(card);
        EXPECT_EQ(text(card, "description"), description);
        // The rendered answer has no site name, so this one comes from the page as fetched: the
        // card mixes both sources.
        EXPECT_EQ(text(card, "site"), "News");
        EXPECT_TRUE(card.contains("large") && card.at("large").as_bool()) << boost::json::serialize(card);
        for (const char* key : {"image", "imageWide"}) {
            const std::string address = text(card, key);
            ASSERT_TRUE(address.starts_with("/api/media/f/shot/")) << key << ": " << boost::json::serialize(card);
            EXPECT_EQ(picture(address).first, 200) << address;
        }
        // The page does name a picture in og:image, and it must not be fetched once a shot is
        // there.
        EXPECT_EQ(timesAsked("img.example /wide.png"), 0) << "the shot stands in for the page's picture";

        // An id is good for one answer. The second one with the same id is refused just like an id
        // that was never given out.
        Reply late = engine->call("POST", "/api/ui/rendered", R"({"id":")" + renderId + R"(","title":"again"})");
        EXPECT_EQ(late.body, "{\"error\":\"nobody is waiting for that\"}\n");
        Reply unknown = engine->call("POST", "/api/ui/rendered", R"({"id":"0123456789abcdef"})");
        EXPECT_EQ(unknown.body, "{\"error\":\"nobody is waiting for that\"}\n");
        EXPECT_EQ(events.of("link-render").size(), 1u);
    }

    // The reset can't be left to the assignment: that would start the new engine before destroying
    // the old one, and both would have the data folder open.
    engine.reset();
    engine = underShell();
    ASSERT_TRUE(engine->up());
    // Nobody plays the shell this time; the stream is only there to show that no rendering is
    // asked for.
    accounts_test::EventStream events(fmt::format("http://127.0.0.1:{}/api/events", engine->port()));
    auto again = engine->preview(link);
    EXPECT_EQ(text(again, "title"), "Rendered headline") << boost::json::serialize(again);
    EXPECT_TRUE(text(again, "image").starts_with("/api/media/f/shot/"));
    EXPECT_EQ(picture(text(again, "image")).first, 200);
    EXPECT_TRUE(events.of("link-render").empty());
    // The log in asked spans both engines, so one request in total means the second engine fetched
    // nothing.
    EXPECT_EQ(timesAsked("news.example /thin"), 1) << "the card came from the file";
}

// A proxy started for the test in a mount namespace of its own, whose hosts file also names
// the proxied site; its output and log in files; stopped with the test.
class Proxy {
public:
    Proxy(const std::filesystem::path& dir, const std::string& kind)
        : log_(dir / (kind + ".log")), out_(dir / (kind + ".out")) {
        // File names carry the kind, so the two proxies, run one after the other in the same
        // folder, don't share files.
        const auto hosts = dir / (kind + ".hosts");
        std::vector<std::string> names = siteNames;
        names.push_back(proxiedSite);
        EXPECT_TRUE(writeFile(hosts, hostsFile(names)));
        auto port = testsupport::freeTcpPort();
        EXPECT_TRUE(port);
        port_ = port ? *port : 0;
        std::vector<std::string> argv;
        // tinyproxy takes its port from a configuration file and microsocks from its arguments.
        // The -d keeps tinyproxy in the foreground, so it stays the process that pid_ names.
        if (kind == "tinyproxy") {
            const auto conf = dir / "tinyproxy.conf";
            EXPECT_TRUE(writeFile(conf, fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nLogFile \"{}\"\nLogLevel Info\n"
                                                   "MaxClients 10\nAllow 127.0.0.1\nConnectPort 443\n",
                                                   port_, log_.string())));
            argv = {"tinyproxy", "-d", "-c", conf.string()};
        } else {
            argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
        }
        // The script gets the hosts file as $0 and the proxy's command as "$@", which avoids
        // quoting paths in it. unshare and sh each replace themselves with the next program, so
        // pid_ ends up being the proxy itself and SIGTERM reaches it.
        argv.insert(argv.begin(), {"unshare", "--mount", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                   hosts.string()});
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // File actions run in the order added: descriptor 1 is opened first, then 2 is made a copy
        // of it, so both streams end up in one file.
        posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        std::vector<char*> args;
        // The pointers lead into the strings of argv, which must not change until the spawn is
        // done. The list has to end with a null pointer.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // posix_spawnp returns the error number itself, so 0 is the only success.
        EXPECT_EQ(::posix_spawnp(&pid_, args[0], &files, nullptr, args.data(), environ), 0) << kind;
        posix_spawn_file_actions_destroy(&files);
        bool listening = false;
        // Spawning returns before the proxy listens. Up to 100 attempts with a pause of 100 ms
        // each allow it at least ten seconds.
        for (int i = 0; i < 100 && !listening; ++i) {
            listening = testsupport::tcpAccepts(port_, std::chrono::milliseconds(100));
            if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(listening) << kind << ": " << log();
    }
    ~Proxy() {
        // With pid_ still at -1 the kill below would signal every process the test may signal, so
        // nothing is sent unless there is a child.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Waiting reaps the child and makes sure the proxy is gone before the next one starts or
        // the folder is removed.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::uint16_t port() const { return port_; }
    // microsocks is given no log file, so log_ is missing for it and counts as empty; its messages
    // are in out_.
    std::string log() const { return readFile(log_).value_or("") + readFile(out_).value_or(""); }

private:
    std::filesystem::path log_, out_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

TEST_F(LinkCardsInANamespace, ProxiesGetNamesUnresolved) {
    const std::string link = std::string("https://") + proxiedSite + "/article";
    // the engine itself cannot resolve the name
    auto direct = engine->preview(link);
    // Shows that the name really can't be resolved here, without which the cards below would prove
    // nothing about the proxies.
    EXPECT_TRUE(text(direct, "error").starts_with("couldn't fetch it: lookup")) << boost::json::serialize(direct);

    for (const char* kind : {"tinyproxy", "microsocks"}) {
        SCOPED_TRACE(kind);
        Proxy proxy(dir.path(), kind);
        // The "h" in socks5h means the proxy resolves the host name. With an HTTP proxy the name
        // goes into the CONNECT line.
        const std::string scheme = std::string_view(kind) == "tinyproxy" ? "http" : "socks5h";
        // Doubled braces are literal ones for fmt; only the scheme and the port are filled in.
        engine->setLinks(fmt::format(R"({{"enabled":true,"proxy":"{}://127.0.0.1:{}"}})", scheme, proxy.port()));
        // A path for each proxy, such as /through-tinyproxy, keeps the second card from being
        // answered by the first and lets the requests be counted apart.
        const std::string path = std::string("/through-") + kind;
        auto card = engine->preview(std::string("https://") + proxiedSite + path);
        EXPECT_EQ(text(card, "title"), "Page " + path) << boost::json::serialize(card) << proxy.log();
        EXPECT_EQ(timesAsked(std::string(proxiedSite) + " " + path), 1);
        // Only tinyproxy's log is checked for the name. For microsocks the card itself is the
        // proof, as the engine could not have found the address.
        if (std::string_view(kind) == "tinyproxy") {
            EXPECT_NE(proxy.log().find(std::string("CONNECT ") + proxiedSite + ":443"), std::string::npos) << proxy.log();
        }
    }
}

}  // namespace
}  // namespace velkin::enginetest
