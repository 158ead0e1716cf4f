// Runs fn(0) … fn(n-1) on up to `threads` threads (the caller's among them) and returns when
// all are done. Work is handed out one index at a time, so uneven items balance.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace velkin {

inline unsigned defaultWorkers() { return std::max(1u, std::thread::hardware_concurrency()); }

template <class Fn>
void parallelFor(std::size_t n, unsigned threads, Fn&& fn) {
    if (n == 0) return;
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
    };
    const std::size_t helpers = std::min<std::size_t>(std::max(1u, threads), n) - 1;
    std::vector<std::jthread> pool;
    pool.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) pool.emplace_back(run);
    run();
}

}  // namespace velkin
