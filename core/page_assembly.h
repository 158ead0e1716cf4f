// Page assembly: the desktop and phone pages are skeletons whose include lines pull in the
// partials of the web tree. They are put together once at start-up and served from memory.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_tree.h"
#include "platform/result.h"

namespace velkin {

// The file `name` of the tree with every include line replaced by its partial, expanded the
// same way and indented like the line. `chain` lists the files that include `name`, the page
// first (empty for the page itself). Fails with "includes nested too deeply: …",
// "include loop: …" or "include <file>: <read error>"; within a file only the first failing
// include counts, and it reaches the caller unchanged.
[[nodiscard]] Result<std::string> expandIncludes(const FileTree& tree, std::string_view name,
                                   const std::vector<std::string>& chain);

// What tells a page that it runs in a native window of the desktop shell. The request guard's
// content security policy admits this one inline script and no other.
inline constexpr std::string_view shellMarkerScript = "<script>window.VELKIN_NATIVE=true</script>";
inline constexpr std::string_view shellMarkerCode = "window.VELKIN_NATIVE=true";
// The marker goes directly before the first tag written exactly like this.
inline constexpr std::string_view layoutScriptTag = "<script src=\"/js/pick-shell.js\">";

enum class ShellMarker { no, yes };

// Assembled pages by request path ("/", "/index.html", "/m", "/m/") and by page file name
// ("index.html", "mobile.html"); all names of one page share its bytes.
struct PageTable {
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> pages;

    const std::string* find(std::string_view path) const {
        auto it = pages.find(path);
        return it == pages.end() ? nullptr : it->second.get();
    }
};

// Assembles each page once; with ShellMarker::yes (the engine runs under the desktop shell) each
// page gets the marker script before its layout script tag. Fails with
// "assembling <page file>: <failure>".
[[nodiscard]] Result<PageTable> assemblePages(const FileTree& tree, ShellMarker marker);

}  // namespace velkin
