// The inside of History: its state and the helpers its operations share. Every member
// function expects `mu` to be held by the caller.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "history/compact_keys.h"
#include "history/history.h"
#include "history/parallel.h"
#include "history/records.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace velkin {

using HistoryKey = XChaChaKey;

// meta.json.
struct HistMeta {
    std::int64_t version = 1;
    bool plaintext = false;
    Bytes salt{};
    std::uint32_t time = 0;
    std::uint32_t mem = 0;
    std::uint8_t threads = 0;
    Bytes check{};
    bool enabled = false;
};
void toJson(JsonWriter& w, const HistMeta& m);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, HistMeta& m);

// A message waiting for the store to be unlocked.
struct PendingRec {
    std::string acct, jid, kind, name;
    Msg msg;
};

// A forgetting that waits for the key, kept as digests so the file names nothing in clear.
struct LaterForget {
    std::string conv{};             // laterDigest(account, jid, "")
    std::string uid{};              // digest of the uid, or empty
    std::vector<std::string> ids{};  // digests of id, mid and oid
};
void toJson(JsonWriter& w, const LaterForget& f);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, LaterForget& f);

// What identifies the bytes of a file we have seen.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

// A record file as read, kept while the files do not change behind our back. All writes go
// through the store's lock, which updates or drops the entry with them.
struct CachedFile {
    FileStamp stamp;
    Conversation conv;  // messages in file order, patches applied
    std::size_t bytes = 0;
    std::uint64_t used = 0;

    // The reader's result: ordered by time, repeats merged.
    bool derived = false;
    std::vector<std::uint32_t> order;
    std::vector<std::pair<std::uint32_t, Msg>> merged;

    std::size_t size() const { return order.size(); }
    const Msg& at(std::size_t i) const;  // the i-th message of the reader's result
};

// The ids messages of a file are known by (knownIDs), as short fingerprints of their keyed
// hashes, about two bytes an id: the duplicate check on each arriving message asks these first,
// and looks for the ids themselves among the file's messages only when they match (for a
// duplicate, or about one new id in a few thousand). Built by reading the file once, kept in
// step with appends. Of a long file only the ids of its newest-stamped messages are kept, so
// the set stays small whatever the file's size: a copy of a message stamped before those (it
// carries about the stamp of the message it copies) makes it be built again reaching that far.
struct KnownIDSet {
    FileStamp stamp;
    CompactKeys ids;
    // Nothing: the ids of every message of the file are in the set. Else those of messages
    // stamped before this time were left out (unless appended since the set was made).
    std::optional<Time> leftOutBefore;
    std::uint64_t used = 0;

    std::size_t bytes() const { return sizeof(KnownIDSet) + ids.heapBytes(); }
};

// The newest records of a file, read backwards from its end for Load while the whole file is
// not in the cache: as many as Load asked for, kept in step with appends like a whole file.
struct TailWindow {
    FileStamp stamp;
    off_t from = 0;     // where its first record begins; 0 when it holds the whole file
    Conversation conv;  // its messages in file order, its patches applied
    std::size_t bytes = 0;
    std::uint64_t used = 0;

    // The reader's result over these records: ordered by time, repeats merged.
    bool derived = false;
    Kept kept;

    std::size_t size() const { return kept.order.size(); }
    const Msg& at(std::size_t i) const;  // the i-th message of the reader's result
};

// How far a file holds whole frames, as last seen.
struct Boundary {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;  // the file's size then
    off_t end = 0;   // the end of its last whole frame
};

class SearchIndex;

struct History::Impl {
    Impl(const fs::path& dataDir, Remembering remembering, HistoryOptions options);
    ~Impl();

    std::mutex mu;
    fs::path dataDir;
    fs::path dir;
    HistoryOptions opt;
    Clock* clock;
    bool allowRemember;
    std::string keyUser;

    std::optional<HistMeta> meta;
    bool damaged = false;
    std::optional<HistoryKey> key;
    std::deque<PendingRec> pending;
    std::optional<std::unordered_set<std::string>> forgot;
    std::optional<std::vector<LaterForget>> later;

    std::unordered_map<std::string, CachedFile> cache;
    std::size_t cacheTotal = 0;
    std::uint64_t tick = 0;
    std::unordered_map<std::string, TailWindow> tails;  // files of which only Load's tail is read
    std::size_t tailTotal = 0;
    std::unordered_map<std::string, Boundary> boundaries;
    std::unordered_map<std::string, KnownIDSet> knownIDSets;  // counted with the cache
    std::size_t knownIDTotal = 0;
    ShortHashKey knownIDKey = opt.knownIDKey ? *opt.knownIDKey : randomShortHashKey();
    void dropKnownIDs(const std::string& name);
    // fileFor's answers (an HMAC each), for the naming key they were made with: emptied with
    // the cache (clearCache, which every change of the key goes through) and whenever the
    // naming key in use is another one than theirs.
    mutable std::unordered_map<std::string, std::string> names;
    mutable bool namesSealed = false;  // made under the store's own key, not the plain one
    // The record file appended to last, kept open for the next record of its conversation
    // (writeRecTo uses it only while its name still leads to this very file); closed when
    // what is known of the file is dropped (forgetFile, clearCache).
    struct AppendFile {
        AppendFile(std::string name, const struct stat& st, int raw)
            : name(std::move(name)), dev(st.st_dev), ino(st.st_ino), fd(raw) {}
        std::string name;
        dev_t dev;
        ino_t ino;
        FileDescriptor fd;
    };
    std::optional<AppendFile> appendFile;
    std::unique_ptr<WorkerPool> workers;  // started at the first operation that wants it
    WorkerPool* pool();
    // Built by the first search; files leave it with their cache entries (forgetFile,
    // clearCache) and, counted with them against opt.cacheBytes, when they were used longest
    // ago (settleCache); appends keep it in step.
    std::unique_ptr<SearchIndex> searchIndex;

    // keys and state
    bool encrypted() const { return meta && !meta->plaintext; }
    bool usable() const { return meta && (meta->plaintext || key); }  // set up, and readable
    [[nodiscard]] Result<HistoryKey> derive(std::string_view passphrase, const HistMeta& m) const;
    void setKey(const HistoryKey& k);
    [[nodiscard]] Result<Bytes> seal(std::span<const std::uint8_t> plain, std::string_view ad) const;
    [[nodiscard]] Result<Bytes> open(std::span<const std::uint8_t> sealed, std::string_view ad) const;
    [[nodiscard]] bool verify(const HistoryKey& k) const;
    [[nodiscard]] Result<void> saveMeta();
    void tryKeychain();
    [[nodiscard]] Result<void> setupLocked(std::string_view passphrase, Remembering remember);
    [[nodiscard]] Result<void> setupPlainLocked();
    // The first of the passphrases that opens the store unlocks it; one pause when none does.
    [[nodiscard]] Result<void> unlockLocked(std::span<const std::string> passphrases);

    // record files
    std::string fileFor(std::string_view acct, std::string_view jid) const;
    [[nodiscard]] Result<Bytes> payloadFor(const HistRecord& record, std::string_view adName, std::string& json) const;
    [[nodiscard]] Result<void> writeRecTo(const std::string& file, std::string_view adName, const HistRecord& record);
    void appendLocked(const std::string& acct, const std::string& jid, const std::string& kind,
                      const std::string& name, const Msg& msg);
    void flushLocked();
    CachedFile* readFile(const std::string& name);
    const CachedFile* derivedFile(const std::string& name);  // readFile, ordered and merged
    std::vector<Msg> readAll(const std::string& acct, const std::string& jid);
    // The last n messages of the reader's result of each file: from the whole file when the
    // cache holds it, otherwise from the records at its end read backwards (the files not in
    // memory at once on the pool), kept as the file's tail window when asked to.
    enum class KeepWindows { yes, no };
    std::vector<std::vector<Msg>> loadMany(const std::vector<std::string>& names, std::size_t n, KeepWindows keep);
    // The file's tail window when it is current and holds n messages of the reader's result
    // (or the whole file); a window that is not is dropped.
    const TailWindow* cachedTail(const std::string& name, const struct stat& st, std::size_t n);
    void keepTail(const std::string& name, const struct stat& st, std::optional<Boundary> known, TailWindow&& window);
    void dropTail(const std::string& name);
    std::optional<Boundary> knownEnd(const std::string& name) const;
    // Whether the file's messages hold one of these ids (knownIDs), compared as they are: its
    // tail window's, then its newest records read backwards (a recent message is found after a
    // few), then every record from the file's start.
    bool recordsKnow(const std::string& name, const struct stat& st, const std::vector<std::string>& keys);
    // Replaces a file with its meta record and the kept messages (positions in the reader's
    // result) as "msg" records, through name.tmp; `removed` is what the caller left out.
    Removal rewriteFile(const std::string& name, const CachedFile& file, const std::vector<std::uint32_t>& keep,
                        std::size_t removed);
    Removal trimFile(const std::string& name, const std::optional<Time>& cutoff);

    // the cache
    void forgetFile(const std::string& name);  // drops what we know of a file we rewrote
    void clearCache();
    void settleCache(const std::string* keepName = nullptr);
    static void derive(CachedFile& file);

    // forgetting
    void loadForgotLocked();
    bool forgottenLocked(std::string_view acct, const Msg& msg);
    void saveForgotLocked();
    void loadLaterLocked();
    void saveLaterLocked();
    void applyLaterLocked();
    template <class Test>
    Removal rewriteWithout(const std::string& name, Test&& test);
};

// Reads a whole record file and builds its conversation, decoding frames on the pool when one
// is given; the key, when given, opens sealed payloads (with the file name as associated data).
struct LoadedFile {
    CachedFile file;
    FileStamp stamp;
    off_t end = 0;
};
// Reads records backwards from the end of the whole frames (`end`) of an open record file until
// they hold n messages of the reader's result or the file's start; nothing when a frame
// cannot be found that way (a damaged file), which the caller then reads whole.
[[nodiscard]] Result<std::optional<TailWindow>> readTail(int fd, const struct stat& st, off_t end, const fs::path& path,
                                                       const std::string& name, const std::optional<HistoryKey>& key,
                                                       std::size_t n);
[[nodiscard]] Result<LoadedFile> loadRecordFile(const fs::path& path, const std::string& name, const std::optional<HistoryKey>& key,
                                  WorkerPool* pool);

FileStamp stampOf(const struct stat& st);
std::size_t approxBytes(const Msg& m);

inline constexpr std::string_view plainNameKey = "brocade-flintwork-marrows-v1";
// Forgettings waiting for the key (see LaterForget).
inline constexpr std::string_view laterFile = "forgotten-later.json";

}  // namespace velkin
