// Fuzzes the CSV reader behind the bulk import and the people directory: arbitrary bytes are
// read whole (readCsv) and record by record (CsvReader), with and without trimming; the two
// ways must agree. Any crash, leak, sanitizer report or disagreement is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/csv.h"

namespace {

void readBothWays(std::string_view input, velkin::LeadingSpace leading) {
    auto whole = velkin::readCsv(input, leading);
    velkin::CsvReader reader(input, leading);
    std::vector<velkin::CsvRecord> records;
    for (;;) {
        auto next = reader.next();
        if (!next) {
            if (whole || whole.error().message() != next.error().message()) __builtin_trap();
            return;
        }
        if (!*next) break;
        records.push_back(std::move(**next));
    }
    if (!whole || *whole != records) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    readBothWays(input, velkin::LeadingSpace::keep);
    readBothWays(input, velkin::LeadingSpace::trim);
    return 0;
}
