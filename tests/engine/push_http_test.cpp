// Web push to a stand-in push service (tests/support/push_service.py under Debian's python3),
// which checks what a real service checks: the headers, the VAPID token (verified with
// python3-cryptography against its k= key) and the message, which it decrypts with the fake
// browser's private key and secret. In process the store reaches it on loopback through a test
// network. The real velkin-server reaches it, its address rules untouched, inside network and
// mount namespaces of their own (tests/support/own-network --test-net) on 203.0.113.10:443 under an
// allow-listed name, trusted through SSL_CERT_FILE.
#include <curl/curl.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alerts/push_testing.h"
#include "links/outside_world.h"
#include "links/test_network.h"
#include "platform/files.h"
#include "platform/log.h"
#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/json_line_peer.h"
#include "tests/support/launch_token.h"
#include "tests/support/process.h"
#include "tests/support/silent_listener.h"
#include "tests/support/temp_dir.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using velkin::testing::FakeBrowser;
using velkin::testing::pushServiceHost;
using Json = boost::json::object;

// Runs push_service.py as a child process and talks to it in JSON: commands go out through call,
// and deliveries come back as events picked by path. The tests start it, hand it the browser's
// keys with setBrowser, let the engine or store push, then read what the service made of each
// request from delivery.
class PushServicePeer : public testsupport::JsonLinePeer {
public:
    // The service with a certificate for pushServiceHost made in folder; listening on
    // address:port (0: any free port).
    static Result<std::unique_ptr<PushServicePeer>> start(const fs::path& folder, const std::string& address,
                                                          std::uint16_t port) {
        // Leaves cert.pem and key.pem in folder. Both are passed to the script below, and the
        // tests read cert.pem again as the root that the push client trusts.
        if (!velkin::testing::makeSiteCertificate(folder, {pushServiceHost})) return fail("openssl made no certificate");
        // The constructor is private, so std::make_unique can't reach it and the pointer is built
        // with new here.
        std::unique_ptr<PushServicePeer> peer(new PushServicePeer());
        VELKIN_TRY_VOID(peer->launch(fs::path(VELKIN_SOURCE_DIR) / "tests/support/push_service.py", {}));
        VELKIN_TRY(listening, peer->call({{"cmd", "listen"}, {"address", address}, {"port", port},
                                          {"cert", (folder / "cert.pem").string()}, {"key", (folder / "key.pem").string()}}));
        // The port comes from the answer and not from the argument, because with port 0 the real
        // number is known only once the script is listening.
        peer->port_ = static_cast<std::uint16_t>(listening.at("port").to_number<int>());
        return peer;
    }
    // Must come before the first push whose payload is checked: the service needs the browser's
    // private scalar and auth secret to decrypt a message. The answer's content is dropped; only a
    // failed call is reported.
    [[nodiscard]] Result<void> setBrowser(const FakeBrowser& browser) {
        Bytes scalar = scalarOf(browser);
        auto done = call({{"cmd", "browser"}, {"private", velkin::testing::url64(scalar)}, {"auth", browser.auth()}});
        if (!done) return std::unexpected(done.error());
        return {};
    }
    // The next delivery to path.
    std::optional<Json> delivery(const std::string& path) {
        // Matches on the path alone, so a path that was pushed to earlier in the same test needs
        // discardEvents first if the new delivery is the one wanted. Gives nothing when no match
        // arrives in 30 seconds.
        return waitForEvent([path](const Json& e) { return text(e, "event") == "delivery" && text(e, "path") == path; }, 30s);
    }
    std::uint16_t port() const { return port_; }

private:
    PushServicePeer() : JsonLinePeer("push service") {}
    // The browser's private scalar, read back from its PKCS#8 form (the last 32 bytes of the
    // private key octet string OpenSSL writes for P-256: version, algorithm, then ECPrivateKey).
    static Bytes scalarOf(const FakeBrowser& browser) {
        const Bytes der = browser.key.pkcs8().value();
        // ECPrivateKey: 30 .. 02 01 01 04 20 <32 bytes>
        static constexpr std::uint8_t marker[] = {0x02, 0x01, 0x01, 0x04, 0x20};
        // The five marker bytes are a DER integer of value 1 (02 01 01) followed by the header of
        // a 32-byte octet string (04 20). The scalar therefore starts at offset 5 and ends before
        // offset 37.
        auto at = std::search(der.begin(), der.end(), std::begin(marker), std::end(marker));
        EXPECT_NE(at, der.end());
        return Bytes(at + 5, at + 37);
    }
    std::uint16_t port_ = 0;
};

std::string text(const Json& o, const char* key) { return testsupport::JsonLinePeer::text(o, key); }
// A delivery without a claims object gives an empty string, so a missing token shows up as a
// failed comparison and not as an exception.
std::string claim(const Json& delivery, const char* key) {
    auto* claims = delivery.if_contains("claims");
    return claims && claims->is_object() ? text(claims->as_object(), key) : std::string();
}

// ---- in process: the store on loopback ----

TEST(PushServiceInProcess, DeliveriesPassAnIndependentCheck) {
    velkin::testing::TempDir dir;
    auto service = PushServicePeer::start(dir.path(), "127.0.0.1", 0);
    ASSERT_TRUE(service) << service.error().message();
    FakeBrowser browser;
    ASSERT_TRUE((*service)->setBrowser(browser));
    velkin::testing::TestNetwork net;
    // The endpoint URLs name a host without a port. The test network sends that name to loopback
    // and to the port the service really got, while the client still sees the name its certificate
    // was made for.
    net.names[pushServiceHost] = {"127.0.0.1"};
    net.ports[pushServiceHost] = (*service)->port();
    net.publicOnes.insert(fmt::format("127.0.0.1:{}", (*service)->port()));
    // reach holds only a pointer to policy. Declared before the store, policy is destroyed after
    // it.
    const AddressPolicy policy = net.policy();
    PushReach reach;
    reach.addresses = &policy;
    reach.tls = RemoteTls{readFile(dir.path() / "cert.pem").value()};
    velkin::testing::TempDir data;
    auto store = PushStore::OpenPush(data.path(), reach);
    const std::string base = std::string("https://") + pushServiceHost;
    // Both subscriptions carry the same browser keys, so the service can decrypt either message;
    // the path is what makes it accept the first and report the second as gone.
    ASSERT_TRUE(store->Subscribe("https://chat.example", base + "/wpush/one", browser.p256dh(), browser.auth(), "phone"));
    ASSERT_TRUE(store->Subscribe("https://chat.example", base + "/gone/two", browser.p256dh(), browser.auth(), "old"));
    // The ✓ takes several bytes in UTF-8, so the comparison below also shows that the payload
    // arrives byte for byte.
    const std::string payload = R"({"title":"Ann","body":"hello ✓","hash":"a1|ann@example.org","tag":"t","test":false})";
    auto outcome = store->SendAll(payload);
    // Two messages are sent but only one counts as delivered. The loop below shows that the
    // refused one was well formed too, so its refusal comes from the path and not from a bad
    // request.
    EXPECT_EQ(outcome.delivered, 1u);
    for (const char* path : {"/wpush/one", "/gone/two"}) {
        auto delivery = (*service)->delivery(path);
        ASSERT_TRUE(delivery) << path << (*service)->stderrText();
        EXPECT_EQ(text(*delivery, "error"), "") << path;
        EXPECT_EQ(text(*delivery, "payload"), payload) << path;
        EXPECT_EQ(claim(*delivery, "sub"), "https://chat.example");
        EXPECT_EQ(text(*delivery, "key"), store->PublicKey().value());
    }
    // Two subscriptions less the gone one: SendAll itself drops it, with no further call needed.
    EXPECT_EQ(store->Count(), 1u);
}

// A service that takes the connection and never answers: the guarded client gives up, the
// failure is logged with the service's host and the subscription stays for the next alert.
TEST(PushServiceInProcess, ASilentServiceIsLoggedAndKept) {
    velkin::testing::SilentListener silent;
    velkin::testing::TestNetwork net;
    net.names[pushServiceHost] = {"127.0.0.1"};
    ASSERT_TRUE(silent.listening());
    const std::string address = silent.address();
    net.ports[pushServiceHost] = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    net.publicOnes.insert(address);
    const AddressPolicy policy = net.policy();
    PushReach reach;
    reach.addresses = &policy;
    velkin::testing::TempDir data;
    auto store = PushStore::OpenPush(data.path(), reach);
    FakeBrowser browser;
    ASSERT_TRUE(store->Subscribe("", std::string("https://") + pushServiceHost + "/wpush/silent", browser.p256dh(),
                                 browser.auth(), ""));
    std::vector<std::string> lines;
    // The sink writes into the local vector by reference. It is taken out again straight after
    // SendAll, before the first ASSERT that could leave the test and destroy the vector while log
    // calls still reach it.
    setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    auto outcome = store->SendAll("{}");
    setLogSink(nullptr);
    EXPECT_EQ(outcome.delivered, 0u);
    ASSERT_TRUE(outcome.lastError);
    const std::string error = outcome.lastError->message();
    EXPECT_TRUE(error.starts_with(std::string(pushServiceHost) + ": ")) << error;
    ASSERT_EQ(lines.size(), 1u);
    // Only the end of the line is compared, so whatever the logger puts in front doesn't matter.
    // The text must equal lastError, which ties the log to what the caller is told.
    EXPECT_TRUE(lines[0].ends_with("push: " + error + "\n")) << lines[0];
    EXPECT_EQ(store->Count(), 1u);
}

// ---- the real binary in a namespace ----

constexpr const char* serviceAddress = "203.0.113.10";

// Gives each test a running service and a real engine that finds it by ordinary name lookup.
// Set-up order matters: the hosts file is mounted first, then the service listens, then it learns
// the browser's keys, and the engine starts last.
class PushInANamespace : public ::testing::Test {
protected:
    void SetUp() override {
        const char* inside = std::getenv("VELKIN_LINK_NETNS");
        // The skip returns before anything is mounted or started, so TearDown then has only empty
        // pointers to reset and no mount to undo.
        if (inside == nullptr || std::string_view(inside) != "1") GTEST_SKIP() << "runs under tests/support/own-network --test-net";
        ASSERT_TRUE(writeFile(dir.path() / "hosts", fmt::format("127.0.0.1 localhost\n{} {}\n", serviceAddress, pushServiceHost)));
        // A bind mount covers /etc/hosts with the test's copy without changing the file beneath.
        // It needs the mount namespace of its own, or the whole machine would see the altered
        // names.
        ASSERT_EQ(::mount((dir.path() / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        // Set only once the mount has succeeded, so TearDown never unmounts something this test
        // didn't put there.
        mounted = true;
        // Port 443 because the subscribed endpoints are https URLs without a port.
        auto started = PushServicePeer::start(dir.path(), serviceAddress, 443);
        ASSERT_TRUE(started) << started.error().message();
        service = std::move(*started);
        ASSERT_TRUE(service->setBrowser(browser));
        startEngine();
    }
    void TearDown() override {
        engine.reset();
        service.reset();
        if (mounted) ::umount("/etc/hosts");
    }
    // Also serves as the restart: the old engine is dropped before the new one opens the same data
    // folder, and everything kept in data carries over.
    void startEngine() {
        engine.reset();
        EngineRun run;
        run.env = {{"SSL_CERT_FILE", (dir.path() / "cert.pem").string()}, {"JABBER_DATA_DIR", data.path().string()}};
        auto started = ServingEngine::start({}, std::move(run));
        ASSERT_TRUE(started) << started.error().message();
        engine = std::move(*started);
    }
    // A request that fails is reported here and gives an empty Reply, so callers can compare the
    // body without checking first. No Origin header is sent, which is why tokens for these
    // subscriptions carry the mailto subject.
    Reply call(std::string_view method, std::string_view target, std::string_view body = {}) {
        std::vector<std::pair<std::string, std::string>> headers{{"Host", fmt::format("127.0.0.1:{}", engine->port())},
                                                                 {"Content-Type", "application/json"}};
        auto reply = fetch(engine->port(), method, target, headers, body);
        EXPECT_TRUE(reply) << target << ": " << reply.error().message();
        return reply ? *reply : Reply{};
    }
    Json key() { return boost::json::parse(call("GET", "/api/push/key").body).as_object(); }
    Reply subscribe(const std::string& path) {
        return call("POST", "/api/push/subscribe",
                    boost::json::serialize(Json{{"endpoint", std::string("https://") + pushServiceHost + path},
                                                {"keys", {{"p256dh", browser.p256dh()}, {"auth", browser.auth()}}},
                                                {"label", "Android"}}));
    }
    // A missing file reads as empty text, and a check that some path is absent would then pass.
    // Pair such checks with one for a path that must be present.
    std::string pushFile() { return readFile(data.path() / "push.json").value_or(""); }

    // dir holds the hosts file and certificates; data is the engine's own folder, which outlives
    // each engine started on it.
    velkin::testing::TempDir dir, data;
    bool mounted = false;
    FakeBrowser browser;
    std::unique_ptr<PushServicePeer> service;
    std::unique_ptr<ServingEngine> engine;
};

TEST_F(PushInANamespace, TheTestNotificationAndTheServicesAnswers) {
    // Copied into a string at once, because key() returns a temporary object that is gone after
    // this statement.
    const std::string publicKey = std::string(key().at("key").as_string());
    // 65 bytes is the size of an uncompressed P-256 point: one leading byte and two coordinates of
    // 32 bytes.
    EXPECT_EQ(velkin::testing::url64(publicKey).size(), 65u);
    EXPECT_EQ(call("POST", "/api/push/test").body, "{\"error\":\"no phone is subscribed yet\"}\n");

    EXPECT_EQ(subscribe("/wpush/v2/phone").body, "{\"subscriptions\":1}\n");
    EXPECT_EQ(call("POST", "/api/push/test").body, "{\"ok\":true}\n");
    auto delivery = service->delivery("/wpush/v2/phone");
    ASSERT_TRUE(delivery) << engine->process().output() << service->stderrText();
    EXPECT_EQ(text(*delivery, "error"), "");
    EXPECT_EQ(text(*delivery, "payload"),
              R"({"title":"Velkin","body":"Phone notifications are working.","hash":"","tag":"test","test":true})");
    // A page on plain http named no origin: the token's subject is the mailto address.
    EXPECT_EQ(claim(*delivery, "sub"), pushMailtoSubject);
    EXPECT_EQ(claim(*delivery, "aud"), std::string("https://") + pushServiceHost);
    EXPECT_EQ(text(*delivery, "key"), publicKey);

    // After a restart: the same key and subscription.
    startEngine();
    Json again = key();
    EXPECT_EQ(again.at("key").as_string(), publicKey);
    EXPECT_EQ(again.at("subscriptions").as_int64(), 1);

    // Gone subscriptions go; a failing service's stays, logged.
    EXPECT_EQ(subscribe("/gone/a").body, "{\"subscriptions\":2}\n");
    EXPECT_EQ(subscribe("/missing/b").body, "{\"subscriptions\":3}\n");
    EXPECT_EQ(subscribe("/broken/c").body, "{\"subscriptions\":4}\n");
    // The phone's path already had a delivery above. Dropping the old events makes sure the loop
    // below sees the new one.
    service->discardEvents();
    EXPECT_EQ(call("POST", "/api/push/test").body, "{\"ok\":true}\n");
    for (const char* path : {"/wpush/v2/phone", "/gone/a", "/missing/b", "/broken/c"}) {
        auto got = service->delivery(path);
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(text(*got, "error"), "") << path;
    }
    EXPECT_TRUE(engine->process().waitForOutput(fmt::format("push: {} answered 500", pushServiceHost), 30s))
        << engine->process().output();
    // The ok answer isn't taken as proof that the removals are done, so the count is polled, 300
    // times at 100 ms or about 30 seconds. Four subscriptions less /gone/a and /missing/b leave 2.
    for (int i = 0; i < 300 && key().at("subscriptions").as_int64() != 2; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(key().at("subscriptions").as_int64(), 2);
    const std::string file = pushFile();
    EXPECT_NE(file.find("/wpush/v2/phone"), std::string::npos);
    EXPECT_NE(file.find("/broken/c"), std::string::npos);
    EXPECT_EQ(file.find("/gone/a"), std::string::npos);
    EXPECT_EQ(file.find("/missing/b"), std::string::npos);
}

// libcurl's write callback, which may run several times for one body, so it appends. Returning
// anything but the full byte count would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One request to an engine serving HTTPS with the certificate `cert`, sent from a page of
// `origin`; the answer's body.
std::string overTls(std::uint16_t port, const fs::path& cert, const std::string& method, const std::string& path,
                    const std::string& body, const std::string& origin) {
    std::string answer;
    CURL* curl = curl_easy_init();
    const std::string url = fmt::format("https://127.0.0.1:{}{}", port, path);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // curl_slist_append copies the string, so the temporary may go at once. The list itself isn't
    // copied by the handle and is freed only after the transfer.
    headers = curl_slist_append(headers, ("Origin: " + origin).c_str());
    headers = curl_slist_append(headers, ("Authorization: " + testsupport::launchAuthorization(port)).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The certificate is self-signed, so it acts as its own root.
    curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
    // An empty proxy string also overrides proxy environment variables, which could otherwise
    // divert the loopback request.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl keeps only the pointer, and body outlives the transfer. An empty body still has to be
    // set: CURLOPT_CUSTOMREQUEST changes just the verb, and this option makes curl send it as a
    // POST with length zero.
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
    return answer;
}

// A page served over HTTPS names its origin, which the token then gives as its subject.
TEST_F(PushInANamespace, AnHttpsPageIsTheTokensSubject) {
    // Stops the plain-http engine from SetUp, since the one started below uses the same data
    // folder.
    engine.reset();
    const fs::path cert = dir.path() / "engine-cert.pem", key = dir.path() / "engine-key.pem";
    auto made = testsupport::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                         "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out", cert.string()},
                                        {}, 60s);
    ASSERT_TRUE(made && made->exitCode == 0);
    // Chosen in advance, since the expected start-up line and the page's origin both contain the
    // port.
    auto port = testsupport::freeTcpPort();
    ASSERT_TRUE(port);
    EngineRun run;
    run.args = {"-addr", fmt::format("127.0.0.1:{}", *port), "-open", "none", "-share-addr", "off", "-tls-cert",
                cert.string(), "-tls-key", key.string()};
    // Two certificates are in play: SSL_CERT_FILE names the push service's, which the engine must
    // trust, while -tls-cert above names the engine's own, which overTls trusts.
    run.env = {{"SSL_CERT_FILE", (dir.path() / "cert.pem").string()}, {"JABBER_DATA_DIR", data.path().string()}};
    auto process = EngineProcess::start(run);
    ASSERT_TRUE(process);
    // No request may go out before this line appears; it shows that the engine is up and serving
    // https on the chosen port.
    ASSERT_TRUE((*process)->waitForOutput(fmt::format("open Velkin at https://127.0.0.1:{}/?token=", *port), 30s))
        << (*process)->output();
    const std::string origin = fmt::format("https://127.0.0.1:{}", *port);
    const std::string subscription = boost::json::serialize(
        Json{{"endpoint", std::string("https://") + pushServiceHost + "/wpush/v2/https-page"},
             {"keys", {{"p256dh", browser.p256dh()}, {"auth", browser.auth()}}}});
    EXPECT_EQ(overTls(*port, cert, "POST", "/api/push/subscribe", subscription, origin), "{\"subscriptions\":1}\n");
    EXPECT_EQ(overTls(*port, cert, "POST", "/api/push/test", "", origin), "{\"ok\":true}\n");
    auto delivery = service->delivery("/wpush/v2/https-page");
    ASSERT_TRUE(delivery) << (*process)->output();
    EXPECT_EQ(text(*delivery, "error"), "");
    EXPECT_EQ(claim(*delivery, "sub"), origin);
    // The origin is stored with the subscription, so the subject can be rebuilt for later pushes
    // that no page request starts.
    EXPECT_NE(pushFile().find("\"origin\": \"" + origin + "\""), std::string::npos) << pushFile();
}

}  // namespace
}  // namespace velkin::enginetest
