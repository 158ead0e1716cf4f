// What the shell reads from the engine (notification lines, live events) and the bodies it
// sends back (the contacts-window switch, a notification click, a rendered page).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velkin {
class JsonObjectReader;
}

namespace velkin::shell {

// The first 15 bytes of a notification line on the engine's standard output.
inline constexpr std::string_view notifyMarker{"\0velkin-notify ", 15};

struct Notification {
    std::string title, subtitle, body, hash, group;
};

Result<void> fromJson(const JsonObjectReader& in, Notification& n);

enum class OutputLine { plain, notification, broken };

// Sorts one line of the engine's output: a marked line whose JSON decodes fills `out`; a
// marked line that does not decode is broken (dropped); anything else, also a line holding
// only part of the marker, is plain.
OutputLine readOutputLine(std::string_view line, Notification& out);

// One `data:` record of the live event stream, with the keys the shell reacts to.
struct EngineEvent {
    std::string type;
    bool on = false;           // dock
    std::string which;         // ui-focus
    std::string id, url;       // link-render
    bool dockContacts = false;  // snapshot: settings.dockContacts
};

// The record of a stream line beginning with "data:"; none for other lines and for records
// that do not decode.
std::optional<EngineEvent> readEventLine(std::string_view line);

// The notification identifier and what a click on it opens.
std::string notificationId(const Notification& n);
struct OpenTarget {
    std::string account, jid;
};
OpenTarget openTarget(std::string_view notificationIdentifier);

// {"on":true} / {"on":false}
std::string dockBody(bool on);
// {"account":…,"jid":…}
std::string openBody(const OpenTarget& target);
// {"description":…,"id":…,"image":…,"title":…} and a line feed
std::string renderedBody(std::string_view id, std::string_view title, std::string_view description,
                         std::string_view image);

}  // namespace velkin::shell
