// A set of 64-bit keys for files that grow at the end: the keys kept sorted, and those added
// since in a short list, merged in once they are many, so an append costs no sort of them all.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkin {

class SortedKeys {
public:
    // Replaces the set with these keys.
    void assign(std::vector<std::uint64_t> keys) {
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        keys.shrink_to_fit();
        sorted_ = std::move(keys);
        later_.clear();
    }
    bool contains(std::uint64_t key) const {
        return std::binary_search(sorted_.begin(), sorted_.end(), key) ||
               std::find(later_.begin(), later_.end(), key) != later_.end();
    }
    // Adds the key; false when it was there already.
    bool insert(std::uint64_t key) {
        if (contains(key)) return false;
        later_.push_back(key);
        if (later_.size() > std::max<std::size_t>(64, sorted_.size() / 16)) {
            std::sort(later_.begin(), later_.end());
            const auto middle = static_cast<std::ptrdiff_t>(sorted_.size());
            sorted_.insert(sorted_.end(), later_.begin(), later_.end());
            std::inplace_merge(sorted_.begin(), sorted_.begin() + middle, sorted_.end());
            later_.clear();
        }
        return true;
    }
    std::size_t heapBytes() const { return (sorted_.capacity() + later_.capacity()) * sizeof(std::uint64_t); }

private:
    std::vector<std::uint64_t> sorted_;
    std::vector<std::uint64_t> later_;
};

}  // namespace velkin
