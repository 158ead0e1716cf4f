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
    if (found == facts.end()) return fail("prosody-fixture reported no " + key);
    const std::string& text = found->second;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
        return fail(fmt::format("prosody-fixture reported {}='{}'", key, text));
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::filesystem::path prosodyFixtureScript() {
    if (const char* path = std::getenv("VELKIN_PROSODY_FIXTURE"); path != nullptr && *path) {
        return path;
    }
    return std::filesystem::path(VELKIN_SOURCE_DIR) / "scripts" / "prosody-fixture";
}

Result<std::unique_ptr<ProsodyFixture>> ProsodyFixture::start(ProsodyOptions options) {
    auto dir = TempDir::create("velkin-prosody-");
    if (!dir) return failWrap(dir.error(), "prosody fixture");
    std::unique_ptr<ProsodyFixture> server(new ProsodyFixture(std::move(*dir), std::move(options)));
    for (const auto& [user, password] : server->options_.users) {
        if (auto registered = server->registerUser(user, password); !registered) {
            return std::unexpected(registered.error());
        }
    }
    // From here on the destructor stops whatever did start, even if reading the facts fails.
    server->running_ = true;
    auto out = server->run({"start", server->dir().string()});
    if (!out) return std::unexpected(out.error());
    if (auto read = server->readFacts(*out); !read) return std::unexpected(read.error());
    return server;
}

ProsodyFixture::~ProsodyFixture() {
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
    std::string uri = *out;
    while (!uri.empty() && (uri.back() == '\n' || uri.back() == '\r')) uri.pop_back();
    return uri;
}

Result<void> ProsodyFixture::stop() {
    if (!running_) return {};
    auto out = run({"stop", dir().string()});
    if (!out) return std::unexpected(out.error());
    running_ = false;
    return {};
}

std::string ProsodyFixture::jid(std::string_view user) const {
    return std::string(user) + "@" + domain_;
}

std::string ProsodyFixture::logText() const {
    std::ifstream in(logPath_.empty() ? dir() / "prosody.log" : logPath_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Result<std::string> ProsodyFixture::run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{prosodyFixtureScript().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Environment env{{"XMPP_WATCH_PID", std::to_string(::getpid())}};
    if (!options_.auth.empty()) env.emplace_back("XMPP_AUTH", options_.auth);
    if (!options_.tlsProtocol.empty()) env.emplace_back("XMPP_TLS_PROTOCOL", options_.tlsProtocol);
    if (!options_.keyType.empty()) env.emplace_back("XMPP_KEY_TYPE", options_.keyType);
    if (!options_.vcard.empty()) env.emplace_back("XMPP_VCARD", options_.vcard);
    if (options_.offline == OfflineStorage::off) env.emplace_back("XMPP_OFFLINE", "off");
    auto done = runCommand(argv, env, scriptTimeout);
    const std::string what = "prosody-fixture " + args.front();
    if (!done) return failWrap(done.error(), what);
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
    tlsPort_ = *tls;
    httpPort_ = *http;
    const std::string pid = get("XMPP_PID");
    auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), pid_);
    if (error != std::errc() || end != pid.data() + pid.size() || pid_ <= 0) {
        return fail(fmt::format("prosody-fixture start reported XMPP_PID='{}'", pid));
    }
    return {};
}

}  // namespace velkin::testsupport
