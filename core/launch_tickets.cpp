/*
 * Keeps the live tickets in one list guarded by a mutex, each with its end on the monotonic clock.
 * Issuing drops ended entries, then renews the ticket it was given or adds a random one. Checking
 * leaves the list unchanged, so it tests each entry's end itself.
 */
#include "core/launch_tickets.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "platform/encoding.h"
#include "platform/id.h"

namespace velkin {

namespace {

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The caller holds the mutex. A ticket whose end equals now is already over, which matches the
// check in valid().
void LaunchTickets::dropEnded(Clock::Monotonic now) {
    std::erase_if(live_, [now](const Entry& e) { return e.ends <= now; });
}

std::string LaunchTickets::issue(std::string_view kept) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.monotonic();
    dropEnded(now);
    const auto ends = now + lifetime;
    if (!kept.empty()) {
        for (Entry& e : live_) {
            if (sameText(e.ticket, kept)) {
                e.ends = ends;
                return e.ticket;
            }
        }
    }
    // With 256 live, one is erased and one added, so the list never grows past the limit.
    if (live_.size() >= most) {
        auto soonest = std::min_element(live_.begin(), live_.end(),
                                        [](const Entry& a, const Entry& b) { return a.ends < b.ends; });
        live_.erase(soonest);
    }
    std::array<std::uint8_t, 16> random{};
    randomBytes(random);
    live_.push_back({hexEncode(random), ends});
    return live_.back().ticket;
}

bool LaunchTickets::valid(std::string_view ticket) const {
    if (ticket.empty()) return false;
    std::lock_guard lock(mutex_);
    const auto now = clock_.monotonic();
    bool found = false;
    // The comparison stands left of "|| found", so an earlier match does not skip it.
    for (const Entry& e : live_) found = (e.ends > now && sameText(e.ticket, ticket)) || found;
    return found;
}

}  // namespace velkin
