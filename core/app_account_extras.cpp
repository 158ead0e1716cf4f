// The App's side of avatars, contact cards, account management and bulk import: each finds the
// account's connection and hands over.
#include <memory>

#include "accounts/account_mgmt.h"
#include "accounts/avatars.h"
#include "accounts/bulk_import.h"
#include "accounts/conn.h"
#include "accounts/contact_card.h"
#include "core/app.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

Result<std::shared_ptr<Conn>> connOf(const App& app, std::string_view accountID) {
    auto c = std::dynamic_pointer_cast<Conn>(app.conn(accountID));
    if (!c) return fail("unknown account");
    return c;
}

}  // namespace

std::string App::saveVCardPhoto(std::string_view vcard) { return velkin::saveVCardPhoto(avatarDir, vcard); }

Result<void> App::SetAvatar(std::string_view accountID, std::string_view picture) {
    auto c = connOf(*this, accountID);
    if (!c) return std::unexpected(c.error());
    return (*c)->avatars().setOwn(picture);
}

Result<velkin::UserInfo> App::UserInfo(std::string_view accountID, std::string_view jid, std::string_view nick) {
    auto c = connOf(*this, accountID);
    if (!c) return std::unexpected(c.error());
    return (*c)->contactCards().card(jid, nick);
}

Result<void> App::ChangePassword(std::string_view accountID, std::string_view password) {
    auto c = connOf(*this, accountID);
    if (!c) return std::unexpected(c.error());
    return (*c)->accountManagement().changePassword(password);
}

Result<void> App::DeleteRemote(std::string_view accountID, std::string_view confirm) {
    auto c = connOf(*this, accountID);
    if (!c) return std::unexpected(c.error());
    auto saved = store().Account(accountID);
    if (!saved || !equalFold(trimSpace(confirm), trimSpace(saved->JID)))
        return fail("type the account's address exactly to confirm");
    if (auto r = (*c)->accountManagement().removeFromServer(); !r) return r;
    const std::string id(accountID);
    RemoveAccount(id);
    if (auto r = store().DeleteAccount(id); !r) return r;
    hub.Publish("account-removed", [&](JsonWriter& w) { w.object([&] { w.member("id", id); }); });
    return {};
}

Result<BulkPlan> App::PlanBulk(std::string_view accountID, const std::vector<BulkContact>& rows,
                               RemoveMissing removeMissing) {
    auto c = connOf(*this, accountID);
    if (!c) return std::unexpected(c.error());
    return (*c)->bulkImport().plan(rows, removeMissing);
}

Result<BulkResult> App::ApplyBulk(std::string_view accountID, const std::vector<BulkContact>& rows,
                                  RemoveMissing removeMissing, AskSubscription ask) {
    auto c = connOf(*this, accountID);
    if (!c) return std::unexpected(c.error());
    return (*c)->bulkImport().apply(rows, removeMissing, ask);
}

}  // namespace velkin
