/*
 * Draws random bytes from the kernel, shapes them into numbers and identifiers, and checks the
 * text form of UUIDs. randomBelow and uuidV4 go to randomBytes on each use, while newID serves
 * from a pool it refills through the same function. That pool is the only state kept between
 * calls, and being per thread it needs no lock.
 */
#include "platform/id.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/encoding.h"
#include "platform/log.h"

namespace velkin {

void randomBytes(std::span<std::uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver less than asked, so each round continues behind the bytes already
        // filled.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            logf("random: getrandom failed (errno {})", errno);
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
}

std::size_t randomBelow(std::size_t bound) {
    return byteBelow(bound, [] {
        std::uint8_t b = 0;
        randomBytes({&b, 1});
        return b;
    });
}

std::string newID() {
    // The same kernel randomness, drawn 512 bytes at a time per thread instead of one system
    // call per identifier (every message takes one or two).
    thread_local std::array<std::uint8_t, 512> pool;
    // Starts as "all used", so a thread's first call fills the pool.
    thread_local std::size_t used = pool.size();
    constexpr std::size_t size = 8;
    // One fill serves 512 / 8 = 64 identifiers: at 504 the last eight bytes still fit, at 512 a
    // refill is due.
    if (used + size > pool.size()) {
        randomBytes(pool);
        used = 0;
    }
    const std::span<const std::uint8_t> bytes(pool.data() + used, size);
    std::string id = hexEncode(bytes);
    std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), size, std::uint8_t(0));  // handed out once
    used += size;
    return id;
}

std::string uuidV4() {
    std::uint8_t b[16];
    randomBytes(b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string hex = hexEncode(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

bool isUUIDText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) return false;
    }
    return true;
}

}  // namespace velkin
