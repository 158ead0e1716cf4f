// Add-on brands: an organisation's add-on files give the link cards of its own sites a name,
// a colour, a logo, a title read from the link's path, and may forbid fetching those sites.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "links/link_preview.h"
#include "platform/http/http.h"
#include "platform/json_read.h"

namespace re2 {
class RE2;
}

namespace velkin {

struct Brand {
    std::string Name{};
    std::vector<std::string> Hosts{};
    std::string Logo{};
    std::string Color{};
    std::string TitlePath{};
    bool NoFetch = false;
    std::shared_ptr<const re2::RE2> titlePattern{};  // compiled by validBrand
};
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Brand& brand);

// Normalises the brand (trimmed name, bare lower-case hosts, compiled title pattern) and
// answers its problem, empty for a usable brand.
std::string validBrand(Brand& brand);

// The first usable brand of the add-ons in the folder (read afresh) whose host is the host or
// a domain it lies under; none without one.
std::optional<Brand> brandFor(std::string_view host, const std::filesystem::path& addonFolder);

// The title the brand's pattern reads from the link's path: its first group split at "-", "_"
// and "+", joined by blanks; empty without a pattern or a match.
std::string titleFromPath(const Brand& brand, std::string_view link);

// The card in the brand's dress (a new one for the link when there is none).
LinkPreview dress(const Brand& brand, std::string_view link, std::optional<LinkPreview> card);

// GET /api/brand-logo/{file}: a picture of the add-on folder's logos/, or 404.
HttpResponse serveBrandLogo(const HttpRequest& request, const std::filesystem::path& addonFolder);

}  // namespace velkin
