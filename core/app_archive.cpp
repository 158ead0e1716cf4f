// The App's side of the message archive and carbons: each account's connection does the work.
#include "accounts/conn.h"
#include "core/app.h"
#include "messages/archive.h"
#include "messages/carbons.h"

namespace velkin {

void App::applyCarbons() {
    const bool on = store_->Settings().Privacy.Carbons;
    for (const auto& appConn : connections()) {
        auto c = std::dynamic_pointer_cast<Conn>(appConn);
        if (!c) continue;
        // Each waits for its server's answer; one slow server holds up no other account.
        spawn([c, on] { c->carbons().set(on); });
    }
}

Result<Earlier> App::LoadEarlier(std::string_view accountID, std::string_view jid) {
    // Only a live connection of the account has chats to load into.
    auto c = std::dynamic_pointer_cast<Conn>(conn(accountID));
    if (!c) return fail("unknown account");
    return c->archive().loadEarlier(jid);
}

}  // namespace velkin
