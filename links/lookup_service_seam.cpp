// The information services behind clicked-value lookups come with the link previews, whose
// cache and rate window they share. Until then a checked value gets no card, and the page
// drops the lookup box on the error as it does for any failed lookup.
#include "links/lookup.h"

namespace velkin {

Result<LinkPreview> lookupService(const LookupTarget&, std::string_view) {
    return fail("looking that up isn't available yet");
}

}  // namespace velkin
