// -tls-cert and -tls-key: the engine serves HTTPS with them, and files it cannot load end it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/launch_token.h"
#include "tests/support/process.h"

namespace velkin::enginetest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// libcurl may hand the body over in several pieces, so each one is appended to the string given as
// CURLOPT_WRITEDATA. Returning a count other than size * count would make libcurl fail the
// transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

TEST(EngineTls, ServesHttpsWithTheGivenFiles) {
    auto dir = testsupport::TempDir::create("velkin-tls-");
    ASSERT_TRUE(dir);
    const fs::path cert = dir->path() / "cert.pem", key = dir->path() / "key.pem";
    // Self-signed, with an unencrypted key (-nodes), so no passphrase is needed to load it. The
    // URL below names its host by IP address, which is matched against the IP entry in
    // subjectAltName.
    auto made = testsupport::runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                         "-keyout", key.string(), "-out", cert.string()},
                                        {}, 60s);
    ASSERT_TRUE(made && made->exitCode == 0) << (made ? made->err : made.error().message());

    // The readiness check of ServingEngine speaks plain HTTP, so this one is started by hand.
    auto port = testsupport::freeTcpPort();
    ASSERT_TRUE(port);
    EngineRun run;
    run.args = {"-addr", fmt::format("127.0.0.1:{}", *port), "-open", "none", "-share-addr", "off", "-tls-cert",
                cert.string(), "-tls-key", key.string()};
    run.env = {{"JABBER_DATA_DIR", (dir->path() / "data").string()}};
    auto process = EngineProcess::start(run);
    ASSERT_TRUE(process);
    ASSERT_TRUE((*process)->waitForOutput("running at", 30s)) << (*process)->output();
    // the launch address is one the browser can open: https
    ASSERT_TRUE((*process)->waitForOutput(fmt::format("open Velkin at https://127.0.0.1:{}/?token=", *port), 30s))
        << (*process)->output();

    std::string body;
    long status = 0;
    CURLcode code = CURLE_OK;
    // Up to 50 tries, 100 ms apart, each with a fresh handle and an emptied body, so a failed try
    // leaves nothing in the text checked below. An HTTP answer ends the loop whatever its status,
    // because libcurl returns CURLE_OK for error statuses too unless told otherwise; that is why
    // the status has its own check.
    for (int attempt = 0; attempt < 50; ++attempt) {
        body.clear();
        CURL* curl = curl_easy_init();
        std::string url = fmt::format("https://127.0.0.1:{}/api/session", *port);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // The self-signed certificate acts as its own authority, so libcurl's checks of the chain
        // and the host name can stay switched on.
        curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        // libcurl does not copy this list, so it has to live until the transfer is over and is
        // freed by hand afterwards.
        curl_slist* headers =
            curl_slist_append(nullptr, ("Authorization: " + testsupport::launchAuthorization(*port)).c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        code = curl_easy_perform(curl);
        curl_slist_free_all(headers);
        // The status belongs to the handle, so it is read before the cleanup destroys it.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        if (code == CURLE_OK) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find("\"serverMode\":false"), std::string::npos) << body;

    // plain HTTP on the TLS port is told so
    auto plain = fetch(*port, "GET", "/", {{"Host", fmt::format("127.0.0.1:{}", *port)}});
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->status, 400);
}

TEST(EngineTls, FilesThatCannotBeLoadedAreFatal) {
    auto dir = testsupport::TempDir::create("velkin-tls-");
    ASSERT_TRUE(dir);
    auto port = testsupport::freeTcpPort();
    ASSERT_TRUE(port);
    // Neither file is created in the fresh folder. The two paths differ, so the output shows which
    // one was reported: it must be the certificate.
    const fs::path cert = dir->path() / "missing-cert.pem";
    EngineRun run;
    run.args = {"-addr", fmt::format("127.0.0.1:{}", *port), "-open", "none", "-share-addr", "off", "-tls-cert",
                cert.string(), "-tls-key", (dir->path() / "missing-key.pem").string()};
    run.env = {{"JABBER_DATA_DIR", (dir->path() / "data").string()}};
    EngineExit exit = runToExit(run);
    EXPECT_EQ(exit.status, 1);
    // The search text stops after the colon, which leaves the wording of the system's reason open.
    EXPECT_NE(exit.output.find(fmt::format("tls: certificate {}: ", cert.string())), std::string::npos) << exit.output;
}

}  // namespace
}  // namespace velkin::enginetest
