// Fuzzes the reader of outside JSON: arbitrary bytes go through parseJson and then readJson
// into a record that has every kind of field a request body can have (texts, numbers of each
// width, bools, times, bytes, raw values, optionals, lists, maps, nested records). Any crash,
// leak or sanitizer report is a finding; so is a text that decodes but did not parse.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_read.h"

namespace velkin {
namespace {

struct Inner {
    std::string name;
    std::int64_t count = 0;
    std::optional<bool> on;
};

Result<void> fromJson(const JsonObjectReader& in, Inner& r) {
    return in.fields(jsonField("name", r.name), jsonField("count", r.count), jsonField("on", r.on));
}

struct Body {
    std::string text;
    int small = 0;
    std::uint32_t unsignedNumber = 0;
    std::int64_t wide = 0;
    double real = 0;
    bool flag = false;
    Time time;
    std::optional<std::string> maybe;
    std::vector<std::string> list;
    std::vector<Inner> records;
    std::map<std::string, std::string> map;
    std::map<std::string, Inner> recordMap;
    std::optional<Inner> nested;
    std::vector<std::vector<int>> grid;
    Bytes bytes;
    float small32 = 0;
    boost::json::value raw;
};

Result<void> fromJson(const JsonObjectReader& in, Body& r) {
    return in.fields(jsonField("text", r.text), jsonField("small", r.small), jsonField("unsigned", r.unsignedNumber),
                     jsonField("wide", r.wide), jsonField("real", r.real), jsonField("flag", r.flag),
                     jsonField("time", r.time), jsonField("maybe", r.maybe), jsonField("list", r.list),
                     jsonField("records", r.records), jsonField("map", r.map), jsonField("recordMap", r.recordMap),
                     jsonField("nested", r.nested), jsonField("grid", r.grid), jsonField("bytes", r.bytes),
                     jsonField("float", r.small32), jsonField("raw", r.raw));
}

}  // namespace
}  // namespace velkin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    velkin::Body body;
    auto decoded = velkin::decodeJson(input, body);
    if (decoded && !velkin::parseJson(input)) __builtin_trap();
    std::vector<std::string> list;
    (void)velkin::decodeJson(input, list);
    std::map<std::string, std::int64_t> numbers;
    (void)velkin::decodeJson(input, numbers);
    return 0;
}
