// JSON field helpers for the encryption state records: byte strings as Base64, keys of a fixed
// size checked on reading so a damaged state file is refused instead of failing mid-message.
#pragma once
#include <algorithm>
#include <optional>
#include <string_view>

#include "e2e/crypto/hash.h"
#include "platform/encoding.h"
#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/result.h"

namespace velkin::crypto {

// The same wording as the platform reader's own field errors.
inline std::unexpected<Error> fieldFail(const JsonObjectReader& in, std::string_view name, std::string_view what) {
    return failf("json: field {}: {}", jsonQuote(in.childPath(name)), what);
}

inline void putBytes(JsonWriter& w, std::string_view key, ByteView bytes) {
    w.key(key);
    w.bytes(bytes);
}

template <std::size_t N>
void putOptional(JsonWriter& w, std::string_view key, const std::optional<Fixed<N>>& v) {
    if (v) putBytes(w, key, *v);
}

// A byte field of exactly N bytes; absent or null counts as empty and is refused.
template <std::size_t N>
[[nodiscard]] Result<void> readFixed(const JsonObjectReader& in, std::string_view name, Fixed<N>& out) {
    Bytes b;
    if (auto ok = in.read(name, b); !ok) return ok;
    if (b.size() != N) return fieldFail(in, name, fmt::format("must be {} bytes", N));
    std::copy(b.begin(), b.end(), out.begin());
    return {};
}

template <std::size_t N>
[[nodiscard]] Result<void> readOptional(const JsonObjectReader& in, std::string_view name, std::optional<Fixed<N>>& out) {
    Bytes b;
    if (auto ok = in.read(name, b); !ok) return ok;
    if (b.empty()) {
        out.reset();
        return {};
    }
    if (b.size() != N) return fieldFail(in, name, fmt::format("must be {} bytes", N));
    out.emplace();
    std::copy(b.begin(), b.end(), out->begin());
    return {};
}

// Runs the reads in order and stops at the first failure.
template <class... Reads>
[[nodiscard]] Result<void> all(Reads&&... reads) {
    Result<void> result;
    ((result = reads(), result.has_value()) && ...);
    return result;
}

}  // namespace velkin::crypto
