#include "platform/clock.h"

#include <algorithm>

namespace velkin {

bool Clock::sleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
    return sleepUntil(monotonic() + d, std::move(stop));
}

bool Clock::sleepUntil(Monotonic deadline, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    waitUntil(lock, cv, deadline, stop, [] { return false; });
    return !stop.stop_requested();
}

Time SystemClock::now() const { return Time::now(); }

Clock::Monotonic SystemClock::monotonic() const { return std::chrono::steady_clock::now(); }

bool SystemClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            Monotonic deadline, std::stop_token stop, const std::function<bool()>& pred) {
    return cv.wait_until(lock, stop, deadline, pred);
}

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

FakeClock::FakeClock(Time start) : wall_(start), mono_(std::chrono::hours(24 * 365)) {}

Time FakeClock::now() const {
    std::lock_guard guard(mutex_);
    return wall_;
}

Clock::Monotonic FakeClock::monotonic() const {
    std::lock_guard guard(mutex_);
    return mono_;
}

bool FakeClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          Monotonic deadline, std::stop_token stop, const std::function<bool()>& pred) {
    auto waiter = std::make_shared<Waiter>();
    waiter->mutex = lock.mutex();
    waiter->cv = &cv;
    {
        std::lock_guard guard(mutex_);
        waiters_.push_back(waiter);
    }
    waitersChanged_.notify_all();

    // Lock order: the caller's mutex, then the clock's; advance() never holds both.
    cv.wait(lock, stop, [&] { return pred() || monotonic() >= deadline; });

    // Leave the list without the caller's lock, so that advance() (which takes a waiter's gate
    // and then its mutex) cannot deadlock with us.
    lock.unlock();
    {
        std::lock_guard gate(waiter->gate);
        waiter->gone = true;
    }
    {
        std::lock_guard guard(mutex_);
        std::erase(waiters_, waiter);
    }
    waitersChanged_.notify_all();
    lock.lock();
    return pred();
}

void FakeClock::advance(std::chrono::nanoseconds d) {
    std::vector<std::shared_ptr<Waiter>> toWake;
    {
        std::lock_guard guard(mutex_);
        wall_ = wall_.add(d);
        mono_ += std::chrono::duration_cast<Monotonic::duration>(d);
        toWake = waiters_;
    }
    for (const auto& waiter : toWake) {
        std::lock_guard gate(waiter->gate);
        if (waiter->gone) continue;
        // Taking the waiter's mutex once makes sure it is inside cv.wait (not between its
        // check and its sleep), so the notification cannot be lost.
        { std::lock_guard sync(*waiter->mutex); }
        waiter->cv->notify_all();
    }
}

void FakeClock::setNow(Time t) {
    std::lock_guard guard(mutex_);
    wall_ = t;
}

std::size_t FakeClock::waiters() const {
    std::lock_guard guard(mutex_);
    return waiters_.size();
}

bool FakeClock::awaitWaiters(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return waitersChanged_.wait_for(lock, limit, [&] { return waiters_.size() >= n; });
}

}  // namespace velkin
