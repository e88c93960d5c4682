#pragma once

#include <atomic>

#include <immintrin.h>

namespace Common {

// For critical sections of a few instructions only: waiters never sleep.
class SpinLock {
public:
    void lock() noexcept {
        while (lck.exchange(true, std::memory_order_acquire)) {
            _mm_pause();
        }
    }

    bool try_lock() noexcept {
        return !lck.exchange(true, std::memory_order_acquire);
    }

    void unlock() noexcept {
        lck.store(false, std::memory_order_release);
    }

private:
    std::atomic<bool> lck{false};
};

} // namespace Common
