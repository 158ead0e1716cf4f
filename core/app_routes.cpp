// The operations the API routes call that belong to no single subsystem: the history
// passphrase, an account's people list, and the retirement of an account's OMEMO device.
#include "accounts/conn.h"
#include "core/app.h"
#include "messages/e2e_hooks.h"

namespace velkin {

void App::omemoRetire(std::string_view accountID) {
    if (auto c = std::dynamic_pointer_cast<Conn>(conn(accountID))) c->e2eControl().retire();
}

std::string App::historyPassphraseFor(std::string_view typed) const {
    if (servesJabberUser()) return historyPassphrase(typed);
    return std::string(typed);
}

std::vector<std::string> App::historyPassphrasesFor(std::string_view typed) const {
    if (servesJabberUser()) return historyPassphrases(typed);
    return {std::string(typed)};
}

}  // namespace velkin

namespace velkin {

Result<std::size_t> App::SetAccountPeople(std::string_view accountID, std::span<const DirEntry> rows) {
    if (!validAccountID(accountID) || !store_->Account(accountID)) return fail("unknown account");
    auto kept = people.SetAccountPeople(accountID, rows);
    if (!kept) return kept;
    refreshNames();
    if (auto c = conn(accountID)) {
        hub.Publish("account-sync", [&](JsonWriter& w) { c->writeView(w); });
    }
    return kept;
}

}  // namespace velkin
