// Search over the saved history. Its meaning is a scan of every message of every file on every
// query; the results are exactly those, but each file's messages are looked up in the search
// index, which names the messages holding every three-byte sequence of the terms, and only
// those are compared with the terms, newest first until enough are found.
#include "history/search.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "history/parallel.h"
#include "history/search_index.h"
#include "history/store.h"
#include "platform/utf8.h"

namespace velkin {

bool matchAll(const std::vector<std::string>& terms, const Msg& msg) {
    if (!searchable(msg)) return false;
    std::string text;
    appendSearchText(text, msg);
    return containsAll(text, terms);
}

std::vector<SearchHit> History::SearchAll(const std::vector<std::string>& terms, std::size_t limit) {
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    std::vector<SearchHit> hits;
    if (!s.usable() || limit == 0) return hits;

    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(s.dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(".log")) names.push_back(std::move(name));
    }
    if (ec) return hits;
    std::sort(names.begin(), names.end());
    if (!s.searchIndex) s.searchIndex = std::make_unique<SearchIndex>();
    SearchIndex& index = *s.searchIndex;
    index.retain(names);

    // The files the index holds as they are now are taken for this search (kept from the
    // cache's eviction until it ends); the others are built.
    std::vector<const FileIndex*> files(names.size(), nullptr);
    std::vector<std::size_t> stale;
    std::vector<off_t> sizes(names.size(), 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        struct stat st{};
        if (::stat((s.dir / names[i]).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            index.drop(names[i]);
            continue;
        }
        sizes[i] = st.st_size;
        FileIndex* f = index.find(names[i]);
        if (f != nullptr && f->stamp == stampOf(st)) {
            f->pinned = true;
            f->used = ++s.tick;
            files[i] = f;
        } else {
            stale.push_back(i);
        }
    }

    // The longest term goes first: it is the rarest, and the others are only tried where it
    // occurs.
    std::vector<std::string> ordered = terms;
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    WorkerPool* pool = s.pool();
    // The newest hits of the files taken so far, which are then let go. When the whole index
    // does not fit the cache, the files are searched a part at a time, and the parts' hits
    // merged at the end.
    std::vector<SearchIndex::Found> found;  // what each of hits is
    std::size_t parts = 0;
    auto answerPart = [&] {
        const std::vector<SearchIndex::Found> best = SearchIndex::newest(files, ordered, limit, pool);
        const std::size_t from = hits.size();
        hits.resize(from + best.size());
        found.insert(found.end(), best.begin(), best.end());
        constexpr std::size_t block = 128;
        parallelFor(pool, (best.size() + block - 1) / block, [&](std::size_t b) {
            for (std::size_t k = b * block; k < std::min(best.size(), (b + 1) * block); ++k) {
                const FileIndex& file = *files[best[k].file];
                SearchHit& hit = hits[from + k];
                hit.account = file.meta.acct;
                hit.jid = file.meta.jid;
                hit.name = file.meta.name;
                hit.kind = file.meta.kind;
                file.messageInto(best[k].entry, hit.msg);
            }
        });
        std::fill(files.begin(), files.end(), nullptr);
        index.unpinAll();
        ++parts;
    };

    // Indexing them from their reader results, in batches that fit the cache, so a store
    // larger than memory allows is still searched whole, a batch at a time.
    std::size_t next = 0;
    while (next < stale.size()) {
        std::vector<std::size_t> batch;
        std::vector<std::size_t> toLoad;
        std::size_t planned = 0;
        for (; next < stale.size(); ++next) {
            const std::size_t i = stale[next];
            auto it = s.cache.find(names[i]);
            struct stat st{};
            const bool cached = it != s.cache.end() && ::stat((s.dir / names[i]).c_str(), &st) == 0 &&
                                it->second.stamp == stampOf(st);
            const std::size_t estimate = cached ? 0 : static_cast<std::size_t>(sizes[i]) * 4;
            if (!batch.empty() && planned + estimate > s.opt.cacheBytes / 2) break;
            planned += estimate;
            batch.push_back(i);
            if (!cached) toLoad.push_back(i);
        }

        // Reading and decrypting: one file per thread, or all threads on one file.
        std::vector<std::optional<LoadedFile>> loaded(toLoad.size());
        const std::optional<HistoryKey> key = s.encrypted() ? s.key : std::nullopt;
        parallelFor(toLoad.size() > 1 ? pool : nullptr, toLoad.size(), [&](std::size_t i) {
            auto r = loadRecordFile(s.dir / names[toLoad[i]], names[toLoad[i]], key, toLoad.size() > 1 ? nullptr : pool);
            if (r) loaded[i] = std::move(*r);
        });
        for (std::size_t i = 0; i < toLoad.size(); ++i) {
            const std::string& name = names[toLoad[i]];
            s.forgetFile(name);
            if (!loaded[i]) continue;
            s.boundaries[name] = {loaded[i]->stamp.dev, loaded[i]->stamp.ino, loaded[i]->stamp.size, loaded[i]->end};
            CachedFile& c = s.cache[name] = std::move(loaded[i]->file);
            s.cacheTotal += c.bytes;
        }
        std::vector<CachedFile*> read(batch.size(), nullptr);
        for (std::size_t k = 0; k < batch.size(); ++k) {
            auto it = s.cache.find(names[batch[k]]);
            if (it == s.cache.end()) continue;
            it->second.used = ++s.tick;
            read[k] = &it->second;
        }

        // Ordering, merging and indexing, a file per task.
        std::vector<std::optional<FileIndex>> built(batch.size());
        parallelFor(pool, batch.size(), [&](std::size_t k) {
            if (read[k] == nullptr) return;
            Impl::derive(*read[k]);
            built[k] = SearchIndex::build(*read[k], read[k]->stamp);
        });
        s.cacheTotal = 0;
        for (const auto& [name, c] : s.cache) s.cacheTotal += c.bytes;
        for (std::size_t k = 0; k < batch.size(); ++k) {
            if (!built[k]) continue;
            FileIndex& f = index.put(names[batch[k]], std::move(*built[k]));
            f.pinned = true;
            f.used = ++s.tick;
            files[batch[k]] = &f;
        }
        s.settleCache();
        // What the search has taken alone is more than the cache holds: it answers from those
        // files and lets them go before it builds more.
        if (s.cacheTotal + s.tailTotal + index.bytes() > s.opt.cacheBytes) {
            answerPart();
            s.settleCache();
        }
    }
    answerPart();
    s.settleCache();

    if (parts > 1) {
        std::vector<std::size_t> order(hits.size());
        std::iota(order.begin(), order.end(), std::size_t(0));
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return SearchIndex::newer(found[a], found[b]); });
        order.resize(std::min(order.size(), limit));
        std::vector<SearchHit> merged;
        merged.reserve(order.size());
        for (std::size_t k : order) merged.push_back(std::move(hits[k]));
        return merged;
    }
    return hits;
}

std::size_t History::SearchIndexBytes() {
    std::lock_guard lock(impl_->mu);
    return impl_->searchIndex ? impl_->searchIndex->bytes() : 0;
}

std::vector<std::string> searchTerms(std::string_view query) {
    const std::string lower = toLower(query);
    std::vector<std::string> terms;
    std::string_view rest = lower;
    std::size_t i = 0;
    std::size_t start = std::string::npos;
    while (i < rest.size()) {
        const Rune r = decodeRune(rest, i);
        const bool space = isSpace(r.value) && !(r.value == replacementChar && r.size == 1);
        if (space) {
            if (start != std::string::npos) terms.emplace_back(rest.substr(start, i - start));
            start = std::string::npos;
        } else if (start == std::string::npos) {
            start = i;
        }
        i += r.size;
    }
    if (start != std::string::npos) terms.emplace_back(rest.substr(start));
    return terms;
}

SearchMerge::SearchMerge(std::string accountFilter, std::string jidFilter)
    : account_(std::move(accountFilter)), jid_(std::move(jidFilter)) {}

void SearchMerge::admit(SearchHit hit) {
    if (!account_.empty() && hit.account != account_) return;
    if (!jid_.empty() && hit.jid != jid_) return;
    std::string key = hit.account;
    key.append("|").append(hit.jid).append("|").append(hit.msg.TS.utc().rfc3339Nano()).append("|").append(hit.msg.Body);
    if (!seen_.insert(std::move(key)).second) return;
    hits_.push_back(std::move(hit));
}

std::vector<SearchHit> SearchMerge::finish(long long limit) && {
    std::stable_sort(hits_.begin(), hits_.end(), [](const SearchHit& a, const SearchHit& b) { return a.msg.TS > b.msg.TS; });
    const std::size_t cut = limit >= 1 && limit <= 300 ? static_cast<std::size_t>(limit) : 100;
    if (hits_.size() > cut) hits_.resize(cut);
    return std::move(hits_);
}

}  // namespace velkin
