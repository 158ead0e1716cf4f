// The built-in oEmbed provider registry: the published list of providers with their endpoints
// and link schemes, carried in the engine as one JSON document and compiled into patterns on
// first use.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace velkin {

// The registry document as carried in the build.
std::string_view oembedRegistryDocument();

struct OEmbedEndpoint {
    std::string Name;  // the provider's name
    std::string URL;   // the endpoint's address, as the registry writes it
    std::vector<std::shared_ptr<const RE2>> patterns;  // one per usable scheme, in scheme order
};

// The endpoints with at least one usable scheme, in registry order. Built once per process on
// the first call (concurrent first callers wait for that one build), then only read. A
// document that does not decode gives an empty list for the rest of the run.
const std::vector<OEmbedEndpoint>& loadOEmbed();
// The same build over another document, for tests.
std::vector<OEmbedEndpoint> buildOEmbed(std::string_view document);

// The pattern of one registry scheme ("*" standing for any text), matching links of http and
// https alike; none when the scheme cannot be used.
std::shared_ptr<const RE2> schemeRegexp(std::string_view scheme);

struct OEmbedMatch {
    std::string provider;
    std::string endpoint;
};
// The first endpoint with a pattern matching the link, in list order.
std::optional<OEmbedMatch> oembedFor(std::string_view link, const std::vector<OEmbedEndpoint>& endpoints = loadOEmbed());

// The address oEmbed is asked for a link: the endpoint, url= the link, JSON, 640 wide.
std::string oembedRequestAddress(std::string_view endpoint, std::string_view link);

}  // namespace velkin
