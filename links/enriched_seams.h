// What the desktop shell's hidden renderer adds to link cards: the enriched-card file
// (link-enriched.json), thin pages rendered in a hidden window, and their page shots. This
// build renders nothing: no card is stored, none is read, and a card passes unchanged.
#pragma once
#include <optional>
#include <string_view>

#include "links/link_preview.h"
#include "platform/encoding.h"

namespace velkin {

class App;

// The stored card of a normalised link, or none.
std::optional<LinkPreview> enrichedGet(App& app, std::string_view link);
void enrichedPut(App& app, std::string_view link, const LinkPreview& card);
// Drops stored cards whose page shot is gone.
void enrichedPrune(App& app);

struct RenderMerged {
    LinkPreview card;
    Bytes shot;  // the rendered page's picture, empty for none
};
// A thin card improved by a rendered page.
RenderMerged renderMerge(App& app, std::string_view link, LinkPreview card);
// Stores a page shot and makes it the card's picture.
void attachShot(App& app, LinkPreview& card, const Bytes& shot);

}  // namespace velkin
