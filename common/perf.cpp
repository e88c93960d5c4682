/*
 * Keeps event counters per thread and sums them on request. A thread's first count goes through
 * AddUnowned, which tries to claim a private block so that later counts stay on the inline path in
 * Add; Total reads the claimed blocks.
 */
#include <algorithm>

#include "common/perf.h"

namespace Common::Perf {

CounterRegistry& Registry() {
    // Zero-initialised static storage: no constructor runs, so counting works during static
    // initialisation too.
    static CounterRegistry registry;
    return registry;
}

void AddUnowned(Counter counter, u64 value) {
    CounterRegistry& registry = Registry();
    LocalCounterState& state = local_counters;
    if (!state.claimed) {
        state.claimed = true;
        const u64 number = registry.num_threads.fetch_add(1, std::memory_order_relaxed);
        // Numbers 0 to 254 get private blocks; threads numbered from 255 on share block 255.
        if (number < MaxCounterThreads - 1) {
            state.owned = &registry.threads[number];
            // With owned set, Add takes its direct path and does not come back here.
            Add(counter, value);
            return;
        }
        registry.overflow.store(true, std::memory_order_relaxed);
    }
    registry.threads[MaxCounterThreads - 1].values[static_cast<u32>(counter)].fetch_add(
        value, std::memory_order_relaxed);
}

u64 Total(Counter counter) {
    CounterRegistry& registry = Registry();
    // num_threads keeps rising past the array size, so after 300 threads the sum still covers just
    // 256 blocks.
    const u64 claimed =
        std::min<u64>(registry.num_threads.load(std::memory_order_relaxed), MaxCounterThreads);
    u64 sum = 0;
    for (u64 i = 0; i < claimed; ++i) {
        sum += registry.threads[i].values[static_cast<u32>(counter)].load(std::memory_order_relaxed);
    }
    return sum;
}

std::atomic<u64>& GuestFrameCounter() {
    static std::atomic<u64> frames{0};
    return frames;
}

std::atomic<u32>& GpuThreadCpu() {
    static std::atomic<u32> cpu{0xFFFFFFFF};
    return cpu;
}

} // namespace Common::Perf
