// Every file under a folder with its bytes and mode, for tests that check that a refused
// request changed nothing on disk: take one before and one after and compare.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace velkin::testsupport {

// Relative path to "mode bytes" of every regular file; folders by their mode alone.
inline std::map<std::string, std::string> folderSnapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string entry = std::to_string(st.st_mode & 07777) + " ";
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            entry += bytes.str();
        }
        files[std::filesystem::relative(it->path(), root).string()] = std::move(entry);
    }
    return files;
}

}  // namespace velkin::testsupport
