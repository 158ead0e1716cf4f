// The public information services behind clicked-value lookups: RIPEstat for addresses,
// prefixes and AS numbers, the CVE Program's record service, the RFC Editor's metadata and a
// MAC-vendor service. Each address is fixed here, fetched over https through the guarded
// fetch with only its own host allowed.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "links/link_preview.h"
#include "links/lookup.h"
#include "links/remote_fetch.h"
#include "platform/json_read.h"
#include "platform/result.h"

namespace velkin {

inline constexpr std::string_view ripeHost = "stat.ripe.net";
inline constexpr std::string_view cveHost = "cveawg.mitre.org";
inline constexpr std::string_view rfcHost = "www.rfc-editor.org";
inline constexpr std::string_view macHost = "api.macvendors.com";

// How the services are reached: the system's judgement of addresses unless a test gives its
// own (from code), and extra roots beside the system's.
struct LookupReach {
    std::string proxy;
    const AddressPolicy* policy = nullptr;
    std::string extraRootsPem;
};

// One guarded fetch of JSON (1 MiB at most, status 200 only) parsed into the record; the
// fetch's or the parser's error unchanged.
template <class Record>
[[nodiscard]] Result<void> fetchJSON(std::string_view address, std::string_view host, const LookupReach& reach,
                                     Record& into);

[[nodiscard]] Result<LinkPreview> ripeOverview(std::string_view resource, const LookupReach& reach);
[[nodiscard]] Result<LinkPreview> lookupASN(std::string_view digits, const LookupReach& reach);
[[nodiscard]] Result<LinkPreview> lookupCVE(std::string_view id, const LookupReach& reach);
[[nodiscard]] Result<LinkPreview> lookupRFC(std::string_view digits, const LookupReach& reach);
[[nodiscard]] Result<LinkPreview> lookupMAC(std::string_view mac, const LookupReach& reach);

// The App's lookup service: the service of each value kind.
class PublicLookups final : public LookupService {
public:
    explicit PublicLookups(const AddressPolicy* policy = nullptr, std::string extraRootsPem = {})
        : policy_(policy), roots_(std::move(extraRootsPem)) {}
    Result<LinkPreview> look(const LookupTarget& target, std::string_view proxy) override;

private:
    const AddressPolicy* policy_;
    std::string roots_;
};

}  // namespace velkin
