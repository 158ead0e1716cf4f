// Random identifiers: newID (8 random bytes as 16 lower-case hex digits) names messages,
// stanzas, events and records; uuidV4 is the text form of a random RFC 4122 UUID.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velkin {

// Fills out from the kernel's random source. The kernel refusing is treated as fatal: no
// identifier or key may ever come from a weaker source.
void randomBytes(std::span<std::uint8_t> out);

std::string newID();   // "3f2a9c04b1d7e865"
std::string uuidV4();  // "1b4e28ba-2fa1-4d2b-883f-0016d3cca427"
// A UUID in text form: 8-4-4-4-12 hexadecimal digits in either case, nothing else.
bool isUUIDText(std::string_view text);

}  // namespace velkin
