/*
 * Turns the raw bytes of a fetched page into a link preview card. decodePage settles the encoding
 * and gives UTF-8, which parsePage expects; parsePage lets gumbo build the tree, and walk gathers
 * meta values, the title, JSON-LD blocks and an oEmbed address into a PageMeta. PageMeta::preview
 * then fills the card from the meta values first, and applyLD fills fields that are still empty
 * and adds facts. The helpers for addresses, dates, prices and JSON values report unusable input
 * as empty text, so a missing field and a bad one are treated alike.
 */
#include "links/page_meta.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gumbo.h>

#include "platform/http_client.h"
#include "platform/json_read.h"
#include "platform/time.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

// Script blocks past this many are not collected, whether or not the earlier ones turn out to
// parse.
constexpr std::size_t maxLDBlocks = 8;
// Arrays count as levels as well as objects. An outer array is level 0, its object 1, that
// object's @graph array 2, an entry 3 and the entry's mainEntity 4, the last level still read.
constexpr int maxLDDepth = 4;
constexpr std::size_t metaPrescanBytes = 1024;

// Changes A to Z only and keeps the length, so an offset found in the lowered copy is valid in the
// original. charsetOf and metaCharset depend on that.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---- the page's encoding ----

// The iconv name of an encoding label, as the HTML standard groups its labels; a label
// outside the table is handed to iconv as it is.
std::string converterName(std::string_view label) {
    // Labels reach this from headers and markup, so case, outer blanks and stray quotes are
    // removed before the lookup.
    std::string l = asciiLower(trimSpace(label));
    while (!l.empty() && (l.front() == '"' || l.front() == '\'')) l.erase(0, 1);
    while (!l.empty() && (l.back() == '"' || l.back() == '\'')) l.pop_back();
    static const std::map<std::string, std::string, std::less<>> names = {
        {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"unicode-1-1-utf-8", "UTF-8"},
        // the standard reads these as windows-1252
        {"ascii", "WINDOWS-1252"}, {"us-ascii", "WINDOWS-1252"}, {"iso-8859-1", "WINDOWS-1252"},
        {"iso8859-1", "WINDOWS-1252"}, {"latin1", "WINDOWS-1252"}, {"l1", "WINDOWS-1252"},
        {"cp1252", "WINDOWS-1252"}, {"windows-1252", "WINDOWS-1252"}, {"x-cp1252", "WINDOWS-1252"},
        {"iso_8859-1", "WINDOWS-1252"}, {"cp819", "WINDOWS-1252"}, {"ibm819", "WINDOWS-1252"},
        {"shift_jis", "CP932"}, {"shift-jis", "CP932"}, {"sjis", "CP932"}, {"ms_kanji", "CP932"},
        {"x-sjis", "CP932"}, {"windows-31j", "CP932"}, {"csshiftjis", "CP932"}, {"ms932", "CP932"},
        {"iso-8859-9", "WINDOWS-1254"}, {"latin5", "WINDOWS-1254"}, {"iso-8859-11", "WINDOWS-874"},
        {"gb2312", "GBK"}, {"gbk", "GBK"}, {"x-gbk", "GBK"}, {"euc-kr", "CP949"}, {"ks_c_5601-1987", "CP949"},
        {"big5", "BIG5-HKSCS"}, {"koi8-r", "KOI8-R"}, {"koi8-u", "KOI8-U"}, {"euc-jp", "EUC-JP"},
        // a page cannot declare UTF-16 for itself in its bytes: the standard takes UTF-8
        {"utf-16", "UTF-8"}, {"utf-16le", "UTF-8"}, {"utf-16be", "UTF-8"},
    };
    if (auto it = names.find(l); it != names.end()) return it->second;
    return l;
}

// The bytes converted from the encoding; none when iconv does not know it.
std::optional<std::string> convert(std::string_view bytes, const std::string& from) {
    // An empty name must not reach iconv_open, which may take it for the locale's own encoding.
    if (from.empty()) return std::nullopt;
    // UTF-8 needs no converter, but malformed sequences still have to be repaired.
    if (from == "UTF-8") return toValidUtf8(bytes);
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char buffer[8192];
    // Each round converts what fits into the buffer. iconv moves the input pointer and the
    // remaining count itself, so the next round carries on where the last one stopped.
    while (inLeft > 0) {
        char* o = buffer;
        std::size_t oLeft = sizeof buffer;
        const std::size_t done = iconv(cd, &in, &inLeft, &o, &oLeft);
        // Appended before the result is looked at, because a call that reports an error may
        // already have converted the bytes ahead of the trouble.
        out.append(buffer, static_cast<std::size_t>(o - buffer));
        if (done != static_cast<std::size_t>(-1)) break;
        // Only the output buffer was full; the next round starts with an empty one.
        if (errno == E2BIG) continue;
        // a byte that does not convert, or a sequence cut at the end
        out.append("\xEF\xBF\xBD");
        // The input ends in the middle of a character: one replacement sign stands for the rest
        // and nothing more can be read.
        if (errno == EINVAL) break;
        // Stepping over a single byte keeps the loop moving and loses as little as possible: a bad
        // byte between "a" and "b" leaves both letters with one replacement sign between them.
        ++in;
        --inLeft;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    iconv_close(cd);
    return toValidUtf8(out);
}

// The charset parameter of a Content-Type value or a meta content text.
std::string charsetOf(std::string_view value) {
    // Searched in lower case but cut from the original, so `text/html; charset="Shift_JIS"` gives
    // Shift_JIS as written. Without "charset", an equals sign after it, or a closing quote, the
    // result is empty.
    const std::string lower = asciiLower(value);
    const auto at = lower.find("charset");
    if (at == std::string::npos) return {};
    std::size_t i = at + 7;
    while (i < lower.size() && lower[i] == ' ') ++i;
    if (i >= lower.size() || lower[i] != '=') return {};
    ++i;
    while (i < lower.size() && lower[i] == ' ') ++i;
    std::size_t end = i;
    const char quoteChar = i < lower.size() && (lower[i] == '"' || lower[i] == '\'') ? lower[i] : 0;
    if (quoteChar != 0) {
        ++i;
        end = lower.find(quoteChar, i);
        if (end == std::string::npos) return {};
    } else {
        // An unquoted label ends at a semicolon, a blank or a quote, so "charset=utf-8; x=1" gives
        // "utf-8".
        while (end < lower.size() && lower[end] != ';' && lower[end] != ' ' && lower[end] != '"' && lower[end] != '\'')
            ++end;
    }
    return std::string(value.substr(i, end - i));
}

// The attributes of one tag starting after its name, up to its ">".
std::vector<std::pair<std::string, std::string>> tagAttributes(std::string_view text, std::size_t& pos) {
    // On return the position stands on the closing ">" or at the end of the text, and the caller
    // searches on from there. Each round consumes at least one character, so malformed markup
    // cannot stall it.
    std::vector<std::pair<std::string, std::string>> out;
    // The slash counts as a blank, which lets `<meta charset=utf-8/>` end its value before the
    // slash.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/'; };
    while (pos < text.size()) {
        while (pos < text.size() && blank(text[pos])) ++pos;
        if (pos >= text.size() || text[pos] == '>') break;
        std::size_t nameAt = pos;
        while (pos < text.size() && !blank(text[pos]) && text[pos] != '=' && text[pos] != '>') ++pos;
        std::string name = asciiLower(text.substr(nameAt, pos - nameAt));
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n')) ++pos;
        std::string value;
        if (pos < text.size() && text[pos] == '=') {
            ++pos;
            while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n')) ++pos;
            if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
                const char q = text[pos++];
                const std::size_t end = text.find(q, pos);
                // A quote that is not closed swallows the rest of the text: the attribute is
                // dropped, and the moved position ends the caller's search too.
                if (end == std::string_view::npos) {
                    pos = text.size();
                    break;
                }
                value = std::string(text.substr(pos, end - pos));
                pos = end + 1;
            } else {
                const std::size_t valueAt = pos;
                while (pos < text.size() && !blank(text[pos]) && text[pos] != '>') ++pos;
                value = std::string(text.substr(valueAt, pos - valueAt));
            }
        }
        // A value without a name, as in `="x"`, is read past but not kept.
        if (!name.empty()) out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

// The label a <meta> in the first 1024 bytes declares.
std::string metaCharset(std::string_view bytes) {
    // A tag cut off by the limit is read only as far as the limit goes.
    const std::string_view head = bytes.substr(0, std::min(bytes.size(), metaPrescanBytes));
    const std::string lower = asciiLower(head);
    std::size_t pos = 0;
    while ((pos = lower.find("<meta", pos)) != std::string::npos) {
        pos += 5;
        // The name must end here, or a tag such as <metadata> would be taken for <meta>.
        if (pos < lower.size() && !(lower[pos] == ' ' || lower[pos] == '/' || lower[pos] == '\t' || lower[pos] == '\n'))
            continue;
        // Read from the original bytes at an offset found in the lowered copy, so values keep
        // their case.
        auto attributes = tagAttributes(head, pos);
        std::string charset, content;
        bool httpEquiv = false;
        for (const auto& [name, value] : attributes) {
            if (name == "charset" && charset.empty()) charset = value;
            if (name == "http-equiv" && asciiLower(trimSpace(value)) == "content-type") httpEquiv = true;
            if (name == "content") content = value;
        }
        // A charset attribute outranks the http-equiv form within one tag; a tag that gives
        // neither lets the search go on to the next.
        if (!charset.empty()) return charset;
        if (httpEquiv) {
            if (std::string c = charsetOf(content); !c.empty()) return c;
        }
    }
    return {};
}

// ---- the pass over the page ----

struct PageMeta {
    // Keyed by the lower-cased property, name or itemprop, holding the first non-empty content the
    // page gave for it.
    std::map<std::string, std::string, std::less<>> meta;
    std::string title;
    std::vector<std::string> ld;
    std::string oembed;

    // The order of the keys is their priority. A value of blanks counts as missing, so the next
    // key gets its turn; the result is trimmed.
    std::string first(std::initializer_list<std::string_view> keys) const {
        for (auto key : keys) {
            auto it = meta.find(key);
            if (it == meta.end()) continue;
            std::string_view value = trimSpace(it->second);
            if (!value.empty()) return std::string(value);
        }
        return {};
    }
    LinkPreview preview(std::string_view pageURL) const;
};

// A missing attribute and an empty one both give empty text; callers do not tell them apart.
std::string attribute(const GumboElement& element, std::string_view name) {
    std::string out;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (name == a->name) out = a->value;  // a repeated attribute: the last one counts
    }
    return out;
}

// Reads direct children only, which is enough for <title> and <script>, whose content is plain
// text.
std::string childText(const GumboNode& node) {
    std::string out;
    const GumboVector& children = node.v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE || child->type == GUMBO_NODE_CDATA)
            out += child->v.text.text;
    }
    return out;
}

void readElement(PageMeta& page, const GumboNode& node) {
    const GumboElement& element = node.v.element;
    // SVG has a <title> element too; without this test the name of an icon could become the title
    // of the page.
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return;
    switch (element.tag) {
    case GUMBO_TAG_LINK: {
        // The first usable oEmbed link is kept and later ones are ignored.
        if (!page.oembed.empty()) return;
        // The added blanks make the search below match whole words: "alternate stylesheet" counts,
        // "alternatex" does not.
        const std::string rel = " " + asciiLower(attribute(element, "rel")) + " ";
        const std::string href = attribute(element, "href");
        if (!href.empty() && asciiLower(trimSpace(attribute(element, "type"))) == "application/json+oembed" &&
            rel.find(" alternate ") != std::string::npos)
            page.oembed = std::string(trimSpace(href));
        return;
    }
    case GUMBO_TAG_META: {
        // A tag is filed under one key only: property if it has one, then name, then itemprop.
        std::string key = asciiLower(attribute(element, "property"));
        if (key.empty()) key = asciiLower(attribute(element, "name"));
        if (key.empty()) key = asciiLower(attribute(element, "itemprop"));
        std::string content = attribute(element, "content");
        // The first tag for a key wins. One with empty content is not stored, so it does not block
        // a later tag that has a value.
        if (key.empty() || content.empty() || page.meta.contains(key)) return;
        page.meta.emplace(std::move(key), std::move(content));
        return;
    }
    case GUMBO_TAG_TITLE:
        // A title of nothing but blanks is replaced by a later one.
        if (trimSpace(page.title).empty()) page.title = childText(node);
        return;
    case GUMBO_TAG_SCRIPT:
        if (page.ld.size() < maxLDBlocks && asciiLower(attribute(element, "type")).find("ld+json") != std::string::npos)
            page.ld.push_back(childText(node));
        return;
    default:
        return;
    }
}

// The tree in document order, without recursion (a page may nest its tags very deeply).
void walk(PageMeta& page, const GumboNode* root) {
    // Each entry is a node with the index of its next child, which is what a recursive call would
    // otherwise keep.
    std::vector<std::pair<const GumboNode*, unsigned>> stack;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
        // These refer into the vector, and the emplace_back at the end of the loop may move its
        // storage. The child index is therefore advanced before that call and neither name is used
        // after it.
        auto& [node, next] = stack.back();
        // An index of 0 marks the first visit. A node with children returns with a higher index,
        // and one without is popped at once, so an element is read only once.
        if (next == 0 && node->type == GUMBO_NODE_ELEMENT) readElement(page, *node);
        const GumboVector* children = nullptr;
        // A template's children are walked although the template node itself is not read.
        if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) children = &node->v.element.children;
        else if (node->type == GUMBO_NODE_DOCUMENT) children = &node->v.document.children;
        if (children == nullptr || next >= children->length) {
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(children->data[next++]);
        stack.emplace_back(child, 0);
    }
}

std::string hostOf(std::string_view pageURL) {
    auto parsed = parseAddress(pageURL);
    if (!parsed) return {};
    std::string host = parsed->host;
    if (host.starts_with("www.")) host.erase(0, 4);
    return host;
}

void addFact(LinkPreview& card, std::string fact) {
    if (!fact.empty()) card.Facts.push_back(std::move(fact));
}

const boost::json::value* member(const boost::json::object& object, std::string_view key) {
    return object.if_contains(key);
}

std::string strOf(const boost::json::object& object, std::string_view key) {
    const auto* v = member(object, key);
    return v == nullptr ? std::string() : str(*v);
}

// The comparison is exact, so the case of a type name counts.
bool isOneOf(const std::vector<std::string>& types, std::initializer_list<std::string_view> names) {
    return std::ranges::any_of(types, [&](const std::string& t) { return std::ranges::find(names, t) != names.end(); });
}

// The order of the steps is the order of trust: Open Graph and similar tags, then the page's plain
// elements, then JSON-LD for whatever is left.
LinkPreview PageMeta::preview(std::string_view pageURL) const {
    LinkPreview card;
    card.Title = first({"og:title", "twitter:title"});
    if (card.Title.empty()) card.Title = title;
    card.Description = first({"og:description", "twitter:description", "description"});
    card.Site = first({"og:site_name", "application-name"});
    if (card.Site.empty()) card.Site = hostOf(pageURL);
    card.Kind = first({"og:type"});
    // The first non-empty value is chosen before it is resolved. If that one turns out unusable,
    // the other tags are not tried, but JSON-LD may still supply a picture.
    card.Image = resolveURL(pageURL, first({"og:image", "og:image:url", "twitter:image", "twitter:image:src", "image"}));
    // Not done with first(), because some pages put a profile address here: a value starting with
    // "http" is passed over and the next key is tried.
    for (std::string_view key : {"article:author", "og:article:author", "author", "twitter:creator"}) {
        auto it = meta.find(key);
        if (it == meta.end() || it->second.empty() || it->second.starts_with("http")) continue;
        card.Author = it->second;
        break;
    }
    if (!oembed.empty()) card.OEmbedURL = resolveURL(pageURL, oembed);
    card.Published = cleanDate(
        first({"article:published_time", "og:article:published_time", "datePublished", "date", "pubdate"}));
    // A large picture is hinted at by the Twitter card type, by a video kind, or by a video tag
    // that has a value.
    card.HintLarge = first({"twitter:card"}) == "summary_large_image" || card.Kind.starts_with("video") ||
                     !first({"og:video", "og:video:url"}).empty();
    if (std::string amount = first({"product:price:amount", "og:price:amount"}); !amount.empty())
        addFact(card, money(amount, first({"product:price:currency", "og:price:currency"})));
    for (const auto& block : ld) {
        auto value = parseJson(trimSpace(block));
        // A block that is not valid JSON is skipped without touching the others.
        if (!value) continue;
        applyLD(card, *value, pageURL, 0);
    }
    // The same price often stands in both the meta tags and JSON-LD. "19.99" with USD from either
    // becomes "$19.99", and only the first of equal facts is kept, in the order they were found.
    std::vector<std::string> facts;
    for (auto& fact : card.Facts)
        if (std::ranges::find(facts, fact) == facts.end()) facts.push_back(std::move(fact));
    card.Facts = std::move(facts);
    // Reached when the price came from meta tags alone, since applyLD sets a kind itself whenever
    // it adds facts.
    if (card.Kind.empty() && !card.Facts.empty()) card.Kind = "listing";
    return cleanPreview(card);
}

}  // namespace

std::string decodePage(std::string_view bytes, std::string_view contentType) {
    // A byte order mark outranks the header and the page's own declaration. It is cut off so that
    // it does not end up in the text.
    if (bytes.starts_with("\xEF\xBB\xBF")) return toValidUtf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) {
        // The name goes to convert directly: converterName maps UTF-16 labels to UTF-8, which is
        // right for declared labels but not for a mark found in the bytes.
        if (auto out = convert(bytes.substr(2), "UTF-16LE")) return *out;
    }
    if (bytes.starts_with("\xFE\xFF")) {
        if (auto out = convert(bytes.substr(2), "UTF-16BE")) return *out;
    }
    // The header is asked before the page's own tag. In both cases a label that iconv does not
    // know falls through to the next source.
    if (std::string label = charsetOf(contentType); !label.empty()) {
        if (auto out = convert(bytes, converterName(label))) return *out;
    }
    if (std::string label = metaCharset(bytes); !label.empty()) {
        if (auto out = convert(bytes, converterName(label))) return *out;
    }
    // With no usable label, bytes that form valid UTF-8 are kept as they are; text in an older
    // one-byte encoding seldom passes that test by chance.
    if (isValidUtf8(bytes)) return std::string(bytes);
    if (auto out = convert(bytes, "WINDOWS-1252")) return *out;
    // Reached only when iconv does not offer WINDOWS-1252.
    return toValidUtf8(bytes);
}

LinkPreview parsePage(std::string_view html, std::string_view pageURL) {
    PageMeta page;
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 1000;  // errors are not kept beyond what a report would need
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    if (output != nullptr) {
        // The tree belongs to gumbo's output, and walk copies what it needs into the page's own
        // strings, so the tree can be destroyed before the card is built.
        walk(page, output->document);
        gumbo_destroy_output(&options, output);
    }
    // If the parser gave nothing, the page is empty and the card is built from what the address
    // alone offers.
    return page.preview(pageURL);
}

std::string resolveURL(std::string_view base, std::string_view text) {
    // Values taken from JSON may still carry entities such as "&amp;", which must be decoded
    // before the address is resolved.
    const std::string decoded = decodeHtmlEntities(text);
    const std::string_view trimmed = trimSpace(decoded);
    if (trimmed.empty()) return {};
    auto resolved = resolveReference(base, trimmed);
    if (!resolved) return {};
    auto parsed = parseAddress(*resolved);
    // A reference may bring its own scheme, so the result is checked again; "data:" and
    // "javascript:" addresses come back empty.
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return {};
    return *resolved;
}

// Gives dates in the form "5 Mar 2024", and empty text for anything that is not a full date.
std::string cleanDate(std::string_view text) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string_view trimmed = trimSpace(text);
    int year = 0, month = 0, day = 0;
    // A full timestamp is moved to UTC before its day is taken, so "2024-03-05T23:30:00-02:00"
    // gives 6 Mar 2024.
    if (auto t = parseRFC3339(trimmed)) {
        const CivilTime c = t->utc().civil();
        year = static_cast<int>(c.year);
        month = c.month;
        day = c.day;
    } else {
        // Ten characters are needed for the fixed positions read below. Whatever follows them is
        // ignored, so "2024-03-05 10:00" is still read as a date.
        if (trimmed.size() < 10) return {};
        const std::string_view d = trimmed.substr(0, 10);
        auto digits = [&](std::size_t at, std::size_t n, int& out) {
            out = 0;
            for (std::size_t i = at; i < at + n; ++i) {
                if (d[i] < '0' || d[i] > '9') return false;
                out = out * 10 + (d[i] - '0');
            }
            return true;
        };
        if (d[4] != '-' || d[7] != '-' || !digits(0, 4, year) || !digits(5, 2, month) || !digits(8, 2, day)) return {};
        // a calendar date: the day must exist in its month
        const CivilTime c = Time::date(year, month, day, 0, 0, 0).civil();
        // The date has to come back with the same day and month; 30 February has no such day and
        // is refused.
        if (month < 1 || month > 12 || c.day != day || c.month != month) return {};
    }
    // Keeps the index into the month names in range for both ways of reading the date.
    if (month < 1 || month > 12) return {};
    return fmt::format("{} {} {:04}", day, months[month - 1], year);
}

// A known currency puts its sign in front and any other code follows the amount: "19.99" with
// "usd" gives "$19.99", "100" with "SEK" gives "100 SEK". The amount is not checked to be a
// number.
std::string money(std::string_view amount, std::string_view currency) {
    const std::string a(trimSpace(amount));
    std::string code(trimSpace(currency));
    std::string upper = code;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static const std::map<std::string, std::string, std::less<>> signs = {
        {"USD", "$"}, {"EUR", "\u20AC"}, {"GBP", "\u00A3"}, {"CAD", "CA$"}, {"AUD", "A$"}, {"JPY", "\u00A5"},
    };
    // Looked up in upper case, while a code without a sign is written with the case it came in.
    if (auto it = signs.find(upper); it != signs.end()) return it->second + a;
    if (code.empty()) return a;
    return a + " " + code;
}

// Brings the various shapes JSON-LD uses for one value down to a single text; null, true and false
// give empty text.
std::string str(const boost::json::value& value) {
    auto number = [](double d) {
        if (!std::isfinite(d)) return std::string();
        // Two decimals first, then trailing zeros off: 4.5 goes from "4.50" to "4.5", and 100 from
        // "100.00" to "100." to "100". The point stops the trimming before it reaches the zeros of
        // the whole number.
        std::string out = fmt::format("{:.2f}", d);
        while (out.ends_with('0')) out.pop_back();
        if (out.ends_with('.')) out.pop_back();
        // A tiny negative such as -0.001 rounds to "-0.00" and would otherwise show as "-0".
        if (out == "-0") out = "0";
        return out;
    };
    if (value.is_double()) return number(value.get_double());
    if (value.is_int64()) return number(static_cast<double>(value.get_int64()));
    if (value.is_uint64()) return number(static_cast<double>(value.get_uint64()));
    if (value.is_string()) return std::string(value.get_string());
    if (value.is_object()) {
        const auto& object = value.get_object();
        // For an object such as an author or brand, a readable name is preferred to an address or
        // identifier.
        for (std::string_view key : {"name", "url", "@id"}) {
            const auto* v = object.if_contains(key);
            if (v != nullptr && v->is_string()) return std::string(v->get_string());
        }
        return {};
    }
    // Only the first element stands for a list; if it gives no text, the later ones are not tried.
    if (value.is_array() && !value.get_array().empty()) return str(value.get_array().front());
    return {};
}

// Fills fields that are still empty, so meta tags and earlier blocks win over later ones, while
// facts are added each time. The depth bounds the recursion on nested input.
void applyLD(LinkPreview& card, const boost::json::value& value, std::string_view pageURL, int depth) {
    if (depth > maxLDDepth) return;
    if (value.is_array()) {
        for (const auto& element : value.get_array()) applyLD(card, element, pageURL, depth + 1);
        return;
    }
    if (!value.is_object()) return;
    const auto& object = value.get_object();
    // Entries of the graph are applied before the object holding them, so their values take
    // precedence over its own.
    if (const auto* graph = member(object, "@graph")) applyLD(card, *graph, pageURL, depth + 1);
    // Author and date are read from an object of any type, before the type test below, so that
    // articles give theirs as well.
    if (card.Author.empty()) card.Author = strOf(object, "author");
    if (card.Published.empty()) card.Published = cleanDate(strOf(object, "datePublished"));

    std::vector<std::string> types;
    if (const auto* type = member(object, "@type")) {
        // @type may be one name or a list of names; both end up in the same vector.
        if (type->is_string()) types.emplace_back(type->get_string());
        if (type->is_array())
            for (const auto& t : type->get_array())
                if (t.is_string()) types.emplace_back(t.get_string());
    }
    const bool lodging = isOneOf(types, {"Hotel", "House", "Place", "Apartment", "Residence", "Accommodation",
                                         "LodgingBusiness", "ApartmentComplex", "RealEstateListing",
                                         "SingleFamilyResidence"});
    const bool product = isOneOf(types, {"Product", "ProductGroup", "IndividualProduct"});
    if (!lodging && !product) {
        // A page object that merely describes something, such as a WebPage around a Product, is
        // followed to its main entity.
        if (const auto* entity = member(object, "mainEntity")) applyLD(card, *entity, pageURL, depth + 1);
        return;
    }
    if (card.Title.empty()) card.Title = strOf(object, "name");
    if (card.Description.empty()) card.Description = strOf(object, "description");
    if (card.Image.empty()) card.Image = resolveURL(pageURL, strOf(object, "image"));
    if (product) addFact(card, strOf(object, "brand"));
    if (const auto* offers = member(object, "offers")) {
        // Reports whether the offer had a price, which tells the loop over a list when to stop.
        auto offerFact = [&](const boost::json::value& offer) {
            if (!offer.is_object()) return false;
            const auto& o = offer.get_object();
            std::string amount = strOf(o, "price");
            // An offer covering a range has a lowPrice instead of one price.
            if (amount.empty()) amount = strOf(o, "lowPrice");
            if (amount.empty()) return false;
            addFact(card, money(amount, strOf(o, "priceCurrency")));
            return true;
        };
        if (offers->is_array()) {
            // Stops at the first offer with a price, so a product with many variants adds one
            // price fact rather than one for each.
            for (const auto& offer : offers->get_array())
                if (offerFact(offer)) break;
        } else {
            offerFact(*offers);
        }
    }
    if (const auto* rating = member(object, "aggregateRating"); rating != nullptr && rating->is_object()) {
        const auto& r = rating->get_object();
        // The count is shown only beside a rating: 4.5 with 120 reviews becomes "★ 4.5 (120)", and
        // a count without a rating adds nothing.
        if (std::string stars = strOf(r, "ratingValue"); !stars.empty()) {
            std::string fact = "\u2605 " + stars;
            std::string count = strOf(r, "reviewCount");
            if (count.empty()) count = strOf(r, "ratingCount");
            if (!count.empty()) fact += " (" + count + ")";
            addFact(card, std::move(fact));
        }
    }
    if (lodging) {
        if (const auto* address = member(object, "address")) {
            if (address->is_object()) {
                std::string joined;
                // Missing parts leave no stray comma: a street and a region without a locality
                // give "1 Main St, CA".
                for (std::string_view key : {"streetAddress", "addressLocality", "addressRegion"}) {
                    std::string part = strOf(address->get_object(), key);
                    if (part.empty()) continue;
                    if (!joined.empty()) joined += ", ";
                    joined += part;
                }
                addFact(card, std::move(joined));
            } else {
                // An address given as plain text is used whole.
                addFact(card, str(*address));
            }
        }
        if (std::string beds = strOf(object, "numberOfBedrooms"); !beds.empty()) addFact(card, beds + " bd");
        if (std::string baths = strOf(object, "numberOfBathroomsTotal"); !baths.empty()) addFact(card, baths + " ba");
        if (const auto* floor = member(object, "floorSize"); floor != nullptr && floor->is_object()) {
            const auto& f = floor->get_object();
            if (std::string size = strOf(f, "value"); !size.empty()) {
                const std::string unit = strOf(f, "unitCode");
                // A value of 90 with unit MTK becomes "90 m²", and 900 with FTK becomes "900 sq
                // ft".
                addFact(card, size + " " + (unit == "FTK" ? "sq ft" : unit == "MTK" ? "m\u00B2" : ""));
            }
        }
    }
    // An object typed as both lodging and product counts as a listing. A kind from the page's own
    // tags is kept.
    if (card.Kind.empty()) card.Kind = lodging ? "listing" : "product";
}

}  // namespace velkin
