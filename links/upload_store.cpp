#include "links/upload_store.h"

#include <algorithm>
#include <system_error>

#include "core/app.h"
#include "platform/files.h"
#include "platform/json_read.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

bool uploadID(std::string_view id) {
    return id.size() == 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool variantFile(std::string_view file) {
    for (std::string_view v : {"thumb.jpg", "thumb.png", "medium.jpg", "medium.png", "medium.gif", "original.jpg",
                               "original.png", "original.gif"})
        if (file == v) return true;
    return false;
}

}  // namespace

// meta.json as the store writes it.
Result<void> fromJson(const JsonObjectReader& in, Upload& u) {
    return in.fields(jsonField("id", u.ID), jsonField("name", u.Name), jsonField("created", u.Created),
                     jsonField("size", u.Size), jsonField("w", u.W), jsonField("h", u.H),
                     jsonField("thumb", u.Thumb), jsonField("medium", u.Medium), jsonField("original", u.Original),
                     jsonField("animated", u.Animated));
}

Result<Upload> UploadStore::Add(std::span<const std::uint8_t>, std::string_view, int64_t, int64_t) {
    return fail("storing pictures is not available in this version");
}

void UploadStore::Prune(const Time&, int64_t, int64_t) {}

std::vector<Upload> UploadStore::List() const {
    std::lock_guard lock(mu_);
    std::vector<Upload> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string id = it->path().filename().string();
        if (!uploadID(id) || !it->is_directory(ec)) continue;
        auto meta = readFile(it->path() / "meta.json");
        if (!meta) continue;
        Upload u;
        if (!decodeJson(*meta, u) || u.ID != id) continue;
        out.push_back(std::move(u));
    }
    std::stable_sort(out.begin(), out.end(), [](const Upload& a, const Upload& b) { return a.Created > b.Created; });
    return out;
}

std::optional<fs::path> UploadStore::Path(std::string_view id, std::string_view file) const {
    if (!uploadID(id) || !variantFile(file)) return std::nullopt;
    fs::path path = dir_ / std::string(id) / std::string(file);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    return path;
}

std::string cleanName(std::string_view name) {
    std::string path(name);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string_view last = path;
    if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
    std::string out;
    for (char c : last) {
        if (static_cast<unsigned char>(c) < 32 || c == 127) continue;
        out += c;
    }
    if (out.empty() || out == ".") return "image";
    return cutRunes(out, 80);
}

mediaState::mediaState(const std::filesystem::path& dataDir)
    : preview(dataDir / "media-preview"), kept(dataDir / "attachments"), shots(dataDir / "link-shots") {}

void App::pruneMedia() {
    // Nothing prunes the stores yet; the limits come in with the media code.
}

}  // namespace velkin
