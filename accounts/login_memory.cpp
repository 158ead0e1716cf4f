/*
 * Maps a lower-cased server name to the plan its logins settled on, with one lock around every
 * look-up and change.
 */
#include "accounts/login_memory.h"

#include <algorithm>
#include <cctype>

namespace velkin {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

xmpp::BindingPlan LoginMemory::planFor(std::string_view server) const {
    std::lock_guard lock(mu_);
    auto found = plans_.find(lower(server));
    return found == plans_.end() ? xmpp::BindingPlan::byVersion : found->second;
}

void LoginMemory::remember(std::string_view server, xmpp::BindingPlan plan) {
    std::lock_guard lock(mu_);
    // The default is stored as absence: planFor answers byVersion for a missing server, so erasing
    // is enough.
    if (plan == xmpp::BindingPlan::byVersion) {
        plans_.erase(lower(server));
    } else {
        plans_.insert_or_assign(lower(server), plan);
    }
}

}  // namespace velkin
