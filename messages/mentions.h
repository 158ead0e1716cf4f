// Whether a message text names someone: a name counts when it stands as a word of its own,
// in any letter case, with neither a letter, a digit nor an underscore touching it on either
// side; and in rooms the room-wide calls (@all, @here, @channel, @everyone).
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace velkin {

// The text names one of the names; empty names are skipped. Each name is taken literally
// (a dot matches only a dot).
bool mentionsAny(std::string_view text, std::span<const std::string> names);
// The text names the nick or the part of the account's JID before the first "@".
bool mentions(std::string_view text, std::string_view nick, std::string_view accountJID);
// The text calls the whole room: "@all", "@here", "@channel" or "@everyone" as a word.
bool mentionsRoom(std::string_view text);

}  // namespace velkin
