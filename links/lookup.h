// Clicked-value lookups: which values are looked up at all, and in which form the outside
// information service is asked about them.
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

// The card the information service of the target's kind gives, fetched through the guarded
// fetch with the link settings' proxy. Lives with the link previews, whose cache and rate
// window it shares.
[[nodiscard]] Result<LinkPreview> lookupService(const LookupTarget& target, std::string_view proxy);

}  // namespace velkin
