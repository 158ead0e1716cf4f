// A read-only tree of files addressed by slash paths ("index.html", "js/core.js"): the web
// tree embedded in the binary, or a small tree built in memory by tests.
#pragma once
#include <cstddef>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velkin {

struct TreeEntry {
    std::string_view path;         // slash path without a leading slash
    std::string_view bytes;
    std::string_view contentType;  // by extension, see contentTypeForPath
    std::string_view sha256;       // 64 lower-case hex digits
};

class FileTree {
public:
    FileTree() = default;
    // Borrows entries whose storage lives for the whole process (the embedded table).
    explicit FileTree(std::span<const TreeEntry> entries);
    FileTree(const FileTree&) = delete;
    FileTree& operator=(const FileTree&) = delete;
    FileTree(FileTree&&) = default;
    FileTree& operator=(FileTree&&) = default;

    // Adds (or replaces) a file owned by the tree; for tests and generated pages.
    void add(std::string path, std::string bytes);

    const TreeEntry* find(std::string_view path) const;
    // The bytes of a file, or "open <path>: file does not exist" (ErrorCode::notFound).
    [[nodiscard]] Result<std::string_view> read(std::string_view path) const;
    bool isDir(std::string_view path) const;  // some file lies below path + "/"
    std::vector<std::string_view> paths() const;  // sorted
    std::size_t size() const { return entries_.size(); }

private:
    std::map<std::string, TreeEntry, std::less<>> entries_;
    std::deque<std::string> owned_;  // storage of added files; deque keeps addresses stable
};

// Content type by file extension from a fixed table (never the system's mime.types), with
// "; charset=utf-8" for text types; "application/octet-stream" when unknown.
std::string_view contentTypeForPath(std::string_view path);

// Lower-case hex SHA-256 of bytes.
std::string sha256Hex(std::string_view bytes);

}  // namespace velkin
