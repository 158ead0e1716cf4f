#include "e2e/omemo2/wire.h"

#include <limits>

namespace velkin::omemo2 {
namespace {

using Input = std::span<const std::uint8_t>;

enum WireType : std::uint8_t { varintType = 0, fixed64Type = 1, bytesType = 2, fixed32Type = 5 };

void putVarint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

void putTag(Bytes& out, unsigned field, WireType type) { putVarint(out, (field << 3) | type); }

void putUint(Bytes& out, unsigned field, std::uint64_t v) {
    putTag(out, field, varintType);
    putVarint(out, v);
}

void putBytes(Bytes& out, unsigned field, std::span<const std::uint8_t> b) {
    putTag(out, field, bytesType);
    putVarint(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
}

std::size_t varintSize(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// At most 10 bytes, and the tenth may only carry the top bit of a 64-bit value.
bool readVarint(Input in, std::size_t& pos, std::uint64_t& out) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (pos >= in.size()) return false;
        const std::uint8_t b = in[pos++];
        if (i == 9 && b > 1) return false;
        v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) {
            out = v;
            return true;
        }
    }
    return false;
}

struct Field {
    std::uint64_t number;
    WireType type;
    std::uint64_t value;              // wire type 0
    std::span<const std::uint8_t> bytes;  // wire type 2
};

// Calls handle(field) for every varint and length-delimited field, skips 64- and 32-bit
// ones, and stops with false on anything malformed or when handle returns false.
template <class Handle>
bool walk(Input in, Handle&& handle) {
    std::size_t pos = 0;
    while (pos < in.size()) {
        std::uint64_t key = 0;
        if (!readVarint(in, pos, key)) return false;
        Field f{key >> 3, static_cast<WireType>(key & 7), 0, {}};
        switch (key & 7) {
            case varintType:
                if (!readVarint(in, pos, f.value)) return false;
                break;
            case bytesType: {
                std::uint64_t len = 0;
                if (!readVarint(in, pos, len) || len > in.size() - pos) return false;
                f.bytes = in.subspan(pos, static_cast<std::size_t>(len));
                pos += static_cast<std::size_t>(len);
                break;
            }
            case fixed64Type:
                if (in.size() - pos < 8) return false;
                pos += 8;
                continue;
            case fixed32Type:
                if (in.size() - pos < 4) return false;
                pos += 4;
                continue;
            default:  // the deprecated groups (3, 4) and the unassigned 6 and 7
                return false;
        }
        if (!handle(f)) return false;
    }
    return true;
}

Bytes copyOf(std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); }

constexpr std::uint64_t uint32Limit = std::uint64_t{1} << 32;

}  // namespace

Bytes encode(const RatchetMessage& m) {
    Bytes out;
    out.reserve(6 + 2 * varintSize(std::numeric_limits<std::uint32_t>::max()) + m.dhPub.size() +
                (m.ciphertext ? m.ciphertext->size() + 6 : 0));
    putUint(out, 1, m.n);
    putUint(out, 2, m.pn);
    putBytes(out, 3, m.dhPub);
    if (m.ciphertext) putBytes(out, 4, *m.ciphertext);
    return out;
}

Bytes encode(const AuthMessage& m) {
    Bytes out;
    out.reserve(m.mac.size() + m.message.size() + 12);
    putBytes(out, 1, m.mac);
    putBytes(out, 2, m.message);
    return out;
}

Bytes encode(const KeyExchangeMessage& m) {
    const Bytes inner = encode(m.message);
    Bytes out;
    out.reserve(inner.size() + m.ik.size() + m.ek.size() + 32);
    putUint(out, 1, m.pkId);
    putUint(out, 2, m.spkId);
    putBytes(out, 3, m.ik);
    putBytes(out, 4, m.ek);
    putBytes(out, 5, inner);
    return out;
}

std::optional<RatchetMessage> decodeRatchetMessage(std::span<const std::uint8_t> in) {
    RatchetMessage m;
    // n and pn are present only when their last occurrence fits in 32 bits.
    bool hasN = false, hasPn = false, hasDh = false;
    const bool ok = walk(in, [&](const Field& f) {
        if (f.number == 1 && f.type == varintType) {
            hasN = f.value < uint32Limit;
            m.n = static_cast<std::uint32_t>(f.value);
        } else if (f.number == 2 && f.type == varintType) {
            hasPn = f.value < uint32Limit;
            m.pn = static_cast<std::uint32_t>(f.value);
        } else if (f.number == 3 && f.type == bytesType) {
            m.dhPub = copyOf(f.bytes);
            hasDh = true;
        } else if (f.number == 4 && f.type == bytesType) {
            m.ciphertext = copyOf(f.bytes);
        }
        return true;
    });
    if (!ok || !hasN || !hasPn || !hasDh) return std::nullopt;
    return m;
}

std::optional<AuthMessage> decodeAuthMessage(std::span<const std::uint8_t> in) {
    AuthMessage m;
    bool hasMac = false, hasMessage = false;
    const bool ok = walk(in, [&](const Field& f) {
        if (f.number == 1 && f.type == bytesType) {
            m.mac = copyOf(f.bytes);
            hasMac = true;
        } else if (f.number == 2 && f.type == bytesType) {
            m.message = copyOf(f.bytes);
            hasMessage = true;
        }
        return true;
    });
    if (!ok || !hasMac || !hasMessage) return std::nullopt;
    return m;
}

std::optional<KeyExchangeMessage> decodeKeyExchange(std::span<const std::uint8_t> in) {
    KeyExchangeMessage m;
    bool hasPk = false, hasSpk = false, hasIk = false, hasEk = false, hasMessage = false;
    const bool ok = walk(in, [&](const Field& f) {
        if (f.number == 1 && f.type == varintType) {
            m.pkId = static_cast<std::uint32_t>(f.value);
            hasPk = true;
        } else if (f.number == 2 && f.type == varintType) {
            m.spkId = static_cast<std::uint32_t>(f.value);
            hasSpk = true;
        } else if (f.number == 3 && f.type == bytesType) {
            m.ik = copyOf(f.bytes);
            hasIk = true;
        } else if (f.number == 4 && f.type == bytesType) {
            m.ek = copyOf(f.bytes);
            hasEk = true;
        } else if (f.number == 5 && f.type == bytesType) {
            auto inner = decodeAuthMessage(f.bytes);
            if (!inner) return false;
            m.message = std::move(*inner);
            hasMessage = true;
        }
        return true;
    });
    if (!ok || !hasPk || !hasSpk || !hasIk || !hasEk || !hasMessage) return std::nullopt;
    return m;
}

}  // namespace velkin::omemo2
