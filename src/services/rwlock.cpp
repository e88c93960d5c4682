/*
 * Implements read-write locks on top of a host mutex and condition variable. The caller's variable
 * holds a handle to a heap object, which is made on first use when the variable is zero. Acquiring
 * goes through one routine that resolves the handle, refuses self-deadlock, waits if it must and
 * then records the owner; unlocking finds that record by thread id and wakes waiters. The mutex
 * inside a lock object guards its writer, counts and reader list, while the registry lock guards
 * creation.
 */
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

#include "services/kernel_errors.h"
#include "services/sync_registry.h"

namespace sync_service {
namespace {

using namespace kernel_error;

// The read holds of one thread. An entry whose count has dropped to 0 stays in the list and serves
// the thread's next read.
struct Reader {
    std::uint32_t id;
    std::uint32_t count;
    Reader* next;
};

struct Rwlock {
    std::uint32_t kind = kRwlockKind;
    std::atomic<std::int32_t> active{1};
    std::mutex lock;
    std::condition_variable changed;
    std::uint32_t writer = 0;
    std::uint32_t readers = 0;
    // Threads inside the wait loop; an unlock skips the wake-up when it is 0.
    std::uint32_t waiters = 0;
    Reader* owners = nullptr; // entries are kept for reuse, never freed
};

// Null means the variable names no valid lock; `*out_of_memory` tells the two failures apart.
Rwlock* find_rwlock(Handle* slot, bool create, bool* out_of_memory) {
    *out_of_memory = false;
    if (slot == nullptr) {
        return nullptr;
    }
    std::uintptr_t value = load_slot(slot);
    if (value == 0 && create) {
        std::lock_guard lock(registry());
        // Read again under the registry lock, since another thread may have published a lock in
        // between; creating a second one would split the callers over two objects.
        value = load_slot(slot);
        if (value == 0) {
            auto* rwlock = new (std::nothrow) Rwlock;
            if (rwlock == nullptr) {
                *out_of_memory = true;
                return nullptr;
            }
            registry_publish(slot, rwlock);
            value = reinterpret_cast<std::uintptr_t>(rwlock);
        }
    }
    auto* rwlock = static_cast<Rwlock*>(known(reinterpret_cast<void*>(value), kRwlockKind));
    return rwlock != nullptr && rwlock->active.load(std::memory_order_acquire) != 0 ? rwlock
                                                                                   : nullptr;
}

Rwlock* checked(Handle* slot, std::int32_t* error) {
    bool out_of_memory = false;
    Rwlock* rwlock = find_rwlock(slot, true, &out_of_memory);
    if (rwlock == nullptr) {
        if (out_of_memory) {
            *error = kOutOfMemory;
        } else {
            std::printf("RW invalid: slot=%p value=%p tid=%u\n", static_cast<void*>(slot),
                        slot != nullptr ? reinterpret_cast<void*>(load_slot(slot)) : nullptr,
                        current_tid());
            *error = kInvalid;
        }
    }
    return rwlock;
}

Reader* reader_of(Rwlock* rwlock, std::uint32_t id) {
    for (Reader* reader = rwlock->owners; reader != nullptr; reader = reader->next) {
        if (reader->id == id) {
            return reader;
        }
    }
    return nullptr;
}

std::int32_t take(Handle* slot, bool write, bool try_only) {
    std::int32_t error = 0;
    Rwlock* rwlock = checked(slot, &error);
    if (rwlock == nullptr) {
        return error;
    }
    const std::uint32_t self = current_tid();
    std::unique_lock hold(rwlock->lock);
    Reader* mine = reader_of(rwlock, self);
    const std::uint32_t local_reads = mine != nullptr ? mine->count : 0;
    // A writing thread cannot acquire again in either way, and a reader cannot become a writer: it
    // would wait for itself. The try variants get this answer too, not busy.
    if (rwlock->writer == self || (write && local_reads != 0)) {
        std::printf("RW deadlock: slot=%p tid=%u writer=%u reads=%u local_reads=%u\n",
                    static_cast<void*>(slot), self, rwlock->writer, rwlock->readers,
                    local_reads);
        return kDeadlock;
    }
    const auto blocked = [&] {
        return rwlock->writer != 0 || (write && rwlock->readers != 0);
    };
    if (blocked()) {
        if (try_only) {
            return kBusy;
        }
        // Checked again after each wake-up, because waiters are woken together and another may
        // have taken the lock first; a wait may also end without a notification.
        do {
            ++rwlock->waiters;
            rwlock->changed.wait(hold);
            --rwlock->waiters;
        } while (blocked());
    }
    if (write) {
        rwlock->writer = self;
        return 0;
    }
    // The lookup made before the wait still holds: entries are never freed, and only this thread
    // adds one for its own id.
    if (mine == nullptr) {
        mine = new (std::nothrow) Reader{self, 0, rwlock->owners};
        if (mine == nullptr) {
            return kOutOfMemory;
        }
        rwlock->owners = mine;
    }
    ++mine->count;
    ++rwlock->readers;
    return 0;
}

} // namespace

std::int32_t rw_init(Handle* slot, const void* attr, const char*) {
    if (slot == nullptr || attr != nullptr) {
        return kInvalid;
    }
    auto* rwlock = new (std::nothrow) Rwlock;
    if (rwlock == nullptr) {
        return kOutOfMemory;
    }
    std::lock_guard lock(registry());
    registry_publish(slot, rwlock);
    return 0;
}

std::int32_t rw_read(Handle* slot) {
    return take(slot, false, false);
}

std::int32_t rw_write(Handle* slot) {
    return take(slot, true, false);
}

std::int32_t rw_try_read(Handle* slot) {
    return take(slot, false, true);
}

std::int32_t rw_try_write(Handle* slot) {
    return take(slot, true, true);
}

std::int32_t rw_unlock(Handle* slot) {
    std::int32_t error = 0;
    Rwlock* rwlock = checked(slot, &error);
    if (rwlock == nullptr) {
        return error;
    }
    const std::uint32_t self = current_tid();
    std::lock_guard hold(rwlock->lock);
    if (rwlock->writer == self) {
        rwlock->writer = 0;
        if (rwlock->waiters != 0) {
            rwlock->changed.notify_all();
        }
        return 0;
    }
    Reader* mine = reader_of(rwlock, self);
    if (mine == nullptr || mine->count == 0) {
        return kPermission;
    }
    --mine->count;
    --rwlock->readers;
    // Only a writer waits for readers, and it needs all of them gone: with two threads holding 2
    // and 1 reads, the third unlock wakes it.
    if (rwlock->readers == 0 && rwlock->waiters != 0) {
        rwlock->changed.notify_all();
    }
    return 0;
}

std::int32_t rw_destroy(Handle* slot) {
    std::int32_t error = 0;
    Rwlock* rwlock = checked(slot, &error);
    if (rwlock == nullptr) {
        return error;
    }
    std::lock_guard hold(rwlock->lock);
    if (rwlock->writer != 0 || rwlock->readers != 0 || rwlock->waiters != 0) {
        return kBusy;
    }
    // Cleared before the variable is overwritten, so that a copy of the handle held elsewhere is
    // refused too.
    rwlock->active.store(0, std::memory_order_release);
    store_slot(slot, 1);
    return 0;
}

} // namespace sync_service
