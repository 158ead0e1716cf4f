/*
 * Stores browser push subscriptions with the sender's signing key, and encrypts and posts each
 * alert to them. Subscribing checks its input first, then changes the memory and rewrites the file
 * under one mutex. Sending copies that state under the mutex and does its network work without it,
 * so a slow service blocks no other caller. What a service answers decides whether its
 * subscription is kept, and the dead ones are removed after the round.
 */
#include "alerts/push_store.h"

#include <algorithm>

#include "e2e/crypto/aes.h"
#include "e2e/crypto/hash.h"
#include "e2e/crypto/random.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace velkin {

// Used twice: validPushEndpoint checks addresses against it, and the client in deliver is limited
// to it. Taking a host out makes SendAll drop the subscriptions kept for it.
const std::vector<std::string> pushServiceHosts = {
    "fcm.googleapis.com",
    "*.push.services.mozilla.com",
    "*.push.apple.com",
    "*.notify.windows.com",
};

// A subscription as push.json keeps it (found by the JSON reader through its type).
Result<void> fromJson(const JsonObjectReader& in, PushSubscription& s) {
    return in.fields(jsonField("endpoint", s.endpoint), jsonField("p256dh", s.p256dh), jsonField("auth", s.auth),
                     jsonField("label", s.label), jsonField("created", s.created));
}

namespace {

// Announced in each message's header. The largest payload, 3800 bytes, becomes a record of 3800 +
// 1 + 16 = 3817 bytes, so one record is enough.
constexpr std::uint32_t recordSize = 4096;
constexpr std::size_t answerReadCap = 4096;
constexpr std::size_t authSecretSize = 16;

// push.json as written: the key as PKCS#8 DER in standard base64, the origin, the subscriptions.
struct PushFile {
    std::string key;
    std::string origin;
    std::vector<PushSubscription> subs;
};

Result<void> fromJson(const JsonObjectReader& in, PushFile& f) {
    return in.fields(jsonField("key", f.key), jsonField("origin", f.origin), jsonField("subs", f.subs));
}

// The first bytes of text, at most limit of them, never ending inside a character.
std::string_view cutAtCharacter(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte cut off. If it is a UTF-8 continuation byte (10xxxxxx) the cut
    // is inside a character and moves back to its start: with 79 ASCII bytes, a two-byte character
    // and limit 80, end goes from 80 to 79.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

void appendBytes(Bytes& out, crypto::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The zero byte is part of the derivation input; without it the browser would derive other keys
// and could not decrypt.
Bytes info(std::string_view text) {
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

}  // namespace

Result<ParsedAddress> validPushEndpoint(std::string_view endpoint) {
    auto parsed = parseAddress(endpoint);
    // A port other than 443 is refused even with https, and so is an address with user
    // information.
    if (!parsed || parsed->scheme != "https" || parsed->host.empty() || parsed->hasUser || parsed->port != 443) {
        return fail("that isn't a push address");
    }
    if (!hostAllowed(pushServiceHosts, parsed->host)) return fail("that push service isn't one Velkin sends to");
    return *parsed;
}

// The padding is taken off first because the raw alphabet is decoded without it: "YWI=" and "YWI"
// both give the two bytes of "ab".
Result<Bytes> unb64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    return base64Decode(text, Base64::urlRaw);
}

Result<Bytes> encryptAES128GCM(std::string_view payload, const crypto::P256PublicKey& browserKey,
                               crypto::ByteView authSecret, const crypto::P256Key& senderKey, crypto::ByteView salt) {
    VELKIN_TRY(shared, senderKey.ecdh(browserKey));
    // Binds the derived keys to both parties. The browser's point must come before the sender's,
    // as the browser builds the same bytes in that order.
    Bytes keyInfo = info("WebPush: info");
    appendBytes(keyInfo, browserKey.point());
    appendBytes(keyInfo, senderKey.point());
    VELKIN_TRY(ikm, crypto::hkdfSha256(shared, authSecret, keyInfo, 32));
    // The content key and the nonce come from the same secret and salt; their different info
    // strings are what keeps them apart.
    VELKIN_TRY(contentKey, crypto::hkdfSha256(ikm, salt, info("Content-Encoding: aes128gcm"), 16));
    VELKIN_TRY(nonce, crypto::hkdfSha256(ikm, salt, info("Content-Encoding: nonce"), 12));
    Bytes record(payload.begin(), payload.end());
    record.push_back(2);  // the last (and only) record's delimiter, no padding after it
    VELKIN_TRY(sealed, crypto::aesGcmSeal(contentKey, nonce, record, {}));
    Bytes body;
    // The header is 16 bytes of salt, 4 of record size, 1 of key length and 65 of key, 86 in all.
    // The salt has no length field, so callers must pass exactly 16 bytes.
    body.reserve(86 + sealed.size());
    appendBytes(body, salt);
    // Highest byte first: 4096 is written as 00 00 10 00.
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(recordSize >> shift));
    body.push_back(static_cast<std::uint8_t>(crypto::p256PointSize));
    appendBytes(body, senderKey.point());
    appendBytes(body, sealed);
    return body;
}

Result<std::string> vapidAuthorization(const crypto::P256Key& key, std::string_view audience,
                                       std::string_view subject, const Time& now) {
    JsonWriter claims;
    claims.object([&] {
        claims.member("aud", audience);
        // Push services refuse tokens that expire more than 24 hours ahead; 12 hours leaves room
        // for clocks that differ.
        claims.member("exp", now.unixSeconds() + 12 * 3600);
        claims.member("sub", subject);
    });
    const std::string header = R"({"typ":"JWT","alg":"ES256"})";
    // The signature covers this exact text, so the same string is signed and then sent; building
    // the claims a second time could break the match.
    const std::string signingInput =
        base64Encode(asBytes(header), Base64::urlRaw) + "." + base64Encode(asBytes(claims.text()), Base64::urlRaw);
    VELKIN_TRY(signature, key.signEs256(asBytes(signingInput)));
    return "vapid t=" + signingInput + "." + base64Encode(signature, Base64::urlRaw) +
           ", k=" + base64Encode(key.point(), Base64::urlRaw);
}

std::unique_ptr<PushStore> PushStore::OpenPush(const fs::path& folder, PushReach reach) {
    std::unique_ptr<PushStore> store(new PushStore(folder / "push.json", std::move(reach)));
    store->load();
    return store;
}

// Runs before the store is handed out and so takes no lock. The file is decoded into a local value
// first, so one that fails halfway leaves the members untouched.
void PushStore::load() {
    auto text = readFile(path_, 1 << 20);
    if (!text) return;
    PushFile file;
    if (!decodeJson(*text, file)) return;
    origin_ = std::move(file.origin);
    subs_ = std::move(file.subs);
    // A key of another curve or kind is as good as none: a new one is made when needed.
    if (auto der = base64Decode(file.key, Base64::standard); der && !der->empty()) {
        if (auto key = crypto::P256Key::fromDer(*der)) key_ = std::move(*key);
    }
}

// The caller holds mu_. The file is written whole from the members each time, so they must already
// have their new values.
Result<void> PushStore::saveLocked() {
    std::string key;
    if (key_) {
        VELKIN_TRY(der, key_->pkcs8());
        key = base64Encode(der, Base64::standard);
    }
    JsonWriter w = JsonWriter::indented(" ");
    w.object([&] {
        w.member("key", key);
        w.member("origin", origin_, Omit::whenEmpty);
        w.key("subs");
        if (subs_.empty()) {
            w.null();
        } else {
            w.array([&] {
                for (const auto& s : subs_) {
                    w.object([&] {
                        w.member("endpoint", s.endpoint);
                        w.member("p256dh", s.p256dh);
                        w.member("auth", s.auth);
                        w.member("label", s.label, Omit::whenEmpty);
                        w.member("created", s.created);
                    });
                }
            });
        }
    });
    return replaceFile(path_, w.text());
}

// The caller holds mu_. A key once made is kept, because browsers tie their subscriptions to the
// public key they were given; another key would make the services refuse the existing ones.
Result<void> PushStore::makeKeyLocked() {
    if (key_) return {};
    VELKIN_TRY(key, crypto::P256Key::generate());
    key_ = std::move(key);
    return saveLocked();
}

Result<std::string> PushStore::PublicKey() {
    std::lock_guard lock(mu_);
    VELKIN_TRY_VOID(makeKeyLocked());
    return base64Encode(key_->point(), Base64::urlRaw);
}

std::size_t PushStore::Count() {
    std::lock_guard lock(mu_);
    return subs_.size();
}

std::vector<PushSubscription> PushStore::Subscriptions() {
    std::lock_guard lock(mu_);
    return subs_;
}

std::string PushStore::Origin() {
    std::lock_guard lock(mu_);
    return origin_;
}

Time PushStore::now() const { return reach_.clock ? reach_.clock->now() : systemClock().now(); }

// Everything that can be refused is checked before the lock is taken, so bad input changes neither
// the memory nor the file.
Result<void> PushStore::Subscribe(std::string_view origin, std::string_view endpoint, std::string_view p256dh,
                                  std::string_view auth, std::string_view label, Time created) {
    VELKIN_TRY_VOID(validPushEndpoint(endpoint));
    auto point = unb64(p256dh);
    if (!point || point->size() != crypto::p256PointSize || !crypto::P256PublicKey::fromPoint(*point)) {
        return fail("the subscription's key isn't valid");
    }
    auto secret = unb64(auth);
    if (!secret || secret->size() != authSecretSize) return fail("the subscription's secret isn't valid");
    // The key and the secret are kept as the text that came in, and deliver decodes them again for
    // each message.
    PushSubscription sub{std::string(endpoint), std::string(p256dh), std::string(auth),
                         std::string(cutAtCharacter(trimSpace(label), pushLabelLimit)),
                         created.isZero() ? now() : created};

    std::lock_guard lock(mu_);
    VELKIN_TRY_VOID(makeKeyLocked());
    auto known = std::find_if(subs_.begin(), subs_.end(), [&](const auto& s) { return s.endpoint == endpoint; });
    // An update keeps its place in the list, so a browser that subscribes again does not become
    // the youngest entry.
    if (known != subs_.end()) {
        *known = std::move(sub);
    } else {
        // New entries go to the back, so the first is the oldest: with 10 kept, it goes and the
        // count stays at 10.
        if (subs_.size() >= pushSubscriptionLimit) subs_.erase(subs_.begin());
        subs_.push_back(std::move(sub));
    }
    // There is one origin for the whole store, and the latest subscription sets it.
    origin_ = std::string(origin);
    return saveLocked();
}

void PushStore::Unsubscribe(std::string_view endpoint) {
    std::lock_guard lock(mu_);
    // The file is rewritten only if an entry went; an unknown endpoint is no error.
    if (std::erase_if(subs_, [&](const auto& s) { return s.endpoint == endpoint; }) > 0) {
        (void)saveLocked();  // the memory changed; a file that can't be written stays as it was
    }
}

// Works on copies without holding mu_. It returns whatever status the service gave and leaves the
// judgement to SendAll; an error means the message could not be prepared or the exchange failed.
Result<int> PushStore::deliver(const PushSubscription& sub, const ParsedAddress& endpoint, const crypto::P256Key& key,
                               std::string_view origin, std::string_view payload) {
    VELKIN_TRY(point, unb64(sub.p256dh));
    VELKIN_TRY(browserKey, crypto::P256PublicKey::fromPoint(point));
    VELKIN_TRY(secret, unb64(sub.auth));
    // A new key pair and salt for each message: the content key and nonce are derived from them,
    // and AES-GCM must not use the same pair twice.
    VELKIN_TRY(ephemeral, crypto::P256Key::generate());
    const Bytes salt = crypto::randomBytes(16);
    VELKIN_TRY(body, encryptAES128GCM(payload, browserKey, secret, ephemeral, salt));
    // The origin serves as the contact only if it is https; otherwise the fixed mailto address
    // takes its place.
    const std::string_view subject = origin.starts_with("https://") ? origin : pushMailtoSubject;
    // The origin's standard form: https and the host in lower case, the default port left out.
    const std::string audience = "https://" + toLower(endpoint.host);
    VELKIN_TRY(authorization, vapidAuthorization(key, audience, subject, now()));

    fetchOpts options;
    options.Hosts = pushServiceHosts;
    options.Timeout = std::chrono::seconds(20);
    options.TLS = reach_.tls;
    auto client = reach_.addresses ? newRemoteClient(options, *reach_.addresses) : newRemoteClient(options);
    if (!client) return failWrap(client.error(), endpoint.host);
    // A redirect is the final answer: followed, a 301 or 302 would turn the POST into a GET
    // whose 2xx counted as delivered with nothing delivered.
    (*client)->keepRedirects();
    RemoteRequest request;
    request.method = "POST";
    request.url = sub.endpoint;
    request.headers.set("Content-Encoding", "aes128gcm");
    request.headers.set("Content-Type", "application/octet-stream");
    request.headers.set("TTL", "86400");
    request.headers.set("Urgency", "high");
    request.headers.set("Authorization", authorization);
    request.body.assign(body.begin(), body.end());
    // The status is what counts, so the answer's body is read up to the cap and thrown away.
    auto answer = (*client)->send(request, droppingSink(answerReadCap));
    if (!answer) return failWrap(answer.error(), endpoint.host);
    return answer->status;
}

PushStore::Outcome PushStore::SendAll(std::string_view payload) {
    Outcome outcome;
    // Checked before anything is sent, so a payload that is too large reaches no subscription at
    // all; 3800 bytes still pass and 3801 do not.
    if (payload.size() > pushPayloadLimit) {
        outcome.lastError = Error("notification too large");
        return outcome;
    }
    std::vector<PushSubscription> subs;
    std::optional<crypto::P256Key> key;
    std::string origin;
    {
        // Each delivery may take up to its 20-second timeout, so the lock covers just the copying.
        // A subscription added during the round gets the next message.
        std::lock_guard lock(mu_);
        subs = subs_;
        key = key_;
        origin = origin_;
    }
    if (!key || subs.empty()) return outcome;
    std::vector<std::string> gone;
    for (const auto& sub : subs) {
        auto endpoint = validPushEndpoint(sub.endpoint);
        // Stored addresses are checked again on each send, since the file may hold one that is not
        // allowed now.
        if (!endpoint) {
            gone.push_back(sub.endpoint);
            continue;
        }
        auto status = deliver(sub, *endpoint, *key, origin, payload);
        // A failure here keeps the subscription and does not stop the round; the next browser
        // still gets its message.
        if (!status) {
            logf("push: {}", status.error().message());
            outcome.lastError = status.error();
        } else if (*status == 404 || *status == 410) {
            gone.push_back(sub.endpoint);
        } else if (*status >= 200 && *status <= 299) {
            ++outcome.delivered;
        } else {
            // Other answers, such as 429 or 500, are logged and the subscription stays for the
            // next message. They count neither as delivered nor as lastError.
            logf("push: {} answered {}", endpoint->host, *status);
        }
    }
    // Unsubscribe takes mu_ itself, and a std::mutex can't be locked twice by one thread, so this
    // must stay outside the locked block above.
    for (const auto& endpoint : gone) Unsubscribe(endpoint);
    return outcome;
}

// Fails if one delivery failed, even when others got through, and succeeds when there is nobody to
// send to.
Result<void> PushStore::Send(const std::string& payload) {
    Outcome outcome = SendAll(payload);
    if (outcome.lastError) return std::unexpected(*outcome.lastError);
    return {};
}

}  // namespace velkin
