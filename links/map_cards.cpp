/*
 * Makes a preview card for an OpenStreetMap search link. matchOSMSearch decides whether a link
 * qualifies; buildOSMSearch then takes the address from it, has the Geocoder find the place, words
 * it with placeText and has drawMap join map tiles into a picture with a marker. The Geocoder's
 * cache and its next send time are shared between threads under one mutex, which is not held while
 * waiting or fetching. Without a place there is no card, but without a map the card still stands.
 */
#include "links/map_cards.h"

#include <charconv>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "links/site_sources.h"
#include "platform/image.h"
#include "platform/json_read.h"
#include "platform/utf8.h"

namespace velkin {

// The position is read as text, the way Nominatim sends it, and becomes a number only in
// coordinate().
Result<void> fromJson(const JsonObjectReader& in, NominatimHit& v) {
    return in.fields(jsonField("lat", v.Lat), jsonField("lon", v.Lon), jsonField("display_name", v.DisplayName),
                     jsonField("address", v.Address));
}

namespace {

using namespace std::chrono_literals;

constexpr std::size_t maxAddressBytes = 200;
constexpr std::size_t tileCap = 1 << 20;
constexpr int zoom = 16;
constexpr int tileSize = 256;
// drawMap writes the halves of these sizes out as 256, 255, 128 and 127, so a new size must be
// changed there as well.
constexpr int mapWidth = 512;
constexpr int mapHeight = 256;

std::string hostOf(std::string_view address) {
    auto parsed = parseAddress(address);
    return parsed ? toLower(parsed->host) : std::string();
}

// Copies a tile with its top left corner at (left, top), which may lie outside the canvas; pixels
// that fall outside are skipped. Both images need four bytes a pixel and rows without padding.
void drawTile(Image& canvas, const Image& tile, std::int64_t left, std::int64_t top) {
    for (int ty = 0; ty < tile.height; ++ty) {
        const std::int64_t y = top + ty;
        if (y < 0 || y >= canvas.height) continue;
        for (int tx = 0; tx < tile.width; ++tx) {
            const std::int64_t x = left + tx;
            if (x < 0 || x >= canvas.width) continue;
            const std::size_t from = (static_cast<std::size_t>(ty) * tile.width + tx) * 4;
            const std::size_t to = (static_cast<std::size_t>(y) * canvas.width + x) * 4;
            std::copy_n(tile.rgba.begin() + static_cast<std::ptrdiff_t>(from), 4,
                        canvas.rgba.begin() + static_cast<std::ptrdiff_t>(to));
        }
    }
}

// Draws a red disc of radius 6 in a white ring out to radius 9, comparing squared distances: 6
// pixels to the side gives 36 and is red, 7 gives 49 and is white, 10 gives 100 and is left alone.
// Positions come from the map constants, so the canvas must have that size.
void drawMarker(Image& canvas) {
    for (int dy = -12; dy <= 12; ++dy) {
        for (int dx = -12; dx <= 12; ++dx) {
            const int d = dx * dx + dy * dy;
            if (d > 81) continue;
            const std::size_t at = (static_cast<std::size_t>(mapHeight / 2 + dy) * mapWidth + (mapWidth / 2 + dx)) * 4;
            const std::uint8_t red[4] = {225, 29, 72, 255}, white[4] = {255, 255, 255, 255};
            std::copy_n(d <= 36 ? red : white, 4, canvas.rgba.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
}

}  // namespace

Geocoder::Geocoder(Clock& clock, std::string base, std::size_t keep) : clock_(clock), base_(std::move(base)), keep_(keep) {}

// One instance for the process, created on first use, so all its callers share one cache and one
// spacing of requests.
Geocoder& Geocoder::shared() {
    static Geocoder geocoder(systemClock());
    return geocoder;
}

// The outer optional says whether the address was asked before, the inner one whether a place was
// found. An address known to have no place is thus told apart from a new one.
std::optional<std::optional<NominatimHit>> Geocoder::cached(const std::string& key) {
    std::lock_guard lock(mu_);
    auto found = cache_.find(key);
    if (found == cache_.end()) return std::nullopt;
    return found->second;
}

Result<NominatimHit> Geocoder::geocode(std::string_view address, const LinkSettings& links, const SourceFetch& fetch) {
    const std::string key = toLower(address);
    auto answerOf = [](const std::optional<NominatimHit>& hit) -> Result<NominatimHit> {
        if (!hit) return fail("no place found for that address");
        return *hit;
    };
    if (auto known = cached(key)) return answerOf(*known);

    Clock::Monotonic slot;
    {
        std::lock_guard lock(mu_);
        const auto now = clock_.monotonic();
        // Reserves a send time under the lock and moves the next one a second on. Three callers
        // arriving together at t get t, t+1s and t+2s. The sleep comes after the lock is released,
        // so the others can reserve theirs meanwhile.
        slot = nextSend_ && *nextSend_ > now ? *nextSend_ : now;
        nextSend_ = slot + 1s;
    }
    clock_.sleepUntil(slot);
    // Another caller may have stored the same address during the wait, which saves this request.
    if (auto known = cached(key)) return answerOf(*known);

    std::vector<NominatimHit> hits;
    // A failed fetch returns here and isn't cached, so the address can be tried again. An empty
    // answer goes on and is cached as "no place".
    VELKIN_TRY_VOID(apiGet(base_ + "/search?format=jsonv2&limit=1&addressdetails=1&q=" + queryEscape(address), hits,
                           links, fetch));
    std::optional<NominatimHit> first;
    if (!hits.empty()) first = std::move(hits.front());
    {
        std::lock_guard lock(mu_);
        // Tested before storing, so the cache can reach keep_ + 1 entries before it is emptied
        // whole.
        if (cache_.size() > keep_) cache_.clear();
        cache_[key] = first;
    }
    return answerOf(first);
}

bool matchOSMSearch(const ParsedAddress& link) {
    std::string host = toLower(link.host);
    if (host.starts_with("www.")) host.erase(0, 4);
    return host == mapSiteDomain && decodedPath(link) == "/search" && !trimSpace(queryValue(link.url, "query")).empty();
}

std::pair<std::string, std::string> placeText(const NominatimHit& hit) {
    auto part = [&](const char* key) -> const std::string* {
        auto found = hit.Address.find(key);
        return found == hit.Address.end() ? nullptr : &found->second;
    };
    auto text = [&](const char* key) { const std::string* p = part(key); return p ? *p : std::string(); };
    // Trimming removes the space left over when the house number or the road is missing. With
    // neither, the title is the display name up to its first comma, or all of it if there is none.
    std::string title(trimSpace(text("house_number") + " " + text("road")));
    if (title.empty()) title = std::string(trimSpace(std::string_view(hit.DisplayName).substr(0, hit.DisplayName.find(','))));
    std::vector<std::string> parts;
    // Takes only the first of these that is present, so a city hides its suburb.
    for (const char* key : {"city", "town", "village", "hamlet", "suburb"}) {
        if (const std::string* p = part(key)) {
            parts.push_back(*p);
            break;
        }
    }
    for (const char* key : {"state", "postcode", "country"})
        if (const std::string* p = part(key)) parts.push_back(*p);
    std::string description;
    for (const auto& p : parts) description += (description.empty() ? "" : ", ") + p;
    return {title, description};
}

std::optional<double> coordinate(std::string_view text, double limit) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text, so "52.5x" is refused. from_chars also accepts "inf"
    // and "nan", which the next check turns away.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!std::isfinite(value) || std::fabs(value) > limit) return std::nullopt;
    return value;
}

Result<Bytes> drawMap(double latitude, double longitude, const LinkSettings& links, const SourceFetch& fetch,
                            std::string_view tiles) {
    if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90 || std::fabs(longitude) > 180)
        return fail("the place has no position");
    // The Web Mercator world at this zoom is 65,536 tiles of 256 pixels, 16,777,216 a side.
    // Latitude 0 and longitude 0 fall on its middle, 8,388,608 both ways; y grows southwards.
    const double world = std::ldexp(1.0, zoom) * tileSize;
    const double phi = latitude * std::numbers::pi / 180;
    const double fy = (1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / std::numbers::pi) / 2 * world;
    const double fx = (longitude + 180) / 360 * world;
    // Close to latitude -90 the logarithm's argument can round to zero and give an infinite y, and
    // casting that to an integer would be undefined.
    if (!std::isfinite(fx) || !std::isfinite(fy)) return fail("the place has no position");
    const auto x = static_cast<std::int64_t>(std::floor(fx));
    const auto y = static_cast<std::int64_t>(std::floor(fy));

    Image canvas{mapWidth, mapHeight, std::vector<std::uint8_t>(static_cast<std::size_t>(mapWidth) * mapHeight * 4, 0)};
    fetchOpts o;
    o.Hosts = {hostOf(tiles)};
    o.Proxy = links.Proxy;
    o.TLS = fetch.page.TLS;
    // Visits the tiles that touch the canvas, which spans x-256 to x+255 and y-128 to y+127. For x
    // = y = 1000 that is columns 2 to 4 and rows 3 to 4, six tiles. One failed fetch or decode
    // gives up the whole map.
    for (std::int64_t column = (x - 256) / tileSize; column <= (x + 255) / tileSize; ++column) {
        for (std::int64_t row = (y - 128) / tileSize; row <= (y + 127) / tileSize; ++row) {
            VELKIN_TRY(tile, fetch.get(fmt::format("{}/{}/{}/{}.png", tiles, zoom, column, row), tileCap, "image/png", o));
            const auto* data = reinterpret_cast<const std::uint8_t*>(tile.body.data());
            VELKIN_TRY(image, decodeImage({data, tile.body.size()}, ImageFormat::png));
            // Shifts world pixels so that (x, y) lands on canvas point (256, 128). In the same
            // example tile column 2 starts at 512 - 1000 + 256 = -232, and drawTile cuts off what
            // hangs over.
            drawTile(canvas, image, column * tileSize - x + 256, row * tileSize - y + 128);
        }
    }
    // Drawn last, or the tiles would cover it.
    drawMarker(canvas);
    return encodePNGImage(canvas);
}

Result<LinkPreview> buildOSMSearch(const ParsedAddress& link, const LinkSettings& links, const SourceFetch& fetch,
                                   Geocoder& geocoder, std::string_view tiles) {
    const std::string address(trimSpace(queryValue(link.url, "query")));
    // Counted in bytes, not characters, and refused before geocode can reserve a send time.
    if (address.size() > maxAddressBytes) return fail("not an address");
    VELKIN_TRY(hit, geocoder.geocode(address, links, fetch));
    const auto latitude = coordinate(hit.Lat, 90), longitude = coordinate(hit.Lon, 180);
    if (!latitude || !longitude) return fail("the place has no position");
    LinkPreview card;
    card.Site = "OpenStreetMap";
    card.Kind = "place";
    card.Icon = "map-pin";
    card.Facts = {"© OpenStreetMap contributors"};
    std::tie(card.Title, card.Description) = placeText(hit);
    // A failed map is dropped without an error, leaving a card with text only.
    if (auto map = drawMap(*latitude, *longitude, links, fetch, tiles)) card.PngImage = std::move(*map);
    return cleanPreview(card);
}

Result<LinkPreview> buildOSMSearch(const ParsedAddress& link, const LinkSettings& links, const SourceFetch& fetch) {
    return buildOSMSearch(link, links, fetch, Geocoder::shared(), tileBase);
}

}  // namespace velkin
