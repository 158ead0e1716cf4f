// g++ has no -fsanitize=fuzzer. It does have -fsanitize-coverage=trace-pc, which calls
// __sanitizer_cov_trace_pc on every edge; this turns those calls into hits on an 8-bit counter
// table that libFuzzer (clang's runtime, linked with its own stub of this function weakened)
// reads as coverage. Collisions in the table only make the fuzzer a little less sharp.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);

namespace {

constexpr std::size_t kSlots = 1 << 16;
alignas(64) uint8_t counters[kSlots];
uintptr_t pcTable[2 * kSlots];  // pairs of (pc, flags); the "pc" is the slot number

struct Register {
    Register() {
        for (std::size_t i = 0; i < kSlots; ++i) pcTable[2 * i] = i + 1;
        __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
        __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kSlots);
    }
} registerTable;

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    ++counters[(pc ^ (pc >> 15)) & (kSlots - 1)];
}
