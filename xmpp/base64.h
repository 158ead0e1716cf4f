// Standard base64 (RFC 4648 alphabet, padded) for the SASL payloads of the stream client.
#pragma once
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velkin::xmpp {

std::string base64Encode(std::string_view bytes);
// Strict: the standard alphabet with padding; white space, a bad length or bad characters fail.
Result<std::string> base64Decode(std::string_view text);

}  // namespace velkin::xmpp
