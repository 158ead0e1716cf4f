// The keys of legacy OMEMO and what every other part of the core shares: the failure texts,
// X25519 key pairs that also sign (XEdDSA, since the identity key is an X25519 key), ids and
// fingerprints. Pure: no I/O and no locking.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "e2e/crypto/curve25519.h"
#include "e2e/crypto/dh_key.h"
#include "e2e/omemo1/wire.h"
#include "platform/json.h"
#include "platform/json_read.h"

namespace velkin::omemo1 {

using crypto::ByteView;
using crypto::Fixed;
using Key32 = Fixed<32>;
static_assert(std::is_same_v<Key32, PublicKey>);

inline constexpr std::string_view errIncompleteBundle = "omemo1: incomplete bundle";
inline constexpr std::string_view errBadSignature =
    "omemo1: the signed prekey of this device is not signed by its identity key";
inline constexpr std::string_view errUnknownSPK =
    "omemo1: the message was encrypted to a signed prekey this device no longer has";
inline constexpr std::string_view errPrekeyGone = "omemo1: the one-time prekey this message used is gone";
inline constexpr std::string_view errNoSendingChain = "omemo1: no sending chain yet";
inline constexpr std::string_view errMalformed = "omemo1: malformed message";
inline constexpr std::string_view errKeyUsed = "omemo1: message key already used or lost";
inline constexpr std::string_view errTooFarAhead = "omemo1: message is too far ahead to decrypt";
inline constexpr std::string_view errAuth = "omemo1: message authentication failed";
inline constexpr std::string_view errBadPayloadKey = "omemo1: bad payload key";
inline constexpr std::string_view errBadPayloadIV = "omemo1: bad payload IV";

inline std::unexpected<Error> failText(std::string_view text) { return fail(std::string(text)); }

using DhKey = crypto::DhKey;

// XEdDSA check of a signature by the X25519 public key; false for any wrong length.
[[nodiscard]] bool Verify(ByteView publicKey, ByteView message, ByteView signature);

// A random id from 1 to 16777214 (device, signed prekey and one-time prekey ids).
std::uint32_t randID();
// The id a 32-bit random value v gives: (v mod 16777214) + 1.
constexpr std::uint32_t randIDFrom(std::uint32_t v) { return v % 16777214u + 1; }

// Lower-case hex in groups of 8 digits separated by one blank.
std::string Fingerprint(ByteView key);


}  // namespace velkin::omemo1
