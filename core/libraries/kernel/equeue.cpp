/*
 * Event queues on which guest threads wait for timers, user events, display and graphics
 * interrupts. A registry maps each handle to a shared queue; triggers mark entries under the
 * queue's mutex and signal its condition variable, and a waiting thread collects marked entries
 * into host memory before they are copied to the guest. Ordinary timers run on one service thread
 * through Boost.Asio and reach their queue again by handle, while small timers are polled by the
 * waiting thread itself. StartTimerService has to run before armed timers can fire. Closing a
 * queue empties it and releases its waiters.
 */
#include "core/libraries/kernel/equeue.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/platform.h"
#include "core/tsc.h"

namespace Libraries::Kernel {

// Never destroyed: the service thread may still be inside it while the process exits.
boost::asio::io_context& io_context = *new boost::asio::io_context;

namespace {

// Queue handles come from the library's handle table; they start at 0x10000 and are never reused.
struct HandleTable {
    enum class FileType : u32 { Equeue = 0 };

    // Guards both the map and the counter, so two threads creating queues at once can't get the
    // same handle.
    std::mutex lock;
    std::map<s32, FileType> files;
    s32 next{0x10000};

    s32 Create(FileType type) {
        std::scoped_lock guard{lock};
        const s32 handle = next++;
        files.emplace(handle, type);
        return handle;
    }
    void Delete(s32 handle) {
        std::scoped_lock guard{lock};
        files.erase(handle);
    }
};

HandleTable handle_table;
// Never destroyed, as the service: a timer that fires while the process exits looks its queue up
// here from the service thread.
std::mutex& kqueues_mutex = *new std::mutex;
std::unordered_map<int, std::shared_ptr<EqueueInternal>>& kqueues =
    *new std::unordered_map<int, std::shared_ptr<EqueueInternal>>;

std::mutex service_mutex;
// Never destroyed either: destroyed at exit it would leave the service thread out of work, so
// that it ends while nobody joins it.
using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
std::unique_ptr<WorkGuard>& work_guard = *new std::unique_ptr<WorkGuard>;
std::thread* service_thread = nullptr;

// Only the top 32 bits of the fraction are used: times 10^9 they stay below 2^62, so the product
// can't overflow. A fraction of 0x8000000000000000 gives 0x80000000, and 0x80000000 * 10^9 >> 32
// is 500,000,000 ns, half a second. The unsigned cast keeps a set top bit from being read as a
// sign.
std::chrono::nanoseconds BintimeToNs(const OrbisKernelBintime& t) {
    const u64 frac_hi = static_cast<u64>(t.frac) >> 32;
    return std::chrono::nanoseconds{t.sec * 1'000'000'000 +
                                    static_cast<s64>((frac_hi * 1'000'000'000ull) >> 32)};
}

s64 CreateRegistered(const std::string& name, s32 handle) {
    auto queue = std::make_shared<EqueueInternal>(handle, name);
    std::scoped_lock lock{kqueues_mutex};
    kqueues.emplace(handle, std::move(queue));
    return handle;
}

} // namespace

// The entry is marked triggered whatever the hint is, but its data changes only when the hint's
// low byte equals the ident. The new data keeps the hint's bits from 16 up, puts a trigger count
// in bits 12 to 15 and the low 12 bits of the time stamp counter below. The count grows from the
// old data and stops at 15: an old count of 2 becomes 3, and 15 stays 15. Once a wait has cleared
// the data, it starts again at 1.
void EqueueEvent::TriggerDisplay(void* hint) {
    is_triggered = true;
    const u64 value = reinterpret_cast<u64>(hint);
    if (value != 0 && (value & 0xFF) == event.ident && event.ident != 0xFE) {
        const u64 count = std::min<u64>(((event.data >> 12) & 0xF) + 1, 15);
        event.data = (value & ~u64{0xFFFF}) | (count << 12) | (sceKernelReadTsc() & 0xFFF);
    }
}

EqueueInternal::EqueueInternal(s64 handle, std::string name)
    : m_handle{handle}, m_name{std::move(name)} {}

EqueueInternal::~EqueueInternal() = default;

bool EqueueInternal::AddEvent(EqueueEvent& e) {
    const EventFilter filter = e.Filter();
    if (filter == EventFilter::Timer) {
        // A period of 0 would re-arm at the same expiry forever and spin the timer thread, so
        // periods below the 1 ms unit of the platform run at 1 ms.
        e.timer_interval = std::chrono::milliseconds{std::max<u64>(e.event.data, 1)};
    } else if (filter == EventFilter::HrTimer) {
        // The period is the game's record: read before the lock, as every guest access is.
        e.timer_interval = BintimeToNs(*reinterpret_cast<const OrbisKernelBintime*>(e.event.data));
    }
    {
        std::scoped_lock lock{m_mutex};
        if (m_closed) {
            return false;
        }
        e.time_added = Clock::now();
        const auto it = std::find_if(m_events.begin(), m_events.end(), [&](const EqueueEvent& x) {
            return x.IsSame(e.event.ident, filter);
        });
        // An entry with the same ident and filter is updated in place, so its pending trigger and
        // its armed timer survive. The new interval takes effect when the timer is next armed.
        if (it != m_events.end()) {
            it->timer_interval = e.timer_interval;
            it->event.udata = e.event.udata;
            return true;
        }
        // Up to here data carried the caller's argument, for timers the period or its address.
        // From now on it is a result, and timers need it to start at 0 because each expiry adds 1.
        e.event.data = 0;
        e.event.flags &= ~EventFlags::Add;
        // Clear makes GetTriggeredEvents reset an entry once it is reported. A user event added
        // without Clear or OneShot stays triggered and is reported again by later waits until it
        // is removed.
        if (filter != EventFilter::User) {
            e.event.flags |= EventFlags::Clear;
        }
        m_events.push_back(std::move(e));
    }
    return true;
}

bool EqueueInternal::RemoveEvent(u64 ident, EventFilter filter) {
    std::scoped_lock lock{m_mutex};
    const auto it = std::find_if(m_events.begin(), m_events.end(),
                                 [&](const EqueueEvent& x) { return x.IsSame(ident, filter); });
    if (it == m_events.end()) {
        return false;
    }
    // Erasing the entry destroys its timer, which cancels a pending wait; the handler then sees
    // operation_aborted and does nothing.
    m_events.erase(it);
    return true;
}

bool EqueueInternal::TriggerEvent(u64 ident, EventFilter filter, void* trigger_data) {
    bool matched = false;
    {
        std::scoped_lock lock{m_mutex};
        for (auto& e : m_events) {
            if (!e.IsSame(ident, filter)) {
                continue;
            }
            matched = true;
            if (filter == EventFilter::VideoOut) {
                e.TriggerDisplay(trigger_data);
                continue;
            }
            e.is_triggered = true;
            if (filter == EventFilter::User) {
                e.event.udata = trigger_data;
            } else if (filter == EventFilter::Timer || filter == EventFilter::HrTimer) {
                // Counts the expiries since the entry was last collected: three before a wait give
                // one event with data 3.
                e.event.data += 1;
            } else {
                e.event.data = reinterpret_cast<u64>(trigger_data);
            }
        }
    }
    m_cond.notify_one();
    return matched;
}

int EqueueInternal::GetTriggeredEvents(std::vector<OrbisKernelEvent>& taken, int num) {
    taken.clear();
    // Stops at `num` events; triggered entries beyond that stay marked for the next call. Erasing
    // already yields the following entry, so the iterator advances only in the other branches.
    for (auto it = m_events.begin(); it != m_events.end() && std::ssize(taken) < num;) {
        if (!it->is_triggered) {
            ++it;
            continue;
        }
        taken.push_back(it->event);
        if (it->event.flags & EventFlags::Clear) {
            it->is_triggered = false;
            it->event.fflags = 0;
            it->event.data = 0;
        }
        if (it->event.flags & EventFlags::OneShot) {
            it = m_events.erase(it);
        } else {
            ++it;
        }
    }
    return static_cast<int>(taken.size());
}

int EqueueInternal::WaitForEvents(OrbisKernelEvent* ev, int num, const u32* timeout_us) {
    std::optional<u32> timeout;
    if (timeout_us != nullptr) {
        timeout = *timeout_us;
    }
    std::vector<OrbisKernelEvent> taken;
    const int count = TakeEvents(taken, num, timeout);
    // The game's array is written only now, with the lock released: it may share a page with
    // GPU-written bytes, and serving the fault there can wait for the command processor while
    // that thread waits for this lock to deliver an interrupt.
    std::copy_n(taken.begin(), count, ev);
    return count;
}

int EqueueInternal::TakeEvents(std::vector<OrbisKernelEvent>& taken, int num,
                               std::optional<u32> timeout_us) {
    // True only for a given timeout of 0, as an empty optional never equals 0. This polls once
    // without blocking, and a closed queue yields nothing because Close has emptied its entries.
    if (timeout_us == 0u) {
        std::scoped_lock lock{m_mutex};
        return GetTriggeredEvents(taken, num);
    }
    if (HasSmallTimers()) {
        // A timeout of 0 has returned above, so 0 is free to mean "no limit" here.
        return WaitForSmallTimer(taken, num, timeout_us.value_or(0));
    }
    std::unique_lock lock{m_mutex};
    if (timeout_us) {
        const auto deadline = Clock::now() + std::chrono::microseconds{*timeout_us};
        for (;;) {
            if (m_closed) {
                return 0;
            }
            const int count = GetTriggeredEvents(taken, num);
            if (count >= 1) {
                return count;
            }
            m_cond.wait_until(lock, deadline);
            // Reached after a signal, a spurious wake-up or the deadline. Before the deadline the
            // loop looks again; after it, one last collection picks up events that were triggered
            // just as time ran out.
            if (Clock::now() >= deadline) {
                return m_closed ? 0 : GetTriggeredEvents(taken, num);
            }
        }
    }
    int count = 0;
    ++m_untimed_waiters;
    // The predicate itself collects the events, under the lock, and it runs before the first
    // block, so events triggered earlier return at once.
    m_cond.wait(lock, [&] {
        if (m_closed) {
            return true;
        }
        count = GetTriggeredEvents(taken, num);
        return count >= 1;
    });
    --m_untimed_waiters;
    return m_closed ? 0 : count;
}

u32 EqueueInternal::UntimedWaiters() {
    std::scoped_lock lock{m_mutex};
    return m_untimed_waiters;
}

bool EqueueInternal::AddSmallTimer(EqueueEvent& e) {
    const auto interval = BintimeToNs(*reinterpret_cast<const OrbisKernelBintime*>(e.event.data));
    std::scoped_lock lock{m_mutex};
    if (m_closed) {
        return false;
    }
    // Adding an ident that is already there replaces its timer and starts its interval afresh.
    m_small_timers.insert_or_assign(e.event.ident, SmallTimer{e.event, Clock::now(), interval});
    return true;
}

bool EqueueInternal::HasSmallTimers() {
    std::scoped_lock lock{m_mutex};
    return !m_small_timers.empty();
}

bool EqueueInternal::RemoveSmallTimer(u64 ident) {
    std::scoped_lock lock{m_mutex};
    return m_small_timers.erase(ident) != 0;
}

int EqueueInternal::WaitForSmallTimer(std::vector<OrbisKernelEvent>& taken, int num,
                                      u32 timeout_us) {
    // With room for no event the loop below could never collect one, and without a timeout it
    // would spin on.
    ASSERT(num >= 1);
    const auto start = Clock::now();
    taken.clear();
    for (;;) {
        const auto t = Clock::now();
        {
            std::scoped_lock lock{m_mutex};
            if (m_closed) {
                return 0;
            }
            for (auto it = m_small_timers.begin();
                 it != m_small_timers.end() && std::ssize(taken) < num;) {
                if (t - it->second.added >= it->second.interval) {
                    taken.push_back(it->second.event);
                    // Small timers fire once: a delivered one is gone and has to be added again.
                    it = m_small_timers.erase(it);
                } else {
                    ++it;
                }
            }
            if (!taken.empty()) {
                return static_cast<int>(taken.size());
            }
        }
        // The lock is released at this point, so other threads can add or remove timers or close
        // the queue between rounds. The timeout is checked after the timers, so one that is due is
        // still delivered in the round where time runs out.
        sched_yield();
        if (timeout_us != 0 && t >= start + std::chrono::microseconds{timeout_us}) {
            return 0;
        }
    }
}

bool EqueueInternal::ScheduleEvent(u64 ident, EventFilter filter, TimerExpiry callback) {
    std::scoped_lock lock{m_mutex};
    return ScheduleLocked(ident, filter, callback);
}

bool EqueueInternal::ScheduleLocked(u64 ident, EventFilter filter, TimerExpiry callback) {
    if (m_closed) {
        return false;
    }
    const auto it = std::find_if(m_events.begin(), m_events.end(),
                                 [&](const EqueueEvent& x) { return x.IsSame(ident, filter); });
    if (it == m_events.end()) {
        return false;
    }
    ASSERT(filter == EventFilter::Timer || filter == EventFilter::HrTimer);
    if (it->timer) {
        // Re-arming from the previous expiry keeps a periodic timer's phase.
        it->timer->cancel();
        // With a 10 ms interval and an expiry at 100 ms, re-arming at 103 ms sets 110 ms, not 113
        // ms.
        it->timer->expires_at(it->timer->expiry() + it->timer_interval);
    } else {
        const auto now = SteadyTimer::clock_type::now();
        const auto max = SteadyTimer::time_point::max();
        // Saturates at the clock's largest time point, since adding a huge guest period to the
        // current time would overflow.
        const auto expiry = it->timer_interval >= max - now ? max : now + it->timer_interval;
        it->timer = std::make_unique<SteadyTimer>(io_context, expiry);
    }
    // The handler runs later on the service thread, without this queue's lock. It captures a copy
    // of the event as it is at arming, because the entry may move within the vector or be erased
    // before the expiry.
    it->timer->async_wait(
        [handle = m_handle, callback, event = it->event](const boost::system::error_code& ec) {
            if (ec == boost::asio::error::operation_aborted) {
                LOG_DEBUG(Kernel_Event, "Timer cancelled");
                return;
            }
            if (ec) {
                LOG_ERROR(Kernel_Event, "Timer callback error: {}", ec.message());
                return;
            }
            callback(handle, event);
        });
    return true;
}

void EqueueInternal::Close() {
    std::vector<EqueueEvent> dropped;
    {
        std::scoped_lock lock{m_mutex};
        // Set under the lock, so a waiter either sees it before blocking or is woken by the
        // notification below.
        m_closed = true;
        dropped.swap(m_events);
        m_small_timers.clear();
        // Timers are cancelled while the lock still serialises them against the timer thread.
        for (auto& e : dropped) {
            if (e.timer) {
                e.timer->cancel();
            }
        }
        dropped.clear();
    }
    m_cond.notify_all();
}

bool EqueueInternal::IsClosed() {
    std::scoped_lock lock{m_mutex};
    return m_closed;
}

std::shared_ptr<EqueueInternal> GetEqueue(s64 handle) {
    std::scoped_lock lock{kqueues_mutex};
    const auto it = kqueues.find(static_cast<int>(handle));
    return it == kqueues.end() ? nullptr : it->second;
}

s64 CreateEqueue(const std::string& name) {
    return CreateRegistered(name, handle_table.Create(HandleTable::FileType::Equeue));
}

s64 CreateEqueueNamed(const char* format) {
    const s32 handle = handle_table.Create(HandleTable::FileType::Equeue);
    // snprintf cuts a longer name to 31 characters and keeps the terminator.
    char name[32]{};
    std::snprintf(name, sizeof(name), format, handle);
    return CreateRegistered(name, handle);
}

bool DeleteEqueue(s64 handle) {
    std::shared_ptr<EqueueInternal> queue;
    {
        std::scoped_lock lock{kqueues_mutex};
        const auto it = kqueues.find(static_cast<int>(handle));
        if (it == kqueues.end()) {
            return false;
        }
        // Taking the queue out of the registry first makes new lookups fail and lets only one of
        // two concurrent deletes go on; the local pointer keeps the queue alive for the steps
        // below.
        queue = std::move(it->second);
        kqueues.erase(it);
    }
    handle_table.Delete(static_cast<s32>(handle));
    std::vector<u64> irqs;
    {
        std::scoped_lock lock{queue->m_mutex};
        for (const auto& e : queue->m_events) {
            if (e.Filter() == EventFilter::GraphicsCore &&
                e.event.ident <= static_cast<u64>(Platform::InterruptId::InterruptIdMax)) {
                irqs.push_back(e.event.ident);
            }
        }
    }
    // Interrupt handlers are keyed by the queue's address; they must go before the address can be
    // reused. Taken outside the queue's lock: an interrupt's lock comes before a queue's.
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    for (const u64 id : irqs) {
        irq->Unregister(static_cast<Platform::InterruptId>(id), queue.get());
    }
    queue->Close();
    return true;
}

void StartTimerService() {
    std::scoped_lock lock{service_mutex};
    if (service_thread != nullptr) {
        return;
    }
    // After a stop, run() would return at once unless the context is restarted. The work guard
    // must also exist before the thread starts, or run() could end for lack of work.
    io_context.restart();
    work_guard = std::make_unique<WorkGuard>(io_context.get_executor());
    service_thread = new std::thread{[] { io_context.run(); }};
}

// Must not be called from a timer callback, as it joins the thread that runs them. stop() makes
// run() return even while timers are still armed, so their callbacks don't run during the
// shutdown.
void StopTimerService() {
    std::scoped_lock lock{service_mutex};
    if (service_thread == nullptr) {
        return;
    }
    work_guard.reset();
    io_context.stop();
    service_thread->join();
    delete service_thread;
    service_thread = nullptr;
}

} // namespace Libraries::Kernel
