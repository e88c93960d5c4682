#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>

namespace Common {

// A ring of Capacity entries (a power of two) for one producer and one consumer, with free-running
// indices: full when write - read equals Capacity, empty when they are equal. A producer waits
// while it is full, the consumer while it is empty (or until its stop token is triggered).
template <typename T, std::size_t Capacity>
class SPSCQueue {
    static_assert((Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");

public:
    bool TryPush(T value) {
        const std::size_t write = m_write_index.load(std::memory_order_relaxed);
        if (write - m_read_index.load(std::memory_order_acquire) == Capacity) {
            return false;
        }
        Store(write, std::move(value));
        return true;
    }

    void PushWait(T value) {
        const std::size_t write = m_write_index.load(std::memory_order_relaxed);
        {
            std::unique_lock lock(producer_cv_mutex);
            producer_cv.wait(lock, [&] {
                return write - m_read_index.load(std::memory_order_acquire) < Capacity;
            });
        }
        Store(write, std::move(value));
    }

    std::optional<T> TryPop() {
        const std::size_t read = m_read_index.load(std::memory_order_relaxed);
        if (read == m_write_index.load(std::memory_order_acquire)) {
            return std::nullopt;
        }
        return Take(read);
    }

    // Nothing when the stop token was triggered before an entry arrived.
    std::optional<T> PopWait(std::stop_token stop) {
        const std::size_t read = m_read_index.load(std::memory_order_relaxed);
        {
            std::unique_lock lock(consumer_cv_mutex);
            if (!consumer_cv.wait(lock, stop, [&] {
                    return read != m_write_index.load(std::memory_order_acquire);
                })) {
                return std::nullopt;
            }
        }
        return Take(read);
    }

private:
    void Store(std::size_t write, T value) {
        m_data[write & (Capacity - 1)] = std::move(value);
        m_write_index.store(write + 1, std::memory_order_release);
        std::scoped_lock lock(consumer_cv_mutex);
        consumer_cv.notify_one();
    }

    T Take(std::size_t read) {
        T value = std::move(m_data[read & (Capacity - 1)]);
        m_data[read & (Capacity - 1)] = T{};
        m_read_index.store(read + 1, std::memory_order_release);
        std::scoped_lock lock(producer_cv_mutex);
        producer_cv.notify_one();
        return value;
    }

    alignas(128) std::atomic<std::size_t> m_read_index{0};
    alignas(128) std::atomic<std::size_t> m_write_index{0};
    std::array<T, Capacity> m_data{};
    std::condition_variable producer_cv;
    std::mutex producer_cv_mutex;
    std::condition_variable_any consumer_cv;
    std::mutex consumer_cv_mutex;
};

// The same ring for several producers: pushes are serialised by one mutex.
template <typename T, std::size_t Capacity>
class MPSCQueue {
public:
    void PushWait(T value) {
        std::scoped_lock lock(write_mutex);
        spsc_queue.PushWait(std::move(value));
    }
    bool TryPush(T value) {
        std::scoped_lock lock(write_mutex);
        return spsc_queue.TryPush(std::move(value));
    }
    std::optional<T> PopWait(std::stop_token stop) { return spsc_queue.PopWait(stop); }
    std::optional<T> TryPop() { return spsc_queue.TryPop(); }

private:
    SPSCQueue<T, Capacity> spsc_queue;
    std::mutex write_mutex;
};

} // namespace Common
