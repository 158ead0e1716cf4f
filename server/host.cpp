/*
 * Supplies the desktop session answer, the version and build texts, and the address of the product
 * page. The address starts as an environment variable and passes through trimming, parsing and a
 * chain of checks, where each failure returns the built-in default instead of an error. Nothing is
 * cached here, so a changed environment shows on the next call.
 */
#include "server/host.h"

#include <cstdlib>

#include <boost/url/parse.hpp>

#include "platform/utf8.h"
#include "webbuild/embedded_web.h"

#ifndef VELKIN_VERSION
#error "VELKIN_VERSION must be set by the build"
#endif

namespace velkin {

namespace {

// An https address on no one's site: the real page is configured per deployment through
// VELKIN_PRODUCT_URL, and a reserved name cannot send users to a stranger.
constexpr std::string_view defaultProductURL = "https://velkin.example";

bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Folds only A to Z, so the result does not depend on the locale; "HTTPS" equals "https".
bool asciiEqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool loopbackHost(const boost::urls::url_view& url) {
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4:
            return url.host_ipv4_address().to_bytes()[0] == 127;
        case boost::urls::host_type::ipv6: {
            auto address = url.host_ipv6_address();
            if (address.is_loopback()) return true;
            return address.is_v4_mapped() && address.to_bytes()[12] == 127;
        }
        case boost::urls::host_type::name: {
            std::string name = toLower(url.host());
            // ".localhost" has 10 characters, so the size test demands something before the dot.
            // "localhost.example.org" fails both conditions.
            return name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
        }
        default:
            return false;
    }
}

}  // namespace

boost::json::object singleHost::Session(const HttpRequest&) {
    boost::json::object answer;
    answer["serverMode"] = false;
    answer["loggedIn"] = true;
    answer["version"] = version();
    answer["build"] = buildID();
    answer["shell"] = envSet("VELKIN_SHELL");
    return answer;
}

std::string_view version() { return VELKIN_VERSION; }

std::string_view buildID() { return webBuildID(); }

std::string velkinProductURL() {
    const char* raw = std::getenv("VELKIN_PRODUCT_URL");
    std::string_view text = trimSpace(raw == nullptr ? std::string_view() : std::string_view(raw));
    if (text.empty()) return std::string(defaultProductURL);
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return std::string(defaultProductURL);
    const boost::urls::url_view& url = *parsed;
    if (!url.has_authority() || url.encoded_host().empty() || url.has_userinfo() || url.has_query() ||
        url.has_fragment()) {
        return std::string(defaultProductURL);
    }
    std::string_view scheme = url.scheme();
    bool allowed = asciiEqualFold(scheme, "https") || (asciiEqualFold(scheme, "http") && loopbackHost(url));
    if (!allowed) return std::string(defaultProductURL);
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace velkin
