// Static files over a FileTree, served the way Go's http.FileServer serves an embedded tree:
// content type by extension, an ETag from the file's SHA-256, a single byte range (206/416),
// conditional requests, index.html for a folder and a listing for a folder without one,
// "/x/index.html" sent back to "/x/", and "404 page not found" for what does not exist.
// Cache-Control is the caller's business.
#pragma once
#include <ctime>
#include <optional>
#include <string_view>

#include "platform/file_tree.h"
#include "platform/http/http.h"

namespace velkin {

class FileServer {
public:
    struct Options {
        // When set, answers carry Last-Modified and If-Modified-Since is honoured (the build
        // time of an embedded tree, say).
        std::optional<std::time_t> lastModified;
    };

    // The tree must outlive the server; bodies are borrowed from it, not copied.
    explicit FileServer(const FileTree& tree) : FileServer(tree, Options{}) {}
    FileServer(const FileTree& tree, Options options) : tree_(tree), options_(options) {}

    // Serves the request's path.
    HttpResponse serve(const HttpRequest& request) const;
    // Serves `path` (a decoded, slash-led URL path) under the request's method and headers.
    HttpResponse serve(const HttpRequest& request, std::string_view path) const;

private:
    HttpResponse serveEntry(const HttpRequest& request, const TreeEntry& entry) const;
    HttpResponse listFolder(const HttpRequest& request, std::string_view folder) const;

    const FileTree& tree_;
    Options options_;
};

}  // namespace velkin
