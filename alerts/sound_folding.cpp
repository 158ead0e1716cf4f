/*
 * Start hands out a ticket under the lock, and Ended brings it back to free the one playing slot;
 * a ticket never brought back keeps the slot until a later Start finds longestPlay passed.
 */
#include "alerts/sound_folding.h"

namespace velkin {

std::optional<SoundFolder::Ticket> SoundFolder::Start(std::string_view name) {
    const Clock::Monotonic now = clock_.monotonic();
    std::lock_guard lock(mu_);
    if (playing_ && now - playingSince_ >= longestPlay) playing_.reset();
    auto last = lastStart_.find(name);
    if (playing_ || (last != lastStart_.end() && now - last->second < perSound)) {
        ++folded_;
        return std::nullopt;
    }
    if (last == lastStart_.end()) last = lastStart_.emplace(std::string(name), now).first;
    last->second = now;
    playing_ = next_++;
    playingSince_ = now;
    ++played_;
    return playing_;
}

void SoundFolder::Ended(Ticket ticket) {
    std::lock_guard lock(mu_);
    // An empty playing_ equals no ticket, so a repeated or late Ended leaves a newer sound's slot
    // alone.
    if (playing_ == ticket) playing_.reset();
}

std::size_t SoundFolder::Played() const {
    std::lock_guard lock(mu_);
    return played_;
}

std::size_t SoundFolder::Folded() const {
    std::lock_guard lock(mu_);
    return folded_;
}

}  // namespace velkin
