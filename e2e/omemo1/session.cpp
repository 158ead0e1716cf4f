/*
 * Runs the Double Ratchet of one session. Encrypt takes one step on the sending chain and wraps
 * the message in a key exchange while one is pending. Decrypt finds or creates the receiving
 * chain, derives the message keys from its seed, checks the MAC and only then decrypts. A chain
 * key yields a seed, and the seed yields the cipher key, MAC key and IV; a new remote ratchet key
 * renews the root key and both directions. The derivations must match the other side byte for
 * byte, labels and order included.
 */
#include "e2e/omemo1/session.h"

#include <algorithm>

#include "e2e/crypto/aes.h"
#include "e2e/crypto/hash.h"

namespace velkin::omemo1 {
namespace {

// These labels are HKDF input: changing one makes every key derived with it differ from the other
// side's.
constexpr std::string_view infoText = "WhisperText";
constexpr std::string_view infoRatchet = "WhisperRatchet";
constexpr std::string_view infoMessageKeys = "WhisperMessageKeys";

// The caller must make sure that b holds offset + N bytes; nothing is checked here.
template <std::size_t N>
Fixed<N> firstBytes(const Bytes& b, std::size_t offset = 0) {
    Fixed<N> out{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
    return out;
}

Bytes pkcs7Pad(ByteView in) {
    // 5 bytes get 11 bytes of value 11, and 16 bytes get 16 more, so the last byte always tells
    // the padding length.
    const std::size_t n = 16 - in.size() % 16;  // a whole block when already aligned
    Bytes out;
    out.reserve(in.size() + n);
    out.assign(in.begin(), in.end());
    out.insert(out.end(), n, static_cast<std::uint8_t>(n));
    return out;
}

// Every length, padding or cipher failure is the one authentication text, so that a sender
// of forged messages learns nothing about which check failed.
Result<Bytes> cbcDecrypt(const MessageKeys& keys, ByteView ciphertext) {
    // CBC output has the length of its input, so this also means there is a last byte to read
    // below.
    if (ciphertext.empty() || ciphertext.size() % 16 != 0) return failText(errAuth);
    auto plain = crypto::aes256CbcDecrypt(keys.cipherKey, keys.iv, ciphertext);
    if (!plain) return failText(errAuth);
    const std::uint8_t n = plain->back();
    if (n < 1 || n > 16 || n > plain->size()) return failText(errAuth);
    std::uint8_t diff = 0;
    // Collects the differences of all padding bytes instead of stopping at the first wrong one.
    for (std::size_t i = plain->size() - n; i < plain->size(); ++i) diff |= static_cast<std::uint8_t>((*plain)[i] ^ n);
    if (diff != 0) return failText(errAuth);
    plain->resize(plain->size() - n);
    return plain;
}

}  // namespace

Result<SignalMessage> decodeSignalMessage(ByteView withoutMac) {
    auto m = readSignalMessage(withoutMac);
    if (!m) return failText(errMalformed);
    return std::move(*m);
}

Result<PreKeyMessage> ParsePreKeyMessage(ByteView in) {
    auto m = readPreKeyMessage(in);
    if (!m) return failText(errMalformed);
    return std::move(*m);
}

// The DH outputs are joined in the order given, so both sides must list them alike. Three outputs
// make 32 + 96 = 128 bytes of input.
Result<Key32> x3dhSecret(std::initializer_list<Key32> dhOutputs) {
    Bytes input(32, 0xFF);
    for (const Key32& dh : dhOutputs) input.insert(input.end(), dh.begin(), dh.end());
    auto out = crypto::hkdfSha256(input, {}, asBytes(infoText), 64);
    std::fill(input.begin(), input.end(), 0);
    if (!out) return std::unexpected(std::move(out.error()));
    // The second half is derived by every implementation of this generation and used by none.
    return firstBytes<32>(*out);
}

// The old root key is the salt and the DH output the key material. Bytes 0 to 31 become the new
// root key, 32 to 63 the chain key.
Result<RootStep> kdfRK(const Key32& rootKey, const Key32& dhOutput) {
    auto out = crypto::hkdfSha256(dhOutput, rootKey, asBytes(infoRatchet), 64);
    if (!out) return std::unexpected(std::move(out.error()));
    return RootStep{firstBytes<32>(*out), firstBytes<32>(*out, 32)};
}

// Two HMACs under the same chain key with different one-byte inputs. Neither result reveals the
// other, so a stored seed of a skipped message does not expose the later chain.
ChainStep chainStep(const Key32& chainKey) {
    static constexpr std::uint8_t seedByte[] = {0x01};
    static constexpr std::uint8_t chainByte[] = {0x02};
    return {crypto::hmacSha256(chainKey, chainByte), crypto::hmacSha256(chainKey, seedByte)};
}

// 80 bytes are cut into 32 for the cipher, 32 for the MAC and 16 for the IV.
Result<MessageKeys> messageKeys(const Key32& seed) {
    auto out = crypto::hkdfSha256(seed, {}, asBytes(infoMessageKeys), 80);
    if (!out) return std::unexpected(std::move(out.error()));
    return MessageKeys{firstBytes<32>(*out), firstBytes<32>(*out, 32), firstBytes<16>(*out, 64)};
}

// Covers both identity keys, each behind its type byte, and then the message. The sender comes
// first, so the two directions give different tags. Only the first macSize bytes are kept.
Fixed<macSize> mac(const Key32& macKey, const Key32& senderIK, const Key32& receiverIK, ByteView serialised) {
    static constexpr std::uint8_t type[] = {keyTypeByte};
    const Fixed<32> full = crypto::hmacSha256(macKey, {type, senderIK, type, receiverIK, serialised});
    Fixed<macSize> out{};
    std::copy_n(full.begin(), macSize, out.begin());
    return out;
}

// Needs a sending chain. On an error nothing has changed yet, since the chain key and the counter
// move only after the last step that can fail.
Result<Session::Encrypted> Session::Encrypt(ByteView plaintext) {
    if (!CKs) return failText(errNoSendingChain);
    const ChainStep step = chainStep(*CKs);
    auto keys = messageKeys(step.seed);
    if (!keys) return std::unexpected(std::move(keys.error()));
    auto ciphertext = crypto::aes256CbcEncrypt(keys->cipherKey, keys->iv, pkcs7Pad(plaintext));
    if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
    // Ns is the number before the increment, so the first message of a chain has number 0.
    Bytes message = encode(SignalMessage{DHs.pub(), Ns, PN, std::move(*ciphertext)});
    const Fixed<macSize> tag = mac(keys->macKey, LocalIK, RemoteIK, message);
    message.insert(message.end(), tag.begin(), tag.end());
    CKs = step.chainKey;
    ++Ns;
    // The pending exchange is only read here; it is repeated with each message until Decrypt
    // clears it.
    if (!Pending) return Encrypted{std::move(message), false};
    PreKeyMessage kex;
    kex.preKeyID = Pending->PKID;
    kex.hasPreKey = Pending->HasPK;
    kex.signedPreKeyID = Pending->SPKID;
    kex.baseKey = Pending->Base;
    kex.identityKey = LocalIK;
    kex.registrationID = LocalReg;
    kex.message = std::move(message);
    return Encrypted{encode(kex), true};
}

Result<Bytes> Session::Decrypt(ByteView message) {
    // Keeps the subtraction below from wrapping and leaves at least two bytes of body.
    if (message.size() < macSize + 2) return failText(errMalformed);
    const ByteView body = message.first(message.size() - macSize);
    const ByteView received = message.last(macSize);
    auto decoded = decodeSignalMessage(body);
    if (!decoded) return std::unexpected(std::move(decoded.error()));

    // The MAC key comes from the seed, so messageSeed has to spend keys, and perhaps ratchet,
    // before the message is known to be genuine. That must not touch this session.
    Session copy = *this;
    auto seed = copy.messageSeed(*decoded);
    if (!seed) return std::unexpected(std::move(seed.error()));
    auto keys = messageKeys(*seed);
    if (!keys) return std::unexpected(std::move(keys.error()));
    // The identity keys are swapped against Encrypt, as the remote device is the sender here.
    const Fixed<macSize> expected = mac(keys->macKey, RemoteIK, LocalIK, body);
    if (!crypto::constantTimeEqual(expected, received)) return failText(errAuth);
    auto plain = cbcDecrypt(*keys, decoded->ciphertext);
    if (!plain) return plain;
    copy.Pending.reset();  // the other side has answered: no more key exchanges to repeat
    *this = std::move(copy);
    return plain;
}

// Returns the seed for one message and advances the chain past it. It changes the session even
// when it fails later on, so it may only be called on a copy.
Result<Key32> Session::messageSeed(const SignalMessage& m) {
    const auto found =
        std::find_if(Chains.begin(), Chains.end(), [&](const RecvChain& c) { return c.DH == m.ratchetKey; });
    std::size_t index = static_cast<std::size_t>(found - Chains.begin());
    if (found == Chains.end()) {
        auto added = ratchetStep(m.ratchetKey);
        if (!added) return std::unexpected(std::move(added.error()));
        index = *added;
    }
    // Taken by index after the ratchet, because adding a chain can move the vector's elements.
    RecvChain& chain = Chains[index];
    // An older number can only be served from the skipped keys. The seed is erased when taken, so
    // the same message does not decrypt twice.
    if (m.n < chain.N) {
        const auto skipped = std::find_if(chain.Skipped.begin(), chain.Skipped.end(),
                                          [&](const SkippedKey& k) { return k.N == m.n; });
        if (skipped == chain.Skipped.end()) return failText(errKeyUsed);
        const Key32 seed = skipped->MK;
        chain.Skipped.erase(skipped);
        return seed;
    }
    // m.n is not below chain.N here, so the subtraction cannot wrap. On a new chain number 2000
    // still passes and 2001 does not.
    if (m.n - chain.N > maxSkip) return failText(errTooFarAhead);
    // With chain.N at 3 and message 5, the seeds of 3 and 4 are stored. The step after the loop
    // then takes 5 and leaves chain.N at 6.
    while (chain.N < m.n) {
        const ChainStep step = chainStep(chain.CK);
        chain.Skipped.push_back({chain.N, step.seed});
        chain.CK = step.chainKey;
        ++chain.N;
    }
    // Several jumps can add up: 1500 stored keys and a jump of 800 make 2300, of which the oldest
    // 300 go.
    if (chain.Skipped.size() > maxSkippedKeys) {
        chain.Skipped.erase(chain.Skipped.begin(),
                            chain.Skipped.begin() + static_cast<std::ptrdiff_t>(chain.Skipped.size() - maxSkippedKeys));
    }
    const ChainStep step = chainStep(chain.CK);
    chain.CK = step.chainKey;
    ++chain.N;
    return step.seed;
}

// A new remote ratchet key: a receiving chain for it and a new sending chain of our own.
// Returns the index of the new receiving chain.
Result<std::size_t> Session::ratchetStep(const Key32& remoteRatchetKey) {
    // The first DH uses our current ratchet key, which the other side already knows; it gives the
    // receiving chain.
    auto shared = DHs.dh(remoteRatchetKey);
    if (!shared) return std::unexpected(std::move(shared.error()));
    auto receiving = kdfRK(RK, *shared);
    if (!receiving) return std::unexpected(std::move(receiving.error()));
    // The second DH uses a fresh key and continues from the new root key, which gives the sending
    // chain. The other side repeats this order when it sees our new key.
    const DhKey next = DhKey::generate();
    auto shared2 = next.dh(remoteRatchetKey);
    if (!shared2) return std::unexpected(std::move(shared2.error()));
    auto sending = kdfRK(receiving->rootKey, *shared2);
    if (!sending) return std::unexpected(std::move(sending.error()));
    // All steps that can fail are done, so the fields below change together.
    Chains.push_back(RecvChain{remoteRatchetKey, receiving->chainKey, 0, {}});
    if (Chains.size() > maxChains) Chains.erase(Chains.begin());
    // The number of the last message sent on the chain that ends here, not their count as in
    // OMEMO 2: the deployed clients of this generation send it that way. Receivers ignore it.
    PN = Ns > 0 ? Ns - 1 : 0;
    RK = sending->rootKey;
    DHs = next;
    CKs = sending->chainKey;
    // Reset only after PN was taken from it: with three messages sent, Ns is 3 and PN becomes 2.
    Ns = 0;
    return Chains.size() - 1;
}

}  // namespace velkin::omemo1
