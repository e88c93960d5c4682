/*
 * Implements a reader-writer lock on one atomic word, with the kernel's futex call for long waits.
 * Lockers try to change the word by compare-and-exchange and go through wait_busy while it is held
 * against them. Whoever releases the word with the sleeper bit set clears it and wakes all
 * sleepers, which then compete again.
 */
#include "host_lock.h"

#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr uint32_t WRITER = 1u << 31;
constexpr uint32_t SLEEPER = 1u << 30;
constexpr uint32_t READERS = SLEEPER - 1;
constexpr int SPINS = 100;

void futex_wait(HostLock* lock, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&lock->state), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

void futex_wake_all(HostLock* lock) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&lock->state), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

void pause_cpu() {
    __builtin_ia32_pause();
}

// Spins a while on a busy word, then marks it as slept on and waits for it to change. `busy` holds
// the bits that keep this caller out; a word that was released meanwhile is retried, never slept
// on, since no unlock would come to wake the caller.
void wait_busy(HostLock* lock, int* spins, uint32_t busy) {
    if (++*spins <= SPINS) {
        pause_cpu();
        return;
    }
    uint32_t value = lock->state.load(std::memory_order_relaxed);
    if ((value & busy) == 0) {
        return;
    }
    if ((value & SLEEPER) == 0 &&
        !lock->state.compare_exchange_weak(value, value | SLEEPER, std::memory_order_relaxed)) {
        return;
    }
    // The kernel sleeps only if the word still has this value, so a release just before the call
    // makes it return at once.
    futex_wait(lock, value | SLEEPER);
}

} // namespace

void host_lock_shared(HostLock* lock) {
    int spins = 0;
    for (;;) {
        uint32_t value = lock->state.load(std::memory_order_relaxed);
        // The sleeper bit is not tested, so new readers get in even while a writer sleeps.
        if ((value & WRITER) == 0) {
            if (lock->state.compare_exchange_weak(value, value + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        wait_busy(lock, &spins, WRITER);
    }
}

void host_unlock_shared(HostLock* lock) {
    const uint32_t before = lock->state.fetch_sub(1, std::memory_order_release);
    // The last reader sees 0x40000001 when somebody sleeps. If the exchange below fails, another
    // thread has taken the lock with the bit still set, and its release does the waking.
    if (before == (SLEEPER | 1)) {
        uint32_t expected = SLEEPER;
        if (lock->state.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
            futex_wake_all(lock);
        }
    }
}

void host_lock(HostLock* lock) {
    int spins = 0;
    for (;;) {
        uint32_t value = lock->state.load(std::memory_order_relaxed);
        if ((value & (WRITER | READERS)) == 0) {
            // Keeps the sleeper bit, so that host_unlock knows to wake the others.
            if (lock->state.compare_exchange_weak(value, value | WRITER, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        wait_busy(lock, &spins, WRITER | READERS);
    }
}

void host_unlock(HostLock* lock) {
    // Storing 0 loses no readers, since none can enter while the writer bit is set.
    if (lock->state.exchange(0, std::memory_order_release) & SLEEPER) {
        futex_wake_all(lock);
    }
}
