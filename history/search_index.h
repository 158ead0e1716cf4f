// The search index over the saved history, kept in memory only (so a sealed history's index
// never reaches the disk): for each record file, the lower-cased text of every message a
// search can find, where each three-byte sequence of that text occurs, and the message
// itself. It is built from a file's reader result at the first search that needs it, kept in
// step with appends, and dropped with the file's cache entry when the file is rewritten,
// converted or goes away.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "history/records.h"
#include "history/store.h"

namespace velkin {

// What a search looks at: deleted messages, system lines and empty bodies are never found;
// the text of the others is the lower-cased body, sender name and real name, a space apart.
bool searchable(const Msg& m);
void appendSearchText(std::string& out, const Msg& m);
bool containsAll(std::string_view text, const std::vector<std::string>& terms);

// Where one three-byte sequence occurs in a file: the entries in ascending order, or, where it
// occurs in more than one entry of 32, a bit per entry (the smaller of the two).
struct Postings {
    std::vector<std::uint32_t> entries;
    std::vector<std::uint64_t> bits;
    std::size_t count = 0;

    bool has(std::uint32_t entry) const;
    void add(std::uint32_t entry);  // entry is larger than every one added before
};

// The index of one record file.
struct FileIndex {
    FileStamp stamp;
    ConvMeta meta;
    // The entries: messages that can match, in the reader's order (oldest first).
    std::vector<Time> times;
    std::vector<std::uint32_t> positions;  // the message's place in the reader's result
    std::string text;                      // each entry's search text and a line feed
    std::vector<std::size_t> textStarts;   // where each entry's text begins, plus the end
    std::string records;                    // each entry's message, in a binary form
    std::vector<std::size_t> recordStarts;  // likewise
    std::unordered_map<std::uint32_t, Postings> postings;

    // What decides whether an appended message lands at the end of the reader's result,
    // unmerged: how many messages that result holds, the latest time of any message in the
    // file, the result's last message, and a hash of each (sender JID, archive id) in the file.
    std::uint32_t count = 0;
    Time latest;
    std::optional<Msg> last;
    std::unordered_set<std::uint64_t> archiveIDs;

    std::string_view entryText(std::uint32_t entry) const;  // without its line feed
    Msg message(std::uint32_t entry) const;
    std::size_t bytes() const;
};

class SearchIndex {
public:
    struct Found {
        Time ts;
        std::uint32_t file;   // in the caller's list of files
        std::uint32_t entry;  // in that file's index
        std::uint32_t position;
    };

    // The index of a file whose reader result is `file` (derived), or nothing when it has no
    // meta record.
    static std::optional<FileIndex> build(const CachedFile& file, const FileStamp& stamp);

    FileIndex* find(const std::string& name);
    void put(const std::string& name, FileIndex index);
    void drop(const std::string& name);
    void clear();
    void retain(const std::vector<std::string>& names);  // drops files not named (names sorted)

    // After a record was appended to a file whose bytes were `before` and are `after` now: the
    // file's index takes it, or is dropped when the record does more than add a message at the
    // end of the reader's result (a patch, a repeat, an earlier time).
    void appended(const std::string& name, const FileStamp& before, const FileStamp& after, std::string_view json);

    // The newest `limit` entries of the files whose text holds every term, newest first, and
    // among equal times by file (as listed) and then the latest place in the file; `file` in
    // each is its place in `files`, where nothing stands for a file without an index.
    static std::vector<Found> newest(const std::vector<const FileIndex*>& files, const std::vector<std::string>& terms,
                                     std::size_t limit, WorkerPool* pool);

    std::size_t bytes() const;

private:
    std::unordered_map<std::string, FileIndex> files_;
};

}  // namespace velkin
