/*
 * Builds link previews from the public APIs of Wikipedia, Hacker News, Stack Exchange and GitHub
 * instead of from the linked page. Each source is a pair: a match function that judges the address
 * without any request, and a build function that asks the API, reads the JSON into a small struct
 * and fills a LinkPreview, which passes through cleanPreview at the end. A build function relies
 * on its match function having accepted the same link, since it uses the parts of the address
 * without checking them again. The text helpers in the middle take addresses apart, turn HTML and
 * Markdown into plain text and format numbers and dates.
 */
#include "links/site_sources.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gumbo.h>
#include <re2/re2.h>

#include "platform/json_read.h"
#include "platform/time.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

// 1 MiB, the size limit apiGetText hands to its fetch.
constexpr std::size_t apiCap = 1 << 20;
constexpr std::string_view wikipediaDomain = "wikipedia.org";
constexpr std::string_view hackerNewsHost = "news.ycombinator.com";
constexpr std::string_view hackerNewsAPI = "https://hacker-news.firebaseio.com";
constexpr std::string_view stackExchangeAPI = "https://api.stackexchange.com";
constexpr std::string_view stackExchangeDomain = "stackexchange.com";
constexpr std::string_view gitHubHost = "github.com";
constexpr std::string_view gitHubAPI = "https://api.github.com";

// First path segments that belong to the site itself. Without them "/topics/cpp" would read as the
// repository "cpp" of an account "topics". They are compared in lower case, so entries must be in
// lower case, and the array's size has to grow with the list.
constexpr std::array<std::string_view, 17> githubReservedPaths = {
    "orgs",    "settings", "marketplace", "features", "topics", "sponsors",    "notifications", "login",        "explore",
    "about",   "pricing",  "search",      "trending", "collections", "events", "new",           "organizations"};

// Keyed by what seSite returns, which is why MathOverflow stands under its full host name. A site
// not listed gets a label made from its subdomain in buildStackExchange.
const std::map<std::string, std::string, std::less<>>& stackExchangeNames() {
    static const std::map<std::string, std::string, std::less<>> names = {
        {"stackoverflow", "Stack Overflow"}, {"serverfault", "Server Fault"}, {"superuser", "Super User"},
        {"askubuntu", "Ask Ubuntu"},         {"mathoverflow.net", "MathOverflow"},
    };
    return names;
}

bool lowerLetters(std::string_view s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max && std::ranges::all_of(s, [](char c) { return c >= 'a' && c <= 'z'; });
}
// An empty text is refused, so callers can use this as the whole check of an id. Ids that pass go
// into API addresses unescaped.
bool digits(std::string_view s, std::size_t max) {
    return !s.empty() && s.size() <= max && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}
std::string lowerHost(const ParsedAddress& link) { return toLower(link.host); }

// The language code of an encyclopedia host, empty for another host.
std::string wikipediaLanguage(const ParsedAddress& link) {
    const std::string host = lowerHost(link);
    const std::string suffix = "." + std::string(wikipediaDomain);
    // The suffix begins with a dot, so neither the bare domain nor a host that merely ends in the
    // same letters passes.
    if (!host.ends_with(suffix)) return {};
    std::string_view front = std::string_view(host).substr(0, host.size() - suffix.size());
    // The mobile host leads to the same encyclopedia: "en.m" becomes "en".
    if (front.ends_with(".m")) front.remove_suffix(2);
    const auto dash = front.find('-');
    const std::string_view code = front.substr(0, dash);
    if (!lowerLetters(code, 2, 12)) return {};
    // One variant part is allowed after the dash: "zh-yue" splits into "zh" and "yue". A second
    // dash fails, as a dash is no letter.
    if (dash != std::string_view::npos && !lowerLetters(front.substr(dash + 1), 2, 8)) return {};
    return std::string(front);
}

std::string seSite(const ParsedAddress& link) {
    std::string host = lowerHost(link);
    if (host.starts_with("www.")) host.erase(0, 4);
    const std::string shared = "." + std::string(stackExchangeDomain);
    if (host.ends_with(shared)) return host.substr(0, host.size() - shared.size());
    for (std::string_view site : {"stackoverflow", "superuser", "serverfault", "askubuntu"})
        if (host == std::string(site) + ".com") return std::string(site);
    if (host == "mathoverflow.net") return host;
    return {};
}

// The question's number from the long or the short form: "/questions/123/some-title" and
// "/q/123/45" both give "123". It is empty when the segment is not 1 to 12 digits, as in
// "/questions/tagged".
std::string seQuestion(const ParsedAddress& link) {
    const std::string path = decodedPath(link);
    for (std::string_view prefix : {"/questions/", "/q/"}) {
        if (!path.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(path).substr(prefix.size());
        const std::string_view number = rest.substr(0, rest.find('/'));
        if (digits(number, 12)) return std::string(number);
    }
    return {};
}

// Path segments of a GitHub address, or nullopt for another host. Slashes at both ends are dropped
// first, so "/owner/repo/" gives two parts. The list is never empty: the bare host gives one empty
// part, which gitHubKind turns down by its count.
std::optional<std::vector<std::string>> ghParts(const ParsedAddress& link) {
    std::string host = lowerHost(link);
    if (host.starts_with("www.")) host.erase(0, 4);
    if (host != gitHubHost) return std::nullopt;
    std::string path = decodedPath(link);
    while (path.starts_with('/')) path.erase(0, 1);
    while (path.ends_with('/')) path.pop_back();
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (true) {
        auto slash = path.find('/', at);
        // Without a further slash the length is huge, and substr cuts it to the rest of the path.
        parts.push_back(path.substr(at, slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return parts;
}

// The characters allowed here are all ones that pathEscape leaves as they are. An empty segment,
// as from a double slash, is refused.
bool ghName(std::string_view s) {
    return !s.empty() && s.size() <= 100 && std::ranges::all_of(s, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    });
}

enum class GitHubLink { none, repository, issue };
// Decides from the segments alone which API call fits. Two name a repository;
// "owner/repo/issues/12" and "owner/repo/pull/12/files" name an issue, since segments after the
// number are ignored. A list such as "owner/repo/issues" or a file view is none.
GitHubLink gitHubKind(const std::vector<std::string>& p) {
    if (p.size() < 2) return GitHubLink::none;
    if (std::ranges::find(githubReservedPaths, toLower(p[0])) != githubReservedPaths.end()) return GitHubLink::none;
    if (!ghName(p[0]) || !ghName(p[1])) return GitHubLink::none;
    if (p.size() == 2) return GitHubLink::repository;
    if (p.size() >= 4 && (p[2] == "issues" || p[2] == "pull") && digits(p[3], 9)) return GitHubLink::issue;
    return GitHubLink::none;
}

// ---- the services' answers ----

struct WikiThumbnail {
    std::string Source;
};
Result<void> fromJson(const JsonObjectReader& in, WikiThumbnail& v) { return in.fields(jsonField("source", v.Source)); }
struct WikiSummary {
    std::string Title, Description, Extract;
    std::optional<WikiThumbnail> Thumbnail;
};
Result<void> fromJson(const JsonObjectReader& in, WikiSummary& v) {
    return in.fields(jsonField("title", v.Title), jsonField("description", v.Description),
                     jsonField("extract", v.Extract), jsonField("thumbnail", v.Thumbnail));
}

// One shape for all item types. An item without a title is taken for a comment in buildHackerNews;
// Time is in Unix seconds.
struct NewsItem {
    std::string By, Title, URL, Text, Type;
    std::int64_t Score = 0, Descendants = 0, Time = 0;
    bool Deleted = false, Dead = false;
};
// The quoted names in these readers are the services' own JSON keys and must stay as they are,
// whatever the members are called.
Result<void> fromJson(const JsonObjectReader& in, NewsItem& v) {
    return in.fields(jsonField("by", v.By), jsonField("title", v.Title), jsonField("url", v.URL),
                     jsonField("text", v.Text), jsonField("type", v.Type), jsonField("score", v.Score),
                     jsonField("descendants", v.Descendants), jsonField("time", v.Time),
                     jsonField("deleted", v.Deleted), jsonField("dead", v.Dead));
}

// Shared by two services: Stack Exchange fills the display name, GitHub the login and the avatar.
struct Person {
    std::string DisplayName, Login, AvatarURL;
};
Result<void> fromJson(const JsonObjectReader& in, Person& v) {
    return in.fields(jsonField("display_name", v.DisplayName), jsonField("login", v.Login),
                     jsonField("avatar_url", v.AvatarURL));
}
struct Question {
    std::string Title, Body;
    std::int64_t Score = 0, AnswerCount = 0, CreationDate = 0;
    bool IsAnswered = false;
    std::vector<std::string> Tags;
    std::optional<Person> Owner;
};
Result<void> fromJson(const JsonObjectReader& in, Question& v) {
    return in.fields(jsonField("title", v.Title), jsonField("body", v.Body), jsonField("score", v.Score),
                     jsonField("answer_count", v.AnswerCount), jsonField("is_answered", v.IsAnswered),
                     jsonField("tags", v.Tags), jsonField("creation_date", v.CreationDate), jsonField("owner", v.Owner));
}
struct Questions {
    std::vector<Question> Items;
};
Result<void> fromJson(const JsonObjectReader& in, Questions& v) { return in.fields(jsonField("items", v.Items)); }

struct Licence {
    std::string SpdxID;
};
Result<void> fromJson(const JsonObjectReader& in, Licence& v) { return in.fields(jsonField("spdx_id", v.SpdxID)); }
struct Repository {
    std::string FullName, Description, Language;
    std::int64_t Stars = 0, Forks = 0;
    bool Archived = false;
    std::optional<Licence> License;
    std::optional<Person> Owner;
};
Result<void> fromJson(const JsonObjectReader& in, Repository& v) {
    return in.fields(jsonField("full_name", v.FullName), jsonField("description", v.Description),
                     jsonField("language", v.Language), jsonField("stargazers_count", v.Stars),
                     jsonField("forks_count", v.Forks), jsonField("archived", v.Archived),
                     jsonField("license", v.License), jsonField("owner", v.Owner));
}
struct Label {
    std::string Name;
};
Result<void> fromJson(const JsonObjectReader& in, Label& v) { return in.fields(jsonField("name", v.Name)); }
// Its presence in an Issue marks a pull request; a filled MergedAt tells a merged one from one
// merely closed.
struct PullRequest {
    std::string MergedAt;
};
Result<void> fromJson(const JsonObjectReader& in, PullRequest& v) { return in.fields(jsonField("merged_at", v.MergedAt)); }
struct Issue {
    std::string Title, Body, State, CreatedAt;
    std::int64_t Comments = 0;
    std::optional<Person> User;
    std::vector<Label> Labels;
    std::optional<PullRequest> Pull;
};
Result<void> fromJson(const JsonObjectReader& in, Issue& v) {
    return in.fields(jsonField("title", v.Title), jsonField("body", v.Body), jsonField("state", v.State),
                     jsonField("created_at", v.CreatedAt), jsonField("comments", v.Comments),
                     jsonField("user", v.User), jsonField("labels", v.Labels), jsonField("pull_request", v.Pull));
}

// Dropping empty facts here lets the builders pass optional values, such as a repository's
// language, without a check of their own.
void addFact(LinkPreview& card, std::string fact) {
    if (!fact.empty()) card.Facts.push_back(std::move(fact));
}

}  // namespace

// ---- text helpers ----

std::string rawPathOf(std::string_view url) {
    // Works without a scheme too. "host/wiki/C%2B%2B?x=1#top" gives "/wiki/C%2B%2B" with its
    // escapes untouched, and a host with no path gives an empty text.
    std::string_view rest = url;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    std::string_view path = rest.substr(slash);
    if (auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
    return std::string(path);
}

// For comparing paths. Where a segment goes on into another address, the raw path is the one to
// use.
std::string decodedPath(const ParsedAddress& link) { return percentDecode(rawPathOf(link.url)); }

// The first value of a query key, decoded ("+" as a blank).
std::string queryValue(std::string_view url, std::string_view key) {
    auto q = url.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = url.substr(q + 1);
    // The fragment is cut off first, or it would become part of the last value.
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = pair.find('=');
        std::string name = percentDecode(pair.substr(0, eq));
        // The first match ends the search even if its value is empty: "id=4&id=5" gives "4", and a
        // bare "id" gives an empty text.
        if (name != key) continue;
        std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        // This must come before decoding: a blank is written "+" and a real plus "%2B", which
        // decoding would turn into "+" too early.
        std::ranges::replace(value, '+', ' ');
        return percentDecode(value);
    }
    return {};
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A percent sign without two hex
// digits after it is copied as it stands. The result is raw bytes and need not be valid UTF-8.
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

namespace {

enum class Blank { plus, escaped };

// Escapes everything but ASCII letters, digits and "-._~". With Blank::plus "c++ lib" gives
// "c%2B%2B+lib", with Blank::escaped "c%2B%2B%20lib"; in a path a "+" would mean a real plus.
std::string percentEscape(std::string_view text, Blank blank) {
    std::string out;
    // Unsigned, so that bytes above 127 print as two hex digits: "é" becomes "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else if (c == ' ' && blank == Blank::plus)
            out.push_back('+');
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

std::string queryEscape(std::string_view text) { return percentEscape(text, Blank::plus); }

std::string pathEscape(std::string_view text) { return percentEscape(text, Blank::escaped); }

// Walks the parsed tree in document order and joins its text nodes, with blanks between them so
// that neighbouring paragraphs don't run together; collapseSpace deals with the surplus. The input
// may be a fragment, as it is parsed like the inside of a div.
std::string htmlText(std::string_view fragment) {
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    GumboOutput* output = gumbo_parse_with_options(&options, fragment.data(), fragment.size());
    if (output == nullptr) return {};
    std::string text;
    auto breaks = [](const GumboNode* n) {
        if (n->type != GUMBO_NODE_ELEMENT) return false;
        switch (n->v.element.tag) {
        case GUMBO_TAG_P:
        case GUMBO_TAG_BR:
        case GUMBO_TAG_LI:
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_PRE: return true;
        default: return false;
        }
    };
    // Each entry holds a node and the index of its next child. A stack of its own keeps deeply
    // nested HTML from using up the call stack.
    std::vector<std::pair<const GumboNode*, unsigned>> stack{{output->root, 0}};
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
            text += node->v.text.text;
            text += ' ';
            stack.pop_back();
            continue;
        }
        // Comments and other nodes that hold no text to show are skipped.
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE && node->type != GUMBO_NODE_DOCUMENT) {
            stack.pop_back();
            continue;
        }
        const GumboVector& children =
            node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
        if (next == 0 && node != output->root && breaks(node)) text += ' ';
        if (next >= children.length) {
            if (node != output->root && breaks(node)) text += ' ';
            stack.pop_back();
            continue;
        }
        // The index must be advanced before the push: emplace_back may move the stack's storage,
        // after which `node` and `next` no longer refer to anything.
        const auto* child = static_cast<const GumboNode*>(children.data[next++]);
        stack.emplace_back(child, 0);
    }
    // The text was copied out of the tree, so the tree can go before the last step.
    gumbo_destroy_output(&options, output);
    return collapseSpace(text);
}

// Strips the marks at line starts (headings, quotes, lists), emphasis and code marks, link targets
// and HTML tags. The pattern is compiled once, on first use.
std::string plainMarkdown(std::string_view text) {
    static const RE2 markers(R"((?m)^\s{0,3}(#{1,6}|>|[-*+]|\d+\.)\s+|[*_`~]+|!?\[([^\]]*)\]\([^)]*\)|<[^>]+>)");
    std::string out(text);
    // The second group is filled just for links and images, so "[guide](page)" leaves "guide"
    // while other matches leave nothing: "## Fix" becomes "Fix".
    RE2::GlobalReplace(&out, markers, "\\2");
    return collapseSpace(out);
}

// 950 stays "950", 1234 gives "1.2k", 12345 gives "12k" and 2500000 gives "2.5M". From 10000 on
// the thousands are cut, not rounded: 12999 is still "12k".
std::string compact(std::int64_t n) {
    if (n > 999'999) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
    if (n > 9'999) return fmt::format("{}k", n / 1000);
    if (n < 1000) return std::to_string(n);
    return fmt::format("{:.1f}k", static_cast<double>(n) / 1e3);
}

// One is the sole singular: 0 gives "0 votes", and 12345 gives "12k votes".
std::string plural(std::int64_t n, std::string_view word) {
    if (n == 1) return "1 " + std::string(word);
    return compact(n) + " " + std::string(word) + "s";
}

// Zero stands for a missing date in the structs above, so it gives an empty text, as does a time
// before 1970. The day is taken in UTC and doesn't depend on the machine's zone: 86400 gives "2
// Jan 1970".
std::string unixDate(std::int64_t seconds) {
    if (seconds <= 0) return {};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const CivilTime c = Time::unix(seconds).utc().civil();
    return fmt::format("{} {} {:04}", c.day, months[c.month - 1], c.year);
}

// An unreadable text gives an empty date rather than an error. The offset counts, as the day is
// the UTC one: "2024-03-05T23:30:00-02:00" gives "6 Mar 2024".
std::string isoDate(std::string_view text) {
    auto t = parseRFC3339(text);
    if (!t) return {};
    return unixDate(t->unixSeconds() <= 0 ? 0 : t->unixSeconds());
}

Result<std::string> apiGetText(std::string_view address, const LinkSettings& links, const SourceFetch& fetch) {
    auto parsed = parseAddress(address);
    if (!parsed || parsed->host.empty()) return fail("not an address");
    fetchOpts o;
    // The allowed hosts are just the API's own, in lower case, set anew for each call.
    o.Hosts = {toLower(parsed->host)};
    o.Proxy = links.Proxy;
    o.TLS = fetch.page.TLS;
    VELKIN_TRY(fetched, fetch.get(address, apiCap, "application/json", o));
    return std::move(fetched.body);
}

// ---- the sources ----

bool matchWikipedia(const ParsedAddress& link) {
    if (wikipediaLanguage(link).empty()) return false;
    const std::string path = decodedPath(link);
    // "/wiki/" has 6 characters, so a title of at least one must follow.
    return path.starts_with("/wiki/") && path.size() > 6;
}

Result<LinkPreview> buildWikipedia(const ParsedAddress& link, const LinkSettings& links, const SourceFetch& fetch) {
    const std::string base = "https://" + wikipediaLanguage(link) + "." + std::string(wikipediaDomain);
    // The title goes on with its escapes: "/wiki/AC%2FDC" must ask for "AC%2FDC", as a decoded
    // slash would split it into two segments. Decoding never makes a path longer, so one that
    // matched has more than 6 characters here.
    const std::string raw = rawPathOf(link.url);
    WikiSummary summary;
    VELKIN_TRY_VOID(apiGet(base + "/api/rest_v1/page/summary/" + raw.substr(6), summary, links, fetch));
    // A card without a title or a text is of no use, so this is a failure and not an empty
    // preview.
    if (summary.Title.empty() || summary.Extract.empty()) return fail("no summary for that page");
    LinkPreview card;
    card.Title = summary.Title;
    card.Description = summary.Extract;
    card.Site = "Wikipedia";
    card.Kind = "article";
    if (summary.Thumbnail) card.Image = summary.Thumbnail->Source;
    // The service's short description becomes a fact; the card's description is the longer
    // extract.
    addFact(card, summary.Description);
    return cleanPreview(card);
}

// The digits check is what allows buildHackerNews to put the id into the API path as it stands.
bool matchHackerNews(const ParsedAddress& link) {
    return lowerHost(link) == hackerNewsHost && decodedPath(link) == "/item" && digits(queryValue(link.url, "id"), 12);
}

Result<LinkPreview> buildHackerNews(const ParsedAddress& link, const LinkSettings& links, const SourceFetch& fetch) {
    NewsItem item;
    VELKIN_TRY_VOID(apiGet(std::string(hackerNewsAPI) + "/v0/item/" + queryValue(link.url, "id") + ".json", item, links, fetch));
    // An item with neither title nor text counts as gone too, even if it isn't marked deleted or
    // dead.
    if (item.Deleted || item.Dead || (item.Title.empty() && item.Text.empty())) return fail("that item is gone");
    LinkPreview card;
    card.Title = item.Title;
    card.Description = htmlText(item.Text);
    card.Site = "Hacker News";
    card.Kind = "article";
    card.Author = item.By;
    card.Published = unixDate(item.Time);
    // Comments have no title, so the author's name makes one.
    if (item.Title.empty()) {
        card.Title = "Comment by " + item.By;
        card.Kind = "comment";
    }
    if (!item.URL.empty()) {
        // Shows where a story leads. An address that can't be parsed merely leaves this fact out.
        if (auto target = parseAddress(item.URL)) {
            std::string host = target->host;
            if (host.starts_with("www.")) host.erase(0, 4);
            addFact(card, host);
        }
    }
    if (item.Type == "story" || item.Type == "poll") {
        addFact(card, plural(item.Score, "point"));
        addFact(card, plural(item.Descendants, "comment"));
    }
    return cleanPreview(card);
}

// Both parts are needed: a tag list on a known site has no question number, and "/q/1" on another
// host has no site.
bool matchStackExchange(const ParsedAddress& link) { return !seSite(link).empty() && !seQuestion(link).empty(); }

Result<LinkPreview> buildStackExchange(const ParsedAddress& link, const LinkSettings& links, const SourceFetch& fetch) {
    const std::string site = seSite(link);
    Questions answer;
    // The "withbody" filter is needed for the description, as the API leaves the body out by
    // default.
    VELKIN_TRY_VOID(apiGet(std::string(stackExchangeAPI) + "/2.3/questions/" + seQuestion(link) + "?site=" +
                               queryEscape(site) + "&filter=withbody",
                           answer, links, fetch));
    // An unknown number is answered with an empty list, so this check must come before front().
    if (answer.Items.empty()) return fail("no such question");
    const Question& q = answer.Items.front();
    std::string label;
    if (auto it = stackExchangeNames().find(site); it != stackExchangeNames().end()) {
        label = it->second;
    } else {
        // For example "cooking" gives "Cooking Stack Exchange". The first letter can be written
        // because seSite gave a name that isn't empty.
        label = site;
        label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
        label += " Stack Exchange";
    }
    LinkPreview card;
    // The title is plain text with HTML entities in it, so they are decoded; the body is real HTML
    // and goes through the parser.
    card.Title = decodeHtmlEntities(q.Title);
    card.Description = htmlText(q.Body);
    card.Site = label;
    card.Kind = "question";
    if (q.Owner) card.Author = decodeHtmlEntities(q.Owner->DisplayName);
    card.Published = unixDate(q.CreationDate);
    addFact(card, plural(q.Score, "vote"));
    addFact(card, plural(q.AnswerCount, "answer"));
    if (q.IsAnswered) addFact(card, "answered");
    for (std::size_t i = 0; i < q.Tags.size() && i < 3; ++i) addFact(card, q.Tags[i]);
    return cleanPreview(card);
}

bool matchGitHub(const ParsedAddress& link) {
    auto parts = ghParts(link);
    return parts && gitHubKind(*parts) != GitHubLink::none;
}

// Needs a link that matchGitHub accepted: the parts are read by index, up to the fourth for an
// issue. Whatever isn't a repository is treated as an issue.
Result<LinkPreview> buildGitHub(const ParsedAddress& link, const LinkSettings& links, const SourceFetch& fetch) {
    const auto parts = ghParts(link);
    if (!parts) return fail("no such repository");
    const std::string& owner = (*parts)[0];
    const std::string& repo = (*parts)[1];
    const std::string base = std::string(gitHubAPI) + "/repos/" + pathEscape(owner) + "/" + pathEscape(repo);
    LinkPreview card;
    card.Site = "GitHub";
    if (gitHubKind(*parts) == GitHubLink::repository) {
        Repository r;
        VELKIN_TRY_VOID(apiGet(base, r, links, fetch));
        if (r.FullName.empty()) return fail("no such repository");
        card.Title = r.FullName;
        card.Description = r.Description;
        card.Kind = "repository";
        if (r.Owner) card.Image = r.Owner->AvatarURL;
        addFact(card, "\u2605 " + compact(r.Stars));
        addFact(card, plural(r.Forks, "fork"));
        addFact(card, r.Language);
        // "NOASSERTION" is GitHub's mark for a licence it could not identify, which would tell a
        // reader nothing.
        if (r.License && r.License->SpdxID != "NOASSERTION") addFact(card, r.License->SpdxID);
        if (r.Archived) addFact(card, "archived");
        return cleanPreview(card);
    }
    const std::string& number = (*parts)[3];
    Issue issue;
    // GitHub serves pull requests under the issues address as well, so one request covers both
    // kinds.
    VELKIN_TRY_VOID(apiGet(base + "/issues/" + number, issue, links, fetch));
    if (issue.Title.empty()) return fail("no such issue");
    card.Kind = issue.Pull ? "pull request" : "issue";
    std::string state = issue.State;
    // The API reports a merged pull request as "closed"; the merge date is what tells them apart.
    if (issue.Pull && !issue.Pull->MergedAt.empty()) state = "merged";
    card.Title = owner + "/" + repo + "#" + number + ": " + issue.Title;
    card.Description = plainMarkdown(issue.Body);
    if (issue.User) {
        card.Author = issue.User->Login;
        card.Image = issue.User->AvatarURL;
    }
    card.Published = isoDate(issue.CreatedAt);
    addFact(card, state);
    addFact(card, plural(issue.Comments, "comment"));
    // Three labels at most, like the tags of a question, to keep the card short.
    for (std::size_t i = 0; i < issue.Labels.size() && i < 3; ++i) addFact(card, issue.Labels[i].Name);
    return cleanPreview(card);
}

}  // namespace velkin
