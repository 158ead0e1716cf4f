/*
 * Turns text from pages and services into card text, and writes, reads, cleans and merges the
 * cards that hold it. Text takes one path: clip decodes the character references, collapses white
 * space and then cuts, so limits count the bytes that are shown and not the bytes of the source.
 * cleanPreview runs the texts it limits through clip, while mergePreview combines two cards
 * without cleaning them. The functions share no state besides constant tables.
 */
#include "links/link_preview.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/utf8.h"

namespace velkin {

namespace {

struct NamedReference {
    std::string_view name;
    std::string_view text;
};

// Must be sorted by name in byte order, because findReference searches it by halves; a row out of
// order would not be found reliably. Names stand without "&", and with ";" as part of the name
// where the reference needs one.
constexpr NamedReference namedReferences[] = {
#include "links/html_entities.inc"
};

// Counts the letters and digits before the ";". It bounds how far a "&" in ordinary text is
// followed, and so how many lookups it can cost; a longer name added to the list would not be
// found.
constexpr std::size_t longestReferenceName = 32;

// The characters Windows-1252 puts at 0x80..0x9F, which the HTML standard maps numeric
// references of those values to.
constexpr char32_t windows1252High[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178,
};

const NamedReference* findReference(std::string_view name) {
    auto begin = std::begin(namedReferences), end = std::end(namedReferences);
    auto it = std::lower_bound(begin, end, name, [](const NamedReference& r, std::string_view n) { return r.name < n; });
    if (it != end && it->name == name) return &*it;
    return nullptr;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A numeric reference at text[pos] == '&', '#' after it: the bytes it takes, or 0 for none.
std::size_t numericReference(std::string_view text, std::size_t pos, std::string& out) {
    // Skips "&#". Nothing is appended to out until a digit has been seen, so a return of 0 leaves
    // out as it was.
    std::size_t i = pos + 2;
    int base = 10;
    if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    }
    const std::size_t digitsAt = i;
    std::uint64_t value = 0;
    while (i < text.size()) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) break;
        // Stops growing once it is past the last code point, but the digits are still consumed. A
        // number of any length therefore cannot overflow and gives one U+FFFD, with no digits left
        // behind as text.
        if (value <= 0x10FFFF) value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        ++i;
    }
    // No digits, as in "&#" or "&#x;": not a reference, and the caller keeps the "&" as text.
    if (i == digitsAt) return 0;
    if (i < text.size() && text[i] == ';') ++i;
    char32_t c = static_cast<char32_t>(value);
    // Zero, surrogates and values past the last code point become the replacement character. 0x80
    // to 0x9F go through the table: &#150; is 0x96, index 22, which is U+2013.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) c = replacementChar;
    else if (value >= 0x80 && value <= 0x9F) c = windows1252High[value - 0x80];
    appendRune(out, c);
    return i - pos;
}

// A named reference at text[pos] == '&': the longest name of the list that follows.
std::size_t namedReference(std::string_view text, std::size_t pos, std::string& out) {
    std::size_t end = pos + 1;
    while (end < text.size() && end - pos - 1 < longestReferenceName && isAlnum(text[end])) ++end;
    if (end < text.size() && text[end] == ';') ++end;
    // Tries the whole run first and then one byte less each time. For "&notit;" it tries "notit;",
    // "notit" and "noti" before it finds "not" and returns 4, so "it;" stays as text.
    for (std::size_t length = end - pos - 1; length > 0; --length) {
        if (const NamedReference* found = findReference(text.substr(pos + 1, length))) {
            out += found->text;
            return length + 1;
        }
    }
    return 0;
}

// An icon is a name to look up, so one that is too long or has another character is refused as a
// whole; cut short it would name something else.
bool validIcon(std::string_view icon) {
    if (icon.empty() || icon.size() > 40) return false;
    return std::ranges::all_of(icon, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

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

// Keep these keys the same as those in toJson, or a card that is written and read back loses
// members.
Result<void> fromJson(const JsonObjectReader& in, LinkPreview& card) {
    return in.fields(jsonField("url", card.URL), jsonField("title", card.Title),
                     jsonField("description", card.Description), jsonField("site", card.Site),
                     jsonField("kind", card.Kind), jsonField("icon", card.Icon), jsonField("image", card.Image),
                     jsonField("facts", card.Facts), jsonField("author", card.Author),
                     jsonField("published", card.Published), jsonField("logo", card.Logo),
                     jsonField("color", card.Color), jsonField("large", card.Large),
                     jsonField("imageWide", card.ImageWide));
}

std::string decodeHtmlEntities(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, amp - pos));
        std::size_t taken = 0;
        if (amp + 1 < text.size() && text[amp + 1] == '#') taken = numericReference(text, amp, out);
        else taken = namedReference(text, amp, out);
        // A "&" that begins no reference is copied as it is. Taking one byte for it keeps the loop
        // moving forward.
        if (taken == 0) {
            out.push_back('&');
            taken = 1;
        }
        // Goes on after the reference, so decoded text is not decoded again: "&amp;lt;" gives
        // "&lt;" and not "<".
        pos = amp + taken;
    }
    return out;
}

std::string clip(std::string_view text, std::size_t limit) {
    return cutBytes(collapseSpace(decodeHtmlEntities(text)), limit);
}

// Changes the card in place and returns the same card. Run it once per card, as a second run would
// decode again and turn a shown "&lt;" into "<".
LinkPreview& cleanPreview(LinkPreview& card) {
    card.Title = clip(card.Title, 200);
    card.Description = clip(card.Description, 400);
    card.Site = clip(card.Site, 80);
    card.Kind = clip(card.Kind, 30);
    if (!validIcon(card.Icon)) card.Icon.clear();
    std::vector<std::string> facts;
    for (const auto& fact : card.Facts) {
        // Counts the facts that were kept, so blank ones do not use up one of the six places.
        if (facts.size() == 6) break;
        std::string clipped = clip(fact, 80);
        if (!clipped.empty()) facts.push_back(std::move(clipped));
    }
    card.Facts = std::move(facts);
    return card;
}

LinkPreview mergePreview(const LinkPreview* base, const LinkPreview& extra, Wins wins) {
    if (base == nullptr) return extra;
    LinkPreview out = *base;
    // Kind is left alone in this branch: an "article" stays one even if the extra card says
    // "video".
    if (wins == Wins::extra) {
        if (!extra.Title.empty()) out.Title = extra.Title;
        if (!extra.Site.empty()) out.Site = extra.Site;
        if (!extra.Description.empty()) out.Description = extra.Description;
        if (!extra.Image.empty()) out.Image = extra.Image;
        if (!extra.Author.empty()) out.Author = extra.Author;
    } else {
        // A title equal to the site name says nothing about the page, so it counts as a gap.
        if (out.Title.empty() || out.Title == out.Site) out.Title = extra.Title;
        if (out.Description.empty()) out.Description = extra.Description;
        if (out.Image.empty()) out.Image = extra.Image;
        if (out.Author.empty()) out.Author = extra.Author;
        if (out.Kind.empty() || out.Kind == "website") out.Kind = extra.Kind;
    }
    out.HintLarge = base->HintLarge || extra.HintLarge;
    return out;
}

}  // namespace velkin
