// What an XMPP address may hold (localpart@domainpart/resourcepart), checked before the engine
// saves anything under an address or opens a conversation with it.
#pragma once
#include <string_view>

#include "platform/result.h"

namespace velkin::xmpp {

inline constexpr std::string_view errInvalidAddress = "invalid address";

// Each part present is 1 to 1023 bytes of valid UTF-8 without control characters, surrogates or
// unassigned code points. The localpart holds letters, digits and printable ASCII only,
// without blanks, compatibility forms or any of " & ' / : < > @. The domainpart is
// dot-separated labels of letters, digits and "-" (a final dot allowed) or an IP literal in
// brackets. The resourcepart (a room nick) keeps the freeform set: blanks, symbols and
// emoji with their joiners and variation selectors are fine. Fails with errInvalidAddress.
[[nodiscard]] Result<void> checkAddress(std::string_view address);

}  // namespace velkin::xmpp
