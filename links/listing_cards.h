// Listing and search cards: links whose address already says what they show (a real-estate
// listing's street address, a search page's query, an auction item's title), read from the
// link itself, so their card stands even when the site refuses automated fetches or answers
// with a bot check. A process-wide breaker stops fetching from a site that keeps refusing.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "links/link_preview.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace velkin {

// What the pipeline does with a link that has a listing card.
class ListingCard {
public:
    virtual ~ListingCard() = default;
    // The key the refusal breaker counts by.
    virtual std::string cardProvider() const = 0;
    // Whether the site's page is fetched at all.
    virtual bool cardFetch() const = 0;
    // The card to show, made from the fetched card (or from nothing), and whether the fetch
    // was bare: no fetched card, or one without picture, description and facts.
    virtual std::pair<LinkPreview, bool> cardDress(std::optional<LinkPreview> fetched) const = 0;
};

// A listing of one of the three real-estate sites.
struct PropertyInfo final : ListingCard {
    std::string Provider, Name, Color, ListingID, Address, City, State, PostalCode;

    std::string cardProvider() const override { return Provider; }
    bool cardFetch() const override { return true; }
    std::pair<LinkPreview, bool> cardDress(std::optional<LinkPreview> fetched) const override;

    std::string title() const;
    std::string description() const;
    std::pair<LinkPreview, bool> dress(std::optional<LinkPreview> fetched) const;
};

// A search results page or an eBay link.
struct SiteCard final : ListingCard {
    std::string provider, name, color, icon, kind, title, desc;
    bool fetch = false;

    std::string cardProvider() const override { return provider; }
    bool cardFetch() const override { return fetch; }
    std::pair<LinkPreview, bool> cardDress(std::optional<LinkPreview> fetched) const override;
};

std::optional<PropertyInfo> parsePropertyURL(std::string_view link);
std::optional<SiteCard> siteCardFor(std::string_view link);
// The listing of a link, else its search or eBay card, else none.
std::unique_ptr<ListingCard> listingCardFor(std::string_view link);

// Control characters of the Latin-1 range as blanks, then clipped to 200 bytes.
std::string cleanQuery(std::string_view text);
// The card is a bot-check page: its title (or, untitled, its description) says so.
bool isChallenge(const std::optional<LinkPreview>& card);

// Refusals by provider: three within 15 minutes pause fetching from it for an hour. One per
// process, shared by every App; its lock is held only inside open and note.
class PropertyBreaker {
public:
    explicit PropertyBreaker(Clock& clock) : clock_(clock) {}
    static PropertyBreaker& shared();

    bool open(const std::string& provider);
    // One fetch's outcome: its error (none for a success) and whether it was a bot check.
    void note(const std::string& provider, const Error* error, bool challenge);

private:
    Clock& clock_;
    std::mutex mu_;
    std::map<std::string, std::vector<Clock::Monotonic>> refusals_;
    std::map<std::string, Clock::Monotonic> pausedUntil_;
};

}  // namespace velkin
