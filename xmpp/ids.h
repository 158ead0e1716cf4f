// Random identifiers of the stream client and a small text helper.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace velkin::xmpp {

// 64 bits from the secure random source; as a stanza id it is written with cookieHex.
uint64_t getCookie();
// Lower-case hexadecimal without leading zeros (1 to 16 digits).
std::string cookieHex(uint64_t cookie);
// A new version-7 UUID in its 36-character lower-case form.
std::string getUUID();
// 16 lower-case hexadecimal digits from the secure random source (which never fails quietly).
std::string cnonce();
// Whether part occurs in text, compared in upper case; an empty part always occurs.
bool containsIgnoreCase(std::string_view text, std::string_view part);

}  // namespace velkin::xmpp
