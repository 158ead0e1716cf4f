// The few Protocol Buffers primitives the OMEMO message formats need, written by hand: varints,
// tags, length-delimited fields, and a walk over the fields of one message. Both OMEMO
// generations share them. Only the standard library is used, so the fuzzers (built with a
// different compiler) can take the decoders on their own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velkin::protobuf {

using Input = std::span<const std::uint8_t>;
using Output = std::vector<std::uint8_t>;

enum WireType : std::uint8_t { varintType = 0, fixed64Type = 1, bytesType = 2, fixed32Type = 5 };

inline void putVarint(Output& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void putTag(Output& out, unsigned field, WireType type) { putVarint(out, (field << 3) | type); }

inline void putUint(Output& out, unsigned field, std::uint64_t v) {
    putTag(out, field, varintType);
    putVarint(out, v);
}

inline void putBytes(Output& out, unsigned field, Input b) {
    putTag(out, field, bytesType);
    putVarint(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
}

inline std::size_t varintSize(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// At most 10 bytes, and the tenth may only carry the top bit of a 64-bit value.
inline bool readVarint(Input in, std::size_t& pos, std::uint64_t& out) {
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
    std::uint64_t value;  // wire type 0
    Input bytes;          // wire type 2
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

}  // namespace velkin::protobuf
