#pragma once

#include <atomic>

namespace Common {

// A pointer that one thread stores while other threads read it. Every access is atomic (a store
// releases what the storing thread built before it, a read acquires it), while reads keep the
// syntax of a plain pointer.
template <typename T>
class PublishedPtr {
public:
    PublishedPtr() = default;
    PublishedPtr(const PublishedPtr&) = delete;
    PublishedPtr& operator=(const PublishedPtr&) = delete;

    PublishedPtr& operator=(T* value) noexcept {
        ptr.store(value, std::memory_order_release);
        return *this;
    }
    T* get() const noexcept {
        return ptr.load(std::memory_order_acquire);
    }
    operator T*() const noexcept {
        return get();
    }
    T* operator->() const noexcept {
        return get();
    }

private:
    std::atomic<T*> ptr{nullptr};
};

} // namespace Common
