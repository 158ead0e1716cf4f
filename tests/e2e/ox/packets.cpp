/*
 * Splits OpenPGP messages into packets, joins them again, and opens or seals encrypted data
 * packets with a known AES session key. The tests read the outer packets, open the protected one
 * into its inner packets, change those, seal them into a new packet and write the whole list out.
 * Opening and sealing share one CFB routine and one plaintext layout: an 18-byte prefix, the
 * packets and, where protected, a 22-byte MDC packet. No state is kept between calls.
 */
#include "tests/e2e/ox/packets.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "platform/id.h"

namespace velkin::testsupport::pgp {

namespace {

constexpr size_t blockSize = 16;

// The length of the key in bytes alone picks the cipher: 16 gives AES-128, 24 AES-192, and the
// default branch is for 32. OpenSSL reads as many key bytes as the cipher takes, so the key must
// really be that long.
const EVP_CIPHER* cfbFor(size_t keySize) {
    switch (keySize) {
        case 16: return EVP_aes_128_cfb128();
        case 24: return EVP_aes_192_cfb128();
        default: return EVP_aes_256_cfb128();
    }
}

// Plain CFB-128; OpenPGP's variants are built from it below.
Bytes cfb(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
          std::span<const std::uint8_t> data, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    EVP_CipherInit_ex(ctx.get(), cfbFor(key.size()), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    // CFB adds no padding, so the result is as long as the input; the extra block is only headroom
    // for OpenSSL and is cut off by the resize below.
    Bytes out(data.size() + blockSize);
    int written = 0, tail = 0;
    EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail);
    out.resize(static_cast<size_t>(written + tail));
    return out;
}

// Random block with its last two bytes repeated: the "quick check" both packets start with.
Bytes prefix() {
    Bytes p(blockSize + 2);
    randomBytes(std::span(p).first(blockSize));
    // Bytes 14 and 15 are copied to 16 and 17. openProtected compares these pairs to notice a
    // wrong key early.
    p[blockSize] = p[blockSize - 2];
    p[blockSize + 1] = p[blockSize - 1];
    return p;
}

void append(Bytes& to, std::span<const std::uint8_t> bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

}  // namespace

// Empty input gives an empty list. One bad header or length fails the whole call, so a caller
// never gets part of a message.
Result<std::vector<Packet>> readPackets(std::span<const std::uint8_t> bytes) {
    std::vector<Packet> packets;
    size_t pos = 0;
    auto need = [&](size_t n) { return pos + n <= bytes.size(); };
    while (pos < bytes.size()) {
        std::uint8_t header = bytes[pos++];
        if (!(header & 0x80)) return fail("packets: not a packet header");
        Packet packet;
        if (header & 0x40) {  // new format, possibly in partial chunks
            packet.tag = header & 0x3f;
            for (;;) {
                if (!need(1)) return fail("packets: cut short");
                std::uint8_t first = bytes[pos++];
                size_t length = 0;
                bool partial = false;
                if (first < 192) {
                    length = first;
                } else if (first < 224) {
                    if (!need(1)) return fail("packets: cut short");
                    // Two octets cover lengths from 192 up: 193 followed by 10 gives (1 << 8) + 10
                    // + 192 = 458.
                    length = (size_t(first - 192) << 8) + bytes[pos++] + 192;
                } else if (first == 255) {
                    if (!need(4)) return fail("packets: cut short");
                    length = size_t(bytes[pos]) << 24 | size_t(bytes[pos + 1]) << 16 |
                             size_t(bytes[pos + 2]) << 8 | bytes[pos + 3];
                    pos += 4;
                } else {
                    // First octets 224 to 254 announce a chunk whose size is a power of two, with
                    // another length after it: 233 & 0x1f is 9, so 512 bytes. The loop goes on
                    // until a length that is not partial.
                    length = size_t(1) << (first & 0x1f);
                    partial = true;
                }
                if (!need(length)) return fail("packets: cut short");
                append(packet.body, bytes.subspan(pos, length));
                pos += length;
                if (!partial) break;
            }
        } else {  // old format
            // Header 0x99, for example, holds tag 6 in its middle four bits and length type 1 in
            // the lowest two, so two length octets follow.
            packet.tag = (header >> 2) & 0x0f;
            int lengthType = header & 3;
            size_t length = 0;
            if (lengthType == 3) {
                // Type 3 carries no length: the packet takes all that is left and is therefore the
                // last.
                length = bytes.size() - pos;
            } else {
                size_t octets = size_t(1) << lengthType;
                if (!need(octets)) return fail("packets: cut short");
                for (size_t i = 0; i < octets; ++i) length = length << 8 | bytes[pos++];
            }
            if (!need(length)) return fail("packets: cut short");
            append(packet.body, bytes.subspan(pos, length));
            pos += length;
        }
        packets.push_back(std::move(packet));
    }
    return packets;
}

Bytes writePackets(const std::vector<Packet>& packets) {
    Bytes out;
    for (const auto& packet : packets) {
        size_t n = packet.body.size();
        // Writes the new format whatever the packet was read from, so tag and body survive but the
        // original framing does not. Tag 18 gives 0xD2, and a body of 300 bytes the length FF 00
        // 00 01 2C.
        out.push_back(static_cast<std::uint8_t>(0xC0 | packet.tag));
        out.push_back(0xFF);  // a five-octet length is valid for any size
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
        append(out, packet.body);
    }
    return out;
}

Result<Bytes> parseSessionKey(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return fail("session key: no algorithm");
    std::string_view algorithm = text.substr(0, colon);
    // The number is only checked here and not returned; cfbFor goes by the length of the key.
    if (algorithm != "7" && algorithm != "8" && algorithm != "9") {
        return fail("session key: not AES: " + std::string(algorithm));
    }
    return hexDecode(text.substr(colon + 1));
}

Result<std::vector<Packet>> openProtected(std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> body) {
    if (body.empty() || body[0] != 1) return fail("seipd: not version 1");
    const Bytes zero(blockSize, 0);
    Bytes plain = cfb(key, zero, body.subspan(1), false);
    // The least possible is 16 + 2 + 22 = 40 bytes: prefix, no packets, and an MDC packet of 2
    // header and 20 digest bytes. This also keeps the index arithmetic below from wrapping.
    if (plain.size() < blockSize + 2 + 22) return fail("seipd: too short");
    // A wrong key can pass this by chance, once in 65536 tries; the digest below settles it.
    if (plain[blockSize - 2] != plain[blockSize] || plain[blockSize - 1] != plain[blockSize + 1]) {
        return fail("seipd: wrong session key");
    }
    size_t mdcAt = plain.size() - 22;
    if (plain[mdcAt] != 0xD3 || plain[mdcAt + 1] != 0x14) return fail("seipd: no MDC packet");
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    // The hash covers the prefix, the packets and the two MDC header bytes, so sealProtected has
    // to append that header before it hashes.
    SHA1(plain.data(), mdcAt + 2, digest);
    if (!std::equal(digest, digest + SHA_DIGEST_LENGTH, plain.begin() + static_cast<long>(mdcAt + 2))) {
        return fail("seipd: MDC does not match");
    }
    return readPackets(std::span(plain).subspan(blockSize + 2, mdcAt - blockSize - 2));
}

Packet sealProtected(std::span<const std::uint8_t> key, const std::vector<Packet>& inner) {
    Bytes plain = prefix();
    append(plain, writePackets(inner));
    plain.push_back(0xD3);
    plain.push_back(0x14);
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(plain.data(), plain.size(), digest);
    plain.insert(plain.end(), digest, digest + SHA_DIGEST_LENGTH);
    const Bytes zero(blockSize, 0);
    Packet packet{integrityProtected, {1}};
    append(packet.body, cfb(key, zero, plain, true));
    return packet;
}

Packet sealUnprotected(std::span<const std::uint8_t> key, const std::vector<Packet>& inner) {
    // OpenPGP CFB with the resynchronisation step: the prefix is encrypted from a zero IV,
    // then the data from the prefix's last block-size bytes of ciphertext.
    const Bytes zero(blockSize, 0);
    Bytes head = cfb(key, zero, prefix(), true);
    // head has 18 bytes, so the IV is its bytes 2 to 17.
    Bytes data = cfb(key, std::span(head).subspan(2, blockSize), writePackets(inner), true);
    Packet packet{symmetricallyEncrypted, head};
    append(packet.body, data);
    return packet;
}

}  // namespace velkin::testsupport::pgp
