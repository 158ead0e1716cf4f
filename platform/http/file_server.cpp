/*
 * Turns a URL path and the request's conditional and range headers into an answer from the file
 * tree. serve first settles the path: it redirects to the canonical form, picks a file or a
 * folder's index, lists the folder or answers 404. serveEntry then evaluates the preconditions in
 * a fixed order, and only when they pass does it look at Range and choose between the whole file
 * and one slice. The check functions share the three-valued Cond, where none means that a header
 * has no say and the next one may decide. Nothing is modified while serving, and file bodies are
 * views into the tree.
 */
#include "platform/http/file_server.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/http/exchange.h"
#include "platform/http/router.h"

namespace velkin {

namespace {

// The outcome of one conditional header: none when it is absent, unusable or does not apply, yes
// when its condition holds, no when it fails. Callers map no to 412, 304 or a dropped range,
// depending on the header.
enum class Cond { none, yes, no };

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// One entity tag from the front of text: W/"x" or "x"; empty when there is none.
std::pair<std::string_view, std::string_view> scanETag(std::string_view text) {
    text = trim(text);
    // start is the index of the opening quote. The size check leaves room for both quotes, so the
    // empty tag "" is accepted while a lone quote is not.
    std::size_t start = text.starts_with("W/") ? 2 : 0;
    if (text.size() < start + 2 || text[start] != '"') return {};
    for (std::size_t i = start + 1; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The returned tag keeps its W/ and quotes, and the second view is what follows: W/"x",
        // "y" gives W/"x" and then , "y".
        if (c == '"') return {text.substr(0, i + 1), text.substr(i + 1)};
        // Spaces, control characters and DEL end the scan without a tag, as does a missing closing
        // quote.
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
    }
    return {};
}

// A weak tag begins with W and so fails the quote test even when both sides are identical. An
// empty tag, as for a file without a hash, fails too.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

bool weakMatch(std::string_view a, std::string_view b) {
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return a == b;
}

// Walks a list of entity tags; `onTag` returns a decision or none to go on.
template <class OnTag>
Cond scanTags(std::string_view list, Cond onStar, Cond atEnd, OnTag onTag) {
    // Every round consumes a comma or a tag, or returns. Extra commas are skipped, but a malformed
    // tag ends the walk with atEnd, and tags after it are not looked at.
    for (;;) {
        list = trim(list);
        if (list.empty()) return atEnd;
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') return onStar;
        auto [tag, rest] = scanETag(list);
        if (tag.empty()) return atEnd;
        if (Cond decided = onTag(tag); decided != Cond::none) return decided;
        list = rest;
    }
}

Cond checkIfMatch(const HttpRequest& request, std::string_view etag) {
    std::string_view header = request.header("If-Match");
    if (header.empty()) return Cond::none;
    // The star holds because this is reached only for an entry that was found. A list that runs
    // out without a strong match fails the condition.
    return scanTags(header, Cond::yes, Cond::no,
                    [&](std::string_view tag) { return strongMatch(tag, etag) ? Cond::yes : Cond::none; });
}

Cond checkIfNoneMatch(const HttpRequest& request, std::string_view etag) {
    std::string_view header = request.header("If-None-Match");
    if (header.empty()) return Cond::none;
    // The sense is the reverse of If-Match: a matching tag or a star gives no, since the client
    // already has this content. Weak comparison is enough here.
    return scanTags(header, Cond::no, Cond::yes,
                    [&](std::string_view tag) { return weakMatch(tag, etag) ? Cond::no : Cond::none; });
}

Cond checkIfUnmodifiedSince(const HttpRequest& request, std::optional<std::time_t> modified) {
    std::string_view header = request.header("If-Unmodified-Since");
    if (header.empty() || !modified) return Cond::none;
    auto since = detail::parseHttpDate(header);
    if (!since) return Cond::none;
    // Equal times count as unmodified. A date that cannot be parsed gave none above, so it is
    // ignored and does not fail the request.
    return *modified <= *since ? Cond::yes : Cond::no;
}

Cond checkIfModifiedSince(const HttpRequest& request, std::optional<std::time_t> modified) {
    if (request.method() != "GET" && request.method() != "HEAD") return Cond::none;
    std::string_view header = request.header("If-Modified-Since");
    if (header.empty() || !modified) return Cond::none;
    auto since = detail::parseHttpDate(header);
    if (!since) return Cond::none;
    // The same comparison as for If-Unmodified-Since with the results swapped: a file no newer
    // than the date gives no, which becomes a 304.
    return *modified <= *since ? Cond::no : Cond::yes;
}

Cond checkIfRange(const HttpRequest& request, std::string_view etag, std::optional<std::time_t> modified) {
    if (request.method() != "GET" && request.method() != "HEAD") return Cond::none;
    std::string_view header = request.header("If-Range");
    if (header.empty()) return Cond::none;
    // A partial body is joined to bytes the client already holds, so only a strong match will do.
    // A value that does not start with a tag is read as a date below, and that must equal the
    // modification time exactly, not merely be later.
    if (auto [tag, rest] = scanETag(header); !tag.empty()) return strongMatch(tag, etag) ? Cond::yes : Cond::no;
    if (!modified) return Cond::no;
    auto date = detail::parseHttpDate(header);
    return date && *date == *modified ? Cond::yes : Cond::no;
}

// Ranges stored by parseRange lie inside the file and have a length of at least 1, so start +
// length - 1 is a valid last index.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

enum class RangeError { none, invalid, noOverlap };

std::optional<std::uint64_t> parseNumber(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits that fit in 64 bits; an empty text, a sign, trailing
    // characters or an overflow give no number.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "bytes=0-99", "bytes=100-", "bytes=-100" and lists of them.
RangeError parseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& ranges) {
    constexpr std::string_view prefix = "bytes=";
    if (!header.starts_with(prefix)) return RangeError::invalid;
    // Remembers a range that missed the file without stopping, since a later one may fit: for 10
    // bytes, "bytes=50-,0-1" still yields the range 0-1.
    bool noOverlap = false;
    std::string_view rest = header.substr(prefix.size());
    while (true) {
        auto comma = rest.find(',');
        std::string_view part = trim(rest.substr(0, comma));
        if (!part.empty()) {
            auto dash = part.find('-');
            if (dash == std::string_view::npos) return RangeError::invalid;
            std::string_view first = trim(part.substr(0, dash)), last = trim(part.substr(dash + 1));
            ByteRange range;
            if (first.empty()) {
                auto suffix = parseNumber(last);
                if (!suffix) return RangeError::invalid;
                // A suffix of no bytes can be satisfied by nothing.
                if (*suffix == 0 || size == 0) {
                    noOverlap = true;
                } else {
                    // A suffix longer than the file is cut to the file: with size 10, "-2" gives
                    // start 8 and length 2, and "-50" gives start 0 and length 10.
                    std::uint64_t n = std::min(*suffix, size);
                    range.start = size - n;
                    range.length = n;
                    ranges.push_back(range);
                }
            } else {
                auto start = parseNumber(first);
                if (!start) return RangeError::invalid;
                if (*start >= size) {
                    noOverlap = true;
                } else {
                    range.start = *start;
                    if (last.empty()) {
                        range.length = size - range.start;
                    } else {
                        auto end = parseNumber(last);
                        if (!end || *end < range.start) return RangeError::invalid;
                        // Both ends are inclusive, hence the + 1: "5-99" of 10 bytes becomes
                        // min(99, 9) - 5 + 1 = 5. size - 1 cannot wrap, because start < size was
                        // checked. Clamping before adding 1 also keeps a huge end from
                        // overflowing.
                        range.length = std::min(*end, size - 1) - range.start + 1;
                    }
                    ranges.push_back(range);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // A list of nothing but commas or blanks leaves ranges empty with no error, and the caller
    // then sends the whole file.
    if (noOverlap && ranges.empty()) return RangeError::noOverlap;
    return RangeError::none;
}

HttpResponse notModified(HttpResponse response) {
    response.status = 304;
    // Headers that describe a body go, as a 304 has none. Last-Modified is dropped only when an
    // ETag remains to identify the content.
    response.headers.remove("Content-Type");
    response.headers.remove("Content-Length");
    response.headers.remove("Content-Encoding");
    if (response.headers.has("ETag")) response.headers.remove("Last-Modified");
    response.body.clear();
    response.borrowedBody = {};
    return response;
}

// "/x/index.html" answered with a relative redirect, as Go's file server does.
HttpResponse localRedirect(const HttpRequest& request, std::string location) {
    if (!request.rawQuery().empty()) location.append("?").append(request.rawQuery());
    HttpResponse response;
    response.status = 301;
    response.headers.set("Location", location);
    return response;
}

// Returns a view into path, so the caller's string must outlive it. Trailing slashes are ignored:
// "/docs/" and "/docs" both give "docs".
std::string_view baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/" || path.empty()) return "/";
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

HttpResponse FileServer::serve(const HttpRequest& request) const { return serve(request, request.path()); }

HttpResponse FileServer::serve(const HttpRequest& request, std::string_view urlPath) const {
    std::string url(urlPath);
    if (!url.starts_with('/')) url.insert(url.begin(), '/');
    // This comes before the lookup, so it applies whether or not the file exists. The client
    // resolves "./" against its own URL: "/docs/index.html" leads to "/docs/".
    if (url.ends_with("/index.html")) return localRedirect(request, "./");

    // name is the cleaned form for the lookup, without a final slash, while url keeps the slash
    // the client sent, which decides the redirects below.
    std::string name = cleanPath(url);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    std::string_view treePath = std::string_view(name).substr(1);  // "" is the root folder

    const TreeEntry* entry = treePath.empty() ? nullptr : tree_.find(treePath);
    bool folder = !entry && tree_.isDir(treePath);
    if (!entry && !folder) return HttpResponse::notFound();

    if (folder) {
        // Relative links in an index or listing resolve against the last slash of the URL, so
        // without it they would point one level too high. From "/docs", the target "docs/"
        // resolves to "/docs/".
        if (!url.ends_with('/')) return localRedirect(request, std::string(baseName(url)) + "/");
        std::string index = treePath.empty() ? "index.html" : std::string(treePath) + "/index.html";
        if (const TreeEntry* indexEntry = tree_.find(index)) return serveEntry(request, *indexEntry);
        return listFolder(request, treePath);
    }
    if (url.ends_with('/')) {
        std::string_view base = baseName(url);
        // The URL "/app.js/" counts as inside a folder, so "../app.js" climbs out of it to
        // "/app.js".
        return localRedirect(request, "../" + std::string(base == "/" ? "" : base));
    }
    return serveEntry(request, *entry);
}

HttpResponse FileServer::serveEntry(const HttpRequest& request, const TreeEntry& entry) const {
    HttpResponse response;
    std::string etag = entry.sha256.empty() ? std::string() : fmt::format("\"{}\"", entry.sha256);
    if (!etag.empty()) response.headers.set("ETag", etag);
    if (options_.lastModified) response.headers.set("Last-Modified", detail::formatHttpDate(*options_.lastModified));

    // If-Unmodified-Since is consulted only when If-Match gave none; a tag outranks a date. A 412
    // keeps the ETag and Last-Modified set above but has no body.
    Cond match = checkIfMatch(request, etag);
    if (match == Cond::none) match = checkIfUnmodifiedSince(request, options_.lastModified);
    if (match == Cond::no) {
        response.status = 412;
        return response;
    }
    // If-Modified-Since is read only in the none case. With If-None-Match present, a tag that does
    // not match sends the file even if the date alone would give 304.
    switch (checkIfNoneMatch(request, etag)) {
    case Cond::no:
        if (request.method() == "GET" || request.method() == "HEAD") return notModified(std::move(response));
        response.status = 412;
        return response;
    case Cond::none:
        if (checkIfModifiedSince(request, options_.lastModified) == Cond::no) return notModified(std::move(response));
        break;
    case Cond::yes:
        break;
    }

    std::string_view rangeHeader = request.header("Range");
    // A failed If-Range is no error: the range is forgotten and the whole current file goes out,
    // replacing the client's old copy.
    if (!rangeHeader.empty() && checkIfRange(request, etag, options_.lastModified) == Cond::no) rangeHeader = {};

    std::string_view bytes = entry.bytes;
    std::uint64_t size = bytes.size();
    std::vector<ByteRange> ranges;
    if (!rangeHeader.empty()) {
        switch (parseRange(rangeHeader, size, ranges)) {
        case RangeError::none:
            break;
        case RangeError::noOverlap:
            // Some clients put a Range on every request; an empty file is simply sent whole.
            if (size == 0) {
                ranges.clear();
                break;
            }
            {
                HttpResponse refused = HttpResponse::error(416, "invalid range: failed to overlap");
                refused.headers.set("Content-Range", fmt::format("bytes */{}", size));
                return refused;
            }
        case RangeError::invalid:
            return HttpResponse::error(416, "invalid range");
        }
    }

    response.headers.set("Content-Type", entry.contentType.empty() ? contentTypeForPath(entry.path) : entry.contentType);
    response.headers.set("Accept-Ranges", "bytes");
    // Several ranges would need a multipart body; sending the whole file instead is allowed.
    if (ranges.size() == 1) {
        // The header gives the last index, not the length: start 7 and length 3 of 10 bytes read
        // "bytes 7-9/10".
        const ByteRange& range = ranges.front();
        response.status = 206;
        response.headers.set("Content-Range",
                             fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size));
        bytes = bytes.substr(static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.length));
    }
    if (bytes.empty())
        response.body.clear();
    else
        response.borrowedBody = bytes;
    return response;
}

HttpResponse FileServer::listFolder(const HttpRequest& request, std::string_view folder) const {
    // A listing has no ETag, so the date is the only condition it honours.
    if (checkIfModifiedSince(request, options_.lastModified) == Cond::no) return notModified(HttpResponse{});
    // The final slash keeps "icons" from matching a sibling such as "icons2/x"; the root's empty
    // prefix matches every path.
    std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
    std::set<std::string> names;  // folders carry their final slash
    for (std::string_view path : tree_.paths()) {
        if (!path.starts_with(prefix)) continue;
        std::string_view rest = path.substr(prefix.size());
        auto slash = rest.find('/');
        // A deeper path is cut after its first slash, so "sub/x.png" becomes "sub/", and the set
        // merges the many files of one folder into one entry.
        names.insert(slash == std::string_view::npos ? std::string(rest) : std::string(rest.substr(0, slash + 1)));
    }
    std::vector<std::string> sorted(names.begin(), names.end());
    // The slash is left out of the comparison because it sorts after '.': with it, folder "a/"
    // would follow "a.txt", while by bare name it comes first.
    std::ranges::sort(sorted, [](const std::string& a, const std::string& b) {
        std::string_view x = a, y = b;
        if (x.ends_with('/')) x.remove_suffix(1);
        if (y.ends_with('/')) y.remove_suffix(1);
        return x < y;
    });
    HttpResponse response;
    if (options_.lastModified) response.headers.set("Last-Modified", detail::formatHttpDate(*options_.lastModified));
    response.headers.set("Content-Type", "text/html; charset=utf-8");
    response.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    // The link is escaped twice, first as a URL path and then as HTML for the attribute; the
    // visible text needs only the HTML step.
    for (const std::string& name : sorted)
        response.body += "<a href=\"" + detail::htmlEscape(detail::escapePath(name)) + "\">" + detail::htmlEscape(name) + "</a>\n";
    response.body += "</pre>\n";
    return response;
}

}  // namespace velkin
