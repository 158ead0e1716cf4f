// The App's side of the lookup, rendered-page and settings routes: clicked-value cards, the
// desktop shell's rendered pages handed to the link preview that waits for them, and the
// carbons switch re-applied to every connection.
#include <cstdlib>

#include "accounts/conn.h"
#include "core/app.h"
#include "links/link_preview.h"
#include "links/lookup.h"
#include "links/remote_fetch.h"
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
    const std::string key = std::string(kind) + "|" + toLower(trimSpace(value));
    {
        std::lock_guard lock(lookupCache_.mu);
        auto found = lookupCache_.entries.find(key);
        if (found != lookupCache_.entries.end() && clock_->monotonic() - found->second.stored < LookupCache::life) {
            if (found->second.card) return *found->second.card;
            return fail(found->second.error);
        }
    }
    if (!linkAllowed()) return fail("too many lookups at once; try again shortly");
    auto card = lookupService_->look(*target, settings.Links.Proxy);
    // A fetch refused for want of a free slot sent nothing: keeping it for a day would
    // contradict its own "in a moment".
    if (!card && card.error().message() == fetchBusy) return card;
    std::lock_guard lock(lookupCache_.mu);
    if (lookupCache_.entries.size() > LookupCache::maxEntries) lookupCache_.entries.clear();
    LookupCache::Entry entry{.stored = clock_->monotonic()};
    if (card) entry.card = cleanPreview(*card);
    else entry.error = card.error().message();
    lookupCache_.entries.insert_or_assign(key, entry);
    if (entry.card) return *entry.card;
    return card;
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
