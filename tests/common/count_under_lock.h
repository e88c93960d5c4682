#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "common/types.h"

namespace KelTest {

// Several threads bump one plain counter, each increment under `lock`; any lost update shows
// the lock failed to exclude.
template <typename Lock>
u64 CountUnderLock(Lock& lock, int threads, int increments_per_thread) {
    u64 counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < increments_per_thread; ++i) {
                std::scoped_lock guard{lock};
                ++counter;
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    return counter;
}

} // namespace KelTest
