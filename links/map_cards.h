// Street-address cards: the map site's search link of an address, geocoded by the geocoding
// service and drawn as a small map from the map site's tiles with a marker on the place.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "links/link_sources.h"
#include "platform/clock.h"

namespace velkin {

// The services' fixed public addresses.
inline constexpr std::string_view mapSiteDomain = "openstreetmap.org";
inline constexpr std::string_view geocoderBase = "https://nominatim.openstreetmap.org";
inline constexpr std::string_view tileBase = "https://tile.openstreetmap.org";

// One hit of the geocoder's answer.
struct NominatimHit {
    std::string Lat, Lon, DisplayName;
    std::map<std::string, std::string> Address;  // address parts by key
};

// The process-wide geocoder: a cache of answers by address (lower case; hits and no-hit
// marks, emptied when a new answer arrives while it holds over 500 keys) and the pacing of
// one request per second. Its lock is held only to read and write the cache and to reserve
// the next send time, never across the wait or the request: each caller takes the next free
// second, sleeps until then, looks at the cache again (an answer for the same address may
// have come meanwhile) and only then asks.
class Geocoder {
public:
    static constexpr std::size_t maxAddresses = 500;
    explicit Geocoder(Clock& clock, std::string base = std::string(geocoderBase), std::size_t keep = maxAddresses);
    static Geocoder& shared();

    // The first hit for the address; "no place found for that address" for no hit (now or
    // remembered), and apiGet's errors, which are not remembered.
    [[nodiscard]] Result<NominatimHit> geocode(std::string_view address, const LinkSettings& links, const SourceFetch& fetch);

private:
    // The cached answer for a key: none when unknown, a hit or no hit otherwise.
    std::optional<std::optional<NominatimHit>> cached(const std::string& key);

    Clock& clock_;
    const std::string base_;
    const std::size_t keep_;  // the cache is emptied when an answer arrives while it holds more
    std::mutex mu_;  // guards the two below; nothing else is locked while it is held
    std::optional<Clock::Monotonic> nextSend_;
    std::unordered_map<std::string, std::optional<NominatimHit>> cache_;
};

// The map site's search page (with or without "www"), path exactly "/search", and a first
// `query` value that is not blank.
bool matchOSMSearch(const ParsedAddress& link);
// The card of an address search: site, kind, icon, the map's credit, title and description of
// the place, and the drawn map as the card's picture (none when drawing fails).
[[nodiscard]] Result<LinkPreview> buildOSMSearch(const ParsedAddress& link, const LinkSettings& links, const SourceFetch& fetch);
[[nodiscard]] Result<LinkPreview> buildOSMSearch(const ParsedAddress& link, const LinkSettings& links, const SourceFetch& fetch,
                                                 Geocoder& geocoder, std::string_view tiles);

// (title, description) of a hit.
std::pair<std::string, std::string> placeText(const NominatimHit& hit);
// A coordinate of a hit: a finite number within the limit; none otherwise.
std::optional<double> coordinate(std::string_view text, double limit);
// A 512 by 256 PNG of the map at zoom 16 around the place, with a red marker ringed in white
// at its centre. The first tile that fails ends it with that error.
[[nodiscard]] Result<Bytes> drawMap(double latitude, double longitude, const LinkSettings& links,
                                          const SourceFetch& fetch, std::string_view tiles = tileBase);

}  // namespace velkin
