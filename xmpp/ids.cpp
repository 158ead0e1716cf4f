/*
 * Makes the client's identifiers and searches text without regard to ASCII case. getCookie folds
 * eight random bytes into a number that cookieHex prints, while getUUID joins a clock reading with
 * ten random bytes and cnonce passes on what newID returns. No state is kept between calls.
 */
#include "xmpp/ids.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <span>

#include <fmt/format.h>

#include "platform/id.h"

namespace velkin::xmpp {

namespace {

uint64_t fromBytes(const unsigned char* b) {
    uint64_t v = 0;
    // The first byte ends up highest: six zero bytes followed by 01 02 give 0x0102, which is 258.
    for (int k = 0; k < 8; ++k) v = (v << 8) | b[k];
    return v;
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// compare as they are.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

uint64_t getCookie() {
    unsigned char b[8] = {};
    randomBytes(std::span<std::uint8_t>(b, sizeof b));
    return fromBytes(b);
}

std::string cookieHex(uint64_t cookie) { return fmt::format("{:x}", cookie); }

std::string getUUID() {
    std::array<unsigned char, 16> b{};
    const auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    // The low 48 bits of the time, highest byte first (shifts 40, 32, down to 0), so an id from a
    // later millisecond sorts after an earlier one.
    for (int k = 0; k < 6; ++k) b[k] = static_cast<unsigned char>(ms >> (40 - 8 * k));
    randomBytes(std::span<std::uint8_t>(b.data() + 6, 10));
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x70);  // version 7
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 9562 variant
    std::string out;
    out.reserve(36);
    for (int k = 0; k < 16; ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
        out += fmt::format("{:02x}", b[k]);
    }
    return out;
}

std::string cnonce() { return newID(); }

bool containsIgnoreCase(std::string_view text, std::string_view part) {
    if (part.empty()) return true;
    auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                          [](char a, char b) { return upper(a) == upper(b); });
    return it != text.end();
}

}  // namespace velkin::xmpp
