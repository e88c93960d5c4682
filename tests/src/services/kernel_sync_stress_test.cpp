// Event flags and semaphores handing plain data between threads; run under ThreadSanitizer as
// well, where a missing ordering between a signal and the waiter it wakes shows up as a race.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "services/kernel_sync.h"

namespace {

using namespace kernel_sync;

// A ring of slots guarded only by two counting semaphores (free slots, filled slots) and a third
// used as a lock between the producers.
TEST(KernelSyncStress, SemaphoreRing) {
    constexpr int kProducers = 3;
    constexpr int kItems = 2000;
    constexpr int kSlots = 4;
    std::int32_t free_slots = 0;
    std::int32_t filled = 0;
    std::int32_t producer_lock = 0;
    ASSERT_EQ(sema_create(&free_slots, "free", 0, kSlots, kSlots, nullptr), 0);
    ASSERT_EQ(sema_create(&filled, "filled", 0, 0, kSlots, nullptr), 0);
    ASSERT_EQ(sema_create(&producer_lock, "lock", 0, 1, 1, nullptr), 0);
    long long ring[kSlots] = {};
    int tail = 0;
    long long sum = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) {
                ASSERT_EQ(sema_wait(free_slots, 1, nullptr), 0);
                ASSERT_EQ(sema_wait(producer_lock, 1, nullptr), 0);
                ring[tail] = static_cast<long long>(p) * kItems + i;
                tail = (tail + 1) % kSlots;
                ASSERT_EQ(sema_signal(producer_lock, 1), 0);
                ASSERT_EQ(sema_signal(filled, 1), 0);
            }
        });
    }
    threads.emplace_back([&] {
        int head = 0;
        for (int i = 0; i < kProducers * kItems; ++i) {
            // Short timeouts keep the timed-out path under contention too.
            for (;;) {
                std::uint32_t timeout = 50;
                const std::int32_t result = sema_wait(filled, 1, (i & 1) != 0 ? &timeout : nullptr);
                if (result == 0) {
                    break;
                }
                ASSERT_EQ(result, static_cast<std::int32_t>(0x8002003Cu));
                EXPECT_EQ(timeout, 0u);
            }
            sum += ring[head];
            head = (head + 1) % kSlots;
            ASSERT_EQ(sema_signal(free_slots, 1), 0);
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    const long long n = static_cast<long long>(kProducers) * kItems;
    EXPECT_EQ(sum, n * (n - 1) / 2);
    EXPECT_EQ(sema_destroy(free_slots), 0);
    EXPECT_EQ(sema_destroy(filled), 0);
    EXPECT_EQ(sema_destroy(producer_lock), 0);
}

// Ping-pong over one event flag: each side waits for its own bit, clearing it, then writes the
// shared value and sets the other side's bit.
TEST(KernelSyncStress, EventFlagPingPong) {
    constexpr int kRounds = 3000;
    std::uint64_t flag = 0;
    ASSERT_EQ(event_create(&flag, "pingpong", 0, 0x1, nullptr), 0);
    long long value = 0;
    auto side = [&](std::uint64_t mine, std::uint64_t other) {
        for (int i = 0; i < kRounds; ++i) {
            std::uint64_t seen = 0;
            ASSERT_EQ(event_wait(flag, mine, kWaitAnd | kClearWaited, &seen, nullptr), 0);
            ASSERT_NE(seen & mine, 0u);
            ++value;
            ASSERT_EQ(event_set(flag, other), 0);
        }
    };
    std::thread ping(side, 0x1, 0x2);
    std::thread pong(side, 0x2, 0x1);
    ping.join();
    pong.join();
    EXPECT_EQ(value, 2LL * kRounds);
    EXPECT_EQ(event_destroy(flag), 0);
}

} // namespace
