// Guest faults handed from the signal handler to threads that may lock, allocate and wait.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/thread.h"
#include "video_core/buffer_cache/fault_hand_off.h"

namespace VideoCore {

namespace {

// The first workers; more start while faults are being served.
constexpr u32 InitialWorkers = 2;

[[gnu::tls_model("initial-exec")]] constinit thread_local bool t_fault_worker = false;

// Sleeps while `word` holds `expected`. A raw system call: safe inside a signal handler, and it
// may return early, so callers check again.
void FutexWait(std::atomic<u32>& word, u32 expected) {
    syscall(SYS_futex, reinterpret_cast<u32*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

void FutexWake(std::atomic<u32>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<u32*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr,
            0);
}

static_assert(sizeof(std::atomic<u32>) == sizeof(u32) && std::atomic<u32>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

} // namespace

FaultHandOff::FaultHandOff(Serve serve_) : serve{std::move(serve_)} {
    std::scoped_lock lock{workers_mutex};
    for (u32 i = 0; i < InitialWorkers; ++i) {
        StartWorker();
    }
}

FaultHandOff::~FaultHandOff() {
    stopping.store(true, std::memory_order_release);
    posted_seq.fetch_add(1, std::memory_order_release);
    FutexWake(posted_seq, INT_MAX);
    std::vector<std::thread> joined;
    {
        std::scoped_lock lock{workers_mutex};
        joined = std::move(workers);
    }
    for (std::thread& worker : joined) {
        worker.join();
    }
    // A fault posted while the workers stopped is refused, so its thread goes on to the next
    // handler instead of sleeping for ever.
    for (Slot& slot : slots) {
        u32 expected = Posted;
        if (slot.state.compare_exchange_strong(expected, Refused, std::memory_order_acq_rel)) {
            FutexWake(slot.state, 1);
        }
    }
}

bool FaultHandOff::OnWorker() {
    return t_fault_worker;
}

// Caller holds workers_mutex.
void FaultHandOff::StartWorker() {
    idle.fetch_add(1, std::memory_order_relaxed);
    workers.emplace_back([this] { WorkerLoop(); });
}

bool FaultHandOff::Post(const FaultRequest& request) {
    if (t_fault_worker) {
        // A fault taken by the service itself: no other thread would answer it.
        return serve(request);
    }
    // The interrupted code may be about to read errno, which the futex calls can change.
    const int saved_errno = errno;
    Slot* slot = nullptr;
    while (slot == nullptr) {
        const u32 seen = freed_seq.load(std::memory_order_acquire);
        for (Slot& candidate : slots) {
            u32 expected = Free;
            if (candidate.state.compare_exchange_strong(expected, Filling,
                                                        std::memory_order_acquire)) {
                slot = &candidate;
                break;
            }
        }
        if (slot == nullptr) {
            free_waiters.fetch_add(1, std::memory_order_seq_cst);
            FutexWait(freed_seq, seen);
            free_waiters.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
    slot->request = request;
    slot->state.store(Posted, std::memory_order_release);
    posted_seq.fetch_add(1, std::memory_order_release);
    FutexWake(posted_seq, 1);

    u32 state = slot->state.load(std::memory_order_acquire);
    while (state == Posted || state == Serving) {
        FutexWait(slot->state, state);
        state = slot->state.load(std::memory_order_acquire);
    }
    slot->state.store(Free, std::memory_order_release);
    freed_seq.fetch_add(1, std::memory_order_seq_cst);
    if (free_waiters.load(std::memory_order_seq_cst) != 0) {
        FutexWake(freed_seq, INT_MAX);
    }
    errno = saved_errno;
    return state == Handled;
}

FaultHandOff::Slot* FaultHandOff::ClaimPosted() {
    for (Slot& slot : slots) {
        u32 expected = Posted;
        if (slot.state.compare_exchange_strong(expected, Serving, std::memory_order_acquire)) {
            return &slot;
        }
    }
    return nullptr;
}

void FaultHandOff::WorkerLoop() {
    t_fault_worker = true;
    Common::SetCurrentThreadName("brinHost:GuestFaults");
    while (true) {
        const u32 seen = posted_seq.load(std::memory_order_acquire);
        if (stopping.load(std::memory_order_acquire)) {
            return;
        }
        Slot* const slot = ClaimPosted();
        if (slot == nullptr) {
            FutexWait(posted_seq, seen);
            continue;
        }
        if (idle.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Serving may wait for a thread whose own fault would need a worker.
            std::scoped_lock lock{workers_mutex};
            if (!stopping.load(std::memory_order_acquire) && workers.size() < NumSlots) {
                StartWorker();
            }
        }
        FaultRequest& request = slot->request;
        bool handled = false;
        try {
            Core::FaultThreadState::Adopt adopt{request.origin};
            handled = serve(request);
        } catch (...) {
            // Left unanswered, the faulting thread would sleep for ever; unclaimed, its fault
            // reaches the next handler and the program's report.
            handled = false;
        }
        idle.fetch_add(1, std::memory_order_acq_rel);
        slot->state.store(handled ? Handled : Refused, std::memory_order_release);
        FutexWake(slot->state, 1);
    }
}

} // namespace VideoCore
