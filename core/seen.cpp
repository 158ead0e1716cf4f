/*
 * Keeps one timestamp on disk as a small JSON object. Reading turns a file that can't be read or
 * decoded into the zero time, so callers have no error to handle, while writing hands its result
 * back.
 */
#include "core/seen.h"

#include "platform/files.h"
#include "platform/json.h"
#include "platform/json_read.h"

namespace velkin {

namespace {

struct AppState {
    Time LastSeen;
};

Result<void> fromJson(const JsonObjectReader& in, AppState& s) { return in.fields(jsonField("lastSeen", s.LastSeen)); }

}  // namespace

Time readLastSeen(const std::filesystem::path& file) {
    auto text = readFile(file, 64 * 1024);
    if (!text) return {};
    AppState state;
    if (!decodeJson(*text, state)) return {};
    return state.LastSeen;
}

Result<void> writeLastSeen(const std::filesystem::path& file, const Time& t) {
    JsonWriter w;
    w.object([&] { w.member("lastSeen", t); });
    return writeFile(file, w.text());
}

}  // namespace velkin
