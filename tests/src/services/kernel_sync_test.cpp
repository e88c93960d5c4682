/*
 * Checks event flags and semaphores through their plain function interface: argument checks, wait
 * modes, timeouts, deletion under waiters and the limit on handles. Objects are named by integer
 * handles from one table that lives as long as the process, so handles made by one test stay used
 * up for the next. Blocking cases start a waiter thread, give it time to fall asleep and then act
 * from the test thread. Values a waiter writes are read after it has been joined.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "services/kernel_sync.h"

namespace {

using namespace kernel_sync;
using Clock = std::chrono::steady_clock;

// These codes have the top bit set, so they are negative as std::int32_t; the casts give them the
// type the calls return.
constexpr std::int32_t kNoSuchObject = static_cast<std::int32_t>(0x80020003u);
constexpr std::int32_t kInvalid = static_cast<std::int32_t>(0x80020016u);
constexpr std::int32_t kNoHandle = static_cast<std::int32_t>(0x8002000Cu);
constexpr std::int32_t kTimedOut = static_cast<std::int32_t>(0x8002003Cu);

// If creation fails, the handle stays 0, which the calls refuse as unknown, so a test goes on to
// fail rather than touch another object.
std::uint64_t NewFlag(std::uint64_t pattern) {
    std::uint64_t handle = 0;
    EXPECT_EQ(event_create(&handle, "flag", 0, pattern, nullptr), 0);
    return handle;
}

// Starts with `initial` units available and never holds more than `maximum`.
std::int32_t NewSema(std::int32_t initial, std::int32_t maximum) {
    std::int32_t handle = 0;
    EXPECT_EQ(sema_create(&handle, "sema", 0, initial, maximum, nullptr), 0);
    return handle;
}

// Blocks until the thread that runs `wait` has been asleep for a while, so that the wake-up
// under test really comes from another thread.
void LetItSleep() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(KernelSync, CreationArguments) {
    std::uint64_t flag = 0;
    std::int32_t sema = 0;
    // Only its address matters: a non-null options pointer is refused whatever it points to.
    const int options = 0;
    EXPECT_EQ(event_create(nullptr, "f", 0, 0, nullptr), kInvalid);
    EXPECT_EQ(event_create(&flag, nullptr, 0, 0, nullptr), kInvalid);
    EXPECT_EQ(event_create(&flag, "f", 0, 0, &options), kInvalid);
    EXPECT_EQ(event_create(&flag, "f", 0x04, 0, nullptr), kInvalid);
    EXPECT_EQ(event_create(&flag, "f", 0x33, 0, nullptr), 0);
    // Handles start at 1, which leaves 0 free to mean no object.
    EXPECT_GE(flag, 1u);
    struct SemaCase {
        std::uint32_t attributes;
        std::int32_t initial;
        std::int32_t maximum;
        std::int32_t result;
    } cases[] = {
        {0, 0, 1, 0}, {2, 3, 3, 0},         {3, 0, 1, kInvalid},
        {0, -1, 1, kInvalid}, {0, 0, 0, kInvalid}, {0, 2, 1, kInvalid},
    };
    // The accepted range is 0 <= initial <= maximum with maximum at least 1, so 3 of 3 is fine
    // while 2 of 1 is not. Attributes 0 and 2 are accepted and 3 is refused.
    for (const SemaCase& c : cases) {
        SCOPED_TRACE(c.initial);
        EXPECT_EQ(sema_create(&sema, "s", c.attributes, c.initial, c.maximum, nullptr), c.result);
    }
    EXPECT_EQ(sema_create(&sema, nullptr, 0, 0, 1, nullptr), kInvalid);
    EXPECT_EQ(sema_create(&sema, "s", 0, 0, 1, &options), kInvalid);
}

TEST(KernelSync, HandlesOfTheWrongKindOrRangeAreUnknown) {
    const std::uint64_t flag = NewFlag(1);
    const std::int32_t sema = NewSema(1, 1);
    // Flags and semaphores draw their handles from the same numbers, so a live handle of the other
    // kind must be told apart by its kind, not just by its range.
    EXPECT_EQ(event_set(static_cast<std::uint64_t>(sema), 1), kNoSuchObject);
    EXPECT_EQ(sema_signal(static_cast<std::int32_t>(flag), 1), kNoSuchObject);
    EXPECT_EQ(event_set(0, 1), kNoSuchObject);
    // 1024 is the first number past the last possible handle, 1023.
    EXPECT_EQ(event_set(1024, 1), kNoSuchObject);
    EXPECT_EQ(sema_wait(-1, 1, nullptr), kNoSuchObject);
    EXPECT_EQ(event_wait(1u << 20, 1, kWaitAnd, nullptr, nullptr), kNoSuchObject);
    EXPECT_EQ(event_destroy(flag), 0);
    EXPECT_EQ(event_destroy(flag), kNoSuchObject);
    EXPECT_EQ(event_set(flag, 1), kNoSuchObject);
    EXPECT_EQ(sema_destroy(sema), 0);
    EXPECT_EQ(sema_wait(sema, 1, nullptr), kNoSuchObject);
}

TEST(KernelSync, WaitModes) {
    const std::uint64_t flag = NewFlag(0x1);
    // Bit 0x1 is already set, so a valid mode would succeed at once; the refusal shows that the
    // mode is checked whatever the pattern holds.
    for (std::uint32_t mode : {0x03u, 0x00u, 0x31u, 0x41u, 0x32u}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(event_wait(flag, 0x1, mode, nullptr, nullptr), kInvalid);
    }
    // An empty set of bits is refused instead of being treated as already satisfied or as a wait
    // without end.
    EXPECT_EQ(event_wait(flag, 0, kWaitOr, nullptr, nullptr), kInvalid);

    struct Case {
        std::uint64_t start;
        std::uint64_t waited;
        std::uint32_t mode;
        std::uint64_t after;
    } cases[] = {
        {0x7, 0x3, kWaitAnd, 0x7},
        {0x7, 0x3, kWaitAnd | kClearWaited, 0x4},
        {0x7, 0x3, kWaitAnd | kClearAll, 0x0},
        {0x5, 0x3, kWaitOr, 0x5},
        {0x5, 0x3, kWaitOr | kClearWaited, 0x4},
    };
    // Take the last row: 0x5 shares bit 0x1 with the waited 0x3, so the OR wait succeeds, and
    // clearing the waited bits leaves 0x5 & ~0x3 = 0x4. An AND wait on the same pattern would have
    // to wait for bit 0x2.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::uint64_t handle = NewFlag(c.start);
        std::uint64_t seen = 0;
        // With the condition already met, a timeout of zero must still count as success.
        std::uint32_t timeout = 0;
        ASSERT_EQ(event_wait(handle, c.waited, c.mode, &seen, &timeout), 0);
        // The caller sees the pattern as it was before any clearing.
        EXPECT_EQ(seen, c.start);
        // Whatever is left must satisfy an OR wait on all bits, or time out when nothing is.
        std::uint32_t none = 0;
        std::uint64_t rest = 0;
        const std::int32_t probe = event_wait(handle, ~0ull, kWaitOr, &rest, &none);
        EXPECT_EQ(probe, c.after != 0 ? 0 : kTimedOut);
        // When nothing is left the probe times out, and the pattern it may have written is left
        // out of the comparison.
        EXPECT_EQ(c.after != 0 ? rest : 0, c.after);
    }
}

TEST(KernelSync, AndWaitSleepsUntilAnotherThreadSetsTheMissingBit) {
    const std::uint64_t flag = NewFlag(0x1);
    std::atomic<bool> woke{false};
    std::uint64_t seen = 0;
    std::thread waiter([&] {
        EXPECT_EQ(event_wait(flag, 0x3, kWaitAnd | kClearWaited, &seen, nullptr), 0);
        woke = true;
    });
    LetItSleep();
    EXPECT_FALSE(woke);
    EXPECT_EQ(event_set(flag, 0x4), 0); // a change, but not the one waited for
    LetItSleep();
    EXPECT_FALSE(woke);
    // The pattern is now 0x1 | 0x4 | 0x2 = 0x7, and the waiter reports all of it, including bit
    // 0x4 that it did not ask for.
    EXPECT_EQ(event_set(flag, 0x2), 0);
    waiter.join();
    EXPECT_EQ(seen, 0x7u);
}

TEST(KernelSync, TimeoutsRoundUpToMillisecondsAndReportWhatIsLeft) {
    const std::uint64_t flag = NewFlag(0);
    std::uint32_t timeout = 500;
    const auto start = Clock::now();
    EXPECT_EQ(event_wait(flag, 0x1, kWaitOr, nullptr, &timeout), kTimedOut);
    // 500 microseconds become a full millisecond; the bound of 900 is well past the time asked for
    // while leaving a little slack.
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(900));
    EXPECT_EQ(timeout, 0u);

    const std::int32_t sema = NewSema(0, 4);
    // A timeout of zero only polls: with no unit available the call returns at once as timed out.
    timeout = 0;
    EXPECT_EQ(sema_wait(sema, 1, &timeout), kTimedOut);

    // Satisfied while waiting: the time left comes back.
    timeout = 2000000;
    std::thread signaller([&] {
        LetItSleep();
        EXPECT_EQ(sema_signal(sema, 2), 0);
    });
    EXPECT_EQ(sema_wait(sema, 2, &timeout), 0);
    signaller.join();
    // The signaller sleeps about 20,000 of the 2,000,000 microseconds, so the remainder must show
    // at least 10,000 gone and still be over half.
    EXPECT_LT(timeout, 2000000u - 10000u);
    EXPECT_GT(timeout, 1000000u);
}

TEST(KernelSync, SemaphoreCountsAndLimits) {
    const std::int32_t sema = NewSema(1, 3);
    EXPECT_EQ(sema_signal(sema, 3), kInvalid); // 1 + 3 passes the maximum
    EXPECT_EQ(sema_signal(sema, 0), kInvalid);
    EXPECT_EQ(sema_signal(sema, -1), kInvalid);
    EXPECT_EQ(sema_wait(sema, 0, nullptr), kInvalid);
    // More than the maximum of 3 can never be available, so the request is refused instead of
    // blocking forever.
    EXPECT_EQ(sema_wait(sema, 4, nullptr), kInvalid);
    std::uint32_t none = 0;
    EXPECT_EQ(sema_wait(sema, 2, &none), kTimedOut); // the refused signal changed nothing
    // The timed-out wait for 2 took nothing either: 1 + 2 = 3 units are there, the next wait takes
    // all 3, and the last finds none.
    EXPECT_EQ(sema_signal(sema, 2), 0);
    none = 0;
    EXPECT_EQ(sema_wait(sema, 3, &none), 0);
    none = 0;
    EXPECT_EQ(sema_wait(sema, 1, &none), kTimedOut);
}

TEST(KernelSync, DeletingWakesEveryWaiter) {
    const std::int32_t sema = NewSema(0, 1);
    const std::uint64_t flag = NewFlag(0);
    std::vector<std::thread> waiters;
    std::atomic<int> unknown{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // The result is the same whether the thread was asleep when the object went or only
            // arrived afterwards, since a destroyed handle is unknown.
            if (sema_wait(sema, 1, nullptr) == kNoSuchObject) {
                ++unknown;
            }
        });
        waiters.emplace_back([&] {
            std::uint32_t timeout = 5000000;
            if (event_wait(flag, 1, kWaitAnd, nullptr, &timeout) == kNoSuchObject) {
                ++unknown;
            }
        });
    }
    LetItSleep();
    EXPECT_EQ(sema_destroy(sema), 0);
    EXPECT_EQ(event_destroy(flag), 0);
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    // Three threads waited on each object, so all six must have been told that it is gone.
    EXPECT_EQ(unknown, 6);
}

TEST(KernelSyncDeathTest, HandlesRunOutAfter1023AndAreNeverReused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh table
    EXPECT_EXIT(
        {
            int created = 0;
            std::uint64_t handle = 0;
            std::uint64_t last = 0;
            while (event_create(&handle, "f", 0, 0, nullptr) == 0) {
                // Each flag is destroyed right after it is made, yet creation stops after 1023, so
                // destroying does not give a number back. The semaphore is then refused too,
                // because both kinds use up the same table.
                ++created;
                last = handle;
                event_destroy(handle);
            }
            std::int32_t sema = 0;
            const bool full = sema_create(&sema, "s", 0, 0, 1, nullptr) == kNoHandle &&
                              event_create(&handle, "f", 0, 0, nullptr) == kNoHandle;
            std::exit(created == 1023 && last == 1023 && full ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(KernelSyncStress, SemaphoreHandsOutEveryUnitExactlyOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    // The maximum equals all 4 * 2000 = 8000 signals, so producers may run far ahead of the
    // consumers without a signal being refused.
    const std::int32_t items = NewSema(0, kThreads * kRounds);
    const std::uint64_t done = NewFlag(0);
    std::atomic<int> consumed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // A failed ASSERT inside a lambda returns from that thread's function only; the
                // other threads carry on.
                ASSERT_EQ(sema_signal(items, 1), 0);
            }
        });
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_EQ(sema_wait(items, 1, nullptr), 0);
                ++consumed;
            }
            // Consumer t sets bit t once it has taken its share, so the main thread waits for (1
            // << 4) - 1 = 0xF, all four consumers.
            ASSERT_EQ(event_set(done, 1ull << t), 0);
        });
    }
    std::uint64_t seen = 0;
    std::uint32_t timeout = 20000000;
    EXPECT_EQ(event_wait(done, (1ull << kThreads) - 1, kWaitAnd, &seen, &timeout), 0);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(consumed, kThreads * kRounds);
    std::uint32_t none = 0;
    // Every consumer takes a fixed number of units, so a unit handed out twice would not change
    // the total but would leave one over for this poll to find.
    EXPECT_EQ(sema_wait(items, 1, &none), kTimedOut);
}

} // namespace
