// The operations the API routes call that belong to no single subsystem: the search of the open
// chats, a chat's notification level, the history passphrase, an account's people list, and the
// retirement of an account's OMEMO device, which with no OMEMO in this build has nothing to do.
#include "accounts/conn.h"
#include "core/app.h"
#include "history/search.h"

namespace velkin {

void App::omemoRetire(std::string_view) {}

std::vector<SearchHit> Conn::searchOpen(const std::vector<std::string>& terms) {
    std::vector<SearchHit> hits;
    std::lock_guard lock(mu_);
    for (const auto& [key, conv] : convs_) {
        for (const auto& m : conv.Msgs) {
            if (matchAll(terms, m)) hits.push_back(SearchHit{id_, conv.JID, conv.Name, conv.Kind, m});
        }
    }
    return hits;
}

void Conn::setConvNotify(std::string_view jid, std::string_view level) {
    std::lock_guard lock(mu_);
    for (auto& [key, conv] : convs_) {
        if (conv.JID == jid) conv.Notify = std::string(level);
    }
}

std::string App::historyPassphraseFor(std::string_view typed) const {
    if (servesJabberUser()) return historyPassphrase(typed);
    return std::string(typed);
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
