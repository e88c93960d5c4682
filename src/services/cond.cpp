/*
 * Condition variables for the game, built on a futex over a sequence counter. A waiter notes the
 * counter while it holds the mutex, releases the mutex and sleeps until the counter moves; signal
 * and broadcast advance the counter and then wake sleepers. The game's slot holds a pointer to the
 * Cond, which is made by init or by the first wait or wake on a zero slot. Creation runs under the
 * registry lock.
 */
#include <cerrno>
#include <climits>
#include <new>

#include "services/futex.h"
#include "services/kernel_errors.h"
#include "services/sync_registry.h"

namespace sync_service {
namespace {

using namespace kernel_error;

struct Cond {
    std::uint32_t kind = kCondKind;
    // The word waiters sleep on; its value has no meaning beyond having changed.
    std::atomic<std::uint32_t> seq{0};
    std::atomic<std::uint32_t> waiters{0};
    // Destroy clears this but does not free the object, so find_cond can still read it.
    std::atomic<std::int32_t> active{1};
};

// Both callers hold the registry lock.
Cond* register_cond(Handle* slot) {
    auto* cond = new (std::nothrow) Cond;
    if (cond == nullptr) {
        return nullptr;
    }
    registry_publish(slot, cond);
    return cond;
}

Cond* find_cond(Handle* slot, bool create) {
    if (slot == nullptr) {
        return nullptr;
    }
    std::uintptr_t value = load_slot(slot);
    if (value == 0 && create) {
        // Read again under the lock, because another thread may have filled the slot since the
        // first look; without this, two threads could wait on different objects.
        std::lock_guard lock(registry());
        value = load_slot(slot);
        if (value == 0) {
            Cond* cond = register_cond(slot);
            if (cond == nullptr) {
                return nullptr;
            }
            value = reinterpret_cast<std::uintptr_t>(cond);
        }
    }
    auto* cond = static_cast<Cond*>(known(reinterpret_cast<void*>(value), kCondKind));
    return cond != nullptr && cond->active.load(std::memory_order_acquire) != 0 ? cond : nullptr;
}

std::int32_t wake(Handle* slot, int count) {
    Cond* cond = find_cond(slot, true);
    if (cond == nullptr) {
        return kInvalid;
    }
    cond->seq.fetch_add(1, std::memory_order_release);
    if (cond->waiters.load(std::memory_order_acquire) != 0) {
        futex_wake(&cond->seq, count);
    }
    return 0;
}

// Answers an errno value; `microseconds` null waits without a deadline.
std::int32_t wait(Handle* cond_slot, Handle* mutex_slot, const std::uint64_t* microseconds) {
    Cond* cond = find_cond(cond_slot, true);
    Mutex* mutex = find_mutex(mutex_slot);
    if (cond == nullptr || mutex == nullptr) {
        return EINVAL_;
    }
    if (mutex->owner.load(std::memory_order_relaxed) != current_tid()) {
        return EPERM_;
    }
    timespec deadline{};
    if (microseconds != nullptr) {
        deadline = monotonic_deadline_after_us(*microseconds);
    }
    // Must be read before the mutex is released. If `seen` is 7 and a signal arrives just after
    // the release, the counter is 8 and the loop ends without sleeping.
    const std::uint32_t seen = cond->seq.load(std::memory_order_acquire);
    const std::uint32_t depth = mutex->depth;
    cond->waiters.fetch_add(1, std::memory_order_acq_rel);
    mutex_release(mutex);
    std::int32_t result = 0;
    // Checking the counter again makes a futex wake without a signal harmless: the thread goes
    // back to sleep.
    while (cond->seq.load(std::memory_order_acquire) == seen) {
        if (!futex_wait(&cond->seq, seen, microseconds != nullptr ? &deadline : nullptr)) {
            result = ETIMEDOUT_;
            break;
        }
    }
    cond->waiters.fetch_sub(1, std::memory_order_acq_rel);
    std::uint32_t expected = 0;
    // The mutex is taken again after a timeout too. A free word goes straight from 0 to 1;
    // otherwise mutex_take does the waiting.
    if (mutex->word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        mutex->owner.store(current_tid(), std::memory_order_relaxed);
    } else {
        mutex_take(mutex);
    }
    // Restores the recursion depth the caller had before the wait.
    mutex->depth = depth;
    return result;
}

} // namespace

std::int32_t orb_cond_init(Handle* slot, const void* attr, const char*) {
    if (slot == nullptr || attr != nullptr) {
        return kInvalid;
    }
    std::lock_guard lock(registry());
    return register_cond(slot) != nullptr ? 0 : kOutOfMemory;
}

std::int32_t orb_cond_wait(Handle* cond, Handle* mutex) {
    return from_errno(wait(cond, mutex, nullptr));
}

std::int32_t orb_cond_timedwait(Handle* cond, Handle* mutex, std::uint32_t microseconds) {
    // All ones is still a timed wait (a very long one), not an endless one.
    const std::uint64_t timeout = microseconds == 0xFFFFFFFFu ? 0xFFFFFFFEu : microseconds;
    return from_errno(wait(cond, mutex, &timeout));
}

std::int32_t orb_cond_signal(Handle* cond) {
    return wake(cond, 1);
}

std::int32_t orb_cond_broadcast(Handle* cond) {
    return wake(cond, INT_MAX);
}

std::int32_t orb_cond_destroy(Handle* slot) {
    Cond* cond = find_cond(slot, false);
    if (cond == nullptr) {
        return kInvalid;
    }
    // Refused while threads still wait, as they go on using the object.
    if (cond->waiters.load(std::memory_order_acquire) != 0) {
        return kBusy;
    }
    cond->active.store(0, std::memory_order_release);
    // A non-zero value keeps find_cond from creating a new Cond in a destroyed slot.
    store_slot(slot, 2);
    return 0;
}

} // namespace sync_service
