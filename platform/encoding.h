// Byte strings and their texts: lower-case hex and Base64 (standard and URL alphabets, with
// or without padding). Decoders refuse bad input with a short error instead of guessing.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velkin {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string hexEncode(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<Bytes> hexDecode(std::string_view text);  // either letter case

enum class Base64 {
    standard,       // A-Z a-z 0-9 + /, padded with "="
    standardRaw,    // the same without padding
    url,            // A-Z a-z 0-9 - _, padded
    urlRaw,         // the same without padding
};

std::string base64Encode(std::span<const std::uint8_t> bytes, Base64 kind = Base64::standard);
// Padded kinds need the padding; raw kinds refuse it. Line breaks (CR, LF) are skipped.
[[nodiscard]] Result<Bytes> base64Decode(std::string_view text, Base64 kind = Base64::standard);

}  // namespace velkin
