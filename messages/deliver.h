// Delivery's pure parts: the duplicate test shared with the reload of stored history, and the
// mention tests it uses (the room code owns the mention patterns).
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "messages/msg.h"

namespace velkin {

// Messages a live copy is compared with; history copies are compared with all kept.
inline constexpr std::size_t liveDuplicateWindow = 100;

// Whether b is another copy of the kept message a.
bool duplicateOf(const Msg& a, const Msg& b);

// The text names one of the names as a word of its own, in any letter case.
bool mentionsAny(std::string_view text, std::span<const std::string> names);
// The text calls the whole room: "@all", "@here", "@channel" or "@everyone" as a word.
bool mentionsRoom(std::string_view text);

}  // namespace velkin
