/*
 * Runs a disposable XMPP server by calling an external script with start, register, invite and
 * stop. ProsodyFixture::start picks the server kind, makes the temporary folder, starts the server
 * and turns the script's printed assignments into ports, paths and a pid. The calls go through
 * run, which adds the options as environment variables and turns a non-zero exit into an error.
 * running_ ties start to stop: once it is set, the destructor shuts the server down.
 */
#include "tests/support/prosody_fixture.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/log.h"

#ifndef VELKIN_SOURCE_DIR
#error "VELKIN_SOURCE_DIR must name the source tree"
#endif

namespace velkin::testsupport {
namespace {

// Longer than the script's own bounds (port retries, SIGTERM then SIGKILL), so a hang in it
// fails the test instead of stalling it.
constexpr std::chrono::seconds scriptTimeout{60};

Result<std::uint16_t> parsePort(const std::map<std::string, std::string>& facts,
                                const std::string& key) {
    auto found = facts.find(key);
    if (found == facts.end()) return fail("the fixture reported no " + key);
    const std::string& text = found->second;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number from 1 to 65535: "40001" passes, while "40001x" stops early,
    // "70000" is out of range and an empty value does not parse.
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
        return fail(fmt::format("the fixture reported {}='{}'", key, text));
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

XmppServer serverFromEnvironment() {
    const char* name = std::getenv("VELKIN_XMPP_SERVER");
    return name != nullptr && std::string_view(name) == "ejabberd" ? XmppServer::ejabberd : XmppServer::prosody;
}

std::filesystem::path ejabberdFixtureScript() {
    // A variable set to an empty string counts as unset and falls through to the source tree.
    if (const char* path = std::getenv("VELKIN_EJABBERD_FIXTURE"); path != nullptr && *path) {
        return path;
    }
    return std::filesystem::path(VELKIN_SOURCE_DIR) / "scripts" / "ejabberd-fixture";
}

std::filesystem::path prosodyFixtureScript() {
    if (const char* path = std::getenv("VELKIN_PROSODY_FIXTURE"); path != nullptr && *path) {
        return path;
    }
    return std::filesystem::path(VELKIN_SOURCE_DIR) / "scripts" / "prosody-fixture";
}

Result<std::unique_ptr<ProsodyFixture>> ProsodyFixture::start(ProsodyOptions options) {
    // Settles fromEnvironment once, so server_ holds a concrete kind and later environment changes
    // cannot switch scripts midway.
    const XmppServer kind = options.server == XmppServer::fromEnvironment ? serverFromEnvironment() : options.server;
    auto dir = TempDir::create(kind == XmppServer::ejabberd ? "velkin-ejabberd-" : "velkin-prosody-");
    if (!dir) return failWrap(dir.error(), "xmpp fixture");
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<ProsodyFixture> server(new ProsodyFixture(std::move(*dir), std::move(options), kind));
    // Prosody's accounts can be made before it runs; ejabberd's only through the running node.
    auto registerAll = [&]() -> Result<void> {
        for (const auto& [user, password] : server->options_.users) {
            VELKIN_TRY_VOID(server->registerUser(user, password));
        }
        return {};
    };
    if (kind == XmppServer::prosody) VELKIN_TRY_VOID(registerAll());
    // From here on the destructor stops whatever did start, even if reading the facts fails.
    server->running_ = true;
    auto out = server->run({"start", server->dir().string()});
    if (!out) return std::unexpected(out.error());
    if (auto read = server->readFacts(*out); !read) return std::unexpected(read.error());
    if (kind == XmppServer::ejabberd) VELKIN_TRY_VOID(registerAll());
    return server;
}

ProsodyFixture::~ProsodyFixture() {
    // Runs before dir_ is destroyed, so the script still finds its folder while stopping the
    // server. A destructor cannot return the error, so it is logged.
    if (auto stopped = stop(); !stopped) {
        logf("prosody fixture in {}: {}", dir().string(), stopped.error().message());
    }
}

Result<void> ProsodyFixture::registerUser(std::string_view user, std::string_view password) {
    auto out = run({"register", dir().string(), std::string(user), std::string(password)});
    if (!out) return std::unexpected(out.error());
    return {};
}

Result<std::string> ProsodyFixture::invite() {
    auto out = run({"invite", dir().string()});
    if (!out) return out;
    // The line break that ends the script's output must not become part of the URI.
    std::string uri = *out;
    while (!uri.empty() && (uri.back() == '\n' || uri.back() == '\r')) uri.pop_back();
    return uri;
}

Result<void> ProsodyFixture::stop() {
    if (!running_) return {};
    auto out = run({"stop", dir().string()});
    if (!out) return std::unexpected(out.error());
    // Cleared after the script succeeds, so a failed stop is tried again by the next call or the
    // destructor.
    running_ = false;
    return {};
}

std::string ProsodyFixture::jid(std::string_view user) const {
    return std::string(user) + "@" + domain_;
}

std::string ProsodyFixture::logText() const {
    // Until readFacts has stored a log path, this falls back to the usual place inside the folder.
    // A file that cannot be opened yields an empty string.
    std::ifstream in(logPath_.empty() ? dir() / (isEjabberd() ? "logs/ejabberd.log" : "prosody.log") : logPath_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Result<std::string> ProsodyFixture::run(const std::vector<std::string>& args) {
    const std::filesystem::path script = isEjabberd() ? ejabberdFixtureScript() : prosodyFixtureScript();
    std::vector<std::string> argv{script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Gives the script the pid of this test process, which its watcher uses to notice the test
    // dying.
    Environment env{{"XMPP_WATCH_PID", std::to_string(::getpid())}};
    // Left out when the option is not set, so the script's own default applies.
    if (options_.offline) env.emplace_back("XMPP_OFFLINE", *options_.offline == OfflineStorage::off ? "off" : "on");
    if (!isEjabberd()) {
        if (!options_.auth.empty()) env.emplace_back("XMPP_AUTH", options_.auth);
        if (!options_.tlsProtocol.empty()) env.emplace_back("XMPP_TLS_PROTOCOL", options_.tlsProtocol);
        if (!options_.keyType.empty()) env.emplace_back("XMPP_KEY_TYPE", options_.keyType);
        if (!options_.vcard.empty()) env.emplace_back("XMPP_VCARD", options_.vcard);
    }
    auto done = runCommand(argv, env, scriptTimeout);
    const std::string what = script.filename().string() + " " + args.front();
    if (!done) return failWrap(done.error(), what);
    // Reaching this point means the script ran to its end; its trimmed stderr becomes the error
    // text.
    if (done->exitCode != 0) {
        std::string err = done->err;
        while (!err.empty() && err.back() == '\n') err.pop_back();
        return fail(fmt::format("{}: exit status {}: {}", what, done->exitCode, err));
    }
    return std::move(done->out);
}

Result<void> ProsodyFixture::readFacts(const std::string& text) {
    auto facts = parseShellAssignments(text);
    if (!facts) return failWrap(facts.error(), "prosody-fixture start");
    facts_ = std::move(*facts);
    // A missing key reads as an empty string. Domain, host and CA path are then required, while
    // the MUC and upload domains, certificate and log path may stay empty.
    auto get = [&](const char* key) {
        auto found = facts_.find(key);
        return found == facts_.end() ? std::string() : found->second;
    };
    domain_ = get("XMPP_DOMAIN");
    mucDomain_ = get("XMPP_MUC_DOMAIN");
    uploadDomain_ = get("XMPP_UPLOAD_DOMAIN");
    host_ = get("XMPP_HOST");
    caPath_ = get("XMPP_CA");
    certPath_ = get("XMPP_CERT");
    logPath_ = get("XMPP_LOG");
    if (domain_.empty() || host_.empty() || caPath_.empty()) {
        return fail("prosody-fixture start: incomplete facts: " + text);
    }
    auto c2s = parsePort(facts_, "XMPP_C2S_PORT");
    if (!c2s) return std::unexpected(c2s.error());
    auto tls = parsePort(facts_, "XMPP_TLS_PORT");
    if (!tls) return std::unexpected(tls.error());
    auto http = parsePort(facts_, "XMPP_HTTP_PORT");
    if (!http) return std::unexpected(http.error());
    c2sPort_ = *c2s;
    if (isEjabberd()) {
        auto capped = parsePort(facts_, "XMPP_C2S12_PORT");
        if (!capped) return std::unexpected(capped.error());
        c2s12Port_ = *capped;
        // With ports 40001 and 40002 reported, "tlsv1_2" makes c2sPort() return 40002 as well, so
        // tests need no ejabberd branch.
        if (options_.tlsProtocol == "tlsv1_2") c2sPort_ = c2s12Port_;
    }
    tlsPort_ = *tls;
    httpPort_ = *http;
    const std::string pid = get("XMPP_PID");
    auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), pid_);
    // Like the ports, the pid must use up the whole text, and it must be positive; an empty value
    // fails to parse.
    if (error != std::errc() || end != pid.data() + pid.size() || pid_ <= 0) {
        return fail(fmt::format("prosody-fixture start reported XMPP_PID='{}'", pid));
    }
    return {};
}

}  // namespace velkin::testsupport
