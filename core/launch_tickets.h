// Tickets of desktop mode: short-lived stand-ins for the launch token on the page's reads that
// cannot carry a header (the event stream, pictures, avatars, downloads), given in the query
// "ticket". A page asks for one with the token, keeps it alive while it is open and loses it a
// few minutes after it closes; a ticket opens reads only, never a write.
#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace velkin {

class LaunchTickets {
public:
    // How long a ticket lives after it was issued or last kept alive.
    static constexpr std::chrono::minutes lifetime{10};
    // At most this many live at once; a new one then ends the one closest to its end.
    static constexpr std::size_t most = 256;

    explicit LaunchTickets(Clock& clock = systemClock()) : clock_(clock) {}

    // `kept` again for a full lifetime when it is live, else a new ticket (32 hex digits).
    std::string issue(std::string_view kept = {});
    // Whether ticket is live. Every live ticket is compared in full, so the time taken tells
    // nothing of how close a guess came.
    bool valid(std::string_view ticket) const;

private:
    struct Entry {
        std::string ticket;
        Clock::Monotonic ends;
    };
    void dropEnded(Clock::Monotonic now);

    Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<Entry> live_;
};

}  // namespace velkin
