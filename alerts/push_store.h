// Web push to the phones that installed the interface: the application server's P-256 key,
// the origin the interface was served from and up to 10 browser subscriptions, kept in
// push.json of the App's data folder; each alert is encrypted for every subscription
// (RFC 8291, aes128gcm of RFC 8188), authorised with VAPID (RFC 8292) and posted to its push
// service (RFC 8030) through a guarded client that reaches only the allow-listed services.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert_state.h"
#include "e2e/crypto/p256.h"
#include "links/remote_fetch.h"
#include "platform/clock.h"
#include "platform/encoding.h"
#include "platform/http_client.h"
#include "platform/json_read.h"
#include "platform/result.h"
#include "platform/time.h"

namespace velkin {

namespace fs = std::filesystem;

// One browser's subscription.
struct PushSubscription {
    std::string endpoint;  // the push service's address for this browser
    std::string p256dh;    // the browser's P-256 public point, base64url
    std::string auth;      // the browser's 16-byte authentication secret, base64url
    std::string label;     // a short name of the kind of device, at most 80 bytes
    Time created;
};

// Reads a subscription of push.json.
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, PushSubscription& s);

// The push services messages go to: Google's FCM web-push host, and every host under the
// web-push domains of Mozilla, Apple and the Windows Push Notification Services.
extern const std::vector<std::string> pushServiceHosts;
// The subject of VAPID tokens when no https origin is known.
inline constexpr std::string_view pushMailtoSubject = "mailto:push@example.com";
inline constexpr std::size_t pushPayloadLimit = 3800;
inline constexpr std::size_t pushSubscriptionLimit = 10;
inline constexpr std::size_t pushLabelLimit = 80;

// The address of a push service the store sends to: https, a host, no user information, no
// port or 443. Errors: "that isn't a push address", "that push service isn't one Velkin sends to".
[[nodiscard]] Result<ParsedAddress> validPushEndpoint(std::string_view endpoint);
// Base64url with or without its "=" padding; the standard alphabet's "+" and "/" are refused.
[[nodiscard]] Result<Bytes> unb64(std::string_view text);
// The message body for one browser: salt, record size 4096, the sender's point as key id, and
// the payload with the delimiter 2 sealed as one record. 86 + payload + 17 bytes long.
[[nodiscard]] Result<Bytes> encryptAES128GCM(std::string_view payload, const crypto::P256PublicKey& browserKey,
                                             crypto::ByteView authSecret, const crypto::P256Key& senderKey,
                                             crypto::ByteView salt);
// "vapid t=<ES256 JWT>, k=<the key's point>", the token valid for 12 hours from now.
[[nodiscard]] Result<std::string> vapidAuthorization(const crypto::P256Key& key, std::string_view audience,
                                                     std::string_view subject, const Time& now);

// How deliveries reach the services. Start-up uses the system's; only tests set others.
struct PushReach {
    const AddressPolicy* addresses = nullptr;  // null is the system's
    std::optional<RemoteTls> tls;              // extra trusted roots
    Clock* clock = nullptr;                    // null is the system clock
};

class PushStore final : public PushAlerts {
public:
    // The store of push.json in folder; never fails: what can't be read starts empty.
    static std::unique_ptr<PushStore> OpenPush(const fs::path& folder, PushReach reach = {});

    // The VAPID public key as its uncompressed point in unpadded base64url; makes and saves
    // the key on first use.
    [[nodiscard]] Result<std::string> PublicKey();
    std::size_t Count() override;
    // Records a subscription (a known endpoint is updated in place; with 10 kept the oldest
    // goes). A zero created time means now.
    [[nodiscard]] Result<void> Subscribe(std::string_view origin, std::string_view endpoint, std::string_view p256dh,
                                         std::string_view auth, std::string_view label, Time created = {});
    void Unsubscribe(std::string_view endpoint);

    struct Outcome {
        std::size_t delivered = 0;  // subscriptions that answered 2xx
        std::optional<Error> lastError;
    };
    // One message to every subscription; gone ones (404, 410, no longer allowed) are dropped.
    Outcome SendAll(std::string_view payload);
    // SendAll's last error as the result.
    [[nodiscard]] Result<void> Send(const std::string& payload) override;

    // The subscriptions and the origin as kept now.
    std::vector<PushSubscription> Subscriptions();
    std::string Origin();

private:
    PushStore(fs::path path, PushReach reach) : path_(std::move(path)), reach_(std::move(reach)) {}
    void load();
    [[nodiscard]] Result<void> saveLocked();
    [[nodiscard]] Result<void> makeKeyLocked();
    // One POST to one subscription: its status, or "host: cause" for a transport failure.
    [[nodiscard]] Result<int> deliver(const PushSubscription& sub, const ParsedAddress& endpoint,
                                      const crypto::P256Key& key, std::string_view origin, std::string_view payload);
    Time now() const;

    std::mutex mu_;  // guards every field below and the file
    const fs::path path_;
    const PushReach reach_;
    std::optional<crypto::P256Key> key_;
    std::string origin_;
    std::vector<PushSubscription> subs_;  // oldest first
};

}  // namespace velkin
