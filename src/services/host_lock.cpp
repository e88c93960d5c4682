/*
 * Implements a reader-writer lock in one 32-bit word, along with the futex calls it sleeps on.
 * Both lock functions run the same acquire loop, which tries a compare-and-swap, spins briefly,
 * then marks the word and sleeps. The unlock functions look at that mark and make the wake system
 * call only when somebody may be asleep.
 */
#include "services/host_lock.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t kWriter = 1u << 31;
constexpr std::uint32_t kSleeper = 1u << 30;
constexpr std::uint32_t kReaders = kSleeper - 1;
constexpr int kSpins = 100;

inline void cpu_pause() {
    __builtin_ia32_pause();
}

// Shared by both acquire paths: `blocked` tells whether the word keeps the caller out, `take`
// what the compare-and-swap installs.
template <typename Blocked, typename Take>
void acquire(HostLock* lock, Blocked blocked, Take take) {
    int spins = 0;
    for (;;) {
        std::uint32_t value = lock->state.load(std::memory_order_relaxed);
        if (!blocked(value)) {
            if (lock->state.compare_exchange_weak(value, take(value), std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        // The count is never reset, so a caller pauses at most 100 times in all and after that
        // sleeps whenever it is blocked.
        if (spins < kSpins) {
            ++spins;
            cpu_pause();
            continue;
        }
        // The mark must be in the word before sleeping, or the unlocker would see no reason to
        // wake anyone. If the word changed meanwhile, the loop starts over.
        if ((value & kSleeper) == 0 &&
            !lock->state.compare_exchange_weak(value, value | kSleeper,
                                               std::memory_order_relaxed)) {
            continue;
        }
        // The kernel sleeps only if the word still holds this value, so an unlock just before the
        // call is not missed.
        futex_wait(&lock->state, value | kSleeper, nullptr);
    }
}

} // namespace

bool futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                const timespec* deadline) {
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline.
    const long result = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word),
                                  FUTEX_WAIT_BITSET_PRIVATE, expected, deadline, nullptr,
                                  FUTEX_BITSET_MATCH_ANY);
    return !(result != 0 && errno == ETIMEDOUT);
}

void futex_wake(std::atomic<std::uint32_t>* word, int count) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, count,
              nullptr, nullptr, 0);
}

timespec monotonic_deadline_after_us(std::uint64_t microseconds) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nanoseconds = static_cast<std::uint64_t>(now.tv_nsec) +
                                      (microseconds % 1000000) * 1000;
    now.tv_sec += static_cast<time_t>(microseconds / 1000000 + nanoseconds / 1000000000);
    now.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return now;
}

void host_lock_read(HostLock* lock) {
    acquire(
        lock, [](std::uint32_t value) { return (value & kWriter) != 0; },
        [](std::uint32_t value) { return value + 1; });
}

void host_unlock_read(HostLock* lock) {
    const std::uint32_t before = lock->state.fetch_sub(1, std::memory_order_release);
    // Only the last reader out, with sleepers marked, has to wake. If another thread takes the
    // lock before the swap, the swap fails, the mark stays, and that holder's unlock does the
    // waking.
    if (before == (kSleeper | 1)) {
        std::uint32_t expected = kSleeper;
        if (lock->state.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
            futex_wake(&lock->state, INT_MAX);
        }
    }
}

void host_lock_write(HostLock* lock) {
    acquire(
        lock, [](std::uint32_t value) { return (value & (kWriter | kReaders)) != 0; },
        [](std::uint32_t value) { return value | kWriter; });
}

void host_unlock_write(HostLock* lock) {
    // Clears the writer bit and the mark together, then wakes everyone, as readers and writers
    // sleep on the same word; those still blocked set the mark again.
    if ((lock->state.exchange(0, std::memory_order_release) & kSleeper) != 0) {
        futex_wake(&lock->state, INT_MAX);
    }
}
