// The page route (GET /, which also takes HEAD and every GET no other route claims): the two
// assembled pages from memory, 404 for the partials they were assembled from, and the static
// files of the web tree with ranges and conditional requests. Every answer is "no-cache", so a
// new engine's files are picked up at once.
#pragma once
#include <memory>

#include "core/page_assembly.h"
#include "platform/file_tree.h"
#include "platform/http/http.h"

namespace velkin {

// The tree must outlive the handler.
HttpHandler pageServer(std::shared_ptr<const PageTable> pages, const FileTree& tree);

}  // namespace velkin
