// Random identifiers: newID (8 random bytes as 16 lower-case hex digits) names messages,
// stanzas, events and records; uuidV4 is the text form of a random RFC 4122 UUID.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velkin {

// Fills out from the kernel's random source. The kernel refusing is treated as fatal: no
// identifier or key may ever come from a weaker source.
void randomBytes(std::span<std::uint8_t> out);

// A number below `bound` (1 to 256), each one equally likely, from the random bytes `next`
// hands out. `byte % bound` alone would favour the low numbers whenever bound doesn't divide
// 256, so a byte from the uneven top (the last 256 % bound values) is passed over for the next.
template <class NextByte>
std::size_t byteBelow(std::size_t bound, NextByte&& next) {
    const std::size_t even = 256 - 256 % bound;
    for (;;) {
        const std::size_t b = static_cast<std::uint8_t>(next());
        if (b < even) return b % bound;
    }
}
// The same from the kernel's random source.
std::size_t randomBelow(std::size_t bound);

std::string newID();   // "3f2a9c04b1d7e865"
std::string uuidV4();  // "1b4e28ba-2fa1-4d2b-883f-0016d3cca427"
// A UUID in text form: 8-4-4-4-12 hexadecimal digits in either case, nothing else.
bool isUUIDText(std::string_view text);

}  // namespace velkin
