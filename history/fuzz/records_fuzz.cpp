// Fuzzes the reading of a conversation record file: arbitrary bytes are cut into frames the
// way the history reader does, each frame's payload is decoded as a record and applied to the
// conversation, and the messages are ordered and their repeats dropped. The frames must lie
// inside the data, in order, up to where reading stopped. Any crash, leak, sanitizer report or
// broken frame is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "history/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const velkin::FrameScan scan = velkin::scanFrames(input);
    if (scan.end > input.size()) __builtin_trap();
    std::size_t at = 0;
    velkin::Conversation conv;
    for (const auto& frame : scan.frames) {
        if (frame.offset != at + velkin::frameHeaderSize || frame.size == 0 || frame.size > velkin::maxRecordSize ||
            frame.offset + frame.size > scan.end)
            __builtin_trap();
        at = frame.offset + frame.size;
        auto record = velkin::decodeRecord(input.substr(frame.offset, frame.size));
        if (record) velkin::applyRecord(conv, std::move(*record));
    }
    if (at != scan.end) __builtin_trap();
    // The whole input as one record too: most generated inputs are not framed.
    if (auto record = velkin::decodeRecord(input)) velkin::applyRecord(conv, std::move(*record));
    const auto order = velkin::timeOrder(conv.msgs);
    if (order.size() != conv.msgs.size()) __builtin_trap();
    (void)velkin::dropRepeats(conv.msgs, order);
    return 0;
}
