// The served web tree, embedded into the binary at build time: every file of web/ with the
// libraries, dictionaries and generated style sheet, each with its content type and SHA-256.
// The binary needs no files beside it, so it runs from any folder.
#pragma once
#include <string_view>

#include "platform/file_tree.h"

namespace velkin {

// The whole tree, built on first use; lives as long as the process.
const FileTree& webTree();

// The first 12 hex digits of a SHA-256 over "web/" + path and then the bytes of every file,
// depth first with each folder's entries in byte order of their names. Changes with any file.
std::string_view webBuildID();

}  // namespace velkin
