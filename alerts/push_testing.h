// For web push tests: a browser of the test (its key pair and secret), the browser's side of
// the message encryption, and a stand-in push service (an HTTPS stand-in under one allow-listed
// name, reached through a test network) that records each delivery and answers as its path says.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "alerts/push_store.h"
#include "e2e/crypto/aes.h"
#include "e2e/crypto/hash.h"
#include "links/outside_world.h"

namespace velkin::testing {

using crypto::P256Key;
using crypto::P256PublicKey;

inline Bytes url64(std::string_view text) { return base64Decode(text, Base64::urlRaw).value(); }
inline std::string url64(crypto::ByteView bytes) { return base64Encode(bytes, Base64::urlRaw); }

// What a browser does with a body: the receiver's side of the same key schedule.
inline Result<std::string> decryptAsBrowser(crypto::ByteView body, const P256Key& browser, crypto::ByteView auth) {
    if (body.size() < 86 + 17) return fail("short body");
    const Bytes salt(body.begin(), body.begin() + 16);
    EXPECT_EQ(body[16] << 24 | body[17] << 16 | body[18] << 8 | body[19], 4096);
    EXPECT_EQ(body[20], 65);
    VELKIN_TRY(sender, P256PublicKey::fromPoint(body.subspan(21, 65)));
    VELKIN_TRY(shared, browser.ecdh(sender));
    Bytes keyInfo{'W', 'e', 'b', 'P', 'u', 's', 'h', ':', ' ', 'i', 'n', 'f', 'o', 0};
    keyInfo.insert(keyInfo.end(), browser.point().begin(), browser.point().end());
    keyInfo.insert(keyInfo.end(), sender.point().begin(), sender.point().end());
    VELKIN_TRY(ikm, crypto::hkdfSha256(shared, auth, keyInfo, 32));
    const std::string cek = std::string("Content-Encoding: aes128gcm") + '\0', nonce = std::string("Content-Encoding: nonce") + '\0';
    VELKIN_TRY(key, crypto::hkdfSha256(ikm, salt, asBytes(cek), 16));
    VELKIN_TRY(iv, crypto::hkdfSha256(ikm, salt, asBytes(nonce), 12));
    VELKIN_TRY(plain, crypto::aesGcmOpen(key, iv, body.subspan(86), {}));
    if (plain.empty() || plain.back() != 2) return fail("no last-record delimiter");
    return std::string(plain.begin(), plain.end() - 1);
}

// A browser of the test: its key pair and secret, and the subscription texts it would hand over.
struct FakeBrowser {
    P256Key key = P256Key::generate().value();
    Bytes secret = Bytes(16, 0x5a);
    std::string p256dh() const { return url64(key.point()); }
    std::string auth() const { return url64(secret); }
};

inline constexpr const char* pushServiceHost = "updates.push.services.mozilla.com";
// The same service as an endpoint may write it.
inline constexpr const char* mixedCaseHost = "Updates.Push.Services.Mozilla.com";

struct PushDelivery {
    std::string method, target, body;
    Headers headers;
};

// Paths starting "/gone" answer 410, "/missing" 404, "/broken" 500, "/moved" a 301, "/huge"
// 201 with a body of 1 MiB, "/status/N" the status N; every other path 201.
class PushServiceStandIn {
public:
    PushServiceStandIn()
        : world_({pushServiceHost, "fcm.googleapis.com", mixedCaseHost}, [this](HttpRequest& r, const std::string&) {
              PushDelivery d{std::string(r.method()), std::string(r.target()), r.readAllBody().value_or(""), {}};
              for (auto name : {"Content-Encoding", "Content-Type", "TTL", "Urgency", "Authorization"})
                  d.headers.set(name, r.header(name));
              {
                  std::lock_guard lock(mu_);
                  got_.push_back(std::move(d));
              }
              const std::string target(r.target());
              if (target.starts_with("/gone")) return answer(410, "");
              if (target.starts_with("/missing")) return answer(404, "");
              if (target.starts_with("/broken")) return answer(500, "oops");
              if (target.starts_with("/moved")) return HttpResponse::redirect(301, "https://fcm.googleapis.com/ok");
              if (target.starts_with("/status/")) return answer(std::stoi(target.substr(8)), "");
              if (target.starts_with("/huge")) return answer(201, std::string(1 << 20, 'h'));
              return answer(201, "");
          }) {}
    PushReach reach() {
        PushReach r;
        r.addresses = &world_.policy;
        r.tls = RemoteTls{world_.rootsPem};
        return r;
    }
    std::string endpoint(const std::string& path) const { return std::string("https://") + pushServiceHost + path; }
    std::vector<PushDelivery> deliveries() {
        std::lock_guard lock(mu_);
        return got_;
    }

private:
    std::mutex mu_;
    std::vector<PushDelivery> got_;
    OutsideWorld world_;
};

}  // namespace velkin::testing
