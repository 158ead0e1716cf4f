/*
 * Signs a person in at a hosted OAuth service and keeps their access to the attachment service
 * alive. A login stores a transaction under its state and sends the browser to authorizeURL; on
 * return the transaction is taken out, code and verifier are traded for tokens, and userinfo tells
 * whose they are. ShareGrant then holds the tokens: its client asks the grant for an access token,
 * which is refreshed through TarnuLogin near its expiry. A grant becomes "ready" through ensure
 * and loses its tokens through revoke.
 */
#include "server/tarnu_login.h"

#include <cstdlib>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/json_read.h"
#include "platform/utf8.h"

namespace velkin {

Result<void> fromJson(const JsonObjectReader& in, TarnuIdentity& v) {
    return in.fields(jsonField("issuer", v.issuer), jsonField("subject", v.subject),
                     jsonField("displayName", v.displayName));
}

namespace {

constexpr std::size_t maxIdentityBytes = 16384;
constexpr std::string_view scopes =
    "profile share.account.ensure share.attachments.read share.attachments.write share.attachments.delete";

std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// application/x-www-form-urlencoded: unreserved characters as they are, a blank as "+".
std::string formEncode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

struct TokenAnswer {
    std::string accessToken;
    std::string tokenType;
    std::string refreshToken;
    // Stays 0 when the answer has no expires_in; tokenRequest turns that into a token without
    // expiry.
    std::int64_t expiresIn = 0;
};
Result<void> fromJson(const JsonObjectReader& in, TokenAnswer& v) {
    return in.fields(jsonField("access_token", v.accessToken), jsonField("token_type", v.tokenType),
                     jsonField("refresh_token", v.refreshToken), jsonField("expires_in", v.expiresIn));
}

struct Exchange {
    bool reached = false;
    int status = 0;
    std::string body;
    bool tooLong = false;
};

Exchange exchange(const HttpClientRequest& request, std::size_t cap) {
    Exchange out;
    HttpClientSink sink;
    sink.data = [&](std::string_view bytes) {
        // Checked before the append, so the body never grows past cap; a body of exactly cap bytes
        // still passes.
        if (out.body.size() + bytes.size() > cap) {
            out.tooLong = true;
            return false;
        }
        out.body.append(bytes);
        return true;
    };
    HttpClientResult result = httpExchange(request, sink);
    out.reached = result.gotHead;
    out.status = result.head.status;
    if (result.error) out.tooLong = true;  // the body was not read whole
    return out;
}

}  // namespace

// ---- configuration

Result<std::optional<HostedSignIn>> tarnuLoginFromEnv() {
    if (envText("VELKIN_TARNU_ENABLED") != "true") return std::optional<HostedSignIn>();
    HostedSignIn config;
    config.base = envText("VELKIN_TARNU_URL");
    while (config.base.ends_with('/')) config.base.pop_back();
    config.callback = envText("VELKIN_TARNU_CALLBACK_URL");
    config.allowHTTP = envText("VELKIN_TARNU_ALLOW_HTTP_LOOPBACK") == "true";
    if (!validShareURL(config.base, config.allowHTTP, true) || !validShareURL(config.callback, config.allowHTTP, false))
        return fail("invalid configured Tarnu URLs");
    auto secret = readFile(envText("VELKIN_TARNU_CLIENT_SECRET_FILE"), 1 << 20);
    if (!secret) return fail("cannot load Tarnu client credential");
    config.clientSecret = std::string(trimSpace(*secret));
    // Counted after trimming, so a newline at the end of the file can't lift a 31-byte secret over
    // the limit.
    if (config.clientSecret.size() < 32) return fail("Tarnu client credential is too short");
    return std::optional<HostedSignIn>(std::move(config));
}

std::string safeNextPath(std::string_view next) {
    // A browser reads "//host" as another site's address and a backslash as a slash, so "/\host"
    // would leave this site too. Browsers also drop tabs and newlines from an address, which could
    // turn a harmless-looking path into "//host".
    if (!next.starts_with('/') || next.starts_with("//")) return "/";
    for (unsigned char c : next)
        if (c == '\\' || c < 0x20 || c == 0x7f) return "/";
    return std::string(next);
}

// ---- the login

TarnuLogin::TarnuLogin(HostedSignIn config, Clock& clock) : config_(std::move(config)), clock_(clock) {}

TarnuHTTP TarnuLogin::http() const { return TarnuHTTP{.timeout = std::chrono::seconds(20), .extraRootsPem = {}}; }

std::string callbackOrigin(std::string_view callback) {
    auto parsed = boost::urls::parse_absolute_uri(callback);
    if (!parsed) return "";
    return toLower(parsed->scheme()) + "://" + std::string(parsed->encoded_authority());
}

std::string TarnuLogin::authorizeURL(std::string_view state, std::string_view verifier) const {
    // Only the hash of the verifier passes through the browser. The verifier itself goes out
    // later, in exchangeCode, so a code caught on the way is of no use without it.
    Digest256 challenge = sha256(asBytes(verifier));
    // keys in sorted order
    return config_.base + "/oauth2/authorize?client_id=" + formEncode(clientID) +
           "&code_challenge=" + base64Encode(challenge, Base64::urlRaw) + "&code_challenge_method=S256" +
           "&redirect_uri=" + formEncode(config_.callback) + "&response_type=code" + "&scope=" + formEncode(scopes) +
           "&state=" + formEncode(state);
}

bool TarnuLogin::addTransaction(const std::string& state, LoginTransaction transaction) {
    std::lock_guard lock(mu_);
    const Time now = clock_.now();
    // An entry is expired from the very moment of its expiry. The sweep comes before the size
    // check so that abandoned logins make room for new ones.
    std::erase_if(transactions_, [&](const auto& entry) { return !now.before(entry.second.expires); });
    if (transactions_.size() >= maxTransactions) return false;
    transactions_[state] = std::move(transaction);
    return true;
}

// Lookup and removal share one lock, so of two callbacks with the same state only one gets the
// transaction. The expiry isn't looked at here: an entry not yet swept is still returned.
std::optional<LoginTransaction> TarnuLogin::takeTransaction(const std::string& state) {
    std::lock_guard lock(mu_);
    auto found = transactions_.find(state);
    if (found == transactions_.end()) return std::nullopt;
    LoginTransaction out = std::move(found->second);
    transactions_.erase(found);
    return out;
}

std::string TarnuLogin::basicCredentials() const {
    // Encoding each half first turns a colon in the secret into "%3A", so the one plain colon is
    // the separator.
    std::string pair = formEncode(clientID) + ":" + formEncode(config_.clientSecret);
    return "Basic " + base64Encode(asBytes(pair));
}

Result<OAuthToken> TarnuLogin::tokenRequest(const std::string& form) const {
    HttpClientRequest request;
    request.method = "POST";
    request.url = config_.base + "/oauth2/token";
    request.headers.add("Content-Type", "application/x-www-form-urlencoded");
    request.headers.add("Accept", "application/json");
    request.headers.add("Authorization", basicCredentials());
    request.body = form;
    request.totalTimeout = http().timeout;
    Exchange answer = exchange(request, 1 << 20);
    if (!answer.reached) return fail("token endpoint unavailable");
    if (answer.status != 200 || answer.tooLong) return failf("token endpoint answered {}", answer.status);
    TokenAnswer token;
    if (!decodeJson(answer.body, token)) return fail("token endpoint answered no token");
    if (token.accessToken.empty() || toLower(token.tokenType) != "bearer") return fail("token endpoint answered no token");
    OAuthToken out{token.accessToken, token.tokenType, token.refreshToken, Time()};
    // With expires_in 60 the token ends 60 s from now; 0 or less leaves expiry zero, and
    // accessToken then never refreshes it.
    if (token.expiresIn > 0) out.expiry = clock_.now().add(std::chrono::seconds(token.expiresIn));
    return out;
}

// OAuth requires the redirect_uri here to equal the one sent in authorizeURL, so both take it from
// config_.callback.
Result<OAuthToken> TarnuLogin::exchangeCode(std::string_view code, std::string_view verifier) const {
    return tokenRequest("grant_type=authorization_code&code=" + formEncode(code) +
                        "&redirect_uri=" + formEncode(config_.callback) + "&code_verifier=" + formEncode(verifier));
}

Result<OAuthToken> TarnuLogin::refresh(std::string_view refreshToken) const {
    return tokenRequest("grant_type=refresh_token&refresh_token=" + formEncode(refreshToken));
}

void TarnuLogin::revokeToken(std::string_view refreshToken, std::chrono::milliseconds limit) const {
    HttpClientRequest request;
    request.method = "POST";
    request.url = config_.base + "/oauth2/revoke";
    request.headers.add("Content-Type", "application/x-www-form-urlencoded");
    // The same form-encoded credentials as at the token endpoint.
    request.headers.add("Authorization", basicCredentials());
    request.body = "token=" + formEncode(refreshToken);
    request.totalTimeout = std::min<std::chrono::milliseconds>(limit, http().timeout);
    (void)exchange(request, 1 << 16);
}

Result<TarnuIdentity> TarnuLogin::userIdentity(std::string_view accessToken) const {
    HttpClientRequest request;
    request.url = config_.base + "/oauth2/userinfo";
    if (!parseAddress(request.url)) return fail("invalid Share identity request");
    request.headers.add("Authorization", "Bearer " + std::string(accessToken));
    request.headers.add("Accept", "application/json");
    request.totalTimeout = http().timeout;
    Exchange answer = exchange(request, maxIdentityBytes);
    if (!answer.reached) return fail("Share unavailable");
    TarnuIdentity identity;
    if (answer.status != 200 || answer.tooLong || !decodeJson(answer.body, identity) || identity.issuer != config_.base ||
        !validateTarnuIdentity(identity.issuer, identity.subject, identity.displayName))
        return fail("invalid Share identity");
    return identity;
}

// ---- the grant

Result<std::shared_ptr<ShareGrant>> ShareGrant::make(std::shared_ptr<const TarnuLogin> login, TarnuIdentity identity,
                                                     OAuthToken token) {
    std::shared_ptr<ShareGrant> grant(new ShareGrant(login, identity, std::move(token)));
    std::weak_ptr<ShareGrant> weak = grant;
    // The grant owns the client and the client is given this source, so a shared pointer here
    // would form a cycle and keep the grant alive for good. Once the grant is gone, lock gives
    // null and a client still held elsewhere gets an error.
    TarnuTokenSource source = [weak](const TarnuIdentity& who) -> Result<std::string> {
        auto held = weak.lock();
        if (!held) return fail("Share session ended");
        return held->accessToken(who);
    };
    VELKIN_TRY(client, newTarnuClient(login->base(), identity, std::move(source), login->http(), login->allowHTTP()));
    grant->client_ = std::move(client);
    return grant;
}

Result<std::string> ShareGrant::accessToken(const TarnuIdentity& identity) {
    // Held through the refresh, so callers arriving together wait and reuse the new token instead
    // of each spending the same refresh token.
    std::lock_guard lock(mu_);
    if (identity.issuer != identity_.issuer || identity.subject != identity_.subject || !token_)
        return fail("Share session ended");
    const Time now = login_->clock().now();
    if (token_->expiry.isZero() || now.add(std::chrono::seconds(10)).before(token_->expiry)) return token_->accessToken;
    auto fresh = login_->refresh(token_->refreshToken);
    if (!fresh) {
        state_ = "unavailable";
        return fail("Share login expired; sign in again");
    }
    // A service may leave the refresh token out when the old one goes on working; without this
    // line the next refresh would send an empty one.
    if (fresh->refreshToken.empty()) fresh->refreshToken = token_->refreshToken;
    token_ = std::move(*fresh);
    return token_->accessToken;
}

Result<void> ShareGrant::ensure(ProfileStore& profiles) {
    // One provisioning runs at a time; a second caller waits here, then finds "ready" and returns.
    std::lock_guard provisioning(provisionMu_);
    {
        std::lock_guard lock(mu_);
        if (state_ == "ready") return {};
    }
    // Runs without mu_: the client gets its tokens from accessToken, which takes mu_, and locking
    // it again in the same thread would deadlock.
    auto bound = provisionProfile(profiles, identity_, *client_);
    std::lock_guard lock(mu_);
    if (!bound) {
        state_ = "unavailable";
        return std::unexpected(bound.error());
    }
    shareUserID_ = bound->ShareUserID;
    state_ = "ready";
    return {};
}

void ShareGrant::revoke(std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    if (!token_) return;
    login_->revokeToken(token_->refreshToken, limit);
    token_.reset();
    state_ = "unavailable";
}

ShareGrant::View ShareGrant::view() const {
    std::lock_guard lock(mu_);
    return View{state_, shareUserID_};
}

Result<Profile> provisionProfile(ProfileStore& profiles, const TarnuIdentity& identity, TarnuClient& client) {
    VELKIN_TRY_VOID(profiles.Lookup(identity));
    VELKIN_TRY(account, client.EnsureAccount());
    // Without this check another person's account, or one that isn't active, would be bound to the
    // profile.
    if (account.tarnuUserID != identity.subject || account.status != "active")
        return fail("Tarnu Share account does not match the authenticated identity");
    return profiles.BindShare(identity, account.shareUserID);
}

}  // namespace velkin
