// One OMEMO 2 session with one remote device: the Double Ratchet over X25519, HKDF-SHA-256
// and HMAC-SHA-256. Decrypt works on a copy and commits only on success, so a forged or
// replayed message never changes the session. Callers serialise all use of one session.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "e2e/crypto/curve25519.h"
#include "e2e/crypto/dh_key.h"
#include "e2e/omemo2/payload.h"
#include "platform/json.h"
#include "platform/json_read.h"

namespace velkin::omemo2 {

inline constexpr std::string_view errNoSendingChain = "omemo2: no sending chain yet";
inline constexpr std::string_view errKeyUsed = "omemo2: message key already used or lost";
inline constexpr std::string_view errTooFarAhead = "omemo2: message is too far ahead to decrypt";

// How far one message may jump ahead in a chain, and how many skipped keys a session keeps.
inline constexpr std::uint32_t maxSkip = 1000;
inline constexpr std::size_t maxSkippedKeys = 1000;

using DhKey = crypto::DhKey;

struct SkippedKey {
    Key32 DH{};  // the ratchet public key of its chain
    std::uint32_t N = 0;
    Key32 MK{};
};

// What the initiator repeats in front of every message until the other side answers.
struct PendingKex {
    std::uint32_t PKID = 0;
    std::uint32_t SPKID = 0;
    Key32 IK{};  // own Ed25519 identity public key
    Key32 EK{};  // own ephemeral X25519 public key
};

struct Session {
    Fixed<64> AD{};  // initiator's identity key, then the responder's
    Key32 RemoteIK{};
    Key32 RK{};
    DhKey DHs;
    std::optional<Key32> DHr;
    std::optional<Key32> CKs;
    std::optional<Key32> CKr;
    std::uint32_t Ns = 0;
    std::uint32_t Nr = 0;
    std::uint32_t PN = 0;
    std::vector<SkippedKey> Skipped;  // oldest first
    std::optional<PendingKex> Kex;
    std::optional<Key32> ReceivedE;  // responder side: the initiator's ephemeral key

    struct Encrypted {
        Bytes message;       // an encoded OMEMOKeyExchange or OMEMOAuthenticatedMessage
        bool isKeyExchange;  // the former
    };
    // Encrypts one 48-byte key blob (or any short text) for the other device.
    [[nodiscard]] Result<Encrypted> Encrypt(ByteView plaintext);
    // Takes an encoded OMEMOAuthenticatedMessage.
    [[nodiscard]] Result<Bytes> Decrypt(ByteView authMessage);

private:
    [[nodiscard]] Result<Key32> messageKey(std::uint32_t n, std::uint32_t pn, const Key32& dh);
    [[nodiscard]] Result<void> skip(std::uint32_t until);
    [[nodiscard]] Result<void> dhRatchet(const Key32& dh);
};

// The root and chain steps.
struct RootStep {
    Key32 rootKey{};
    Key32 chainKey{};
};
[[nodiscard]] Result<RootStep> kdfRK(const Key32& rootKey, const Key32& dhOutput);
struct ChainStep {
    Key32 chainKey{};
    Key32 messageKey{};
};
ChainStep kdfCK(const Key32& chainKey);
// The shared secret of X3DH from its four agreements.
[[nodiscard]] Result<Key32> x3dh(const Key32& dh1, const Key32& dh2, const Key32& dh3, const Key32& dh4);

// The JSON of the state file.
void toJson(JsonWriter& w, const SkippedKey& k);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, SkippedKey& k);
void toJson(JsonWriter& w, const PendingKex& k);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, PendingKex& k);
void toJson(JsonWriter& w, const Session& s);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Session& s);

}  // namespace velkin::omemo2
