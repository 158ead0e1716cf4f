// Making a new account on a server (in-band registration), optionally with an invitation
// token from the server's administrator. It runs on a short stream of its own, never on an
// account's connection: TLS first, then the registration form, then name and password. Every
// failure comes back as one sentence for the user.
#pragma once
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "platform/result.h"
#include "platform/xml.h"

namespace velkin {

// What the user filled in.
struct RegistrationRequest {
    std::string domain;
    std::string server;    // "host" or "host:port"; empty: SRV records, then the domain
    std::string security;  // "tls" for direct TLS, anything else for STARTTLS
    std::string caCert;    // PEM text of authorities trusted beside the system's
    std::string username;
    std::string password;
    std::string invite;  // a token, an xmpp: URI with preauth, or an https link with /join/
};

// The overall limit of one registration.
inline constexpr std::chrono::seconds registrationLimit{40};

// Creates the account. `stop` ends the attempt early (the request went away). On success the
// new address is the lower-cased user name, "@" and the domain (or the invitation's domain).
[[nodiscard]] Result<void> registerAccount(const RegistrationRequest& request, std::stop_token stop = {});

// The address an accepted registration made.
std::string registeredAddress(const RegistrationRequest& request);

struct AccountInvite {
    std::string token;   // empty when no invitation was given
    std::string domain;  // from an xmpp: URI only
};
// Reads what the user pasted; empty text is no invitation.
[[nodiscard]] Result<AccountInvite> parseAccountInvite(std::string_view text);
bool validInviteToken(std::string_view token);

// One iq reply of the registration exchange.
struct regIQ {
    std::string type, id;
    bool hasError = false;
    std::vector<std::string> errorChildren;  // names of the children of `error`
    std::string errorText;                   // the stanza error's `text`
    bool hasQuery = false;
    std::string instructions;
    bool username = false, password = false, registered = false;
    bool form = false;            // a data form came with the query
    bool formAsksMore = false;    // ... and it requires a field beside name and password
    // The condition (the first child of `error` not named text) and the trimmed text.
    std::pair<std::string, std::string> condition() const;
};
regIQ decodeRegIQ(const XmlNode& iq);

enum class TokenSent { no, yes };
// The readable error of an error reply.
Error regError(const regIQ& reply, TokenSent token);

// One address to dial.
struct RegTarget {
    std::string hostPort;
    bool directTLS = false;
};
// The addresses registration tries in order, for a server setting (empty: `srv`, then the
// domain). SRV targets keep their order.
struct SrvTarget {
    std::string target;
    std::uint16_t port;
};
std::vector<RegTarget> registrationTargets(std::string_view domain, std::string_view server,
                                           std::string_view security, const std::vector<SrvTarget>& srv);

}  // namespace velkin
