/*
 * Runs sleepers and waiters on their own threads against a FakeClock that the test moves by hand,
 * with a short check of the real clock at the end. Each test first waits until its threads are
 * registered with the clock and only then advances, stops or notifies them. Joining a thread comes
 * before its result is taken as final.
 */
#include "platform/clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace velkin {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, AdvanceWakesSleepersOnlyAtTheirDeadline) {
    FakeClock clock;
    std::atomic<int> state{0};  // 0 sleeping, 1 woke normally, 2 stopped
    std::jthread sleeper([&](std::stop_token stop) { state = clock.sleepFor(15s, stop) ? 1 : 2; });
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(14s);
    EXPECT_EQ(clock.waiters(), 1u);  // woke, saw it was early, went back to sleep
    EXPECT_EQ(state, 0);
    // 14 s + 1 s meets the 15 s deadline exactly, and reaching it is enough to wake.
    clock.advance(1s);
    sleeper.join();
    EXPECT_EQ(state, 1);
    EXPECT_EQ(clock.waiters(), 0u);
}

TEST(FakeClock, StopTokenEndsTheSleep) {
    FakeClock clock;
    std::atomic<int> state{0};
    std::jthread sleeper([&](std::stop_token stop) { state = clock.sleepFor(1h, stop) ? 1 : 2; });
    ASSERT_TRUE(clock.awaitWaiters(1));
    // The clock never moves in this test, so only the stop request can end the hour.
    sleeper.request_stop();
    sleeper.join();
    EXPECT_EQ(state, 2);
}

TEST(FakeClock, WaitForReturnsWhenTheConditionHoldsOrTimesOut) {
    FakeClock clock;
    std::mutex mutex;
    std::condition_variable_any cv;
    bool reply = false;
    std::atomic<int> outcome{-1};
    std::jthread waiter([&](std::stop_token stop) {
        std::unique_lock lock(mutex);
        outcome = clock.waitFor(lock, cv, 8s, stop, [&] { return reply; }) ? 1 : 0;
    });
    ASSERT_TRUE(clock.awaitWaiters(1));
    {
        // The waiter's condition reads reply under this mutex, so the change is made under it too.
        std::lock_guard lock(mutex);
        reply = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_EQ(outcome, 1);

    reply = false;
    std::jthread timeout([&](std::stop_token stop) {
        std::unique_lock lock(mutex);
        outcome = clock.waitFor(lock, cv, 8s, stop, [&] { return reply; }) ? 1 : 0;
    });
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(8s);
    timeout.join();
    EXPECT_EQ(outcome, 0);
}

TEST(FakeClock, ManySleepersAndWallTime) {
    FakeClock clock(Time::date(2026, 1, 1, 0, 0, 0));
    Clock::Monotonic start = clock.monotonic();
    std::atomic<int> woke{0};
    {
        std::vector<std::jthread> sleepers;
        for (int i = 1; i <= 5; ++i) {
            sleepers.emplace_back([&, i] {
                if (clock.sleepFor(std::chrono::seconds(i))) ++woke;
            });
        }
        // Each deadline is counted from the clock's time when the sleep begins. A sleeper of 5 s
        // that began after the first advance would be due at 6 s, which the five steps never
        // reach, and its join would hang.
        ASSERT_TRUE(clock.awaitWaiters(5));
        for (int i = 0; i < 5; ++i) clock.advance(1s);
    }
    // The sleepers were joined as the vector left its scope, so the count is final.
    EXPECT_EQ(woke, 5);
    EXPECT_EQ(clock.monotonic() - start, 5s);
    EXPECT_EQ(clock.now().rfc3339(), "2026-01-01T00:00:05Z");
    clock.setNow(Time::date(2030, 1, 1, 0, 0, 0));
    EXPECT_EQ(clock.now().rfc3339(), "2030-01-01T00:00:00Z");
    EXPECT_EQ(clock.monotonic() - start, 5s);
    EXPECT_FALSE(clock.awaitWaiters(1, 1ms));
}

TEST(SystemClock, SleepsAndStops) {
    Clock& clock = systemClock();
    auto before = clock.monotonic();
    EXPECT_TRUE(clock.sleepFor(2ms));
    EXPECT_GE(clock.monotonic() - before, 2ms);
    std::stop_source source;
    source.request_stop();
    EXPECT_FALSE(clock.sleepFor(1h, source.get_token()));  // returns at once
    Time now = clock.now();
    EXPECT_EQ(now.offset(), localOffsetAt(now.unixSeconds()));
}

}  // namespace
}  // namespace velkin
