// A set of 64-bit keys kept small: only a short fingerprint of each (its top bits), sorted, the
// gaps between them Golomb-Rice coded, about fingerprintBits + 3 bits a key. It answers
// "maybe" for a key it holds and for about one other key in 2^fingerprintBits, so whoever asks
// confirms a "maybe" by other means. Keys added later wait in a short sorted list of whole keys
// and are coded in with the others once they are many.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkin {

class CompactKeys {
public:
    // One key in 2^fingerprintBits that was never added is taken for one that was (more, up to
    // twice as many, as the set grows past what it was made for: see outgrown).
    static constexpr unsigned fingerprintBits = 12;

    // The width of the fingerprints of a set made for this many keys: at least 2^fingerprintBits
    // times as many values as keys.
    static unsigned widthFor(std::size_t keys);

    // Replaces the set with these keys, its fingerprints as wide as widthFor them.
    void assign(const std::vector<std::uint64_t>& keys);
    // Adds the key.
    void insert(std::uint64_t key);
    // True for every key added, and for a few others.
    bool mayContain(std::uint64_t key) const;
    // The set was given over twice the keys its fingerprints were made for, so it answers
    // "maybe" too often: it is better made again from the keys themselves.
    bool outgrown() const { return given_ > 2 * madeFor_; }
    std::size_t heapBytes() const;

private:
    std::uint64_t fingerprint(std::uint64_t key) const { return bits_ == 0 ? 0 : key >> (64 - bits_); }
    void encode(const std::vector<std::uint64_t>& sortedFingerprints);
    std::vector<std::uint64_t> decode() const;

    static constexpr std::size_t group = 128;  // fingerprints coded after each one kept whole
    unsigned bits_ = fingerprintBits;  // the width of a fingerprint
    unsigned rice_ = fingerprintBits;  // the low bits of a gap, written as they are
    std::size_t madeFor_ = 1;
    std::size_t given_ = 0;                 // keys given, repeats counted
    std::size_t count_ = 0;                 // fingerprints coded
    std::vector<std::uint64_t> stream_;     // the coded gaps, bit by bit from each word's low end
    std::vector<std::uint64_t> firsts_;     // the first fingerprint of each group, kept whole
    std::vector<std::uint32_t> starts_;     // where the gaps after it begin in stream_, in bits
    std::vector<std::uint64_t> later_;      // keys added since, whole and sorted
};

}  // namespace velkin
