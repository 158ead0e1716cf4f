// Conversion between an unencrypted and an encrypted store: a whole copy is built beside the
// store, read back strictly, flushed, and swapped in by two renames; a start after any
// interruption finds exactly the old or exactly the new store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "history/store.h"
#include "platform/files.h"

namespace velkin {
namespace {

// The suffix is glued to the last name rather than added as a child: "history" and
// ".migration-new" give "history.migration-new" in the same parent folder, so the renames stay
// between neighbours. The path must not end in a separator, or the result would lie inside the
// folder.
fs::path sibling(const fs::path& path, std::string_view suffix) {
    fs::path p = path;
    p += suffix;
    return p;
}

// A path that does not exist counts as removed, since remove_all reports no error for it; callers
// need not check first.
Result<void> removeTree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return failf("remove {}: {}", path.string(), errnoText(ec.value()));
    return {};
}

// A folder renamed onto a folder that still has entries fails, so the target has to be out of the
// way beforehand.
Result<void> renamePath(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return failf("rename {} {}: {}", from.string(), to.string(), errnoText(errno));
    }
    return {};
}

// Temporary files of rewrites that never reached their rename.
bool leftoverTemp(std::string_view name) {
    return name.ends_with(".log.tmp") || name == "meta.json.tmp" || name == "forgotten.json.tmp" ||
           name == std::string(laterFile) + ".tmp";
}

// Files of the store besides the record files and meta.json, carried over unchanged.
bool carriedOver(std::string_view name) { return name == "forgotten.json" || name == laterFile; }

// Flushes through a descriptor of its own: fsync acts on the file, so it covers what was written
// and closed earlier by other code.
Result<void> syncFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return failf("open {}: {}", path.string(), errnoText(errno));
    if (::fsync(fd) != 0) {
        // Kept before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        return failf("sync {}: {}", path.string(), errnoText(error));
    }
    if (::close(fd) != 0) return failf("close {}: {}", path.string(), errnoText(errno));
    return {};
}

// Takes the whole listing before anything is acted on, sorted by name so that a run over the same
// folder goes in the same order and stops at the same file.
Result<std::vector<fs::directory_entry>> listFolder(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return failf("open {}: {}", dir.string(), errnoText(ec.value()));
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    return entries;
}

}  // namespace

// Decides by which folders exist. Old without store: the old one is put back. Both: the swap was
// complete and the old one goes. The unfinished copy is dropped in either case, since it counts
// only once renamed to the store's own name. Convert calls this too, to free both sibling names.
Result<void> recoverHistory(const fs::path& path) {
    const fs::path old = sibling(path, ".migration-old");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(old, ec))) {
        const auto st = fs::symlink_status(path, ec);
        // Only "no such file" may pass as a missing store. Any other failure stops here, before a
        // store that merely could not be examined is taken for absent.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return failf("stat {}: {}", path.string(), errnoText(ec.value()));
        }
        if (!fs::exists(st)) {
            // The swap stopped between its two renames: the old store is whole.
            if (auto ok = renamePath(old, path); !ok) return ok;
        } else if (auto ok = removeTree(old); !ok) {
            return ok;
        }
    }
    if (auto ok = removeTree(sibling(path, ".migration-new")); !ok) return ok;
    // A rewrite that stopped before its rename left its temporary file; the real file is
    // whole, and the leftover would only stop a later conversion.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (leftoverTemp(name) && it->is_regular_file(ec)) (void)removeFile(it->path());
    }
    // A store folder that does not exist yet ends the loop at once through ec, which is not
    // reported, so a first start succeeds.
    return {};
}

// Whether a last frame that was cut short (a crash while appending) ends the file.
enum class Tail { strict, torn };

// Every record of one record file, or why the file is not exactly as it should be.
static Result<std::vector<HistRecord>> recordsStrict(const fs::path& path, const std::string& name,
                                                     const History::Impl& store, Tail tail) {
    VELKIN_TRY(data, velkin::readFile(path));
    std::string_view rest = data;
    std::vector<HistRecord> records;
    // A crash can leave the last frame cut short; it was never readable, and it must not keep
    // the store from converting. Anything else out of shape still stops the conversion.
    if (tail == Tail::torn) {
        // Looks at what follows the last whole frame. Bytes 00 00 00 40 and then 5 more announce
        // 64 bytes and hold 5, so the frame is cut and dropped. Four zero bytes announce nothing,
        // are no cut frame, and stay for the loop below to refuse.
        const FrameScan scan = scanFrames(rest);
        if (scan.end < rest.size()) {
            const std::string_view after = rest.substr(scan.end);
            bool cut = after.size() < frameHeaderSize;
            if (!cut) {
                const auto* p = reinterpret_cast<const unsigned char*>(after.data());
                const std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                        (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
                cut = n != 0 && n <= maxRecordSize && after.size() - frameHeaderSize < n;
            }
            if (cut) rest = rest.substr(0, scan.end);
        }
    }
    while (true) {
        if (rest.empty()) {
            // The identity has to come first. A lone message gets this far and fails here; a
            // message followed by an identity fails earlier, at the identity.
            if (!records.empty() && records.front().t == "meta") return records;
            return fail("missing conversation identity");
        }
        if (rest.size() < frameHeaderSize) return fail("unexpected EOF");
        const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
        const std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
        // Checked before the length is used, so the payload taken below lies within both the limit
        // and the file.
        if (n == 0 || n > maxRecordSize) return fail("invalid record size");
        rest.remove_prefix(frameHeaderSize);
        if (rest.size() < n) return fail("unexpected EOF");
        std::string_view payload = rest.substr(0, n);
        rest.remove_prefix(n);
        Bytes plain;
        // The payload is opened together with the file's bare name. Afterwards payload views the
        // bytes held by plain, which therefore has to live until the record is decoded.
        if (store.encrypted()) {
            VELKIN_TRY(opened, store.open(asBytes(payload), name));
            plain = std::move(opened);
            payload = asText(plain);
        }
        VELKIN_TRY(record, decodeRecord(payload));
        if (record.t == "msg") {
            if (!record.msg) return fail("missing message");
        } else if (record.t == "meta") {
            // Both parts are needed because Convert names the new file from them.
            if (!records.empty() || record.acct.empty() || record.jid.empty()) {
                return fail("invalid conversation identity");
            }
        } else if (record.t == "patch") {
            if (!record.patch) return fail("missing patch");
        } else {
            // An unknown record is not skipped: the old files are deleted after the swap, and it
            // would be lost with them.
            return fail("unknown history record type");
        }
        records.push_back(std::move(record));
    }
}

// The lock is held to the end, so nothing that takes mu can append to a file already copied. The
// state in memory changes only after both renames, so an earlier failure leaves this object on the
// old store.
Result<void> History::Convert(StorageMode to, std::string_view passphrase, Remembering remember) {
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    const bool toEncrypted = to == StorageMode::encrypted;
    if (!s.usable()) return fail("unlock history before changing its storage mode");
    if (toEncrypted == s.encrypted()) return fail("history already uses that storage mode");
    if (auto ok = recoverHistory(s.dir); !ok) return ok;

    const fs::path newDir = sibling(s.dir, ".migration-new");
    const fs::path oldDir = sibling(s.dir, ".migration-old");
    HistoryOptions scratchOptions{.clock = s.clock, .newKeyParams = s.opt.newKeyParams, .workers = 1};
    // A second store with its own key and metadata, pointed at the new folder. It may not remember
    // its key; credentials are dealt with after the swap.
    Impl scratch(s.dataDir, Remembering::notAllowed, scratchOptions);
    scratch.dir = newDir;
    // Whatever happens below, no half-built copy stays behind.
    struct Cleanup {
        const fs::path& dir;
        // After a successful swap the new folder has gone to the store's name, so this finds
        // nothing to remove.
        ~Cleanup() { (void)removeTree(dir); }
    } cleanup{newDir};

    if (auto ok = toEncrypted ? scratch.setupLocked(passphrase, Remembering::notAllowed) : scratch.setupPlainLocked(); !ok) return ok;
    // Setup knows nothing of the old store's switch, so it is copied and the metadata saved again.
    scratch.meta->enabled = s.meta->enabled;
    if (auto ok = scratch.saveMeta(); !ok) return ok;

    VELKIN_TRY(entries, listFolder(s.dir));
    std::string json;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        std::error_code ec;
        const bool regular = entry.symlink_status(ec).type() == fs::file_type::regular;
        // The copy already has its own, written for the new mode.
        if (name == "meta.json") continue;
        if (carriedOver(name) && regular) {
            VELKIN_TRY(content, velkin::readFile(entry.path()));
            VELKIN_TRY_VOID(writeFile(newDir / name, content));
            continue;
        }
        // Stops instead of skipping, because whatever is not copied would vanish with the old
        // folder. Links and folders are refused too, even when named like record files.
        if (!name.ends_with(".log") || !regular) return failf("unexpected history file {}; original store kept", name);

        auto records = recordsStrict(entry.path(), name, s, Tail::torn);
        if (!records) return failf("cannot convert {}: {}", name, records.error().message());
        const std::string newName = scratch.fileFor(records->front().acct, records->front().jid);
        const fs::path target = newDir / newName;
        // Two files with the same identity lead to the same new name, and the second would
        // overwrite the first.
        if (fs::exists(fs::symlink_status(target, ec))) return fail("duplicate conversation file");
        std::string content;
        for (const HistRecord& r : *records) {
            VELKIN_TRY(payload, scratch.payloadFor(r, newName, json));
            // Reading refuses frames above this size, so one must not be written.
            if (payload.size() > maxRecordSize) return fail("history record too large");
            content += buildFrame(payload);
        }
        VELKIN_TRY_VOID(writeFile(target, content));
        // Reads the file back from disk with the new store's key. No torn tail is tolerated here,
        // as this file was just written whole.
        VELKIN_TRY_VOID(recordsStrict(target, newName, scratch, Tail::strict));
    }

    // Flushed before the swap; otherwise a power loss could leave the new names pointing at
    // missing data once the old files are gone.
    VELKIN_TRY(written, listFolder(newDir));
    for (const auto& entry : written) {
        if (auto ok = syncFile(entry.path()); !ok) return ok;
    }

    // The old folder moves away first because the new one cannot be renamed onto it. For a moment
    // no store has the proper name, which is the state recoverHistory undoes.
    if (auto ok = renamePath(s.dir, oldDir); !ok) return ok;
    if (auto ok = renamePath(newDir, s.dir); !ok) {
        if (auto back = renamePath(oldDir, s.dir); !back) {
            return failf("migration failed: {}; restore {}: {}", ok.error().message(), oldDir.string(),
                         back.error().message());
        }
        // The old store is back in place, and the caller learns why the swap failed.
        return ok;
    }

    s.meta = scratch.meta;
    s.key = scratch.key;
    // What was cached belongs to the old key and file names.
    s.clearCache();
    if (s.allowRemember && s.opt.credentials) {
        (void)s.opt.credentials->remove(s.keyUser);
        if (toEncrypted && remember == Remembering::allowed) (void)s.opt.credentials->store(s.keyUser, hexEncode(*s.key));
    }
    if (auto ok = removeTree(oldDir); !ok) {
        // An error, yet the new store is in use. The next recoverHistory tries the removal again.
        return failf("history converted, but previous files remain in {}: {}", oldDir.string(), ok.error().message());
    }
    return {};
}

}  // namespace velkin
