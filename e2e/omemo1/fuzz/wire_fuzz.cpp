// libFuzzer target for the legacy OMEMO message decoders. Besides not crashing on any input, a
// message that decodes must encode to bytes that decode to the same fields again, and a key
// must survive its wire form.
#include <cstddef>
#include <cstdint>

#include "e2e/omemo1/wire.h"

namespace {

using namespace velkin::omemo1;

bool same(const SignalMessage& a, const SignalMessage& b) {
    return a.ratchetKey == b.ratchetKey && a.n == b.n && a.pn == b.pn && a.ciphertext == b.ciphertext;
}
bool same(const PreKeyMessage& a, const PreKeyMessage& b) {
    return a.preKeyID == b.preKeyID && a.hasPreKey == b.hasPreKey && a.signedPreKeyID == b.signedPreKeyID &&
           a.baseKey == b.baseKey && a.identityKey == b.identityKey && a.registrationID == b.registrationID &&
           a.message == b.message;
}

template <class Decode>
void roundTrip(std::span<const std::uint8_t> in, Decode decode) {
    auto first = decode(in);
    if (!first) return;
    const velkin::Bytes encoded = encode(*first);
    auto second = decode(encoded);
    if (!second || !same(*first, *second)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    roundTrip(in, [](std::span<const std::uint8_t> b) { return readSignalMessage(b); });
    roundTrip(in, [](std::span<const std::uint8_t> b) { return readPreKeyMessage(b); });
    // The receive path: the last 8 bytes are the MAC, the rest a plain message.
    if (size > macSize) {
        roundTrip(in.first(size - macSize), [](std::span<const std::uint8_t> b) { return readSignalMessage(b); });
    }
    if (auto key = Decode(in)) {
        if (Decode(Encode(*key)) != key) __builtin_trap();
    }
    return 0;
}
