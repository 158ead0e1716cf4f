// The card a fetched web page gives by itself: its Open Graph, Twitter and plain meta tags, its
// title, an oEmbed address it advertises and the schema.org data of its JSON-LD blocks (prices,
// ratings, addresses, rooms). Reading never fails; a page with none of this gives at most its
// title and the site's name.
#pragma once
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "links/link_preview.h"

namespace velkin {

// The page's bytes as UTF-8, in the order the HTML standard settles a page's encoding: a
// byte-order mark, the Content-Type header's charset, a <meta charset> or http-equiv in the
// first 1024 bytes, else UTF-8 when the bytes are valid UTF-8, else windows-1252. A label no
// converter knows falls through to the next step; bytes that do not convert become U+FFFD.
std::string decodePage(std::string_view bytes, std::string_view contentType);

// The cleaned card of a page (already UTF-8) fetched from `pageURL`, the address that answered
// after redirects and the base of the page's relative addresses.
LinkPreview parsePage(std::string_view html, std::string_view pageURL);

// A page's address text made absolute: references decoded, blanks trimmed, resolved against
// the base; empty unless the result is http or https.
std::string resolveURL(std::string_view base, std::string_view text);

// "5 Mar 2024" from an RFC 3339 time (its UTC date) or a text starting with 2024-03-05; else "".
std::string cleanDate(std::string_view text);

// A price: "$19.9" for the currencies with a sign of their own, else "10 CHF".
std::string money(std::string_view amount, std::string_view currency);

// A JSON-LD value as text: numbers with up to two decimals, an object's name, url or @id,
// a list's first element.
std::string str(const boost::json::value& value);

// Fills the card from one JSON-LD value, following @graph, mainEntity and lists down to depth 4.
void applyLD(LinkPreview& card, const boost::json::value& value, std::string_view pageURL, int depth);

}  // namespace velkin
