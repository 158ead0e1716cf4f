// Reading JSON from outside (request bodies, config files, service answers) on Boost.JSON:
// the first value only, keys matched to fields ignoring case, unknown keys ignored.
#pragma once
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/encoding.h"
#include "platform/result.h"
#include "platform/time.h"

// The decoded value fills a prepared one the way Go's decoder does: a key that is absent, or
// null, leaves a text, number, bool, time or record as it was; null empties a list, a map
// and an optional. Records join in by a free function beside them:
//     Result<void> fromJson(const JsonObjectReader& in, Room& r) {
//         return in.fields(jsonField("jid", r.jid), jsonField("nick", r.nick));
//     }
//     Room room;
//     if (auto ok = decodeJson(body, room); !ok) return fail(ok.error());
// Each key goes to the field whose name it matches exactly, else to the first field it
// matches ignoring case (Unicode simple folding); when several keys reach one field, the
// last one wins. Strings come out as valid UTF-8 (each bad byte becomes U+FFFD).

namespace velkin {

// The first JSON value of text; whatever follows it is not read. Errors: "EOF" for an empty
// (or all-blank) text, "unexpected EOF" for one cut short, otherwise
// "invalid character 'x' at offset 12". Never throws on bad input (allocation aside).
[[nodiscard]] Result<boost::json::value> parseJson(std::string_view text);

class JsonObjectReader;

template <class T>
concept JsonReadableRecord = requires(const JsonObjectReader& in, T& v) {
    { fromJson(in, v) } -> std::same_as<Result<void>>;
};

// Reads v into out (see the rules above); path names the place in errors ("rooms[2].jid").
template <class T>
[[nodiscard]] Result<void> readJson(const boost::json::value& v, T& out, const std::string& path = {});

// parseJson, then readJson into out.
template <class T>
[[nodiscard]] Result<void> decodeJson(std::string_view text, T& out) {
    VELKIN_TRY(value, parseJson(text));
    return readJson(value, out);
}

// One field of a record: its JSON name and where the value goes.
struct JsonField {
    std::string_view name;
    void* target;
    Result<void> (*read)(const boost::json::value&, void*, const std::string& path);
};

template <class T>
JsonField jsonField(std::string_view name, T& target) {
    return {name, &target, [](const boost::json::value& v, void* out, const std::string& path) {
                return readJson(v, *static_cast<T*>(out), path);
            }};
}

class JsonObjectReader {
public:
    JsonObjectReader(const boost::json::object& object, std::string path)
        : object_(object), path_(std::move(path)) {}

    // Fills the fields from the object's members in input order.
    template <class... Fields>
    [[nodiscard]] Result<void> fields(Fields... list) const {
        const JsonField array[] = {list...};
        return readFields(array, sizeof...(Fields));
    }

    // The member a lone field of this name would receive: the last key matching it ignoring
    // case. nullptr when there is none.
    const boost::json::value* find(std::string_view name) const;

    // One field read on its own; absent keeps out unchanged.
    template <class T>
    [[nodiscard]] Result<void> read(std::string_view name, T& out) const {
        const boost::json::value* v = find(name);
        if (v == nullptr) return {};
        return readJson(*v, out, childPath(name));
    }

    const boost::json::object& object() const { return object_; }
    const std::string& path() const { return path_; }
    std::string childPath(std::string_view name) const;

private:
    [[nodiscard]] Result<void> readFields(const JsonField* list, std::size_t count) const;

    const boost::json::object& object_;
    std::string path_;
};

namespace json_read_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

// "string", "number", "object", ... for error texts.
const char* kindName(const boost::json::value& v);
std::unexpected<Error> typeError(const boost::json::value& v, std::string_view want, const std::string& path);
std::unexpected<Error> rangeError(const boost::json::value& v, const std::string& path);
std::unexpected<Error> fieldError(Error cause, const std::string& path);
std::string indexPath(const std::string& path, std::size_t index);

std::string validText(std::string_view text);
[[nodiscard]] Result<void> readString(const boost::json::value& v, std::string& out, const std::string& path);
[[nodiscard]] Result<void> readDouble(const boost::json::value& v, double& out, const std::string& path);
[[nodiscard]] Result<void> readInt64(const boost::json::value& v, std::int64_t& out, const std::string& path);
[[nodiscard]] Result<void> readUint64(const boost::json::value& v, std::uint64_t& out, const std::string& path);

}  // namespace json_read_detail

template <class T>
[[nodiscard]] Result<void> readJson(const boost::json::value& v, T& out, const std::string& path) {
    using namespace json_read_detail;
    if constexpr (IsOptional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        if (!out) out.emplace();
        return readJson(v, *out, path);
    } else if constexpr (std::same_as<T, boost::json::value>) {
        out = v;
        return {};
    } else if constexpr (std::same_as<T, Bytes>) {
        if (v.is_null()) {
            out.clear();
            return {};
        }
        if (!v.is_string()) return typeError(v, "base64 string", path);
        auto bytes = base64Decode(std::string_view(v.get_string()));
        if (!bytes) return fieldError(std::move(bytes.error()), path);
        out = std::move(*bytes);
        return {};
    } else if constexpr (IsVector<T>::value) {
        if (v.is_null()) {
            out.clear();
            return {};
        }
        if (!v.is_array()) return typeError(v, "list", path);
        const auto& array = v.get_array();
        T items;
        items.reserve(array.size());
        for (std::size_t i = 0; i < array.size(); ++i) {
            typename T::value_type item{};
            if (auto ok = readJson(array[i], item, indexPath(path, i)); !ok) return ok;
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return {};
    } else if constexpr (IsStringMap<T>::value) {
        if (v.is_null()) {
            out.clear();
            return {};
        }
        if (!v.is_object()) return typeError(v, "object", path);
        for (const auto& member : v.get_object()) {
            std::string key = validText(member.key());
            typename T::mapped_type item{};
            std::string itemPath = path.empty() ? key : path + "." + key;
            if (auto ok = readJson(member.value(), item, itemPath); !ok) return ok;
            out.insert_or_assign(std::move(key), std::move(item));
        }
        return {};
    } else {
        if (v.is_null()) return {};  // Go leaves non-nullable values untouched on null
        if constexpr (JsonReadableRecord<T>) {
            if (!v.is_object()) return typeError(v, "object", path);
            return fromJson(JsonObjectReader(v.get_object(), path), out);
        } else if constexpr (std::same_as<T, bool>) {
            if (!v.is_bool()) return typeError(v, "bool", path);
            out = v.get_bool();
            return {};
        } else if constexpr (std::same_as<T, std::string>) {
            return readString(v, out, path);
        } else if constexpr (std::same_as<T, Time>) {
            if (!v.is_string()) return typeError(v, "time", path);
            auto t = parseRFC3339(std::string_view(v.get_string()));
            if (!t) return fieldError(std::move(t.error()), path);
            out = *t;
            return {};
        } else if constexpr (std::floating_point<T>) {
            double d = 0;
            if (auto ok = readDouble(v, d, path); !ok) return ok;
            if constexpr (std::same_as<T, float>) {
                if (d > std::numeric_limits<float>::max() || d < -std::numeric_limits<float>::max()) {
                    return rangeError(v, path);
                }
            }
            out = static_cast<T>(d);
            return {};
        } else if constexpr (std::integral<T> && std::is_signed_v<T>) {
            std::int64_t i = 0;
            if (auto ok = readInt64(v, i, path); !ok) return ok;
            if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return rangeError(v, path);
            out = static_cast<T>(i);
            return {};
        } else if constexpr (std::integral<T>) {
            std::uint64_t u = 0;
            if (auto ok = readUint64(v, u, path); !ok) return ok;
            if (u > std::numeric_limits<T>::max()) return rangeError(v, path);
            out = static_cast<T>(u);
            return {};
        } else {
            static_assert(!sizeof(T), "no JSON reading for this type: give it a fromJson(const JsonObjectReader&, T&)");
            return {};
        }
    }
}

}  // namespace velkin
