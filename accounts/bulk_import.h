// Editing a whole contact list at once: the rows (address, name, groups) are compared with the
// roster into a plan of additions, changes and, on request, removals, which is then applied one
// roster change after another.
//
// `BulkImport` does this for one account; `planBulk` below is the comparison itself.
#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/presence.h"
#include "platform/json.h"
#include "platform/result.h"

namespace velkin {

class Conn;

struct BulkContact {
    std::string JID;
    std::string Name;
    std::optional<std::vector<std::string>> Groups;  // null when the entry has none
};
void toJson(JsonWriter& w, const BulkContact& c);

struct BulkPlan {
    std::vector<BulkContact> Add;
    std::vector<BulkContact> Update;
    std::vector<std::string> Remove;
    std::int64_t Same = 0;
    std::vector<std::string> Invalid;
};
void toJson(JsonWriter& w, const BulkPlan& p);

struct BulkResult {
    std::int64_t Added = 0;
    std::int64_t Updated = 0;
    std::int64_t Removed = 0;
    std::vector<std::string> Errors;
};
void toJson(JsonWriter& w, const BulkResult& r);

inline constexpr std::size_t maxBulkRows = 3000;

enum class RemoveMissing { no, yes };
enum class AskSubscription { no, yes };

// The plan for `rows` against a copy of the roster. When some rows could not be read the plan
// removes nothing: a mistyped row must not delete the contact it was meant to keep.
BulkPlan planBulk(const std::map<std::string, Contact>& roster, const std::vector<BulkContact>& rows,
                  std::string_view accountJID, RemoveMissing removeMissing);

// The same strings the same number of times, in any order; compared exactly.
bool sameSet(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The text a plan carries beside its invalid rows when removals were asked for and held back.
inline constexpr std::string_view bulkRemovalsHeld =
    "nothing will be removed until the rows that couldn't be read are fixed";

class BulkImport {
public:
    explicit BulkImport(Conn& conn) : conn_(conn) {}
    BulkImport(const BulkImport&) = delete;
    BulkImport& operator=(const BulkImport&) = delete;

    // The plan for the rows against the account's roster as it is now; works offline too.
    [[nodiscard]] Result<BulkPlan> plan(const std::vector<BulkContact>& rows, RemoveMissing removeMissing);
    // Plans again and applies the plan one roster change after another, paced; the account
    // must be online. A refused change is one line of the result's errors.
    [[nodiscard]] Result<BulkResult> apply(const std::vector<BulkContact>& rows, RemoveMissing removeMissing, AskSubscription ask);

private:
    Conn& conn_;
};

}  // namespace velkin
