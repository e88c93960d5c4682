#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace Common {

// A mutex for short critical sections: a contended lock spins briefly before it
// sleeps, so a holder that is about to release costs no trip through the
// kernel.
class AdaptiveMutex {
public:
    void lock() {
        for (int spin = 0; spin < 64; ++spin) {
            if (mutex.try_lock()) {
                return;
            }
            if (spin >= 32) {
                std::this_thread::yield();
            }
        }
        mutex.lock();
    }
    bool try_lock() {
        return mutex.try_lock();
    }
    void unlock() {
        mutex.unlock();
    }

private:
    std::mutex mutex;
};

} // namespace Common
