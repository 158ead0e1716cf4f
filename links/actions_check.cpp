/*
 * Decides whether a list of custom actions is acceptable and repairs what it can on the way.
 * checkCustomActions walks the list in order, settles label and id first, then the kinds of value,
 * and hands each entry to checkActionBody for the fields its type needs. Both edit the caller's
 * objects and stop at the first problem, so after a failure the entries already visited stay
 * changed.
 */
#include "links/actions_check.h"

#include <algorithm>
#include <set>
#include <string>

#include "links/remote_fetch.h"
#include "platform/http_client.h"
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

// Lower-casing, dropping dashes and cutting to 32 characters shape newID's text to what
// wellFormedID accepts.
std::string freshID() {
    std::string id = toLower(newID());
    std::erase(id, '-');
    if (id.size() > 32) id.resize(32);
    return id;
}

constexpr std::size_t maxCommand = 400;
constexpr std::size_t maxArgs = 20;
constexpr std::int64_t maxTimeout = 60;

// A value out of range is moved to the nearer end, not refused: 90 becomes 60 and -5 becomes 0.
void clampTimeout(CustomAction& action) { action.Timeout = std::clamp<std::int64_t>(action.Timeout, 0, maxTimeout); }

bool onThisComputer(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

}  // namespace

Result<void> checkActionBody(CustomAction& action, ActionHost host) {
    const bool shared = host == ActionHost::sharedServer;
    if (action.Type == "link") {
        if (!action.URL.starts_with("https://") && !action.URL.starts_with("http://")) return fail("a link must be http(s)");
        return {};
    }
    if (action.Type == "command") {
        if (trimSpace(action.Command).empty() || action.Command.size() > maxCommand) return fail("a command needs some text");
        return {};
    }
    if (action.Type == "script") {
        // Comes before the file name checks, so on a shared server a script with a bad name gets
        // this answer too.
        if (shared) return fail("programs can only be run from the desktop app");
        const std::string_view script = action.Script;
        // A control character (a NUL above all, which would cut the name short when the program
        // is started) names no file the user chose from the folder.
        const bool control =
            std::ranges::any_of(script, [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
        if (script.empty() || script.find_first_of("/\\") != std::string_view::npos || script.starts_with('.') || control)
            return fail("choose a file from the scripts folder");
        if (action.Args && action.Args->size() > maxArgs) return fail("too many arguments");
        clampTimeout(action);
        return {};
    }
    if (action.Type == "endpoint") {
        auto address = parseAddress(action.URL);
        if (!address || address->host.empty() || address->hasUser) return fail("not a valid address");
        if (shared) {
            if (address->scheme != "https" || !safeTargetName(address->host))
                return fail("a shared server can only call https endpoints on the public internet");
        } else if (address->scheme != "https" && !(address->scheme == "http" && onThisComputer(address->host))) {
            return fail("an endpoint must be https (or http on this computer)");
        }
        clampTimeout(action);
        return {};
    }
    return fail("unknown type of action");
}

Result<void> checkCustomActions(std::vector<CustomAction>& actions, ActionHost host) {
    if (actions.size() > maxActions) return fail("too many actions");
    std::set<std::string, std::less<>> seen;
    for (CustomAction& action : actions) {
        action.Label = std::string(trimSpace(action.Label));
        // The first holder of an id keeps it; a later entry with the same id gets a fresh one, as
        // does "Upper12" for its capital. The insert below then records the id the entry ends up
        // with.
        if (!wellFormedID(action.ID) || seen.contains(action.ID)) action.ID = freshID();
        seen.insert(action.ID);
        std::size_t kinds = action.On ? action.On->size() : 0;
        // kinds is 0 both for an unset On and for an empty one, so this return is what lets the
        // loop below dereference On. The label's length is counted in bytes, after trimming.
        if (action.Label.empty() || action.Label.size() > maxLabel || kinds == 0 || kinds > maxKinds) {
            return failf("action {} needs a name and the kinds of value it belongs to", quote(action.Label));
        }
        for (const std::string& kind : *action.On) {
            if (kind.empty() || kind.size() > maxKind) return failf("action {}: bad kind", quote(action.Label));
        }
        if (auto r = checkActionBody(action, host); !r) {
            return failf("action {}: {}", quote(action.Label), r.error().message());
        }
    }
    return {};
}

}  // namespace velkin
