#include "messages/mentions.h"

#include <vector>

#include <re2/re2.h>
#include <utf8proc.h>

#include "platform/utf8.h"

namespace velkin {

namespace {

// A word boundary in the Unicode sense, with the underscore joining words.
constexpr std::string_view before = "(?i)(^|[^\\p{L}\\p{N}_])";
constexpr std::string_view after = "($|[^\\p{L}\\p{N}_])";

// Letters and digits in the Unicode sense, and the underscore, join a name to its neighbours.
bool joinsWord(char32_t c) {
    if (c == '_') return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
        return true;
    default:
        return false;
    }
}

// The character that ends just before byte `end`: back over continuation bytes to its start.
char32_t runeBefore(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    for (int i = 0; i < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++i) --start;
    const Rune r = decodeRune(text, start);
    return start + r.size == end ? r.value : replacementChar;
}

// Whether the `size` bytes at `at` are not joined to a word character on either side.
bool standsAlone(std::string_view text, std::size_t at, std::size_t size) {
    if (at > 0 && joinsWord(runeBefore(text, at))) return false;
    const std::size_t end = at + size;
    return end >= text.size() || !joinsWord(decodeRune(text, end).value);
}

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
        const std::string n = toLower(name);
        for (std::size_t at = lower.find(n); at != std::string::npos; at = lower.find(n, at + 1)) {
            if (standsAlone(lower, at, n.size())) return true;
        }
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
