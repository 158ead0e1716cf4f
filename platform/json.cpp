/*
 * Builds JSON text by appending to out_, while stack_ holds a frame for each container still open.
 * Values pass through beforeValue, which writes the comma and line break of an array element or
 * uses up the key of an object member. Strings and keys are escaped in one pass that copies
 * unchanged stretches whole. Ready-made JSON is checked with Boost first, then walked as text and
 * fed back through the same container calls. Calls must nest: a key before each object member, an
 * end for each begin.
 */
#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json/parse.hpp>

#include "platform/utf8.h"

namespace velkin {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Bytes that go out unchanged inside a string: printable ASCII except the quote, the
// backslash and the three characters browsers could read as markup.
constexpr std::array<bool, 128> safeSet = [] {
    // Starts all false, so control characters stay out without being named. 0x7f is in the set,
    // and safeEight lets it through as well.
    std::array<bool, 128> safe{};
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    for (char c : {'"', '\\', '<', '>', '&'}) safe[static_cast<unsigned char>(c)] = false;
    return safe;
}();

// Whether eight bytes all go out unchanged (see safeSet), tested at once: long texts of keys,
// Base64 and plain words are mostly such runs.
bool safeEight(const char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (w & highs) return false;                     // a byte of a longer character
    if ((w - ones * 0x20) & ~w & highs) return false;  // a control character
    // XOR with c in each byte turns a match into a zero byte, and taking 1 from zero sets the top
    // bit. For '<' (0x3c) a byte 0x3c becomes 0x00, then 0xff. A borrow can spill into the next
    // byte, but only after a real match, so the answer stays right.
    for (const unsigned char c : {'"', '\\', '<', '>', '&'}) {
        const std::uint64_t x = w ^ (ones * c);
        if ((x - ones) & ~x & highs) return false;
    }
    return true;
}

// Float stays the caller's own type so that to_chars finds the shortest digits for that precision:
// 0.1f prints as 0.1, while widened to double it would print as 0.10000000149011612.
template <class Float>
void appendFloat(std::string& out, Float v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    // Go: shortest digits that read back the same; plain decimal between 1e-6 and 1e21,
    // otherwise an exponent with at least two digits ("1e+21", "1e-07" -> "1e-7").
    Float abs = std::fabs(v);
    auto format = std::chars_format::fixed;
    if (abs != 0 && (abs < Float(1e-6) || abs >= Float(1e21))) format = std::chars_format::scientific;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format);
    std::size_t n = static_cast<std::size_t>(end - buf);
    // Only a negative exponent can carry a padding zero here, since positive ones start at 21. For
    // 1e-07 n is 5: the 7 moves over the 0 and n drops to 4. In 1e-10 that place holds a 1, so
    // nothing changes.
    if (format == std::chars_format::scientific && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' &&
        buf[n - 2] == '0') {
        buf[n - 2] = buf[n - 1];
        --n;
    }
    out.append(buf, n);
}

void skipSpace(std::string_view& in) {
    std::size_t i = 0;
    while (i < in.size() && (in[i] == ' ' || in[i] == '\t' || in[i] == '\n' || in[i] == '\r')) ++i;
    in.remove_prefix(i);
}

// The string token at the front of in (quotes included); the text was validated before.
std::string_view takeString(std::string_view& in) {
    // Steps over a backslash together with the character after it, so an escaped quote does not
    // end the token. For "a\"b" i goes 1, 2, 4, 5 and stops on the last quote.
    std::size_t i = 1;
    while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
    std::string_view token = in.substr(0, i + 1);
    in.remove_prefix(token.size());
    return token;
}

bool isValidJson(std::string_view text) {
    // The parsed value is thrown away: raw copies from the text to keep number spelling and member
    // order. The depth limit stays at Boost's default, which also bounds the recursion in
    // rawValue.
    boost::system::error_code ec;
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;  // bad bytes are repaired on the way out
    boost::json::parse(text, ec, {}, options);
    return !ec;
}

}  // namespace

JsonWriter JsonWriter::indented(std::string_view unit) {
    JsonWriter w;
    w.indentUnit_ = unit;
    return w;
}

void JsonWriter::newline(std::size_t depth) {
    // An empty unit means the compact layout. Otherwise depth counts the containers around what
    // follows; 0 gives just the line feed before the outermost closing bracket.
    if (indentUnit_.empty()) return;
    out_.push_back('\n');
    for (std::size_t i = 0; i < depth; ++i) out_.append(indentUnit_);
}

// Settles what must stand in front of a value. In an object the comma and line break went out with
// the key, so the value just clears afterKey; in an array they are written here. The asserts
// vanish under NDEBUG, leaving the order of calls to the caller.
void JsonWriter::beforeValue() {
    if (stack_.empty()) {
        assert(out_.empty() && "a JSON text holds one value");
        return;
    }
    Frame& f = stack_.back();
    if (f.isObject) {
        assert(f.afterKey && "an object member needs its key first");
        f.afterKey = false;
        return;
    }
    if (f.count++ > 0) out_.push_back(',');
    newline(stack_.size());
}

JsonWriter& JsonWriter::null() {
    beforeValue();
    out_.append("null");
    return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
    beforeValue();
    out_.append(v ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::number(std::int64_t v) {
    beforeValue();
    // The longest case, -9223372036854775808, takes 20 characters, so ec needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
    return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t v) {
    beforeValue();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
    return *this;
}

JsonWriter& JsonWriter::number(double v) {
    beforeValue();
    appendFloat(out_, v);
    return *this;
}

JsonWriter& JsonWriter::number(float v) {
    beforeValue();
    appendFloat(out_, v);
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
    beforeValue();
    writeEscaped(v);
    return *this;
}

JsonWriter& JsonWriter::time(const Time& v) {
    beforeValue();
    out_.push_back('"');
    out_.append(v.rfc3339Nano());
    out_.push_back('"');
    return *this;
}

JsonWriter& JsonWriter::bytes(std::span<const std::uint8_t> v) {
    beforeValue();
    out_.push_back('"');
    out_.append(base64Encode(v));
    out_.push_back('"');
    return *this;
}

void JsonWriter::writeEscaped(std::string_view s) {
    out_.push_back('"');
    std::size_t start = 0;  // first byte not yet copied
    for (std::size_t i = 0; i < s.size();) {
        while (i + 8 <= s.size() && safeEight(s.data() + i)) i += 8;
        if (i == s.size()) break;
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (safeSet[b]) {
                ++i;
                continue;
            }
            out_.append(s.substr(start, i - start));
            switch (b) {
            case '"': out_.append("\\\""); break;
            case '\\': out_.append("\\\\"); break;
            case '\n': out_.append("\\n"); break;
            case '\r': out_.append("\\r"); break;
            case '\t': out_.append("\\t"); break;
            case '\b': out_.append("\\b"); break;
            case '\f': out_.append("\\f"); break;
            default:
                out_.append("\\u00");
                out_.push_back(hexDigits[b >> 4]);
                out_.push_back(hexDigits[b & 15]);
            }
            start = ++i;
            continue;
        }
        Rune r = decodeRune(s, i);
        // Size 1 tells an undecodable byte from a real U+FFFD in the text, which takes three bytes
        // and is copied unchanged.
        if (r.size == 1 && r.value == replacementChar) {
            out_.append(s.substr(start, i - start));
            out_.append("\\ufffd");
            start = ++i;
            continue;
        }
        if (r.value == 0x2028 || r.value == 0x2029) {
            // Valid JSON but not valid JavaScript source before ES2019.
            out_.append(s.substr(start, i - start));
            out_.append(r.value == 0x2028 ? "\\u2028" : "\\u2029");
            i += r.size;
            start = i;
            continue;
        }
        i += r.size;
    }
    out_.append(s.substr(start));
    out_.push_back('"');
}

JsonWriter& JsonWriter::beginObject() {
    // Must run before the push, because it works on the parent's frame.
    beforeValue();
    out_.push_back('{');
    stack_.push_back({true});
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    assert(!stack_.empty() && stack_.back().isObject && !stack_.back().afterKey);
    // Read before the pop drops the frame. After it stack_.size() is the parent's depth, so the
    // brace lines up with the line that opened the object; an empty object stays {}.
    std::size_t count = stack_.back().count;
    stack_.pop_back();
    if (count > 0) newline(stack_.size());
    out_.push_back('}');
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    beforeValue();
    out_.push_back('[');
    stack_.push_back({false});
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    assert(!stack_.empty() && !stack_.back().isObject);
    std::size_t count = stack_.back().count;
    stack_.pop_back();
    if (count > 0) newline(stack_.size());
    out_.push_back(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
    assert(!stack_.empty() && stack_.back().isObject && !stack_.back().afterKey);
    Frame& f = stack_.back();
    if (f.count++ > 0) out_.push_back(',');
    newline(stack_.size());
    writeEscaped(k);
    out_.append(indentUnit_.empty() ? ":" : ": ");
    f.afterKey = true;
    return *this;
}

// Does the work of key for a token from raw text, whose escapes are already in place; writeEscaped
// would double its backslashes.
void JsonWriter::rawKey(std::string_view token) {
    Frame& f = stack_.back();
    if (f.count++ > 0) out_.push_back(',');
    newline(stack_.size());
    writeRawString(token);
    out_.append(indentUnit_.empty() ? ":" : ": ");
    f.afterKey = true;
}

void JsonWriter::writeRawString(std::string_view token) {
    // The token keeps its own escapes; only what the output rules add is changed, as Go's
    // compaction of embedded JSON does.
    std::string_view body = token.substr(1, token.size() - 2);
    std::size_t start = 0;
    out_.push_back('"');
    for (std::size_t i = 0; i < body.size();) {
        unsigned char b = static_cast<unsigned char>(body[i]);
        if (b == '\\') {
            i += 2;
            continue;
        }
        if (b == '<' || b == '>' || b == '&' || b < 0x20) {
            out_.append(body.substr(start, i - start));
            out_.append("\\u00");
            out_.push_back(hexDigits[b >> 4]);
            out_.push_back(hexDigits[b & 15]);
            start = ++i;
            continue;
        }
        if (b < 0x80) {
            ++i;
            continue;
        }
        Rune r = decodeRune(body, i);
        if ((r.size == 1 && r.value == replacementChar) || r.value == 0x2028 || r.value == 0x2029) {
            out_.append(body.substr(start, i - start));
            out_.append(r.size == 1 ? "\\ufffd" : r.value == 0x2028 ? "\\u2028" : "\\u2029");
            i += r.size;
            start = i;
            continue;
        }
        i += r.size;
    }
    out_.append(body.substr(start));
    out_.push_back('"');
}

// Consumes one value from the front of in, calling itself for members and elements. The source's
// spaces, commas and colons are dropped and the writer puts in its own: { "a" : [1, 2] } becomes
// {"a":[1,2]} when compact. It uses front() without testing for the end, so in must hold text that
// isValidJson accepted.
void JsonWriter::rawValue(std::string_view& in) {
    skipSpace(in);
    char c = in.front();
    if (c == '{') {
        in.remove_prefix(1);
        beginObject();
        skipSpace(in);
        if (in.front() == '}') {
            in.remove_prefix(1);
            endObject();
            return;
        }
        while (true) {
            skipSpace(in);
            rawKey(takeString(in));
            skipSpace(in);
            in.remove_prefix(1);  // ':'
            rawValue(in);
            skipSpace(in);
            char next = in.front();
            in.remove_prefix(1);
            if (next == '}') break;
        }
        endObject();
    } else if (c == '[') {
        in.remove_prefix(1);
        beginArray();
        skipSpace(in);
        if (in.front() == ']') {
            in.remove_prefix(1);
            endArray();
            return;
        }
        while (true) {
            rawValue(in);
            skipSpace(in);
            char next = in.front();
            in.remove_prefix(1);
            if (next == ']') break;
        }
        endArray();
    } else if (c == '"') {
        beforeValue();
        writeRawString(takeString(in));
    } else {
        // A number, true, false or null, copied as spelled: 1.50 stays 1.50.
        std::size_t n = 0;
        while (n < in.size() && in[n] != ',' && in[n] != ']' && in[n] != '}' && in[n] != ' ' &&
               in[n] != '\t' && in[n] != '\n' && in[n] != '\r') {
            ++n;
        }
        beforeValue();
        out_.append(in.substr(0, n));
        in.remove_prefix(n);
    }
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    // Checked before anything is written, so a bad text leaves a whole null and not half a value.
    if (!isValidJson(json)) return null();
    rawValue(json);
    return *this;
}

JsonWriter& JsonWriter::any(const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::null: return null();
    case boost::json::kind::bool_: return boolean(v.get_bool());
    case boost::json::kind::int64: return number(v.get_int64());
    case boost::json::kind::uint64: return number(v.get_uint64());
    case boost::json::kind::double_: return number(v.get_double());
    case boost::json::kind::string: return string(std::string_view(v.get_string()));
    case boost::json::kind::array:
        beginArray();
        for (const auto& item : v.get_array()) any(item);
        return endArray();
    case boost::json::kind::object: {
        // Sorting pointers avoids copying the members. Keys compare as bytes, so "B" comes before
        // "a".
        std::vector<const boost::json::key_value_pair*> members;
        for (const auto& m : v.get_object()) members.push_back(&m);
        std::stable_sort(members.begin(), members.end(),
                         [](auto* a, auto* b) { return a->key() < b->key(); });
        beginObject();
        for (const auto* m : members) {
            key(m->key());
            any(m->value());
        }
        return endObject();
    }
    }
    return *this;
}

std::string jsonQuote(std::string_view s) {
    JsonWriter w;
    w.string(s);
    return w.take();
}

}  // namespace velkin
