// Managing the account on its server: what the server's discovery answer says about it (in-band
// password change and removal, the published contact addresses of its admins and support), the
// password change and the removal, and the wording of their refusals.
#pragma once
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "xmpp/stanza.h"

namespace velkin {

struct ServerContact {
    std::string Role;     // "admin" or "support"
    std::string Address;  // as published: a mail or XMPP URI, say
    bool operator==(const ServerContact&) const = default;
};
void toJson(JsonWriter& w, const ServerContact& c);

inline constexpr std::size_t maxServerContacts = 12;
inline constexpr std::size_t maxNewPassword = 1024;

// What a discovery info answer of the own server tells.
struct ServerInfo {
    bool canManage = false;
    std::vector<ServerContact> contacts;
};
ServerInfo readServerInfo(const std::vector<std::string>& features, const std::vector<xmpp::DiscoX>& forms);

// The user's sentence for a refused password change or removal: the server's own text when it
// gave one, else words for its condition; other failures (time-outs, no connection) unchanged.
Error friendlyRegErr(const Error& err, const xmpp::IQ& reply);

}  // namespace velkin
