// The word search over open chats and saved history: the terms of a query, and the merge
// that drops filtered and repeated hits and answers the newest first.
#pragma once
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "history/history.h"

namespace velkin {

// The query in lower case, split at runs of white space.
std::vector<std::string> searchTerms(std::string_view query);

// How many saved hits a search takes into the merge.
inline constexpr std::size_t savedHitLimit = 2000;

// Hits are admitted in the order the caller finds them, open chats first, so a message that
// is both on screen and saved is answered in its on-screen form.
class SearchMerge {
public:
    SearchMerge(std::string accountFilter, std::string jidFilter);

    // Drops the hit when a non-empty filter differs from it, or when a hit of the same
    // account, JID, time and body came before.
    void admit(SearchHit hit);
    // Newest first, cut to limit: 1 to 300 as asked, 100 for anything else.
    std::vector<SearchHit> finish(long long limit) &&;

private:
    std::string account_;
    std::string jid_;
    std::unordered_set<std::string> seen_;
    std::vector<SearchHit> hits_;
};

}  // namespace velkin
