#include "messages/mentions.h"

#include <vector>

#include <re2/re2.h>

#include "platform/utf8.h"

namespace velkin {

namespace {

// A word boundary in the Unicode sense, with the underscore joining words.
constexpr std::string_view before = "(?i)(^|[^\\p{L}\\p{N}_])";
constexpr std::string_view after = "($|[^\\p{L}\\p{N}_])";

RE2::Options quietOptions() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
}

}  // namespace

bool mentionsAny(std::string_view text, std::span<const std::string> names) {
    const std::string lower = toLower(text);
    for (const auto& name : names) {
        if (name.empty()) continue;
        // Names are few and change with every nick, so the pattern is built each time.
        std::string pattern(before);
        pattern += RE2::QuoteMeta(toLower(name));
        pattern += after;
        const RE2 re(pattern, quietOptions());
        if (!re.ok()) continue;
        if (RE2::PartialMatch(lower, re)) return true;
    }
    return false;
}

bool mentions(std::string_view text, std::string_view nick, std::string_view accountJID) {
    const std::string names[] = {std::string(nick), std::string(accountJID.substr(0, accountJID.find('@')))};
    return mentionsAny(text, names);
}

bool mentionsRoom(std::string_view text) {
    static const RE2 roomWide(std::string(before) + "@(all|here|channel|everyone)" + std::string(after),
                              quietOptions());
    return RE2::PartialMatch(text, roomWide);
}

}  // namespace velkin
