/*
 * Turns JSON text into a boost::json::value and copies such values into typed fields. parseJson
 * mends lone surrogates, then runs Boost's parser over Handler, which builds the value on a stack.
 * JsonObjectReader matches the members of one object to fields by name and extends a path such as
 * a.b on the way down. The read functions check the kind, and the range where it matters, before
 * they write, and errors name the path.
 */
#include "platform/json_read.h"

#include <charconv>
#include <cmath>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

#include "platform/json.h"
#include "platform/utf8.h"

namespace velkin {
namespace {

namespace bj = boost::json;

// Boost's own handler, except that doubles are read again from their text with from_chars:
// Boost 1.81's fast conversion is off by one unit in the last place for about a fifth of all
// doubles, and a value read and written back must not drift.
struct Handler {
    static constexpr std::size_t max_object_size = bj::object::max_size();
    static constexpr std::size_t max_array_size = bj::array::max_size();
    static constexpr std::size_t max_key_size = bj::string::max_size();
    static constexpr std::size_t max_string_size = bj::string::max_size();

    bj::value_stack st;
    // Text of the number being read, gathered over calls; each finished number clears it for the
    // next.
    std::string number;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) { return true; }
    bool on_object_end(std::size_t n, bj::error_code&) {
        st.push_object(n);
        return true;
    }
    bool on_array_begin(bj::error_code&) { return true; }
    bool on_array_end(std::size_t n, bj::error_code&) {
        st.push_array(n);
        return true;
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(bj::string_view s, bj::error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
        number.clear();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
        number.clear();
        st.push_uint64(u);
        return true;
    }
    // s may be just the last piece, so it joins what on_number_part kept. The new reading counts
    // only if from_chars used up the whole text.
    bool on_double(double d, bj::string_view s, bj::error_code&) {
        number.append(s.data(), s.size());
        double exact = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
        // Out of range: Boost's value (an infinity or zero) stands, and readers refuse it.
        if (ec == std::errc() && end == number.data() + number.size()) d = exact;
        number.clear();
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(bj::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The UTF-16 unit of a "\uXXXX" escape at pos, or -1.
int escapeUnit(std::string_view text, std::size_t pos) {
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        int h = hexValue(text[i]);
        if (h < 0) return -1;
        unit = unit << 4 | h;
    }
    return unit;
}

// Browsers send lone surrogates as "\ud800"; Go reads them as U+FFFD while Boost refuses the
// whole text. Rewrite them (same length) so such a text still reads.
std::string_view mendLoneSurrogates(std::string_view text, std::string& storage) {
    if (text.find("\\u") == std::string_view::npos) return text;
    std::string* out = nullptr;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') continue;
        int unit = escapeUnit(text, i);
        if (unit < 0) {
            ++i;  // another escape, such as "\\": skip its second character
            continue;
        }
        bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high) {
            int next = escapeUnit(text, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                i += 11;
                continue;
            }
        }
        if (high || low) {
            if (out == nullptr) {
                storage.assign(text);
                out = &storage;
            }
            // Six characters for six, so i and the offsets in parse errors still fit the input.
            out->replace(i, 6, "\\ufffd");
        }
        i += 5;
    }
    return out != nullptr ? std::string_view(*out) : text;
}

std::string describeChar(std::string_view text, std::size_t pos) {
    // pos must lie inside the text. Between single quotes the apostrophe needs a backslash and the
    // double quote does not, so both are handled before quote.
    char c = text[pos];
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string q = quote(std::string_view(&c, 1));
    return "'" + q.substr(1, q.size() - 2) + "'";
}

bool allBlank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<boost::json::value> parseJson(std::string_view input) {
    if (allBlank(input)) return fail("EOF");
    std::string storage;
    std::string_view text = mendLoneSurrogates(input, storage);

    bj::parse_options options;
    options.allow_invalid_utf8 = true;  // repaired when strings are read
    options.max_depth = 10000;
    bj::basic_parser<Handler> parser(options);
    parser.handler().st.reset();
    bj::error_code ec;
    // true says more may come, so a number at the end of the text, as in 12, stays pending. The
    // call with false ends the input: it completes such a number or reports a text that breaks
    // off.
    std::size_t used = parser.write_some(true, text.data(), text.size(), ec);
    if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
    if (ec) {
        if (ec == bj::error::incomplete) return fail("unexpected EOF");
        if (ec == bj::error::too_deep) return fail("exceeded max depth");
        // Must come before the last return, as describeChar reads text[used].
        if (used >= text.size()) return fail("unexpected EOF");
        return failf("invalid character {} at offset {}", describeChar(text, used), used);
    }
    return parser.handler().st.release();
}

// The root has an empty path: b under a gives a.b, and b at the root just b.
std::string JsonObjectReader::childPath(std::string_view name) const {
    if (path_.empty()) return std::string(name);
    return path_ + "." + std::string(name);
}

// Does not stop at a match, so the last one wins: for id in {"id":1,"ID":2} it returns the 2, as
// an exact name has no priority here. No match gives null; a result points into object_.
const boost::json::value* JsonObjectReader::find(std::string_view name) const {
    const boost::json::value* found = nullptr;
    for (const auto& member : object_) {
        std::string_view key = member.key();
        if (key == name || equalFold(key, name)) found = &member.value();
    }
    return found;
}

// Loops over the members, not the list, so a field without a member is not touched. When two
// members fit one field, both are read into it in turn. The first error ends the loop, and fields
// read before it stay changed.
Result<void> JsonObjectReader::readFields(const JsonField* list, std::size_t count) const {
    for (const auto& member : object_) {
        std::string_view key = member.key();
        const JsonField* target = nullptr;
        // An exact name anywhere in the list beats one that differs in case, hence two passes:
        // with fields id and ID, a member ID goes to the second.
        for (std::size_t i = 0; i < count && target == nullptr; ++i) {
            if (list[i].name == key) target = &list[i];
        }
        for (std::size_t i = 0; i < count && target == nullptr; ++i) {
            if (equalFold(list[i].name, key)) target = &list[i];
        }
        if (target == nullptr) continue;  // unknown keys are ignored
        if (auto ok = target->read(member.value(), target->target, childPath(target->name)); !ok) return ok;
    }
    return {};
}

namespace json_read_detail {

const char* kindName(const boost::json::value& v) {
    switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "list";
    case bj::kind::object: return "object";
    }
    return "value";
}

namespace {
std::string where(const std::string& path) { return path.empty() ? "value" : "field " + quote(path); }
std::string numberText(const boost::json::value& v) {
    // Infinities and NaN give no text, since toJsonText would write null for them. The leading
    // space belongs to the result, so an empty one leaves no gap in the message.
    if (!v.is_number() || (v.is_double() && !std::isfinite(v.get_double()))) return "";
    return " " + toJsonText(v);
}
}  // namespace

// Reading 3.5 as an integer at path n gives: json: cannot unmarshal number 3.5 into field "n" of
// type integer.
std::unexpected<Error> typeError(const boost::json::value& v, std::string_view want, const std::string& path) {
    return failf("json: cannot unmarshal {}{} into {} of type {}", kindName(v), numberText(v), where(path), want);
}

std::unexpected<Error> rangeError(const boost::json::value& v, const std::string& path) {
    return failf("json: number{} is out of range for {}", numberText(v), where(path));
}

std::unexpected<Error> fieldError(Error cause, const std::string& path) {
    return failWrap(std::move(cause), "json: " + where(path));
}

std::string indexPath(const std::string& path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

std::string validText(std::string_view text) { return toValidUtf8(text); }

Result<void> readString(const boost::json::value& v, std::string& out, const std::string& path) {
    if (!v.is_string()) return typeError(v, "string", path);
    out = toValidUtf8(std::string_view(v.get_string()));
    return {};
}

Result<void> readDouble(const boost::json::value& v, double& out, const std::string& path) {
    switch (v.kind()) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case bj::kind::int64: out = static_cast<double>(v.get_int64()); return {};
    case bj::kind::uint64: out = static_cast<double>(v.get_uint64()); return {};
    case bj::kind::double_:
        if (!std::isfinite(v.get_double())) return rangeError(v, path);
        out = v.get_double();
        return {};
    default: return typeError(v, "number", path);
    }
}

Result<void> readInt64(const boost::json::value& v, std::int64_t& out, const std::string& path) {
    switch (v.kind()) {
    case bj::kind::int64: out = v.get_int64(); return {};
    // The parser makes a uint64 only for values above the int64 range, such as
    // 9223372036854775808.
    case bj::kind::uint64: return rangeError(v, path);
    // A fraction or exponent makes a double, so 3.0 and 1e2 are refused although their values are
    // whole.
    case bj::kind::double_: return typeError(v, "integer", path);
    default: return typeError(v, "integer", path);
    }
}

Result<void> readUint64(const boost::json::value& v, std::uint64_t& out, const std::string& path) {
    switch (v.kind()) {
    case bj::kind::int64:
        // Parsed values up to 9223372036854775807 arrive as int64, so both kinds are accepted and
        // only the sign needs a test.
        if (v.get_int64() < 0) return rangeError(v, path);
        out = static_cast<std::uint64_t>(v.get_int64());
        return {};
    case bj::kind::uint64: out = v.get_uint64(); return {};
    default: return typeError(v, "integer", path);
    }
}

}  // namespace json_read_detail
}  // namespace velkin
