// The card of a link or a clicked value, as the page draws it: what every card maker of the
// link previews and the value lookups hands on, and what the page gets as JSON.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding.h"
#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/result.h"

namespace velkin {

struct LinkPreview {
    std::string URL;
    std::string Title;
    std::string Description;
    std::string Site;
    std::string Kind;
    std::string Icon;
    std::string Image;
    std::vector<std::string> Facts;
    std::string Author;
    std::string Published;
    std::string Logo;
    std::string Color;
    bool Large = false;
    std::string ImageWide;

    // Never in JSON: the page asked for a large picture; an oEmbed address the page named;
    // picture bytes a source made itself, stored in place of fetching Image.
    bool HintLarge = false;
    std::string OEmbedURL;
    Bytes PngImage;

    bool operator==(const LinkPreview&) const = default;
};

// Keys in the order above; everything but url and title is left out when empty or false.
void toJson(JsonWriter& w, const LinkPreview& card);
// The card a preview service or a summary service answers; the hidden members stay empty.
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, LinkPreview& card);

// Decodes HTML character references: named ones of the HTML5 list (the legacy forms without
// ";" included), decimal and hexadecimal ones; a number that names no character gives U+FFFD.
std::string decodeHtmlEntities(std::string_view text);

// A card text as the page shows it: references decoded, white space collapsed and trimmed,
// then cut to at most `limit` bytes at a character boundary with "…" appended.
std::string clip(std::string_view text, std::size_t limit);

// Every card maker's last step: title 200 bytes, description 400, site 80, kind 30, an icon
// name of 1 to 40 of a-z, 0-9 and "-" (else none), the first 6 non-empty facts of 80 bytes.
LinkPreview& cleanPreview(LinkPreview& card);

// Which card wins where both have a member.
enum class Wins { base, extra };

// The extra card over the base (or the extra alone without a base): when the extra wins, its
// non-empty title, site, description, image and author replace the base's; otherwise it only
// fills the base's gaps (a title that is empty or equal to the site, description, image,
// author, and a kind that is empty or "website"). HintLarge from either; the rest stays.
LinkPreview mergePreview(const LinkPreview* base, const LinkPreview& extra, Wins wins);

}  // namespace velkin
