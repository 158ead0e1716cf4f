// What a hidden page renderer adds to link cards: the enriched-card file
// (link-enriched.json), thin pages rendered in a hidden window, and their page shots. The
// engine alone has no renderer: `NoEnrichedCards` stores no card, reads none, and passes a
// card unchanged; the desktop shell's renderer plugs in its own `EnrichedCards`.
#pragma once
#include <optional>
#include <string_view>

#include "links/link_preview.h"
#include "platform/encoding.h"

namespace velkin {

class App;

struct RenderMerged {
    LinkPreview card;
    Bytes shot;  // the rendered page's picture, empty for none
};

class EnrichedCards {
public:
    virtual ~EnrichedCards() = default;
    // The stored card of a normalised link, or none.
    virtual std::optional<LinkPreview> get(App& app, std::string_view link) = 0;
    virtual void put(App& app, std::string_view link, const LinkPreview& card) = 0;
    // Drops stored cards whose page shot is gone.
    virtual void prune(App& app) = 0;
    // A thin card improved by a rendered page.
    virtual RenderMerged renderMerge(App& app, std::string_view link, LinkPreview card) = 0;
    // Stores a page shot and makes it the card's picture.
    virtual void attachShot(App& app, LinkPreview& card, const Bytes& shot) = 0;
};

class NoEnrichedCards final : public EnrichedCards {
public:
    std::optional<LinkPreview> get(App&, std::string_view) override { return std::nullopt; }
    void put(App&, std::string_view, const LinkPreview&) override {}
    void prune(App&) override {}
    RenderMerged renderMerge(App&, std::string_view, LinkPreview card) override { return {std::move(card), {}}; }
    void attachShot(App&, LinkPreview&, const Bytes&) override {}
};

// The engine's own: no renderer.
EnrichedCards& noEnrichedCards();
// The App's renderer additions: its `enrichedCards`, or none.
EnrichedCards& enrichedCardsOf(App& app);

}  // namespace velkin
