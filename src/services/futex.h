// Sleeping on 32-bit words: the futex calls the services share, and HostCond, the change counter
// that the kernel objects' waiters sleep on.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

struct HostCond {
    std::atomic<std::uint32_t> seq{0};
    std::atomic<std::uint32_t> sleepers{0};
};

// Private futex wait. Returns false only when the absolute CLOCK_MONOTONIC deadline (null: none)
// passed; any other return (a wake-up, a changed word, a signal) answers true and the caller
// checks its condition again.
bool futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                const timespec* deadline);
void futex_wake(std::atomic<std::uint32_t>* word, int count);

// Absolute CLOCK_MONOTONIC time `microseconds` from now.
timespec monotonic_deadline_after_us(std::uint64_t microseconds);
