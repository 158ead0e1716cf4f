#include "links/upload_store.h"

#include "core/app.h"

namespace velkin {

Result<Upload> UploadStore::Add(std::span<const std::uint8_t>, std::string_view, int64_t, int64_t) {
    return fail("storing pictures is not available in this version");
}

void UploadStore::Prune(const Time&, int64_t, int64_t) {}

std::vector<Upload> UploadStore::List() const { return {}; }

mediaState::mediaState(const std::filesystem::path& dataDir)
    : preview(dataDir / "media-preview"), kept(dataDir / "attachments"), shots(dataDir / "link-shots") {}

void App::pruneMedia() {
    // The stores hold nothing yet; the limits come in with the media code.
}

}  // namespace velkin
