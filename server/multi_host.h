// The multi-user host of server mode: one engine, many people over one listener. It keeps the
// signed-in browser sessions (keyed by the random id in the cookie "sk_session"), gives each
// user one App with a data folder of its own, shared by all of that user's sessions and closed
// when the last one ends, counts failed sign-ins, and runs a reaper that ends expired sessions
// and prunes every user's pictures once an hour.
//
// Who calls: start-up makes it (newMultiHost) and registers its routes (Register); the request
// guard and every route reach the caller's App through App; the event stream route hands its
// open streams to bindStream so that a session's end ends them.
//
// Locks: mu_ guards sessions_, users_ and fails_ and the `seen` of every session. It is held
// while a sign-in finds or makes the user's App (opening its store, starting its connections,
// unlocking its history) and stores the new session, so one user never gets two Apps and a
// last sign-out never closes an App being handed to a new session. It is never held while an
// App is closed or a session's streams are ended. Order: mu_, then a session end's own lock.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/http/http.h"
#include "platform/http/router.h"
#include "platform/result.h"
#include "platform/time.h"
#include "server/host.h"
#include "server/profiles.h"
#include "server/tarnu_login.h"

namespace velkin {

// A session's end signal: fired once when the session ends; every event stream bound to it
// is closed then (and one bound afterwards at once). A session keeps at most streamsAtMost
// streams open: binding one more ends the oldest.
class SessionEnd {
public:
    static constexpr std::size_t streamsAtMost = 6;

    void bind(const std::shared_ptr<ResponseStream>& stream);
    void fire();
    bool fired() const;

private:
    mutable std::mutex mu_;
    bool fired_ = false;
    std::vector<std::weak_ptr<ResponseStream>> streams_;
};

// One signed-in browser: a Jabber-account session (jid) or an identity session of the hosted
// sign-in (identity, csrfToken, grant).
struct UserSession {
    std::shared_ptr<velkin::App> app;
    std::string jid;      // the bare address, lower case
    std::optional<TarnuIdentity> identity;
    std::string csrfToken;              // identity sessions: demanded on every write
    std::shared_ptr<ShareGrant> grant;  // [host mu_] identity sessions, attached after sign-in
    std::string userKey;  // the key of app in the host's users
    Time seen;            // when a request last passed the session check
    Time expires;         // absolute end; zero for none
    std::shared_ptr<SessionEnd> done = std::make_shared<SessionEnd>();
};

// The credential check: nothing when the address and password log in on the server.
using VerifyLogin =
    std::function<Result<void>(std::string_view jid, std::string_view password, std::string_view server)>;

// What tests may put in place of the real world.
struct MultiHostOptions {
    Clock* clock = nullptr;  // the system clock when not given
    VerifyLogin verify;      // verifyXMPP when not given
    // Peers whose X-Forwarded-* headers count beside loopback (VELKIN_TRUSTED_PROXIES at
    // start-up): IP addresses as text.
    std::vector<std::string> trustedProxies;
    // The hosted sign-in (tarnuLoginFromEnv at start-up); none when it is off.
    std::optional<HostedSignIn> hostedSignIn;
};

class MultiHost final : public Host {
public:
    static constexpr std::size_t failuresAllowed = 4;  // the 5th within the window blocks
    static constexpr std::chrono::seconds failureWindow{600};
    static constexpr std::size_t failureKeyCap = 4096;
    static constexpr std::chrono::seconds reapEvery{60};
    static constexpr std::chrono::hours uploadPruneEvery{1};
    static constexpr std::int64_t uploadBudget = 250'000'000;
    static constexpr std::int64_t uploadDays = 60;
    static constexpr std::chrono::hours identitySessionLife{8};
    static constexpr std::chrono::seconds revokeLimit{5};

    // Works out the base folder, checks the hosted sign-in's issuer and opens the identity
    // profiles when it is configured, starts the reaper. Fails with the first error.
    [[nodiscard]] static Result<std::shared_ptr<MultiHost>> New(MultiConfig config, MultiHostOptions options = {});
    ~MultiHost() override;
    MultiHost(const MultiHost&) = delete;
    MultiHost& operator=(const MultiHost&) = delete;

    // ---- Host ----
    std::shared_ptr<velkin::App> App(const HttpRequest& request) override;
    bool Server() const override { return true; }
    boost::json::object Session(const HttpRequest& request) override;
    void bindStream(const HttpRequest& request, const std::shared_ptr<ResponseStream>& stream) override;
    std::optional<std::string> identityCsrfToken(const HttpRequest& request) override;
    // The grant's client of the request's identity session, provisioned first; "Sign in with
    // Tarnu Share to use attachments" for any other request.
    [[nodiscard]] Result<std::shared_ptr<TarnuClient>> Share(const HttpRequest& request) override;
    [[nodiscard]] Result<void> verifyHostedAccount(const HttpRequest& request, Account& account) override;
    [[nodiscard]] Result<void> unbindHostedJID(const HttpRequest& request, std::string_view jid) override;

    // POST /api/login and POST /api/logout; GET /auth/login and GET /auth/callback answer 404
    // while the hosted sign-in is off.
    void Register(Router& router);

    // The request's live session, or none; refreshes its `seen`, ends it when expired.
    std::shared_ptr<UserSession> cookie(const HttpRequest& request);
    // The client's address: the peer's host, or behind a trusted proxy (TrustProxy and the
    // peer is loopback or one of trustedProxies) the right-most X-Forwarded-For entry, the one
    // that proxy added; a client writing its own header changes nothing.
    std::string clientIP(const HttpRequest& request) const;
    // Whether the request came through a trusted proxy, whose X-Forwarded-* headers count.
    bool viaTrustedProxy(const HttpRequest& request) const;
    // True when any key has 5 or more failures younger than 10 minutes.
    bool tooMany(const std::vector<std::string>& keys);
    void fail(const std::vector<std::string>& keys);
    // A sign-in try counted when it starts, so tries sent at once are checked no more often
    // than failures allow: none when a key is blocked, else the time recorded for every key.
    // The try stays as a failure unless tryPassed takes it back.
    [[nodiscard]] std::optional<Time> beginTry(const std::vector<std::string>& keys);
    // The try begun at `at` succeeded: it no longer counts.
    void tryPassed(const std::vector<std::string>& keys, const Time& at);
    // Closes and forgets the user's App when no session of the key is left.
    void dropIfOrphan(const std::string& userKey);
    // One pass of the reaper: the hourly pruning, then every expired session ends.
    void reap();

    // The answers of the two sign-in routes.
    HttpResponse login(HttpRequest& request);
    HttpResponse logout(HttpRequest& request);
    // GET /auth/login and GET /auth/callback of the hosted sign-in.
    HttpResponse startTarnuLogin(HttpRequest& request);
    HttpResponse finishTarnuLogin(HttpRequest& request);
    // A new identity session (8 hours, a fresh CSRF token) on the identity's profile and its
    // App, made when needed; its id.
    [[nodiscard]] Result<std::string> establishIdentitySession(const TarnuIdentity& identity);

    // The user's App and key, made or refreshed; the caller holds mu_.
    [[nodiscard]] Result<std::pair<std::shared_ptr<velkin::App>, std::string>> userApp(const std::string& jid,
                                                                                     const std::string& password,
                                                                                     const std::string& server);

    // For tests and the benchmark: how many failure keys and open Apps there are now.
    std::size_t failureKeys() const;
    std::size_t openApps() const;
    const std::filesystem::path& base() const { return base_; }
    const MultiConfig& config() const { return cfg_; }

private:
    MultiHost(MultiConfig config, MultiHostOptions options);
    bool expired(const UserSession& session, const Time& now) const;
    std::string sessionCookie(const std::string& id) const;
    std::string clearingCookie() const;
    std::string loginCookie(std::string_view state, std::string_view value, int maxAge) const;
    // The profile's App, made and started when it has none; the caller holds mu_.
    [[nodiscard]] Result<std::shared_ptr<velkin::App>> identityAppLocked(const std::filesystem::path& folder,
                                                                        const Profile& profile);
    // Ends the sessions, already out of sessions_: their streams close, their users' Apps go
    // when orphaned. Called without mu_.
    // Revokes their grants, each within revokeWithin.
    void ended(const std::vector<std::shared_ptr<UserSession>>& sessions,
               std::chrono::milliseconds revokeWithin = revokeLimit);
    void pruneAllUploads();
    void reaper(std::stop_token stop);
    // Drops the key's failures older than the window; the caller holds mu_.
    std::size_t recentFailuresLocked(std::vector<Time>& times, const Time& now) const;
    // Forgets the keys whose failures have all aged out; the caller holds mu_.
    void dropAgedOutLocked(const Time& now);
    bool tooManyLocked(const std::vector<std::string>& keys, const Time& now);
    // Records a failure at `now` for every key, within the table's cap; the caller holds mu_.
    void recordLocked(const std::vector<std::string>& keys, const Time& now);

    MultiConfig cfg_;
    std::filesystem::path base_;
    Clock* clock_;
    VerifyLogin verify_;
    std::vector<std::string> trustedProxies_;
    std::unique_ptr<ProfileStore> profiles_;  // only with the hosted sign-in
    std::shared_ptr<TarnuLogin> tarnu_;       // the hosted sign-in; null when it is off

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<UserSession>, std::less<>> sessions_;
    std::map<std::string, std::shared_ptr<velkin::App>, std::less<>> users_;
    std::map<std::string, std::vector<Time>, std::less<>> fails_;

    Time lastUploadPrune_;  // the reaper's alone
    std::condition_variable_any reaperWake_;
    std::mutex reaperMu_;
    std::jthread reaper_;
};

// The value of the first cookie of that name over every Cookie header; none when absent.
std::optional<std::string> requestCookie(const HttpRequest& request, std::string_view name);

// The user key of a Jabber address: the first 8 bytes of its SHA-256 in lower-case hex.
std::string jabberUserKey(std::string_view jid);

// Proves a Jabber address and password by a full client login over STARTTLS (TLS 1.2 or
// later, the system's certificate checks), given at most 25 seconds; "timed out" after that.
[[nodiscard]] Result<void> verifyXMPP(std::string_view jid, std::string_view password, std::string_view server);

// The scheme and host the browser used: https on a TLS listener, or behind a trusted proxy
// when it says X-Forwarded-Proto "https"; the Host header as given.
std::string requestBase(const HttpRequest& request, bool viaTrustedProxy);

// The addresses in VELKIN_TRUSTED_PROXIES (comma-separated).
std::vector<std::string> trustedProxiesFromEnv();

// The startup step: the host made from the configuration and registered on the router.
[[nodiscard]] Result<std::shared_ptr<Host>> newMultiHost(const MultiConfig& config,
                                                        const std::optional<HostedSignIn>& hostedSignIn, Router& router);

}  // namespace velkin
