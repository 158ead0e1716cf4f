/*
 * Falls back to one stateless shared object, so callers get a reference without testing for null.
 */
#include "links/enriched_cards.h"

#include "core/app.h"

namespace velkin {

EnrichedCards& noEnrichedCards() {
    static NoEnrichedCards none;
    return none;
}

EnrichedCards& enrichedCardsOf(App& app) { return app.enrichedCards ? *app.enrichedCards : noEnrichedCards(); }

}  // namespace velkin
