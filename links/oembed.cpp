// oEmbed: the endpoints pages name for themselves, and the built-in provider registry whose
// link schemes say which endpoint speaks for a link.
#include "links/oembed_registry.h"

#include <mutex>

#include "links/link_sources.h"
#include "links/page_meta.h"
#include "links/site_sources.h"
#include "platform/json_read.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

struct OEmbedAnswer {
    std::string Title, Description, ProviderName, AuthorName, ThumbnailURL, Type, URL, HTML;
};
Result<void> fromJson(const JsonObjectReader& in, OEmbedAnswer& v) {
    return in.fields(jsonField("title", v.Title), jsonField("description", v.Description),
                     jsonField("provider_name", v.ProviderName), jsonField("author_name", v.AuthorName),
                     jsonField("thumbnail_url", v.ThumbnailURL), jsonField("type", v.Type), jsonField("url", v.URL),
                     jsonField("html", v.HTML));
}

// The registry as published names a provider `provider_name`; `name` is read as well.
struct RegistryEndpoint {
    std::string URL;
    std::vector<std::string> Schemes;
};
Result<void> fromJson(const JsonObjectReader& in, RegistryEndpoint& v) {
    return in.fields(jsonField("url", v.URL), jsonField("schemes", v.Schemes));
}
struct RegistryProvider {
    std::string ProviderName, Name;
    std::vector<RegistryEndpoint> Endpoints;
};
Result<void> fromJson(const JsonObjectReader& in, RegistryProvider& v) {
    return in.fields(jsonField("provider_name", v.ProviderName), jsonField("name", v.Name),
                     jsonField("endpoints", v.Endpoints));
}

// Stands for a scheme's "*" while the scheme is parsed as an address: lower-case letters
// only, so it survives as a host label, and no real scheme holds it.
constexpr std::string_view anyText = "velkinanytextmarker";

// The search resumes after each match, so inserted text is not searched again. The text looked for
// must not be empty: an empty match would leave the position where it is and the loop would not
// end.
std::string replaceAll(std::string_view text, std::string_view what, std::string_view with) {
    std::string out;
    for (std::size_t at = 0;;) {
        auto found = text.find(what, at);
        out.append(text.substr(at, found - at));
        if (found == std::string_view::npos) return out;
        out.append(with);
        at = found + what.size();
    }
}

// An address written out by the parser, in its parts: the authority (host and any port
// written, without user information), the escaped path, and the raw query when it has one.
struct AddressParts {
    std::string scheme, authority, path;
    std::optional<std::string> query;
};
AddressParts partsOf(const ParsedAddress& address) {
    AddressParts out;
    out.scheme = address.scheme;
    std::string_view rest = address.url;
    if (auto at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
    // The fragment goes first, since it may itself hold a "/" or "?" that would be taken for the
    // start of a path or query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (auto user = authority.rfind('@'); user != std::string_view::npos) authority.remove_prefix(user + 1);
    out.authority = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const auto q = rest.find('?');
    out.path = std::string(rest.substr(0, q));
    // A bare "?" leaves an empty query here rather than none, and both users of the parts then
    // write the "?" back.
    if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
    return out;
}

// Quoting comes before the replacement: the marker is all letters, which QuoteMeta leaves alone,
// while a pattern put in earlier would be escaped into literal text.
std::string quotedWithMarkers(std::string_view text, std::string_view markerPattern) {
    return replaceAll(RE2::QuoteMeta(std::string(text)), anyText, markerPattern);
}

}  // namespace

std::shared_ptr<const RE2> schemeRegexp(std::string_view scheme) {
    // A "*" is swapped for the marker before parsing so that a wildcard in the host reads as an
    // ordinary label.
    auto parsed = parseAddress(replaceAll(scheme, "*", anyText));
    if (!parsed || parsed->host.empty()) return nullptr;
    const AddressParts parts = partsOf(*parsed);
    std::string pattern = "^https?://" + quotedWithMarkers(toLower(parts.authority), "[^/]+") +
                          quotedWithMarkers(parts.path, ".*");
    if (parts.query) pattern += "\\?" + quotedWithMarkers(*parts.query, ".*");
    pattern += "$";
    RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_shared<const RE2>(pattern, options);
    if (!compiled->ok()) return nullptr;
    return compiled;
}

std::vector<OEmbedEndpoint> buildOEmbed(std::string_view document) {
    std::vector<RegistryProvider> providers;
    if (!decodeJson(document, providers)) return {};
    std::vector<OEmbedEndpoint> out;
    for (const auto& provider : providers) {
        for (const auto& endpoint : provider.Endpoints) {
            // The name is chosen per provider and copied into each of its endpoints, since the
            // result is a flat list without providers.
            OEmbedEndpoint entry{provider.ProviderName.empty() ? provider.Name : provider.ProviderName, endpoint.URL, {}};
            for (const auto& scheme : endpoint.Schemes)
                if (auto pattern = schemeRegexp(scheme)) entry.patterns.push_back(std::move(pattern));
            // An endpoint whose schemes all failed, or that lists none, could not match a link and
            // is left out.
            if (!entry.patterns.empty()) out.push_back(std::move(entry));
        }
    }
    return out;
}

const std::vector<OEmbedEndpoint>& loadOEmbed() {
    static const std::vector<OEmbedEndpoint> endpoints = buildOEmbed(oembedRegistryDocument());
    return endpoints;
}

std::optional<OEmbedMatch> oembedFor(std::string_view link, const std::vector<OEmbedEndpoint>& endpoints) {
    auto parsed = parseAddress(link);
    if (!parsed) return std::nullopt;
    const AddressParts parts = partsOf(*parsed);
    std::string candidate = toLower(parts.scheme + "://" + parts.authority) + parts.path;
    if (parts.query) candidate += "?" + *parts.query;
    for (const auto& entry : endpoints)
        for (const auto& pattern : entry.patterns)
            if (RE2::FullMatch(candidate, *pattern)) return OEmbedMatch{entry.Name, entry.URL};
    return std::nullopt;
}

std::string oembedRequestAddress(std::string_view endpoint, std::string_view link) {
    std::string address(endpoint);
    // An endpoint that already carries a query, such as "/oembed?key=k", is continued with "&" so
    // that its own parameters stay.
    address += endpoint.find('?') == std::string_view::npos ? "?" : "&";
    // The link is escaped whole; otherwise its own "&" and "=" would split it into further
    // parameters of the request.
    return address + "url=" + queryEscape(link) + "&format=json&maxwidth=640";
}

std::optional<LinkPreview> oembedFetch(std::string_view address, std::string_view siteName, const LinkSettings& links,
                                       const SourceFetch& fetch) {
    auto parsed = parseAddress(address);
    // The address must be https and have a host, checked before anything is requested.
    if (!parsed || parsed->scheme != "https" || parsed->host.empty()) return std::nullopt;
    OEmbedAnswer answer;
    if (!apiGet(address, answer, links, fetch)) return std::nullopt;
    LinkPreview card;
    card.Title = answer.Title;
    card.Description = clip(answer.Description, 400);
    card.Site = answer.ProviderName.empty() ? std::string(siteName) : answer.ProviderName;
    card.Author = answer.AuthorName;
    // A relative thumbnail is resolved against the address that was asked; one that does not end
    // up as http or https comes back empty.
    card.Image = resolveURL(address, answer.ThumbnailURL);
    card.HintLarge = answer.Type == "photo" || answer.Type == "video";
    // For a photo, the answer's url is taken as the picture when no thumbnail could be used.
    if (answer.Type == "photo" && card.Image.empty()) card.Image = resolveURL(address, answer.URL);
    if (answer.Type == "link" || answer.Type == "rich") card.Kind = "article";
    else if (answer.Type == "photo" || answer.Type == "video") card.Kind = answer.Type;
    // The embed's markup serves as a description only when it holds text of its own; one with an
    // iframe in it is passed over.
    if (card.Description.empty() && !answer.HTML.empty() && toLower(answer.HTML).find("<iframe") == std::string::npos)
        card.Description = clip(htmlText(answer.HTML), 400);
    if (card.Title.empty()) card.Title = answer.AuthorName;
    // Tested before the clean-up, so an answer such as {"type":"video"} counts as no preview
    // although its kind and site are set.
    if (card.Title.empty() && card.Description.empty() && card.Image.empty()) return std::nullopt;
    return cleanPreview(card);
}

std::optional<LinkPreview> oembedPreview(std::string_view link, const LinkSettings& links, const SourceFetch& fetch) {
    auto found = oembedFor(link);
    if (!found) return std::nullopt;
    // The registry's provider name goes along as the site name, used when the answer does not name
    // its provider.
    return oembedFetch(oembedRequestAddress(found->endpoint, link), found->provider, links, fetch);
}

}  // namespace velkin
