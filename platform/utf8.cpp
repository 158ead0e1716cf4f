/*
 * Decodes UTF-8 one character at a time and builds counting, cutting, case mapping, trimming and
 * quoting on top of that. decodeRune is the single place that judges whether bytes are valid; the
 * other functions step through a text by the size it returns, which is at least 1 before the end,
 * so their loops finish. mapRunes carries the functions that rewrite a whole text, and appendRune
 * is the encoder it writes through. No state is kept between calls. Functions returning a
 * string_view point into the caller's text, which must outlive the result.
 */
#include "platform/utf8.h"

#include <utf8proc.h>

namespace velkin {
namespace {

constexpr bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Tells quote which characters may stand as they are. Of the blanks only U+0020 passes: others,
// such as U+00A0, belong to a separator category and reach the default, so they are escaped and
// stay visible.
bool isPrintRune(char32_t c) {
    if (c == ' ') return true;
    if (c < 0x20 || c == 0x7F) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
        return true;
    default:
        return false;
    }
}

// Rebuilds a text by passing each character through map. A bad byte reaches map as U+FFFD and
// grows from one byte to three, so the reserved size is a first guess and no upper bound.
template <class Map>
std::string mapRunes(std::string_view text, Map map) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            // The result is narrowed to one byte, so map must return ASCII for ASCII input.
            out.push_back(static_cast<char>(map(b)));
            ++i;
            continue;
        }
        Rune r = decodeRune(text, i);
        appendRune(out, map(r.value));
        i += r.size;
    }
    return out;
}

}  // namespace

// Sorts by lead byte, then checks the following bytes before combining their low six bits. E2 82
// AC gives 2 << 12 | 2 << 6 | 0x2C = 0x20AC with size 3.
Rune decodeRune(std::string_view text, size_t pos) {
    if (pos >= text.size()) return {replacementChar, 0};
    const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    size_t left = text.size() - pos;
    unsigned char b0 = s[0];
    if (b0 < 0x80) return {b0, 1};
    const Rune bad{replacementChar, 1};
    if (b0 < 0xC2 || b0 > 0xF4) return bad;  // continuation byte, overlong lead or past U+10FFFF
    if (b0 < 0xE0) {
        if (left < 2 || !isContinuation(s[1])) return bad;
        return {char32_t(b0 & 0x1F) << 6 | (s[1] & 0x3F), 2};
    }
    // The second byte's allowed range rules out overlongs, surrogates and values past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    // The bounds are the first or last legal values: E0 A0 80 is U+0800, ED 9F BF is U+D7FF, F0 90
    // 80 80 is U+10000 and F4 8F BF BF is U+10FFFF.
    if (b0 == 0xE0) low = 0xA0;
    else if (b0 == 0xED) high = 0x9F;
    else if (b0 == 0xF0) low = 0x90;
    else if (b0 == 0xF4) high = 0x8F;
    // The length test comes first so that s[1] is not read past the end of the text.
    if (left < 2 || s[1] < low || s[1] > high) return bad;
    if (b0 < 0xF0) {
        if (left < 3 || !isContinuation(s[2])) return bad;
        return {char32_t(b0 & 0x0F) << 12 | char32_t(s[1] & 0x3F) << 6 | (s[2] & 0x3F), 3};
    }
    if (left < 4 || !isContinuation(s[2]) || !isContinuation(s[3])) return bad;
    return {char32_t(b0 & 0x07) << 18 | char32_t(s[1] & 0x3F) << 12 | char32_t(s[2] & 0x3F) << 6 |
                (s[3] & 0x3F),
            4};
}

void appendRune(std::string& out, char32_t c) {
    // Replaced before the length is chosen, so the substitute takes the three-byte branch and
    // comes out as EF BF BD.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = replacementChar;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool isValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        Rune r = decodeRune(text, i);
        // Both tests are needed: a genuine U+FFFD in the text has the same value but a size of 3,
        // and is valid.
        if (r.value == replacementChar && r.size == 1) return false;
        i += r.size;
    }
    return true;
}

std::string toValidUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    return mapRunes(text, [](char32_t c) { return c; });
}

size_t runeCount(std::string_view text) {
    size_t count = 0;
    // Counts decoding steps, so the result agrees with how prefixRunes advances.
    for (size_t i = 0; i < text.size(); ++count) {
        i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decodeRune(text, i).size;
    }
    return count;
}

// Stops at n characters or at the end, whichever comes first, and leaves bad bytes in the view
// unrepaired.
std::string_view prefixRunes(std::string_view text, size_t n) {
    size_t i = 0;
    for (size_t count = 0; count < n && i < text.size(); ++count) i += decodeRune(text, i).size;
    return text.substr(0, i);
}

std::string cutRunes(std::string_view text, size_t n) {
    std::string_view head = prefixRunes(text, n);
    // Equal byte lengths mean nothing was cut. That text goes back with its bad bytes intact,
    // while a shortened one is repaired below.
    if (head.size() == text.size()) return std::string(text);
    std::string out = toValidUtf8(head);
    out.append(ellipsis);
    return out;
}

// The limit covers the kept text and not the mark, so the result can be three bytes longer than
// maxBytes. Bad bytes are copied as they are, unlike in cutRunes.
std::string cutBytes(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    size_t end = 0;
    while (end < text.size()) {
        size_t size = decodeRune(text, end).size;
        // With C3 A9 after "ab" and a limit of 3, end is 2 and 2 + 2 exceeds 3, so the whole
        // character is dropped.
        if (end + size > maxBytes) break;
        end += size;
    }
    std::string out(text.substr(0, end));
    out.append(ellipsis);
    return out;
}

char32_t toLowerRune(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

char32_t toUpperRune(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    // utf8proc gives sharp s the capital U+1E9E; the simple mapping leaves it alone.
    if (c == 0xDF) return c;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

std::string toLower(std::string_view text) { return mapRunes(text, toLowerRune); }
std::string toUpper(std::string_view text) { return mapRunes(text, toUpperRune); }

// Both steps matter: the Kelvin sign needs the lower step to become k and then K, while long s is
// already lower case and reaches S through the upper step.
std::string foldCase(std::string_view text) {
    // Upper of lower puts every member of a case orbit (k, K, the Kelvin sign; s, S, long s)
    // on one value.
    return mapRunes(text, [](char32_t c) { return toUpperRune(toLowerRune(c)); });
}

// Compares without building folded copies. Each text has its own index because matching characters
// may differ in byte length, as k (1) and the Kelvin sign (3) do. A bad byte compares equal to any
// other bad byte and to a real U+FFFD.
bool equalFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        Rune ra = decodeRune(a, i), rb = decodeRune(b, j);
        i += ra.size;
        j += rb.size;
        if (ra.value == rb.value) continue;
        if (toUpperRune(toLowerRune(ra.value)) != toUpperRune(toLowerRune(rb.value))) return false;
    }
    // If one text ran out first, it is merely a beginning of the other and they differ.
    return i == a.size() && j == b.size();
}

// Letter-like and other numbers, such as superscript two, are left out, as are combining marks.
bool isLetterOrDigit(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
        return true;
    default:
        return false;
    }
}

bool isSpace(char32_t c) {
    switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
        return true;
    default:
        // The range ends at U+200A, so the zero-width space U+200B does not count.
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        Rune r = decodeRune(text, start);
        if (!isSpace(r.value)) break;
        start += r.size;
    }
    size_t end = start;
    // Walks forward because characters are decoded from their lead byte. end moves past each
    // non-blank character, so it finally rests after the last one; for an all-blank text it stays
    // at start and the result is empty.
    for (size_t i = start; i < text.size();) {
        Rune r = decodeRune(text, i);
        i += r.size;
        if (!isSpace(r.value)) end = i;
    }
    return text.substr(start, end - start);
}

std::string collapseSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pendingBlank = false;
    for (size_t i = 0; i < text.size();) {
        Rune r = decodeRune(text, i);
        if (isSpace(r.value)) {
            // A blank is only noted here and written when another character follows, which drops
            // trailing space. With out still empty nothing is noted, which drops leading space.
            pendingBlank = !out.empty();
        } else {
            if (pendingBlank) out.push_back(' ');
            pendingBlank = false;
            out.append(text.substr(i, r.size));
        }
        i += r.size;
    }
    return out;
}

std::string quote(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < text.size();) {
        Rune r = decodeRune(text, i);
        // Taken before i moves on, since the \x escape needs the original byte and not U+FFFD.
        unsigned char b = static_cast<unsigned char>(text[i]);
        i += r.size;
        if (r.size == 1 && r.value == replacementChar) {
            out.append("\\x").push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
            continue;
        }
        char32_t c = r.value;
        // Must precede the printable test, which would let both characters through unescaped.
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (isPrintRune(c)) {
            appendRune(out, c);
            continue;
        }
        switch (c) {
        case '\a': out.append("\\a"); continue;
        case '\b': out.append("\\b"); continue;
        case '\f': out.append("\\f"); continue;
        case '\n': out.append("\\n"); continue;
        case '\r': out.append("\\r"); continue;
        case '\t': out.append("\\t"); continue;
        case '\v': out.append("\\v"); continue;
        default: break;
        }
        if (c < ' ' || c == 0x7F) {
            out.append("\\x").push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else if (c < 0x10000) {
            out.append("\\u");
            // Emits four digits from the highest down: U+00A0 gives 0, 0, a, 0. The \U form below
            // does the same with eight.
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 15]);
        } else {
            out.append("\\U");
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 15]);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace velkin
