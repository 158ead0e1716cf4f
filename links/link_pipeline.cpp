// The link preview pipeline of an App: the settings gate and address checks, the memory cache
// and the shared rate window, then the card from the preview service, a site source, or the
// page itself with oEmbed, finished with its picture.
#include <algorithm>

#include "core/app.h"
#include "core/startup.h"
#include "links/brands.h"
#include "links/enriched_cards.h"
#include "links/link_sources.h"
#include "links/listing_cards.h"
#include "links/page_meta.h"
#include "links/plain_client.h"
#include "links/remote_fetch.h"
#include "core/settings_check.h"
#include "core/updater.h"
#include "platform/json_read.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t maxLinkBytes = 2000;
constexpr std::size_t pageCap = 1 << 20;
constexpr std::size_t serviceAnswerCap = 256 << 10;
constexpr std::size_t sniffBytes = 512;

constexpr std::chrono::seconds cardLifetime = 1h;
constexpr std::chrono::seconds errorLifetime = 5min;
constexpr std::chrono::seconds enrichedLifetime = 24h;
constexpr std::chrono::seconds bareLifetime = 6h;      // a listing whose page said nothing
constexpr std::chrono::seconds listingLifetime = 7 * 24h;  // a link whose site is never fetched

// An explicit lifetime wins; zero falls back on the kind of entry, so failures are retried sooner
// than cards are rebuilt.
std::chrono::seconds lifetimeOf(const LinkEntry& entry) {
    if (entry.lifetime.count() > 0) return entry.lifetime;
    return entry.card ? cardLifetime : errorLifetime;
}

fetchOpts pageOptions(const App& app, const LinkSettings& links) {
    fetchOpts o;
    o.AnyHost = true;
    o.AllowHTTP = true;
    o.Proxy = links.Proxy;
    o.Truncate = true;
    if (!app.linkExtraRoots.empty()) o.TLS = RemoteTls{app.linkExtraRoots};
    return o;
}

// Pictures of a preview service's cards: any host, http only when the service itself is
// http, no proxy, no truncation.
fetchOpts servicePictureOptions(const App& app, const LinkSettings& links) {
    fetchOpts o;
    o.AnyHost = true;
    auto service = parseAddress(links.Service);
    o.AllowHTTP = service && service->scheme == "http";
    if (!app.linkExtraRoots.empty()) o.TLS = RemoteTls{app.linkExtraRoots};
    return o;
}

// Returns a reference whose address buildPreview keeps in its SourceFetch, so a policy set on the
// App must outlive the build.
const AddressPolicy& policyOf(const App& app) {
    return app.linkAddresses != nullptr ? *app.linkAddresses : systemAddressPolicy();
}

Result<LinkPreview> callPreviewService(std::string_view link, const LinkSettings& links) {
    // Checked before the request is built, so neither the link nor the service key goes to an
    // address that fails the test.
    if (auto ok = httpsOrLoopback(links.Service); !ok) return failf("preview service: {}", ok.error().message());
    JsonWriter w;
    w.object([&] { w.member("url", link); });
    std::string body = w.take();
    auto request = newJSONRequest(links.Service, std::move(body), links.ServiceKey);
    if (!request) return failf("preview service: {}", request.error().message());
    auto answer = plainExchange(std::move(*request), serviceAnswerCap);
    if (!answer) return fail("couldn't reach the preview service");
    if (answer->status != 200) return failf("the preview service answered {}", answer->status);
    LinkPreview card;
    // A cut answer is refused even if its beginning would parse. What does parse still goes
    // through cleanPreview, as the service's texts come from outside.
    if (answer->truncated || !decodeJson(answer->body, card)) return fail("the preview service's answer isn't valid");
    return cleanPreview(card);
}

Result<LinkPreview> finishPreview(App& app, const std::string& link, LinkPreview card, const fetchOpts& pictures) {
    // Tested before the picture step, so a card without title, description and facts costs no
    // picture download. A site name or picture alone isn't enough.
    if (card.Title.empty() && card.Description.empty() && card.Facts.empty())
        return fail("that page has nothing to preview");
    app.attachPreviewImage(card, pictures);
    // The card carries the link that was asked for, whatever address the service, source or page
    // reported.
    card.URL = link;
    return card;
}

// Either sign is enough: a content type naming html, or a "<" within the first 512 bytes, which
// admits pages sent with a wrong or missing type.
bool looksLikeHTML(const Fetched& page) {
    std::string type = toLower(page.contentType);
    if (type.find("html") != std::string::npos) return true;
    return std::string_view(page.body).substr(0, sniffBytes).find('<') != std::string_view::npos;
}

// Builds a card without touching the memory cache or the rate window. A configured preview service
// is the sole source, and its failure is final. Otherwise a matching site source is tried first,
// and if it yields nothing the page itself is read.
Result<LinkPreview> buildPreview(App& app, const std::string& link, const ParsedAddress& parsed,
                                 const LinkSettings& links) {
    if (!links.Service.empty()) {
        VELKIN_TRY(card, callPreviewService(link, links));
        return finishPreview(app, link, std::move(card), servicePictureOptions(app, links));
    }
    const fetchOpts page = pageOptions(app, links);
    const SourceFetch fetch{page, &policyOf(app)};
    if (const LinkProvider* source = providerFor(parsed, links)) {
        if (auto card = source->build(parsed, links, fetch)) return finishPreview(app, link, std::move(*card), page);
    }

    // Both are kept because a failed page doesn't end the build: oEmbed can still supply a card
    // and clear the error. If the page is refused but oembedPreview answers, the merge starts from
    // a null card and the link gets its preview.
    std::optional<Error> error;
    std::optional<LinkPreview> card;
    auto fetched = fetch.get(link, pageCap, "text/html,application/xhtml+xml", page);
    if (!fetched) {
        error = fetched.error();
    } else if (!looksLikeHTML(*fetched)) {
        error = Error("that link isn't a web page");
    } else {
        card = parsePage(decodePage(fetched->body, fetched->contentType), fetched->finalURL);
    }

    if (providerOn(links, "oembed")) {
        // An oEmbed address named by the page is used in place of the general lookup; if that
        // fetch fails, the page's card stands as it is.
        if (card && !card->OEmbedURL.empty()) {
            if (auto embedded = oembedFetch(card->OEmbedURL, "", links, fetch)) {
                card = mergePreview(&*card, *embedded, Wins::extra);
                error.reset();
            }
        } else if (!card || card->Image.empty() || card->Description.empty() || card->Title.empty() ||
                   card->Title == card->Site) {
            if (auto embedded = oembedPreview(link, links, fetch)) {
                card = mergePreview(card ? &*card : nullptr, *embedded, Wins::base);
                error.reset();
            }
        }
    }
    if (error) return std::unexpected(*error);
    if (!card) return fail("that page has nothing to preview");

    RenderMerged rendered = enrichedCardsOf(app).renderMerge(app, link, std::move(*card));
    auto finished = finishPreview(app, link, std::move(rendered.card), page);
    // The shot is attached after finishPreview, whose picture step would otherwise run over it,
    // and stored last so that the saved card includes it. Without a renderer the shot is empty and
    // this is skipped.
    if (finished && !rendered.shot.empty()) {
        enrichedCardsOf(app).attachShot(app, *finished, rendered.shot);
        enrichedCardsOf(app).put(app, link, *finished);
    }
    return finished;
}

}  // namespace

// Counts one request in a fixed window that starts with the first call after the previous one has
// run out. The 61st call within 60 seconds is refused, and refused calls are counted too. It locks
// the cache mutex itself, so the caller must not hold it.
bool App::linkAllowed() {
    const auto now = clock_->monotonic();
    std::lock_guard lock(linkCache_.mu);
    if (!linkCache_.windowStart || now - *linkCache_.windowStart > LinkCache::window) {
        linkCache_.windowStart = now;
        linkCache_.windowCount = 0;
    }
    ++linkCache_.windowCount;
    return linkCache_.windowCount <= LinkCache::windowRequests;
}

Result<LinkPreview> App::PreviewLink(std::string_view link) {
    // A copy, so one call works with the same settings throughout even if they are changed during
    // the build.
    const LinkSettings links = store_->Settings().Links;
    if (!links.Enabled) return fail("link previews are turned off");
    if (link.size() > maxLinkBytes) return fail("not a link we can preview");
    auto parsed = parseAddress(trimSpace(link));
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty() || parsed->hasUser)
        return fail("not a link we can preview");
    // Comes before the cache lookup, so turning a site off also hides cards already held in
    // memory.
    if (links.Skip && hostAllowed(*links.Skip, parsed->host)) return fail("previews are turned off for that site");
    // The parsed address, not the text as given, is the key for memory, stored cards and fetching.
    const std::string key = parsed->url;

    {
        std::lock_guard lock(linkCache_.mu);
        auto it = linkCache_.entries.find(key);
        // Failures are answered from memory as well, which keeps a broken link from being fetched
        // at each request. Hits return before linkAllowed and use up none of the window.
        if (it != linkCache_.entries.end() && clock_->monotonic() - it->second.at < lifetimeOf(it->second)) {
            if (it->second.card) return *it->second.card;
            return fail(it->second.error);
        }
    }
    if (auto stored = enrichedCardsOf(*this).get(*this, key)) {
        std::lock_guard lock(linkCache_.mu);
        // Copied into memory for 24 hours from now, so later calls don't have to ask the store;
        // this too is free of the rate window.
        linkCache_.entries[key] = LinkEntry{stored, {}, clock_->monotonic(), enrichedLifetime};
        return *stored;
    }
    if (!linkAllowed()) return fail("too many previews at once; try again shortly");

    // A brand's sites may be closed to fetching; a listing site is fetched unless its
    // breaker is open, a search site never. A link with a brand or a listing card always
    // gets a card: the build's error is dropped.
    const std::optional<Brand> brand = brandFor(parsed->host, addonFolder.empty() ? addonDir() : addonFolder);
    const std::unique_ptr<ListingCard> listing = listingCardFor(key);
    bool fetch = !(brand && brand->NoFetch);
    if (fetch && listing) fetch = listing->cardFetch() && !PropertyBreaker::shared().open(listing->cardProvider());
    // A placeholder that doesn't reach the caller: fetching is skipped only for a brand or a
    // listing, and both replace it with a dressed card below.
    Result<LinkPreview> built = fail("not fetched");
    if (fetch) {
        built = buildPreview(*this, key, *parsed, links);
        if (listing) {
            std::optional<LinkPreview> card;
            if (built) card = *built;
            const bool challenge = isChallenge(card);
            // Reported only after a real attempt, so a skipped fetch doesn't count as a result for
            // the breaker.
            PropertyBreaker::shared().note(listing->cardProvider(), built ? nullptr : &built.error(), challenge);
            // A bot check can arrive as a normal page and build a card; making it an error keeps
            // its text out of the dressed card.
            if (challenge) built = fail("a bot check");
        }
    }
    std::chrono::seconds lifetime{0};
    // The listing goes first, so a brand that also matches dresses the listing's card rather than
    // the raw build. A failed build is passed on as no card.
    if (listing) {
        auto [dressed, bare] = listing->cardDress(built ? std::optional<LinkPreview>(std::move(*built)) : std::nullopt);
        built = std::move(cleanPreview(dressed));
        // A listing that is never fetched keeps its card 7 days and a bare one 6 hours; otherwise
        // the lifetime stays zero and lifetimeOf gives 1 hour.
        if (!listing->cardFetch()) lifetime = listingLifetime;
        else if (bare) lifetime = bareLifetime;
    }
    if (brand) {
        LinkPreview dressed = dress(*brand, key, built ? std::optional<LinkPreview>(std::move(*built)) : std::nullopt);
        built = std::move(cleanPreview(dressed));
    }

    // Taken only now because the build may wait on the network. Two calls for the same link can
    // therefore both build it, and the later one replaces the entry.
    std::lock_guard lock(linkCache_.mu);
    auto& entries = linkCache_.entries;
    if (entries.size() >= LinkCache::evictAt) {
        const auto now = clock_->monotonic();
        for (auto it = entries.begin(); it != entries.end() && entries.size() >= LinkCache::evictTo;) {
            // At 500 entries the first one met is dropped whatever its age, which brings the size
            // to 499. From there only entries more than an hour old go, until fewer than 375
            // remain or the walk ends.
            if (now - it->second.at > 1h || entries.size() >= LinkCache::evictAt) it = entries.erase(it);
            else ++it;
        }
    }
    LinkEntry entry;
    entry.at = clock_->monotonic();
    entry.lifetime = lifetime;
    if (built) {
        // Copied rather than moved, as built is still returned to the caller.
        entry.card = *built;
    } else {
        entry.error = built.error().message();
    }
    entries[key] = std::move(entry);
    return built;
}

}  // namespace velkin
