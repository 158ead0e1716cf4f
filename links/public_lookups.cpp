/*
 * Turns a clicked value into a small card of facts by asking the public service for its kind.
 * PublicLookups::look sets up the reach for the call and picks a lookup by kind. The JSON lookups
 * go through fetchJSON, which fetches and decodes into the record structs, while the MAC lookup
 * reads plain text straight from fetchFrom. The lookups then choose title, text and facts and hand
 * them to card. Nothing is cached here, so each call goes out to a service unless it is refused
 * first.
 */
#include "links/public_lookups.h"

#include <algorithm>

#include <fmt/format.h>

#include "links/site_sources.h"
#include "platform/encoding.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

constexpr std::size_t jsonCap = 1 << 20;
constexpr std::size_t vendorCap = 4096;

// Empty extra roots leave TLS at its default instead of passing on an empty set.
fetchOpts optionsFor(std::string_view host, const LookupReach& reach) {
    fetchOpts options;
    options.Hosts = {std::string(host)};
    options.Proxy = reach.proxy;
    if (!reach.extraRootsPem.empty()) options.TLS = RemoteTls{reach.extraRootsPem};
    return options;
}

// The one way to the network for the lookups here. A null policy in the reach selects the system's
// address policy.
Result<Fetched> fetchFrom(std::string_view address, std::string_view host, std::size_t cap, std::string_view accept,
                          const LookupReach& reach) {
    const fetchOpts options = optionsFor(host, reach);
    return fetchBytes(address, cap, accept, options, reach.policy != nullptr ? *reach.policy : systemAddressPolicy());
}

std::string serviceURL(std::string_view host, std::string_view pathAndQuery) {
    return "https://" + std::string(host) + std::string(pathAndQuery);
}

struct RipeBlock {
    std::string Desc;
};
Result<void> fromJson(const JsonObjectReader& in, RipeBlock& v) { return in.fields(jsonField("desc", v.Desc)); }

struct RipeHolder {
    std::int64_t ASN = 0;
    std::string Holder;
};
Result<void> fromJson(const JsonObjectReader& in, RipeHolder& v) {
    return in.fields(jsonField("asn", v.ASN), jsonField("holder", v.Holder));
}

// Serves two answers: Resource and ASNs are read from the prefix overview, Holder from the AS
// overview, Announced and Block from both. Fields absent from an answer keep their defaults.
struct RipeData {
    std::string Resource;
    bool Announced = false;
    std::vector<RipeHolder> ASNs;
    RipeBlock Block;
    std::string Holder;
};
Result<void> fromJson(const JsonObjectReader& in, RipeData& v) {
    return in.fields(jsonField("resource", v.Resource), jsonField("announced", v.Announced), jsonField("asns", v.ASNs),
                     jsonField("block", v.Block), jsonField("holder", v.Holder));
}

struct RipeAnswer {
    RipeData Data;
};
Result<void> fromJson(const JsonObjectReader& in, RipeAnswer& v) { return in.fields(jsonField("data", v.Data)); }

// BaseScore is optional so that a missing score differs from a real 0.0.
struct Cvss {
    std::optional<double> BaseScore;
    std::string BaseSeverity;
};
Result<void> fromJson(const JsonObjectReader& in, Cvss& v) {
    return in.fields(jsonField("baseScore", v.BaseScore), jsonField("baseSeverity", v.BaseSeverity));
}

struct Metric {
    std::optional<Cvss> V40, V31, V30;
};
Result<void> fromJson(const JsonObjectReader& in, Metric& v) {
    return in.fields(jsonField("cvssV4_0", v.V40), jsonField("cvssV3_1", v.V31), jsonField("cvssV3_0", v.V30));
}

struct Description {
    std::string Lang, Value;
};
Result<void> fromJson(const JsonObjectReader& in, Description& v) {
    return in.fields(jsonField("lang", v.Lang), jsonField("value", v.Value));
}

// The same shape serves the CNA and the ADP entries; from the latter only the metrics are used.
struct Container {
    std::string Title;
    std::vector<Description> Descriptions;
    std::vector<Metric> Metrics;
};
Result<void> fromJson(const JsonObjectReader& in, Container& v) {
    return in.fields(jsonField("title", v.Title), jsonField("descriptions", v.Descriptions),
                     jsonField("metrics", v.Metrics));
}

struct CveContainers {
    Container CNA;
    std::vector<Container> ADP;
};
Result<void> fromJson(const JsonObjectReader& in, CveContainers& v) {
    return in.fields(jsonField("cna", v.CNA), jsonField("adp", v.ADP));
}

struct CveMetadata {
    std::string State, DatePublished;
};
Result<void> fromJson(const JsonObjectReader& in, CveMetadata& v) {
    return in.fields(jsonField("state", v.State), jsonField("datePublished", v.DatePublished));
}

struct CveRecord {
    CveMetadata Metadata;
    CveContainers Containers;
};
Result<void> fromJson(const JsonObjectReader& in, CveRecord& v) {
    return in.fields(jsonField("cveMetadata", v.Metadata), jsonField("containers", v.Containers));
}

struct RfcRecord {
    std::string Title, Status, PubDate, Abstract;
};
Result<void> fromJson(const JsonObjectReader& in, RfcRecord& v) {
    return in.fields(jsonField("title", v.Title), jsonField("status", v.Status), jsonField("pub_date", v.PubDate),
                     jsonField("abstract", v.Abstract));
}

// "PROPOSED STANDARD" → "Proposed Standard".
std::string wordsCapitalised(std::string_view text) {
    std::string out = toLower(text);
    bool start = true;
    for (char& c : out) {
        if (start && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        // Only a space opens a new word, so a letter after a hyphen stays small.
        start = c == ' ';
    }
    return out;
}

LinkPreview card(std::string title, std::string description, std::string site, std::string kind,
                 std::vector<std::string> facts) {
    LinkPreview c;
    c.Title = std::move(title);
    c.Description = std::move(description);
    c.Site = std::move(site);
    c.Kind = std::move(kind);
    c.Facts = std::move(facts);
    return c;
}

}  // namespace

// The body sits outside the header, so the record types it can serve are those instantiated in
// this file.
template <class Record>
Result<void> fetchJSON(std::string_view address, std::string_view host, const LookupReach& reach, Record& into) {
    VELKIN_TRY(fetched, fetchFrom(address, host, jsonCap, "application/json", reach));
    return decodeJson(fetched.body, into);
}

Result<LinkPreview> ripeOverview(std::string_view resource, const LookupReach& reach) {
    RipeAnswer answer;
    VELKIN_TRY_VOID(fetchJSON(serviceURL(ripeHost, "/data/prefix-overview/data.json?resource=" + queryEscape(resource)),
                              ripeHost, reach, answer));
    const RipeData& d = answer.Data;
    if (d.Resource.empty()) return fail("nothing is known about that address");
    std::vector<std::string> facts;
    for (std::size_t i = 0; i < d.ASNs.size() && i < 3; ++i)
        facts.push_back(fmt::format("AS{} {}", d.ASNs[i].ASN, d.ASNs[i].Holder));
    facts.push_back(d.Announced ? "Announced" : "Not announced");
    return card(d.Resource, d.Block.Desc, "RIPEstat", "network", std::move(facts));
}

// `digits` comes without the AS, which is added here for both the address and the title, and goes
// in unescaped, so callers must pass digits only.
Result<LinkPreview> lookupASN(std::string_view digits, const LookupReach& reach) {
    RipeAnswer answer;
    VELKIN_TRY_VOID(fetchJSON(serviceURL(ripeHost, "/data/as-overview/data.json?resource=AS" + std::string(digits)),
                              ripeHost, reach, answer));
    const RipeData& d = answer.Data;
    if (d.Holder.empty()) return fail("no registration found for that AS number");
    return card(fmt::format("AS{} \u00b7 {}", digits, d.Holder), d.Block.Desc, "RIPEstat", "network",
                {d.Announced ? "Announcing routes" : "Not announcing routes"});
}

Result<LinkPreview> lookupCVE(std::string_view id, const LookupReach& reach) {
    CveRecord record;
    VELKIN_TRY_VOID(fetchJSON(serviceURL(cveHost, "/api/cve/" + std::string(id)), cveHost, reach, record));
    const Container& cna = record.Containers.CNA;
    std::string description;
    // The first non-empty text is a fallback and a later English one replaces it, so the last
    // English text wins: fr, en, en-GB yields the en-GB one.
    for (const Description& d : cna.Descriptions) {
        if (d.Value.empty()) continue;
        if (description.empty() || d.Lang.starts_with("en")) description = d.Value;
    }
    std::vector<std::string> facts;
    const std::string& state = record.Metadata.State;
    if (!state.empty() && state != "PUBLISHED") facts.push_back(state);
    // Below any real score, so that 0.0 still counts and a negative value at the end means no
    // score was found.
    double best = -1;
    std::string severity;
    auto consider = [&](const Container& c) {
        for (const Metric& m : c.Metrics) {
            for (const auto* score : {&m.V40, &m.V31, &m.V30}) {
                // Strictly greater, so on a tie the score met first stays: the CNA's before an
                // ADP's, and within one metric the newer version's. The severity moves with its
                // score: 9.3 from the CNA gives way to 9.8 from an ADP, and a 7 after that changes
                // nothing.
                if (*score && (*score)->BaseScore && *(*score)->BaseScore > best) {
                    best = *(*score)->BaseScore;
                    severity = (*score)->BaseSeverity;
                }
            }
        }
    };
    consider(cna);
    for (const Container& adp : record.Containers.ADP) consider(adp);
    if (best >= 0) facts.push_back(fmt::format("CVSS {:.1f}", best) + (severity.empty() ? "" : " " + toUpper(severity)));
    // Ten characters make a full date: 2024-01-02T10:00:00 is cut to 2024-01-02, while 2024-03 is
    // too short and is left out.
    if (record.Metadata.DatePublished.size() > 9) facts.push_back("Published " + record.Metadata.DatePublished.substr(0, 10));
    return card(std::string(id) + " \u00b7 " + (cna.Title.empty() ? "Security vulnerability" : cna.Title), description,
                "CVE.org", "vulnerability", std::move(facts));
}

Result<LinkPreview> lookupRFC(std::string_view digits, const LookupReach& reach) {
    RfcRecord record;
    VELKIN_TRY_VOID(fetchJSON(serviceURL(rfcHost, "/rfc/rfc" + std::string(digits) + ".json"), rfcHost, reach, record));
    // The title decides whether the record is usable; a missing status or date only shortens the
    // list of facts.
    if (record.Title.empty()) return fail("no such RFC");
    std::vector<std::string> facts;
    if (!record.Status.empty()) facts.push_back(wordsCapitalised(record.Status));
    if (!record.PubDate.empty()) facts.push_back(record.PubDate);
    return card(fmt::format("RFC {} \u00b7 {}", digits, record.Title), record.Abstract, "RFC Editor", "standard",
                std::move(facts));
}

// Only the first three octets are sent: AABB.CCDD.EEFF becomes aabbccddeeff and is asked as
// aa:bb:cc.
Result<LinkPreview> lookupMAC(std::string_view mac, const LookupReach& reach) {
    std::string hex;
    for (char c : mac)
        if (c != ':' && c != '-' && c != '.') hex += c;
    hex = toLower(hex);
    if (hex.size() != 12) return fail("not a MAC address");
    const std::string prefix = hex.substr(0, 2) + ":" + hex.substr(2, 2) + ":" + hex.substr(4, 2);
    auto fetched = fetchFrom(serviceURL(macHost, "/" + prefix), macHost, vendorCap, "text/plain", reach);
    const std::string_view vendor = fetched ? trimSpace(fetched->body) : std::string_view();
    // An unknown prefix can be reported as JSON in the body, so a brace at the start counts as no
    // vendor. Fetch errors end in the same message, so a 404 and a timeout look alike to the
    // caller.
    if (!fetched || vendor.empty() || vendor.starts_with('{')) return fail("no vendor on record for that address");
    return card(std::string(vendor), "Vendor registered for the address prefix " + toUpper(prefix), "MAC Vendors",
                "vendor", {});
}

Result<LinkPreview> PublicLookups::look(const LookupTarget& target, std::string_view proxy) {
    // Copies the proxy and the roots but only points at the policy, which must outlive this
    // object.
    const LookupReach reach{std::string(proxy), policy_, roots_};
    if (target.Kind == "ip" || target.Kind == "prefix") return ripeOverview(target.Query, reach);
    if (target.Kind == "asn") return lookupASN(target.Query, reach);
    if (target.Kind == "cve") return lookupCVE(target.Query, reach);
    if (target.Kind == "rfc") return lookupRFC(target.Query, reach);
    if (target.Kind == "mac") return lookupMAC(target.Query, reach);
    return fail("unknown kind of value");
}

}  // namespace velkin
