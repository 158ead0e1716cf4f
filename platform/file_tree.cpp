/*
 * Finds files by slash path in a sorted map whose entries are views of text held elsewhere: in the
 * table given to the constructor, or in owned_ for files added later. Added files get their
 * content type and hash computed on the way in, while table entries bring their own. Folders are
 * not stored; they follow from the paths below them.
 */
#include "platform/file_tree.h"

#include <algorithm>
#include <array>

#include <openssl/evp.h>

namespace velkin {

FileTree::FileTree(std::span<const TreeEntry> entries) {
    // Only the key is copied. When a path occurs twice, the later entry wins.
    for (const auto& entry : entries) entries_.insert_or_assign(std::string(entry.path), entry);
}

void FileTree::add(std::string path, std::string bytes) {
    // The strings move into owned_ before any view is taken, so the views point at their final
    // place. Replacing a file leaves its old strings there: views handed out earlier stay
    // readable, and owned_ grows with every add.
    const std::string& storedPath = owned_.emplace_back(std::move(path));
    const std::string& storedBytes = owned_.emplace_back(std::move(bytes));
    const std::string& storedHash = owned_.emplace_back(sha256Hex(storedBytes));
    TreeEntry entry{storedPath, storedBytes, contentTypeForPath(storedPath), storedHash};
    entries_.insert_or_assign(storedPath, entry);
}

const TreeEntry* FileTree::find(std::string_view path) const {
    auto it = entries_.find(path);
    return it == entries_.end() ? nullptr : &it->second;
}

Result<std::string_view> FileTree::read(std::string_view path) const {
    if (const TreeEntry* entry = find(path)) return entry->bytes;
    return fail(fmt::format("open {}: file does not exist", path), ErrorCode::notFound);
}

bool FileTree::isDir(std::string_view path) const {
    std::string prefix(path);
    // The slash keeps "partial" from matching "partials/composer.html". An empty path stays empty
    // and so matches as soon as the tree holds a file.
    if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
    // Paths with this prefix sort together, starting at the first key not below it, so one look is
    // enough.
    auto it = entries_.lower_bound(prefix);
    return it != entries_.end() && it->first.starts_with(prefix);
}

std::vector<std::string_view> FileTree::paths() const {
    std::vector<std::string_view> out;
    out.reserve(entries_.size());
    for (const auto& [path, entry] : entries_) out.push_back(entry.path);
    return out;
}

std::string_view contentTypeForPath(std::string_view path) {
    struct Type {
        std::string_view extension;
        std::string_view contentType;
    };
    static constexpr std::array<Type, 24> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".md", "text/markdown; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".aff", "text/plain; charset=utf-8"},
        {".dic", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".ogg", "audio/ogg"},
        {".xml", "text/xml; charset=utf-8"},
    }};
    auto slash = path.rfind('/');
    // Only the last path part is searched for a dot, so "dir.d/file" has no extension.
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    auto extension = name.substr(dot);
    for (const auto& type : types) {
        // Only the path's letters are lowered, so extensions in the table must be lower case.
        // Lengths must match too, which keeps ".htm" and ".html" apart in whatever order they
        // stand.
        if (std::equal(extension.begin(), extension.end(), type.extension.begin(), type.extension.end(),
                       [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; }))
            return type.contentType;
    }
    return "application/octet-stream";
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (unsigned i = 0; i < 32; ++i) {
        // The high half comes first: the byte 0x2d is written as "2d".
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    return out;
}

}  // namespace velkin
