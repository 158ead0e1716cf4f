// The canonical JSON writer: every JSON the engine sends or stores goes through it, so that
// bytes match what clients and older files expect (Go's encoding/json output rules).
#pragma once
#include <algorithm>
#include <array>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/encoding.h"
#include "platform/time.h"

// Output rules:
//  - object members come out in the order the caller writes them; maps (std::map,
//    std::unordered_map, sortedObject) come out with their keys in byte order;
//  - inside strings "<" ">" "&" U+2028 U+2029 are written \u003c \u003e \u0026 \u2028 \u2029,
//    control characters as \n \r \t \b \f or \u00XX, and every byte that is not valid UTF-8 as
//    \ufffd;
//  - std::vector and other ranges write [] when empty; std::optional<T> writes null when empty,
//    so a list that was never made is std::optional<std::vector<T>> left empty;
//  - Bytes (std::vector<std::uint8_t>) are standard Base64 with padding; Time is RFC 3339 with
//    up to nine fraction digits; floats print like Go's (shortest form, exponent past 1e21 or
//    below 1e-6); NaN and infinities, which JSON cannot hold, become null.
// A record joins in by a free function toJson(JsonWriter&, const Record&) beside it:
//     void toJson(JsonWriter& w, const Event& e) {
//         w.object([&] {
//             w.member("id", e.id);
//             w.member("ts", e.ts);
//             w.member("label", e.label, Omit::whenEmpty);
//         });
//     }
//     std::string text = toJsonText(event);   // {"id":"…","ts":"…"}

namespace velkin {

enum class Omit {
    never,
    whenEmpty,  // false, 0, "", an empty or missing list or map, an empty optional
};

class JsonWriter;

template <class T>
concept JsonRecord = requires(JsonWriter& w, const T& v) { toJson(w, v); };

namespace json_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept MapLike = requires(const T& m) {
    typename T::key_type;
    typename T::mapped_type;
    m.begin();
    m.end();
};

template <class T>
concept Sequence = !StringLike<T> && !MapLike<T> && requires(const T& r) {
    std::begin(r);
    std::end(r);
};

template <class K>
concept MapKey = StringLike<K> || (std::integral<K> && !std::same_as<K, bool>);

}  // namespace json_detail

class JsonWriter {
public:
    JsonWriter() = default;
    // Writes into `buffer` (emptied first), keeping its room: a large text written again and
    // again into one buffer takes no fresh memory each time.
    explicit JsonWriter(std::string buffer) : out_(std::move(buffer)) { out_.clear(); }
    // Go's MarshalIndent layout: each member or element on its own line, `unit` repeated once
    // per level, ": " after keys, empty containers as [] and {}. No final line feed.
    static JsonWriter indented(std::string_view unit = "  ");

    // Scalars.
    JsonWriter& null();
    JsonWriter& boolean(bool v);
    JsonWriter& number(std::int64_t v);
    JsonWriter& number(std::uint64_t v);
    JsonWriter& number(double v);
    JsonWriter& number(float v);  // printed with float precision, as Go does for float32
    JsonWriter& string(std::string_view v);
    JsonWriter& time(const Time& v);
    JsonWriter& bytes(std::span<const std::uint8_t> v);
    // A finished JSON text (one value), compacted or re-indented to this writer's layout and
    // with the same escapes; text that is not valid JSON is written as null.
    JsonWriter& raw(std::string_view json);
    // A parsed value, as Go writes an interface value: objects with sorted keys.
    JsonWriter& any(const boost::json::value& v);

    // Containers. The callable forms take either no argument or the writer.
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view k);
    template <class Fill>
    JsonWriter& object(Fill&& fill) {
        beginObject();
        call(fill);
        return endObject();
    }
    template <class Fill>
    JsonWriter& array(Fill&& fill) {
        beginArray();
        call(fill);
        return endArray();
    }

    // Any supported value: see the rules at the top of this file.
    template <class T>
    JsonWriter& value(const T& v);

    template <class T>
    JsonWriter& member(std::string_view k, const T& v, Omit omit = Omit::never) {
        if (omit == Omit::whenEmpty && isEmpty(v)) return *this;
        key(k);
        return value(v);
    }

    // Pairs (key, value) in any order, written as an object with keys in byte order.
    template <class Pairs>
    JsonWriter& sortedObject(const Pairs& pairs);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

    // What Omit::whenEmpty leaves out.
    template <class T>
    static bool isEmpty(const T& v);

private:
    struct Frame {
        bool isObject;
        bool afterKey = false;
        std::size_t count = 0;
    };

    template <class Fill>
    void call(Fill& fill) {
        if constexpr (std::is_invocable_v<Fill&, JsonWriter&>) {
            fill(*this);
        } else {
            fill();
        }
    }
    void beforeValue();
    void newline(std::size_t depth);
    void writeEscaped(std::string_view s);
    void writeRawString(std::string_view token);
    void rawKey(std::string_view token);
    void rawValue(std::string_view& in);
    template <class Key>
    static std::string keyText(const Key& k);

    std::string out_;
    std::vector<Frame> stack_;
    std::string indentUnit_;
};

template <class Pairs>
JsonWriter& JsonWriter::sortedObject(const Pairs& pairs) {
    using Pair = std::remove_cvref_t<decltype(*std::begin(pairs))>;
    std::vector<std::pair<std::string, const Pair*>> sorted;
    for (const auto& p : pairs) sorted.emplace_back(keyText(p.first), &p);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    beginObject();
    for (const auto& [k, p] : sorted) {
        key(k);
        value(p->second);
    }
    return endObject();
}

template <class Key>
std::string JsonWriter::keyText(const Key& k) {
    if constexpr (json_detail::StringLike<Key>) {
        return std::string(std::string_view(k));
    } else {
        return std::to_string(k);
    }
}

template <class T>
JsonWriter& JsonWriter::value(const T& v) {
    using namespace json_detail;
    if constexpr (JsonRecord<T>) {
        toJson(*this, v);
        return *this;
    } else if constexpr (std::same_as<T, bool>) {
        return boolean(v);
    } else if constexpr (std::same_as<T, char> || std::same_as<T, char8_t> || std::same_as<T, char16_t> ||
                         std::same_as<T, char32_t> || std::same_as<T, wchar_t>) {
        static_assert(!sizeof(T), "write a character as a string or a number, not a char");
        return *this;
    } else if constexpr (std::integral<T> && std::is_signed_v<T>) {
        return number(static_cast<std::int64_t>(v));
    } else if constexpr (std::integral<T>) {
        return number(static_cast<std::uint64_t>(v));
    } else if constexpr (std::same_as<T, float>) {
        return number(v);
    } else if constexpr (std::floating_point<T>) {
        return number(static_cast<double>(v));
    } else if constexpr (std::same_as<T, std::nullptr_t> || std::same_as<T, std::nullopt_t>) {
        return null();
    } else if constexpr (StringLike<T>) {
        return string(std::string_view(v));
    } else if constexpr (std::same_as<T, Time>) {
        return time(v);
    } else if constexpr (std::same_as<T, Bytes>) {
        return bytes(v);
    } else if constexpr (std::same_as<T, boost::json::value>) {
        return any(v);
    } else if constexpr (IsOptional<T>::value) {
        if (!v) return null();
        return value(*v);
    } else if constexpr (MapLike<T>) {
        static_assert(MapKey<typename T::key_type>, "map keys must be texts or integers");
        using Key = typename T::key_type;
        if constexpr (StringLike<Key> &&
                      std::same_as<T, std::map<Key, typename T::mapped_type, std::less<Key>,
                                               typename T::allocator_type>>) {
            // std::map<std::string, …> is already in byte order.
            beginObject();
            for (const auto& [k, item] : v) {
                key(std::string_view(k));
                value(item);
            }
            return endObject();
        } else {
            return sortedObject(v);
        }
    } else if constexpr (Sequence<T>) {
        beginArray();
        for (const auto& item : v) value(item);
        return endArray();
    } else {
        static_assert(!sizeof(T), "no JSON form for this type: give it a toJson(JsonWriter&, const T&)");
        return *this;
    }
}

template <class T>
bool JsonWriter::isEmpty(const T& v) {
    using namespace json_detail;
    if constexpr (JsonRecord<T> || std::same_as<T, Time>) {
        return false;  // records and times are never left out, as with Go's structs
    } else if constexpr (std::same_as<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return v == T{};
    } else if constexpr (StringLike<T>) {
        return std::string_view(v).empty();
    } else if constexpr (std::same_as<T, boost::json::value>) {
        return v.is_null();
    } else if constexpr (IsOptional<T>::value) {
        if (!v) return true;
        // An optional list or map stands for a list that may be absent: empty counts as empty.
        using Inner = typename T::value_type;
        if constexpr (MapLike<Inner> || Sequence<Inner>) return std::empty(*v);
        return false;
    } else if constexpr (MapLike<T> || Sequence<T>) {
        return std::empty(v);
    } else {
        return false;
    }
}

// The JSON text of one value.
template <class T>
std::string toJsonText(const T& v) {
    JsonWriter w;
    w.value(v);
    return w.take();
}

template <class T>
std::string toJsonIndented(const T& v, std::string_view unit = "  ") {
    JsonWriter w = JsonWriter::indented(unit);
    w.value(v);
    return w.take();
}

// The escaped form of one string, quotes included.
std::string jsonQuote(std::string_view s);

}  // namespace velkin
