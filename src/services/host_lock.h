// HostLock: the runtime's 32-bit futex reader-writer lock word, used by every service table, and
// HostCond, a change counter that threads sleep on.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

struct HostLock {
    // Bit 31: a writer holds the lock. Bit 30: somebody sleeps on the word. Bits 0-29: readers.
    std::atomic<std::uint32_t> state{0};
};

void host_lock_read(HostLock* lock);
void host_unlock_read(HostLock* lock);
void host_lock_write(HostLock* lock);
void host_unlock_write(HostLock* lock);

struct HostCond {
    std::atomic<std::uint32_t> seq{0};
    std::atomic<std::uint32_t> sleepers{0};
};

// Private futex operations on a 32-bit word. The wait returns false only when the absolute
// CLOCK_MONOTONIC deadline (null: none) passed; any other return (a wake-up, a changed word, a
// signal) answers true and the caller re-checks its condition.
bool futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                const timespec* deadline);
void futex_wake(std::atomic<std::uint32_t>* word, int count);

// Absolute CLOCK_MONOTONIC time `microseconds` from now.
timespec monotonic_deadline_after_us(std::uint64_t microseconds);
