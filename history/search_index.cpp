#include "history/search_index.h"

#include <algorithm>
#include <bit>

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

// No term holds white space, so sequences with a space or a line feed are never asked for.
bool indexable(unsigned char a, unsigned char b, unsigned char c) {
    return a != ' ' && b != ' ' && c != ' ' && a != '\n' && b != '\n' && c != '\n';
}

std::uint32_t trigramAt(std::string_view text, std::size_t i) {
    return (std::uint32_t(static_cast<unsigned char>(text[i])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(text[i + 1])) << 8) |
           std::uint32_t(static_cast<unsigned char>(text[i + 2]));
}

void trigramsOf(std::string_view text, std::vector<std::uint32_t>& out) {
    out.clear();
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
        if (indexable(text[i], text[i + 1], text[i + 2])) out.push_back(trigramAt(text, i));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

std::uint64_t archiveKey(const Msg& m) {
    std::string key = m.FromJID;
    key += '\n';
    key += m.ID;
    return std::hash<std::string>{}(key);
}

void addEntry(FileIndex& f, const Msg& m, std::uint32_t position, std::string_view record,
              std::vector<std::uint32_t>& scratch) {
    const auto entry = static_cast<std::uint32_t>(f.times.size());
    f.times.push_back(m.TS);
    f.positions.push_back(position);
    if (f.textStarts.empty()) f.textStarts.push_back(0);
    appendSearchText(f.text, m);
    trigramsOf(std::string_view(f.text).substr(f.textStarts.back()), scratch);
    f.text += '\n';
    f.textStarts.push_back(f.text.size());
    if (f.recordStarts.empty()) f.recordStarts.push_back(0);
    f.records.append(record);
    f.recordStarts.push_back(f.records.size());
    for (std::uint32_t t : scratch) f.postings[t].add(entry);
}

std::size_t stringBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

}  // namespace

bool searchable(const Msg& m) { return !m.Deleted && !m.System && !m.Body.empty(); }

void appendSearchText(std::string& out, const Msg& m) {
    appendLower(out, m.Body);
    out += ' ';
    appendLower(out, m.From);
    out += ' ';
    appendLower(out, m.Real);
}

bool containsAll(std::string_view text, const std::vector<std::string>& terms) {
    for (const std::string& term : terms) {
        if (text.find(term) == std::string_view::npos) return false;
    }
    return true;
}

bool Postings::has(std::uint32_t entry) const {
    if (!bits.empty() || entries.empty()) {
        const std::size_t word = entry / 64;
        return word < bits.size() && ((bits[word] >> (entry % 64)) & 1) != 0;
    }
    return std::binary_search(entries.begin(), entries.end(), entry);
}

void Postings::add(std::uint32_t entry) {
    ++count;
    if (bits.empty()) {
        entries.push_back(entry);
        return;
    }
    if (entry / 64 >= bits.size()) bits.resize(entry / 64 + 1, 0);
    bits[entry / 64] |= std::uint64_t(1) << (entry % 64);
}

std::string_view FileIndex::entryText(std::uint32_t entry) const {
    return std::string_view(text).substr(textStarts[entry], textStarts[entry + 1] - 1 - textStarts[entry]);
}

std::size_t FileIndex::bytes() const {
    std::size_t n = sizeof(FileIndex) + stringBytes(text) + stringBytes(records) +
                    times.capacity() * sizeof(Time) + positions.capacity() * sizeof(std::uint32_t) +
                    (textStarts.capacity() + recordStarts.capacity()) * sizeof(std::size_t);
    // a node of an unordered container: its value, the next pointer and the cached hash
    constexpr std::size_t node = 2 * sizeof(void*);
    n += postings.bucket_count() * sizeof(void*);
    for (const auto& [trigram, p] : postings) {
        n += node + sizeof(std::pair<const std::uint32_t, Postings>) + p.entries.capacity() * sizeof(std::uint32_t) +
             p.bits.capacity() * sizeof(std::uint64_t);
    }
    n += archiveIDs.bucket_count() * sizeof(void*) + archiveIDs.size() * (node + sizeof(std::uint64_t));
    if (last) n += approxBytes(*last);
    return n;
}

std::optional<FileIndex> SearchIndex::build(const CachedFile& file, const FileStamp& stamp) {
    if (!file.conv.meta) return std::nullopt;
    FileIndex f;
    f.stamp = stamp;
    f.meta = *file.conv.meta;
    for (const Msg& m : file.conv.msgs) {
        if (m.TS > f.latest) f.latest = m.TS;
        if (!m.ID.empty()) f.archiveIDs.insert(archiveKey(m));
    }
    f.count = static_cast<std::uint32_t>(file.size());
    if (f.count > 0) f.last = file.at(f.count - 1);
    std::vector<std::uint32_t> scratch;
    HistRecord record{.t = "msg"};
    for (std::uint32_t i = 0; i < f.count; ++i) {
        const Msg& m = file.at(i);
        if (!searchable(m)) continue;
        record.msg = m;
        addEntry(f, m, i, toJsonText(record), scratch);
    }
    // Where a sequence occurs in many entries, a bit per entry takes less room than a list.
    const std::size_t entries = f.times.size();
    for (auto& [trigram, p] : f.postings) {
        if (p.count * 32 > entries) {
            p.bits.assign((entries + 63) / 64, 0);
            for (std::uint32_t e : p.entries) p.bits[e / 64] |= std::uint64_t(1) << (e % 64);
            p.entries = {};
        } else {
            p.entries.shrink_to_fit();
        }
    }
    f.text.shrink_to_fit();
    f.records.shrink_to_fit();
    return f;
}

FileIndex* SearchIndex::find(const std::string& name) {
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : &it->second;
}

void SearchIndex::put(const std::string& name, FileIndex index) { files_.insert_or_assign(name, std::move(index)); }

void SearchIndex::drop(const std::string& name) { files_.erase(name); }

void SearchIndex::clear() { files_.clear(); }

void SearchIndex::retain(const std::vector<std::string>& names) {
    for (auto it = files_.begin(); it != files_.end();) {
        if (std::binary_search(names.begin(), names.end(), it->first)) {
            ++it;
        } else {
            it = files_.erase(it);
        }
    }
}

void SearchIndex::appended(const std::string& name, const FileStamp& before, const FileStamp& after,
                           std::string_view json) {
    auto it = files_.find(name);
    if (it == files_.end()) return;
    FileIndex& f = it->second;
    auto record = decodeRecord(json);
    if (f.stamp != before || !record || record->t == "meta" || (record->t == "patch" && record->patch)) {
        files_.erase(it);
        return;
    }
    f.stamp = after;
    if (record->t != "msg" || !record->msg) return;  // the reader passes it by as well
    const Msg& m = *record->msg;
    // The reader orders by time, keeping the file's order among equal times.
    if (m.TS < f.latest) {
        files_.erase(it);
        return;
    }
    f.latest = m.TS;
    if (!m.ID.empty()) {
        if (!f.archiveIDs.insert(archiveKey(m)).second) {
            files_.erase(it);  // a repeat (or a hash alike): merged into an earlier copy
            return;
        }
    } else if (f.last && repeatsLast(*f.last, m)) {
        return;  // the reader drops it
    }
    const std::uint32_t position = f.count++;
    f.last = m;
    if (!searchable(m)) return;
    std::vector<std::uint32_t> scratch;
    addEntry(f, m, position, json, scratch);
}

std::vector<SearchIndex::Found> SearchIndex::newest(const FileIndex& index, std::uint32_t file,
                                                    const std::vector<std::string>& terms, std::size_t limit) {
    std::vector<Found> found;
    const auto entries = static_cast<std::uint32_t>(index.times.size());
    if (entries == 0 || limit == 0) return found;
    std::vector<std::uint32_t> wanted;
    for (const std::string& term : terms) {
        for (std::size_t i = 0; i + 3 <= term.size(); ++i) wanted.push_back(trigramAt(term, i));
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<const Postings*> lists;
    for (std::uint32_t t : wanted) {
        auto it = index.postings.find(t);
        if (it == index.postings.end()) return found;
        lists.push_back(&it->second);
    }
    std::sort(lists.begin(), lists.end(), [](const Postings* a, const Postings* b) { return a->count < b->count; });

    // Entries are in time order: walking back from the last, the first `limit` that match
    // are the newest.
    auto take = [&](std::uint32_t e) {
        for (std::size_t k = 1; k < lists.size(); ++k) {
            if (!lists[k]->has(e)) return false;
        }
        if (!containsAll(index.entryText(e), terms)) return false;
        found.push_back({index.times[e], file, e, index.positions[e]});
        return found.size() >= limit;
    };
    if (lists.empty()) {
        for (std::uint32_t e = entries; e-- > 0;) {
            if (take(e)) break;
        }
    } else if (const Postings& driver = *lists.front(); driver.bits.empty()) {
        for (auto e = driver.entries.rbegin(); e != driver.entries.rend(); ++e) {
            if (take(*e)) break;
        }
    } else {
        for (std::size_t word = driver.bits.size(); word-- > 0;) {
            for (std::uint64_t w = driver.bits[word]; w != 0;) {
                const int high = 63 - std::countl_zero(w);
                w &= ~(std::uint64_t(1) << high);
                if (take(static_cast<std::uint32_t>(word * 64 + static_cast<std::size_t>(high)))) return found;
            }
        }
    }
    return found;
}

std::size_t SearchIndex::bytes() const {
    std::size_t n = files_.bucket_count() * sizeof(void*);
    for (const auto& [name, f] : files_) n += stringBytes(name) + f.bytes();
    return n;
}

}  // namespace velkin
