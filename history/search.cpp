// Search over the saved history. Its meaning is a scan of every message of every file on every
// query; the results are exactly those, but files come from the parsed cache, each keeps a
// lower-cased copy of its searchable text, and files and parts of files are scanned on all
// cores.
#include "history/search.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "history/parallel.h"
#include "history/store.h"
#include "platform/utf8.h"

namespace velkin {
namespace {

void appendLower(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) {
            out += toLower(text);
            return;
        }
    }
    const std::size_t start = out.size();
    out.append(text);
    for (std::size_t i = start; i < out.size(); ++i) {
        char& c = out[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
}

bool eligible(const Msg& m) { return !m.Deleted && !m.System && !m.Body.empty(); }

bool containsAll(std::string_view text, const std::vector<std::string>& terms) {
    for (const std::string& term : terms) {
        if (text.find(term) == std::string_view::npos) return false;
    }
    return true;
}

struct Found {
    Time ts;
    std::uint32_t file;
    std::uint32_t pos;  // in the file's reader result
};

// Newest first; among equal times a fixed order, so that the same store answers the same.
bool newer(const Found& a, const Found& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    if (a.file != b.file) return a.file < b.file;
    return a.pos > b.pos;
}

void keepNewest(std::vector<Found>& found, std::size_t limit) {
    if (found.size() <= limit) return;
    std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(limit), found.end(), newer);
    found.resize(limit);
}

}  // namespace

bool matchAll(const std::vector<std::string>& terms, const Msg& msg) {
    if (!eligible(msg)) return false;
    std::string text;
    appendLower(text, msg.Body);
    text += ' ';
    appendLower(text, msg.From);
    text += ' ';
    appendLower(text, msg.Real);
    return containsAll(text, terms);
}

void History::Impl::index(CachedFile& file) {
    if (file.indexed) return;
    file.bytes -= std::min(file.bytes, file.text.capacity() + 4 * (file.starts.capacity() + file.positions.capacity()));
    file.text.clear();
    file.starts.clear();
    file.positions.clear();
    for (std::uint32_t i = 0; i < file.size(); ++i) {
        const Msg& m = file.at(i);
        if (!eligible(m)) continue;
        file.starts.push_back(static_cast<std::uint32_t>(file.text.size()));
        file.positions.push_back(i);
        appendLower(file.text, m.Body);
        file.text += ' ';
        appendLower(file.text, m.From);
        file.text += ' ';
        appendLower(file.text, m.Real);
        // No term holds a line feed, so no match runs from one message into the next.
        file.text += '\n';
    }
    file.starts.push_back(static_cast<std::uint32_t>(file.text.size()));
    file.text.shrink_to_fit();
    file.bytes += file.text.capacity() + 4 * (file.starts.capacity() + file.positions.capacity());
    file.indexed = true;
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

    // The longest term goes first: it is the rarest, and the others are only tried where it
    // occurs.
    std::vector<std::string> ordered = terms;
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    const std::string driver = ordered.empty() ? std::string() : ordered.front();

    std::vector<CachedFile*> files(names.size(), nullptr);
    std::vector<Found> best;
    // Files are taken in batches that fit the cache, so a store larger than memory allows is
    // still searched whole, a batch at a time.
    std::size_t next = 0;
    std::size_t batches = 0;
    while (next < names.size()) {
        ++batches;
        std::vector<std::size_t> batch;
        std::vector<std::size_t> toLoad;
        std::size_t planned = 0;
        for (; next < names.size(); ++next) {
            const fs::path path = s.dir / names[next];
            struct stat st{};
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            auto it = s.cache.find(names[next]);
            const bool cached = it != s.cache.end() && it->second.stamp == stampOf(st);
            const std::size_t estimate = cached ? 0 : static_cast<std::size_t>(st.st_size) * 4;
            if (!batch.empty() && planned + estimate > s.opt.cacheBytes / 2) break;
            planned += estimate;
            batch.push_back(next);
            if (!cached) toLoad.push_back(next);
        }

        // Reading and decrypting: one file per thread, or all threads on one file.
        std::vector<std::optional<LoadedFile>> loaded(toLoad.size());
        const std::optional<HistoryKey> key = s.encrypted() ? s.key : std::nullopt;
        WorkerPool* pool = s.pool();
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
        for (std::size_t i : batch) {
            auto it = s.cache.find(names[i]);
            if (it == s.cache.end() || !it->second.conv.meta) continue;
            it->second.used = ++s.tick;
            files[i] = &it->second;
        }

        // Ordering, merging and lower-casing, a file per task.
        parallelFor(pool, batch.size(), [&](std::size_t i) {
            CachedFile* f = files[batch[i]];
            if (f == nullptr) return;
            Impl::derive(*f);
            Impl::index(*f);
        });
        s.cacheTotal = 0;
        for (const auto& [name, c] : s.cache) s.cacheTotal += c.bytes;

        // Scanning, in slices of a few thousand messages.
        struct Slice {
            std::size_t file;
            std::uint32_t from, to;
        };
        std::vector<Slice> slices;
        constexpr std::uint32_t sliceSize = 8192;
        for (std::size_t i : batch) {
            const CachedFile* f = files[i];
            if (f == nullptr) continue;
            const auto count = static_cast<std::uint32_t>(f->positions.size());
            for (std::uint32_t from = 0; from < count; from += sliceSize) {
                slices.push_back({i, from, std::min(count, from + sliceSize)});
            }
        }
        std::vector<std::vector<Found>> found(slices.size());
        parallelFor(pool, slices.size(), [&](std::size_t k) {
            const Slice& sl = slices[k];
            const CachedFile& f = *files[sl.file];
            const std::string_view text = f.text;
            std::vector<Found>& out = found[k];
            std::uint32_t j = sl.from;
            while (j < sl.to) {
                std::size_t pos = f.starts[j];
                const std::size_t stop = f.starts[sl.to];
                std::size_t at = driver.empty() ? pos : text.substr(0, stop).find(driver, pos);
                if (at == std::string_view::npos) break;
                // the message the driver was found in
                j = static_cast<std::uint32_t>(std::upper_bound(f.starts.begin() + j, f.starts.begin() + sl.to + 1, at) -
                                               f.starts.begin() - 1);
                const std::string_view span = text.substr(f.starts[j], f.starts[j + 1] - 1 - f.starts[j]);
                if (containsAll(span, ordered)) {
                    const std::uint32_t p = f.positions[j];
                    out.push_back({f.at(p).TS, static_cast<std::uint32_t>(sl.file), p});
                    if (out.size() >= 2 * limit) keepNewest(out, limit);
                }
                ++j;
            }
            keepNewest(out, limit);
        });
        for (auto& part : found) best.insert(best.end(), part.begin(), part.end());
        keepNewest(best, limit);

        // Hits name their messages by position: copy them out before a later batch evicts.
        std::sort(best.begin(), best.end(), newer);
        hits.reserve(hits.size() + best.size());
        for (const Found& f : best) {
            const CachedFile* file = files[f.file];
            if (file == nullptr) continue;
            const ConvMeta& m = *file->conv.meta;
            hits.push_back({m.acct, m.jid, m.name, m.kind, file->at(f.pos)});
        }
        best.clear();
        for (std::size_t i : batch) files[i] = nullptr;
        // A store larger than the cache is searched a batch at a time.
        if (next < names.size()) s.settleCache();
    }
    if (batches > 1) {
        std::stable_sort(hits.begin(), hits.end(),
                         [](const SearchHit& a, const SearchHit& b) { return a.msg.TS > b.msg.TS; });
        if (hits.size() > limit) hits.resize(limit);
    }
    s.settleCache();
    return hits;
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
