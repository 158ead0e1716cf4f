// Record files: names, frames, sealing, the writers and the readers, and the cache of parsed
// files that keeps readers from decoding a whole file on every call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "history/parallel.h"
#include "history/search_index.h"
#include "history/store.h"
#include "platform/files.h"

namespace velkin {
namespace {

// The end of the last whole frame of an open file of the given size, reading only headers.
Result<off_t> scanEnd(int fd, off_t size, const fs::path& path) {
    constexpr std::size_t chunk = 1 << 16;
    std::vector<unsigned char> buf(chunk);
    off_t pos = 0;
    off_t bufStart = 0;
    std::size_t bufLen = 0;
    while (size - pos >= static_cast<off_t>(frameHeaderSize)) {
        if (pos < bufStart || pos + static_cast<off_t>(frameHeaderSize) > bufStart + static_cast<off_t>(bufLen)) {
            bufStart = pos;
            const auto want = static_cast<std::size_t>(std::min<off_t>(chunk, size - pos));
            ssize_t n;
            do {
                n = ::pread(fd, buf.data(), want, pos);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return osError("read", path, errno);
            bufLen = static_cast<std::size_t>(n);
            if (bufLen < frameHeaderSize) break;
        }
        const unsigned char* p = buf.data() + (pos - bufStart);
        const std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
        if (n == 0 || n > maxRecordSize) break;
        if (size - pos - static_cast<off_t>(frameHeaderSize) < static_cast<off_t>(n)) break;
        pos += static_cast<off_t>(frameHeaderSize + n);
    }
    return pos;
}

std::optional<HistRecord> decodeFrame(std::string_view payload, const std::string& name,
                                      const std::optional<HistoryKey>& key) {
    Bytes plain;
    std::string_view json = payload;
    if (key) {
        auto opened = openSealed(*key, asBytes(payload), asBytes(name));
        if (!opened) return std::nullopt;
        plain = std::move(*opened);
        json = asText(plain);
    }
    auto record = decodeRecord(json);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::size_t textBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

}  // namespace

FileStamp stampOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::size_t approxBytes(const Msg& m) {
    std::size_t n = sizeof(Msg);
    if (m.Extras.held()) n += sizeof(MsgExtras);
    for (const MsgTextField& field : msgTextFields) n += textBytes(field.get(m));
    for (const auto& [reaction, who] : m.Reactions()) {
        n += 64 + textBytes(reaction) + who.capacity() * sizeof(std::string);
        for (const auto& w : who) n += textBytes(w);
    }
    return n;
}

WorkerPool* History::Impl::pool() {
    if (opt.workers <= 1) return nullptr;
    if (!workers) workers = std::make_unique<WorkerPool>(opt.workers);
    return workers.get();
}

// The i-th kept message: its merged form when it took something from a later copy.
static const Msg& keptAt(const std::vector<std::uint32_t>& order, const std::vector<std::pair<std::uint32_t, Msg>>& merged,
                         const std::vector<Msg>& msgs, std::size_t i) {
    const std::uint32_t index = order[i];
    auto it = std::lower_bound(merged.begin(), merged.end(), index,
                               [](const auto& entry, std::uint32_t value) { return entry.first < value; });
    if (it != merged.end() && it->first == index) return it->second;
    return msgs[index];
}

const Msg& CachedFile::at(std::size_t i) const { return keptAt(order, merged, conv.msgs, i); }
const Msg& TailWindow::at(std::size_t i) const { return keptAt(kept.order, kept.merged, conv.msgs, i); }

namespace {

// What a window's reader's result adds to its messages.
std::size_t keptBytes(const Kept& kept) {
    std::size_t n = kept.order.capacity() * sizeof(std::uint32_t) + kept.merged.capacity() * sizeof(kept.merged[0]);
    for (const auto& [index, m] : kept.merged) n += approxBytes(m) - sizeof(Msg);
    return n;
}

// Orders and merges a window's messages, keeping its byte count in step; returns the growth
// (which may be negative, as a difference of unsigned counts taken modulo).
std::size_t deriveWindow(TailWindow& w) {
    const std::size_t before = w.bytes;
    w.bytes -= std::min(w.bytes, keptBytes(w.kept));
    w.kept = dropRepeats(w.conv.msgs, timeOrder(w.conv.msgs));
    w.derived = true;
    w.bytes += keptBytes(w.kept);
    return w.bytes - before;
}

// A file's bytes read backwards from a point: buf holds [start, the point), and readEarlier
// puts at least `want` bytes before it (fewer at the file's start).
struct BackwardBytes {
    int fd;
    const fs::path& path;
    off_t start;
    std::string buf{};

    [[nodiscard]] Result<void> readEarlier(off_t want) {
        const off_t from = std::max<off_t>(0, start - std::max<off_t>(want, 4096));
        std::string earlier(static_cast<std::size_t>(start - from), '\0');
        std::size_t have = 0;
        while (have < earlier.size()) {
            const ssize_t got = ::pread(fd, earlier.data() + have, earlier.size() - have, from + static_cast<off_t>(have));
            if (got < 0) {
                if (errno == EINTR) continue;
                return osError("read", path, errno);
            }
            if (got == 0) return osError("read", path, EIO);  // the file shrank under us
            have += static_cast<std::size_t>(got);
        }
        buf.insert(0, earlier);
        start = from;
        return {};
    }
    // The frame ending at `end` (a file offset), its payload taken by accept.
    FrameBefore frameEndingAt(off_t end, const std::function<bool(std::string_view payload)>& accept) const {
        return velkin::frameEndingAt(buf, static_cast<std::size_t>(end - start), start > 0, accept);
    }
};

// Whether a payload read backwards is a record: decoded into `decoded` when it is. A plain
// record is a JSON object; checking its first byte spares decoding most look-alikes in a
// damaged file.
bool acceptRecord(std::string_view payload, const std::string& name, const std::optional<HistoryKey>& key,
                  std::optional<HistRecord>& decoded) {
    if (!key && (payload.empty() || payload.front() != '{')) return false;
    decoded = decodeFrame(payload, name, key);
    return decoded.has_value();
}

}  // namespace

Result<std::optional<TailWindow>> readTail(int fd, const struct stat& st, off_t end, const fs::path& path,
                                           const std::string& name, const std::optional<HistoryKey>& key,
                                           std::size_t n) {
    BackwardBytes bytes{fd, path, end};
    std::optional<HistRecord> decoded;
    auto accept = [&](std::string_view payload) { return acceptRecord(payload, name, key, decoded); };

    // Reads until the records hold a few more messages than asked for (copies merge away),
    // and as many again in front of them: records are appended in the order they came, not
    // always in time order (older messages fetched from the server's archive come last), so
    // records before the window could be newer than some of it. When any of the n newest lies
    // in that front part, newer ones may lie further back still, and the whole file is read.
    // When merging left fewer than n, reads again with a larger margin.
    const std::size_t guard = n;
    std::size_t target = n + n / 16 + 8 + guard;
    for (;;) {
        std::vector<HistRecord> newestFirst;
        std::size_t msgs = 0;
        off_t cur = end;
        while (cur > 0 && msgs < target) {
            const FrameBefore f = bytes.frameEndingAt(cur, accept);
            if (f.outcome == FrameBefore::Outcome::needEarlier) {
                // A first small read tells the size of this file's records; the next reads
                // what the messages still wanted take at that size, and a little more, and at
                // least twice the frame begun but not found yet (a large record).
                const off_t read = end - bytes.start;
                const off_t begun = cur - bytes.start;
                const off_t perMsg = msgs == 0 ? 0 : (end - cur) / static_cast<off_t>(msgs);
                const off_t want = msgs == 0 ? std::max<off_t>(read, off_t(1) << 16)
                                             : perMsg * static_cast<off_t>(target - msgs + 1) * 9 / 8;
                VELKIN_TRY_VOID(bytes.readEarlier(std::max(want, 2 * begun)));
                continue;
            }
            if (f.outcome == FrameBefore::Outcome::none) return std::optional<TailWindow>{};
            cur = bytes.start + static_cast<off_t>(f.start);
            if (decoded->t == "msg" && decoded->msg) ++msgs;
            newestFirst.push_back(std::move(*decoded));
        }
        TailWindow w;
        w.from = cur;
        w.conv.msgs.reserve(msgs);
        for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) applyRecord(w.conv, std::move(*it));
        w.bytes = sizeof(TailWindow) + w.conv.msgs.capacity() * sizeof(Msg);
        for (const Msg& m : w.conv.msgs) w.bytes += approxBytes(m) - sizeof(Msg);
        (void)deriveWindow(w);
        if (cur == 0 || w.size() >= n) {
            if (cur != 0) {
                const std::size_t front = std::min(guard, w.conv.msgs.size());
                const std::size_t newest = std::min(n, w.kept.order.size());
                for (std::size_t i = w.kept.order.size() - newest; i < w.kept.order.size(); ++i) {
                    if (w.kept.order[i] < front) return std::optional<TailWindow>{};
                }
            }
            w.stamp = stampOf(st);
            return std::optional<TailWindow>(std::move(w));
        }
        target += 2 * (n - w.size()) + 8;
    }
}

Result<LoadedFile> loadRecordFile(const fs::path& path, const std::string& name, const std::optional<HistoryKey>& key,
                                  WorkerPool* pool) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return osError("open", path, errno);
    FileDescriptor fd(raw);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return osError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return osError("read", path, EISDIR);
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t have = 0;
    while (have < data.size()) {
        ssize_t n = ::pread(fd.get(), data.data() + have, data.size() - have, static_cast<off_t>(have));
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("read", path, errno);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    data.resize(have);

    const FrameScan scan = scanFrames(data);
    std::vector<std::optional<HistRecord>> records(scan.frames.size());
    constexpr std::size_t block = 2048;
    const std::size_t blocks = (records.size() + block - 1) / block;
    parallelFor(pool, blocks, [&](std::size_t b) {
        const std::size_t last = std::min(records.size(), (b + 1) * block);
        for (std::size_t i = b * block; i < last; ++i) {
            const Frame& f = scan.frames[i];
            records[i] = decodeFrame(std::string_view(data).substr(f.offset, f.size), name, key);
        }
    });

    LoadedFile out;
    out.file.conv.msgs.reserve(records.size());
    for (auto& r : records) {
        if (r) applyRecord(out.file.conv, std::move(*r));
    }
    out.stamp = stampOf(st);
    out.stamp.size = static_cast<off_t>(have);
    out.end = static_cast<off_t>(scan.end);
    std::size_t bytes = sizeof(CachedFile) + out.file.conv.msgs.capacity() * sizeof(Msg);
    for (const Msg& m : out.file.conv.msgs) bytes += approxBytes(m) - sizeof(Msg);
    out.file.bytes = bytes;
    out.file.stamp = out.stamp;
    return out;
}

std::string History::Impl::fileFor(std::string_view acct, std::string_view jid) const {
    std::string text;
    text.reserve(6 + acct.size() + jid.size());
    text.append("file|").append(acct).append("|").append(jid);
    constexpr std::size_t namesAtMost = 4096;
    const bool sealed = encrypted() && key;
    if (sealed != namesSealed || names.size() >= namesAtMost) {
        names.clear();
        namesSealed = sealed;
    }
    if (auto it = names.find(text); it != names.end()) return it->second;
    const Digest256 mac = sealed ? hmacSha256(*key, asBytes(text)) : hmacSha256(asBytes(plainNameKey), asBytes(text));
    std::string name = hexEncode(std::span(mac).first(20)) + ".log";
    names.emplace(std::move(text), name);
    return name;
}

Result<Bytes> History::Impl::payloadFor(const HistRecord& record, std::string_view adName, std::string& json) const {
    json = toJsonText(record);
    if (encrypted()) return seal(asBytes(json), adName);
    return Bytes(json.begin(), json.end());
}

// The end of the whole frames of a record file: 0 when it is missing or holds none.
static Result<off_t> wholeFramesEnd(History::Impl& s, const std::string& name) {
    const fs::path path = s.dir / name;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return off_t(0);
        return osError("stat", path, errno);
    }
    if (auto it = s.boundaries.find(name);
        it != s.boundaries.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        it->second.size == st.st_size) {
        return it->second.end;
    }
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return osError("open", path, errno);
    FileDescriptor fd(raw);
    auto end = scanEnd(fd.get(), st.st_size, path);
    if (!end) return end;
    s.boundaries[name] = {st.st_dev, st.st_ino, st.st_size, *end};
    return *end;
}

Result<void> History::Impl::writeRecTo(const std::string& file, std::string_view adName, const HistRecord& record) {
    std::string json;
    VELKIN_TRY(payload, payloadFor(record, adName, json));
    if (payload.size() > maxRecordSize) return fail("history record too large");
    const std::string frame = buildFrame(payload);
    const fs::path path = dir / file;
    struct stat before{};
    // The file of the last record is still open: it is written again while the name leads to
    // it (the open file keeps its inode from being reused); one rotated, removed or replaced
    // from outside is opened afresh.
    if (appendFile && (appendFile->name != file || ::stat(path.c_str(), &before) != 0 ||
                       before.st_dev != appendFile->dev || before.st_ino != appendFile->ino)) {
        appendFile.reset();
    }
    if (!appendFile) {
        int raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (raw < 0 && errno == ENOENT) {
            // The folder itself is missing: the first record of a new store.
            if (auto ok = makeDirs(dir); !ok) return ok;
            raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        }
        if (raw < 0) return osError("open", path, errno);
        if (::fstat(raw, &before) != 0) {
            const int error = errno;
            ::close(raw);
            return osError("stat", path, error);
        }
        appendFile.emplace(file, before, raw);
    }
    const FileDescriptor& fd = appendFile->fd;
    if ((before.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return osError("chmod", path, errno);
    // A crash may have left a frame cut short at the end. Appending after it would hide every
    // later record from the readers, so it is cut off first.
    off_t whole = before.st_size;
    if (auto it = boundaries.find(file); it != boundaries.end() && it->second.dev == before.st_dev &&
                                         it->second.ino == before.st_ino && it->second.size == before.st_size) {
        whole = it->second.end;
    } else {
        VELKIN_TRY(scanned, scanEnd(fd.get(), before.st_size, path));
        whole = scanned;
    }
    if (whole < before.st_size && ::ftruncate(fd.get(), whole) != 0) return osError("truncate", path, errno);

    std::string_view rest = frame;
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            boundaries.erase(file);
            forgetFile(file);
            return osError("write", path, error);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    struct stat after{};
    if (::fstat(fd.get(), &after) != 0) {
        boundaries.erase(file);
        forgetFile(file);
        return {};
    }
    boundaries[file] = {after.st_dev, after.st_ino, after.st_size, after.st_size};
    if (searchIndex) searchIndex->appended(file, stampOf(before), stampOf(after), json);

    // Keep a tail window in step the same way as a whole file below.
    if (auto it = tails.find(file); it != tails.end()) {
        TailWindow& w = it->second;
        auto decoded = w.stamp == stampOf(before) ? decodeRecord(json) : Result<HistRecord>(fail("stale"));
        if (!decoded) {
            tailTotal -= std::min(tailTotal, w.bytes);
            tails.erase(it);
        } else {
            const std::size_t grew = decoded->msg ? approxBytes(*decoded->msg) : 0;
            applyRecord(w.conv, std::move(*decoded));
            w.bytes += grew;
            tailTotal += grew;
            w.derived = false;
            w.stamp = stampOf(after);
        }
    }

    // Keep a cached copy in step: it takes the record as a reader would decode it.
    if (auto it = cache.find(file); it != cache.end()) {
        CachedFile& c = it->second;
        if (c.stamp != stampOf(before)) {
            forgetFile(file);
        } else {
            if (auto decoded = decodeRecord(json)) {
                std::size_t grew = decoded->msg ? approxBytes(*decoded->msg) : 0;
                applyRecord(c.conv, std::move(*decoded));
                c.bytes += grew;
                cacheTotal += grew;
            }
            c.derived = false;
            c.stamp = stampOf(after);
        }
    }
    if (auto it = knownIDSets.find(file); it != knownIDSets.end()) {
        if (it->second.stamp != stampOf(before)) {
            dropKnownIDs(file);
        } else {
            const std::size_t was = it->second.bytes();
            if (record.msg) {
                for (const std::string& id : knownIDs(*record.msg)) it->second.ids.insert(shortHash(knownIDKey, id));
            }
            it->second.stamp = stampOf(after);
            // Coding the later ids in can leave the set smaller than before.
            knownIDTotal = knownIDTotal - std::min(knownIDTotal, was) + it->second.bytes();
        }
    }
    return {};
}

void History::Impl::appendLocked(const std::string& acct, const std::string& jid, const std::string& kind,
                                 const std::string& name, const Msg& msg) {
    const std::string file = fileFor(acct, jid);
    auto end = wholeFramesEnd(*this, file);
    if (!end) return;
    if (*end == 0) {
        HistRecord meta{.t = "meta", .acct = acct, .jid = jid, .kind = kind, .name = name};
        if (!writeRecTo(file, file, meta)) return;
    }
    HistRecord rec{.t = "msg"};
    rec.msg = msg;
    (void)writeRecTo(file, file, rec);
}

void History::Impl::flushLocked() {
    for (const PendingRec& p : pending) appendLocked(p.acct, p.jid, p.kind, p.name, p.msg);
    pending.clear();
}

CachedFile* History::Impl::readFile(const std::string& name) {
    if (!usable()) return nullptr;
    const fs::path path = dir / name;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        forgetFile(name);
        return nullptr;
    }
    if (auto it = cache.find(name); it != cache.end()) {
        if (it->second.stamp == stampOf(st)) {
            it->second.used = ++tick;
            return &it->second;
        }
        forgetFile(name);
    }
    auto loaded = loadRecordFile(path, name, encrypted() ? key : std::nullopt, pool());
    if (!loaded) return nullptr;
    boundaries[name] = {loaded->stamp.dev, loaded->stamp.ino, loaded->stamp.size, loaded->end};
    dropTail(name);  // the whole file answers Load from now on
    CachedFile& c = cache[name] = std::move(loaded->file);
    c.used = ++tick;
    cacheTotal += c.bytes;
    return &c;
}

void History::Impl::derive(CachedFile& file) {
    if (file.derived) return;
    auto extra = [&] {
        std::size_t n = file.order.capacity() * sizeof(std::uint32_t) + file.merged.capacity() * sizeof(file.merged[0]);
        for (const auto& [index, m] : file.merged) n += approxBytes(m) - sizeof(Msg);
        return n;
    };
    file.bytes -= std::min(file.bytes, extra());
    Kept kept = dropRepeats(file.conv.msgs, timeOrder(file.conv.msgs));
    file.order = std::move(kept.order);
    file.merged = std::move(kept.merged);
    file.derived = true;
    file.bytes += extra();
}

const CachedFile* History::Impl::derivedFile(const std::string& name) {
    CachedFile* file = readFile(name);
    if (file != nullptr && !file->derived) {
        const std::size_t before = file->bytes;
        derive(*file);
        cacheTotal += file->bytes - std::min(file->bytes, before);
        cacheTotal -= std::min(cacheTotal, before - std::min(before, file->bytes));
    }
    return file;
}

std::vector<Msg> History::Impl::readAll(const std::string& acct, const std::string& jid) {
    std::vector<Msg> out;
    if (!usable()) return out;
    const CachedFile* file = derivedFile(fileFor(acct, jid));
    if (file == nullptr) return out;
    out.reserve(file->size());
    for (std::size_t i = 0; i < file->size(); ++i) out.push_back(file->at(i));
    return out;
}

void History::Impl::dropTail(const std::string& name) {
    if (auto it = tails.find(name); it != tails.end()) {
        tailTotal -= std::min(tailTotal, it->second.bytes);
        tails.erase(it);
    }
}

void History::Impl::forgetFile(const std::string& name) {
    if (appendFile && appendFile->name == name) appendFile.reset();
    boundaries.erase(name);
    if (searchIndex) searchIndex->drop(name);
    dropTail(name);
    dropKnownIDs(name);
    if (auto it = cache.find(name); it != cache.end()) {
        cacheTotal -= std::min(cacheTotal, it->second.bytes);
        cache.erase(it);
    }
}

void History::Impl::clearCache() {
    appendFile.reset();
    names.clear();
    cache.clear();
    searchIndex.reset();
    cacheTotal = 0;
    tails.clear();
    tailTotal = 0;
    knownIDSets.clear();
    knownIDTotal = 0;
    boundaries.clear();
}

void History::Impl::settleCache(const std::string* keepName) {
    // Whole files, tail windows and the search index's files share the budget; the one used
    // longest ago goes first (but never an index file the running search has taken).
    auto indexBytes = [&] { return searchIndex ? searchIndex->bytes() : std::size_t(0); };
    while (cacheTotal + tailTotal + knownIDTotal + indexBytes() > opt.cacheBytes) {
        auto oldest = cache.end();
        for (auto it = cache.begin(); it != cache.end(); ++it) {
            if (keepName && it->first == *keepName) continue;
            if (oldest == cache.end() || it->second.used < oldest->second.used) oldest = it;
        }
        auto oldestTail = tails.end();
        for (auto it = tails.begin(); it != tails.end(); ++it) {
            if (oldestTail == tails.end() || it->second.used < oldestTail->second.used) oldestTail = it;
        }
        const auto* oldestIndex = searchIndex ? searchIndex->oldest() : nullptr;
        auto oldestKnown = knownIDSets.end();
        for (auto it = knownIDSets.begin(); it != knownIDSets.end(); ++it) {
            if (oldestKnown == knownIDSets.end() || it->second.used < oldestKnown->second.used) oldestKnown = it;
        }
        if (oldestKnown != knownIDSets.end() && (oldest == cache.end() || oldestKnown->second.used < oldest->second.used) &&
            (oldestTail == tails.end() || oldestKnown->second.used < oldestTail->second.used) &&
            (oldestIndex == nullptr || oldestKnown->second.used < oldestIndex->second.used)) {
            knownIDTotal -= std::min(knownIDTotal, oldestKnown->second.bytes());
            knownIDSets.erase(oldestKnown);
            continue;
        }
        if (oldestIndex != nullptr && (oldest == cache.end() || oldestIndex->second.used < oldest->second.used) &&
            (oldestTail == tails.end() || oldestIndex->second.used < oldestTail->second.used)) {
            searchIndex->drop(std::string(oldestIndex->first));
            continue;
        }
        if (oldestTail != tails.end() && (oldest == cache.end() || oldestTail->second.used < oldest->second.used)) {
            tailTotal -= std::min(tailTotal, oldestTail->second.bytes);
            tails.erase(oldestTail);
            continue;
        }
        if (oldest == cache.end()) return;
        cacheTotal -= std::min(cacheTotal, oldest->second.bytes);
        cache.erase(oldest);
    }
}

Removal History::Impl::rewriteFile(const std::string& name, const CachedFile& file,
                                   const std::vector<std::uint32_t>& keep, std::size_t removed) {
    const fs::path path = dir / name;
    if (keep.empty()) {
        forgetFile(name);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return {removed, osError("remove", path, errno)};
        return {removed, {}};
    }
    std::string content;
    std::string json;
    auto addFrame = [&](const HistRecord& r) -> Result<void> {
        VELKIN_TRY(payload, payloadFor(r, name, json));
        if (payload.size() > maxRecordSize) return fail("history record too large");
        content += buildFrame(payload);
        return {};
    };
    const ConvMeta& m = *file.conv.meta;
    if (auto ok = addFrame({.t = "meta", .acct = m.acct, .jid = m.jid, .kind = m.kind, .name = m.name}); !ok) {
        return {0, ok};
    }
    HistRecord rec{.t = "msg"};
    for (std::uint32_t i : keep) {
        rec.msg = file.at(i);
        if (auto ok = addFrame(rec); !ok) return {0, ok};
    }
    forgetFile(name);

    fs::path tmp = path;
    tmp += ".tmp";
    int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (raw < 0) return {0, osError("open", tmp, errno)};
    auto abandon = [&](std::string_view op, int error) -> Removal {
        ::close(raw);
        ::unlink(tmp.c_str());
        return {0, osError(op, tmp, error)};
    };
    if (::fchmod(raw, 0600) != 0) return abandon("chmod", errno);
    std::string_view rest = content;
    while (!rest.empty()) {
        ssize_t n = ::write(raw, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("write", errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(raw) != 0) return abandon("sync", errno);
    if (::close(raw) != 0) {
        const int error = errno;
        ::unlink(tmp.c_str());
        return {0, osError("close", tmp, error)};
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return {removed, failf("rename {} {}: {}", tmp.string(), path.string(), errnoText(errno))};
    }
    return {removed, {}};
}

History::Stored History::Append(const std::string& account, const std::string& jid, const std::string& kind,
                                const std::string& name, const Msg& msg) {
    if (msg.System || msg.Body.empty()) return Stored::notSaved;
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    if (!s.meta || !s.meta->enabled) return Stored::notSaved;
    if (s.forgottenLocked(account, msg)) return Stored::notSaved;
    if (s.usable()) {
        s.appendLocked(account, jid, kind, name, msg);
        s.settleCache();
        return Stored::saved;
    }
    if (s.pending.size() >= pendingCap) return Stored::full;
    s.pending.push_back({account, jid, kind, name, msg});
    return Stored::held;
}

void History::AppendPatch(const std::string& account, const std::string& jid, const std::string& kind,
                          const std::string& name, const MsgPatch& patch) {
    if (patch.UID.empty()) return;
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    if (!s.meta || !s.meta->enabled || !s.usable()) return;
    const std::string file = s.fileFor(account, jid);
    auto end = wholeFramesEnd(s, file);
    if (!end) return;
    if (*end == 0) {
        HistRecord meta{.t = "meta", .acct = account, .jid = jid, .kind = kind, .name = name};
        if (!s.writeRecTo(file, file, meta)) return;
    }
    HistRecord rec{.t = "patch"};
    rec.patch = patch;
    (void)s.writeRecTo(file, file, rec);
}

namespace {

template <class File>
std::vector<Msg> lastOf(const File& file, std::size_t n) {
    std::vector<Msg> out;
    const std::size_t from = file.size() > n ? file.size() - n : 0;
    out.reserve(file.size() - from);
    for (std::size_t i = from; i < file.size(); ++i) out.push_back(file.at(i));
    return out;
}

// lastOf for a window that is let go: its messages are moved out.
std::vector<Msg> takeLast(TailWindow&& window, std::size_t n) {
    std::vector<Msg> out;
    const std::size_t size = window.size();
    const std::size_t from = size > n ? size - n : 0;
    out.reserve(size - from);
    for (std::size_t i = from; i < size; ++i) {
        const std::uint32_t index = window.kept.order[i];
        auto merged = std::lower_bound(window.kept.merged.begin(), window.kept.merged.end(), index,
                                       [](const auto& entry, std::uint32_t value) { return entry.first < value; });
        if (merged != window.kept.merged.end() && merged->first == index) {
            out.push_back(std::move(merged->second));
        } else {
            out.push_back(std::move(window.conv.msgs[index]));
        }
    }
    return out;
}

// A record file opened to be read backwards, and where to begin: the end of its whole frames
// when the store has seen them (known), otherwise its size.
struct OpenedAtEnd {
    OpenedAtEnd(int raw, off_t end) : fd(raw), end(end) {}
    FileDescriptor fd;
    off_t end;
};
// The file at path opened so, when its stamp is still st; nothing when it cannot be.
std::optional<OpenedAtEnd> openAtEnd(const fs::path& path, const struct stat& st, std::optional<Boundary> known) {
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return std::nullopt;
    struct stat now{};
    if (::fstat(raw, &now) != 0 || stampOf(now) != stampOf(st)) {
        ::close(raw);
        return std::nullopt;
    }
    const bool same = known && known->dev == st.st_dev && known->ino == st.st_ino && known->size == st.st_size;
    return std::optional<OpenedAtEnd>(std::in_place, raw, same ? known->end : st.st_size);
}

// The tail window of the file at path when its stamp is st, read backwards from the end of
// its whole frames; nothing when it cannot be.
std::optional<TailWindow> readTailOf(const fs::path& path, const std::string& name, const struct stat& st,
                                     std::optional<Boundary> known, const std::optional<HistoryKey>& key, std::size_t n) {
    auto opened = openAtEnd(path, st, known);
    if (!opened) return std::nullopt;
    auto read = readTail(opened->fd.get(), st, opened->end, path, name, key, n);
    if (!read) return std::nullopt;
    return std::move(*read);
}

bool knownByAny(const std::vector<Msg>& msgs, const std::vector<std::string>& keys) {
    return std::any_of(msgs.rbegin(), msgs.rend(), [&](const Msg& m) { return knownBy(m, keys); });
}

// Whether the newest `records` records of the file at path (when its stamp is still st) hold a
// message known by one of keys, read backwards from the end of its whole frames: true when one
// does, false when none of the file's records does; nothing when it cannot tell (more records
// than that, a damaged frame, a file changed under us).
std::optional<bool> newestRecordsKnow(const fs::path& path, const std::string& name, const struct stat& st,
                                      std::optional<Boundary> known, const std::optional<HistoryKey>& key,
                                      const std::vector<std::string>& keys, std::size_t records) {
    auto opened = openAtEnd(path, st, known);
    if (!opened) return std::nullopt;
    BackwardBytes bytes{opened->fd.get(), path, opened->end};
    std::optional<HistRecord> decoded;
    auto accept = [&](std::string_view payload) { return acceptRecord(payload, name, key, decoded); };
    off_t cur = bytes.start;
    off_t step = 1 << 14;
    for (std::size_t read = 0; cur > 0; ++read) {
        if (read == records) return std::nullopt;
        const FrameBefore f = bytes.frameEndingAt(cur, accept);
        if (f.outcome == FrameBefore::Outcome::needEarlier) {
            // Only the frame begun is kept of what was read; before it, twice as much as the
            // last time (and at least twice what is begun: a large record).
            const off_t begun = cur - bytes.start;
            bytes.buf.resize(static_cast<std::size_t>(begun));
            if (!bytes.readEarlier(std::max(step, 2 * begun))) return std::nullopt;
            step = std::min<off_t>(2 * step, off_t(1) << 20);
            --read;
            continue;
        }
        if (f.outcome == FrameBefore::Outcome::none) return std::nullopt;
        cur = bytes.start + static_cast<off_t>(f.start);
        if (decoded->t == "msg" && decoded->msg && knownBy(*decoded->msg, keys)) return true;
    }
    return false;
}

// The part of a key that a record holding it shows as it is in its JSON: the archive or origin
// id, when made only of characters the record writers never escape; empty otherwise.
std::string_view shownPart(std::string_view key) {
    std::string_view id = key.substr(key.rfind('\n') + 1);
    for (const char c : id) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return {};
    }
    return id;
}

// The "msg" records of the file at path, read from its start as the whole-file reader reads
// them (every whole frame up to the first that cannot be), 8 MiB at a time so that a large file
// never sits in memory whole. The frames are opened in blocks on the pool, and a record is
// decoded and given to take, with the index of its block (no two threads have a block at once),
// when `shows` takes its JSON; take returns false to stop. Before each pass, blocks(n) tells
// that n blocks have been or are about to be handed out. Returns the stamp of the bytes read,
// nothing when the file cannot be read.
template <class Shows, class Blocks, class Take>
std::optional<FileStamp> eachMessageRecord(const fs::path& path, const std::string& name,
                                           const std::optional<HistoryKey>& key, WorkerPool* pool, Shows&& shows,
                                           Blocks&& blocks, Take&& take) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return std::nullopt;
    FileDescriptor fd(raw);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    constexpr std::size_t chunk = std::size_t(8) << 20;
    constexpr std::size_t block = 2048;
    std::string buf;
    off_t at = 0;               // where the file's bytes in buf end
    std::size_t blocksDone = 0;  // in the chunks before
    std::atomic<bool> stop = false;
    for (;;) {
        const std::size_t had = buf.size();
        buf.resize(had + chunk);
        std::size_t got = 0;
        while (had + got < buf.size()) {
            const ssize_t n = ::pread(fd.get(), buf.data() + had + got, buf.size() - had - got, at + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        buf.resize(had + got);
        at += static_cast<off_t>(got);
        const FrameScan scan = scanFrames(buf);
        const std::size_t chunkBlocks = (scan.frames.size() + block - 1) / block;
        blocks(blocksDone + chunkBlocks);
        parallelFor(pool, chunkBlocks, [&](std::size_t b) {
            const std::size_t last = std::min(scan.frames.size(), (b + 1) * block);
            for (std::size_t i = b * block; i < last && !stop; ++i) {
                const std::string_view payload = std::string_view(buf).substr(scan.frames[i].offset, scan.frames[i].size);
                Bytes plain;
                std::string_view json = payload;
                if (key) {
                    auto opened = openSealed(*key, asBytes(payload), asBytes(name));
                    if (!opened) continue;
                    plain = std::move(*opened);
                    json = asText(plain);
                }
                if (!shows(json)) continue;
                auto record = decodeRecord(json);
                if (record && record->t == "msg" && record->msg && !take(*record->msg, blocksDone + b)) stop = true;
            }
        });
        blocksDone += chunkBlocks;
        // What follows the whole frames is the start of one that goes on in the next bytes, or
        // where the readers stop: the end, or a frame that cannot be (see scanFrames).
        const std::string_view rest = std::string_view(buf).substr(scan.end);
        bool more = got > 0 && !stop;
        if (more && rest.size() >= frameHeaderSize) {
            const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
            const std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                    (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
            more = n != 0 && n <= maxRecordSize;
        }
        if (!more) {
            FileStamp stamp = stampOf(st);
            stamp.size = at;
            return stamp;
        }
        buf.erase(0, scan.end);
    }
}

// Whether the records of the file at path hold a message known by one of keys, read from its
// start (eachMessageRecord): a record whose JSON does not show the ids as they are is not
// decoded.
bool recordsKnowFromStart(const fs::path& path, const std::string& name, const std::optional<HistoryKey>& key,
                          const std::vector<std::string>& keys, WorkerPool* pool) {
    std::vector<std::string_view> shown;
    for (const std::string& k : keys) shown.push_back(shownPart(k));
    // When some id may be shown escaped, every record is decoded.
    const bool decodeAll = std::ranges::any_of(shown, [](std::string_view part) { return part.empty(); });
    auto shows = [&](std::string_view json) {
        return decodeAll || std::ranges::any_of(shown, [&](std::string_view part) { return json.find(part) != std::string_view::npos; });
    };
    std::atomic<bool> found = false;
    (void)eachMessageRecord(path, name, key, pool, shows, [](std::size_t) {}, [&](const Msg& m, std::size_t) {
        if (knownBy(m, keys)) found = true;
        return !found;
    });
    return found;
}

// The keyed hash of one id a message is known by, with the message's stamp.
struct StampedHash {
    std::int64_t stamp;  // unixNano of the message's time
    std::uint64_t hash;
};

void addHashes(std::vector<StampedHash>& out, const Msg& m, const ShortHashKey& hashKey) {
    const std::int64_t stamp = m.TS.unixNano();
    for (const std::string& id : knownIDs(m)) out.push_back({stamp, shortHash(hashKey, id)});
}

// The keyed hashes of the ids of every message in the file at path (knownIDs), read from its
// start, with the stamp of the bytes read; nothing when it cannot be read.
std::optional<std::pair<FileStamp, std::vector<StampedHash>>> idHashes(const fs::path& path, const std::string& name,
                                                                        const std::optional<HistoryKey>& key,
                                                                        const ShortHashKey& hashKey, WorkerPool* pool) {
    std::vector<std::vector<StampedHash>> perBlock;
    auto stamp = eachMessageRecord(
        path, name, key, pool, [](std::string_view) { return true; }, [&](std::size_t n) { perBlock.resize(n); },
        [&](const Msg& m, std::size_t b) {
            addHashes(perBlock[b], m, hashKey);
            return true;
        });
    if (!stamp) return std::nullopt;
    std::vector<StampedHash> all;
    for (auto& hashes : perBlock) all.insert(all.end(), hashes.begin(), hashes.end());
    return std::pair{*stamp, std::move(all)};
}

// How far apart the stamps of two copies of one message can be (the sender's clock, the
// server's archive, this machine's clock).
constexpr auto copyStampsApart = std::chrono::hours(24);

// Fills set.ids with the hashes of the `kept` newest-stamped ids and of every one stamped
// `reach` or later; set.leftOutBefore says which were left out.
void keepNewest(KnownIDSet& set, std::vector<StampedHash> hashes, std::size_t kept, const Time& reach) {
    set.leftOutBefore.reset();
    if (hashes.size() > kept) {
        auto nth = hashes.begin() + static_cast<std::ptrdiff_t>(kept);
        std::nth_element(hashes.begin(), nth, hashes.end(),
                         [](const StampedHash& a, const StampedHash& b) { return a.stamp > b.stamp; });
        const std::int64_t from = std::min(nth->stamp, reach.unixNano());
        if (std::ranges::any_of(hashes, [&](const StampedHash& h) { return h.stamp < from; })) {
            set.leftOutBefore = Time::unixNano(from);
            std::erase_if(hashes, [&](const StampedHash& h) { return h.stamp < from; });
        }
    }
    std::vector<std::uint64_t> keys;
    keys.reserve(hashes.size());
    for (const StampedHash& h : hashes) keys.push_back(h.hash);
    set.ids.assign(keys);
}

}  // namespace

bool History::Impl::recordsKnow(const std::string& name, const struct stat& st, const std::vector<std::string>& keys) {
    if (auto it = tails.find(name); it != tails.end() && it->second.stamp == stampOf(st)) {
        if (knownByAny(it->second.conv.msgs, keys)) return true;
        if (it->second.from == 0) return false;
    }
    // A duplicate is mostly of a recent message (a catch-up, a room's history): the newest
    // records are looked at first, then the whole file.
    const fs::path path = dir / name;
    const std::optional<HistoryKey> readKey = encrypted() ? key : std::nullopt;
    constexpr std::size_t newest = 256;
    if (auto found = newestRecordsKnow(path, name, st, knownEnd(name), readKey, keys, newest)) return *found;
    return recordsKnowFromStart(path, name, readKey, keys, pool());
}

std::optional<Boundary> History::Impl::knownEnd(const std::string& name) const {
    auto it = boundaries.find(name);
    if (it == boundaries.end()) return std::nullopt;
    return it->second;
}

void History::Impl::keepTail(const std::string& name, const struct stat& st, std::optional<Boundary> known,
                             TailWindow&& window) {
    dropTail(name);
    // Where the whole frames end: where the backward reading began.
    if (!(known && known->dev == st.st_dev && known->ino == st.st_ino && known->size == st.st_size)) {
        boundaries[name] = {st.st_dev, st.st_ino, st.st_size, st.st_size};
    }
    window.used = ++tick;
    tailTotal += window.bytes;
    tails[name] = std::move(window);
}

const TailWindow* History::Impl::cachedTail(const std::string& name, const struct stat& st, std::size_t n) {
    auto it = tails.find(name);
    if (it == tails.end()) return nullptr;
    TailWindow& w = it->second;
    if (w.stamp == stampOf(st)) {
        if (!w.derived) tailTotal += deriveWindow(w);
        if (w.from == 0 || w.size() >= n) {
            w.used = ++tick;
            return &w;
        }
    }
    dropTail(name);
    return nullptr;
}

std::vector<std::vector<Msg>> History::Impl::loadMany(const std::vector<std::string>& names, std::size_t n,
                                                      KeepWindows keep) {
    std::vector<std::vector<Msg>> out(names.size());
    if (!usable() || n == 0) return out;
    struct Pending {
        std::size_t index;
        struct stat st;
        std::optional<Boundary> known;
        std::optional<TailWindow> window;
        bool answered = false;  // read backwards: out holds its answer
    };
    std::vector<Pending> reads;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        struct stat st{};
        if (::stat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            forgetFile(name);
            continue;
        }
        if (auto it = cache.find(name); it != cache.end() && it->second.stamp == stampOf(st)) {
            if (const CachedFile* file = derivedFile(name)) out[i] = lastOf(*file, n);
        } else if (const TailWindow* w = cachedTail(name, st, n)) {
            out[i] = lastOf(*w, n);
        } else {
            reads.push_back({i, st, knownEnd(name), std::nullopt});
        }
    }
    // The files not in memory are read at once, each on a thread of its own, which also takes
    // the file's answer: copied when the window stays, moved out of it (and the rest let go)
    // when it does not.
    const std::optional<HistoryKey> readKey = encrypted() ? key : std::nullopt;
    parallelFor(reads.size() > 1 ? pool() : nullptr, reads.size(), [&](std::size_t r) {
        Pending& p = reads[r];
        p.window = readTailOf(dir / names[p.index], names[p.index], p.st, p.known, readKey, n);
        if (!p.window) return;
        p.answered = true;
        if (keep == KeepWindows::yes) {
            out[p.index] = lastOf(*p.window, n);
        } else {
            out[p.index] = takeLast(std::move(*p.window), n);
            p.window.reset();
        }
    });
    for (Pending& p : reads) {
        const std::string& name = names[p.index];
        if (p.window) {
            keepTail(name, p.st, p.known, std::move(*p.window));
        } else if (p.answered) {
            continue;
        } else if (const CachedFile* file = derivedFile(name)) {
            // Not readable backwards (a damaged end): read whole, as every other reader does.
            out[p.index] = lastOf(*file, n);
        }
    }
    settleCache();
    return out;
}

std::vector<Msg> History::Load(const std::string& account, const std::string& jid, std::size_t n) {
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    if (!s.usable()) return {};
    return std::move(s.loadMany({s.fileFor(account, jid)}, n, Impl::KeepWindows::yes).front());
}

std::vector<std::vector<Msg>> History::LoadMany(const std::string& account, const std::vector<std::string>& jids,
                                                std::size_t n) {
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    if (!s.usable()) return std::vector<std::vector<Msg>>(jids.size());
    std::vector<std::string> names;
    names.reserve(jids.size());
    for (const std::string& jid : jids) names.push_back(s.fileFor(account, jid));
    return s.loadMany(names, n, Impl::KeepWindows::no);
}

namespace {

// The first position whose message is not earlier than t.
std::size_t firstNotBefore(const CachedFile& file, const Time& t) {
    std::size_t lo = 0;
    std::size_t hi = file.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (file.at(mid).TS < t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace

std::vector<Msg> History::Since(const std::string& account, const std::string& jid, const Time& t) {
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    std::vector<Msg> out;
    if (!s.usable()) return out;
    const std::string name = s.fileFor(account, jid);
    if (const CachedFile* file = s.derivedFile(name)) {
        for (std::size_t i = firstNotBefore(*file, t); i < file->size(); ++i) out.push_back(file->at(i));
    }
    s.settleCache();
    return out;
}

std::vector<Msg> History::Before(const std::string& account, const std::string& jid, const Time& t, std::size_t n) {
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    std::vector<Msg> out;
    if (!s.usable()) return out;
    const std::string name = s.fileFor(account, jid);
    if (const CachedFile* file = s.derivedFile(name)) {
        const std::size_t end = firstNotBefore(*file, t);
        for (std::size_t i = end > n ? end - n : 0; i < end; ++i) out.push_back(file->at(i));
    }
    s.settleCache();
    return out;
}

bool History::Knows(const std::string& account, const std::string& jid, const Msg& msg) {
    const std::vector<std::string> keys = knownIDs(msg);
    if (keys.empty()) return false;
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    if (!s.meta) return false;
    for (const PendingRec& p : s.pending) {
        if (p.acct == account && p.jid == jid && knownBy(p.msg, keys)) return true;
    }
    if (!s.usable()) return false;
    const std::string name = s.fileFor(account, jid);
    // Only short fingerprints of the ids' hashes are kept: the file is read once to make them
    // (a few MiB at a time, unless it is in the cache whole), so a chat that gets messages
    // doesn't keep its whole history in memory.
    const fs::path path = s.dir / name;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        s.dropKnownIDs(name);
        return false;
    }
    auto it = s.knownIDSets.find(name);
    // A message stamped this far back may copy one whose ids the set left out.
    const Time reach = msg.TS.add(-2 * copyStampsApart);
    auto reachesBack = [&](const KnownIDSet& set) {
        return !set.leftOutBefore || !msg.TS.before(set.leftOutBefore->add(copyStampsApart));
    };
    // Made again when the file changed behind our back, grew so much that its fingerprints
    // match new ids too often, or left out messages this one may copy.
    if (it != s.knownIDSets.end() && (it->second.stamp != stampOf(st) || it->second.ids.outgrown() ||
                                      !reachesBack(it->second))) {
        s.dropKnownIDs(name);
        it = s.knownIDSets.end();
    }
    // The file as read whole, when the cache holds it.
    const CachedFile* whole = nullptr;
    if (auto cached = s.cache.find(name); cached != s.cache.end() && cached->second.stamp == stampOf(st)) {
        whole = &cached->second;
    }
    if (it == s.knownIDSets.end()) {
        KnownIDSet set;
        std::vector<StampedHash> hashes;
        if (whole != nullptr) {
            set.stamp = whole->stamp;
            for (const Msg& m : whole->conv.msgs) addHashes(hashes, m, s.knownIDKey);
        } else {
            auto read = idHashes(path, name, s.encrypted() ? s.key : std::nullopt, s.knownIDKey, s.pool());
            if (!read) return false;
            set.stamp = read->first;
            hashes = std::move(read->second);
        }
        keepNewest(set, std::move(hashes), s.opt.knownIDsKept, reach);
        s.knownIDTotal += set.bytes();
        it = s.knownIDSets.emplace(name, std::move(set)).first;
    }
    it->second.used = ++s.tick;
    bool maybe = false;
    for (const std::string& id : keys) maybe = maybe || it->second.ids.mayContain(shortHash(s.knownIDKey, id));
    // Another id can have the same hash: a match is taken only when the ids themselves are
    // found among the file's messages, so a new message is never turned away for a stored one.
    const bool known = maybe && (whole != nullptr ? knownByAny(whole->conv.msgs, keys) : s.recordsKnow(name, st, keys));
    s.settleCache(&name);
    return known;
}

void History::Impl::dropKnownIDs(const std::string& name) {
    if (auto it = knownIDSets.find(name); it != knownIDSets.end()) {
        knownIDTotal -= std::min(knownIDTotal, it->second.bytes());
        knownIDSets.erase(it);
    }
}

std::vector<Msg> History::All(const std::string& account, const std::string& jid) {
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    const std::string name = s.fileFor(account, jid);
    auto out = s.readAll(account, jid);
    s.settleCache();
    return out;
}

}  // namespace velkin
