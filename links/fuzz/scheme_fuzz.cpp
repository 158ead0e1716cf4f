// Fuzzes the oEmbed scheme compiler: the first line is a registry scheme, the rest a link.
// A scheme gives a pattern or none, and a pattern is only ever matched; any crash, leak or
// sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "links/oembed_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view scheme = input, link;
    if (auto nl = input.find('\n'); nl != std::string_view::npos) {
        scheme = input.substr(0, nl);
        link = input.substr(nl + 1);
    }
    auto pattern = velkin::schemeRegexp(scheme);
    if (pattern == nullptr) return 0;
    velkin::OEmbedEndpoint entry{"P", "https://e.example/", {pattern}};
    (void)velkin::oembedFor(link, {entry});
    return 0;
}
