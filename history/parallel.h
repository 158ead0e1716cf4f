// Threads for the work one history operation spreads over the cores (reading and decoding
// files, searching them). They are started once and wait between operations, so a search of
// a few milliseconds does not pay for starting threads.
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velkin {

class WorkerPool {
public:
    // `threads` counts the caller: a pool of 1 runs everything on the calling thread.
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs fn(0) … fn(n-1) on the pool's threads and the caller, handing out one index at a
    // time, and returns when all are done. A call from inside fn runs on its thread alone.
    // fn must not throw.
    void run(std::size_t n, const std::function<void(std::size_t)>& fn);

private:
    void work(std::stop_token stop);

    std::mutex mu_;
    std::condition_variable_any wake_;
    std::condition_variable idle_;
    std::uint64_t generation_ = 0;
    const std::function<void(std::size_t)>* fn_ = nullptr;
    std::size_t n_ = 0;
    std::atomic<std::size_t> next_{0};
    std::size_t busy_ = 0;
    std::vector<std::jthread> threads_;
};

template <class Fn>
void parallelFor(WorkerPool* pool, std::size_t n, Fn&& fn) {
    if (pool == nullptr || n <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    const std::function<void(std::size_t)> f = std::ref(fn);
    pool->run(n, f);
}

}  // namespace velkin
