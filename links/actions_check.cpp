#include "links/actions_check.h"

#include <algorithm>
#include <set>
#include <string>

#include "platform/id.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

constexpr std::size_t maxActions = 100;
constexpr std::size_t maxLabel = 60;
constexpr std::size_t maxKinds = 60;
constexpr std::size_t maxKind = 80;

bool wellFormedID(std::string_view id) {
    return id.size() >= 6 && id.size() <= 32 &&
           std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string freshID() {
    std::string id = toLower(newID());
    std::erase(id, '-');
    if (id.size() > 32) id.resize(32);
    return id;
}

// What each type of action asks of its own fields (its program, endpoint, script or link).
// Every type is accepted for now; the link subsystem's action runner brings the rules.
Result<void> checkActionFields(const CustomAction&) { return {}; }

}  // namespace

Result<void> checkCustomActions(std::vector<CustomAction>& actions) {
    if (actions.size() > maxActions) return fail("too many actions");
    std::set<std::string, std::less<>> seen;
    for (CustomAction& action : actions) {
        action.Label = std::string(trimSpace(action.Label));
        if (!wellFormedID(action.ID) || seen.contains(action.ID)) action.ID = freshID();
        seen.insert(action.ID);
        std::size_t kinds = action.On ? action.On->size() : 0;
        if (action.Label.empty() || action.Label.size() > maxLabel || kinds == 0 || kinds > maxKinds) {
            return failf("action {} needs a name and the kinds of value it belongs to", quote(action.Label));
        }
        for (const std::string& kind : *action.On) {
            if (kind.empty() || kind.size() > maxKind) return failf("action {}: bad kind", quote(action.Label));
        }
        if (auto r = checkActionFields(action); !r) {
            return failf("action {}: {}", quote(action.Label), r.error().message());
        }
    }
    return {};
}

}  // namespace velkin
