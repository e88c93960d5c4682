/*
 * Serves the game's event flags and counting semaphores from one fixed table, where an object's
 * 64-bit value holds either the flag's bits or the semaphore's count. Creation draws the next id
 * under the registry lock; the other calls turn a handle into its object with find() and work
 * under that object's own lock. Waiters loop in wait() on a condition supplied by the caller and
 * sleep on a change counter, which setting, signalling and destroying advance through notify().
 * Destroying only marks the object inactive and wakes its sleepers, who then see that it is gone.
 */
#include "services/kernel_sync.h"

#include <climits>

#include "host_lock.h"
#include "services/futex.h"
#include "services/kernel_errors.h"
#include "resolve.h"
#include "service_resolvers.h"
#include "services/identity.h"
#include "services/time_service.h"

namespace kernel_sync {
namespace {

// Stored in each object so that a semaphore handle is refused by the event flag calls and the
// other way round.
enum Kind : std::int32_t { kEventFlag = 1, kSemaphore = 2 };

constexpr std::uint64_t kObjectCount = 1024;

// `max` is the semaphore's ceiling and 0 for event flags. `active` is atomic because find() reads
// it without the lock; `value` is read and changed under `lock` once the object is published.
struct Object {
    HostLock lock;
    HostCond changed;
    std::uint64_t value = 0;
    std::atomic<std::int32_t> active{0};
    std::int32_t kind = 0;
    std::int32_t max = 0;
};

// Entry 0 is never handed out.
Object objects[kObjectCount];
// Guarded by `registry`. It only grows, which keeps handles from being reused.
std::uint64_t next_id = 1;
HostLock registry;

std::int32_t create(std::uint64_t* handle, Kind kind, std::uint64_t value, std::int32_t max) {
    if (handle == nullptr) {
        return kernel_error::kInvalid;
    }
    host_lock(&registry);
    // Ids 1 to 1023 can be handed out. After that every create fails, however many objects were
    // destroyed.
    if (next_id == kObjectCount) {
        host_unlock(&registry);
        return kernel_error::kOutOfMemory;
    }
    const std::uint64_t id = next_id++;
    Object& object = objects[id];
    object.changed.sleepers.store(0);
    object.changed.seq.store(0);
    object.lock.state.store(0);
    object.value = value;
    object.kind = kind;
    object.max = max;
    // Stored last, with release order: a find() that sees 1 here also sees the kind, maximum and
    // value written above.
    object.active.store(1, std::memory_order_release);
    *handle = id;
    host_unlock(&registry);
    return 0;
}

// Takes no lock. The pointer stays usable after a destroy because the table is static, which is
// why wait() tests `active` again under the object's lock.
Object* find(std::uint64_t handle, Kind kind) {
    // A negative semaphore handle arrives here as a huge unsigned number and fails the upper
    // bound.
    if (handle < 1 || handle >= kObjectCount) {
        return nullptr;
    }
    Object& object = objects[handle];
    if (object.active.load(std::memory_order_acquire) == 0 || object.kind != kind) {
        return nullptr;
    }
    return &object;
}

// Called with the object's lock held.
void notify(Object& object) {
    // The counter moves before the sleepers are looked at. A waiter that has dropped the lock but
    // is not yet asleep then finds the counter different from the value it noted and does not
    // sleep through the change.
    object.changed.seq.fetch_add(1, std::memory_order_release);
    if (object.changed.sleepers.load() != 0) {
        // Wakes everyone, because waiters may want different patterns or counts and each has to
        // test its own condition.
        futex_wake(&object.changed.seq, INT_MAX);
    }
}

std::int32_t destroy(std::uint64_t handle, Kind kind) {
    Object* object = find(handle, kind);
    if (object == nullptr) {
        return kernel_error::kNoSuchObject;
    }
    host_lock(&object->lock);
    // Must precede notify(): a woken waiter takes the lock, reads 0 and answers kNoSuchObject
    // instead of going back to sleep.
    object->active.store(0, std::memory_order_release);
    notify(*object);
    host_unlock(&object->lock);
    return 0;
}

// The wait loop shared by both kinds. `satisfied` is called with the lock held and, when the
// condition holds, takes what the waiter consumes and answers true.
template <typename Satisfied>
std::int32_t wait(Object& object, std::uint32_t* timeout, Satisfied satisfied) {
    std::uint64_t deadline = 0;
    if (timeout != nullptr) {
        // Fixed once as an absolute time, so wakeups that do not satisfy the condition do not
        // lengthen the total wait. A null timeout waits without limit.
        deadline = runtime_process_time_us() + *timeout;
    }
    host_lock(&object.lock);
    for (;;) {
        if (object.active.load(std::memory_order_relaxed) == 0) {
            host_unlock(&object.lock);
            return kernel_error::kNoSuchObject;
        }
        // Tested before the time is looked at, so a timeout of 0 works as a poll: it succeeds if
        // the condition already holds.
        if (satisfied(object)) {
            if (timeout != nullptr) {
                // The time left is handed back: a 5000 us timeout satisfied after 1200 us leaves
                // 3800 in `*timeout`.
                const std::uint64_t now = runtime_process_time_us();
                *timeout = now < deadline ? static_cast<std::uint32_t>(deadline - now) : 0;
            }
            host_unlock(&object.lock);
            return 0;
        }
        timespec sleep_deadline{};
        if (timeout != nullptr) {
            const std::uint64_t now = runtime_process_time_us();
            const std::uint64_t left = now < deadline ? deadline - now : 0;
            // Rounds up to whole milliseconds, so 1500 us left sleeps 2 ms and 1 us sleeps 1 ms.
            // Only 0 left gives 0 and ends the wait; rounding down would give up early.
            const std::uint64_t left_ms = (left + 999) / 1000;
            if (left_ms == 0) {
                break;
            }
            sleep_deadline = monotonic_deadline_after_us(left_ms * 1000);
        }
        // Noted while the lock is still held, so any change made after the unlock below shows up
        // as a different counter.
        const std::uint32_t seen = object.changed.seq.load(std::memory_order_acquire);
        // Raised before the unlock; otherwise notify() could see no sleepers and skip the wake.
        object.changed.sleepers.fetch_add(1);
        host_unlock(&object.lock);
        bool timed_out = false;
        // A futex wait can return without any change, so sleep again until the counter has really
        // moved.
        while (object.changed.seq.load(std::memory_order_acquire) == seen) {
            if (!futex_wait(&object.changed.seq, seen,
                            timeout != nullptr ? &sleep_deadline : nullptr)) {
                // If the counter moved just as the wait ended, this is not a timeout and the
                // condition gets another test.
                timed_out = object.changed.seq.load(std::memory_order_acquire) == seen;
                break;
            }
        }
        object.changed.sleepers.fetch_sub(1);
        host_lock(&object.lock);
        if (timed_out) {
            break;
        }
    }
    *timeout = 0;
    host_unlock(&object.lock);
    return kernel_error::kTimedOut;
}

} // namespace

// `pattern` is the flag's initial value. The name and attributes are checked but not stored, and
// `options` must be null.
std::int32_t event_create(std::uint64_t* handle, const char* name, std::uint32_t attributes,
                          std::uint64_t pattern, const void* options) {
    if (handle == nullptr || name == nullptr || options != nullptr || (attributes & ~0x33u) != 0) {
        return kernel_error::kInvalid;
    }
    return create(handle, kEventFlag, pattern, 0);
}

std::int32_t event_wait(std::uint64_t handle, std::uint64_t pattern, std::uint32_t mode,
                        std::uint64_t* result, std::uint32_t* timeout) {
    Object* object = find(handle, kEventFlag);
    if (object == nullptr) {
        return kernel_error::kNoSuchObject;
    }
    const std::uint32_t how = mode & 0x3;
    // Exactly one of AND and OR has to be chosen, with at most one clear mode: 0x21 is accepted,
    // while 0x03, 0x30 and 0x31 are refused. An empty pattern is refused too.
    if (pattern == 0 || (how != kWaitAnd && how != kWaitOr) || (mode & ~0x33u) != 0 ||
        (mode & (kClearAll | kClearWaited)) == (kClearAll | kClearWaited)) {
        return kernel_error::kInvalid;
    }
    return wait(*object, timeout, [&](Object& flag) {
        // With value 0x7 and pattern 0x6, `matched` is 0x6 and both modes succeed; clearing the
        // waited bits then leaves 0x1. With value 0x2, only OR succeeds.
        const std::uint64_t matched = flag.value & pattern;
        if (how == kWaitAnd ? matched != pattern : matched == 0) {
            return false;
        }
        // Reported before any clearing, so the caller sees the bits that ended its wait.
        if (result != nullptr) {
            *result = flag.value;
        }
        if ((mode & kClearAll) != 0) {
            flag.value = 0;
        } else if ((mode & kClearWaited) != 0) {
            flag.value &= ~pattern;
        }
        return true;
    });
}

std::int32_t event_set(std::uint64_t handle, std::uint64_t pattern) {
    Object* object = find(handle, kEventFlag);
    if (object == nullptr) {
        return kernel_error::kNoSuchObject;
    }
    host_lock(&object->lock);
    // Bits are added and stay set until a waiter clears them. Woken waiters run one at a time
    // under the lock, so one that clears can send the next back to sleep.
    object->value |= pattern;
    notify(*object);
    host_unlock(&object->lock);
    return 0;
}

std::int32_t event_destroy(std::uint64_t handle) {
    return destroy(handle, kEventFlag);
}

std::int32_t sema_create(std::int32_t* handle, const char* name, std::uint32_t attributes,
                         std::int32_t initial, std::int32_t maximum, const void* options) {
    // Establishes 0 <= value <= max, which sema_wait() and sema_signal() then keep.
    if (handle == nullptr || name == nullptr || options != nullptr || attributes > 2 ||
        initial < 0 || maximum < 1 || maximum < initial) {
        return kernel_error::kInvalid;
    }
    // create() writes 64 bits but the game's handle is 32 bits wide, so the id goes through a
    // local. It is at most 1023 and fits.
    std::uint64_t id = 0;
    const std::int32_t result =
        create(&id, kSemaphore, static_cast<std::uint64_t>(initial), maximum);
    if (result == 0) {
        *handle = static_cast<std::int32_t>(id);
    }
    return result;
}

std::int32_t sema_wait(std::int32_t handle, std::int32_t count, std::uint32_t* timeout) {
    Object* object = find(static_cast<std::uint64_t>(handle), kSemaphore);
    if (object == nullptr) {
        return kernel_error::kNoSuchObject;
    }
    // A count above the maximum could never be met and would sleep for good. `max` does not change
    // after creation, so it is read without the lock.
    if (count < 1 || count > object->max) {
        return kernel_error::kInvalid;
    }
    const std::uint64_t needed = static_cast<std::uint64_t>(count);
    return wait(*object, timeout, [&](Object& sema) {
        // All or nothing: with 2 available and 3 needed, nothing is taken while waiting.
        if (sema.value < needed) {
            return false;
        }
        sema.value -= needed;
        return true;
    });
}

std::int32_t sema_signal(std::int32_t handle, std::int32_t count) {
    Object* object = find(static_cast<std::uint64_t>(handle), kSemaphore);
    if (object == nullptr) {
        return kernel_error::kNoSuchObject;
    }
    host_lock(&object->lock);
    // Refused as a whole when it would pass the maximum: at value 4 of 5, signalling 2 leaves 4.
    // The sign is tested first because a negative count would wrap in the unsigned sum.
    if (count <= 0 ||
        object->value + static_cast<std::uint64_t>(count) > static_cast<std::uint64_t>(object->max)) {
        host_unlock(&object->lock);
        return kernel_error::kInvalid;
    }
    object->value += static_cast<std::uint64_t>(count);
    notify(*object);
    host_unlock(&object->lock);
    return 0;
}

std::int32_t sema_destroy(std::int32_t handle) {
    return destroy(static_cast<std::uint64_t>(handle), kSemaphore);
}

} // namespace kernel_sync

std::uint64_t kernel_sync_resolve(const char* identity) {
    if (!identity_has_library(identity, kLibKernel)) {
        return 0;
    }
    using namespace kernel_sync;
    static const Served served[] = {
        {"sceKernelCreateEventFlag", reinterpret_cast<std::uint64_t>(&event_create)},
        {"sceKernelWaitEventFlag", reinterpret_cast<std::uint64_t>(&event_wait)},
        {"sceKernelSetEventFlag", reinterpret_cast<std::uint64_t>(&event_set)},
        {"sceKernelDeleteEventFlag", reinterpret_cast<std::uint64_t>(&event_destroy)},
        {"sceKernelCreateSema", reinterpret_cast<std::uint64_t>(&sema_create)},
        {"sceKernelWaitSema", reinterpret_cast<std::uint64_t>(&sema_wait)},
        {"sceKernelSignalSema", reinterpret_cast<std::uint64_t>(&sema_signal)},
        {"sceKernelDeleteSema", reinterpret_cast<std::uint64_t>(&sema_destroy)},
    };
    return served_address(served, runtime_api_name(identity));
}
