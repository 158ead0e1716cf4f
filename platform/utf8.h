// Text helpers that count characters (code points), not bytes, and treat bad UTF-8 the way the
// rest of the engine expects: each byte that does not start a valid sequence stands for U+FFFD.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace velkin {

inline constexpr char32_t replacementChar = 0xFFFD;
inline constexpr std::string_view ellipsis = "\u2026";  // "…", ends every shortened text

// One decoded character and how many bytes it took. An invalid or cut-off sequence gives
// {U+FFFD, 1} so that scanning goes on at the next byte; the end of the text gives {U+FFFD, 0}.
struct Rune {
    char32_t value;
    size_t size;
};
Rune decodeRune(std::string_view text, size_t pos = 0);

// Appends c as UTF-8; surrogates and values past U+10FFFF go out as U+FFFD.
void appendRune(std::string& out, char32_t c);

bool isValidUtf8(std::string_view text);
std::string toValidUtf8(std::string_view text);  // every invalid byte becomes one U+FFFD

size_t runeCount(std::string_view text);  // an invalid byte counts as one character

// The first n characters, without any mark. "first four characters of the account id".
std::string_view prefixRunes(std::string_view text, size_t n);

// Texts shortened for display: a text of more than n characters keeps its first n and gets
// "…" appended (so it ends one character over n); a shorter one comes back unchanged.
std::string cutRunes(std::string_view text, size_t n);

// Byte-limited variant: the longest beginning of at most maxBytes bytes that does not split a
// character, then "…"; a text within the limit comes back unchanged.
std::string cutBytes(std::string_view text, size_t maxBytes);

// Unicode simple case mapping of every character (as Go's strings.ToLower / ToUpper do).
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
char32_t toLowerRune(char32_t c);
char32_t toUpperRune(char32_t c);

// Case-insensitive comparison by simple folding; also what JSON key matching uses.
bool equalFold(std::string_view a, std::string_view b);
std::string foldCase(std::string_view text);  // equalFold(a, b) == (foldCase(a) == foldCase(b))

// Unicode White_Space, as Go's unicode.IsSpace.
bool isSpace(char32_t c);
// A letter (any of the five letter categories) or a decimal digit.
bool isLetterOrDigit(char32_t c);
std::string_view trimSpace(std::string_view text);
// Runs of white space become one blank and the ends are trimmed.
std::string collapseSpace(std::string_view text);

// A text in double quotes with Go's escapes (%q in log lines): \n \t \" \\, \xNN for bad bytes
// and control characters, \uXXXX for other characters that do not print.
std::string quote(std::string_view text);

}  // namespace velkin
