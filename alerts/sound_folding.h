// Alert sounds folded so that a burst of alerts is heard now and then instead of as a din: at
// most one sound plays at a time, and each sound starts at most once a second. An alert that
// comes while a sound plays, or less than a second after its own sound last started, is folded
// into the sound already heard: it is counted and dropped, never played later.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace velkin {

class SoundFolder {
public:
    using Ticket = std::uint64_t;
    // The least time between two starts of one sound.
    static constexpr std::chrono::seconds perSound{1};
    // A sound whose end is never told (a player that lost its sound server) stops holding the
    // others back after this long.
    static constexpr std::chrono::seconds longestPlay{10};

    explicit SoundFolder(const Clock& clock) : clock_(clock) {}

    // A ticket when the sound `name` may start now (it then plays until Ended with that
    // ticket); none when the alert folds into what is playing or into its own last start.
    std::optional<Ticket> Start(std::string_view name);
    // The sound of `ticket` has finished (or could not play); a stale ticket changes nothing.
    void Ended(Ticket ticket);

    std::size_t Played() const;
    std::size_t Folded() const;

private:
    const Clock& clock_;
    mutable std::mutex mu_;  // a leaf
    std::optional<Ticket> playing_;
    Clock::Monotonic playingSince_{};
    Ticket next_ = 1;
    std::map<std::string, Clock::Monotonic, std::less<>> lastStart_;  // by sound: a handful
    std::size_t played_ = 0, folded_ = 0;
};

}  // namespace velkin
