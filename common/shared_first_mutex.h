#pragma once

#include <condition_variable>
#include <mutex>

namespace Common {

// Reader-preferring shared mutex: a waiting writer does not hold back new readers, so a steady
// stream of readers can delay a writer indefinitely.
class SharedFirstMutex {
public:
    void lock() {
        std::unique_lock lock{mtx};
        cv.wait(lock, [this] { return !writer_active && readers == 0; });
        writer_active = true;
    }

    void unlock() {
        {
            std::lock_guard lock{mtx};
            writer_active = false;
        }
        cv.notify_all();
    }

    void lock_shared() {
        std::unique_lock lock{mtx};
        cv.wait(lock, [this] { return !writer_active; });
        ++readers;
    }

    void unlock_shared() {
        bool last = false;
        {
            std::lock_guard lock{mtx};
            last = --readers == 0;
        }
        if (last) {
            cv.notify_all();
        }
    }

private:
    std::mutex mtx;
    std::condition_variable cv;
    int readers = 0;
    bool writer_active = false;
};

} // namespace Common
