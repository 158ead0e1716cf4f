// People directories: CSV files of "address,name" rows that give contacts and room occupants
// outside the roster a person's name. One global file for the whole engine (people.csv or
// -directory), read again when its modification time changes; per-account lists are in
// accounts/people.h.
//
// File format (both kinds): RFC 4180 CSV, "," between fields, rows of any length. Leading white
// space of every field is dropped; the first field, trimmed and lower-cased, is the address and
// the second, trimmed, the name; further fields are ignored. A row is used only when the address
// holds "@" and the name is not empty, so a header such as "email,name" falls out by itself.
// When an address occurs twice the later row's name wins. Any syntax error (a stray quote)
// rejects the whole file and the directory keeps what it had.
//
// Lock order: a connection's state lock, then the App's and the store's, then the per-account
// people lock, then a directory's own lock; the history store's lock comes after. A directory's
// lock is held only for map reads and for the swap after a read, never while the file is read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/result.h"

namespace velkin {

// One person: a row of an uploaded account list and a search result.
// JSON: {"jid": JID, "name": Name}.
struct DirEntry {
    std::string JID;
    std::string Name;

    bool operator==(const DirEntry&) const = default;
};

// {"jid":…,"name":…}, both always written: search results and the upload's rows.
void toJson(JsonWriter& w, const DirEntry& entry);
// Reads "jid" and "name" (keys matched ignoring case, others ignored).
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, DirEntry& entry);

// Whether a missing file is an error when the directory is opened.
enum class DirFile {
    required,  // -directory and per-account files: a missing file is the error
    optional,  // the default people.csv: missing means empty for now, read once it appears
};

struct DirOpen;

// A shared handle: copies share one list, so the App, the multi-user host and every per-user
// App can hold the same global directory. A default-constructed handle is "no directory": every
// operation then answers empty text, an empty list, 0 or false. All operations are safe to
// call from any thread.
class Directory {
public:
    Directory() = default;

    explicit operator bool() const { return state_ != nullptr; }

    // The file's path: empty for no directory or a directory with no file. The snapshot
    // reports it as "dirPath"; start-up names it in its log lines.
    std::string Path() const;

    // Reads the file again when its modification time differs from the one of the last good
    // read, or when no read has succeeded yet. True when the file was read again; false when
    // nothing changed, the file cannot be examined, or the read failed (the old contents stay).
    // The idle loop calls it every 15 s and compares Version with the last one it acted on.
    bool Refresh();

    // Grows by one with every successful read; 0 for no directory.
    uint64_t Version() const;

    // The name for a JID: the text before the first "/", lower-cased; empty when unknown.
    std::string Name(std::string_view jid) const;

    // The name of the only address whose local part (before the first "@") is the given one,
    // lower-cased; empty when no address or more than one has it. An address that occurs in
    // two rows counts twice, so it finds nothing.
    std::string ByLocal(std::string_view local) const;

    // People whose address, or lower-cased name, contains the trimmed, lower-cased query, ordered
    // by lower-cased name; at most limit of them. A query under 2 bytes finds nothing.
    std::vector<DirEntry> Search(std::string_view query, size_t limit) const;

    // The number of addresses; 0 for no directory.
    size_t Count() const;

private:
    friend DirOpen OpenDirectory(std::filesystem::path path, DirFile file);
    struct State;

    [[nodiscard]] Result<void> reload();

    std::shared_ptr<State> state_;
};

// The result of opening: the directory always (empty, keeping its path, when the read failed)
// and the read's error, if any.
struct DirOpen {
    Directory directory;
    std::optional<Error> error;
};

// Opens a directory over a file.
// - An empty path gives an empty directory without a file and without error; it is never read.
// - DirFile::optional and a missing file: an empty directory without error that keeps its path,
//   so Refresh reads the file once it exists.
// - Otherwise the file is read; on failure the directory is empty, keeps its path (Refresh
//   keeps trying) and the error comes back beside it.
//
// Start-up uses it like this (path and isDefault from resolveDirectoryPath):
//   auto [dir, err] = OpenDirectory(path, isDefault ? DirFile::optional : DirFile::required);
//   err && !isDefault -> fatal "directory %s: %v" (dir.Path(), *err)
//   err &&  isDefault -> log "people.csv: ignoring it until it can be read: %v"
//   then dir.Count() > 0 -> "directory: %d people from %s%s"; else, when isDefault, the hint.
DirOpen OpenDirectory(std::filesystem::path path, DirFile file);

}  // namespace velkin
