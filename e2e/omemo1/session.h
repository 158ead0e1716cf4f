// One legacy OMEMO session with one remote device: the Double Ratchet of the Signal protocol
// with several receiving chains, so that late messages of an older chain still decrypt while
// the chain is among the newest five. Decrypt works on a copy and commits only on success, so
// a forged, replayed or too distant message never changes the session. Callers serialise all
// use of one session.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "e2e/omemo1/keys.h"

namespace velkin::omemo1 {

inline constexpr std::size_t maxChains = 5;
// How far one message may jump ahead in its chain, and how many skipped keys a chain keeps.
inline constexpr std::uint32_t maxSkip = 2000;
inline constexpr std::size_t maxSkippedKeys = 2000;

struct SkippedKey {
    std::uint32_t N = 0;
    Key32 MK{};  // the message key seed
};

struct RecvChain {
    Key32 DH{};  // the remote ratchet public key of this chain
    Key32 CK{};  // its next chain key
    std::uint32_t N = 0;
    std::vector<SkippedKey> Skipped;  // oldest first
};

// What the initiator repeats in every message until the other side answers.
struct PendingKex {
    std::uint32_t PKID = 0;
    bool HasPK = false;
    std::uint32_t SPKID = 0;
    Key32 Base{};  // own base public key of the exchange
};

struct Session {
    Key32 LocalIK{};
    Key32 RemoteIK{};
    std::uint32_t LocalReg = 0;  // own device id, sent as the registration id
    Key32 RK{};
    DhKey DHs;
    std::optional<Key32> CKs;
    std::uint32_t Ns = 0;
    std::uint32_t PN = 0;
    std::vector<RecvChain> Chains;  // oldest first
    std::optional<PendingKex> Pending;
    std::optional<Key32> Base;  // on a session made by accepting: the remote base key

    struct Encrypted {
        Bytes message;       // a PreKeyMessage or a signalMessage with its MAC
        bool isKeyExchange;  // the former
    };
    [[nodiscard]] Result<Encrypted> Encrypt(ByteView plaintext);
    // Takes a signalMessage with its MAC. On any error the session is left as it was.
    [[nodiscard]] Result<Bytes> Decrypt(ByteView message);
    const std::optional<Key32>& BaseKey() const { return Base; }

private:
    [[nodiscard]] Result<Key32> messageSeed(const SignalMessage& m);
    [[nodiscard]] Result<std::size_t> ratchetStep(const Key32& remoteRatchetKey);
};

// The checked decoders: "omemo1: malformed message" where the wire readers give nothing.
[[nodiscard]] Result<SignalMessage> decodeSignalMessage(ByteView withoutMac);
[[nodiscard]] Result<PreKeyMessage> ParsePreKeyMessage(ByteView in);

// The key derivations, all over SHA-256.
[[nodiscard]] Result<Key32> x3dhSecret(std::initializer_list<Key32> dhOutputs);
struct RootStep {
    Key32 rootKey{};
    Key32 chainKey{};
};
[[nodiscard]] Result<RootStep> kdfRK(const Key32& rootKey, const Key32& dhOutput);
struct ChainStep {
    Key32 chainKey{};  // the next chain key
    Key32 seed{};      // this message's key seed
};
ChainStep chainStep(const Key32& chainKey);
struct MessageKeys {
    Key32 cipherKey{};
    Key32 macKey{};
    Fixed<16> iv{};
};
[[nodiscard]] Result<MessageKeys> messageKeys(const Key32& seed);
Fixed<macSize> mac(const Key32& macKey, const Key32& senderIK, const Key32& receiverIK, ByteView serialised);

// The JSON of the state file.
void toJson(JsonWriter& w, const SkippedKey& k);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, SkippedKey& k);
void toJson(JsonWriter& w, const RecvChain& c);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, RecvChain& c);
void toJson(JsonWriter& w, const PendingKex& p);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, PendingKex& p);
void toJson(JsonWriter& w, const Session& s);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Session& s);

}  // namespace velkin::omemo1
