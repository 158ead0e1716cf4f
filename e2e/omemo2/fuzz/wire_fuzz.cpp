// libFuzzer target for the three protobuf decoders. Besides not crashing on any input, a
// message that decodes must encode to bytes that decode to the same fields again.
#include <cstddef>
#include <cstdint>

#include "e2e/omemo2/wire.h"

namespace {

using namespace velkin::omemo2;

bool same(const RatchetMessage& a, const RatchetMessage& b) {
    return a.n == b.n && a.pn == b.pn && a.dhPub == b.dhPub && a.ciphertext == b.ciphertext;
}
bool same(const AuthMessage& a, const AuthMessage& b) { return a.mac == b.mac && a.message == b.message; }
bool same(const KeyExchangeMessage& a, const KeyExchangeMessage& b) {
    return a.pkId == b.pkId && a.spkId == b.spkId && a.ik == b.ik && a.ek == b.ek && same(a.message, b.message);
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
    roundTrip(in, [](std::span<const std::uint8_t> b) { return decodeRatchetMessage(b); });
    roundTrip(in, [](std::span<const std::uint8_t> b) { return decodeAuthMessage(b); });
    roundTrip(in, [](std::span<const std::uint8_t> b) { return decodeKeyExchange(b); });
    return 0;
}
