/*
 * Checks the query's size, then whether it holds a word, and only then asks the app, so an
 * oversized or wordless query never starts a search.
 */
#include "api/search_routes.h"

#include "api/conv_routes.h"
#include "api/frame.h"
#include "api/route.h"
#include "core/app.h"
#include "history/search.h"

namespace velkin {

namespace {

// Counted in bytes, not letters: 100 two-byte letters make 200 and pass, a 101st is refused.
constexpr std::size_t maxQueryBytes = 200;
constexpr int hitLimit = 100;

struct SearchRequest {
    std::string Q;
    std::string Account;
    std::string JID;
};
Result<void> fromJson(const JsonObjectReader& in, SearchRequest& v) {
    return in.fields(jsonField("q", v.Q), jsonField("account", v.Account), jsonField("jid", v.JID));
}

}  // namespace

void registerSearchRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/search", appRoute<SearchRequest>(host, [](App& app, const SearchRequest& r) -> Result<ApiValue> {
                      if (r.Q.size() > maxQueryBytes) return fail("search is too long");
                      // No word at all answers []; a real query that finds nothing, null.
                      if (searchTerms(r.Q).empty()) return ApiValue(std::vector<SearchHit>{});
                      // The account and address go on as sent, while the limit is fixed here and
                      // not the page's to choose.
                      auto hits = app.Search(r.Q, r.Account, r.JID, hitLimit);
                      if (hits.empty()) return ApiValue::raw("null");
                      return ApiValue(hits);
                  }));
}

}  // namespace velkin
