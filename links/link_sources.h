// The sources a link card may come from besides the page itself: the site sources with their
// picture hosts (the table the settings page lists), oEmbed, the listing and search sites and
// the add-on brands, as the link preview pipeline asks them.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "links/link_preview.h"
#include "links/remote_fetch.h"
#include "platform/http_client.h"
#include "platform/result.h"

namespace velkin {

// How a source reaches the outside: the page options of the pipeline (host rules, proxy,
// TLS) and the address policy of the App.
struct SourceFetch {
    fetchOpts page;
    const AddressPolicy* policy = nullptr;
    [[nodiscard]] Result<Fetched> get(std::string_view address, std::size_t cap, std::string_view accept,
                                      const fetchOpts& options) const {
        return fetchBytes(address, cap, accept, options, policy != nullptr ? *policy : systemAddressPolicy());
    }
};

struct LinkProvider {
    std::string id;
    std::string name;
    std::string desc;
    std::vector<std::string> imageHosts;
    std::function<bool(const ParsedAddress& link)> match;
    std::function<Result<LinkPreview>(const ParsedAddress& link, const LinkSettings& links, const SourceFetch& fetch)> build;
};

// The five site sources, in the order they are asked.
const std::vector<LinkProvider>& linkProviders();

// Whether a source (or "oembed") is on: its id is not in `off`.
bool providerOn(const LinkSettings& links, std::string_view id);

// The first source that is on and takes the link; none when none does.
const LinkProvider* providerFor(const ParsedAddress& link, const LinkSettings& links);

// The picture hosts of the sources that are on, in table order.
std::vector<std::string> providerImageHosts(const LinkSettings& links);

// The card an oEmbed endpoint answers for its address (https only), the site named by the
// answer or else `siteName`; none when it fails or says nothing to show.
std::optional<LinkPreview> oembedFetch(std::string_view address, std::string_view siteName, const LinkSettings& links,
                                       const SourceFetch& fetch);
// The oEmbed card the provider registry gives for a link, or none.
std::optional<LinkPreview> oembedPreview(std::string_view link, const LinkSettings& links, const SourceFetch& fetch);

// The oEmbed row of the provider listing.
inline constexpr std::string_view oembedName = "oEmbed (YouTube, Vimeo, Flickr, SoundCloud, Reddit, X and about 330 more)";
inline constexpr std::string_view oembedDesc =
    "Each of these sites publishes a small official endpoint that gives a title, author and picture for a link. "
    "Used to fill in what the page itself doesn't say, or when it can't be fetched.";

}  // namespace velkin
