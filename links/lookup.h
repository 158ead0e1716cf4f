// Clicked-value lookups: which values are looked up at all, in which form the outside
// information service is asked about them, and the service that answers (`LookupService`,
// held by the App: `App::lookupService`; it starts with `NoLookups`).
#pragma once
#include <string>
#include <string_view>

#include "links/link_preview.h"
#include "platform/result.h"

namespace velkin {

// A checked value: its kind ("ip", "prefix", "asn", "cve", "rfc", "mac") and what the
// service of that kind is asked about (the canonical address or network, the AS or RFC
// digits, the upper-case CVE identifier, the MAC address as typed).
struct LookupTarget {
    std::string Kind;
    std::string Query;
};

// Trims the value and checks it for its kind. Private addresses and networks are never sent
// anywhere: "only public addresses are looked up", "only public prefixes are looked up";
// otherwise "not an AS number", "not a CVE identifier", "not an RFC number", "not a MAC
// address", "unknown kind of value".
[[nodiscard]] Result<LookupTarget> lookupTarget(std::string_view kind, std::string_view value);

// The information services behind the lookups. Called on a request's thread with no lock held.
class LookupService {
public:
    virtual ~LookupService() = default;
    // The card the service of the target's kind gives, fetched with the link settings' proxy.
    [[nodiscard]] virtual Result<LinkPreview> look(const LookupTarget& target, std::string_view proxy) = 0;
};

// No information service is set up: a checked value gets no card but the refusal "looking that
// up isn't available yet", and the page drops the lookup box on it as on any failed lookup.
class NoLookups final : public LookupService {
public:
    Result<LinkPreview> look(const LookupTarget&, std::string_view) override {
        return fail("looking that up isn't available yet");
    }
};

}  // namespace velkin
