/*
 * Serves many signed-in people from one process: a session cookie leads to a UserSession, which
 * leads to the App of that user. Sessions of one user share one App, opened at the first sign-in
 * and closed when the last session goes. The maps of sessions, Apps and failed tries are guarded
 * by mu_; slow work such as checking a password, revoking a grant or closing an App is done after
 * it is released. Sessions end by logout, by expiry noticed on a request, or by the reaper, and
 * those paths meet in ended(), which expects them to be out of sessions_ already.
 */
#include "server/multi_host.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include "core/app.h"
#include "core/store.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/id.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "server/picture_share.h"

namespace velkin {

namespace fs = std::filesystem;

// ---- the end signal

void SessionEnd::bind(const std::shared_ptr<ResponseStream>& stream) {
    // Streams to close are gathered under the lock and closed after it, so mu_ is never held
    // during a call into a stream.
    std::vector<std::shared_ptr<ResponseStream>> oldest;
    {
        std::lock_guard lock(mu_);
        // The session may have ended between the caller's lookup and this call. Such a stream is
        // closed at once, since fire() will not run through the list again.
        if (fired_) {
            oldest.push_back(stream);
        } else {
            // Streams are held weakly, so closed tabs leave dead entries; these go first and don't
            // count towards the limit.
            std::erase_if(streams_, [](const std::weak_ptr<ResponseStream>& s) {
                auto open = s.lock();
                return !open || open->ended();
            });
            streams_.push_back(stream);
            // A page needs one stream; a few tabs of one browser share the session. Beyond
            // that the oldest go, so no session holds more descriptors than a browser would.
            while (streams_.size() > streamsAtMost) {
                if (auto open = streams_.front().lock()) oldest.push_back(std::move(open));
                streams_.erase(streams_.begin());
            }
        }
    }
    for (const auto& open : oldest) open->close();
}

void SessionEnd::fire() {
    std::vector<std::weak_ptr<ResponseStream>> streams;
    {
        std::lock_guard lock(mu_);
        // Later calls do nothing, so several paths may end the same session. Setting fired_ and
        // taking the list under one lock means each stream is closed either here or in bind().
        if (fired_) return;
        fired_ = true;
        streams.swap(streams_);
    }
    for (const auto& weak : streams) {
        if (auto stream = weak.lock()) stream->close();
    }
}

bool SessionEnd::fired() const {
    std::lock_guard lock(mu_);
    return fired_;
}

// ---- small rules

namespace {

constexpr std::string_view cookieName = "sk_session";

// The host part of "host:port" or "[v6]:port"; empty when it can't be split.
std::string peerHost(std::string_view remote) {
    if (remote.starts_with('[')) {
        std::size_t close = remote.find(']');
        // A bracketed address needs its closing bracket followed by a colon, so "[v6]" without a
        // port gives "".
        if (close == std::string_view::npos || close + 1 >= remote.size() || remote[close + 1] != ':') return "";
        return std::string(remote.substr(1, close - 1));
    }
    std::size_t colon = remote.rfind(':');
    // More than one colon without brackets is a bare IPv6 address, where the last group can't be
    // told from a port.
    if (colon == std::string_view::npos || remote.find(':') != colon) return "";
    return std::string(remote.substr(0, colon));
}

bool loopbackAddress(std::string_view host) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    if (address.is_loopback()) return true;
    // A socket that takes both families reports IPv4 peers as mapped IPv6 addresses, for which
    // is_loopback() is false; the embedded IPv4 address has to be tested instead.
    return address.is_v6() && address.to_v6().is_v4_mapped() &&
           boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
}

// Compares parsed addresses, so two spellings of one IPv6 address are equal. Text that doesn't
// parse matches nothing, not even itself.
bool sameAddress(std::string_view a, std::string_view b) {
    boost::system::error_code ea, eb;
    auto x = boost::asio::ip::make_address(std::string(a), ea);
    auto y = boost::asio::ip::make_address(std::string(b), eb);
    return !ea && !eb && x == y;
}

// Holding this id is all it takes to use a session, so it is made of 32 random bytes and encoded
// as text that can stand in a cookie.
std::string newSessionID() {
    std::array<std::uint8_t, 32> bytes{};
    randomBytes(bytes);
    return base64Encode(bytes, Base64::urlRaw);
}

HttpResponse writeJSON(int status, const boost::json::value& value) {
    return HttpResponse::json(status, boost::json::serialize(value) + "\n");
}

HttpResponse errorJSON(int status, std::string_view message) {
    boost::json::object body;
    body["error"] = message;
    return writeJSON(status, body);
}

// "user@domain": one "@" with something on both sides, and none of white space, "/", "<",
// ">", "&", "'" or '"' anywhere.
bool plainJabberAddress(std::string_view jid) {
    std::size_t at = jid.find('@');
    // With "ada@" the sign is at 3 and the size is 4, so nothing follows it. Callers rely on this
    // check when they take the domain with substr after the "@".
    if (at == std::string_view::npos || at == 0 || at + 1 == jid.size()) return false;
    if (jid.find('@', at + 1) != std::string_view::npos) return false;
    for (unsigned char c : jid) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return false;
        if (c == '/' || c == '<' || c == '>' || c == '&' || c == '\'' || c == '"') return false;
    }
    return true;
}

struct LoginBody {
    std::string jid;
    std::string password;
};

// A JSON object whose keys "jid" and "password" (any case) hold texts; other keys are ignored.
std::optional<LoginBody> readLoginBody(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(text, ec);
    if (ec || !parsed.is_object()) return std::nullopt;
    LoginBody out;
    for (const auto& [key, value] : parsed.as_object()) {
        std::string name = toLower(std::string_view(key));
        // Keys are compared in lower case, so "jid" and "JID" fill the same field and the later
        // one wins. A missing key leaves its field empty, which login() refuses.
        std::string* field = name == "jid" ? &out.jid : name == "password" ? &out.password : nullptr;
        if (field == nullptr) continue;
        // A wanted key with a value of another type spoils the whole body, whereas unknown keys
        // may hold anything.
        if (!value.is_string()) return std::nullopt;
        *field = std::string(value.as_string());
    }
    return out;
}

}  // namespace

// The first 8 bytes of the SHA-256 as 16 hex digits. The key names the user's folder and appears
// in file links, so changing it would cut people off from their stored data. It hashes the text as
// given; login() passes the address in lower case so that one person has one key.
std::string jabberUserKey(std::string_view jid) {
    Digest256 digest = sha256({reinterpret_cast<const std::uint8_t*>(jid.data()), jid.size()});
    return hexEncode(std::span<const std::uint8_t>(digest.data(), 8));
}

std::optional<std::string> requestCookie(const HttpRequest& request, std::string_view name) {
    for (std::string_view header : request.headers().values("Cookie")) {
        // Walks the pairs of each Cookie header and returns the first whose name matches. The last
        // pair has no ";", and substr with npos then takes the rest. A pair without "=" is
        // skipped.
        while (!header.empty()) {
            std::size_t semi = header.find(';');
            std::string_view pair = trimSpace(header.substr(0, semi));
            header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
            std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos) continue;
            if (trimSpace(pair.substr(0, equals)) != name) continue;
            // Only the first "=" splits name and value, so a value may contain more of them.
            return std::string(trimSpace(pair.substr(equals + 1)));
        }
    }
    return std::nullopt;
}

std::string requestBase(const HttpRequest& request, bool viaTrustedProxy) {
    bool https = request.tls();
    if (viaTrustedProxy) {
        std::string_view proto = trimSpace(request.header("X-Forwarded-Proto"));
        // The proxy's word replaces what the connection shows, in both directions: "HTTPS" gives
        // https on a plain connection, and any other non-empty value gives http even over TLS.
        if (!proto.empty()) https = toLower(proto) == "https";
    }
    return std::string(https ? "https://" : "http://") + std::string(request.host());
}

std::vector<std::string> trustedProxiesFromEnv() {
    std::vector<std::string> out;
    const char* raw = std::getenv("VELKIN_TRUSTED_PROXIES");
    std::string_view text = raw == nullptr ? std::string_view() : std::string_view(raw);
    // Empty items are skipped, so " a, ,b" gives "a" and "b". An unset variable gives an empty
    // list.
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view item = trimSpace(text.substr(0, comma));
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// ---- the host

MultiHost::MultiHost(MultiConfig config, MultiHostOptions options)
    : cfg_(std::move(config)),
      clock_(options.clock ? options.clock : &systemClock()),
      verify_(options.verify ? std::move(options.verify) : VerifyLogin(verifyXMPP)),
      trustedProxies_(std::move(options.trustedProxies)) {
    // A lifetime of zero or less would end sessions almost at once, so it becomes 24 hours.
    if (cfg_.SessionTTL <= std::chrono::hours(0)) cfg_.SessionTTL = std::chrono::hours(24);
    base_ = cfg_.Dir.empty() ? dataDir() / "server" : fs::path(cfg_.Dir);
    if (options.hostedSignIn) tarnu_ = std::make_shared<TarnuLogin>(std::move(*options.hostedSignIn), *clock_);
}

Result<std::shared_ptr<MultiHost>> MultiHost::New(MultiConfig config, MultiHostOptions options) {
    // The fallible steps of setting up come after construction, so they can return an error. An
    // early return destroys the host again, and the destructor copes with a reaper that was never
    // started.
    std::shared_ptr<MultiHost> host(new MultiHost(std::move(config), std::move(options)));
    std::error_code ec;
    fs::create_directories(host->base_, ec);
    if (ec) return velkin::fail(fmt::format("server data folder {}: {}", host->base_.string(), ec.message()));
    ::chmod(host->base_.c_str(), 0700);
    if (!host->cfg_.IdentityIssuer.empty()) {
        // Tests the configured issuer at startup, so a bad one stops the server from coming up
        // instead of failing the first sign-in.
        VELKIN_TRY_VOID(validateTarnuIdentity(host->cfg_.IdentityIssuer, "configuration-check", ""));
        VELKIN_TRY(profiles, ProfileStore::Open(host->base_));
        host->profiles_ = std::move(profiles);
    }
    // Started last, when nothing can fail any more. The thread gets a raw pointer because a shared
    // one would keep the host alive; the destructor joins the thread before the members go.
    host->reaper_ = std::jthread([raw = host.get()](std::stop_token stop) { raw->reaper(stop); });
    return host;
}

MultiHost::~MultiHost() {
    // The reaper is stopped and joined before the maps are emptied, so no reap() runs beside the
    // rest of this destructor.
    reaper_.request_stop();
    {
        std::lock_guard lock(reaperMu_);
    }
    reaperWake_.notify_all();
    if (reaper_.joinable()) reaper_.join();
    std::map<std::string, std::shared_ptr<velkin::App>, std::less<>> users;
    {
        std::lock_guard lock(mu_);
        // The Apps are moved out under the lock and closed after it, as in dropIfOrphan().
        users.swap(users_);
        sessions_.clear();
    }
    for (auto& [key, app] : users) app->Close();
}

bool MultiHost::expired(const UserSession& session, const Time& now) const {
    // The idle limit slides with each use, while session.expires is fixed, and zero means there is
    // none. A session idle for exactly SessionTTL still counts as alive.
    if (now.since(session.seen) > cfg_.SessionTTL) return true;
    return !session.expires.isZero() && now.after(session.expires);
}

// Finds the request's live session and marks it as used. The caller gets shared ownership, so the
// object stays valid even if another thread ends the session meanwhile.
std::shared_ptr<UserSession> MultiHost::cookie(const HttpRequest& request) {
    auto id = requestCookie(request, cookieName);
    if (!id || id->empty()) return nullptr;
    std::shared_ptr<UserSession> session;
    {
        std::lock_guard lock(mu_);
        auto found = sessions_.find(*id);
        if (found == sessions_.end()) return nullptr;
        session = found->second;
        Time now = clock_->now();
        if (!expired(*session, now)) {
            session->seen = now;
            return session;
        }
        sessions_.erase(found);
    }
    // Called after the lock is released, because ended() takes mu_ itself. Erasing first lets
    // dropIfOrphan() see that this session is gone.
    ended({session});
    return nullptr;
}

void MultiHost::ended(const std::vector<std::shared_ptr<UserSession>>& sessions, std::chrono::milliseconds revokeWithin) {
    // Streams close first, so pages hear of the end without waiting for the revocations, which may
    // each take up to revokeWithin.
    for (const auto& session : sessions) session->done->fire();
    std::vector<std::shared_ptr<ShareGrant>> grants;
    {
        // A session's grant is read under mu_ here as in Session(), and only the copied pointers
        // are used once it is released.
        std::lock_guard lock(mu_);
        for (const auto& session : sessions)
            if (session->grant) grants.push_back(session->grant);
    }
    for (const auto& grant : grants) grant->revoke(revokeWithin);
    for (const auto& session : sessions) dropIfOrphan(session->userKey);
}

void MultiHost::dropIfOrphan(const std::string& userKey) {
    std::shared_ptr<velkin::App> app;
    {
        std::lock_guard lock(mu_);
        // Another session of the same user keeps the App open. The search and the removal from
        // users_ share one lock, so a sign-in can't pick up an App that is about to close.
        for (const auto& [id, session] : sessions_)
            if (session->userKey == userKey) return;
        auto found = users_.find(userKey);
        // Already gone, for example when two sessions of one user end in the same call and the
        // first has closed the App.
        if (found == users_.end()) return;
        app = std::move(found->second);
        users_.erase(found);
    }
    app->Close();
}

std::shared_ptr<velkin::App> MultiHost::App(const HttpRequest& request) {
    auto session = cookie(request);
    return session ? session->app : nullptr;
}

boost::json::object MultiHost::Session(const HttpRequest& request) {
    // Asking for the state counts as use of the session and pushes its idle limit back.
    auto session = cookie(request);
    boost::json::object answer;
    answer["productUrl"] = velkinProductURL();
    answer["serverMode"] = true;
    answer["loggedIn"] = session != nullptr;
    boost::json::array domains;
    for (const auto& domain : cfg_.Domains) domains.emplace_back(domain);
    answer["domains"] = std::move(domains);
    answer["version"] = version();
    answer["build"] = buildID();
    if (tarnu_) {
        answer["authMode"] = cfg_.AllowJabberLogin ? "both" : "tarnu";
        answer["loginUrl"] = "/auth/login";
    }
    if (session && !session->jid.empty()) answer["jid"] = session->jid;
    if (session && session->identity) {
        answer["identity"] = boost::json::object{{"issuer", session->identity->issuer},
                                                 {"subject", session->identity->subject},
                                                 {"displayName", session->identity->displayName}};
        answer["csrfToken"] = session->csrfToken;
        std::shared_ptr<ShareGrant> grant;
        {
            std::lock_guard lock(mu_);
            grant = session->grant;
        }
        // A signed-in identity can be without a grant, and the page is then told "pending" and
        // gets no share links.
        if (!grant) {
            answer["tarnu"] = boost::json::object{{"state", "pending"}};
        } else {
            ShareGrant::View view = grant->view();  // under the grant's own lock, never mu_
            answer["tarnu"] = boost::json::object{{"state", view.state},
                                                  {"shareUserId", view.shareUserID},
                                                  {"shareUrl", tarnu_->base() + "/share"},
                                                  {"securityUrl", tarnu_->base() + "/share/account"}};
        }
    }
    return answer;
}

void MultiHost::bindStream(const HttpRequest& request, const std::shared_ptr<ResponseStream>& stream) {
    auto session = cookie(request);
    if (!session) {
        // Without a session nothing would ever fire for this stream, so it is closed now rather
        // than left open.
        stream->close();
        return;
    }
    session->done->bind(stream);
}

bool MultiHost::viaTrustedProxy(const HttpRequest& request) const {
    // Forwarding headers can be written by any client, so they count only when the setting is on
    // and the direct peer is this machine or a listed proxy. A peer that can't be read is not
    // believed.
    if (!cfg_.TrustProxy) return false;
    std::string peer = peerHost(request.remoteAddress());
    if (peer.empty()) return false;
    if (loopbackAddress(peer)) return true;
    return std::ranges::any_of(trustedProxies_, [&](const std::string& proxy) { return sameAddress(peer, proxy); });
}

std::string MultiHost::clientIP(const HttpRequest& request) const {
    if (viaTrustedProxy(request)) {
        auto headers = request.headers().values("X-Forwarded-For");
        if (!headers.empty()) {
            std::string_view last = headers.back();
            // A proxy appends the peer it saw to the end, so the last entry is the one written by
            // the trusted proxy; those before it may come from the client. "a, b" gives "b". An
            // empty entry falls back to the direct peer.
            std::size_t comma = last.rfind(',');
            std::string_view entry = trimSpace(comma == std::string_view::npos ? last : last.substr(comma + 1));
            if (!entry.empty()) return std::string(entry);
        }
    }
    return peerHost(request.remoteAddress());
}

// Removes aged times from the caller's list as it counts. A failure exactly failureWindow old no
// longer counts. As with the other methods ending in Locked, the caller holds mu_.
std::size_t MultiHost::recentFailuresLocked(std::vector<Time>& times, const Time& now) const {
    std::erase_if(times, [&](const Time& t) { return now.since(t) >= failureWindow; });
    return times.size();
}

void MultiHost::dropAgedOutLocked(const Time& now) {
    for (auto it = fails_.begin(); it != fails_.end();) {
        if (recentFailuresLocked(it->second, now) == 0) {
            it = fails_.erase(it);
        } else {
            ++it;
        }
    }
}

bool MultiHost::tooMany(const std::vector<std::string>& keys) {
    std::lock_guard lock(mu_);
    return tooManyLocked(keys, clock_->now());
}

bool MultiHost::tooManyLocked(const std::vector<std::string>& keys, const Time& now) {
    for (const auto& key : keys) {
        auto found = fails_.find(key);
        if (found == fails_.end()) continue;
        std::size_t recent = recentFailuresLocked(found->second, now);
        if (recent == 0) {
            fails_.erase(found);
            continue;
        }
        // One blocked key is enough, so a try is refused for its address or its user name alone.
        if (recent > failuresAllowed) return true;
    }
    return false;
}

// This method hides velkin::fail inside the class, which is why error results in its methods are
// written with the namespace.
void MultiHost::fail(const std::vector<std::string>& keys) {
    std::lock_guard lock(mu_);
    recordLocked(keys, clock_->now());
}

std::optional<Time> MultiHost::beginTry(const std::vector<std::string>& keys) {
    std::lock_guard lock(mu_);
    Time now = clock_->now();
    // Check and record happen under one lock, so tries arriving together can't all pass on the
    // same old count. A refused try is not recorded and doesn't prolong the block.
    if (tooManyLocked(keys, now)) return std::nullopt;
    recordLocked(keys, now);
    return now;
}

// Takes back the time that beginTry() noted, and only that one: earlier failures stay, so a good
// sign-in doesn't wipe the record of its address. Empty lists are erased, which recordLocked()
// needs for its use of back().
void MultiHost::tryPassed(const std::vector<std::string>& keys, const Time& at) {
    std::lock_guard lock(mu_);
    for (const auto& key : keys) {
        auto found = fails_.find(key);
        if (found == fails_.end()) continue;
        auto& times = found->second;
        if (auto it = std::ranges::find(times, at); it != times.end()) times.erase(it);
        if (times.empty()) fails_.erase(found);
    }
}

void MultiHost::recordLocked(const std::vector<std::string>& keys, const Time& now) {
    for (const auto& key : keys) {
        auto found = fails_.find(key);
        if (found != fails_.end()) {
            found->second.push_back(now);
            continue;
        }
        // Only a new key can make the table grow, so the cap matters only from here on.
        if (fails_.size() >= failureKeyCap) {
            // First whatever has aged out; then the eighth of the keys whose newest failures
            // are oldest, never one blocked now, so a full table is not searched at every try.
            dropAgedOutLocked(now);
        }
        if (fails_.size() >= failureKeyCap) {
            std::vector<std::pair<Time, std::string_view>> open;
            for (const auto& [name, times] : fails_)
                if (times.size() <= failuresAllowed) open.emplace_back(times.back(), name);
            // Every key is blocked: the new one goes unrecorded rather than freeing one.
            if (open.empty()) continue;
            // At least one key goes, even with a cap below 8, and no more than there are open
            // ones. With a cap of 80 and 30 open keys, 10 go.
            std::size_t drop = std::min(open.size(), std::max<std::size_t>(1, failureKeyCap / 8));
            // Puts the `drop` entries with the oldest newest failure in front, without the cost of
            // sorting the whole list.
            std::ranges::nth_element(open, open.begin() + (drop - 1), {}, &std::pair<Time, std::string_view>::first);
            // The views point into the keys of fails_, so the names are copied before erase
            // destroys those keys.
            std::vector<std::string> names;
            for (std::size_t i = 0; i < drop; ++i) names.emplace_back(open[i].second);
            for (const auto& name : names) fails_.erase(name);
        }
        fails_[key].push_back(now);
    }
}

std::size_t MultiHost::failureKeys() const {
    std::lock_guard lock(mu_);
    return fails_.size();
}

std::size_t MultiHost::openApps() const {
    std::lock_guard lock(mu_);
    return users_.size();
}

void MultiHost::pruneAllUploads() {
    std::error_code ec;
    fs::directory_iterator it(base_ / "users", ec);
    if (ec) return;
    Time now = clock_->now();
    // Goes by the folders on disk rather than by users_, so uploads of people who aren't signed in
    // are pruned too. With no users folder yet there is nothing to do.
    for (const auto& entry : it) {
        std::error_code kind;
        if (!entry.is_directory(kind)) continue;
        UploadStore store(entry.path() / "uploads");
        store.Prune(now, uploadBudget, uploadDays);
    }
}

void MultiHost::reap() {
    Time now = clock_->now();
    // A zero time means no prune has run yet, so the first reap prunes at once; later ones wait
    // until uploadPruneEvery has passed.
    if (lastUploadPrune_.isZero() || now.since(lastUploadPrune_) > uploadPruneEvery) {
        lastUploadPrune_ = now;
        pruneAllUploads();
    }
    std::vector<std::shared_ptr<UserSession>> gone;
    {
        std::lock_guard lock(mu_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (expired(*it->second, now)) {
                gone.push_back(it->second);
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
        // Keys that are never tried again would otherwise stay in the table until it is full.
        dropAgedOutLocked(now);
    }
    ended(gone);
}

// Sleeps before the first reap and ends when sleepFor returns false.
void MultiHost::reaper(std::stop_token stop) {
    while (clock_->sleepFor(reapEvery, stop)) reap();
}

// ---- cookies

std::string MultiHost::sessionCookie(const std::string& id) const {
    // Max-Age is in whole seconds, so 24 hours give 86400. HttpOnly keeps the id away from page
    // scripts, and SameSite=Strict keeps it off requests that start on other sites.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(cfg_.SessionTTL).count();
    std::string out = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly", cookieName, id, seconds);
    if (cfg_.SecureCookies) out += "; Secure";
    out += "; SameSite=Strict";
    return out;
}

std::string MultiHost::clearingCookie() const {
    // Name and path must equal those of sessionCookie(), or the browser would keep the old cookie
    // beside this one.
    std::string out = fmt::format("{}=; Path=/; Max-Age=0; HttpOnly", cookieName);
    if (cfg_.SecureCookies) out += "; Secure";
    return out;
}

// ---- routes

void MultiHost::Register(Router& router) {
    // Jabber users' pictures, by the user key in the link; identity users keep theirs in the
    // hosted service.
    const fs::path users = base_ / "users";
    router.handle("GET /f/{owner}/{id}/{file}",
                  serveUpload([users](std::string_view owner) -> std::shared_ptr<const UploadStore> {
                      return std::make_shared<const UploadStore>(users / std::string(owner) / "uploads");
                  }));
    // These handlers hold a plain pointer to the host, so it must live for as long as the router
    // serves them.
    router.handle("POST /api/login", [this](HttpRequest& request) { return login(request); });
    router.handle("POST /api/logout", [this](HttpRequest& request) { return logout(request); });
    router.handle("GET /auth/login", [this](HttpRequest& request) { return startTarnuLogin(request); });
    router.handle("GET /auth/callback", [this](HttpRequest& request) { return finishTarnuLogin(request); });
}

HttpResponse MultiHost::login(HttpRequest& request) {
    // With an issuer configured, Jabber sign-in needs to be allowed explicitly; the refusal comes
    // before the body is read.
    if (!cfg_.IdentityIssuer.empty() && !cfg_.AllowJabberLogin)
        return errorJSON(401, "Use Tarnu login for this server.");
    auto text = request.readAllBody();
    std::optional<LoginBody> body = text ? readLoginBody(*text) : std::nullopt;
    if (!body) return errorJSON(400, "bad request");
    std::string jid = toLower(trimSpace(body->jid));
    if (!plainJabberAddress(jid) || body->password.empty() || body->password.size() > 1024)
        return errorJSON(400, "Enter your full Jabber address (user@domain) and password.");
    std::string domain = jid.substr(jid.find('@') + 1);
    // The domain is in lower case by now and compared exactly, so entries in cfg_.Domains must be
    // in lower case to match. An empty list admits nobody.
    if (std::ranges::find(cfg_.Domains, domain) == cfg_.Domains.end()) {
        std::string list;
        for (const auto& d : cfg_.Domains) list += (list.empty() ? "" : ", ") + d;
        return errorJSON(403, "This server only accepts sign-ins from: " + list);
    }
    std::string ip = clientIP(request);
    // Counted twice: by address against one client trying many names, and by user against many
    // clients trying one name. The prefixes keep the two kinds apart in one table.
    std::vector<std::string> keys{"ip:" + ip, "u:" + jid};
    // The try counts from now, so guesses sent at once are limited as if they came one by one.
    std::optional<Time> tried = beginTry(keys);
    if (!tried) return errorJSON(429, "Too many failed attempts. Try again in a few minutes.");

    auto server = cfg_.XMPPServers.find(domain);
    std::string serverText = server == cfg_.XMPPServers.end() ? "" : server->second;
    // Runs without mu_, as the default check may wait 25 seconds and would hold up the other
    // users' requests. The answer doesn't tell why it failed; the reason goes to the log.
    if (auto checked = verify_(jid, body->password, serverText); !checked) {
        logf("login failed for {} from {}: {}", jid, ip, checked.error().message());
        return errorJSON(401, "Couldn't sign in. Check your address and password.");
    }
    tryPassed(keys, *tried);

    std::string id = newSessionID();
    {
        // Getting the App and storing its session share one lock. Between the two, dropIfOrphan()
        // would find an App without sessions and close it.
        std::lock_guard lock(mu_);
        auto made = userApp(jid, body->password, serverText);
        if (!made) {
            logf("starting session for {}: {}", jid, made.error().message());
            return errorJSON(500, "Couldn't start your session.");
        }
        auto session = std::make_shared<UserSession>();
        session->app = std::move(made->first);
        session->userKey = std::move(made->second);
        session->jid = jid;
        session->seen = clock_->now();
        sessions_[id] = std::move(session);
    }
    boost::json::object answer;
    answer["ok"] = true;
    answer["jid"] = jid;
    HttpResponse response = writeJSON(200, answer);
    response.headers.add("Set-Cookie", sessionCookie(id));
    return response;
}

HttpResponse MultiHost::logout(HttpRequest& request) {
    auto id = requestCookie(request, cookieName);
    std::shared_ptr<UserSession> session;
    // A missing or unknown session is no error: the answer is still ok and the cookie is cleared,
    // so logging out twice works.
    if (id && !id->empty()) {
        std::lock_guard lock(mu_);
        auto found = sessions_.find(*id);
        if (found != sessions_.end()) {
            session = found->second;
            sessions_.erase(found);
        }
    }
    // the revocation may take the service's whole time limit: the browser waits for it
    if (session) ended({session}, std::chrono::seconds(20));
    boost::json::object answer;
    answer["ok"] = true;
    HttpResponse response = writeJSON(200, answer);
    response.headers.add("Set-Cookie", clearingCookie());
    return response;
}

// Returns the user's App and its key, reusing an open App or opening the folder. The caller holds
// mu_, since users_ is read and changed here, and has verified the password.
Result<std::pair<std::shared_ptr<velkin::App>, std::string>> MultiHost::userApp(const std::string& jid,
                                                                               const std::string& password,
                                                                               const std::string& server) {
    std::string key = jabberUserKey(jid);
    if (auto found = users_.find(key); found != users_.end()) {
        std::shared_ptr<velkin::App> app = found->second;
        Store& store = app->store();
        auto main = store.Account("main");
        if (!main) return velkin::fail("account missing");
        // Compared before Set overwrites the stored password; afterwards the two would match every
        // time.
        const bool samePassword = store.secrets().Get("main") == password;
        VELKIN_TRY_VOID(store.secrets().Set("main", password));
        // A connection that is online, or still coming up with this very password, goes on:
        // restarting it would drop a connection on its way up. Any other, or one coming up
        // with a password that has changed since, starts again.
        auto c = app->conn("main");
        const ConnState state = c ? c->stateNow() : ConnState::offline;
        const bool live = state == ConnState::online || (state == ConnState::connecting && samePassword);
        if (!live) app->ApplyAccount(*main);
        HistStatus status = app->hist->Status();
        // Tries again when history was never set up, or is enabled but still locked, which the
        // password of this sign-in may change. History that is set up and switched off is left
        // alone.
        if (!status.configured || (status.enabled && !status.unlocked)) {
            app->autoHistory();
            app->reloadAllHistory();
        }
        return std::pair{std::move(app), std::move(key)};
    }

    fs::path folder = base_ / "users" / key;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return velkin::fail(fmt::format("user folder: {}", ec.message()));
    ::chmod((base_ / "users").c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    VELKIN_TRY(store, OpenStoreAt(folder, memSecrets()));
    std::shared_ptr<velkin::App> app =
        velkin::App::NewApp(std::move(store), folder, Native::no, ServerMode::yes, cfg_.Directory);
    // File links carry this key, and the /f/ route looks for uploads in the folder of that name,
    // so it must be the folder's name.
    app->fileKey = key;
    bool trustProxy = cfg_.TrustProxy;
    // Worked out for each request, because one App can be reached both directly and through a
    // proxy, with different schemes.
    app->fileBase = [this, trustProxy](const HttpRequest& request) {
        return requestBase(request, trustProxy && viaTrustedProxy(request));
    };

    Account account;
    // A stored account keeps its label, nick, colour and other settings; the defaults are for a
    // first sign-in, where "ada@host" gets the nick "ada". The four fields set below the branch
    // follow the current sign-in in both cases.
    if (auto stored = app->store().Account("main")) {
        account = std::move(*stored);
    } else {
        account.ID = "main";
        account.Label = jid;
        account.Nick = jid.substr(0, jid.find('@'));
        account.Security = "starttls";
        account.Resource = "Web";
        account.Color = "#6366f1";
    }
    account.JID = jid;
    account.Server = server;
    account.Enabled = true;
    account.Password = password;
    if (auto saved = app->store().UpsertSignInAccount(account); !saved) {
        // Nothing of the half-made App stays behind: its tasks end and its files close.
        app->Close();
        return std::unexpected(saved.error());
    }
    app->autoHistory();
    app->StartAll();
    // Entered only once the account is saved and the App has started, so a failed sign-in leaves
    // nothing in users_ to be reused. Copied here, as the next line moves the pointer out.
    users_[key] = app;
    return std::pair{std::move(app), std::move(key)};
}

Result<std::shared_ptr<Host>> newMultiHost(const MultiConfig& config, const std::optional<HostedSignIn>& hostedSignIn,
                                           Router& router) {
    MultiHostOptions options;
    options.trustedProxies = trustedProxiesFromEnv();
    options.hostedSignIn = hostedSignIn;
    VELKIN_TRY(host, MultiHost::New(config, std::move(options)));
    // The routes are added only after New has succeeded, so a failed start leaves no handlers that
    // point to a destroyed host.
    host->Register(router);
    return std::shared_ptr<Host>(std::move(host));
}

}  // namespace velkin
