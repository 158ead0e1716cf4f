// The hosted sign-in of server mode: the engine is an OAuth 2.0 client of the hosted service
// (authorization code with PKCE S256, the client authenticated by HTTP Basic with its id and
// secret form-encoded). GET /auth/login sends the browser there with a fresh transaction;
// GET /auth/callback takes the answer, exchanges the code, reads who signed in, opens an
// identity session and gives it a ShareGrant: the person's access to the attachment service,
// its tokens refreshed on demand and revoked when the session ends.
//
// Locks: TarnuLogin's mutex guards its transaction table only and is never held across a
// network call. A grant's provisionMu_ is held for a whole provisioning (network calls and the
// profile store's write included), its mu_ across a token refresh and a revocation; the order
// is provisionMu_, then mu_, and mu_ is never held when provisionMu_ is taken. Neither is ever
// taken under the multi-user host's lock.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/startup_steps.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "server/profiles.h"
#include "server/tarnu_client.h"

namespace velkin {

// An OAuth token; expiry zero means it does not expire.
struct OAuthToken {
    std::string accessToken;
    std::string tokenType;
    std::string refreshToken;
    Time expiry;
};

struct LoginTransaction {
    std::string binding;   // also in the browser's binding cookie
    std::string verifier;  // the PKCE code verifier
    std::string next;      // the local path to return to
    Time expires;
};

class TarnuLogin {
public:
    static constexpr std::string_view clientID = "velkin-web";
    static constexpr std::size_t maxTransactions = 1000;
    static constexpr std::chrono::seconds transactionLife{300};

    TarnuLogin(HostedSignIn config, Clock& clock);

    const std::string& base() const { return config_.base; }
    const std::string& callback() const { return config_.callback; }
    bool allowHTTP() const { return config_.allowHTTP; }
    Clock& clock() const { return clock_; }
    // The HTTP settings of every call to the service: 20 s, redirects never followed.
    TarnuHTTP http() const;

    // The address the browser is sent to for a new transaction.
    std::string authorizeURL(std::string_view state, std::string_view verifier) const;
    // Stores a transaction after sweeping the expired ones; false when 1000 live ones remain.
    bool addTransaction(const std::string& state, LoginTransaction transaction);
    // Takes the transaction out (it is used once whatever follows).
    std::optional<LoginTransaction> takeTransaction(const std::string& state);

    // The token endpoint: a code for tokens, or a refresh. Non-200, a body that is not a token
    // or a token type other than Bearer are errors.
    [[nodiscard]] Result<OAuthToken> exchangeCode(std::string_view code, std::string_view verifier) const;
    [[nodiscard]] Result<OAuthToken> refresh(std::string_view refreshToken) const;
    // The revocation endpoint (RFC 7009); its answer is not looked at.
    void revokeToken(std::string_view refreshToken, std::chrono::milliseconds limit) const;
    // Who the access token belongs to: "Share unavailable" when the service can't be reached,
    // "invalid Share identity" for any answer but a valid identity of this issuer.
    [[nodiscard]] Result<TarnuIdentity> userIdentity(std::string_view accessToken) const;

private:
    [[nodiscard]] Result<OAuthToken> tokenRequest(const std::string& form) const;
    std::string basicCredentials() const;

    const HostedSignIn config_;
    Clock& clock_;
    std::mutex mu_;
    std::map<std::string, LoginTransaction> transactions_;
};

// The hosted sign-in from VELKIN_TARNU_ENABLED (exactly "true", else off), VELKIN_TARNU_URL,
// VELKIN_TARNU_CALLBACK_URL, VELKIN_TARNU_ALLOW_HTTP_LOOPBACK and
// VELKIN_TARNU_CLIENT_SECRET_FILE (its trimmed content, at least 32 bytes).
[[nodiscard]] Result<std::optional<HostedSignIn>> tarnuLoginFromEnv();

// The scheme and host (with port) of an address, as a browser names its origin.
std::string callbackOrigin(std::string_view callback);

// A local path that is safe to send the browser to after sign-in, else "/".
std::string safeNextPath(std::string_view next);

class ShareGrant : public std::enable_shared_from_this<ShareGrant> {
public:
    // state "pending"; the client made with the grant's own token source.
    [[nodiscard]] static Result<std::shared_ptr<ShareGrant>> make(std::shared_ptr<const TarnuLogin> login,
                                                                 TarnuIdentity identity, OAuthToken token);

    // The token source: the access token, refreshed when within 10 s of its expiry; "Share
    // session ended" for another identity or after revocation, "Share login expired; sign in
    // again" when a refresh fails (the grant is then "unavailable").
    [[nodiscard]] Result<std::string> accessToken(const TarnuIdentity& identity);
    // Provisions the hosted account once ("ready"), or leaves the grant "unavailable".
    [[nodiscard]] Result<void> ensure(ProfileStore& profiles);
    // Revokes the refresh token at the service and ends the grant for good.
    void revoke(std::chrono::milliseconds limit);

    struct View {
        std::string state;
        std::string shareUserID;
    };
    View view() const;
    const std::shared_ptr<TarnuClient>& client() const { return client_; }
    const TarnuIdentity& identity() const { return identity_; }
    const TarnuLogin& login() const { return *login_; }

private:
    ShareGrant(std::shared_ptr<const TarnuLogin> login, TarnuIdentity identity, OAuthToken token)
        : login_(std::move(login)), identity_(std::move(identity)), token_(std::move(token)) {}

    std::mutex provisionMu_;
    mutable std::mutex mu_;
    const std::shared_ptr<const TarnuLogin> login_;
    const TarnuIdentity identity_;
    std::optional<OAuthToken> token_;   // [mu_] none after revocation
    std::shared_ptr<TarnuClient> client_;
    std::string shareUserID_;           // [mu_]
    std::string state_ = "pending";     // [mu_]
};

// Looks the identity's profile up, makes sure its hosted account exists and is this person's,
// and binds it to the profile.
[[nodiscard]] Result<Profile> provisionProfile(ProfileStore& profiles, const TarnuIdentity& identity,
                                               TarnuClient& client);

}  // namespace velkin
