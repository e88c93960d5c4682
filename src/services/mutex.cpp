/*
 * Implements the game's mutexes and mutex attributes on top of a futex word, with errno results,
 * and wraps each call again to answer kernel error codes. The game's slot holds a pointer to a
 * host object, which every call looks up and checks before use; a mutex slot holding 0 or 1 gets
 * its object on first use. Locking makes one attempt, then spins, then sleeps; unlocking drops one
 * level of depth and opens the word at the last one. The owner and depth fields are written only
 * by the thread that holds the word.
 */
#include <climits>
#include <new>

#include "services/futex.h"
#include "services/kernel_errors.h"
#include "services/sync_registry.h"

namespace sync_service {
namespace {

using namespace kernel_error;

constexpr int kSpins = 100;

// Null for an empty slot, an unrecognised pointer or a destroyed attribute. Unlike a mutex slot,
// an attribute slot is never filled on first use.
Attr* find_attr(Handle* slot) {
    if (slot == nullptr) {
        return nullptr;
    }
    auto* attr = static_cast<Attr*>(
        known(reinterpret_cast<void*>(load_slot(slot)), kAttrKind));
    return attr != nullptr && attr->active.load(std::memory_order_acquire) != 0 ? attr : nullptr;
}

Mutex* new_mutex(std::int32_t type) {
    auto* mutex = new (std::nothrow) Mutex;
    if (mutex != nullptr) {
        mutex->type = type;
    }
    return mutex;
}

std::int32_t acquire(Handle* slot, bool try_only) {
    Mutex* mutex = find_mutex(slot);
    if (mutex == nullptr) {
        return EINVAL_;
    }
    const std::uint32_t self = current_tid();
    // Relaxed order is enough: only this thread stores its own id here, so a match cannot be
    // stale.
    if (mutex->owner.load(std::memory_order_relaxed) == self) {
        switch (mutex->type) {
        case kRecursive:
            // Needs no atomic, since the calling thread already holds the mutex.
            ++mutex->depth;
            return 0;
        case kErrorCheck:
        case kAdaptive:
            return try_only ? EBUSY_ : EDEADLK_;
        default:
            if (try_only) {
                return EBUSY_;
            }
            break; // a normal mutex waits on itself like any other locker
        }
    }
    // The word is 0 when free, 1 when held, and 2 when held with possible sleepers.
    std::uint32_t expected = 0;
    if (mutex->word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        mutex->owner.store(self, std::memory_order_relaxed);
        mutex->depth = 1;
        return 0;
    }
    if (try_only) {
        return EBUSY_;
    }
    mutex_take(mutex);
    return 0;
}

} // namespace

Mutex* find_mutex(Handle* slot) {
    if (slot == nullptr) {
        return nullptr;
    }
    std::uintptr_t value = load_slot(slot);
    // 0 and 1 stand for mutexes that were never initialised by a call: 1 yields an adaptive mutex,
    // 0 an error-checking one.
    if (value == 0 || value == 1) {
        std::lock_guard lock(registry());
        // Read again under the registry lock, because another thread may have filled the slot
        // meanwhile. Without this, two threads could each create a mutex and both believe they
        // hold the lock.
        value = load_slot(slot);
        if (value == 0 || value == 1) {
            Mutex* mutex = new_mutex(value == 1 ? kAdaptive : kErrorCheck);
            if (mutex == nullptr) {
                return nullptr;
            }
            registry_publish(slot, mutex);
            value = reinterpret_cast<std::uintptr_t>(mutex);
        }
    }
    auto* mutex = static_cast<Mutex*>(known(reinterpret_cast<void*>(value), kMutexKind));
    return mutex != nullptr && mutex->active.load(std::memory_order_acquire) != 0 ? mutex
                                                                                 : nullptr;
}

// Returns only once the mutex is held. The waiter count makes mutex_destroy() answer EBUSY_ while
// a thread is in here.
void mutex_take(Mutex* mutex) {
    mutex->waiters.fetch_add(1, std::memory_order_relaxed);
    bool taken = false;
    for (int spin = 0; spin < kSpins && !taken; ++spin) {
        // Reset on every round, because a failed exchange overwrites it with the current word.
        std::uint32_t expected = 0;
        taken = mutex->word.compare_exchange_weak(expected, 1, std::memory_order_acquire);
        if (!taken) {
            __builtin_ia32_pause();
        }
    }
    // Writing 2 announces a sleeper. If the old value was 0 the lock is now ours, with the word
    // left at 2: others may still be asleep, so our own release has to wake one.
    while (!taken && mutex->word.exchange(2, std::memory_order_acquire) != 0) {
        // Sleeps only while the word is still 2, so a release that falls between the exchange and
        // this call is not missed.
        futex_wait(&mutex->word, 2, nullptr);
    }
    mutex->waiters.fetch_sub(1, std::memory_order_relaxed);
    mutex->owner.store(current_tid(), std::memory_order_relaxed);
    mutex->depth = 1;
}

void mutex_release(Mutex* mutex) {
    // Cleared while the word is still held; done afterwards, it could wipe out what the next
    // holder has written.
    mutex->owner.store(0, std::memory_order_relaxed);
    mutex->depth = 0;
    // An old value of 1 means nobody went to sleep, and the wake is skipped.
    if (mutex->word.exchange(0, std::memory_order_release) == 2) {
        futex_wake(&mutex->word, 1);
    }
}

std::int32_t attr_init(Handle* slot) {
    if (slot == nullptr) {
        return EINVAL_;
    }
    auto* attr = new (std::nothrow) Attr;
    if (attr == nullptr) {
        return ENOMEM_;
    }
    std::lock_guard lock(registry());
    registry_publish(slot, attr);
    return 0;
}

// Affects only mutexes initialised later, since mutex_init() copies the type.
std::int32_t attr_type(Handle* slot, std::int32_t type) {
    Attr* attr = find_attr(slot);
    if (attr == nullptr || type < kErrorCheck || type > kAdaptive) {
        return EINVAL_;
    }
    attr->type = type;
    return 0;
}

std::int32_t attr_protocol(Handle* slot, std::int32_t protocol) {
    Attr* attr = find_attr(slot);
    if (attr == nullptr || protocol < 0 || protocol > 2) {
        return EINVAL_;
    }
    attr->protocol = protocol;
    return 0;
}

std::int32_t attr_destroy(Handle* slot) {
    Attr* attr = find_attr(slot);
    if (attr == nullptr) {
        return EINVAL_;
    }
    // The object is marked but not deleted, so a call that already holds the pointer does not
    // touch freed memory.
    attr->active.store(0, std::memory_order_release);
    store_slot(slot, 0);
    return 0;
}

std::int32_t mutex_init(Handle* slot, Handle* attr_slot) {
    if (slot == nullptr) {
        return EINVAL_;
    }
    // No attribute slot means an error-checking mutex; a slot without a live attribute is an
    // error, not a default.
    std::int32_t type = kErrorCheck;
    if (attr_slot != nullptr) {
        const Attr* attr = find_attr(attr_slot);
        if (attr == nullptr) {
            return EINVAL_;
        }
        type = attr->type;
    }
    Mutex* mutex = new_mutex(type);
    if (mutex == nullptr) {
        return ENOMEM_;
    }
    std::lock_guard lock(registry());
    registry_publish(slot, mutex);
    return 0;
}

std::int32_t mutex_lock(Handle* slot) {
    return acquire(slot, false);
}

std::int32_t mutex_try(Handle* slot) {
    return acquire(slot, true);
}

std::int32_t mutex_unlock(Handle* slot) {
    Mutex* mutex = find_mutex(slot);
    if (mutex == nullptr) {
        return EINVAL_;
    }
    if (mutex->owner.load(std::memory_order_relaxed) != current_tid()) {
        return EPERM_;
    }
    // A recursive mutex locked three times has depth 3: two unlocks only count down and the third
    // releases it.
    if (--mutex->depth == 0) {
        mutex_release(mutex);
    }
    return 0;
}

std::int32_t mutex_destroy(Handle* slot) {
    Mutex* mutex = find_mutex(slot);
    if (mutex == nullptr) {
        return EINVAL_;
    }
    // The word alone is not enough: it is briefly 0 between a release and the woken waiter taking
    // it, and the waiter count covers that gap.
    if (mutex->word.load(std::memory_order_acquire) != 0 ||
        mutex->waiters.load(std::memory_order_relaxed) != 0) {
        return EBUSY_;
    }
    mutex->active.store(0, std::memory_order_release);
    // 2 rather than 0, so that find_mutex() does not create a fresh mutex in a destroyed slot.
    store_slot(slot, 2);
    return 0;
}

// The orb_ calls differ only in their result: 0 stays 0, and EBUSY_ (16) becomes 0x80020010.
std::int32_t orb_attr_init(Handle* attr) {
    return from_errno(attr_init(attr));
}
std::int32_t orb_attr_type(Handle* attr, std::int32_t type) {
    return from_errno(attr_type(attr, type));
}
std::int32_t orb_attr_protocol(Handle* attr, std::int32_t protocol) {
    return from_errno(attr_protocol(attr, protocol));
}
std::int32_t orb_attr_destroy(Handle* attr) {
    return from_errno(attr_destroy(attr));
}
// The name is ignored.
std::int32_t orb_mutex_init(Handle* mutex, Handle* attr, const char*) {
    return from_errno(mutex_init(mutex, attr));
}
std::int32_t orb_mutex_lock(Handle* mutex) {
    return from_errno(mutex_lock(mutex));
}
std::int32_t orb_mutex_try(Handle* mutex) {
    return from_errno(mutex_try(mutex));
}
std::int32_t orb_mutex_unlock(Handle* mutex) {
    return from_errno(mutex_unlock(mutex));
}
std::int32_t orb_mutex_destroy(Handle* mutex) {
    return from_errno(mutex_destroy(mutex));
}

} // namespace sync_service
