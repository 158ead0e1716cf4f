#include "history/search_index.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <cstring>
#include <type_traits>

#include "history/parallel.h"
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

// The messages of the index are kept in a plain binary form, about a tenth of the work of
// decoding their JSON record when a search answers them: every field, in this order.
constexpr std::string Msg::*textFields[] = {
    &Msg::EncProto,  &Msg::EncWarn, &Msg::ID,      &Msg::From, &Msg::FromJID, &Msg::Body,    &Msg::Feed,
    &Msg::UID,       &Msg::Color,   &Msg::Device,  &Msg::MID,  &Msg::OID,     &Msg::ReplyTo, &Msg::ReplyFrom,
    &Msg::ReplyText, &Msg::Status,  &Msg::MatchID, &Msg::VIP,  &Msg::Real};
constexpr bool Msg::*flagFields[] = {&Msg::Enc,    &Msg::Out,      &Msg::History, &Msg::Highlight, &Msg::Mention,
                                     &Msg::System, &Msg::Surface,  &Msg::Bold,    &Msg::Cleared,   &Msg::Edited,
                                     &Msg::NoSave, &Msg::Markable, &Msg::Marked,  &Msg::Deleted,   &Msg::MD};
// A field added to Msg must be added above (and the size here) to be kept by the index.
static_assert(sizeof(Msg) == 19 * sizeof(std::string) + sizeof(Time) + sizeof(ReactionMap) + 56,
              "every field of Msg is in textFields or flagFields");
static_assert(std::is_trivially_copyable_v<Time>);

void putSize(std::string& out, std::size_t n) {
    while (n >= 0x80) {
        out += static_cast<char>((n & 0x7f) | 0x80);
        n >>= 7;
    }
    out += static_cast<char>(n);
}

void putText(std::string& out, const std::string& text) {
    putSize(out, text.size());
    out += text;
}

std::size_t takeSize(std::string_view in, std::size_t& at) {
    std::size_t n = 0;
    for (int shift = 0; at < in.size(); shift += 7) {
        const auto c = static_cast<unsigned char>(in[at++]);
        n |= std::size_t(c & 0x7f) << shift;
        if ((c & 0x80) == 0) break;
    }
    return n;
}

std::string takeText(std::string_view in, std::size_t& at) {
    const std::size_t n = std::min(takeSize(in, at), in.size() - at);
    std::string text(in.substr(at, n));
    at += n;
    return text;
}

void encodeMsg(std::string& out, const Msg& m) {
    for (auto field : textFields) putText(out, m.*field);
    std::uint32_t flags = 0;
    std::uint32_t bit = 1;
    for (auto field : flagFields) {
        if (m.*field) flags |= bit;
        bit <<= 1;
    }
    putSize(out, flags);
    out.append(reinterpret_cast<const char*>(&m.TS), sizeof(Time));
    putSize(out, m.Reactions.size());
    for (const auto& [reaction, who] : m.Reactions) {
        putText(out, reaction);
        putSize(out, who.size());
        for (const std::string& w : who) putText(out, w);
    }
}

std::uint64_t archiveKey(const Msg& m) {
    std::string key = m.FromJID;
    key += '\n';
    key += m.ID;
    return std::hash<std::string>{}(key);
}

void addEntry(FileIndex& f, const Msg& m, std::uint32_t position, std::vector<std::uint32_t>& scratch) {
    const auto entry = static_cast<std::uint32_t>(f.times.size());
    f.times.push_back(m.TS);
    f.positions.push_back(position);
    if (f.textStarts.empty()) f.textStarts.push_back(0);
    appendSearchText(f.text, m);
    trigramsOf(std::string_view(f.text).substr(f.textStarts.back()), scratch);
    f.text += '\n';
    f.textStarts.push_back(f.text.size());
    if (f.recordStarts.empty()) f.recordStarts.push_back(0);
    encodeMsg(f.records, m);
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

Msg FileIndex::message(std::uint32_t entry) const {
    const std::string_view in =
        std::string_view(records).substr(recordStarts[entry], recordStarts[entry + 1] - recordStarts[entry]);
    Msg m;
    std::size_t at = 0;
    for (auto field : textFields) m.*field = takeText(in, at);
    const std::size_t flags = takeSize(in, at);
    std::size_t bit = 1;
    for (auto field : flagFields) {
        m.*field = (flags & bit) != 0;
        bit <<= 1;
    }
    if (in.size() - at >= sizeof(Time)) std::memcpy(&m.TS, in.data() + at, sizeof(Time));
    at += sizeof(Time);
    for (std::size_t n = takeSize(in, at); n > 0 && at < in.size(); --n) {
        std::string reaction = takeText(in, at);
        std::vector<std::string>& who = m.Reactions[std::move(reaction)];
        for (std::size_t k = takeSize(in, at); k > 0 && at < in.size(); --k) who.push_back(takeText(in, at));
    }
    return m;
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
    for (std::uint32_t i = 0; i < f.count; ++i) {
        const Msg& m = file.at(i);
        if (searchable(m)) addEntry(f, m, i, scratch);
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
    addEntry(f, m, position, scratch);
}

namespace {

// Newest first; among equal times a fixed order, so that the same store answers the same.
bool newer(const SearchIndex::Found& a, const SearchIndex::Found& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    if (a.file != b.file) return a.file < b.file;
    return a.position > b.position;
}

// The matching entries of one file from the newest back. It walks the entries of the
// sequence found in the fewest of them (all entries when no term is three bytes long), tries
// the other sequences, then the terms themselves.
class Cursor {
public:
    Cursor(const FileIndex& index, std::uint32_t file, std::vector<const Postings*> lists)
        : index_(index), file_(file), lists_(std::move(lists)) {
        if (lists_.empty()) {
            at_ = index_.times.size();
        } else {
            driver_ = lists_.front();
            at_ = driver_->bits.empty() ? driver_->entries.size() : driver_->bits.size();
        }
    }

    bool next(const std::vector<std::string>& terms, SearchIndex::Found& out) {
        for (;;) {
            std::uint32_t e = 0;
            if (driver_ == nullptr || !driver_->bits.empty()) {
                if (driver_ == nullptr) {
                    if (at_ == 0) return false;
                    e = static_cast<std::uint32_t>(--at_);
                } else {
                    while (word_ == 0) {
                        if (at_ == 0) return false;
                        word_ = driver_->bits[--at_];
                    }
                    const int high = 63 - std::countl_zero(word_);
                    word_ &= ~(std::uint64_t(1) << high);
                    e = static_cast<std::uint32_t>(at_ * 64 + static_cast<std::size_t>(high));
                }
            } else {
                if (at_ == 0) return false;
                e = driver_->entries[--at_];
            }
            if (matches(e, terms)) {
                out = {index_.times[e], file_, e, index_.positions[e]};
                return true;
            }
        }
    }

private:
    bool matches(std::uint32_t e, const std::vector<std::string>& terms) const {
        for (std::size_t k = 1; k < lists_.size(); ++k) {
            if (!lists_[k]->has(e)) return false;
        }
        return containsAll(index_.entryText(e), terms);
    }

    const FileIndex& index_;
    std::uint32_t file_;
    std::vector<const Postings*> lists_;
    const Postings* driver_ = nullptr;
    std::size_t at_ = 0;      // entries (or words of bits) not walked yet
    std::uint64_t word_ = 0;  // the bits of the current word not walked yet
};

}  // namespace

std::vector<SearchIndex::Found> SearchIndex::newest(const std::vector<const FileIndex*>& files,
                                                    const std::vector<std::string>& terms, std::size_t limit,
                                                    WorkerPool* pool) {
    std::vector<Found> found;
    if (limit == 0) return found;
    std::vector<std::uint32_t> wanted;
    for (const std::string& term : terms) {
        for (std::size_t i = 0; i + 3 <= term.size(); ++i) wanted.push_back(trigramAt(term, i));
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    std::vector<Cursor> cursors;
    cursors.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileIndex* f = files[i];
        if (f == nullptr || f->times.empty()) continue;
        std::vector<const Postings*> lists;
        for (std::uint32_t t : wanted) {
            auto it = f->postings.find(t);
            if (it == f->postings.end()) break;
            lists.push_back(&it->second);
        }
        if (lists.size() < wanted.size()) continue;  // a sequence the file doesn't hold
        std::sort(lists.begin(), lists.end(), [](const Postings* a, const Postings* b) { return a->count < b->count; });
        cursors.emplace_back(*f, static_cast<std::uint32_t>(i), std::move(lists));
    }

    // Each file takes its next matches, newest first, on the pool: at first about twice its
    // share of `limit`, then twice as many each round, until every file still going has come
    // down to a time no newer than the limit-th newest match found so far.
    struct Run {
        std::vector<Found> found;
        bool done = false;
    };
    std::vector<Run> runs(cursors.size());
    std::vector<std::size_t> going(cursors.size());
    std::iota(going.begin(), going.end(), std::size_t(0));
    std::size_t step = std::max<std::size_t>(16, 2 * limit / std::max<std::size_t>(1, cursors.size()));
    while (!going.empty()) {
        parallelFor(pool, going.size(), [&](std::size_t k) {
            Run& run = runs[going[k]];
            Found f;
            for (std::size_t n = 0; n < step; ++n) {
                if (!cursors[going[k]].next(terms, f)) {
                    run.done = true;
                    break;
                }
                run.found.push_back(f);
            }
        });
        found.clear();
        for (const Run& run : runs) found.insert(found.end(), run.found.begin(), run.found.end());
        std::optional<Found> cut;
        if (found.size() >= limit) {
            std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(limit - 1), found.end(), newer);
            cut = found[limit - 1];
        }
        std::erase_if(going,
                      [&](std::size_t c) { return runs[c].done || (cut && !newer(runs[c].found.back(), *cut)); });
        step *= 2;
    }
    if (found.size() > limit) {
        std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(limit), found.end(), newer);
        found.resize(limit);
    }
    std::sort(found.begin(), found.end(), newer);
    return found;
}

std::size_t SearchIndex::bytes() const {
    std::size_t n = files_.bucket_count() * sizeof(void*);
    for (const auto& [name, f] : files_) n += stringBytes(name) + f.bytes();
    return n;
}

}  // namespace velkin
