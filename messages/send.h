// Sending messages: what the encryption hand-off and the callers of the send road share
// beyond the operations of Conn (accounts/conn.h): the one "keys not trusted" error, the
// legacy OMEMO capability test, and the refusal texts.
#pragma once
#include <string_view>

#include "platform/result.h"

namespace velkin {

inline constexpr std::string_view errNoSuchRoom = "not in that room";
inline constexpr std::string_view errNotJoined = "you have not joined this room";
inline constexpr std::string_view errBadState = "bad state";

// The error of a scheme that left devices or keys out for lack of trust. It is known by its
// code, which wrapping keeps, so the refusal rule can find it inside a longer error.
Error errKeysNotTrusted();
bool isKeysNotTrusted(const Error& err);

// Whether legacy OMEMO can carry the content: a body, and no correction, reaction, retraction
// or fastening.
bool legacyCapable(std::string_view content);

}  // namespace velkin
