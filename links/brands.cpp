/*
 * Finds the brand that add-on files define for a host and gives link cards its name, colour, logo
 * and title. A brand is read with fromJson and must then pass validBrand, which rewrites it in
 * place and compiles the title pattern; brandFor does both for each candidate. dress takes such a
 * brand, asks titleFromPath for a title and writes a logo address into the card, which
 * serveBrandLogo later answers from the add-on folder. No state is kept between calls, so an
 * edited add-on file counts from the next lookup.
 */
#include "links/brands.h"

#include <algorithm>

#include <re2/re2.h>

#include "links/addons.h"
#include "links/site_sources.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

// 1,048,576 bytes; a logo one byte larger is answered with 404.
constexpr std::size_t maxLogoBytes = 1 << 20;

std::string withoutWWW(std::string host) {
    if (host.starts_with("www.")) host.erase(0, 4);
    return host;
}

// Both slashes count as separators on every platform, so "logos\X.PNG" isn't taken for a plain
// name on systems where a backslash is an ordinary character.
std::string_view lastElement(std::string_view name) {
    auto slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The ban on a leading dot rules out hidden files and also "..", which has no separator to give it
// away.
bool plainFileName(std::string_view name) { return !name.empty() && lastElement(name) == name && !name.starts_with('.'); }

bool hexColour(std::string_view c) {
    return c.size() == 7 && c[0] == '#' &&
           std::all_of(c.begin() + 1, c.end(), [](char x) { return std::isxdigit(static_cast<unsigned char>(x)) != 0; });
}

// The last dot decides, in any case: "X.PNG" is a PNG. An empty answer means the file isn't served
// as a logo.
std::string logoType(std::string_view file) {
    auto dot = file.rfind('.');
    if (dot == std::string_view::npos || file.find_first_of("/\\", dot) != std::string_view::npos) return {};
    const std::string ext = toLower(file.substr(dot));
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".webp") return "image/webp";
    if (ext == ".gif") return "image/gif";
    if (ext == ".svg") return "image/svg+xml";
    return {};
}

}  // namespace

Result<void> fromJson(const JsonObjectReader& in, Brand& brand) {
    return in.fields(jsonField("name", brand.Name), jsonField("hosts", brand.Hosts), jsonField("logo", brand.Logo),
                     jsonField("color", brand.Color), jsonField("titlePath", brand.TitlePath),
                     jsonField("noFetch", brand.NoFetch));
}

std::string validBrand(Brand& brand) {
    brand.Name = std::string(trimSpace(brand.Name));
    if (brand.Name.empty() || brand.Hosts.empty()) return "brand needs a name and hosts";
    const std::string prefix = "brand " + brand.Name + ": ";
    for (auto& host : brand.Hosts) {
        host = withoutWWW(toLower(trimSpace(host)));
        if (host.empty() || host.find_first_of("/: *") != std::string::npos)
            return prefix + "hosts are bare names like wiki.example.com";
    }
    if (!brand.Color.empty() && !hexColour(brand.Color)) return prefix + "colour must look like #006aff";
    if (!brand.Logo.empty() && !plainFileName(brand.Logo)) return prefix + "logo is a file name in logos/";
    // Cleared first, so that a brand checked again without a usable titlePath doesn't keep its
    // earlier pattern.
    brand.titlePattern.reset();
    if (!brand.TitlePath.empty()) {
        RE2::Options options;
        // RE2 would otherwise log each bad pattern itself; here the problem goes back to the
        // caller as text.
        options.set_log_errors(false);
        auto pattern = std::make_shared<const RE2>(brand.TitlePath, options);
        if (!pattern->ok() || pattern->NumberOfCapturingGroups() < 1)
            return prefix + "titlePath needs a pattern with one (group)";
        brand.titlePattern = std::move(pattern);
    }
    return {};
}

std::optional<Brand> brandFor(std::string_view host, const std::filesystem::path& addonFolder) {
    const std::string h = withoutWWW(toLower(host));
    // The first match in loading order wins, not the closest one: a brand for "corp.example" hides
    // a later one for "a.corp.example".
    for (const Addon& addon : loadAddons(addonFolder)) {
        if (!addon.Brands.is_array()) continue;
        for (const auto& value : addon.Brands.get_array()) {
            Brand brand;
            // the loader kept only usable brands; the check again compiles the title pattern
            if (!readJson(value, brand) || !validBrand(brand).empty()) continue;
            // The added dot keeps the match on a label boundary: "a.b.corp.example" lies under
            // "corp.example", "xcorp.example" doesn't.
            for (const auto& b : brand.Hosts)
                if (h == b || (h.size() > b.size() && h.ends_with("." + b))) return brand;
        }
    }
    return std::nullopt;
}

std::string titleFromPath(const Brand& brand, std::string_view link) {
    if (!brand.titlePattern) return {};
    // Decoded twice so that a doubly escaped link reads the same: "%252B" becomes "%2B", then "+",
    // which is split on below.
    const std::string path = percentDecode(percentDecode(rawPathOf(link)));
    std::string group;
    if (!RE2::PartialMatch(path, *brand.titlePattern, &group)) return {};
    std::string joined;
    std::size_t at = 0;
    // Empty pieces are skipped, so "a--b" gives "a b". At the end of the text cut equals at,
    // nothing is added, and at moves past the size, which ends the loop.
    while (at <= group.size()) {
        auto cut = group.find_first_of("-_+", at);
        if (cut == std::string::npos) cut = group.size();
        if (cut > at) {
            if (!joined.empty()) joined += ' ';
            joined.append(group, at, cut - at);
        }
        at = cut + 1;
    }
    return clip(joined, 120);
}

LinkPreview dress(const Brand& brand, std::string_view link, std::optional<LinkPreview> card) {
    if (!card) {
        card.emplace();
        card->URL = std::string(link);
    }
    // Set before the title is judged: a page title equal to the brand's name says nothing new and
    // gives way to the one from the path. The colour is overwritten even when the brand has none,
    // while a logo already on the card stays.
    card->Site = brand.Name;
    card->Color = brand.Color;
    if (!brand.Logo.empty()) card->Logo = "/api/brand-logo/" + pathEscape(brand.Logo);
    if (std::string title = titleFromPath(brand, link);
        !title.empty() && (card->Title.empty() || card->Title == card->Site))
        card->Title = std::move(title);
    if (card->Title.empty()) card->Title = brand.Name;
    return std::move(*card);
}

HttpResponse serveBrandLogo(const HttpRequest& request, const std::filesystem::path& addonFolder) {
    const std::string file(request.param("file"));
    const std::string type = logoType(file);
    // The name is checked before it is joined to a path, so "../x.png" never reaches the file
    // system.
    if (addonFolder.empty() || type.empty() || !plainFileName(file)) return HttpResponse::notFound();
    auto bytes = readFile(addonFolder / "logos" / file, maxLogoBytes);
    if (!bytes) return HttpResponse::notFound();
    HttpResponse response;
    response.status = 200;
    response.headers.set("Content-Type", type);
    response.headers.set("X-Content-Type-Options", "nosniff");
    // An SVG can carry scripts. Opened on its own, it is sandboxed and may load nothing, while
    // inline styles still work.
    response.headers.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    // A browser may keep the logo for 3600 seconds, so a replaced picture can take an hour to
    // show.
    response.headers.set("Cache-Control", "private, max-age=3600");
    response.body = std::move(*bytes);
    return response;
}

}  // namespace velkin
