/*
 * Turns bytes into hex or Base64 text and back, keeping no state between calls. The encoders have
 * no failure result, while the decoders return an error at the first fault they meet. A Base64
 * kind settles two separate things, the alphabet and whether padding is written and required, so
 * one encoder and one decoder serve all four kinds.
 */
#include "platform/encoding.h"

namespace velkin {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";
constexpr char standardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isUrl(Base64 kind) { return kind == Base64::url || kind == Base64::urlRaw; }
bool isPadded(Base64 kind) { return kind == Base64::standard || kind == Base64::url; }

}  // namespace

std::string hexEncode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(hexDigits[b >> 4]);
        out.push_back(hexDigits[b & 15]);
    }
    return out;
}

Result<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return fail("invalid hex: odd length");
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        // The high digit is tested first, so the offset names the leftmost bad digit of the pair:
        // "0g" gives 1.
        if (hi < 0 || lo < 0) return failf("invalid hex: bad digit at offset {}", hi < 0 ? i : i + 1);
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string base64Encode(std::span<const std::uint8_t> bytes, Base64 kind) {
    const char* alphabet = isUrl(kind) ? urlAlphabet : standardAlphabet;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    // The whole groups written into place, not pushed one character at a time.
    const size_t whole = bytes.size() / 3;
    // The reserve above also covers the tail: 5 bytes reserve 8 characters, of which the whole
    // group fills 4 here.
    out.resize(whole * 4);
    char* at = out.data();
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, at += 4) {
        // Three bytes become 24 bits, cut into four 6-bit indexes: "foo" gives 25, 38, 61 and 47,
        // which is "Zm9v".
        uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        at[0] = alphabet[v >> 18];
        at[1] = alphabet[v >> 12 & 63];
        at[2] = alphabet[v >> 6 & 63];
        at[3] = alphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing low bytes count as zero bits. One byte left needs two characters ("f" gives
        // 25 and 32, "Zg"), two bytes need three.
        uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[v >> 12 & 63]);
        if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
        if (isPadded(kind)) out.append(rest == 2 ? "=" : "==");
    }
    return out;
}

Result<Bytes> base64Decode(std::string_view input, Base64 kind) {
    // Line breaks are skipped, as Go's decoder does, so wrapped Base64 from peers still reads.
    std::string unwrapped;
    std::string_view text = input;
    if (input.find_first_of("\r\n") != std::string_view::npos) {
        for (char c : input) {
            if (c != '\r' && c != '\n') unwrapped.push_back(c);
        }
        // From here on, lengths and error offsets count without the line breaks.
        text = unwrapped;
    }
    int8_t values[256];
    for (auto& v : values) v = -1;
    const char* alphabet = isUrl(kind) ? urlAlphabet : standardAlphabet;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);

    // Ends up as the length without padding. At most two "=" are cut, so "Z===" keeps one, which
    // is refused as a bad character at offset 1.
    size_t dataLength = text.size();
    if (isPadded(kind)) {
        if (text.size() % 4 != 0) return fail("invalid base64: length is not a multiple of 4");
        while (dataLength > 0 && text.size() - dataLength < 2 && text[dataLength - 1] == '=') --dataLength;
    } else if (text.size() % 4 == 1) {
        return fail("invalid base64: bad length");
    }

    Bytes out;
    out.reserve(dataLength * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < dataLength; ++i) {
        int8_t v = values[static_cast<unsigned char>(text[i])];
        if (v < 0) return failf("invalid base64: bad character at offset {}", i);
        // Fewer than 8 bits wait in acc between rounds. For "Zm", 25 then 38 make 12 bits: the top
        // 8 are 0x66, "f", and the low 4 stay for the next byte.
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    if (dataLength % 4 == 1) return fail("invalid base64: bad length");
    return out;
}

}  // namespace velkin
