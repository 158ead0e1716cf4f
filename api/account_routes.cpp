/*
 * Serves the JSON routes that add, edit, trust, switch on or off, register and remove accounts.
 * Except for registration, a handler works on the caller's App, and VELKIN_TRY returns early on a
 * failure. An edit holds an AccountChange, writes the account to the Store, reads it back and
 * passes that copy, its password cleared, to ApplyAccount. A removal holds the same kind of
 * change, but calls RemoveAccount and then deletes from the store. When the host is a server,
 * saving and removing need a caller with a profileID, and several other routes refuse outright.
 */
#include "api/account_routes.h"

#include <array>

#include "accounts/account_mgmt.h"
#include "accounts/avatars.h"
#include "accounts/conn.h"
#include "accounts/register.h"
#include "api/conv_routes.h"
#include "api/frame.h"
#include "api/route.h"
#include "core/app.h"
#include "core/secrets.h"
#include "platform/encoding.h"
#include "platform/id.h"
#include "platform/tls.h"
#include "platform/utf8.h"
#include "xmpp/jid.h"

namespace velkin {

namespace {

constexpr std::array<std::string_view, 8> accountPalette = {"#6366f1", "#0ea5e9", "#10b981", "#f59e0b",
                                                            "#ef4444", "#a855f7", "#ec4899", "#14b8a6"};
// Shared by saving and registering; a text of exactly this size still passes.
constexpr std::size_t maxCACertBytes = 16384;

constexpr std::string_view managedText = "accounts are managed by the server";

// Compares the characters itself, so the answer does not depend on the locale and a negative char
// is no problem, as either could be with isspace.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

// One "@" with something on both sides, and no blank or "/" anywhere.
bool looksLikeJID(std::string_view jid) {
    // "a@b" passes; "@b", "a@", "a@b@c" and "a@b/phone" do not, so an address with a resource is
    // refused.
    std::size_t at = jid.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == jid.size()) return false;
    if (jid.find('@', at + 1) != std::string_view::npos) return false;
    for (char c : jid) {
        if (blank(c) || c == '/') return false;
    }
    return true;
}

// Changes A to Z and passes other bytes through, UTF-8 included. It lets fingerprints that differ
// only in letter case compare equal and be stored in one form.
std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Adds an account when the request's ID is empty, otherwise saves under the given one. The request
// is normalized and checked first, then completed from the saved account or with defaults, then
// stored, and only the copy read back from the store is applied and returned.
Result<ApiValue> saveAccount(Host& host, HttpRequest& request) {
    VELKIN_TRY(caller, callerApp(host, request));
    App& app = *caller;
    // On a server only a caller with a profileID may go on; off a server, hosted is false and the
    // hosted steps below are skipped.
    const bool hosted = host.Server() && !app.profileID.empty();
    if (host.Server() && !hosted) return fail("accounts are managed by the server; sign in with a different address instead");

    VELKIN_TRY(account, body<Account>(request));
    account.JID = toLower(trimSpace(account.JID));
    if (!looksLikeJID(account.JID) || !xmpp::checkAddress(account.JID)) return fail("JID must look like user@server");
    // Any value but "tls", an empty one included, becomes "starttls".
    if (account.Security != "tls") account.Security = "starttls";
    account.CACert = std::string(trimSpace(account.CACert));
    if (!account.CACert.empty()) {
        // The size is tested first, so an oversized text is never parsed; it ends in the same
        // message as a text that does not parse or holds no certificate.
        auto certs = account.CACert.size() <= maxCACertBytes ? Certificate::fromPem(account.CACert)
                                                             : Result<std::vector<Certificate>>(fail("too long"));
        if (!certs || certs->empty())
            return fail("that isn't a certificate in PEM form (it starts with -----BEGIN CERTIFICATE-----)");
    }

    Store& store = app.store();
    std::optional<Account> saved;
    // An edit is read, stored and applied whole before another change of the account starts.
    std::optional<AccountChange> change;
    if (!account.ID.empty()) {
        if (validAccountID(account.ID)) change.emplace(app.changeAccount(account.ID));
        // An id no saved account has is saved as given; the store refuses one that could name
        // another secret or escape its folder ("invalid account id").
        saved = store.Account(account.ID);
        if (saved) {
            // Rooms and trusted certificates have routes of their own; a stale form never
            // changes them.
            account.Rooms = saved->Rooms;
            account.TrustedCerts = saved->TrustedCerts;
            if (saved->OMEMO && !account.OMEMO) app.omemoRetire(account.ID);
        } else if (hosted) {
            return fail(std::string(unknownAccountText));
        }
    } else {
        // The list serves twice: for the duplicate check, and for its length, which picks the
        // colour.
        auto all = store.Accounts();
        for (const auto& other : all) {
            if (toLower(other.JID) == account.JID) return fail("that account is already added");
        }
        account.ID = newID();
        change.emplace(app.changeAccount(account.ID));
        // The colours go round: with 8 accounts saved, 8 % 8 = 0 gives the ninth the first colour
        // again. A colour sent in the request is kept.
        if (account.Color.empty()) account.Color = std::string(accountPalette[all.size() % accountPalette.size()]);
        if (account.Password.empty()) return fail("a password is required");
    }
    if (hosted) {
        // Asked before the store is written, so a refused account is not saved.
        VELKIN_TRY_VOID(host.verifyHostedAccount(request, account));
    }
    if (account.Label.empty()) account.Label = account.JID;
    VELKIN_TRY_VOID(store.UpsertAccount(account));
    // Read back so that what is applied and returned is what the store holds, not what the request
    // sent.
    auto stored = store.Account(account.ID);
    if (!stored) return fail(std::string(unknownAccountText));
    // True when an edit has moved the account to another address. The old address is unbound only
    // after the new one is stored, so a failed save leaves the old binding in place.
    if (hosted && saved && toLower(saved->JID) != stored->JID) {
        VELKIN_TRY_VOID(host.unbindHostedJID(request, saved->JID));
    }
    // This copy also becomes the reply, so the password must be gone before it is returned.
    stored->Password.clear();
    // change is empty only when the request gave an ID that validAccountID rejected.
    if (change) {
        app.ApplyAccount(*change, *stored);
    } else {
        app.ApplyAccount(*stored);
    }
    return ApiValue(*stored);
}

struct TrustRequest {
    std::string Account;
    std::string Fingerprint;
    bool Accept = false;
};
Result<void> fromJson(const JsonObjectReader& in, TrustRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("fingerprint", v.Fingerprint),
                     jsonField("accept", v.Accept));
}

// Accepts or declines the certificate problem a live connection reports. Accepting adds the
// fingerprint to the account's TrustedCerts and applies the account again; declining stores
// nothing, clears the problem and puts the connection in the error state.
Result<ApiValue> trustCertificate(Host& host, HttpRequest& request) {
    if (host.Server()) return fail("certificates are managed by the server");
    VELKIN_TRY(app, callerApp(host, request));
    VELKIN_TRY(req, body<TrustRequest>(request));
    VELKIN_TRY(conn, app->liveConn(req.Account));
    auto problem = conn->certNow();
    // The client sends back the fingerprint it is answering for. If the connection now reports
    // another one, or none, the answer is void, so a consent never carries over to a different
    // certificate.
    if (!problem || lowerASCII(problem->Fingerprint) != lowerASCII(req.Fingerprint))
        return fail("that certificate is no longer the one being offered; try connecting again");
    if (!req.Accept) {
        conn->setCert(std::nullopt);
        conn->setState(ConnState::error, "Certificate not accepted");
        return ApiValue();
    }
    Store& store = app->store();
    const AccountChange change = app->changeAccount(req.Account);
    // Read only once the change is held; a copy read earlier could overwrite an edit that was just
    // finishing.
    auto account = store.Account(req.Account);
    if (!account) return fail(std::string(unknownAccountText));
    account->TrustedCerts.push_back(lowerASCII(req.Fingerprint));
    account->Password.clear();
    VELKIN_TRY_VOID(store.UpsertAccount(*account));
    auto stored = store.Account(account->ID);
    if (!stored) return fail(std::string(unknownAccountText));
    stored->Password.clear();
    app->ApplyAccount(change, *stored);
    return ApiValue(*stored);
}

// Callers publish last, after the store has deleted the account, so a failed delete announces
// nothing.
void publishRemoved(App& app, std::string_view id) {
    app.hub.Publish("account-removed", [&](JsonWriter& w) { w.object([&] { w.member("id", id); }); });
}

Result<ApiValue> removeAccount(Host& host, HttpRequest& request) {
    VELKIN_TRY(app, callerApp(host, request));
    const bool hosted = host.Server() && !app->profileID.empty();
    if (host.Server() && !hosted) return fail(std::string(managedText));
    std::string id(request.param("id"));
    // A first look, so that no change is started for a malformed or unknown id.
    if (!validAccountID(id) || !app->store().Account(id)) return fail(std::string(unknownAccountText));
    const AccountChange change = app->changeAccount(id);
    // Read again: a change that was under way may have removed it.
    if (!app->store().Account(id)) return fail(std::string(unknownAccountText));
    // Copied now because the account is already deleted when unbindHostedJID needs its address.
    const std::string jid = app->store().Account(id)->JID;
    app->RemoveAccount(change);
    VELKIN_TRY_VOID(app->store().DeleteAccount(id));
    if (hosted) {
        VELKIN_TRY_VOID(host.unbindHostedJID(request, jid));
    }
    publishRemoved(*app, id);
    return ApiValue();
}

// Serves both connect and disconnect. The wish is stored in Enabled and carried out by
// ApplyAccount, not by touching the connection here.
Result<ApiValue> setEnabled(Host& host, HttpRequest& request, bool enabled) {
    VELKIN_TRY(app, callerApp(host, request));
    std::string id(request.param("id"));
    Store& store = app->store();
    if (!validAccountID(id) || !store.Account(id)) return fail(std::string(unknownAccountText));
    // Stored and applied as one step: the connection left running is the one the store names.
    const AccountChange change = app->changeAccount(id);
    // Looked up again under the change, since a removal may have finished after the check above.
    auto account = store.Account(id);
    if (!account) return fail(std::string(unknownAccountText));
    account->Enabled = enabled;
    account->Password.clear();
    VELKIN_TRY_VOID(store.UpsertAccount(*account));
    auto stored = store.Account(id);
    if (!stored) return fail(std::string(unknownAccountText));
    stored->Password.clear();
    app->ApplyAccount(change, *stored);
    return ApiValue();
}

struct PasswordRequest {
    std::string Password;
};
Result<void> fromJson(const JsonObjectReader& in, PasswordRequest& v) { return in.fields(jsonField("password", v.Password)); }
// Confirm holds the account's address, typed again by the user; deleteRemote compares it with the
// saved one.
struct ConfirmRequest {
    std::string Confirm;
};
Result<void> fromJson(const JsonObjectReader& in, ConfirmRequest& v) { return in.fields(jsonField("confirm", v.Confirm)); }
struct AvatarRequest {
    std::string Data;
};
Result<void> fromJson(const JsonObjectReader& in, AvatarRequest& v) { return in.fields(jsonField("data", v.Data)); }

// Limits the decoded picture, not the base64 text, which is about a third longer: 1048576 bytes
// take 1398104 characters.
constexpr std::size_t maxAvatarBytes = 1048576;

// The account's connection for a route on /api/accounts/{id}/…, the id taken from the path.
Result<std::pair<std::shared_ptr<App>, std::shared_ptr<Conn>>> pathConn(Host& host, HttpRequest& request) {
    // Both shared pointers go back to the handler, so the App stays alive while its connection is
    // in use.
    VELKIN_TRY(app, callerApp(host, request));
    VELKIN_TRY(conn, app->liveConn(request.param("id")));
    return std::pair{std::move(app), std::move(conn)};
}

// The change goes through the account's live connection, so without one pathConn fails before the
// body is read.
Result<ApiValue> changePassword(Host& host, HttpRequest& request) {
    if (host.Server()) return fail(std::string(managedText));
    VELKIN_TRY(found, pathConn(host, request));
    VELKIN_TRY(req, body<PasswordRequest>(request));
    VELKIN_TRY_VOID(found.second->accountManagement().changePassword(req.Password));
    return ApiValue();
}

// Removes the account from its own server and then from this program. The server comes first: if
// it refuses, the early return leaves the saved account as it was and the user can try again.
Result<ApiValue> deleteRemote(Host& host, HttpRequest& request) {
    if (host.Server()) return fail(std::string(managedText));
    VELKIN_TRY(found, pathConn(host, request));
    VELKIN_TRY(req, body<ConfirmRequest>(request));
    auto& [app, conn] = found;
    const std::string id = conn->accountID();
    auto saved = app->store().Account(id);
    if (!saved || toLower(trimSpace(req.Confirm)) != toLower(saved->JID))
        return fail("type the account's address exactly to confirm");
    VELKIN_TRY_VOID(conn->accountManagement().removeFromServer());
    const AccountChange change = app->changeAccount(id);
    app->RemoveAccount(change);
    VELKIN_TRY_VOID(app->store().DeleteAccount(id));
    publishRemoved(*app, id);
    return ApiValue();
}

// Looks only at the leading bytes, eight for PNG and three for JPEG; the rest of the picture is
// not decoded, and a shorter text fails.
bool pngOrJPEG(std::string_view b) {
    return b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)) || b.starts_with("\xff\xd8\xff");
}

Result<ApiValue> setAvatar(Host& host, HttpRequest& request) {
    VELKIN_TRY(found, pathConn(host, request));
    VELKIN_TRY(req, body<AvatarRequest>(request));
    std::string picture;
    // Empty data skips the checks and reaches setOwn as an empty picture.
    if (!req.Data.empty()) {
        auto bytes = base64Decode(req.Data);
        if (!bytes || bytes->size() > maxAvatarBytes) return fail("invalid or too-large image");
        picture = std::string(asText(*bytes));
        if (!pngOrJPEG(picture)) return fail("avatar must be PNG or JPEG");
    }
    VELKIN_TRY_VOID(found.second->avatars().setOwn(picture));
    return ApiValue();
}

// A wrapper of this file's own, which gives body a type whose fromJson fills the
// RegistrationRequest inside.
struct regRequest {
    RegistrationRequest r;
};
Result<void> fromJson(const JsonObjectReader& in, regRequest& v) {
    return in.fields(jsonField("domain", v.r.domain), jsonField("server", v.r.server),
                     jsonField("security", v.r.security), jsonField("caCert", v.r.caCert),
                     jsonField("username", v.r.username), jsonField("password", v.r.password),
                     jsonField("invite", v.r.invite));
}

Result<ApiValue> registerOnServer(Host& host, HttpRequest& request) {
    if (host.Server()) return fail(std::string(managedText));
    VELKIN_TRY(req, body<regRequest>(request));
    const RegistrationRequest& r = req.r;
    // Checked before registerAccount, so an oversized value goes no further. Sizes count bytes,
    // and the limits themselves pass: a password of 1024 is accepted, one of 1025 is not.
    if (r.password.size() > 1024 || r.invite.size() > 1000 || r.caCert.size() > maxCACertBytes)
        return fail("that is too long");
    VELKIN_TRY_VOID(registerAccount(r));
    // The reply carries only the new address. This handler saves no account; adding it here is a
    // separate POST to /api/accounts.
    const std::string address = registeredAddress(r);
    return objectValue([&](JsonWriter& w) { w.member("jid", address); });
}

}  // namespace

// Each lambda holds its own copy of the shared pointer, so the Host lives at least as long as the
// routes that use it. Connect and disconnect share one handler and differ only in the flag.
void registerAccountRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/accounts", wrap([host](HttpRequest& r) { return saveAccount(*host, r); }));
    router.handle("POST /api/accounts/trust", wrap([host](HttpRequest& r) { return trustCertificate(*host, r); }));
    router.handle("DELETE /api/accounts/{id}", wrap([host](HttpRequest& r) { return removeAccount(*host, r); }));
    router.handle("POST /api/accounts/{id}/connect", wrap([host](HttpRequest& r) { return setEnabled(*host, r, true); }));
    router.handle("POST /api/accounts/{id}/disconnect",
                  wrap([host](HttpRequest& r) { return setEnabled(*host, r, false); }));
    router.handle("POST /api/accounts/register", wrap([host](HttpRequest& r) { return registerOnServer(*host, r); }));
    router.handle("POST /api/accounts/{id}/password", wrap([host](HttpRequest& r) { return changePassword(*host, r); }));
    router.handle("POST /api/accounts/{id}/delete-remote", wrap([host](HttpRequest& r) { return deleteRemote(*host, r); }));
    router.handle("POST /api/accounts/{id}/avatar", wrap([host](HttpRequest& r) { return setAvatar(*host, r); }));
}

}  // namespace velkin
