/*
 * Stores a set of 64-bit keys as sorted, shortened fingerprints and tells whether a key may be in
 * it; two keys with the same fingerprint cannot be told apart. assign and insert feed encode,
 * which keeps the first fingerprint of each group whole and writes the others as gaps in a bit
 * stream. mayContain finds the one group that could hold a key and decodes just that. New keys
 * wait uncoded in later_ until insert merges them in. The stream can be read only with the rice_
 * and starts_ of the encode call that wrote it.
 */
#include "history/compact_keys.h"

#include <algorithm>
#include <bit>

namespace velkin {
namespace {

// Appends bits to a stream of words, each word filled from its low end.
class BitWriter {
public:
    // The word vector must be empty at the start, since the position counts from zero.
    explicit BitWriter(std::vector<std::uint64_t>& words) : words_(words) {}
    // The n low bits of value (n at most 64, value below 2^n).
    void put(std::uint64_t value, unsigned n) {
        if (n == 0) return;
        const unsigned offset = static_cast<unsigned>(position_ % 64);
        if (offset == 0) words_.push_back(0);
        words_.back() |= value << offset;
        // The bits that the shift above pushed out go into a new word: with offset 60 and n 10,
        // four bits land in the old word and six in the new. The offset cannot be 0 here, so the
        // shift stays below 64.
        if (offset + n > 64) words_.push_back(value >> (64 - offset));
        position_ += n;
    }
    // q in unary: q ones, then a zero.
    void unary(std::uint64_t q) {
        // Runs go out 63 ones at a time, so the last put, with its closing zero, never needs more
        // than 63 bits. For q = 70 that is 63 ones, then seven ones and a zero.
        for (; q >= 63; q -= 63) put((std::uint64_t(1) << 63) - 1, 63);
        put((std::uint64_t(1) << q) - 1, static_cast<unsigned>(q) + 1);
    }
    std::size_t position() const { return position_; }

private:
    std::vector<std::uint64_t>& words_;
    std::size_t position_ = 0;
};

// Reads back what BitWriter wrote, from any bit position. It checks no bounds: callers must ask
// for exactly the fields that were written, in the same order.
class BitReader {
public:
    BitReader(const std::vector<std::uint64_t>& words, std::size_t position) : words_(words), position_(position) {}
    std::uint64_t get(unsigned n) {
        if (n == 0) return 0;
        const std::size_t word = position_ / 64;
        const unsigned offset = static_cast<unsigned>(position_ % 64);
        std::uint64_t value = words_[word] >> offset;
        if (offset + n > 64) value |= words_[word + 1] << (64 - offset);
        position_ += n;
        // A shift by 64 is undefined, so a full word skips the mask.
        return n == 64 ? value : value & ((std::uint64_t(1) << n) - 1);
    }
    std::uint64_t unary() {
        std::uint64_t q = 0;
        for (;;) {
            const unsigned offset = static_cast<unsigned>(position_ % 64);
            const unsigned ones = static_cast<unsigned>(std::countr_one(words_[position_ / 64] >> offset));
            // The right shift fills the top with zeros, so a count that reaches the end of the
            // word has not met the closing zero yet, and the run goes on in the next word.
            if (ones < 64 - offset) {
                position_ += ones + 1;
                return q + ones;
            }
            q += ones;
            position_ += ones;
        }
    }

private:
    const std::vector<std::uint64_t>& words_;
    std::size_t position_;
};

}  // namespace

// Never made for fewer than a few hundred keys: a small file that grows keeps its fingerprints
// longer before they are outgrown, and a few hundred cost little.
constexpr std::size_t fewestMadeFor = 256;

unsigned CompactKeys::widthFor(std::size_t keys) {
    const std::size_t made = std::max(keys, fewestMadeFor);
    // bit_width(made - 1) is the base-2 logarithm rounded up: 256 keys give 8, 257 give 9. The
    // extra bits on top make chance matches rarer.
    return std::min(64u, static_cast<unsigned>(std::bit_width(made - 1)) + fingerprintBits);
}

void CompactKeys::assign(const std::vector<std::uint64_t>& keys) {
    madeFor_ = std::max(keys.size(), fewestMadeFor);
    // Counts the keys as given, repeats included, while count_ holds the distinct fingerprints.
    given_ = keys.size();
    bits_ = widthFor(keys.size());
    std::vector<std::uint64_t> fingerprints;
    fingerprints.reserve(keys.size());
    for (const std::uint64_t key : keys) fingerprints.push_back(fingerprint(key));
    std::sort(fingerprints.begin(), fingerprints.end());
    // encode needs strictly rising values: equal neighbours would make its gap wrap around.
    fingerprints.erase(std::unique(fingerprints.begin(), fingerprints.end()), fingerprints.end());
    later_.clear();
    later_.shrink_to_fit();
    encode(fingerprints);
}

// Replaces the coded form; the input must be sorted and free of repeats.
void CompactKeys::encode(const std::vector<std::uint64_t>& sorted) {
    count_ = sorted.size();
    stream_.clear();
    firsts_.clear();
    starts_.clear();
    // Returning here also keeps the division by count_ below from meeting zero.
    if (count_ == 0) {
        stream_.shrink_to_fit();
        firsts_.shrink_to_fit();
        starts_.shrink_to_fit();
        return;
    }
    // The gaps between n fingerprints spread over 2^bits average 2^bits / n: their low bits are
    // written as they are, the rest (mostly 0 or 1) in unary.
    const std::uint64_t span = bits_ == 64 ? ~std::uint64_t(0) : std::uint64_t(1) << bits_;
    const std::uint64_t meanGap = span / count_;
    // Takes the logarithm rounded down: 1000 fingerprints of 20 bits have a mean gap of 1048, so
    // rice_ is 10.
    rice_ = meanGap <= 1 ? 0 : static_cast<unsigned>(std::bit_width(meanGap)) - 1;
    const std::size_t groups = (count_ + group - 1) / group;
    firsts_.reserve(groups);
    starts_.reserve(groups);
    stream_.reserve(count_ * (rice_ + 3) / 64 + 2);
    BitWriter out(stream_);
    for (std::size_t i = 0; i < count_; ++i) {
        // A group's first value stays out of the stream; starts_ records the bit where its gaps
        // begin, so a group can be read without those before it.
        if (i % group == 0) {
            firsts_.push_back(sorted[i]);
            starts_.push_back(static_cast<std::uint32_t>(out.position()));
            continue;
        }
        const std::uint64_t gap = sorted[i] - sorted[i - 1] - 1;  // fingerprints differ
        // With rice_ 3, the step from 100 to 121 is gap 20: 2 in unary, then 4 in three bits.
        // Reading gives 2 * 8 + 4 + 1 = 21 again.
        out.unary(gap >> rice_);
        out.put(rice_ == 0 ? 0 : gap & ((std::uint64_t(1) << rice_) - 1), rice_);
    }
    stream_.shrink_to_fit();
}

std::vector<std::uint64_t> CompactKeys::decode() const {
    std::vector<std::uint64_t> out;
    out.reserve(count_);
    for (std::size_t g = 0; g < firsts_.size(); ++g) {
        BitReader in(stream_, starts_[g]);
        std::uint64_t value = firsts_[g];
        out.push_back(value);
        // The last group may be short, so its end is cut to the count.
        const std::size_t end = std::min(count_, (g + 1) * group);
        for (std::size_t i = g * group + 1; i < end; ++i) {
            // Read in a statement of its own because the unary part comes first in the stream, and
            // operands within one expression have no fixed order.
            const std::uint64_t q = in.unary();
            value += ((q << rice_) | in.get(rice_)) + 1;
            out.push_back(value);
        }
    }
    return out;
}

void CompactKeys::insert(std::uint64_t key) {
    ++given_;
    later_.insert(std::upper_bound(later_.begin(), later_.end(), key), key);
    // Coding them in costs a pass over the set: done once they are a sixty-fourth of it, so
    // they stay small beside it.
    if (later_.size() <= std::max<std::size_t>(32, count_ / 64)) return;
    const std::vector<std::uint64_t> coded = decode();
    std::vector<std::uint64_t> all(coded.size() + later_.size());
    // Sorted keys have sorted fingerprints.
    std::vector<std::uint64_t> added;
    added.reserve(later_.size());
    for (const std::uint64_t k : later_) added.push_back(fingerprint(k));
    std::merge(coded.begin(), coded.end(), added.begin(), added.end(), all.begin());
    // A new key may share its fingerprint with a coded one or with another new key; one copy is
    // enough.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    later_.clear();
    later_.shrink_to_fit();
    encode(all);
}

bool CompactKeys::mayContain(std::uint64_t key) const {
    // Waiting keys are compared whole, so a match here is exact.
    if (std::binary_search(later_.begin(), later_.end(), key)) return true;
    if (count_ == 0) return false;
    const std::uint64_t wanted = fingerprint(key);
    const auto after = std::upper_bound(firsts_.begin(), firsts_.end(), wanted);
    if (after == firsts_.begin()) return false;
    // The group is the last one whose first value is not above the wanted one: with firsts 10, 50
    // and 90, a wanted 60 falls in the group that starts at 50.
    const std::size_t g = static_cast<std::size_t>(after - firsts_.begin()) - 1;
    std::uint64_t value = firsts_[g];
    if (value == wanted) return true;
    BitReader in(stream_, starts_[g]);
    const std::size_t end = std::min(count_, (g + 1) * group);
    // Values only rise, so the search ends once one reaches or passes the wanted fingerprint.
    for (std::size_t i = g * group + 1; i < end && value < wanted; ++i) {
        const std::uint64_t q = in.unary();
        value += ((q << rice_) | in.get(rice_)) + 1;
    }
    return value == wanted;
}

// Counts capacity rather than size, as that is what the vectors really hold; this is why the code
// above shrinks them after clearing.
std::size_t CompactKeys::heapBytes() const {
    return stream_.capacity() * sizeof(std::uint64_t) + firsts_.capacity() * sizeof(std::uint64_t) +
           starts_.capacity() * sizeof(std::uint32_t) + later_.capacity() * sizeof(std::uint64_t);
}

}  // namespace velkin
