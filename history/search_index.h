// The search index over the saved history, kept in memory only (so a sealed history's index
// never reaches the disk): for each record file, every message a search can find in a compact
// binary form, and where each three-byte sequence of their lower-cased text occurs. It is
// built from a file's reader result at the first search that needs it, kept in step with
// appends, and dropped with the file's cache entry when the file is rewritten, converted or
// goes away. Its bytes count against the history's cache setting with the cached files: the
// file used longest ago leaves first, and a search builds it again when it needs it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "history/records.h"
#include "history/sorted_keys.h"
#include "history/store.h"

namespace velkin {

// What a search looks at: deleted messages, system lines and empty bodies are never found;
// the text of the others is the lower-cased body, sender name and real name, a space apart.
bool searchable(const Msg& m);
void appendSearchText(std::string& out, const Msg& m);
void appendSearchText(std::string& out, std::string_view body, std::string_view from, std::string_view real);
bool containsAll(std::string_view text, const std::vector<std::string>& terms);

// Where one three-byte sequence occurs in a file, in ascending order of entries: the gaps
// between them as variable-length numbers (the first entry itself, then each one's distance
// from the one before), or, where it occurs in more than one entry of 8, a bit per entry.
struct Postings {
    std::string data;
    std::uint32_t count = 0;
    std::uint32_t last = 0;  // the largest entry
    bool dense = false;      // data holds the bits, a multiple of 8 bytes

    void add(std::uint32_t entry);  // entry is larger than every one added before
    bool has(std::uint32_t entry) const;  // dense only
    void makeDense(std::size_t entries);
    std::size_t heapBytes() const;
};

// The index of one record file.
struct FileIndex {
    FileStamp stamp;
    ConvMeta meta;
    std::uint64_t used = 0;  // when a search last took it (the cache's clock)
    bool pinned = false;     // taken by the search running now: not to be let go

    // The entries: messages that can match, in the reader's order (oldest first).
    std::vector<Time> times;
    std::vector<std::uint32_t> positions;  // the message's place in the reader's result
    std::string records;                   // each entry's message, in a binary form
    // Where each entry's message begins: from the start of its group of 64 entries.
    std::vector<std::uint64_t> groupStarts;
    std::vector<std::uint32_t> recordStarts;
    std::unordered_map<std::uint32_t, Postings> postings;
    std::size_t postingsBytes = 0;  // the lists' and their nodes' bytes

    // What decides whether an appended message lands at the end of the reader's result,
    // unmerged: how many messages that result holds, the latest time of any message in the
    // file, the result's last message, and a hash of each (sender JID, archive id) in the file.
    std::uint32_t count = 0;
    Time latest;
    std::optional<Msg> last;
    SortedKeys archiveIDs;

    std::string_view record(std::uint32_t entry) const;
    // Whether the entry's search text holds every term.
    bool holdsAll(std::uint32_t entry, const std::vector<std::string>& terms, std::string& scratch) const;
    // The entry's message, into a Msg as it is made (its reactions empty).
    void messageInto(std::uint32_t entry, Msg& m) const;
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
    FileIndex& put(const std::string& name, FileIndex index);
    void drop(const std::string& name);
    void retain(const std::vector<std::string>& names);  // drops files not named (names sorted)
    // The file not pinned that was used longest ago (its name and index), or nothing.
    const std::pair<const std::string, FileIndex>* oldest() const;
    void unpinAll();

    // After a record was appended to a file whose bytes were `before` and are `after` now: the
    // file's index takes it, or is dropped when the record does more than add a message at the
    // end of the reader's result (a patch, a repeat, an earlier time).
    void appended(const std::string& name, const FileStamp& before, const FileStamp& after, std::string_view json);

    // The newest `limit` entries of the files whose text holds every term, newest first, and
    // among equal times by file (as listed) and then the latest place in the file; `file` in
    // each is its place in `files`, where nothing stands for a file left out.
    static std::vector<Found> newest(const std::vector<const FileIndex*>& files, const std::vector<std::string>& terms,
                                     std::size_t limit, WorkerPool* pool);
    // Newest first; among equal times by file, then the latest place in the file.
    static bool newer(const Found& a, const Found& b);

    std::size_t bytes() const { return total_; }

private:
    std::unordered_map<std::string, FileIndex> files_;
    std::size_t total_ = 0;  // bytes() of every file and the names
};

}  // namespace velkin
