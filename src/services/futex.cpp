/*
 * Wraps the Linux futex system call for sleeping on and waking a 32-bit word within one process,
 * and computes the absolute deadlines that the wait expects.
 */
#include "services/futex.h"

#include <cerrno>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    // Whole seconds are split off first, so the sum stays below 2000000000 and carries at most one
    // second: 900000000 ns plus 1250000 us gives 1150000000, hence two more seconds and 150000000
    // ns.
    const std::uint64_t nanoseconds =
        static_cast<std::uint64_t>(now.tv_nsec) + (microseconds % 1000000) * 1000;
    now.tv_sec += static_cast<time_t>(microseconds / 1000000 + nanoseconds / 1000000000);
    now.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return now;
}
