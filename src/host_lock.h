#pragma once
#include <atomic>
#include <cstdint>

// Reader-writer lock in one 32-bit futex word: bit 31 a writer holds it, bit 30 somebody sleeps on
// the word, bits 0-29 the number of readers.
struct HostLock {
    std::atomic<uint32_t> state{0};
};

void host_lock_shared(HostLock* lock);
void host_unlock_shared(HostLock* lock);
void host_lock(HostLock* lock);
void host_unlock(HostLock* lock);
