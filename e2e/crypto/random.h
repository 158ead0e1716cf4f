// Random bytes for keys and ids, from the kernel's source (see platform/id.h: a refusing
// kernel stops the process rather than let a key come from anything weaker).
#pragma once
#include <cstddef>
#include <cstdint>

#include "e2e/crypto/hash.h"
#include "platform/id.h"

namespace velkin::crypto {

inline Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    velkin::randomBytes(out);
    return out;
}

template <std::size_t N>
Fixed<N> randomFixed() {
    Fixed<N> out{};
    velkin::randomBytes(out);
    return out;
}

}  // namespace velkin::crypto
