// The runtime lock under the kernel objects, in the one interleaving a stress run rarely meets.
#include <atomic>
#include <chrono>
#include <thread>
#include <gtest/gtest.h>
#include "host_lock.h"

namespace {

// A locker that stops spinning at about the moment the holder lets go must still get the lock:
// once the holder has left, no unlock is coming to wake a locker that went to sleep.
TEST(HostLockHandOff, LockerThatStopsSpinningAsTheHolderLeavesStillGetsIn) {
    constexpr int kTrials = 3000;
    HostLock lock;
    std::atomic<int> started{0};
    std::atomic<int> done{0};
    std::thread other([&] {
        for (int trial = 1; trial <= kTrials; ++trial) {
            while (started.load() < trial) {
                std::this_thread::yield();
            }
            host_lock(&lock);
            host_unlock(&lock);
            done.store(trial);
        }
    });
    int stranded = -1;
    // A time budget as well keeps the test short on a busy machine.
    const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int trial = 1; trial <= kTrials && std::chrono::steady_clock::now() < budget_end; ++trial) {
        host_lock(&lock);
        started.store(trial);
        // Hold for a varying stretch so the release sweeps across the end of the other's spinning.
        for (int i = 0, n = trial % 300 * 4; i < n; ++i) {
            __builtin_ia32_pause();
        }
        host_unlock(&lock);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (done.load() < trial && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        if (done.load() < trial) {
            stranded = trial;
            // Another lock and unlock wakes the stranded locker so the thread can finish.
            host_lock(&lock);
            host_unlock(&lock);
            while (done.load() < trial) {
            }
        }
    }
    // Lets the other thread run out its remaining rounds uncontended.
    started.store(kTrials);
    other.join();
    EXPECT_EQ(stranded, -1);
}

} // namespace
