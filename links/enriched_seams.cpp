/*
 * Fills the renderer hooks with stubs that ignore their App and link; renderMerge moves its card
 * through with an empty shot.
 */
#include "links/enriched_seams.h"

namespace velkin {

std::optional<LinkPreview> enrichedGet(App&, std::string_view) { return std::nullopt; }

void enrichedPut(App&, std::string_view, const LinkPreview&) {}

void enrichedPrune(App&) {}

RenderMerged renderMerge(App&, std::string_view, LinkPreview card) { return {std::move(card), {}}; }

void attachShot(App&, LinkPreview&, const Bytes&) {}

}  // namespace velkin
