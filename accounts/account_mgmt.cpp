// Account management on the server: noting what the server allows, changing the password
// (on the server first, then in the store) and removing the account there.
#include "accounts/account_mgmt.h"

#include "accounts/conn.h"
#include "accounts/server_features.h"
#include "core/app.h"
#include "platform/utf8.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

constexpr std::size_t maxAddressBytes = 300;  // addresses of this size and above are dropped

}  // namespace

void toJson(JsonWriter& w, const ServerContact& c) {
    w.object([&] {
        w.member("role", c.Role);
        w.member("address", c.Address);
    });
}

// Features are read first, so the early return at the contact limit can't lose canManage. Contacts
// keep the order of the forms, their fields and the values.
ServerInfo readServerInfo(const std::vector<std::string>& features, const std::vector<xmpp::DiscoX>& forms) {
    ServerInfo info;
    for (const auto& f : features) info.canManage = info.canManage || f == xmpp::ns::registration;
    for (const auto& form : forms) {
        for (const auto& field : form.Field) {
            std::string role;
            if (field.Var == "admin-addresses") role = "admin";
            if (field.Var == "support-addresses") role = "support";
            if (role.empty()) continue;
            for (const auto& value : field.Value) {
                // Checked before each push, so the list stops at exactly 12; once it is full,
                // later fields and forms aren't looked at, even if they hold support addresses.
                if (info.contacts.size() >= maxServerContacts) return info;
                const std::string_view address = trimSpace(value);
                // The size is that of the trimmed text: 299 bytes are kept, 300 are dropped.
                // Skipped values take no place in the limit.
                if (address.empty() || address.size() >= maxAddressBytes) continue;
                info.contacts.push_back({role, std::string(address)});
            }
        }
    }
    return info;
}

Error friendlyRegErr(const Error& err, const xmpp::IQ& reply) {
    if (const std::string_view text = trimSpace(reply.Error.Text); !text.empty())
        return Error("the server says: " + std::string(text));
    // The condition is found as a substring of the message, so "server refused request:
    // not-allowed" matches. These sentences depend on the condition's name staying in that
    // message.
    const std::string& words = err.message();
    if (words.find("not-allowed") != std::string::npos) return Error("the server doesn't allow that");
    if (words.find("not-acceptable") != std::string::npos)
        return Error("the server won't take that password: it may be too short");
    if (words.find("bad-request") != std::string::npos) return Error("the server didn't understand the request");
    return err;
}

// serverContacts_ is left alone, so the last published addresses can still be read between
// sessions.
void AccountManagement::sessionEnded() {
    std::lock_guard lock(mu_);
    canManage_ = false;
}

void AccountManagement::noteServerInfo(const std::vector<std::string>& features,
                                       const std::vector<xmpp::DiscoX>& forms) {
    // Publishing works from this local copy: the lock covers only the two assignments, so the hub
    // is not called with mu_ held.
    ServerInfo info = readServerInfo(features, forms);
    {
        std::lock_guard lock(mu_);
        canManage_ = info.canManage;
        serverContacts_ = info.contacts;
    }
    conn_.app().hub.Publish("account-server", [&](JsonWriter& w) {
        w.object([&] {
            w.member("canManage", info.canManage);
            w.member("id", conn_.accountID());
            w.key("serverContacts");
            // No contacts go out as null rather than an empty array.
            if (info.contacts.empty()) {
                w.null();
            } else {
                w.value(info.contacts);
            }
        });
    });
}

bool AccountManagement::canManage() const {
    std::lock_guard lock(mu_);
    return canManage_;
}

std::vector<ServerContact> AccountManagement::serverContacts() const {
    std::lock_guard lock(mu_);
    return serverContacts_;
}

Result<void> AccountManagement::changePassword(std::string_view password) {
    // Checked before anything is sent; the limit counts bytes, so 1024 pass and 1025 don't.
    if (password.empty() || password.size() > maxNewPassword) return fail("choose a new password");
    VELKIN_TRY(offer, conn_.serverFeatures().offer());
    if (!offer.manage) return fail("this server doesn't let you change the password from here");
    const std::string jid = conn_.cfgCopy().JID;
    const std::string user = jid.substr(0, jid.find('@'));
    IQOutcome r = conn_.iqWait("set", "",
                         XmlWriter()
                             .open("query", {{"xmlns", xmpp::ns::registration}})
                             .element("username", user)
                             .element("password", password)
                             .close()
                             .take(),
                         requestTimeout);
    // The store is untouched when the request fails, so the saved password stays the old one.
    if (r.error) return std::unexpected(friendlyRegErr(*r.error, r.iq));
    Store& store = conn_.app().store();
    // Read only now because the account may have been removed while the request waited; the fresh
    // record also carries its other fields through the upsert.
    auto stored = store.Account(conn_.accountID());
    if (!stored) return fail("the password was changed on the server, but this account is no longer saved here");
    stored->Password = std::string(password);
    if (auto saved = store.UpsertAccount(*stored); !saved) {
        return failf(
            "the password was changed on the server, but it couldn't be saved here ({}): use the new password when "
            "you sign in again",
            saved.error().message());
    }
    return {};
}

Result<void> AccountManagement::removeFromServer() {
    VELKIN_TRY(offer, conn_.serverFeatures().offer());
    if (!offer.manage) return fail("this server doesn't let you delete the account from here");
    // Unlike the password change, this request names no user: the query holds just an empty remove
    // element.
    IQOutcome r = conn_.iqWait("set", "", XmlWriter().open("query", {{"xmlns", xmpp::ns::registration}}).empty("remove").close().take(), requestTimeout);
    if (r.error) return std::unexpected(friendlyRegErr(*r.error, r.iq));
    return {};
}

}  // namespace velkin
