/*
 * Small text functions without shared state: they read page titles, judge addresses, split words
 * and format values for output. Address checks take two paths: openerAllows looks only at the
 * scheme, while sameOrigin and renderable need an address that parseAddress accepts. printForm
 * walks a JSON value recursively, and quoted and padLabel work on UTF-8 bytes so that characters
 * stay whole.
 */
#include "velkin-app/core/shell_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/http_client.h"

namespace velkin::shell {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string lower(std::string_view text) {
    std::string out(text);
    // Taken as unsigned char because tolower is undefined for negative values, which bytes above
    // 0x7f can be as plain char.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The scheme of an address ("http" of "HTTP://x"), lower case; empty when it has none.
std::string schemeOf(std::string_view address) {
    auto colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    auto scheme = address.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
    // A slash before the colon rules a scheme out, so "example.org/a:b" has none. "localhost:8080"
    // does pass, with the scheme "localhost".
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    return lower(scheme);
}

void printNumber(std::string& out, double v) {
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same number,
    // such as 1.5. On an error nothing is appended.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

// For example, {"b":1,"a":[true,null]} becomes map[a:[true <nil>] b:1]. Strings go in without
// quotes, so the form can't be read back reliably.
void print(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
    case boost::json::kind::null: out += "<nil>"; break;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(value.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(value.get_uint64()); break;
    case boost::json::kind::double_: printNumber(out, value.get_double()); break;
    case boost::json::kind::string: out += value.get_string(); break;
    case boost::json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value.get_array()) {
            if (!first) out += ' ';
            first = false;
            print(out, item);
        }
        out += ']';
        break;
    }
    case boost::json::kind::object: {
        // Sorted by key through views and pointers, so the output doesn't depend on the order in
        // the source and no value is copied.
        std::vector<std::pair<std::string_view, const boost::json::value*>> members;
        for (const auto& member : value.get_object()) members.emplace_back(member.key(), &member.value());
        std::ranges::sort(members, {}, &decltype(members)::value_type::first);
        out += "map[";
        bool first = true;
        for (const auto& [key, item] : members) {
            if (!first) out += ' ';
            first = false;
            out.append(key).append(":");
            print(out, *item);
        }
        out += ']';
        break;
    }
    }
}

}  // namespace

// "(3) Chats" gives 3 and "(99+) Chats" gives 99. The bracket must open the title and hold at
// least one digit; any other form gives 0.
int unread(std::string_view title) {
    if (title.size() < 3 || title[0] != '(') return 0;
    std::size_t end = 1;
    while (end < title.size() && isDigit(title[end])) ++end;
    if (end == 1) return 0;
    std::size_t close = end;
    if (close < title.size() && title[close] == '+') ++close;
    if (close >= title.size() || title[close] != ')') return 0;
    int count = 0;
    auto [ptr, ec] = std::from_chars(title.data() + 1, title.data() + end, count);
    // A number too large for int ends here and counts as 0.
    if (ec != std::errc() || ptr != title.data() + end) return 0;
    return count;
}

bool sameOrigin(std::string_view address, std::string_view base) {
    auto a = parseAddress(address);
    auto b = parseAddress(base);
    if (!a || !b) return false;
    // Host names don't depend on case, so both are lowered before they are compared.
    return a->scheme == b->scheme && lower(a->host) == lower(b->host) && a->port == b->port;
}

bool openerAllows(std::string_view address) {
    auto scheme = schemeOf(address);
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "xmpp";
}

// Narrower than openerAllows: mailto and xmpp can be opened but not rendered, and a host is
// required.
bool renderable(std::string_view address) {
    auto parsed = parseAddress(address);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty();
}

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !isSpace(text[i])) ++i;
        // The start equals the end only after trailing blanks, so no empty word is added.
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

// Each `continue` in the switch moves on to the next byte of the text, past the checks below it.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        // a multi-byte character is copied whole when it is well formed
        std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        // The length is checked before the following bytes are read, so a character cut off at the
        // end of the text is not read past it.
        bool whole = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        // Only this byte is escaped; the scan resumes at the next one, which is judged afresh.
        if (!whole) {
            out += fmt::format("\\x{:02x}", c);
            continue;
        }
        out.append(text.substr(i, length));
        // The loop's own step adds the last one.
        i += length - 1;
    }
    out += '"';
    return out;
}

std::string padLabel(std::string_view label) {
    std::string out(label);
    // the width counts characters, not bytes
    std::size_t characters = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é" is one character
    // though it takes two bytes.
    for (unsigned char c : label) characters += (c & 0xc0) != 0x80;
    // A label of 34 characters or more is neither padded nor cut.
    if (characters < 34) out.append(34 - characters, ' ');
    return out;
}

std::string printForm(const boost::json::value& value) {
    std::string out;
    print(out, value);
    return out;
}

}  // namespace velkin::shell
