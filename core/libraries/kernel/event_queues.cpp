/*
 * Serves the guest's event queue calls: each call resolves a handle with GetEqueue and works on
 * the queue found there. The sceKernel functions answer with ORBIS error codes, while posix_kevent
 * returns -1 and stores a plain errno through errno_location, the one variable kept here. Timers
 * added through AddAndArm are scheduled with a callback; on expiry it finds the queue again by
 * handle, marks the matching entry triggered under m_mutex and signals m_cond. sceKernelWaitEqueue
 * and posix_kevent then collect events through WaitForEvents.
 */
#include "core/libraries/kernel/event_queues.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/memory.h"

namespace Libraries::Kernel {

namespace {

// Null until SetErrnoLocation is called; until then SetGuestErrno drops the value.
ErrnoLocation errno_location = nullptr;

// The slot is asked for anew on each store instead of being cached. A missing function or a null
// slot means the errno is dropped, and the caller still returns -1.
void SetGuestErrno(s32 value) {
    if (errno_location != nullptr) {
        if (s32* slot = errno_location()) {
            *slot = value;
        }
    }
}

// Used for log text only. The macro builds the case label and the string from one token, so the
// two cannot drift apart; a filter without a row here is logged as "Unknown".
std::string_view FilterName(s16 filter) {
    switch (static_cast<EventFilter>(filter)) {
#define KEL_FILTER(name)                                                                           \
    case EventFilter::name:                                                                        \
        return #name;
        KEL_FILTER(None)
        KEL_FILTER(Read)
        KEL_FILTER(Write)
        KEL_FILTER(Aio)
        KEL_FILTER(Vnode)
        KEL_FILTER(Proc)
        KEL_FILTER(Signal)
        KEL_FILTER(Timer)
        KEL_FILTER(Fs)
        KEL_FILTER(Lio)
        KEL_FILTER(User)
        KEL_FILTER(Polling)
        KEL_FILTER(VideoOut)
        KEL_FILTER(GraphicsCore)
        KEL_FILTER(HrTimer)
#undef KEL_FILTER
    }
    return "Unknown";
}

// Periodic timer expiry: counts the periods since the last delivery and re-arms.
void TimerCallback(s64 handle, const OrbisKernelEvent& event) {
    // The callback is given a handle, not a queue pointer, so a handle that no longer resolves
    // simply ends the timer here.
    const auto queue = GetEqueue(handle);
    if (!queue) {
        return;
    }
    bool found = false;
    {
        std::scoped_lock lock{queue->m_mutex};
        for (auto& e : queue->m_events) {
            // The entry is looked up by ident and filter because the `event` passed in is const
            // and the state to update lives in m_events. Entries of other filters may share the
            // same ident.
            if (e.IsSame(event.ident, EventFilter::Timer)) {
                found = true;
                e.event.data += 1;
                e.is_triggered = true;
            }
        }
    }
    // An entry removed since the last expiry is not re-armed, and this is what stops a periodic
    // timer after its event is deleted.
    if (!found) {
        return;
    }
    // The mutex is already released here, so the woken waiter does not block on it at once.
    queue->m_cond.notify_one();
    // Each expiry schedules just the next one, so a periodic timer is a chain of single shots.
    // With OneShot set the chain ends after the first.
    if (!(event.flags & EventFlags::OneShot)) {
        queue->ScheduleEvent(event.ident, EventFilter::Timer, &TimerCallback);
    }
}

// Marks the entry as TimerCallback does but never schedules another expiry, so one arming gives
// one callback.
void HrTimerCallback(s64 handle, const OrbisKernelEvent& event) {
    const auto queue = GetEqueue(handle);
    if (!queue) {
        return;
    }
    {
        std::scoped_lock lock{queue->m_mutex};
        for (auto& e : queue->m_events) {
            if (e.IsSame(event.ident, EventFilter::HrTimer)) {
                e.event.data += 1;
                e.is_triggered = true;
            }
        }
    }
    queue->m_cond.notify_one();
}

// Adds the entry and, for timers, arms it.
bool AddAndArm(EqueueInternal& queue, EqueueEvent& e) {
    const EventFilter filter = e.Filter();
    const u64 ident = e.event.ident;
    // Whether the entry existed decides whether to arm: an existing timer keeps running and takes
    // the new interval from its next expiry.
    bool existed;
    {
        std::scoped_lock lock{queue.m_mutex};
        // This has to be read before AddEvent, as afterwards a new entry could not be told from an
        // old one. Arming an existing Timer again would start a second chain of callbacks beside
        // the running one.
        existed = std::any_of(queue.m_events.begin(), queue.m_events.end(),
                              [&](const EqueueEvent& x) { return x.IsSame(ident, filter); });
    }
    if (!queue.AddEvent(e)) {
        return false;
    }
    if (existed) {
        return true;
    }
    if (filter == EventFilter::Timer) {
        return queue.ScheduleEvent(ident, filter, &TimerCallback);
    }
    if (filter == EventFilter::HrTimer) {
        return queue.ScheduleEvent(ident, filter, &HrTimerCallback);
    }
    // Other filters have nothing to arm: their entries wait for a trigger from elsewhere, such as
    // sceKernelTriggerUserEvent for User.
    return true;
}

EqueueEvent MakeEvent(u64 ident, EventFilter filter, u16 flags, u64 data, void* udata) {
    EqueueEvent e;
    e.event = OrbisKernelEvent{ident, static_cast<s16>(filter), flags, 0, data, udata};
    return e;
}

} // namespace

void SetErrnoLocation(ErrnoLocation location) {
    errno_location = location;
}

s32 sceKernelCreateEqueue(s64* eq, const char* name) {
    if (eq == nullptr) {
        LOG_ERROR(Kernel_Event, "Event queue is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (name == nullptr) {
        LOG_ERROR(Kernel_Event, "Event queue name is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // strnlen reads at most 33 bytes, so an unterminated name is not scanned further. A
    // 32-character name gives 32 and passes; anything longer gives 33 and is refused, with *eq
    // left unwritten.
    const std::size_t len = strnlen(name, 33);
    if (len > 32) {
        LOG_ERROR(Kernel_Event, "Event queue name exceeds 32 bytes!");
        return ORBIS_KERNEL_ERROR_ENAMETOOLONG;
    }
    LOG_INFO(Kernel_Event, "name = {}", name);
    *eq = CreateEqueue(std::string{name, len});
    return 0;
}

s32 sceKernelDeleteEqueue(s64 eq) {
    return DeleteEqueue(eq) ? 0 : ORBIS_KERNEL_ERROR_EBADF;
}

// The handle is checked first, then ev, then num, so a call with several bad arguments reports the
// first of these. `out` is optional; once the wait has run it receives the count, even when that
// is 0 and an error is returned.
s32 sceKernelWaitEqueue(s64 eq, OrbisKernelEvent* ev, int num, int* out, u32* timeout_us) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    if (ev == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // A count below 1 still writes 0 to `out`, so the caller does not read a stale number.
    if (num < 1) {
        if (out != nullptr) {
            *out = 0;
        }
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    const int count = queue->WaitForEvents(ev, num, timeout_us);
    if (out != nullptr) {
        *out = count;
    }
    // A queue deleted while this thread waited on it ends the wait as a bad handle.
    if (count == 0 && queue->IsClosed()) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // A zero count on a queue that is still open can only be reported as a timeout; one event or
    // more is success.
    return count == 0 ? ORBIS_KERNEL_ERROR_ETIMEDOUT : 0;
}

// The accessors from here on read one field of a record such as sceKernelWaitEqueue fills in. `ev`
// must not be null.
u64 sceKernelGetEventId(const OrbisKernelEvent* ev) {
    return ev->ident;
}

int sceKernelGetEventFilter(const OrbisKernelEvent* ev) {
    return ev->filter;
}

u64 sceKernelGetEventData(const OrbisKernelEvent* ev) {
    return ev->data;
}

void* sceKernelGetEventUserData(const OrbisKernelEvent* ev) {
    ASSERT(ev != nullptr);
    return ev->udata;
}

// Shared by the level and edge variants, which differ only in the flags they pass.
static s32 AddUser(s64 eq, int id, u16 flags) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // The cast sign-extends, so id -1 becomes ident 0xFFFFFFFFFFFFFFFF. Trigger and delete use the
    // same cast and therefore match the same entry.
    auto e = MakeEvent(static_cast<u64>(id), EventFilter::User, flags, 0, nullptr);
    return queue->AddEvent(e) ? 0 : ORBIS_KERNEL_ERROR_ENOMEM;
}

s32 sceKernelAddUserEvent(s64 eq, int id) {
    return AddUser(eq, id, EventFlags::Add);
}

s32 sceKernelAddUserEventEdge(s64 eq, int id) {
    return AddUser(eq, id, EventFlags::Add | EventFlags::Clear);
}

s32 sceKernelTriggerUserEvent(s64 eq, int id, void* udata) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    return queue->TriggerEvent(static_cast<u64>(id), EventFilter::User, udata)
               ? 0
               : ORBIS_KERNEL_ERROR_ENOENT;
}

s32 sceKernelDeleteUserEvent(s64 eq, int id) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    return queue->RemoveEvent(static_cast<u64>(id), EventFilter::User) ? 0
                                                                       : ORBIS_KERNEL_ERROR_ENOENT;
}

s32 sceKernelAddTimerEvent(s64 eq, int id, u32 usec, void* udata) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // The interval is stored in whole milliseconds, rounded down: 2500 usec gives 2 and 999 usec
    // gives 0. Without OneShot in the flags, TimerCallback keeps re-arming the timer.
    auto e =
        MakeEvent(static_cast<u64>(id), EventFilter::Timer, EventFlags::Add, usec / 1000, udata);
    return AddAndArm(*queue, e) ? 0 : ORBIS_KERNEL_ERROR_ENOMEM;
}

s32 sceKernelDeleteTimerEvent(s64 eq, int id) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    return queue->RemoveEvent(static_cast<u64>(id), EventFilter::Timer) ? 0
                                                                        : ORBIS_KERNEL_ERROR_ENOENT;
}

s32 sceKernelAddHRTimerEvent(s64 eq, int id, OrbisKernelTimespec* ts, void* udata) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    if (ts == nullptr) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Scales nanoseconds to units of 1/2^64 second. The factor is 2^64 / 10^9 rounded down, so
    // 250'000'000 ns becomes just under 2^62.
    OrbisKernelBintime bt{ts->tv_sec, ts->tv_nsec * 18'446'744'073LL};
    // The event's data holds the address of the local `bt`, which is gone when this function
    // returns, so the period has to be read out during the add call below.
    auto e = MakeEvent(static_cast<u64>(id), EventFilter::HrTimer,
                       EventFlags::Add | EventFlags::OneShot, reinterpret_cast<u64>(&bt), udata);
    // Periods under the threshold go to the small timer list and skip AddAndArm, so
    // HrTimerCallback is not scheduled for them here. The comparison is strict: a period equal to
    // the threshold takes the normal path.
    if (ts->tv_sec * 1'000'000'000 + ts->tv_nsec < HrTimerSpinlockThresholdNs) {
        queue->AddSmallTimer(e);
        return 0;
    }
    return AddAndArm(*queue, e) ? 0 : ORBIS_KERNEL_ERROR_ENOMEM;
}

s32 sceKernelDeleteHRTimerEvent(s64 eq, int id) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    if (queue->HasSmallTimers()) {
        return queue->RemoveSmallTimer(static_cast<u64>(id)) ? 0 : ORBIS_KERNEL_ERROR_ENOENT;
    }
    return queue->RemoveEvent(static_cast<u64>(id), EventFilter::HrTimer)
               ? 0
               : ORBIS_KERNEL_ERROR_ENOENT;
}

int posix_kqueue() {
    const s64 handle = CreateEqueueNamed("kqueue%i");
    // The log asks the queue for its name, as only the template is known here.
    LOG_INFO(Kernel_Event, "kqueue created with name {}", GetEqueue(handle)->Name());
    return static_cast<int>(handle);
}

// Applies the changes in order, then waits. The first failing change returns -1 at once, leaving
// the earlier ones applied and the later ones untouched. On success the result is the number of
// events, with 0 for a wait that delivered none.
int posix_kevent(int handle, const OrbisKernelEvent* changelist, std::size_t nchanges,
                 OrbisKernelEvent* eventlist, std::size_t nevents,
                 const OrbisKernelTimespec* timeout) {
    LOG_INFO(Kernel_Event, "called, eq = {}, nchanges = {}, nevents = {}", handle, nchanges,
             nevents);
    const auto queue = GetEqueue(handle);
    if (!queue) {
        SetGuestErrno(9);
        return -1;
    }
    for (std::size_t i = 0; i < nchanges; ++i) {
        const OrbisKernelEvent& change = changelist[i];
        const auto filter = static_cast<EventFilter>(change.filter);
        switch (filter) {
        case EventFilter::HrTimer:
        case EventFilter::GraphicsCore:
        case EventFilter::VideoOut:
        case EventFilter::User:
        case EventFilter::Timer:
            break;
        default:
            LOG_ERROR(Kernel_Event, "Unsupported event filter {}", FilterName(change.filter));
            // An unsupported filter is logged and skipped without failing the call, so the
            // remaining changes are still applied.
            continue;
        }
        if (change.flags & EventFlags::Add) {
            EqueueEvent e;
            e.event = change;
            // An HR timer's data names the guest's period record: it is read only when it lies
            // in guest memory, and through a copy, so the guest cannot change it under the timer.
            OrbisKernelBintime period{};
            if (filter == EventFilter::HrTimer) {
                const u8* record = Core::HostBacking(change.data, sizeof(period));
                if (record == nullptr) {
                    LOG_ERROR(Kernel_Event, "HR timer period at {:#x} is not guest memory",
                              change.data);
                    SetGuestErrno(22);
                    return -1;
                }
                std::memcpy(&period, record, sizeof(period));
                // `period` is declared outside this block so that it is still alive while
                // AddAndArm works with its address.
                e.event.data = reinterpret_cast<u64>(&period);
            }
            if (!AddAndArm(*queue, e)) {
                SetGuestErrno(12);
                return -1;
            }
        }
        // Tested independently of Add, so a change carrying both flags is added first and then
        // removed.
        if (change.flags & EventFlags::Delete) {
            if (!queue->RemoveEvent(change.ident, filter)) {
                SetGuestErrno(2);
                return -1;
            }
        }
        // Runs after Add, so a single change can register a User event and trigger it.
        if (filter == EventFilter::User && change.fflags == 0x01000000) {
            if (!queue->TriggerEvent(change.ident, EventFilter::User, change.udata)) {
                SetGuestErrno(2);
                return -1;
            }
        } else if (change.fflags != 0) {
            LOG_ERROR(Kernel_Event, "Unhandled fflags {:#x} for event filter {}", change.fflags,
                      FilterName(change.filter));
        }
    }
    // With no room for events the call only applies changes and returns without waiting, whatever
    // the timeout is.
    if (nevents == 0) {
        return 0;
    }
    // WaitForEvents takes an int, so a larger size_t is capped instead of turning negative.
    const int num = nevents > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(nevents);
    if (timeout == nullptr) {
        return queue->WaitForEvents(eventlist, num, nullptr);
    }
    // Rounded down to whole microseconds: 1 s and 500'999 ns gives 1'000'500, and 999 ns alone
    // gives 0. A null timeout was passed on as null above, which keeps it distinct from 0.
    const u32 timeout_us = static_cast<u32>(timeout->tv_sec * 1'000'000 + timeout->tv_nsec / 1000);
    return queue->WaitForEvents(eventlist, num, &timeout_us);
}

} // namespace Libraries::Kernel
