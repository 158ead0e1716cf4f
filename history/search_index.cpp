/*
 * Turns a record file's messages into an in-memory index and answers word queries from it. build()
 * and appended() hand searchable messages to addEntry, which encodes them into records and notes
 * their numbers under the trigrams of their lower-cased text. newest() walks the lists of the
 * query's trigrams from the largest number down, checks what is left against the encoded text and
 * merges the files' matches by newer(). Entry numbers index times, positions and recordStarts and
 * are the values in the lists, so entries are only added at the end.
 */
#include "history/search_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <type_traits>

#include "history/parallel.h"
#include "platform/utf8.h"

namespace velkin {
namespace {

// One byte of 0x80 or more sends the whole text through toLower; only plain ASCII is lowered byte
// by byte. The scan comes before any append, so out never gets part of the text twice.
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

// Packs three bytes into the low 24 bits: "abc" becomes 0x616263. The casts to unsigned char keep
// bytes from 0x80 up from spreading their sign over the others.
std::uint32_t trigramAt(std::string_view text, std::size_t i) {
    return (std::uint32_t(static_cast<unsigned char>(text[i])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(text[i + 1])) << 8) |
           std::uint32_t(static_cast<unsigned char>(text[i + 2]));
}

// The result is sorted and free of repeats, so addEntry gives a list the same entry only once:
// "aaaa" yields "aaa" a single time. Text shorter than three bytes yields nothing.
void trigramsOf(std::string_view text, std::vector<std::uint32_t>& out) {
    out.clear();
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
        if (indexable(text[i], text[i + 1], text[i + 2])) out.push_back(trigramAt(text, i));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// The messages of the index are kept in a plain binary form, about a tenth of the work of
// decoding their JSON record when a search answers them: every field but the time (which
// the index keeps beside), in this order, the three a search compares first.
// Msg's text fields with the three a search compares moved to the front.
const std::array<const MsgTextField*, msgTextFields.size()> textFields = [] {
    std::array<const MsgTextField*, msgTextFields.size()> order{};
    std::size_t n = 0;
    for (std::string_view first : {"body", "from", "real"}) {
        for (const MsgTextField& field : msgTextFields)
            if (field.name == first) order[n++] = &field;
    }
    // The other fields keep their order in msgTextFields. encodeMsg and messageInto both walk this
    // array, and holdsAll reads the first three by place.
    for (const MsgTextField& field : msgTextFields)
        if (field.name != "body" && field.name != "from" && field.name != "real") order[n++] = &field;
    return order;
}();

// Seven bits a byte, lowest first, with the high bit set on all but the last byte: 300 is written
// as 0xac 0x02. A clear high bit thus ends a number, which lets sizeEndingAt read a row of them
// backwards.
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

// The view points into `in`, so one taken from FileIndex::records lasts only until that string
// changes.
std::string_view takeView(std::string_view in, std::size_t& at) {
    const std::size_t n = std::min(takeSize(in, at), in.size() - at);
    const std::string_view text = in.substr(at, n);
    at += n;
    return text;
}

std::string takeText(std::string_view in, std::size_t& at) { return std::string(takeView(in, at)); }

// The number whose last byte ends just before `end` in gaps written by putSize, and where its
// first byte is.
std::uint32_t sizeEndingAt(std::string_view in, std::size_t end, std::size_t& start) {
    // Bytes with the high bit set belong to the number ending here; a clear one closes the number
    // before. In 0x05 0xac 0x02 with end 3, start moves from 2 to 1 and stops at 0x05. `end` must
    // be at least 1.
    start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(in[start - 1]) & 0x80) != 0) --start;
    std::uint32_t n = 0;
    // The highest bits come last in the data, so they are taken first: 2, then 2 * 128 + 44 = 300.
    for (std::size_t i = end; i > start; --i) n = (n << 7) | (static_cast<unsigned char>(in[i - 1]) & 0x7f);
    return n;
}

std::uint64_t wordAt(const std::string& bits, std::size_t word) {
    std::uint64_t w = 0;
    std::memcpy(&w, bits.data() + word * 8, 8);
    // Entry e sits in byte e / 8 at bit e % 8; read lowest byte first, bit k of word w is entry w
    // * 64 + k on any machine.
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
}

// The layout is the text fields, the flags packed into one number, the count of reactions, then
// for each its text, the count of senders and the senders. messageInto reads it in the same order,
// so the two change together.
void encodeMsg(std::string& out, const Msg& m) {
    for (const MsgTextField* field : textFields) putText(out, field->get(m));
    std::uint32_t flags = 0;
    std::uint32_t bit = 1;
    for (const MsgFlagField& field : msgFlagFields) {
        if (field.get(m)) flags |= bit;
        bit <<= 1;
    }
    putSize(out, flags);
    putSize(out, m.Reactions().size());
    for (const auto& [reaction, who] : m.Reactions()) {
        putText(out, reaction);
        putSize(out, who.size());
        for (const std::string& w : who) putText(out, w);
    }
}

// The line feed keeps the pairs ("ab", "c") and ("a", "bc") apart. std::hash need only agree
// within one run of the program, which is enough for an index that lives in memory.
std::uint64_t archiveKey(const Msg& m) {
    std::string key = m.FromJID;
    key += '\n';
    key += m.ID;
    return std::hash<std::string>{}(key);
}

// An unordered map's node: the next pointer and the value, as the allocator rounds it.
constexpr std::size_t postingsNode = (sizeof(void*) + sizeof(std::pair<const std::uint32_t, Postings>) + 15) / 16 * 16;

// The caller owns text and scratch only so that their memory is reused; count, last, latest and
// archiveIDs are the caller's to update.
void addEntry(FileIndex& f, const Msg& m, std::uint32_t position, std::string& text,
              std::vector<std::uint32_t>& scratch) {
    const auto entry = static_cast<std::uint32_t>(f.times.size());
    f.times.push_back(m.TS);
    f.positions.push_back(position);
    // Entry 130 is measured from the start of entry 128, which opened its group. The group must be
    // pushed before the next line uses back().
    if (entry % 64 == 0) f.groupStarts.push_back(f.records.size());
    f.recordStarts.push_back(static_cast<std::uint32_t>(f.records.size() - f.groupStarts.back()));
    encodeMsg(f.records, m);
    text.clear();
    appendSearchText(text, m);
    trigramsOf(text, scratch);
    for (std::uint32_t t : scratch) {
        auto [it, added] = f.postings.try_emplace(t);
        // Only the growth of the list is charged; a new list starts from 0 and pays for its map
        // node too.
        const std::size_t before = added ? 0 : it->second.heapBytes();
        it->second.add(entry);
        f.postingsBytes += it->second.heapBytes() - before + (added ? postingsNode : 0);
    }
}

std::size_t stringBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

}  // namespace

bool searchable(const Msg& m) { return !m.Deleted && !m.System && !m.Body.empty(); }

// The spaces keep "coffeebob" from matching the body "coffee" sent by "bob", and as indexable
// refuses spaces, no trigram joins two fields.
void appendSearchText(std::string& out, std::string_view body, std::string_view from, std::string_view real) {
    appendLower(out, body);
    out += ' ';
    appendLower(out, from);
    out += ' ';
    appendLower(out, real);
}

void appendSearchText(std::string& out, const Msg& m) { appendSearchText(out, m.Body, m.From, m.Real()); }

bool containsAll(std::string_view text, const std::vector<std::string>& terms) {
    for (const std::string& term : terms) {
        if (text.find(term) == std::string_view::npos) return false;
    }
    return true;
}

void Postings::add(std::uint32_t entry) {
    if (dense) {
        const std::size_t words = entry / 64 + 1;
        // Grown by whole 8-byte words, since wordAt reads words: entry 64 needs 16 bytes.
        if (data.size() < words * 8) data.resize(words * 8, '\0');
        data[entry / 8] = static_cast<char>(static_cast<unsigned char>(data[entry / 8]) | (1u << (entry % 8)));
    } else {
        // Entries 3, 10 and 11 are stored as 3, 7 and 1.
        putSize(data, count == 0 ? entry : entry - last);
    }
    last = entry;
    ++count;
}

// The bits may end before the file's last entry, as they grow only when this sequence occurs
// again; past their end the answer is no.
bool Postings::has(std::uint32_t entry) const {
    const std::size_t byte = entry / 8;
    return byte < data.size() && ((static_cast<unsigned char>(data[byte]) >> (entry % 8)) & 1) != 0;
}

// Replays the gaps into bits. `entries` must be greater than the largest entry listed; 130 entries
// take three words, 24 bytes.
void Postings::makeDense(std::size_t entries) {
    std::string bits((entries + 63) / 64 * 8, '\0');
    std::size_t at = 0;
    std::uint32_t e = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        const auto gap = static_cast<std::uint32_t>(takeSize(data, at));
        e = k == 0 ? gap : e + gap;
        bits[e / 8] = static_cast<char>(static_cast<unsigned char>(bits[e / 8]) | (1u << (e % 8)));
    }
    data = std::move(bits);
    dense = true;
}

std::size_t Postings::heapBytes() const { return stringBytes(data); }

// The next entry looks up its own group, since entry 63 ends where the first record of group 1
// begins.
std::string_view FileIndex::record(std::uint32_t entry) const {
    const std::size_t start = groupStarts[entry / 64] + recordStarts[entry];
    const std::size_t end = entry + 1 < recordStarts.size()
                                ? groupStarts[(entry + 1) / 64] + recordStarts[entry + 1]
                                : records.size();
    return std::string_view(records).substr(start, end - start);
}

namespace {

bool ascii(std::string_view text) {
    unsigned char any = 0;
    for (unsigned char c : text) any |= c;
    return any < 0x80;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether the lower-cased field holds the term, without lower-casing a field of plain ASCII.
bool fieldHolds(std::string_view field, const std::string& term, std::string& scratch) {
    if (!ascii(field)) {
        scratch.clear();
        appendLower(scratch, field);
        return scratch.find(term) != std::string::npos;
    }
    if (term.size() > field.size()) return false;
    // Needs a term that isn't empty and is already in lower case; holdsAll passes over empty ones,
    // and only the field's letters are lowered here.
    const char first = term.front();
    for (std::size_t i = 0; i + term.size() <= field.size(); ++i) {
        if (lowerAscii(field[i]) != first) continue;
        std::size_t k = 1;
        while (k < term.size() && lowerAscii(field[i + k]) == term[k]) ++k;
        if (k == term.size()) return true;
    }
    return false;
}

}  // namespace

// Settles what the trigram lists can't: "abc bcd" holds both sequences of "abcd" but not the term.
// Only the first three fields of the record are read.
bool FileIndex::holdsAll(std::uint32_t entry, const std::vector<std::string>& terms, std::string& scratch) const {
    const std::string_view in = record(entry);
    std::size_t at = 0;
    const std::string_view body = takeView(in, at);
    const std::string_view from = takeView(in, at);
    const std::string_view real = takeView(in, at);
    // A term without a space or line feed never spans the spaces between the fields of the
    // text, so each field is searched alone; any other term is looked for in the whole text.
    for (const std::string& term : terms) {
        if (term.find_first_of(" \n") != std::string::npos) {
            scratch.clear();
            appendSearchText(scratch, body, from, real);
            return containsAll(scratch, terms);
        }
    }
    for (const std::string& term : terms) {
        // An empty term is held by any text, as in containsAll, and fieldHolds can't take one.
        if (term.empty()) continue;
        if (!fieldHolds(body, term, scratch) && !fieldHolds(from, term, scratch) && !fieldHolds(real, term, scratch)) {
            return false;
        }
    }
    return true;
}

void FileIndex::messageInto(std::uint32_t entry, Msg& m) const {
    const std::string_view in = record(entry);
    std::size_t at = 0;
    for (const MsgTextField* field : textFields) field->set(m, std::string(takeView(in, at)));
    const std::size_t flags = takeSize(in, at);
    std::size_t bit = 1;
    for (const MsgFlagField& field : msgFlagFields) {
        field.set(m, (flags & bit) != 0);
        bit <<= 1;
    }
    m.TS = times[entry];
    ReactionMap reactions;
    // Both loops also stop at the end of the record, so a count larger than what is left ends
    // early.
    for (std::size_t n = takeSize(in, at); n > 0 && at < in.size(); --n) {
        std::string reaction = takeText(in, at);
        // Made before its senders are read, so a reaction with none is kept.
        std::vector<std::string>& who = reactions[std::move(reaction)];
        for (std::size_t k = takeSize(in, at); k > 0 && at < in.size(); --k) who.push_back(takeText(in, at));
    }
    m.setReactions(std::move(reactions));
}

std::size_t FileIndex::bytes() const {
    std::size_t n = sizeof(FileIndex) + stringBytes(records) + times.capacity() * sizeof(Time) +
                    (positions.capacity() + recordStarts.capacity()) * sizeof(std::uint32_t) +
                    groupStarts.capacity() * sizeof(std::uint64_t) + archiveIDs.heapBytes() +
                    postings.bucket_count() * sizeof(void*) + postingsBytes;
    if (last) n += approxBytes(*last);
    return n;
}

std::optional<FileIndex> SearchIndex::build(const CachedFile& file, const FileStamp& stamp) {
    if (!file.conv.meta) return std::nullopt;
    FileIndex f;
    f.stamp = stamp;
    f.meta = *file.conv.meta;
    std::vector<std::uint64_t> archiveKeys;
    // Messages that get no entry, such as deleted ones, count here too: an append is compared with
    // them as well.
    for (const Msg& m : file.conv.msgs) {
        if (m.TS > f.latest) f.latest = m.TS;
        if (!m.ID.empty()) archiveKeys.push_back(archiveKey(m));
    }
    f.archiveIDs.assign(std::move(archiveKeys));
    f.count = static_cast<std::uint32_t>(file.size());
    if (f.count > 0) f.last = file.at(f.count - 1);
    std::string text;
    std::vector<std::uint32_t> scratch;
    for (std::uint32_t i = 0; i < f.count; ++i) {
        const Msg& m = file.at(i);
        // Of four messages with the second deleted, the entries 0, 1 and 2 stand at positions 0, 2
        // and 3.
        if (searchable(m)) addEntry(f, m, i, text, scratch);
    }
    // Where a sequence occurs in many entries, a bit per entry takes less room than the gaps.
    const std::size_t entries = f.times.size();
    for (auto& [trigram, p] : f.postings) {
        f.postingsBytes -= p.heapBytes();
        // A gap takes at least one byte. With 800 entries the bits take 104 bytes, so a list of
        // 101 entries is turned into bits and one of 100 stays as gaps.
        if (std::size_t(p.count) * 8 > entries) {
            p.makeDense(entries);
        } else {
            p.data.shrink_to_fit();
        }
        f.postingsBytes += p.heapBytes();
    }
    f.records.shrink_to_fit();
    f.times.shrink_to_fit();
    f.positions.shrink_to_fit();
    f.recordStarts.shrink_to_fit();
    f.groupStarts.shrink_to_fit();
    return f;
}

FileIndex* SearchIndex::find(const std::string& name) {
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : &it->second;
}

FileIndex& SearchIndex::put(const std::string& name, FileIndex index) {
    // emplace would keep an index already under this name, and the old one's bytes must leave
    // total_ first.
    drop(name);
    auto [it, added] = files_.emplace(name, std::move(index));
    total_ += stringBytes(it->first) + it->second.bytes();
    return it->second;
}

void SearchIndex::drop(const std::string& name) {
    auto it = files_.find(name);
    if (it == files_.end()) return;
    // Charged off before erase destroys the name and index; min keeps the unsigned total_ from
    // wrapping below zero.
    total_ -= std::min(total_, stringBytes(it->first) + it->second.bytes());
    files_.erase(it);
}

void SearchIndex::retain(const std::vector<std::string>& names) {
    for (auto it = files_.begin(); it != files_.end();) {
        if (std::binary_search(names.begin(), names.end(), it->first)) {
            ++it;
        } else {
            total_ -= std::min(total_, stringBytes(it->first) + it->second.bytes());
            it = files_.erase(it);
        }
    }
}

const std::pair<const std::string, FileIndex>* SearchIndex::oldest() const {
    const std::pair<const std::string, FileIndex>* found = nullptr;
    for (const auto& entry : files_) {
        if (entry.second.pinned) continue;
        if (found == nullptr || entry.second.used < found->second.used) found = &entry;
    }
    return found;
}

void SearchIndex::unpinAll() {
    for (auto& [name, f] : files_) f.pinned = false;
}

void SearchIndex::appended(const std::string& name, const FileStamp& before, const FileStamp& after,
                           std::string_view json) {
    auto it = files_.find(name);
    if (it == files_.end()) return;
    FileIndex& f = it->second;
    auto record = decodeRecord(json);
    // The index can only be extended when it described the file just before this append. A meta
    // record, a patch or a record that can't be decoded drops it instead.
    if (f.stamp != before || !record || record->t == "meta" || (record->t == "patch" && record->patch)) {
        drop(name);
        return;
    }
    // Set even for a record that adds no message, or the next append would find the stamps unequal
    // and drop the index.
    f.stamp = after;
    if (record->t != "msg" || !record->msg) return;  // the reader passes it by as well
    const Msg& m = *record->msg;
    // The reader orders by time, keeping the file's order among equal times.
    if (m.TS < f.latest) {
        // An earlier message would land in the middle and shift the positions after it. With
        // latest at 20, a time of 20 goes to the end and 19 drops the index.
        drop(name);
        return;
    }
    // Taken before archiveIDs, last and the lists grow, so that the whole difference reaches
    // total_ at the end.
    const std::size_t bytesBefore = f.bytes();
    f.latest = m.TS;
    if (!m.ID.empty()) {
        if (!f.archiveIDs.insert(archiveKey(m))) {
            drop(name);  // a repeat (or a hash alike): merged into an earlier copy
            return;
        }
    } else if (f.last && repeatsLast(*f.last, m)) {
        // Only latest and the stamp have changed by now, so total_ still holds.
        return;  // the reader drops it
    }
    // Advances for unsearchable messages too, keeping positions in step with the reader's result.
    const std::uint32_t position = f.count++;
    f.last = m;
    if (searchable(m)) {
        std::string text;
        std::vector<std::uint32_t> scratch;
        addEntry(f, m, position, text, scratch);
    }
    total_ = total_ - std::min(total_, bytesBefore) + f.bytes();
}

// No two matches compare equal, since a position belongs to one entry of its file, so the cut in
// newest() doesn't depend on the order in which matches arrive.
bool SearchIndex::newer(const Found& a, const Found& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    if (a.file != b.file) return a.file < b.file;
    return a.position > b.position;
}

namespace {

// One list of entries walked from the largest down.
class Walk {
public:
    // Starts from last, because gaps can only be undone from the largest entry down. at_ counts
    // bytes for gaps and 8-byte words for bits. The Postings must stay unchanged while walked.
    explicit Walk(const Postings& p) : p_(&p), at_(p.dense ? p.data.size() / 8 : p.data.size()), entry_(p.last) {
        done_ = p.count == 0;
    }

    // The next entry, largest first (the driver of a cursor).
    bool next(std::uint32_t& out) {
        if (p_->dense) {
            while (word_ == 0) {
                if (at_ == 0) return false;
                word_ = wordAt(p_->data, --at_);
            }
            // The highest set bit is the largest entry left; bit 5 of word 2 is entry 133.
            // Clearing it lets the next call find the one below.
            const int high = 63 - std::countl_zero(word_);
            word_ &= ~(std::uint64_t(1) << high);
            out = static_cast<std::uint32_t>(at_ * 64 + static_cast<std::size_t>(high));
            return true;
        }
        if (done_) return false;
        out = entry_;
        back();
        return true;
    }

    // Whether the list holds `entry`, asked for ever smaller entries.
    bool has(std::uint32_t entry) {
        // Bits are looked up directly. In gaps the walk only goes down: in 3, 10, 11, asking for
        // 10 passes 11, asking for 5 then passes 10 and stops at 3.
        if (p_->dense) return p_->has(entry);
        while (!done_ && entry_ > entry) back();
        return !done_ && entry_ == entry;
    }

    std::uint32_t count() const { return p_->count; }

private:
    // To the entry before the current one.
    void back() {
        std::size_t start = 0;
        // From entry 11 in the gaps 3, 7, 1: minus 1 is 10, minus 7 is 3. The first number is the
        // entry itself, so reaching offset 0 ends the walk instead of subtracting.
        const std::uint32_t gap = sizeEndingAt(p_->data, at_, start);
        at_ = start;
        if (at_ == 0) {
            done_ = true;  // that was the first
        } else {
            entry_ -= gap;
        }
    }

    const Postings* p_;
    std::size_t at_;  // the gaps: the end of the current entry's; the bits: words not walked yet
    std::uint32_t entry_;
    std::uint64_t word_ = 0;  // the bits of the current word not walked yet
    bool done_ = false;
};

// The matching entries of one file from the newest back. It walks the entries of the
// sequence found in the fewest of them (all entries when no term is three bytes long), tries
// the other sequences, then the terms themselves.
class Cursor {
public:
    Cursor(const FileIndex& index, std::uint32_t file, std::vector<Walk> walks)
        : index_(&index), file_(file), walks_(std::move(walks)) {
        at_ = index_->times.size();
    }

    // Entries come in falling order and were added in time order, so matches come newest first
    // and, at equal times, by latest position, just as newer() ranks them.
    bool next(const std::vector<std::string>& terms, SearchIndex::Found& out, std::string& text) {
        for (;;) {
            std::uint32_t e = 0;
            if (walks_.empty()) {
                if (at_ == 0) return false;
                e = static_cast<std::uint32_t>(--at_);
            } else if (!walks_.front().next(e)) {
                return false;
            }
            if (matches(e, terms, text)) {
                out = {index_->times[e], file_, e, index_->positions[e]};
                return true;
            }
        }
    }

private:
    bool matches(std::uint32_t e, const std::vector<std::string>& terms, std::string& text) {
        // The front walk supplied e, so the check starts at 1. A refusal leaves the later lists
        // behind; they catch up at a smaller entry.
        for (std::size_t k = 1; k < walks_.size(); ++k) {
            if (!walks_[k].has(e)) return false;
        }
        return index_->holdsAll(e, terms, text);
    }

    const FileIndex* index_;
    std::uint32_t file_;
    std::vector<Walk> walks_;
    std::size_t at_ = 0;  // entries not walked yet, when there are no lists
};

}  // namespace

std::vector<SearchIndex::Found> SearchIndex::newest(const std::vector<const FileIndex*>& files,
                                                    const std::vector<std::string>& terms, std::size_t limit,
                                                    WorkerPool* pool) {
    std::vector<Found> found;
    // limit - 1 below would wrap.
    if (limit == 0) return found;
    std::vector<std::uint32_t> wanted;
    for (const std::string& term : terms) {
        // "coffee" asks for cof, off, ffe and fee. Terms under three bytes ask for none and are
        // left to holdsAll.
        for (std::size_t i = 0; i + 3 <= term.size(); ++i) wanted.push_back(trigramAt(term, i));
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    std::vector<Cursor> cursors;
    cursors.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileIndex* f = files[i];
        if (f == nullptr || f->times.empty()) continue;
        std::vector<Walk> walks;
        for (std::uint32_t t : wanted) {
            auto it = f->postings.find(t);
            if (it == f->postings.end()) break;
            walks.emplace_back(it->second);
        }
        // The break above leaves fewer walks than sequences. With no sequences wanted both are 0
        // and the file stays in.
        if (walks.size() < wanted.size()) continue;  // a sequence the file doesn't hold
        std::sort(walks.begin(), walks.end(), [](const Walk& a, const Walk& b) { return a.count() < b.count(); });
        cursors.emplace_back(*f, static_cast<std::uint32_t>(i), std::move(walks));
    }

    // Each file takes its next matches, newest first, on the pool: at first about twice its
    // share of `limit`, then twice as many each round, until every file still going has come
    // down to a time no newer than the limit-th newest match found so far.
    struct Run {
        std::vector<Found> found;
        std::string text;
        bool done = false;
    };
    std::vector<Run> runs(cursors.size());
    std::vector<std::size_t> going(cursors.size());
    std::iota(going.begin(), going.end(), std::size_t(0));
    // A limit of 100 over 4 files gives 50, and the step is at least 16; max with 1 avoids
    // dividing by zero when no file is left.
    std::size_t step = std::max<std::size_t>(16, 2 * limit / std::max<std::size_t>(1, cursors.size()));
    while (!going.empty()) {
        parallelFor(pool, going.size(), [&](std::size_t k) {
            // going holds no index twice and runs isn't resized, so the parallel calls write to
            // separate runs and cursors.
            Run& run = runs[going[k]];
            Found f;
            for (std::size_t n = 0; n < step; ++n) {
                if (!cursors[going[k]].next(terms, f, run.text)) {
                    run.done = true;
                    break;
                }
                run.found.push_back(f);
            }
        });
        // Gathered anew from the runs, finished ones too; each run keeps its matches in order,
        // which nth_element would spoil.
        found.clear();
        for (const Run& run : runs) found.insert(found.end(), run.found.begin(), run.found.end());
        std::optional<Found> cut;
        if (found.size() >= limit) {
            // Puts the limit-th newest in its place without sorting the rest. With fewer matches
            // than limit there is no cut and each unfinished file goes on.
            std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(limit - 1), found.end(), newer);
            cut = found[limit - 1];
        }
        // A file's later matches rank below its last one, so it can stop once that isn't newer
        // than the cut. A run not done has just added at least 16, so back() exists.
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

}  // namespace velkin
