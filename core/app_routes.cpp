// The App operations the API routes need that no subsystem of their own provides yet.
#include "accounts/conn.h"
#include "core/app.h"
#include "history/search.h"

namespace velkin {

void App::omemoRetire(std::string_view) {}

std::optional<std::vector<SearchHit>> App::Search(std::string_view query, std::string_view accountID,
                                                   std::string_view jid, long long limit) {
    auto terms = searchTerms(query);
    if (terms.empty()) return std::vector<SearchHit>{};
    SearchMerge merge{std::string(accountID), std::string(jid)};
    // Open chats first: a message both on screen and saved is answered as it is shown.
    for (const auto& c : connections()) {
        if (auto live = std::dynamic_pointer_cast<Conn>(c)) {
            for (auto& hit : live->searchOpen(terms)) merge.admit(std::move(hit));
        }
    }
    for (auto& hit : hist->SearchAll(terms, savedHitLimit)) merge.admit(std::move(hit));
    auto hits = std::move(merge).finish(limit);
    if (hits.empty()) return std::nullopt;
    return hits;
}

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
