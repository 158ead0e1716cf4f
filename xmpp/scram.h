// SCRAM client exchanges (SHA-1, SHA-256, SHA-512, each with or without channel binding), the
// choice of a SASL mechanism among those a server offers, and the salted-password hash that
// answers a SCRAM upgrade task.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/tls.h"

namespace velkin::xmpp {

enum class ChannelBinding { none, tlsUnique, tlsExporter, tlsServerEndPoint };
std::string_view channelBindingName(ChannelBinding binding);  // "tls-unique", …; "" for none

// How a login binds when the server lists no channel-binding types: by the rule of the TLS
// version (tls-unique below 1.3, tls-exporter on 1.3), with one named type, or with no -PLUS
// mechanism at all. A server that lists its types is always bound by the rule.
enum class BindingPlan { byVersion, tlsUnique, tlsExporter, withoutBinding };
std::string_view bindingPlanName(BindingPlan plan);  // "by TLS version", "tls-unique", …, "none"

// What a -PLUS exchange binds to, taken from the TLS connection when the exchange starts.
struct TlsBinding {
    TlsVersion version = TlsVersion::none;
    std::string tlsUnique;                              // "" when the connection has none
    Result<std::string> exporter = std::string();       // 32 bytes, or the export's error
    std::string serverEndPoint;                         // leaf certificate hash; "" when none
};
TlsBinding bindingOf(const TlsStream& tls);

// The rules that narrow the offered list before the strongest mechanism is taken.
struct MechanismRules {
    std::string forced = {};   // take exactly this one when offered, nothing else
    bool tls = false;          // the stream is encrypted
    bool insecureAllowed = false;
    bool noPlain = false;
    bool oauth = false;        // an OAuth token and scope are configured
    bool plus = true;          // the -PLUS mechanisms may be taken (with TLS)
};

// The strongest offered mechanism: SCRAM-SHA-512/256/1 with -PLUS first (only over TLS), then
// without, then X-OAUTH2, then PLAIN; "" when none applies.
std::string chooseMechanism(const std::vector<std::string>& offered, const MechanismRules& rules);

// The channel binding a -PLUS mechanism uses on this connection: tls-unique below TLS 1.3 and
// tls-exporter on TLS 1.3, unless the server's list names tls-server-end-point but not that one.
// A plan naming a type replaces the rule when the server lists none.
[[nodiscard]] Result<ChannelBinding> chooseChannelBinding(std::string_view mechanism, TlsVersion version,
                                            const std::vector<std::string>& serverTypes,
                                            BindingPlan plan = BindingPlan::byVersion);

bool isScram(std::string_view mechanism);  // one of the six SCRAM names

class ScramClient {
public:
    // Starts an exchange. `tls` is required for -PLUS mechanisms; `nonce` is the client nonce
    // (normally cnonce()). The user name is escaped as RFC 5802 asks ("=" and ",").
    [[nodiscard]] static Result<ScramClient> begin(std::string_view mechanism, const TlsBinding* tls,
                                     const std::vector<std::string>& serverBindings, std::string_view user,
                                     std::string nonce, BindingPlan plan = BindingPlan::byVersion);

    const std::string& clientFirst() const { return clientFirst_; }
    ChannelBinding binding() const { return binding_; }
    const std::string& mechanism() const { return mechanism_; }

    // From the server's first message (base64, as carried in a challenge) to the client's
    // final message (not yet base64-encoded); keeps the server signature to expect.
    [[nodiscard]] Result<std::string> clientFinal(std::string_view challengeBase64, std::string_view password);
    // The server's final message ("v=…"), already base64-decoded from the success element.
    [[nodiscard]] Result<void> verify(std::string_view serverFinal) const;

private:
    std::string mechanism_;
    int hash_ = 0;  // 1, 256 or 512
    ChannelBinding binding_ = ChannelBinding::none;
    std::string gs2Header_;
    std::string bindingData_;
    std::string nonce_;
    std::string clientFirst_;
    std::string serverSignature_;
};

// The answer to an upgrade task ("UPGR-SCRAM-SHA-256" or "-512"): the salted password for the
// task's salt (base64) and iteration count.
[[nodiscard]] Result<std::string> upgradeHash(std::string_view task, std::string_view saltBase64, std::string_view iterations,
                                std::string_view password);

}  // namespace velkin::xmpp
