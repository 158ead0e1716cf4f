/*
 * Holds the fixed table of sites that have their own card source and picks the one for a link. A
 * caller gives the parsed link and the settings; providerFor returns the first row that is turned
 * on and matches, and the row's build then makes the card. The same on and off rule decides which
 * picture hosts are reported, so a source that is turned off drops out of both.
 */
#include "links/link_sources.h"

#include <algorithm>

#include "links/map_cards.h"
#include "links/site_sources.h"

namespace velkin {

// Built on the first call and constant from then on, so the row pointers that providerFor returns
// stay valid for the rest of the run.
const std::vector<LinkProvider>& linkProviders() {
    static const std::vector<LinkProvider> table = [] {
        std::vector<LinkProvider> rows;
        // The first text of a row is the id that the settings' Off list names. Changing one would
        // turn the source back on for everybody who had turned it off.
        rows.push_back({"wikipedia", "Wikipedia",
                        "The article's opening paragraph and picture from Wikipedia's summary service.",
                        {"upload.wikimedia.org"}, matchWikipedia, buildWikipedia});
        rows.push_back({"github", "GitHub",
                        "Repositories, issues and pull requests from GitHub's API: description, stars, language, state, "
                        "author. Without a key GitHub allows about 60 lookups an hour; results are kept for a day, and "
                        "the page itself is used when the limit is reached.",
                        {"avatars.githubusercontent.com", "opengraph.githubassets.com"}, matchGitHub, buildGitHub});
        rows.push_back({"stackexchange", "Stack Overflow and Stack Exchange",
                        "Questions from the Stack Exchange network's API: title, start of the question, votes, answers "
                        "and tags. Stack Overflow's pages refuse automated fetches, so this is the only way to preview "
                        "them.",
                        {"i.sstatic.net"}, matchStackExchange, buildStackExchange});
        rows.push_back({"osm", "Street addresses (OpenStreetMap)",
                        "An address in a message gets a card with a map. The address text is sent to OpenStreetMap's "
                        "Nominatim service to find the place, and the map is cut from OpenStreetMap's tiles; nothing "
                        "else is sent. Turn this off if people's addresses shouldn't leave this app.",
                        {}, matchOSMSearch, [](const ParsedAddress& link, const LinkSettings& links, const SourceFetch& fetch) {
                            return buildOSMSearch(link, links, fetch);
                        }});
        rows.push_back({"hackernews", "Hacker News",
                        "Stories and comments from Hacker News's API: title, points, comments, author.", {}, matchHackerNews,
                        buildHackerNews});
        return rows;
    }();
    return table;
}

bool providerOn(const LinkSettings& links, std::string_view id) {
    // An absent list means that everything is on, just as an empty one does.
    if (!links.Off) return true;
    return std::ranges::find(*links.Off, id) == links.Off->end();
}

const LinkProvider* providerFor(const ParsedAddress& link, const LinkSettings& links) {
    for (const auto& row : linkProviders()) {
        // Table order decides when two rows would match the same link. A null result means that no
        // source of its own is on for this link.
        if (!providerOn(links, row.id) || !row.match || !row.build) continue;
        if (row.match(link)) return &row;
    }
    return nullptr;
}

std::vector<std::string> providerImageHosts(const LinkSettings& links) {
    std::vector<std::string> hosts;
    // Hosts come in table order and are not checked for duplicates; rows without hosts, such as
    // osm, add nothing.
    for (const auto& row : linkProviders())
        if (providerOn(links, row.id)) hosts.insert(hosts.end(), row.imageHosts.begin(), row.imageHosts.end());
    return hosts;
}

}  // namespace velkin
