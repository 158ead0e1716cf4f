// The multi-user host's side of the hosted sign-in: the two OAuth routes, identity sessions on
// identity profiles, the attachment client of a session, and the verification of the Jabber
// accounts an identity user adds.
#include <sys/stat.h>

#include <algorithm>

#include "core/app.h"
#include "core/store.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "server/multi_host.h"

namespace velkin {

namespace fs = std::filesystem;

namespace {

// The lengths are compared first, so the constant-time comparison only runs on texts of equal
// size; a different length is false at once.
bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && constantTimeEqual(asBytes(a), asBytes(b));
}

// Sign-in answers set cookies and belong to one single try, so no cache may keep and replay them.
HttpResponse noStore(HttpResponse response) {
    response.headers.set("Cache-Control", "no-store");
    return response;
}

}  // namespace

// The name carries the first 12 characters of the state, so sign-ins begun in several tabs keep
// separate cookies. An empty value with maxAge 0 deletes the cookie, which works only while name
// and path match those it was set with. SameSite must stay Lax: the callback is a navigation from
// another site, and Strict would withhold the cookie there.
std::string MultiHost::loginCookie(std::string_view state, std::string_view value, int maxAge) const {
    std::string out = fmt::format("sk_login_{}={}; Path=/; Max-Age={}; HttpOnly", state.substr(0, 12), value, maxAge);
    if (cfg_.SecureCookies) out += "; Secure";
    out += "; SameSite=Lax";
    return out;
}

HttpResponse MultiHost::startTarnuLogin(HttpRequest& request) {
    if (!tarnu_) return HttpResponse::notFound();
    // Three separate secrets: the state keys the transaction and returns in the callback's query,
    // the binding goes to this browser's cookie, and the verifier is kept for the code exchange.
    const std::string state = randomSessionSecret();
    const std::string binding = randomSessionSecret();
    const std::string verifier = randomSessionSecret();
    if (state.empty() || binding.empty() || verifier.empty()) return HttpResponse::error(503, "Login unavailable");
    std::string next = safeNextPath(request.query().get("next"));
    // The transaction is stored before the browser is sent away, so the callback can find it. When
    // it is refused, no cookie is set.
    if (!tarnu_->addTransaction(state, LoginTransaction{binding, verifier, std::move(next),
                                                         clock_->now().add(TarnuLogin::transactionLife)}))
        return HttpResponse::error(429, "Login busy");
    HttpResponse response = HttpResponse::redirect(302, tarnu_->authorizeURL(state, verifier));
    // The cookie gets the transaction's own lifetime, so neither is meant to outlast the other.
    response.headers.add("Set-Cookie", loginCookie(state, binding, int(TarnuLogin::transactionLife.count())));
    return noStore(std::move(response));
}

HttpResponse MultiHost::finishTarnuLogin(HttpRequest& request) {
    if (!tarnu_) return HttpResponse::notFound();
    const std::string state(request.query().get("state"));
    // Checked before the state is used for the lookup or cut up for a cookie name.
    if (state.size() != 43) return noStore(HttpResponse::error(400, "Login expired; start again"));
    std::optional<LoginTransaction> transaction = tarnu_->takeTransaction(state);
    const std::string cookieName = "sk_login_" + state.substr(0, 12);
    std::optional<std::string> cookie = requestCookie(request, cookieName);
    // The state alone is not enough: the cookie must hold the binding too, which ties the callback
    // to the browser that began the sign-in. A transaction is already over at the exact moment of
    // its expiry.
    if (!transaction || !cookie || !clock_->now().before(transaction->expires) ||
        !sameText(*cookie, transaction->binding))
        return noStore(HttpResponse::error(400, "Invalid login transaction"));

    // From here on every answer, success or failure, goes through this and clears the login
    // cookie.
    auto answer = [&](HttpResponse response) {
        response.headers.add("Set-Cookie", loginCookie(state, "", 0));  // the browser drops it at once
        return noStore(std::move(response));
    };
    if (!request.query().get("error").empty()) return answer(HttpResponse::redirect(302, "/?login=cancelled"));
    const std::string code(request.query().get("code"));
    if (code.empty()) return answer(HttpResponse::error(400, "Authorization code missing"));

    auto token = tarnu_->exchangeCode(code, transaction->verifier);
    // An exchange that yields no refresh token counts as failed.
    if (!token || token->refreshToken.empty()) return answer(HttpResponse::error(401, "Share login failed; start again"));
    auto identity = tarnu_->userIdentity(token->accessToken);
    if (!identity) return answer(HttpResponse::error(503, "Share identity unavailable"));
    // This moves the token away, so the identity had to be fetched with its access token first.
    auto grant = ShareGrant::make(tarnu_, *identity, std::move(*token));
    if (!grant) return answer(HttpResponse::error(503, "Share is not configured"));
    // Takes mu_ itself, so it must not be called with the lock held. The browser learns the id
    // only from the cookie set at the end.
    auto id = establishIdentitySession(*identity);
    if (!id) {
        logf("identity sign-in: {}", id.error().message());
        return answer(HttpResponse::error(503, "Profile unavailable"));
    }
    {
        // The lock was released in between, so the session is looked up again; if it has ended
        // meanwhile, the grant is not attached.
        std::lock_guard lock(mu_);
        if (auto found = sessions_.find(*id); found != sessions_.end()) found->second->grant = *grant;
    }
    // A service that can't provision the account now leaves the person signed in, the grant
    // "unavailable"; the next attachment operation tries again.
    (void)(*grant)->ensure(*profiles_);
    // The target is the path saved when the sign-in began, not anything in the callback's query.
    HttpResponse response = HttpResponse::redirect(302, transaction->next);
    response.headers.add("Set-Cookie", sessionCookie(*id));
    return answer(std::move(response));
}

Result<std::string> MultiHost::establishIdentitySession(const TarnuIdentity& identity) {
    const std::string id = randomSessionSecret();
    const std::string csrf = randomSessionSecret();
    // Written velkin::fail because the member fail, which counts failed sign-ins, hides the free
    // function.
    if (id.empty() || csrf.empty()) return velkin::fail("no random source");
    if (!profiles_ || identity.issuer != cfg_.IdentityIssuer)
        return velkin::fail("Tarnu identity login is not configured for this issuer");
    // The profile work is done before mu_ is taken, so other requests don't wait for it.
    VELKIN_TRY(profile, profiles_->Ensure(identity));
    VELKIN_TRY(folder, profiles_->Directory(profile.ID, identity));

    std::lock_guard lock(mu_);
    VELKIN_TRY(app, identityAppLocked(folder, profile));
    auto session = std::make_shared<UserSession>();
    session->app = std::move(app);
    session->identity = identity;
    session->csrfToken = csrf;
    session->userKey = profile.ID;
    session->seen = clock_->now();
    // Fixed at sign-in: a session begun at 09:00 ends at 17:00, however often requests refresh its
    // seen.
    session->expires = session->seen.add(identitySessionLife);
    sessions_[id] = std::move(session);
    return id;
}

Result<std::shared_ptr<velkin::App>> MultiHost::identityAppLocked(const fs::path& folder, const Profile& profile) {
    // A further sign-in of the same profile shares the running App and skips all the set-up below.
    if (auto found = users_.find(profile.ID); found != users_.end()) return found->second;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return velkin::fail(fmt::format("profile folder: {}", ec.message()));
    ::chmod(folder.parent_path().c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    VELKIN_TRY(store, OpenStoreAt(folder, memSecrets()));
    std::shared_ptr<velkin::App> app =
        velkin::App::NewApp(std::move(store), folder, Native::no, ServerMode::yes, cfg_.Directory);
    // Both keys are set before StartAll, so whatever it starts already finds them.
    app->profileID = profile.ID;
    app->fileKey = profile.ID;
    app->StartAll();
    // Entered only once started; an earlier failure leaves users_ unchanged, and the next sign-in
    // tries again.
    users_[profile.ID] = app;
    return app;
}

std::optional<std::string> MultiHost::identityCsrfToken(const HttpRequest& request) {
    auto session = cookie(request);
    // Jabber-account sessions have no identity and so yield no token here.
    if (!session || !session->identity) return std::nullopt;
    return session->csrfToken;
}

Result<std::shared_ptr<TarnuClient>> MultiHost::Share(const HttpRequest& request) {
    auto session = cookie(request);
    std::shared_ptr<ShareGrant> grant;
    if (session) {
        // The pointer is copied under the lock, then used without it: ensure doesn't hold up other
        // requests, and the grant stays alive even if the session ends.
        std::lock_guard lock(mu_);
        grant = session->grant;
    }
    if (!grant || !profiles_) return velkin::fail("Sign in with Tarnu Share to use attachments");
    VELKIN_TRY_VOID(grant->ensure(*profiles_));
    return grant->client();
}

Result<void> MultiHost::verifyHostedAccount(const HttpRequest& request, Account& account) {
    auto session = cookie(request);
    if (!session || !session->identity || !profiles_) return velkin::fail("login required");
    const std::string domain = account.JID.substr(account.JID.find('@') + 1);
    if (std::ranges::find(cfg_.Domains, domain) == cfg_.Domains.end())
        return velkin::fail("Jabber domain is not enabled on this server");
    // The server and security settings come from the configuration, overwriting what the caller
    // sent; the account is changed even if a later check fails. A domain with no configured server
    // gets an empty one.
    auto server = cfg_.XMPPServers.find(domain);
    account.Server = server == cfg_.XMPPServers.end() ? "" : server->second;
    account.Security = "starttls";
    account.CACert.clear();
    account.TrustedCerts.clear();
    account.OMEMO = false;
    account.OpenPGP = false;

    std::string password = account.Password;
    // An existing account may be sent without its password; the one stored under its ID is then
    // used.
    if (password.empty() && !account.ID.empty()) password = session->app->store().secrets().Get(account.ID);
    if (password.empty() || password.size() > 1024) return velkin::fail("Enter the Jabber password to verify this connection");
    // Failures count against both the address and the client, and either one can block. A missing
    // or overlong password has returned earlier, so it uses up no try.
    const std::vector<std::string> keys{"u:" + account.JID, "ip:" + clientIP(request)};
    std::optional<Time> tried = beginTry(keys);
    if (!tried) return velkin::fail("Too many connection attempts; try again later");
    if (auto checked = verify_(account.JID, password, account.Server); !checked)
        return velkin::fail("Jabber connection could not be verified");
    // Only this try is taken back; earlier failures stay. A failed login returns before this and
    // remains counted.
    tryPassed(keys, *tried);
    // The address is bound to the identity only after the password has proved it.
    return profiles_->BindJID(*session->identity, account.JID, ProfileStore::Binding::add);
}

Result<void> MultiHost::unbindHostedJID(const HttpRequest& request, std::string_view jid) {
    auto session = cookie(request);
    if (!session || !session->identity || !profiles_) return velkin::fail("login required");
    // Only the binding to the caller's own identity is named here, so no password is asked.
    return profiles_->BindJID(*session->identity, toLower(jid), ProfileStore::Binding::remove);
}

}  // namespace velkin
