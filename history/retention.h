// How long messages are kept: the keep periods, and the cutoff of one conversation from the
// keep settings. Messages earlier than a cutoff are old.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/time.h"

namespace velkin {

// The cutoff of a keep period ("24h", "48h", "7d", "30d", "3m", "6m") at time now: hours
// exactly, days and months by the calendar in now's own zone (an overflowing day carries
// over: 3 months before 31 May is 3 March in a year whose February has 28 days). Any other
// value, "forever" and "" among them, keeps messages for ever and has no cutoff.
std::optional<Time> keepPeriodCutoff(std::string_view period, const Time& now);
// Keep periods the retention rules know ("forever" and empty mean no limit); the settings
// accept these and no others.
inline constexpr std::string_view keepPeriods[] = {"24h", "48h", "7d", "30d", "3m", "6m"};
bool isKeepPeriod(std::string_view period);

// The cutoff of one conversation: its own entry in keep (account id, "|", JID), or, when it
// has none or an empty one, the default.
std::optional<Time> keepCutoff(std::string_view account, std::string_view jid, const Time& now,
                               const std::map<std::string, std::string>& keep, std::string_view keepDefault);

// The cutoff for clearing a conversation: a keep period, or "all" (no cutoff: everything
// goes); anything else is "unknown length of time".
[[nodiscard]] Result<std::optional<Time>> clearCutoff(std::string_view period, const Time& now);

// The same clock time months and days away in t's zone: the system's local zone when t
// carries the local offset of its instant, else t's fixed offset.
Time addCalendar(const Time& t, int months, int days);

}  // namespace velkin
