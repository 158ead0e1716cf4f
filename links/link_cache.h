// The memory cache of one App's link previews and the rate window that previews, value
// lookups and trigger summaries share. One mutex guards both; it is held only to read or
// write them, never while a card is built, and nothing else is locked while it is held.
#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "links/link_preview.h"
#include "platform/clock.h"

namespace velkin {

struct LinkEntry {
    std::optional<LinkPreview> card;  // none: the build failed with `error`
    std::string error;
    Clock::Monotonic at{};
    std::chrono::seconds lifetime{0};  // zero: 1 hour for a card, 5 minutes for an error
};

struct LinkCache {
    static constexpr std::size_t evictAt = 500;
    static constexpr std::size_t evictTo = 375;
    static constexpr int windowRequests = 60;
    static constexpr std::chrono::seconds window{60};

    std::mutex mu;
    std::unordered_map<std::string, LinkEntry> entries;
    std::optional<Clock::Monotonic> windowStart;
    int windowCount = 0;
};

}  // namespace velkin
