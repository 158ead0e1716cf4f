// One stored picture as the picture routes answer it: the entry's record, the word of the
// store that holds it and the addresses of its three variants under /api/media/f/.
#pragma once
#include <string>

#include "links/upload_store.h"
#include "platform/json.h"

namespace velkin {

struct MediaItem {
    Upload upload;
    std::string store;  // "preview", "kept" or "shot"
};

// "/api/media/f/" + store + "/" + id + "/" + file.
std::string mediaFileURL(std::string_view store, std::string_view id, std::string_view file);

void toJson(JsonWriter& w, const MediaItem& item);

}  // namespace velkin
