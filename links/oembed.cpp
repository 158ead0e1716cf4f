// oEmbed: the endpoints pages name for themselves. The providers' registry is not carried in
// this build, so a link is never looked up in it.
#include "links/link_sources.h"
#include "links/page_meta.h"
#include "links/site_sources.h"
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

}  // namespace

std::optional<LinkPreview> oembedFetch(std::string_view address, std::string_view siteName, const LinkSettings& links,
                                       const SourceFetch& fetch) {
    auto parsed = parseAddress(address);
    if (!parsed || parsed->scheme != "https" || parsed->host.empty()) return std::nullopt;
    OEmbedAnswer answer;
    if (!apiGet(address, answer, links, fetch)) return std::nullopt;
    LinkPreview card;
    card.Title = answer.Title;
    card.Description = clip(answer.Description, 400);
    card.Site = answer.ProviderName.empty() ? std::string(siteName) : answer.ProviderName;
    card.Author = answer.AuthorName;
    card.Image = resolveURL(address, answer.ThumbnailURL);
    card.HintLarge = answer.Type == "photo" || answer.Type == "video";
    if (answer.Type == "photo" && card.Image.empty()) card.Image = resolveURL(address, answer.URL);
    if (answer.Type == "link" || answer.Type == "rich") card.Kind = "article";
    else if (answer.Type == "photo" || answer.Type == "video") card.Kind = answer.Type;
    if (card.Description.empty() && !answer.HTML.empty() && toLower(answer.HTML).find("<iframe") == std::string::npos)
        card.Description = clip(htmlText(answer.HTML), 400);
    if (card.Title.empty()) card.Title = answer.AuthorName;
    if (card.Title.empty() && card.Description.empty() && card.Image.empty()) return std::nullopt;
    return cleanPreview(card);
}

std::optional<LinkPreview> oembedPreview(std::string_view, const LinkSettings&, const SourceFetch&) { return std::nullopt; }

}  // namespace velkin
