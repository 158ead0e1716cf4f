#include "links/link_preview.h"

namespace velkin {

void toJson(JsonWriter& w, const LinkPreview& card) {
    w.object([&] {
        w.member("url", card.URL);
        w.member("title", card.Title);
        w.member("description", card.Description, Omit::whenEmpty);
        w.member("site", card.Site, Omit::whenEmpty);
        w.member("kind", card.Kind, Omit::whenEmpty);
        w.member("icon", card.Icon, Omit::whenEmpty);
        w.member("image", card.Image, Omit::whenEmpty);
        w.member("facts", card.Facts, Omit::whenEmpty);
        w.member("author", card.Author, Omit::whenEmpty);
        w.member("published", card.Published, Omit::whenEmpty);
        w.member("logo", card.Logo, Omit::whenEmpty);
        w.member("color", card.Color, Omit::whenEmpty);
        w.member("large", card.Large, Omit::whenEmpty);
        w.member("imageWide", card.ImageWide, Omit::whenEmpty);
    });
}

}  // namespace velkin
