// Bot feeds: which feed a received line belongs to, how the feed's match rules mark it, and
// the judgements over the conversation's kept lines that decide whether it says something
// new (repeats, news told already) and which earlier lines a clear line resolves.
#pragma once
#include <string>
#include <string_view>

#include "alerts/alert_state.h"
#include "core/settings.h"
#include "messages/deliver_rules.h"
#include "messages/msg.h"

namespace velkin {

// The leftmost match of the pattern in the text, empty when there is none (or it is empty).
std::string_view leftmostMatch(const RE2& pattern, std::string_view text);

// The first enabled feed the message belongs to (by room, sender and text), or none.
std::optional<Feed> feedFor(const Settings& settings, PatternCache& patterns, const Incoming& in);
// Whether the sender is a listed bot: its JID, else a room occupant's address, else the chat.
bool fromBot(const Settings& settings, const Incoming& in);
FeedMatchResult applyFeedMatches(PatternCache& patterns, const Feed& feed, std::string_view body);

// Lower case, numbers and ids as "#", words joined by one blank.
std::string normalizeMsg(std::string_view text);
// The same text once normalised, or words shared by at least 85 in 100 of all distinct ones.
bool similarKind(std::string_view a, std::string_view b);
bool isRepeat(const MsgList& kept, std::string_view feed, std::string_view body);
bool toldAlready(const MsgList& kept, std::string_view feed, std::string_view matchID, std::string_view device,
                 std::string_view body);
// The device named as a word of its own (any case) in the text.
bool mentionsDevice(std::string_view text, std::string_view device);
// The device a line is about: the device pattern's group 1 or whole match; without a pattern
// the first address or joined name in the body once the trigger word is taken out.
std::string extractDevice(std::string_view body, std::string_view matched, const RE2* devicePattern);

}  // namespace velkin
