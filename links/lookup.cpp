/*
 * Turns a clicked value and its kind into the exact text an outside service may be asked about, or
 * into a refusal. lookupTarget trims the value once and branches on the kind. Addresses and
 * prefixes are parsed to bytes, checked for being public and written back as text, while AS, CVE
 * and RFC values are matched on an upper-cased copy. The helpers keep no state between calls.
 */
#include "links/lookup.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "links/remote_fetch.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

bool digits(std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Six pairs joined by ":" or "-" (either, even mixed), or three groups of four joined by ".".
bool macAddress(std::string_view s) {
    // Every (width + 1)th character must be a separator: for width 2 those are indexes 2, 5, 8, 11
    // and 14 of 17 characters, for width 4 indexes 4 and 9 of 14. The exact length is checked
    // first, so a missing or extra group fails at once.
    auto groups = [&](std::size_t count, std::size_t width, auto separatorOK) {
        if (s.size() != count * width + (count - 1)) return false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            bool separator = (i + 1) % (width + 1) == 0;
            if (separator ? !separatorOK(s[i]) : !hex(s[i])) return false;
        }
        return true;
    };
    return groups(6, 2, [](char c) { return c == ':' || c == '-'; }) || groups(3, 4, [](char c) { return c == '.'; });
}

// The bytes stand in network order as inet_pton writes them. An IPv4 address fills the first four
// and leaves the rest zero, so loops must stop at size().
struct ParsedIP {
    int family = 0;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<ParsedIP> parseIP(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view doesn't promise.
    std::string s(text);
    ParsedIP ip;
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
        ip.family = AF_INET;
        return ip;
    }
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
        ip.family = AF_INET6;
        return ip;
    }
    return std::nullopt;
}

bool isPublic(const ParsedIP& ip) {
    if (ip.family == AF_INET) {
        in_addr a{};
        std::memcpy(&a, ip.bytes.data(), 4);
        return publicIP(a);
    }
    in6_addr a{};
    std::memcpy(&a, ip.bytes.data(), 16);
    return publicIP(a);
}

// Writing the text from the bytes gives different spellings of one address the same query.
std::string canonical(const ParsedIP& ip) {
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(ip.family, ip.bytes.data(), out, sizeof out);
    return out;
}

Result<LookupTarget> prefixTarget(std::string_view value) {
    auto refused = [] { return fail("only public prefixes are looked up"); };
    std::size_t slash = value.find('/');
    if (slash == std::string_view::npos) return refused();
    auto ip = parseIP(value.substr(0, slash));
    std::string_view lengthText = value.substr(slash + 1);
    if (!ip || !digits(lengthText, 1, 3)) return refused();
    unsigned length = 0;
    std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    if (length > ip->size() * 8) return refused();
    ParsedIP network = *ip;
    for (std::size_t bit = length; bit < network.size() * 8; ++bit)
        network.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    if (!isPublic(*ip) || !isPublic(network)) return refused();
    return LookupTarget{"prefix", canonical(network) + "/" + std::to_string(length)};
}

}  // namespace

Result<LookupTarget> lookupTarget(std::string_view kind, std::string_view rawValue) {
    std::string_view value = trimSpace(rawValue);
    if (kind == "ip") {
        auto ip = parseIP(value);
        if (!ip || !isPublic(*ip)) return fail("only public addresses are looked up");
        return LookupTarget{"ip", canonical(*ip)};
    }
    if (kind == "prefix") return prefixTarget(value);
    const std::string upper = toUpper(value);
    // A view into `upper`, which must stay alive and unchanged while it is used.
    std::string_view u = upper;
    if (kind == "asn") {
        if (!u.starts_with("AS") || !digits(u.substr(2), 1, 10)) return fail("not an AS number");
        return LookupTarget{"asn", std::string(u.substr(2))};
    }
    if (kind == "cve") {
        // The size test comes before the fixed positions are read: 13 is "CVE-", four year digits,
        // "-" and the shortest number of four digits.
        if (!u.starts_with("CVE-") || u.size() < 13 || !digits(u.substr(4, 4), 4, 4) || u[8] != '-' ||
            !digits(u.substr(9), 4, 7))
            return fail("not a CVE identifier");
        return LookupTarget{"cve", upper};
    }
    if (kind == "rfc") {
        if (!u.starts_with("RFC")) return fail("not an RFC number");
        std::string_view rest = u.substr(3);
        // Drops one separator at most, so a second space stays in the text and fails the digit
        // check.
        if (!rest.empty() && (rest[0] == ' ' || rest[0] == '-')) rest.remove_prefix(1);
        if (!digits(rest, 3, 5)) return fail("not an RFC number");
        return LookupTarget{"rfc", std::string(rest)};
    }
    if (kind == "mac") {
        if (!macAddress(value)) return fail("not a MAC address");
        return LookupTarget{"mac", std::string(value)};
    }
    return fail("unknown kind of value");
}

}  // namespace velkin
