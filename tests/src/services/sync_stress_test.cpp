// Many threads on one object of each kind at once; run under ThreadSanitizer as well, where a
// missing ordering in the lock words shows up as a data race on the data they guard.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "services/sync.h"

namespace {

using namespace sync_service;

constexpr int kThreads = 4;

// Four producers and four consumers pass 12000 numbers through an eight-slot ring. The three
// handles start null, so the threads also race to create the mutex and condition variables on
// first use. Producers lock through the orb_ calls and consumers through the plain ones, which
// puts both families to work on one object.
TEST(SyncStress, BoundedQueueOnMutexAndConditionVariables) {
    constexpr int kItems = 3000;
    constexpr int kCapacity = 8;
    Handle mutex = nullptr;
    Handle not_empty = nullptr;
    Handle not_full = nullptr;
    int queue[kCapacity] = {};
    int head = 0;
    int count = 0;
    long long sum = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i) {
                ASSERT_EQ(orb_mutex_lock(&mutex), 0);
                // The loop is needed: a timed wait can return with the ring still full, and one
                // broadcast can wake several producers for a single freed slot.
                while (count == kCapacity) {
                    // Timed waits too, so that both wait paths run under contention.
                    const std::int32_t result = (i & 1) != 0
                                                    ? orb_cond_wait(&not_full, &mutex)
                                                    : orb_cond_timedwait(&not_full, &mutex, 200);
                    ASSERT_TRUE(result == 0 || result == static_cast<std::int32_t>(0x8002003Cu));
                }
                // With head 6 and count 3 the write lands in slot (6 + 3) % 8 = 1.
                queue[(head + count) % kCapacity] = t * kItems + i;
                ++count;
                ASSERT_EQ(orb_cond_signal(&not_empty), 0);
                ASSERT_EQ(orb_mutex_unlock(&mutex), 0);
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kItems; ++i) {
                ASSERT_EQ(mutex_lock(&mutex), 0);
                while (count == 0) {
                    ASSERT_EQ(orb_cond_wait(&not_empty, &mutex), 0);
                }
                sum += queue[head];
                head = (head + 1) % kCapacity;
                --count;
                ASSERT_EQ(orb_cond_broadcast(&not_full), 0);
                ASSERT_EQ(mutex_unlock(&mutex), 0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const long long n = static_cast<long long>(kThreads) * kItems;
    // Producer t sends t * 3000 up to t * 3000 + 2999, so together they send 0 to 11999 once each,
    // and the sum is 12000 * 11999 / 2 = 71994000.
    EXPECT_EQ(sum, n * (n - 1) / 2);
    EXPECT_EQ(count, 0);
}

TEST(SyncStress, ReadWriteLockKeepsPairsConsistent) {
    constexpr int kRounds = 3000;
    Handle rwlock = nullptr;
    long first = 0;
    long second = 0;
    // Atomic because several readers can hold the lock, and count, at the same time.
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_EQ(rw_write(&rwlock), 0);
                ++first;
                ++second;
                ASSERT_EQ(rw_unlock(&rwlock), 0);
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                const bool tried = (i & 3) == 0;
                const std::int32_t result = tried ? rw_try_read(&rwlock) : rw_read(&rwlock);
                // A refused try holds nothing, so this round must skip the unlock below.
                if (result != 0) {
                    ASSERT_EQ(result, static_cast<std::int32_t>(0x80020010u));
                    continue;
                }
                if (first != second) {
                    ++torn;
                }
                ASSERT_EQ(rw_unlock(&rwlock), 0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(torn, 0);
    // Four writers add 3000 each, so a lost increment leaves less than 12000.
    EXPECT_EQ(first, long{kThreads} * kRounds);
    EXPECT_EQ(rw_destroy(&rwlock), 0);
}

} // namespace
