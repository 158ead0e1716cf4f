#include "core/page_assembly.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <re2/re2.h>

namespace velkin {
namespace {

// A page may nest partials seven deep below itself.
constexpr std::size_t maxChain = 8;

// An include line: indentation, the comment, trailing blanks or tabs and at most one carriage
// return. `^` and `$` match at every line, so the line feed itself never belongs to a match.
const RE2& includePattern() {
    static const RE2 pattern(R"((?m)^([ \t]*)<!--@include ([a-z0-9-]+)-->[ \t]*\r?$)");
    return pattern;
}

std::string chainText(const std::vector<std::string>& chain, std::string_view name) {
    std::string out;
    for (const auto& file : chain) out.append(file).append(" \u2192 ");
    return out.append(name);
}

// The expansion as it replaces the directive: without trailing line ends, every line indented
// like the directive (the first one included).
void appendIndented(std::string& out, std::string_view expansion, std::string_view indent) {
    while (!expansion.empty() && (expansion.back() == '\n' || expansion.back() == '\r')) expansion.remove_suffix(1);
    out.append(indent);
    if (indent.empty()) {
        out.append(expansion);
        return;
    }
    for (char c : expansion) {
        out.push_back(c);
        if (c == '\n') out.append(indent);
    }
}

}  // namespace

Result<std::string> expandIncludes(const FileTree& tree, std::string_view name,
                                   const std::vector<std::string>& chain) {
    if (chain.size() >= maxChain) return failf("includes nested too deeply: {}", chainText(chain, name));
    if (std::find(chain.begin(), chain.end(), name) != chain.end())
        return failf("include loop: {}", chainText(chain, name));
    auto read = tree.read(name);
    if (!read) return failWrap(std::move(read.error()), fmt::format("include {}", name));
    const std::string_view text = *read;

    std::vector<std::string> inner = chain;
    inner.emplace_back(name);

    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    std::array<re2::StringPiece, 3> groups;
    const re2::StringPiece input(text.data(), text.size());
    while (pos < text.size() &&
           includePattern().Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), groups.size())) {
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::string_view indent(groups[1].data(), groups[1].size());
        const std::string_view partial(groups[2].data(), groups[2].size());
        auto expanded = expandIncludes(tree, fmt::format("partials/{}.html", partial), inner);
        // the first failing include of a file is the one reported; the rest of the text no
        // longer matters
        if (!expanded) return std::unexpected(std::move(expanded.error()));
        out.append(text.substr(pos, start - pos));
        appendIndented(out, *expanded, indent);
        pos = start + groups[0].size();
    }
    out.append(text.substr(std::min(pos, text.size())));
    return out;
}

Result<PageTable> assemblePages(const FileTree& tree, ShellMarker marker) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> routes{{
        {"/", "index.html"},
        {"/index.html", "index.html"},
        {"/m", "mobile.html"},
        {"/m/", "mobile.html"},
    }};
    PageTable table;
    for (const auto& [path, file] : routes) {
        auto assembled = table.pages.find(file);
        if (assembled == table.pages.end()) {
            auto page = expandIncludes(tree, file, {});
            if (!page) return failWrap(std::move(page.error()), fmt::format("assembling {}", file));
            if (marker == ShellMarker::yes) {
                if (auto at = page->find(layoutScriptTag); at != std::string::npos)
                    page->insert(at, shellMarkerScript);
            }
            assembled = table.pages.emplace(std::string(file), std::make_shared<const std::string>(std::move(*page))).first;
        }
        table.pages.emplace(std::string(path), assembled->second);
    }
    return table;
}

}  // namespace velkin
