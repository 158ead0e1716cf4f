// The last-seen state of one App: "state.json" in its data folder, {"lastSeen": time}, the
// last time the user was seen present with a page open. The away digest compares it with the
// time of the next start. Written in place (a lost write only makes the digest a minute off).
#pragma once
#include <filesystem>

#include "platform/result.h"
#include "platform/time.h"

namespace velkin {

inline constexpr const char* stateFileName = "state.json";

// The stored time; the zero time when the file is missing, unreadable or not such a record.
Time readLastSeen(const std::filesystem::path& file);
// Writes {"lastSeen": t} with mode 0600.
[[nodiscard]] Result<void> writeLastSeen(const std::filesystem::path& file, const Time& t);

}  // namespace velkin
