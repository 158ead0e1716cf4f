/*
 * Decides whether a string may serve as an XMPP address. checkAddress cuts the resource off at the
 * first slash and the localpart at the first at sign, then gives each piece to its own check.
 * Those checks decode the text with eachRune, which applies the refusals common to all parts
 * before the part's own rule. Nothing is normalised or rewritten, and a refusal doesn't say which
 * part caused it.
 */
#include "xmpp/jid.h"

#include <utf8proc.h>

#include "platform/utf8.h"

namespace velkin::xmpp {

namespace {

constexpr std::size_t maxPartBytes = 1023;

bool validPartSize(std::string_view part) { return !part.empty() && part.size() <= maxPartBytes; }

// What no part of an address may hold.
bool forbiddenEverywhere(utf8proc_category_t category) {
    // CN, unassigned, depends on the Unicode tables of the linked utf8proc: a character newer than
    // the library is refused.
    return category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CS || category == UTF8PROC_CATEGORY_CN;
}

// Combining marks (MN, MC) count as well, since many scripts can't be written without them; number
// forms other than decimal digits do not.
bool letterOrDigit(utf8proc_category_t category) {
    switch (category) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ND: return true;
        default: return false;
    }
}

// Calls ok(character) for each character; false at the first refusal or a bad sequence.
template <class Check>
bool eachRune(std::string_view text, Check ok) {
    for (std::size_t at = 0; at < text.size();) {
        Rune r = decodeRune(text, at);
        // The replacement character can also stand in the text itself, so it means a bad sequence
        // only when the bytes at this position don't spell U+FFFD.
        if (r.value == replacementChar && !text.substr(at).starts_with("\uFFFD")) return false;
        auto c = static_cast<utf8proc_int32_t>(r.value);
        if (forbiddenEverywhere(utf8proc_category(c)) || !ok(c)) return false;
        at += r.size;
    }
    return true;
}

bool validLocal(std::string_view local) {
    if (!validPartSize(local)) return false;
    return eachRune(local, [](utf8proc_int32_t c) {
        if (c < 0x80) return c > 0x20 && c < 0x7F && std::string_view("\"&'/:<>@").find(static_cast<char>(c)) == std::string_view::npos;
        // letters and digits in their own form; a fullwidth or other compatibility form is not
        return letterOrDigit(utf8proc_category(c)) && utf8proc_get_property(c)->decomp_type == 0;
    });
}

// Looks at the characters alone, not at how they are grouped or how many fields there are.
bool validIPLiteral(std::string_view inside) {
    if (inside.empty()) return false;
    for (char c : inside) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != ':' && c != '.') return false;
    }
    return true;
}

bool validDomain(std::string_view domain) {
    if (!validPartSize(domain)) return false;
    // The size test refuses "[]", which has both brackets but nothing between them.
    if (domain.front() == '[') return domain.size() > 2 && domain.back() == ']' && validIPLiteral(domain.substr(1, domain.size() - 2));
    // Only one final dot is dropped: "example.org." passes, "example.org.." still ends in an empty
    // label, and "." becomes empty and fails on the next line.
    if (domain.back() == '.') domain.remove_suffix(1);
    if (domain.empty()) return false;
    for (;;) {
        auto dot = domain.find('.');
        // When no dot is left, dot is npos and substr takes the whole rest, which is the last
        // label.
        std::string_view label = domain.substr(0, dot);
        if (label.empty()) return false;
        bool fine = eachRune(label, [](utf8proc_int32_t c) {
            if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            return letterOrDigit(utf8proc_category(c));
        });
        if (!fine) return false;
        if (dot == std::string_view::npos) return true;
        domain.remove_prefix(dot + 1);
    }
}

bool validResource(std::string_view resource) {
    return validPartSize(resource) && eachRune(resource, [](utf8proc_int32_t) { return true; });
}

}  // namespace

Result<void> checkAddress(std::string_view address) {
    std::string_view bare = address;
    // The resource must go first because it may hold slashes and at signs itself: in
    // "irc.example.org/a@b" the at sign doesn't end a localpart.
    if (auto slash = address.find('/'); slash != std::string_view::npos) {
        if (!validResource(address.substr(slash + 1))) return fail(std::string(errInvalidAddress));
        bare = address.substr(0, slash);
    }
    std::string_view domain = bare;
    // A second at sign stays in the domain, where the label check refuses it; "bob@" leaves an
    // empty domain, which fails on its size.
    if (auto at = bare.find('@'); at != std::string_view::npos) {
        if (!validLocal(bare.substr(0, at))) return fail(std::string(errInvalidAddress));
        domain = bare.substr(at + 1);
    }
    if (!validDomain(domain)) return fail(std::string(errInvalidAddress));
    return {};
}

}  // namespace velkin::xmpp
