// The App's side of the lookup, rendered-page and settings routes: clicked-value cards, the
// desktop shell's rendered pages handed to the link preview that waits for them, and the
// carbons switch re-applied to every connection.
#include <cstdlib>

#include "accounts/conn.h"
#include "core/app.h"
#include "links/link_preview.h"
#include "links/lookup.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

constexpr std::size_t renderedTitleBytes = 200;
constexpr std::size_t renderedDescriptionBytes = 400;
constexpr std::size_t renderedImageBytes = 6u << 20;

bool underShell() {
    const char* shell = std::getenv("VELKIN_SHELL");
    return shell != nullptr && *shell != '\0';
}

}  // namespace

Result<LinkPreview> App::Lookup(std::string_view kind, std::string_view value) {
    const Settings settings = store_->Settings();
    if (!settings.Lookups) return fail("summaries are turned off");
    auto target = lookupTarget(kind, value);
    if (!target) return std::unexpected(target.error());
    return lookupService_->look(*target, settings.Links.Proxy);
}

Result<void> App::Rendered(std::string_view id, std::string_view title, std::string_view description,
                           std::string_view image) {
    if (!underShell()) return fail("not the desktop app");
    RenderedPage page;
    page.Title = clip(trimSpace(title), renderedTitleBytes);
    page.Description = clip(trimSpace(description), renderedDescriptionBytes);
    if (!image.empty()) {
        // A picture that is no use only leaves the card without one.
        if (auto bytes = base64Decode(image); bytes && bytes->size() <= renderedImageBytes) page.Image = std::move(*bytes);
    }
    if (!renders.deliver(id, std::move(page))) return fail("nobody is waiting for that");
    return {};
}

}  // namespace velkin
