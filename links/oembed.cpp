// oEmbed: the endpoints pages name and the providers' registry.
#include "links/link_sources.h"

namespace velkin {

std::optional<LinkPreview> oembedFetch(std::string_view, const SourceFetch&) { return std::nullopt; }

std::optional<LinkPreview> oembedPreview(std::string_view, const SourceFetch&) { return std::nullopt; }

}  // namespace velkin
