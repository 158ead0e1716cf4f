// The site sources' matchers and builders (the encyclopedia, the news site, the question and
// answer network, the code-hosting site) and the text helpers the card makers share.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "links/link_sources.h"

namespace velkin {

bool matchWikipedia(const ParsedAddress& link);
bool matchHackerNews(const ParsedAddress& link);
bool matchStackExchange(const ParsedAddress& link);
bool matchGitHub(const ParsedAddress& link);
[[nodiscard]] Result<LinkPreview> buildWikipedia(const ParsedAddress& link, const LinkSettings& links, const SourceFetch& fetch);
[[nodiscard]] Result<LinkPreview> buildHackerNews(const ParsedAddress& link, const LinkSettings& links, const SourceFetch& fetch);
[[nodiscard]] Result<LinkPreview> buildStackExchange(const ParsedAddress& link, const LinkSettings& links, const SourceFetch& fetch);
[[nodiscard]] Result<LinkPreview> buildGitHub(const ParsedAddress& link, const LinkSettings& links, const SourceFetch& fetch);

// One JSON GET of a service: 1 MiB, https to the address's own host only, the links proxy.
// "not an address", the fetch's errors, "the service's answer isn't valid".
template <class Record>
[[nodiscard]] Result<void> apiGet(std::string_view address, Record& out, const LinkSettings& links, const SourceFetch& fetch);
[[nodiscard]] Result<std::string> apiGetText(std::string_view address, const LinkSettings& links, const SourceFetch& fetch);

// The text of an HTML fragment: words split by any tag come out with a blank between them.
std::string htmlText(std::string_view fragment);
// Markdown markers, emphasis, links (their text kept) and tags removed, white space collapsed.
std::string plainMarkdown(std::string_view text);
// 1.2M, 12k, 1.2k, 999.
std::string compact(std::int64_t n);
// "1 fork", "0 forks", "15k stars".
std::string plural(std::int64_t n, std::string_view word);
// "5 Mar 2024" in UTC; empty for zero or less.
std::string unixDate(std::int64_t seconds);
// The UTC date of an RFC 3339 time as unixDate writes it; empty for any other text.
std::string isoDate(std::string_view text);

// The address's path as sent (still escaped) and decoded.
std::string rawPathOf(std::string_view url);
std::string percentDecode(std::string_view text);
// The link's path as sent, decoded.
std::string decodedPath(const ParsedAddress& link);
// The first value of a query key in an address, decoded ("+" as a blank); empty when absent.
std::string queryValue(std::string_view url, std::string_view key);
std::string queryEscape(std::string_view text);
std::string pathEscape(std::string_view text);  // one path segment; a blank as %20

template <class Record>
Result<void> apiGet(std::string_view address, Record& out, const LinkSettings& links, const SourceFetch& fetch) {
    VELKIN_TRY(body, apiGetText(address, links, fetch));
    if (!decodeJson(body, out)) return fail("the service's answer isn't valid");
    return {};
}

}  // namespace velkin
