// RNP behind owning handles. Each operation of this package makes its own Context, loads
// exactly the keys it works with and drops it at the end: RNP contexts are not thread-safe,
// and a fresh one is the key ring the operation names, nothing more.
#pragma once
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "e2e/ox/ox.h"
#include "platform/encoding.h"
#include "platform/result.h"

namespace velkin::ox::detail {

template <auto destroy>
struct Destroy {
    template <class T>
    void operator()(T* handle) const {
        destroy(handle);
    }
};

using KeyHandle = std::unique_ptr<rnp_key_handle_st, Destroy<rnp_key_handle_destroy>>;
using UidHandle = std::unique_ptr<rnp_uid_handle_st, Destroy<rnp_uid_handle_destroy>>;
using Input = std::unique_ptr<rnp_input_st, Destroy<rnp_input_destroy>>;
using Output = std::unique_ptr<rnp_output_st, Destroy<rnp_output_destroy>>;
using GenerateOp = std::unique_ptr<rnp_op_generate_st, Destroy<rnp_op_generate_destroy>>;
using EncryptOp = std::unique_ptr<rnp_op_encrypt_st, Destroy<rnp_op_encrypt_destroy>>;
using VerifyOp = std::unique_ptr<rnp_op_verify_st, Destroy<rnp_op_verify_destroy>>;
using Iterator =
    std::unique_ptr<rnp_identifier_iterator_st, Destroy<rnp_identifier_iterator_destroy>>;
using Buffer = std::unique_ptr<void, Destroy<rnp_buffer_destroy>>;

// "openpgp: bad format": RNP's own text for a result code, in the engine's lower case.
Error rnpError(rnp_result_t result);

// Takes over a string RNP allocated; null gives "".
std::string takeString(char* text);

// Reads from memory that must outlive the input.
[[nodiscard]] Result<Input> inputFrom(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<Output> memoryOutput();
// A copy of what a memory output holds.
[[nodiscard]] Result<Bytes> outputBytes(rnp_output_t output);

class Context {
public:
    [[nodiscard]] static Result<Context> create();
    // Loads the public parts of the key, and its secret parts when it has them and withSecret
    // is set.
    enum class Secret { no, yes };
    [[nodiscard]] Result<void> load(const Key& key, Secret withSecret);
    // The key (primary or subkey) with this fingerprint; notFound when the ring lacks it.
    [[nodiscard]] Result<KeyHandle> locate(std::string_view fingerprint);
    // Evaluates validity and expiry as at this Unix time instead of now.
    [[nodiscard]] Result<void> setTime(std::int64_t unixSeconds);

    rnp_ffi_t get() const { return ffi_.get(); }

private:
    using Ffi = std::unique_ptr<rnp_ffi_st, Destroy<rnp_ffi_destroy>>;
    explicit Context(Ffi ffi) : ffi_(std::move(ffi)) {}
    Ffi ffi_;
};

// The Key for a primary key held in a context: its binary forms, fingerprints and user ids.
[[nodiscard]] Result<Key> describeKey(rnp_key_handle_t primary);

}  // namespace velkin::ox::detail
