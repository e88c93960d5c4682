#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/types.h"

namespace Libraries::Kernel {

enum class EventFilter : s16 {
    None = 0,
    Read = -1,
    Write = -2,
    Aio = -3,
    Vnode = -4,
    Proc = -5,
    Signal = -6,
    Timer = -7,
    Fs = -9,
    Lio = -10,
    User = -11,
    Polling = -12,
    VideoOut = -13,
    GraphicsCore = -14,
    HrTimer = -15,
};

namespace EventFlags {
constexpr u16 Add = 0x1;
constexpr u16 Delete = 0x2;
constexpr u16 Enable = 0x4;
constexpr u16 Disable = 0x8;
constexpr u16 OneShot = 0x10;
constexpr u16 Clear = 0x20;
constexpr u16 Receipt = 0x40;
constexpr u16 Dispatch = 0x80;
constexpr u16 Flag1 = 0x2000;
constexpr u16 System = 0xF000;
} // namespace EventFlags

// Guest record; the layout is the platform's.
struct OrbisKernelEvent {
    u64 ident;
    s16 filter;
    u16 flags;
    u32 fflags;
    u64 data;
    void* udata;
};
static_assert(sizeof(OrbisKernelEvent) == 32);

struct OrbisKernelTimespec {
    s64 tv_sec;
    s64 tv_nsec;
};

// `frac` is a binary fraction of a second (units of 2^-64).
struct OrbisKernelBintime {
    s64 sec;
    s64 frac;
};

// High-resolution timers shorter than this are delivered by a busy-polling wait instead of the
// timer service, whose wake-up latency would swallow them.
constexpr s64 HrTimerSpinlockThresholdNs = 1'200'000;

using SteadyTimer = boost::asio::steady_timer;
using Clock = std::chrono::steady_clock;

struct EqueueEvent {
    OrbisKernelEvent event{};
    void* data{};
    Clock::time_point time_added{};
    std::chrono::nanoseconds timer_interval{};
    std::unique_ptr<SteadyTimer> timer;
    bool is_triggered{};

    bool IsSame(u64 ident, EventFilter filter) const {
        return event.ident == ident && event.filter == static_cast<s16>(filter);
    }
    EventFilter Filter() const {
        return static_cast<EventFilter>(event.filter);
    }

    // Video-out trigger; the caller holds the queue's lock.
    void TriggerDisplay(void* hint);
};

// Timer expiry callbacks get the queue's handle, not the queue: the queue may be gone by then.
using TimerExpiry = void (*)(s64 handle, const OrbisKernelEvent& event);

class EqueueInternal {
public:
    struct SmallTimer {
        OrbisKernelEvent event;
        Clock::time_point added;
        std::chrono::nanoseconds interval;
    };

    EqueueInternal(s64 handle, std::string name);
    ~EqueueInternal();

    EqueueInternal(const EqueueInternal&) = delete;
    EqueueInternal& operator=(const EqueueInternal&) = delete;

    s64 Handle() const {
        return m_handle;
    }
    const std::string& Name() const {
        return m_name;
    }

    bool AddEvent(EqueueEvent& event);
    bool RemoveEvent(u64 ident, EventFilter filter);
    bool TriggerEvent(u64 ident, EventFilter filter, void* trigger_data);
    // Number of events written to `ev`; 0 on timeout or when the queue was closed meanwhile.
    // `ev` and `timeout_us` are the game's: they are touched only while no lock is held.
    int WaitForEvents(OrbisKernelEvent* ev, int num, const u32* timeout_us);
    // Moves up to `num` triggered events into `taken` (emptied first). Caller holds m_mutex.
    int GetTriggeredEvents(std::vector<OrbisKernelEvent>& taken, int num);

    bool AddSmallTimer(EqueueEvent& event);
    bool HasSmallTimers();
    bool RemoveSmallTimer(u64 ident);
    int WaitForSmallTimer(std::vector<OrbisKernelEvent>& taken, int num, u32 timeout_us);

    // Arms the timer of a Timer or HrTimer entry on the timer service.
    bool ScheduleEvent(u64 ident, EventFilter filter, TimerExpiry callback);

    // Drops every entry (cancelling its timer) and wakes every waiter, which then return without
    // events. Called when the game deletes the queue; later adds and triggers find it closed.
    void Close();
    bool IsClosed();
    // Threads inside an untimed wait on this queue (a waiter is observable without sleeping).
    u32 UntimedWaiters();

    std::mutex m_mutex;
    std::vector<EqueueEvent> m_events;
    std::condition_variable m_cond;
    std::unordered_map<u64, SmallTimer> m_small_timers;

private:
    // WaitForEvents into host memory; no timeout waits for ever.
    int TakeEvents(std::vector<OrbisKernelEvent>& taken, int num, std::optional<u32> timeout_us);
    bool ScheduleLocked(u64 ident, EventFilter filter, TimerExpiry callback);

    s64 m_handle;
    std::string m_name;
    bool m_closed{};
    u32 m_untimed_waiters{};
};

// Registry of live queues. Lookups hand out shared ownership so that a queue deleted by one game
// thread stays valid for a waiter, a timer or an interrupt handler that is still using it.
std::shared_ptr<EqueueInternal> GetEqueue(s64 handle);
// Takes the next handle, creates and registers the queue; returns the handle.
s64 CreateEqueue(const std::string& name);
// Names the queue after its own handle with `format` (one %i).
s64 CreateEqueueNamed(const char* format);
// Unregisters and closes the queue; false when the handle names none.
bool DeleteEqueue(s64 handle);

// The timer service: one thread running `io_context`, kept alive by a work guard while no timer
// is armed. Start is idempotent.
extern boost::asio::io_context& io_context;
void StartTimerService();
void StopTimerService();

} // namespace Libraries::Kernel
