#include "links/lookup.h"

#include <gtest/gtest.h>

namespace velkin {
namespace {

// What each value is asked about, or the sentence that refuses it before anything is sent.
TEST(LookupTarget, ValuesAreCheckedAndPutInTheFormTheServiceIsAskedAbout) {
    struct Case {
        const char* kind;
        const char* value;
        const char* query;  // empty: refused with `error`
        const char* error;
    };
    const Case cases[] = {
        {"ip", " 8.8.8.8 ", "8.8.8.8", ""},
        {"ip", "2001:4860:4860:0000:0000:0000:0000:8888", "2001:4860:4860::8888", ""},
        {"ip", "10.1.2.3", "", "only public addresses are looked up"},
        {"ip", "127.0.0.1", "", "only public addresses are looked up"},
        {"ip", "fe80::1", "", "only public addresses are looked up"},
        {"ip", "::ffff:192.168.1.1", "", "only public addresses are looked up"},
        {"ip", "no address", "", "only public addresses are looked up"},
        {"ip", "8.8.8.8/24", "", "only public addresses are looked up"},
        {"prefix", "8.8.8.77/24", "8.8.8.0/24", ""},
        {"prefix", "2a00:1450:4001:80b::200e/48", "2a00:1450:4001::/48", ""},
        {"prefix", "192.168.0.0/16", "", "only public prefixes are looked up"},
        {"prefix", "11.0.0.1/4", "", "only public prefixes are looked up"},  // the network 0.0.0.0/4 is not public
        {"prefix", "8.8.8.8/33", "", "only public prefixes are looked up"},
        {"prefix", "8.8.8.8", "", "only public prefixes are looked up"},
        {"asn", "as15169", "15169", ""},
        {"asn", "AS15169", "15169", ""},
        {"asn", "AS12345678901", "", "not an AS number"},
        {"asn", "15169", "", "not an AS number"},
        {"cve", "cve-2024-3094", "CVE-2024-3094", ""},
        {"cve", "CVE-2024-1234567", "CVE-2024-1234567", ""},
        {"cve", "CVE-24-3094", "", "not a CVE identifier"},
        {"cve", "CVE-2024-123", "", "not a CVE identifier"},
        {"rfc", "RFC 7432", "7432", ""},
        {"rfc", "rfc-7432", "7432", ""},
        {"rfc", "RFC7432", "7432", ""},
        {"rfc", "RFC 12", "", "not an RFC number"},
        {"rfc", "RFC  7432", "", "not an RFC number"},
        {"mac", "00:11:22:33:44:55", "00:11:22:33:44:55", ""},
        {"mac", "00-11-22-33-44-AA", "00-11-22-33-44-AA", ""},
        {"mac", "0011.2233.4455", "0011.2233.4455", ""},
        {"mac", "0011:2233:4455", "", "not a MAC address"},
        {"mac", "00:11:22:33:44", "", "not a MAC address"},
        {"mac", "00:11:22:33:44:5g", "", "not a MAC address"},
        {"domain", "example.org", "", "unknown kind of value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.value);
        auto target = lookupTarget(c.kind, c.value);
        if (*c.query == '\0') {
            ASSERT_FALSE(target);
            EXPECT_EQ(target.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(target) << target.error().message();
        EXPECT_EQ(target->Kind, c.kind);
        EXPECT_EQ(target->Query, c.query);
    }
}

}  // namespace
}  // namespace velkin
