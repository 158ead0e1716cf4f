/*
 * Builds one handler that looks in the page table first, then turns away partials, then asks the
 * file server, and sets the caching header last so that it holds for whichever answer was chosen.
 */
#include "core/page_server.h"

#include "platform/http/file_server.h"

namespace velkin {

HttpHandler pageServer(std::shared_ptr<const PageTable> pages, const FileTree& tree) {
    auto files = std::make_shared<FileServer>(tree);
    return [pages = std::move(pages), files = std::move(files)](HttpRequest& request) {
        HttpResponse response;
        std::string_view path = request.path();
        // The table also has names without a slash, such as "index.html"; the second test keeps
        // them from being served as request paths.
        if (const std::string* page = pages->find(path); page != nullptr && path.starts_with('/')) {
            response.headers.set("Content-Type", "text/html; charset=utf-8");
            response.borrowedBody = *page;
        } else if (path.starts_with("/partials/")) {
            response = HttpResponse::notFound();
        } else {
            response = files->serve(request);
        }
        response.headers.set("Cache-Control", "no-cache");
        return response;
    };
}

}  // namespace velkin
