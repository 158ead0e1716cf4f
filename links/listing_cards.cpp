/*
 * Builds link cards from the address alone for three real-estate sites, seven search engines and
 * eBay, and merges them with whatever the page itself gave. listingCardFor tries the property
 * parsers, then siteCardFor; both send the link through listingLink, then let a table or host
 * pattern pick the parser. The caller hands the fetched card, or nothing, to cardDress, which
 * fills the gaps and reports whether the fetch was bare. PropertyBreaker holds the only state that
 * changes between calls: open is asked before a fetch, and note is told how it went.
 */
#include "links/listing_cards.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <re2/re2.h>

#include "links/site_sources.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

using namespace std::chrono_literals;

// Limits the whole address in siteCardFor; exactly 2000 bytes still pass.
constexpr std::size_t maxLinkBytes = 2000;
// Limits the decoded path in parsePropertyURL, before it is split into segments.
constexpr std::size_t maxPathBytes = 600;
// One longer word makes slugTokens refuse the whole slug; nothing is cut short.
constexpr std::size_t maxSlugWordBytes = 40;
constexpr std::size_t maxSlugWords = 20;
// A refusal exactly this old no longer counts.
constexpr auto refusalWindow = 15min;
constexpr auto pause = 1h;

// One row per site. The parser fills only what the path says; parsePropertyURL adds provider, name
// and color afterwards. The views point at string literals, so a row never dangles.
struct ListingSite {
    std::string_view provider, name, color, domain;
    std::optional<PropertyInfo> (*parse)(const std::vector<std::string>& segments);
};

// Keys are lower case because lookups lower the word first. An abbreviation stays one ("st" gives
// "St", not "Street"). The same table tells splitAddressSlug where a street ends, so a new entry
// also changes how addresses are divided.
const std::map<std::string, std::string, std::less<>>& streetSuffixes() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"st", "St"},         {"ave", "Ave"},         {"blvd", "Blvd"},           {"rd", "Rd"},         {"dr", "Dr"},
        {"ln", "Ln"},         {"ct", "Ct"},           {"way", "Way"},             {"pl", "Pl"},         {"cir", "Cir"},
        {"pkwy", "Pkwy"},     {"ter", "Ter"},         {"trl", "Trl"},             {"hwy", "Hwy"},       {"street", "Street"},
        {"avenue", "Avenue"}, {"boulevard", "Boulevard"}, {"road", "Road"},       {"drive", "Drive"},   {"lane", "Lane"},
        {"court", "Court"},   {"place", "Place"},     {"circle", "Circle"},       {"terrace", "Terrace"}, {"trail", "Trail"},
        {"parkway", "Parkway"}, {"highway", "Highway"}, {"loop", "Loop"},         {"sq", "Sq"},         {"aly", "Aly"},
    };
    return table;
}

constexpr std::array<std::string_view, 8> compassDirections = {"n", "s", "e", "w", "ne", "nw", "se", "sw"};

// These words also make splitAddressSlug keep the word after them in the street part.
const std::map<std::string, std::string, std::less<>>& unitWords() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"apt", "Apt"}, {"unit", "Unit"}, {"ste", "Ste"}, {"suite", "Suite"}, {"apartment", "Apartment"}};
    return table;
}

// Keyed by upper-case code. The keys decide what isState accepts, and the names are used by
// PropertyInfo::description.
const std::map<std::string, std::string, std::less<>>& usStateNames() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"AL", "Alabama"},      {"AK", "Alaska"},        {"AZ", "Arizona"},       {"AR", "Arkansas"},
        {"CA", "California"},   {"CO", "Colorado"},      {"CT", "Connecticut"},   {"DE", "Delaware"},
        {"DC", "District of Columbia"}, {"FL", "Florida"}, {"GA", "Georgia"},     {"HI", "Hawaii"},
        {"ID", "Idaho"},        {"IL", "Illinois"},      {"IN", "Indiana"},       {"IA", "Iowa"},
        {"KS", "Kansas"},       {"KY", "Kentucky"},      {"LA", "Louisiana"},     {"ME", "Maine"},
        {"MD", "Maryland"},     {"MA", "Massachusetts"}, {"MI", "Michigan"},      {"MN", "Minnesota"},
        {"MS", "Mississippi"},  {"MO", "Missouri"},      {"MT", "Montana"},       {"NE", "Nebraska"},
        {"NV", "Nevada"},       {"NH", "New Hampshire"}, {"NJ", "New Jersey"},    {"NM", "New Mexico"},
        {"NY", "New York"},     {"NC", "North Carolina"}, {"ND", "North Dakota"}, {"OH", "Ohio"},
        {"OK", "Oklahoma"},     {"OR", "Oregon"},        {"PA", "Pennsylvania"},  {"PR", "Puerto Rico"},
        {"RI", "Rhode Island"}, {"SC", "South Carolina"}, {"SD", "South Dakota"}, {"TN", "Tennessee"},
        {"TX", "Texas"},        {"UT", "Utah"},          {"VT", "Vermont"},       {"VA", "Virginia"},
        {"WA", "Washington"},   {"WV", "West Virginia"}, {"WI", "Wisconsin"},     {"WY", "Wyoming"},
    };
    return table;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay as they are.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}
// Accepts either case; callers store the code through upper so that it matches the table's keys.
bool isState(std::string_view s) { return s.size() == 2 && usStateNames().contains(upper(s)); }
// An empty string is not a number here, although all_of alone would say yes.
bool allDigits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }); }
bool isCompass(std::string_view word) {
    return word.size() <= 2 && std::ranges::find(compassDirections, toLower(word)) != compassDirections.end();
}
bool isSuffix(std::string_view word) { return streetSuffixes().contains(toLower(word)); }

// Percent-decoding that refuses a "%" not followed by two hex digits.
std::optional<std::string> strictDecode(std::string_view text) {
    // Needs its own ASCII test, since the check must come before any decoding.
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    // The bounds test comes first, so a "%" or "%4" at the very end is refused without reading
    // past the text.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%' && (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2]))) return std::nullopt;
    return percentDecode(text);
}

// The escaped path split at "/", empty pieces dropped.
std::vector<std::string> pathSegs(std::string_view url) {
    std::vector<std::string> out;
    // The path is split while still escaped, so an encoded slash ("%2F") stays inside its segment.
    const std::string path = rawPathOf(url);
    std::size_t at = 0;
    // The "<=" allows a last round at the end of the path; it finds an empty piece, adds nothing
    // and moves past the end, which stops the loop. "/a/b/" gives "a" and "b".
    while (at <= path.size()) {
        auto slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) out.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

// Splits a segment into words after decoding it, so "%20" separates words just as "-" does. A bad
// escape, too many words or an overlong word gives none; a segment of separators alone gives an
// empty list, which callers must tell apart.
std::optional<std::vector<std::string>> slugTokens(std::string_view segment) {
    auto decoded = strictDecode(segment);
    if (!decoded) return std::nullopt;
    std::vector<std::string> words;
    std::string word;
    // Skips empty words, so "Main--St" gives two. The clear is needed because a moved-from string
    // has no guaranteed content.
    auto flush = [&] {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
    };
    for (char c : *decoded) {
        if (c == '-' || c == '_' || c == '+' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') flush();
        else word.push_back(c);
    }
    // The last word has no separator after it to push it out.
    flush();
    if (words.size() > maxSlugWords) return std::nullopt;
    for (const auto& w : words)
        if (w.size() > maxSlugWordBytes) return std::nullopt;
    return words;
}

// The tables come first, so "nw" becomes "NW" and "apt" becomes "Apt". Other words get a capital
// only when wholly lower case: "main" becomes "Main", while "McLean" and "4th" stay as written.
std::string niceWord(std::string_view word) {
    if (isCompass(word)) return upper(word);
    if (auto s = streetSuffixes().find(toLower(word)); s != streetSuffixes().end()) return s->second;
    if (auto u = unitWords().find(toLower(word)); u != unitWords().end()) return u->second;
    std::string out(word);
    if (out == toLower(out) && !out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// Joins the half-open range from..to; a start at or past the end gives an empty string.
std::string niceWords(const std::vector<std::string>& words, std::size_t from = 0, std::size_t to = std::string::npos) {
    std::string out;
    for (std::size_t i = from; i < std::min(to, words.size()); ++i) out += (out.empty() ? "" : " ") + niceWord(words[i]);
    return out;
}

// Takes a trailing ZIP and then a trailing state code off the words.
void takeStateZip(std::vector<std::string>& words, std::string& state, std::string& zip) {
    // The ZIP goes first because it stands after the state: "IL 62701" must lose "62701" before
    // "IL" is the last word.
    if (!words.empty() && words.back().size() == 5 && allDigits(words.back())) {
        zip = words.back();
        words.pop_back();
    }
    // Requires two words, so a slug's only word is never taken for a state and the street or city
    // is not left empty.
    if (words.size() >= 2 && isState(words.back())) {
        state = upper(words.back());
        words.pop_back();
    }
}

// Splits words into street and city at the first street suffix. The search starts at the third
// word, so in "12 Court St Dayton" the name "Court" is passed over and "St" ends the street. For
// "123 main st nw apt 4 springfield" the end moves from 3 over "nw" to 4, then over "apt 4" to 6,
// leaving "Springfield" as the city.
std::pair<std::string, std::string> splitAddressSlug(const std::vector<std::string>& words) {
    std::size_t i = 2;
    while (i < words.size() && !isSuffix(words[i])) ++i;
    // Without a suffix nothing marks the boundary, so all words become the address and the city
    // stays empty.
    if (i >= words.size()) return {niceWords(words), {}};
    std::size_t end = i + 1;
    while (end < words.size() && isCompass(words[end])) ++end;
    if (end < words.size()) {
        // A unit word takes its number along; min keeps the end in range when the unit word is
        // last.
        if (unitWords().contains(toLower(words[end]))) end = std::min(end + 2, words.size());
        else if (words[end].starts_with('#')) ++end;
    }
    return {niceWords(words, 0, end), niceWords(words, end)};
}

// Reads homedetails/slug/number_zpid, or homedetails/number_zpid without a slug.
std::optional<PropertyInfo> parseZillow(const std::vector<std::string>& segs) {
    if (segs.size() < 2 || segs[0] != "homedetails") return std::nullopt;
    PropertyInfo info;
    static const RE2 zpid("(\\d{4,})_zpid");
    // Without a match the id stays empty, and the address may still carry the listing.
    RE2::PartialMatch(segs.back(), zpid, &info.ListingID);
    // With only two segments the second is the id itself, not an address slug.
    if (segs.size() >= 3) {
        // An unreadable slug is not fatal here: the listing can stand on its number alone.
        if (auto words = slugTokens(segs[1])) {
            takeStateZip(*words, info.State, info.PostalCode);
            if (!words->empty()) std::tie(info.Address, info.City) = splitAddressSlug(*words);
        }
    }
    if (info.ListingID.empty() && info.Address.empty()) return std::nullopt;
    return info;
}

// One letter or digit, then 3 to 40 letters, digits or hyphens: 4 to 41 characters in all.
bool listingIdShape(std::string_view s) {
    static const RE2 shape("^[A-Za-z0-9][A-Za-z0-9-]{3,40}$");
    return RE2::FullMatch(s, shape);
}

// Reads one segment of parts joined by "_", using the state code as the anchor. In
// "500-Oak-Ave_Austin_TX_78701_M12345-67890" the state is part 2, so the city is part 1, the
// street part 0, the ZIP part 3 and the id the last part.
std::optional<PropertyInfo> parseRealtor(const std::vector<std::string>& segs) {
    if (segs.size() < 2 || segs[0] != "realestateandhomes-detail") return std::nullopt;
    auto decoded = strictDecode(segs[1]);
    if (!decoded) return std::nullopt;
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        auto cut = decoded->find('_', at);
        // On the last round cut is npos and substr stops at the end by itself. The part is pushed
        // before the break, so parts is never empty and parts[0] and parts.back() are valid.
        parts.push_back(decoded->substr(at, cut - at));
        if (cut == std::string::npos) break;
        at = cut + 1;
    }
    if (parts.size() > 8) return std::nullopt;
    PropertyInfo info;
    // Starts at 1 because the city must stand before the state; this also keeps parts[state - 1]
    // in range.
    std::size_t state = 1;
    while (state < parts.size() && !isState(parts[state])) ++state;
    if (state >= parts.size()) {
        // With no state, only a lone part shaped like an id still makes a listing.
        if (parts.size() == 1 && listingIdShape(*decoded)) {
            info.ListingID = *decoded;
            return info;
        }
        return std::nullopt;
    }
    // A part that slugTokens refuses becomes an empty string rather than failing the whole link.
    auto words = [](const std::string& part) { return niceWords(slugTokens(part).value_or(std::vector<std::string>{})); };
    info.State = upper(parts[state]);
    info.City = words(parts[state - 1]);
    // With the state at 1, as in "Austin_TX", part 0 is the city and there is no street.
    if (state >= 2) info.Address = words(parts[0]);
    if (state + 1 < parts.size() && parts[state + 1].size() == 5 && allDigits(parts[state + 1])) info.PostalCode = parts[state + 1];
    // A five-digit ZIP also has the shape of an id; the comparison keeps "..._TX_78701" from
    // showing its ZIP as the listing number.
    if (state + 1 < parts.size() && parts.back() != info.PostalCode && listingIdShape(parts.back())) info.ListingID = parts.back();
    if (info.City.empty() && info.Address.empty()) return std::nullopt;
    return info;
}

// Reads state/city/street, an optional unit segment, then home/number.
std::optional<PropertyInfo> parseRedfin(const std::vector<std::string>& segs) {
    std::size_t home = segs.size();
    // Searches from the back so the last "home" counts. The test-then-decrement form visits index
    // 0 without wrapping the unsigned counter.
    for (std::size_t i = segs.size(); i-- > 0;) {
        if (segs[i] == "home") {
            home = i;
            break;
        }
    }
    // home equal to the size means not found. At least three segments must precede it, and one
    // must follow, for the indexing below to be valid.
    if (home == segs.size() || home < 3 || home + 1 >= segs.size()) return std::nullopt;
    static const RE2 number("^\\d{3,}$");
    if (!RE2::FullMatch(segs[home + 1], number)) return std::nullopt;
    if (!isState(segs[0])) return std::nullopt;
    PropertyInfo info;
    info.ListingID = segs[home + 1];
    info.State = upper(segs[0]);
    info.City = niceWords(slugTokens(segs[1]).value_or(std::vector<std::string>{}));
    std::vector<std::string> street = slugTokens(segs[2]).value_or(std::vector<std::string>{});
    // The state comes from the first segment; a code at the end of the street slug is removed and
    // dropped.
    std::string ignoredState;
    takeStateZip(street, ignoredState, info.PostalCode);
    info.Address = niceWords(street);
    // Only from index 4 on is there a segment between street and "home"; at 3 the one before is
    // the street itself.
    if (home >= 4 && toLower(segs[home - 1]).starts_with("unit-")) {
        auto unit = slugTokens(segs[home - 1]);
        // Exactly two words are expected: "unit-7" adds " Unit 7", while "unit-7-b" adds nothing.
        if (unit && unit->size() == 2) info.Address += " Unit " + (*unit)[1];
    }
    return info;
}

constexpr std::array<ListingSite, 3> listingSites = {{
    {"zillow", "Zillow", "#006aff", "zillow.com", parseZillow},
    {"realtor", "Realtor.com", "#d92228", "realtor.com", parseRealtor},
    {"redfin", "Redfin", "#a02021", "redfin.com", parseRedfin},
}};

// host is an RE2 pattern for the whole host, path the exact decoded path without its trailing
// slash, and key the query parameter that holds the search.
struct SearchEngine {
    std::string_view name, color, host, path, key;
};
// A row's position is also its index in hostPatterns. DuckDuckGo searches at the root, so its path
// is empty once the slash is dropped.
constexpr std::array<SearchEngine, 7> searchEngines = {{
    {"Google", "#4285f4",
     "(www\\.)?google\\.(com|co\\.uk|de|fr|ca|com\\.au|es|it|nl|co\\.in|co\\.jp|com\\.br|com\\.mx|ie|pl|se|ch|at|be|co\\.nz)",
     "/search", "q"},
    {"Bing", "#008373", "(www\\.)?bing\\.com", "/search", "q"},
    {"DuckDuckGo", "#de5833", "(www\\.)?duckduckgo\\.com", "", "q"},
    {"Brave Search", "#fb542b", "search\\.brave\\.com", "/search", "q"},
    {"Yahoo Search", "#6001d2", "search\\.yahoo\\.com", "/search", "p"},
    {"Ecosia", "#36acb1", "(www\\.)?ecosia\\.org", "/search", "q"},
    {"Kagi", "#ffb319", "kagi\\.com", "/search", "q"},
}};
constexpr std::string_view ebayHosts =
    "((www|m)\\.)?ebay\\.(com|co\\.uk|de|fr|it|es|ca|com\\.au|ie|nl|at|ch|pl|be|com\\.sg|com\\.my|ph|in|co\\.jp)";

// The host patterns compiled once: the search engines in table order, then eBay's.
const std::vector<std::unique_ptr<const RE2>>& hostPatterns() {
    // A function-local static is initialised once, even when several threads arrive together.
    static const std::vector<std::unique_ptr<const RE2>> compiled = [] {
        std::vector<std::unique_ptr<const RE2>> out;
        for (const auto& engine : searchEngines) out.push_back(std::make_unique<const RE2>(engine.host));
        out.push_back(std::make_unique<const RE2>(ebayHosts));
        return out;
    }();
    return compiled;
}
// The whole host must match, so a known name followed by another domain does not pass.
bool hostMatches(std::size_t row, const std::string& host) { return RE2::FullMatch(host, *hostPatterns()[row]); }
constexpr std::size_t ebayRow = searchEngines.size();

// The host of a link as the listing tables compare it: no port, one trailing dot dropped,
// lower case; none for a link that is not http or https.
std::optional<ParsedAddress> listingLink(std::string_view link, std::string& host) {
    auto parsed = parseAddress(link);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
    host = toLower(parsed->host);
    // "example.com." and "example.com" name the same host, so both must reach the same row.
    if (host.ends_with('.')) host.pop_back();
    return parsed;
}

// Takes item pages (itm) and search pages (sch); other eBay paths give no card.
std::optional<SiteCard> ebayCard(const ParsedAddress& link) {
    const auto segs = pathSegs(link.url);
    SiteCard card;
    card.name = "eBay";
    card.color = "#e53238";
    if (segs.size() >= 2 && segs[0] == "itm") {
        static const RE2 number("^\\d{9,14}$");
        if (!RE2::FullMatch(segs.back(), number)) return std::nullopt;
        // Stands as the title when the link has no usable slug.
        card.title = "eBay item " + segs.back();
        if (segs.size() >= 3 && segs[1].size() < 200) {
            if (auto words = slugTokens(segs[1]); words && !words->empty()) {
                std::string joined;
                // Joined without niceWord, so the words keep the spelling they have in the link.
                for (const auto& w : *words) joined += (joined.empty() ? "" : " ") + w;
                card.title = clip(joined, 120);
            }
        }
        card.provider = "ebay";
        card.icon = "shopping-bag";
        card.kind = "product";
        card.desc = "Item on eBay.";
        // Of all site cards only eBay items are fetched; search cards keep the default false.
        card.fetch = true;
        return card;
    }
    if (!segs.empty() && segs[0] == "sch") {
        card.title = cleanQuery(queryValue(link.url, "_nkw"));
        if (card.title.empty()) return std::nullopt;
        card.provider = "ebay-search";
        card.icon = "search";
        card.kind = "search";
        card.desc = "Search results on eBay.";
        return card;
    }
    return std::nullopt;
}

// A title alone does not count as content, so a page that gives only its title is bare.
bool bareCard(const std::optional<LinkPreview>& fetched) {
    return !fetched || (fetched->Image.empty() && fetched->Description.empty() && fetched->Facts.empty());
}

// Once a larger unit appears the smaller ones follow even when zero: 3600 seconds give "1h0m0s",
// 90 give "1m30s".
std::string durationText(std::chrono::seconds d) {
    const auto h = d.count() / 3600, m = d.count() % 3600 / 60, s = d.count() % 60;
    if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
    if (m > 0) return fmt::format("{}m{}s", m, s);
    return fmt::format("{}s", s);
}

}  // namespace

std::string cleanQuery(std::string_view text) {
    std::string out(text);
    // control characters of the Latin-1 range: C0, DEL, and C1 (U+0080..U+009F, two bytes in UTF-8)
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Compared as unsigned, since a plain char may be negative for bytes from 0x80 up.
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7f) {
            out[i] = ' ';
        } else if (c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(out[i + 1]) <= 0x9f) {
            // Two bytes become one blank, so the string shrinks by one and the next step lands on
            // the byte after the pair.
            out.replace(i, 2, " ");
        }
    }
    return clip(out, 200);
}

// The locality is "City, ST", or whichever of the two is known, and a ZIP is added only behind it.
// A ZIP with neither city nor state is therefore not shown.
std::string PropertyInfo::title() const {
    std::string locality = City;
    if (!City.empty() && !State.empty()) locality += ", " + State;
    else if (City.empty()) locality = State;
    if (!PostalCode.empty() && !locality.empty()) locality += " " + PostalCode;
    if (!Address.empty() && !locality.empty()) return Address + ", " + locality;
    if (!Address.empty()) return Address;
    if (City.empty() && State.empty()) return "Property Listing on " + Name;
    return "Property in " + City + (!City.empty() && !State.empty() ? ", " : "") + State;
}

std::string PropertyInfo::description() const {
    if (!City.empty() && !State.empty()) {
        // An unknown code would be shown as it is.
        auto name = usStateNames().find(State);
        return "Property listing in " + City + ", " + (name != usStateNames().end() ? name->second : State) +
               ". View details on " + Name + ".";
    }
    return "View this property listing on " + Name + ".";
}

std::pair<LinkPreview, bool> PropertyInfo::dress(std::optional<LinkPreview> fetched) const {
    // Must be worked out before the next line moves the fetched card away.
    const bool bare = bareCard(fetched);
    LinkPreview card = fetched ? std::move(*fetched) : LinkPreview{};
    // A street or city from the link beats the page's title. With neither, the page's title stays
    // unless it is empty or merely the site's name. The comparison needs the page's own Site, so
    // it must come before Site is overwritten below.
    if (!Address.empty() || !City.empty() || card.Title.empty() || card.Title == card.Site) card.Title = title();
    if (card.Description.empty()) card.Description = description();
    card.Site = Name;
    card.Kind = "property";
    // The page's own color wins; the site's is only a fallback.
    if (card.Color.empty()) card.Color = Color;
    return {std::move(card), bare};
}

std::pair<LinkPreview, bool> PropertyInfo::cardDress(std::optional<LinkPreview> fetched) const {
    auto dressed = dress(std::move(fetched));
    dressed.first.Icon = "house";
    return dressed;
}

std::pair<LinkPreview, bool> SiteCard::cardDress(std::optional<LinkPreview> fetched) const {
    const bool bare = bareCard(fetched);
    LinkPreview card = fetched ? std::move(*fetched) : LinkPreview{};
    // A card that is not to be fetched takes its title from the link whatever is passed in. For an
    // eBay item the page's title wins unless it is empty or just a site name, compared without
    // case against ours.
    if (!fetch || card.Title.empty() || card.Title == card.Site || toLower(card.Title) == toLower(name)) card.Title = title;
    if (!fetch || card.Description.empty()) card.Description = desc;
    card.Site = name;
    card.Kind = kind;
    card.Icon = icon;
    if (card.Color.empty()) card.Color = color;
    return {std::move(card), bare};
}

std::optional<PropertyInfo> parsePropertyURL(std::string_view link) {
    std::string host;
    auto parsed = listingLink(link, host);
    // The parsed check comes first, because decodedPath reads the address behind it.
    if (!parsed || decodedPath(*parsed).size() > maxPathBytes) return std::nullopt;
    for (const auto& site : listingSites) {
        if (host != site.domain && host != "www." + std::string(site.domain)) continue;
        auto info = site.parse(pathSegs(parsed->url));
        // A known host with an unreadable path ends the search, as no other row has the same
        // domain.
        if (!info) return std::nullopt;
        info->Provider = site.provider;
        info->Name = site.name;
        info->Color = site.color;
        return info;
    }
    return std::nullopt;
}

std::optional<SiteCard> siteCardFor(std::string_view link) {
    std::string host;
    auto parsed = listingLink(link, host);
    if (!parsed || parsed->url.size() > maxLinkBytes) return std::nullopt;
    // An eBay host is settled here, even when ebayCard finds nothing to show.
    if (hostMatches(ebayRow, host)) return ebayCard(*parsed);
    for (std::size_t row = 0; row < searchEngines.size(); ++row) {
        const SearchEngine& engine = searchEngines[row];
        if (!hostMatches(row, host)) continue;
        std::string path = decodedPath(*parsed);
        // Makes "/search/" equal to "/search", and "/" equal to the empty path.
        if (path.ends_with('/')) path.pop_back();
        if (path != engine.path) return std::nullopt;
        SiteCard card;
        card.title = cleanQuery(queryValue(parsed->url, engine.key));
        if (card.title.empty()) return std::nullopt;
        card.name = std::string(engine.name);
        // The name is lowered but its blanks stay, as in "search-brave search".
        card.provider = "search-" + toLower(card.name);
        card.color = std::string(engine.color);
        card.icon = "search";
        card.kind = "search";
        const bool images = engine.name == "Google" && queryValue(parsed->url, "tbm") == "isch";
        card.desc = std::string(images ? "Image search results" : "Search results") + " on " + card.name + ".";
        return card;
    }
    return std::nullopt;
}

// Ownership passes to the caller; null means the link has no listing card.
std::unique_ptr<ListingCard> listingCardFor(std::string_view link) {
    if (auto info = parsePropertyURL(link)) return std::make_unique<PropertyInfo>(std::move(*info));
    if (auto card = siteCardFor(link)) return std::make_unique<SiteCard>(std::move(*card));
    return nullptr;
}

bool isChallenge(const std::optional<LinkPreview>& card) {
    static const RE2 pattern(
        "(?i)just a moment|access denied|checking your browser|attention required|are you a (robot|human)|captcha|"
        "verify you are human|pardon our interruption|request blocked");
    if (!card) return false;
    if (RE2::PartialMatch(card->Title, pattern)) return true;
    // The description is read only for an untitled card, so a titled page that merely mentions a
    // captcha is kept.
    return card->Title.empty() && RE2::PartialMatch(card->Description, pattern);
}

PropertyBreaker& PropertyBreaker::shared() {
    static PropertyBreaker breaker(systemClock());
    return breaker;
}

// True means paused, so the provider should not be fetched. At the exact end of the pause it is
// false again. The lookup uses find, so asking adds no entry for an unknown provider.
bool PropertyBreaker::open(const std::string& provider) {
    std::lock_guard lock(mu_);
    auto found = pausedUntil_.find(provider);
    return found != pausedUntil_.end() && clock_.monotonic() < found->second;
}

// The log line is written under the breaker's lock (the log's own lock comes after it).
void PropertyBreaker::note(const std::string& provider, const Error* error, bool challenge) {
    std::lock_guard lock(mu_);
    bool refusal = challenge;
    // The status is recognised by the error's text, so its wording must stay in step with the
    // fetch code's messages.
    if (error != nullptr)
        for (std::string_view status : {"answered 403", "answered 429", "answered 503", "answered 999"})
            refusal = refusal || error->message().find(status) != std::string::npos;
    auto& times = refusals_[provider];
    if (!refusal) {
        // A success forgets earlier refusals; another error, such as a 404, neither adds nor
        // clears.
        if (error == nullptr) times.clear();
        return;
    }
    const auto now = clock_.monotonic();
    // Old refusals are dropped before the new one is counted, so the size is the number inside the
    // window.
    std::erase_if(times, [&](Clock::Monotonic t) { return now - t >= refusalWindow; });
    times.insert(times.begin(), now);
    // True on the third refusal.
    if (times.size() > 2) {
        pausedUntil_[provider] = now + pause;
        // Emptied so that, after the pause, it takes three new refusals to pause again.
        times.clear();
        logf("link previews: {} keeps refusing; leaving it alone for {} (cards are built from the link)", provider,
             durationText(std::chrono::duration_cast<std::chrono::seconds>(pause)));
    }
}

}  // namespace velkin
