/*
 * Assigns incoming messages to configured feeds, reads marks and device names out of their text,
 * and tells whether a message says anything new. feedFor picks the feed; applyFeedMatches takes
 * colour, flags, match ID and device from the body; isRepeat and toldAlready compare a body with
 * kept messages, newest first. Both rely on similarKind, which compares texts after normalizeMsg,
 * so differing numbers and IDs do not make a message new. Patterns from the settings are compiled
 * through the caller's PatternCache.
 */
#include "alerts/feeds.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "platform/utf8.h"

namespace velkin {

namespace {

// Counts only messages that qualify for comparison, not those skipped on the way, so a busy
// neighbouring feed does not use up the look-back.
constexpr std::size_t feedLookBack = 200;

re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }

// Expects lowercased text, since only a-f is listed. The longer forms come before plain digits
// because RE2 prefers the earlier alternative: "0x1f" becomes "#", not "#x#f".
const RE2& normalizingPattern() {
    static const RE2 pattern("0x[0-9a-f]+|[0-9a-f]{8}-[0-9a-f-]{27,}|\\d+");
    return pattern;
}

// Accepts a dotted IPv4 form, a name joined by "-", "." or "_" such as "core-sw1", or letters
// followed by digits such as "sw12". A plain word such as "link" does not match.
const RE2& devicePattern() {
    static const RE2 pattern(
        "\\b\\d{1,3}(?:\\.\\d{1,3}){3}\\b|[A-Za-z][A-Za-z0-9_]*[-._][A-Za-z0-9_.-]*[A-Za-z0-9_]|[A-Za-z]+[0-9]+[A-Za-z0-9_-]*");
    return pattern;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool letterOrDigit(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return isLetterOrDigit(c);
}

// The character that ends just before `pos`.
char32_t runeBefore(std::string_view text, std::size_t pos) {
    // Needs pos above zero. It steps back over UTF-8 continuation bytes, and if the character
    // decoded there does not end exactly at pos, the bytes are malformed and the replacement
    // character is returned.
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    Rune r = decodeRune(text, start);
    return start + r.size == pos ? r.value : replacementChar;
}

bool nameChar(char32_t c) { return letterOrDigit(c) || c == '-' || c == '_'; }

}  // namespace

// The result points into text, so text must outlive it. No match and a match of zero length both
// come back empty.
std::string_view leftmostMatch(const RE2& pattern, std::string_view text) {
    re2::StringPiece match;
    if (!pattern.Match(piece(text), 0, text.size(), RE2::UNANCHORED, &match, 1)) return {};
    return {match.data(), match.size()};
}

// The first enabled feed in settings order whose given conditions are all met wins. Room and
// sender are case-insensitive substrings.
std::optional<Feed> feedFor(const Settings& settings, PatternCache& patterns, const Incoming& in) {
    if (!settings.Feeds) return std::nullopt;
    const std::string conv = toLower(in.ConvJID), from = toLower(in.From);
    for (const Feed& feed : *settings.Feeds) {
        if (!feed.Enabled) continue;
        // Without this, a feed with no condition set would take each message that reached it.
        if (feed.Room.empty() && feed.Sender.empty() && feed.Pattern.empty()) continue;
        if (!feed.Room.empty() && !contains(conv, toLower(feed.Room))) continue;
        if (!feed.Sender.empty() && !contains(from, toLower(feed.Sender))) continue;
        if (!feed.Pattern.empty()) {
            auto re = patterns.regexFor(feed.Pattern, false, feed.Regex);
            if (!re || !RE2::PartialMatch(piece(in.Body), *re)) continue;
        }
        return feed;
    }
    return std::nullopt;
}

bool fromBot(const Settings& settings, const Incoming& in) {
    if (!in.SenderJID.empty() && settings.isBot(in.SenderJID)) return true;
    if (in.Kind == "muc") return settings.isBot(in.ConvJID + "/" + in.From);
    return settings.isBot(in.ConvJID);
}

// Matches add up: flags are combined, while colour and bold come together from the first match
// that has a colour. The ID comes from the first match that surfaces or clears, the device from
// the first such match that yields one, so the two can stem from different matches.
FeedMatchResult applyFeedMatches(PatternCache& patterns, const Feed& feed, std::string_view body) {
    FeedMatchResult out;
    if (!feed.Matches) return out;
    bool deviceFound = false;
    for (const FeedMatch& match : *feed.Matches) {
        if (match.Pattern.empty()) continue;
        auto re = patterns.regexFor(match.Pattern, false, match.Regex);
        if (!re) continue;
        std::string_view matched = leftmostMatch(*re, body);
        if (matched.empty()) continue;
        if (out.color.empty() && !match.Color.empty()) {
            out.color = match.Color;
            out.bold = match.Bold;
        }
        out.surface |= match.Surface;
        out.clear |= match.Clear;
        if (match.Surface || match.Clear) {
            if (out.matchID.empty()) out.matchID = match.ID;
            if (!deviceFound) {
                std::shared_ptr<const RE2> device =
                    match.Device.empty() ? nullptr : patterns.regexFor(match.Device, false, true);
                out.device = extractDevice(body, matched, device.get());
                deviceFound = !out.device.empty();
            }
        }
    }
    return out;
}

std::string extractDevice(std::string_view body, std::string_view matched, const RE2* pattern) {
    // A device pattern of its own replaces the built-in one entirely: its first group counts, or
    // the whole match if that group is empty, and no match means no device.
    if (pattern) {
        re2::StringPiece groups[2];
        const int count = std::min(2, pattern->NumberOfCapturingGroups() + 1);
        if (!pattern->Match(piece(body), 0, body.size(), RE2::UNANCHORED, groups, count)) return {};
        if (count > 1 && !groups[1].empty()) return std::string(groups[1].data(), groups[1].size());
        return std::string(groups[0].data(), groups[0].size());
    }
    std::string text(body);
    if (!matched.empty()) {
        // Blanks out the matched words so that they are not taken for the device: in "link-down
        // core-sw1" with "link-down" matched, "core-sw1" is found.
        if (auto at = text.find(matched); at != std::string::npos) text.replace(at, matched.size(), " ");
    }
    std::string device(leftmostMatch(devicePattern(), text));
    while (!device.empty() && (device.back() == '.' || device.back() == '-' || device.back() == '_')) device.pop_back();
    return device;
}

// "Port 17  DOWN" becomes "port # down": lowercased, numbers and IDs replaced, and runs of white
// space reduced to one blank, which similarKind relies on to split words.
std::string normalizeMsg(std::string_view text) {
    std::string lowered = toLower(text);
    RE2::GlobalReplace(&lowered, normalizingPattern(), "#");
    std::string out;
    std::size_t i = 0;
    while (i < lowered.size()) {
        Rune r = decodeRune(lowered, i);
        if (isSpace(r.value)) {
            i += r.size;
            continue;
        }
        std::size_t end = i;
        while (end < lowered.size()) {
            Rune w = decodeRune(lowered, end);
            if (isSpace(w.value)) break;
            end += w.size;
        }
        if (!out.empty()) out += ' ';
        out.append(lowered, i, end - i);
        i = end;
    }
    return out;
}

bool similarKind(std::string_view a, std::string_view b) {
    const std::string na = normalizeMsg(a), nb = normalizeMsg(b);
    if (na == nb) return true;
    auto words = [](const std::string& text) {
        std::set<std::string_view> set;
        std::string_view rest = text;
        while (!rest.empty()) {
            std::size_t blank = rest.find(' ');
            set.insert(rest.substr(0, blank));
            if (blank == std::string_view::npos) break;
            rest.remove_prefix(blank + 1);
        }
        return set;
    };
    const auto wa = words(na), wb = words(nb);
    std::size_t common = 0;
    for (auto w : wa) common += wb.count(w);
    // Shared words divided by distinct words of both texts, ignoring order and repetition. With
    // one word exchanged, 12 shared words give 12/14 = 0.857 and pass, while 11 give 11/13 = 0.846
    // and do not.
    const std::size_t all = wa.size() + wb.size() - common;
    return all > 0 && double(common) / double(all) >= 0.85;
}

bool isRepeat(const MsgList& kept, std::string_view feed, std::string_view body) {
    std::size_t seen = 0;
    for (auto it = kept.rbegin(); it != kept.rend() && seen < feedLookBack; ++it) {
        if (it->Feed() != feed) continue;
        ++seen;
        if (similarKind(it->Body, body)) return true;
    }
    return false;
}

bool toldAlready(const MsgList& kept, std::string_view feed, std::string_view matchID, std::string_view device,
                 std::string_view body) {
    if (matchID.empty()) return false;
    if (!device.empty()) {
        // The newest kept message about this device decides alone, so after "down" and then "up",
        // another "down" counts as new although it was told before.
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            if (it->Feed() == feed && it->Device() == device) return it->MatchID() == matchID;
        }
        return false;
    }
    std::size_t seen = 0;
    for (auto it = kept.rbegin(); it != kept.rend() && seen < feedLookBack; ++it) {
        if (it->Feed() != feed || it->MatchID() != matchID) continue;
        ++seen;
        if (similarKind(it->Body, body)) return true;
    }
    return false;
}

// Finds the device only as a whole name: "sw1" is in "sw1 down" but not in "sw10" or "core-sw1".
// After a rejected hit the search goes on one byte further.
bool mentionsDevice(std::string_view text, std::string_view device) {
    if (device.empty()) return false;
    const std::string haystack = toLower(text), needle = toLower(device);
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        if (at > 0) {
            char32_t before = runeBefore(haystack, at);
            if (nameChar(before) || before == '.') continue;
        }
        const std::size_t end = at + needle.size();
        if (end < haystack.size()) {
            Rune after = decodeRune(haystack, end);
            if (nameChar(after.value)) continue;
            // A dot ends the name only if neither a name character nor another dot follows: "sw1.
            // Check" mentions "sw1", "sw1.lan" does not.
            if (after.value == '.' && end + 1 < haystack.size()) {
                Rune next = decodeRune(haystack, end + 1);
                if (nameChar(next.value) || next.value == '.') continue;
            }
        }
        return true;
    }
    return false;
}

}  // namespace velkin
