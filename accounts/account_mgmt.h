// Managing the account on its server: what the server's discovery answer says about it (in-band
// password change and removal, the published contact addresses of its admins and support), the
// password change and the removal, and the wording of their refusals.
//
// `AccountManagement` is the account's side: it keeps what the last discovery answer said for
// the session and asks the server for the change or the removal. Making a new account is
// accounts/register.h, which needs no connection.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/feature.h"
#include "platform/json.h"
#include "platform/result.h"
#include "xmpp/stanza.h"

namespace velkin {

class Conn;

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

class AccountManagement final : public ConnFeature {
public:
    explicit AccountManagement(Conn& conn) : conn_(conn) {}
    AccountManagement(const AccountManagement&) = delete;
    AccountManagement& operator=(const AccountManagement&) = delete;

    // The next session's discovery answer tells again whether the account can be managed.
    void sessionEnded() override;

    // Keeps what the own server's discovery info answer says about managing the account, and
    // tells the page ("account-server").
    void noteServerInfo(const std::vector<std::string>& features, const std::vector<xmpp::DiscoX>& forms);
    // Whether the server offers in-band password change and removal.
    bool canManage() const;
    std::vector<ServerContact> serverContacts() const;
    // Changes the password on the server, then in the store. Both ask the server first what
    // it allows when this session doesn't know yet (ServerFeatures).
    [[nodiscard]] Result<void> changePassword(std::string_view password);
    // Removes the account on the server; forgetting it here is the caller's.
    [[nodiscard]] Result<void> removeFromServer();

private:
    Conn& conn_;
    mutable std::mutex mu_;                      // a leaf
    bool canManage_ = false;                     // [mu]
    std::vector<ServerContact> serverContacts_;  // [mu]
};

}  // namespace velkin
