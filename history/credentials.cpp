/*
 * Keeps secrets in a map keyed by user, under one mutex; a non-empty failure text is checked first
 * and makes lookup, store and remove fail before the map is touched.
 */
#include "history/credentials.h"

namespace velkin {

namespace {
std::unexpected<Error> notFound() { return fail("secret not found in keyring", ErrorCode::notFound); }
}  // namespace

Result<std::string> MemoryCredentials::lookup(std::string_view user) {
    std::lock_guard lock(mu_);
    if (!broken_.empty()) return fail(broken_);
    auto it = values_.find(user);
    if (it == values_.end()) return notFound();
    return it->second;
}

Result<void> MemoryCredentials::store(std::string_view user, std::string_view value) {
    std::lock_guard lock(mu_);
    if (!broken_.empty()) return fail(broken_);
    // A second store for the same user replaces the first value.
    values_.insert_or_assign(std::string(user), std::string(value));
    return {};
}

Result<void> MemoryCredentials::remove(std::string_view user) {
    std::lock_guard lock(mu_);
    if (!broken_.empty()) return fail(broken_);
    // Removing an absent user erases 0 entries and is an error.
    if (values_.erase(std::string(user)) == 0) return notFound();
    return {};
}

void MemoryCredentials::setBroken(std::string text) {
    std::lock_guard lock(mu_);
    // An empty text ends the failures; values stored earlier are still there.
    broken_ = std::move(text);
}

std::size_t MemoryCredentials::size() const {
    std::lock_guard lock(mu_);
    // Counts entries even while a failure text is set.
    return values_.size();
}

}  // namespace velkin
