// Who calls: the engine's routes are written once for both modes and ask a Host for the caller's
// App, whether this is server mode, and what GET /api/session answers. Start-up makes exactly
// one Host for the life of the process: a singleHost in desktop mode, the multi-user host in
// server mode.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "accounts/directory.h"
#include "platform/http/http.h"
#include "platform/result.h"

namespace velkin {

class App;
class TarnuClient;
struct Account;

class Host {
public:
    virtual ~Host() = default;
    // The caller's App, or null when the request belongs to nobody signed in.
    virtual std::shared_ptr<velkin::App> App(const HttpRequest& request) = 0;
    // True in server mode.
    virtual bool Server() const = 0;
    // The answer of GET /api/session for this request; keys come out sorted.
    virtual boost::json::object Session(const HttpRequest& request) = 0;
    // Ties an open event stream to the request's session, which closes it when it ends. The
    // desktop has no sessions: its streams last until the client leaves.
    virtual void bindStream(const HttpRequest&, const std::shared_ptr<ResponseStream>&) {}

    // Server mode with the hosted sign-in; the desktop has none of it.
    // The CSRF token of the request's session when it is an identity session.
    virtual std::optional<std::string> identityCsrfToken(const HttpRequest&) { return std::nullopt; }
    // The attachment service client of the request's identity session.
    [[nodiscard]] virtual Result<std::shared_ptr<TarnuClient>> Share(const HttpRequest&) {
        return fail("Share attachments are unavailable");
    }
    // Proves an identity user's Jabber account by a real login and binds its address to their
    // profile; the account is forced to the server's settings for its domain.
    [[nodiscard]] virtual Result<void> verifyHostedAccount(const HttpRequest&, Account&) {
        return fail("login required");
    }
    // Takes an address out of the identity user's proven ones.
    [[nodiscard]] virtual Result<void> unbindHostedJID(const HttpRequest&, std::string_view) {
        return fail("login required");
    }
};

// The desktop Host over the one App of the process: every request is that user's, signed in
// or not, since desktop mode has no sign-in.
class singleHost final : public Host {
public:
    explicit singleHost(std::shared_ptr<velkin::App> app) : app(std::move(app)) {}

    std::shared_ptr<velkin::App> App(const HttpRequest&) override { return app; }
    bool Server() const override { return false; }
    // Always the same five keys: serverMode false, loggedIn true, version, build, and shell
    // (whether VELKIN_SHELL is set to a non-empty value).
    boost::json::object Session(const HttpRequest& request) override;

    const std::shared_ptr<velkin::App> app;
};

// The engine's version text, fixed when the program is built ("0.2.7"); logged at start and
// reported by the session route.
std::string_view version();

// 12 lower-case hex digits that change whenever any served web file changes: the first 12 of a
// SHA-256 over the path ("web/…") and then the bytes of every file of the tree, depth first
// with each folder's entries in byte order of their names.
std::string_view buildID();

// The product's web page, shown on the server-mode sign-in page: VELKIN_PRODUCT_URL (trimmed,
// trailing "/" removed) when it is an absolute https address, or http on a loopback host
// ("localhost", "*.localhost", 127.0.0.0/8, ::1), with a host and without user information,
// query or fragment; otherwise the built-in default. Reads the environment on every call.
std::string velkinProductURL();

// What server-mode start-up hands to the multi-user host (StartupSteps::multiHost); start-up
// fills every field.
struct MultiConfig {
    std::string IdentityIssuer;    // the hosted sign-in's base address; empty when it is off
    bool AllowJabberLogin = false;
    std::string Dir;               // base folder; empty means "server" in the data folder
    std::vector<std::string> Domains;
    std::map<std::string, std::string> XMPPServers;
    velkin::Directory Directory;
    std::chrono::hours SessionTTL{24};  // 0 or less means 24 hours
    bool SecureCookies = false;
    bool TrustProxy = false;
};

}  // namespace velkin
