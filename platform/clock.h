// Time as the engine sees it: wall time, a monotonic time for intervals, and waits that a
// stop_token cuts short. Tests use FakeClock, whose advance() wakes the waiters at once.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "platform/time.h"

namespace velkin {

class Clock {
public:
    using Monotonic = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    virtual Time now() const = 0;            // wall time in the local offset
    virtual Monotonic monotonic() const = 0;  // for intervals and deadlines

    // Waits on cv (with lock held by the caller, as for condition_variable_any) until pred()
    // is true, the deadline passes or stop is requested. Returns pred() at the end.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                           Monotonic deadline, std::stop_token stop, const std::function<bool()>& pred) = 0;

    template <class Pred>
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::chrono::nanoseconds timeout, std::stop_token stop, Pred pred) {
        return waitUntil(lock, cv, monotonic() + timeout, std::move(stop), std::function<bool()>(std::move(pred)));
    }

    // Sleeps for d; false when stop was requested first.
    bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop = {});
    bool sleepUntil(Monotonic deadline, std::stop_token stop = {});
};

// The real clocks of the system.
class SystemClock final : public Clock {
public:
    Time now() const override;
    Monotonic monotonic() const override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Monotonic deadline,
                   std::stop_token stop, const std::function<bool()>& pred) override;
};

// The process-wide system clock.
Clock& systemClock();

// A clock that moves only when told to. Waiters wake when advance() reaches their deadline,
// so a test of a 15 s loop runs in microseconds.
class FakeClock final : public Clock {
public:
    // Starts at 2026-03-01T10:20:30Z unless told otherwise.
    explicit FakeClock(Time start = Time::date(2026, 3, 1, 10, 20, 30));

    Time now() const override;
    Monotonic monotonic() const override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Monotonic deadline,
                   std::stop_token stop, const std::function<bool()>& pred) override;

    // Moves both clocks forward and wakes every waiter.
    void advance(std::chrono::nanoseconds d);
    // Sets the wall clock alone (the monotonic one never goes back).
    void setNow(Time t);

    // How many threads are waiting on this clock now.
    std::size_t waiters() const;
    // Blocks (for real, at most `limit`) until at least n threads wait; false on time-out.
    // Lets a test advance only once the code under test has gone to sleep.
    bool awaitWaiters(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct Waiter {
        std::mutex gate;  // guards gone; held while touching mutex and cv
        bool gone = false;
        std::mutex* mutex;
        std::condition_variable_any* cv;
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable waitersChanged_;
    Time wall_;
    Monotonic mono_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace velkin
