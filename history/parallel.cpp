/*
 * Spreads one job's indices over waiting threads and the caller. A job is published under the
 * mutex as a function, a count and a new generation number; threads then draw indices from one
 * shared atomic counter, and the caller returns only once no thread is still inside the job. The
 * function is held by pointer only, so that last wait is what keeps it valid.
 */
#include "history/parallel.h"

namespace velkin {
namespace {
thread_local bool insideJob = false;
}

WorkerPool::WorkerPool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) threads_.emplace_back([this](std::stop_token stop) { work(stop); });
}

WorkerPool::~WorkerPool() {
    for (auto& t : threads_) t.request_stop();
    wake_.notify_all();
    threads_.clear();
}

void WorkerPool::work(std::stop_token stop) {
    insideJob = true;
    std::uint64_t seen = 0;
    std::unique_lock lock(mu_);
    while (true) {
        wake_.wait(lock, stop, [&] { return generation_ != seen; });
        if (stop.stop_requested()) return;
        seen = generation_;
        // A thread that wakes after its job has ended finds no function and waits again.
        if (fn_ == nullptr) continue;
        const auto* fn = fn_;
        const std::size_t n = n_;
        ++busy_;
        lock.unlock();
        for (std::size_t i = next_.fetch_add(1); i < n; i = next_.fetch_add(1)) (*fn)(i);
        lock.lock();
        if (--busy_ == 0) idle_.notify_all();
    }
}

void WorkerPool::run(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (insideJob || threads_.empty()) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    {
        std::lock_guard lock(mu_);
        fn_ = &fn;
        n_ = n;
        next_ = 0;
        ++generation_;
    }
    wake_.notify_all();
    insideJob = true;
    for (std::size_t i = next_.fetch_add(1); i < n; i = next_.fetch_add(1)) fn(i);
    insideJob = false;
    std::unique_lock lock(mu_);
    fn_ = nullptr;  // no thread starts on this job any more
    idle_.wait(lock, [&] { return busy_ == 0; });
}

}  // namespace velkin
