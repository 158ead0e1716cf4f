/*
 * Answers who is behind an address from a CSV file of addresses and names that is held in memory.
 * reload reads and parses the file without the lock, then swaps the new lists in; Refresh calls it
 * only when the file's modification time differs from that of the last good read. Lookups share
 * the lock and return copies, so nothing they hand out points into the lists. A Directory without
 * state gives empty answers.
 */
#include "accounts/directory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/csv.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace velkin {
namespace {

// Nanoseconds matter: a file rewritten within the same second must still count as changed.
struct ModTime {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    bool operator==(const ModTime&) const = default;
};

Result<ModTime> modTime(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, since building the message could overwrite errno.
        int err = errno;
        return fail(fmt::format("stat {}: {}", path.string(), errnoText(err)),
                    err == ENOENT ? ErrorCode::notFound : ErrorCode::unspecified);
    }
    return ModTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

struct Person {
    std::string name;
    std::string lowerName;  // kept so Search does not lower every name on every call
};

// Two indexes over the same rows. locals keeps a list for each local part so that ByLocal can tell
// when more than one address shares it.
struct People {
    std::unordered_map<std::string, Person> names;                       // address -> person
    std::unordered_map<std::string, std::vector<std::string>> locals;   // local part -> addresses
};

std::string_view beforeFirst(std::string_view text, char c) {
    // When c is absent, find returns npos and the whole text comes back, so a bare address passes
    // through unchanged.
    return text.substr(0, text.find(c));
}

Result<People> parsePeople(std::string_view text) {
    CsvReader reader(text, LeadingSpace::trim);
    People people;
    for (;;) {
        VELKIN_TRY(record, reader.next());
        if (!record) return people;
        const CsvRecord& row = *record;
        // Unusable rows are skipped, not reported: too few columns, no @ in the address or an
        // empty name. A heading row such as "address,name" drops out the same way. Broken CSV, by
        // contrast, fails the whole read.
        if (row.size() < 2) continue;
        std::string address = toLower(trimSpace(row[0]));
        std::string_view name = trimSpace(row[1]);
        if (address.find('@') == std::string::npos || name.empty()) continue;
        // Has to come before the next line, which moves address away.
        people.locals[std::string(beforeFirst(address, '@'))].push_back(address);
        people.names[std::move(address)] = Person{std::string(name), toLower(name)};
    }
}

}  // namespace

void toJson(JsonWriter& w, const DirEntry& entry) {
    w.object([&] {
        w.member("jid", entry.JID);
        w.member("name", entry.Name);
    });
}

Result<void> fromJson(const JsonObjectReader& in, DirEntry& entry) {
    return in.fields(jsonField("jid", entry.JID), jsonField("name", entry.Name));
}

struct Directory::State {
    explicit State(std::filesystem::path p) : path(std::move(p)) {}

    // Never changes after construction, so it is read without the mutex; the mutex guards the
    // members below it.
    const std::filesystem::path path;
    mutable std::shared_mutex mutex;
    std::optional<ModTime> readAt;  // of the last good read
    People people;
    uint64_t version = 0;
};

std::string Directory::Path() const {
    return state_ ? state_->path.string() : std::string();
}

Result<void> Directory::reload() {
    // Taken before the text is read. If the file is rewritten in between, the older stamp makes
    // the next Refresh read it again; taken afterwards, it would hide that change. An error in any
    // of these three steps returns before the swap and leaves the old lists in use.
    VELKIN_TRY(stamp, modTime(state_->path));
    VELKIN_TRY(text, readFile(state_->path));
    VELKIN_TRY(people, parsePeople(text));
    {
        std::unique_lock lock(state_->mutex);
        std::swap(state_->people, people);
        state_->readAt = stamp;
        // Raised under the same lock as the swap, so a new number is never seen with the old
        // lists.
        ++state_->version;
    }
    return {};  // the old lists are freed here, outside the lock
}

bool Directory::Refresh() {
    if (!state_ || state_->path.empty()) return false;
    auto stamp = modTime(state_->path);
    // A file that has gone missing keeps the names already read.
    if (!stamp) return false;
    {
        std::shared_lock lock(state_->mutex);
        // Any difference counts, not just a later time, so putting back an older copy of the file
        // is noticed too. After a failed reload readAt is unchanged, and the next call tries
        // again.
        if (state_->readAt && *state_->readAt == *stamp) return false;
    }
    return reload().has_value();
}

uint64_t Directory::Version() const {
    if (!state_) return 0;
    std::shared_lock lock(state_->mutex);
    return state_->version;
}

std::string Directory::Name(std::string_view jid) const {
    if (!state_) return {};
    std::string key = toLower(beforeFirst(jid, '/'));
    std::shared_lock lock(state_->mutex);
    auto it = state_->people.names.find(key);
    return it == state_->people.names.end() ? std::string() : it->second.name;
}

std::string Directory::ByLocal(std::string_view local) const {
    if (!state_) return {};
    std::string key = toLower(local);
    std::shared_lock lock(state_->mutex);
    auto it = state_->people.locals.find(key);
    if (it == state_->people.locals.end() || it->second.size() != 1) return {};
    auto person = state_->people.names.find(it->second.front());
    return person == state_->people.names.end() ? std::string() : person->second.name;
}

std::vector<DirEntry> Directory::Search(std::string_view query, size_t limit) const {
    if (!state_) return {};
    std::string q = toLower(trimSpace(query));
    // The size is in bytes, so one ASCII letter is too short, but a single letter that takes two
    // bytes in UTF-8 is searched for.
    if (q.size() < 2 || limit == 0) return {};

    using Hit = std::pair<const std::string, Person>;
    std::vector<const Hit*> hits;
    std::vector<DirEntry> out;
    std::shared_lock lock(state_->mutex);
    // Hit is exactly the map's element type, const key included. Any other pair type would bind
    // entry to a temporary and leave dangling pointers in hits.
    for (const Hit& entry : state_->people.names) {
        if (entry.first.find(q) != std::string::npos ||
            entry.second.lowerName.find(q) != std::string::npos) {
            hits.push_back(&entry);
        }
    }
    // The address breaks ties only so that equal names come out the same way every time.
    auto byName = [](const Hit* a, const Hit* b) {
        if (a->second.lowerName != b->second.lowerName) {
            return a->second.lowerName < b->second.lowerName;
        }
        return a->first < b->first;
    };
    size_t keep = std::min(limit, hits.size());
    // Orders only the part that is returned: with 500 hits and a limit of 20, just the first 20
    // places are sorted.
    std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(keep), hits.end(),
                      byName);
    out.reserve(keep);
    // Copied while the shared lock is held, because a reload may free what the hits point to.
    for (size_t i = 0; i < keep; ++i) out.push_back(DirEntry{hits[i]->first, hits[i]->second.name});
    return out;
}

size_t Directory::Count() const {
    if (!state_) return 0;
    std::shared_lock lock(state_->mutex);
    return state_->people.names.size();
}

DirOpen OpenDirectory(std::filesystem::path path, DirFile file) {
    DirOpen opened;
    // The state is set up on every path, so a directory whose file is missing now can still pick
    // it up through a later Refresh.
    opened.directory.state_ = std::make_shared<Directory::State>(std::move(path));
    const std::filesystem::path& p = opened.directory.state_->path;
    if (p.empty()) return opened;
    if (file == DirFile::optional) {
        struct stat st {};
        // Only a missing file is accepted quietly; other stat errors go on to reload, which
        // reports them.
        if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) return opened;
    }
    if (auto read = opened.directory.reload(); !read) opened.error = std::move(read.error());
    return opened;
}

}  // namespace velkin
