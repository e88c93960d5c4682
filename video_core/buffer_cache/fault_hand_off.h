#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/types.h"
#include "core/fault_thread_state.h"

namespace VideoCore {

// A guest fault as the faulting thread hands it over.
struct FaultRequest {
    VAddr address = 0;
    u64 rip = 0;
    bool write = false;
    // The faulting thread's kernel id, for reports.
    u32 thread = 0;
    Core::FaultThreadState::Snapshot origin;
};

// Serves guest faults on threads prepared for it, so that a signal handler never waits for a
// lock, allocates or reaches Vulkan. The faulting thread puts its fault in a free slot of a fixed
// table, wakes a worker and sleeps on the slot's word with a raw futex until the worker answers;
// nothing on that side allocates or locks. A worker adopts the faulting thread's fault-path
// state while it serves. A worker that takes a fault starts another first when none would be
// left idle, so faults whose service waits for another thread (the command processor, whose own
// faults come here too) never queue behind each other.
class FaultHandOff {
public:
    using Serve = std::function<bool(const FaultRequest&)>;

    static constexpr u32 NumSlots = 128;

    // Starts the first workers.
    explicit FaultHandOff(Serve serve);
    // Refuses faults still waiting and joins the workers.
    ~FaultHandOff();

    FaultHandOff(const FaultHandOff&) = delete;
    FaultHandOff& operator=(const FaultHandOff&) = delete;

    // Safe inside a signal handler. Waits until a worker served `request` and returns its answer;
    // on a worker's own thread it serves the fault there.
    bool Post(const FaultRequest& request);

    // Whether the calling thread is one of the workers.
    static bool OnWorker();

private:
    enum SlotState : u32 {
        Free,
        Filling,
        Posted,
        Serving,
        Handled,
        Refused,
    };
    struct Slot {
        std::atomic<u32> state{Free};
        FaultRequest request;
    };

    void WorkerLoop();
    void StartWorker();
    Slot* ClaimPosted();

    Serve serve;
    std::array<Slot, NumSlots> slots;
    // Advances with every posted fault and when the workers are to stop; workers sleep on it.
    std::atomic<u32> posted_seq{0};
    // Advances whenever a slot becomes free; a thread that found none sleeps on it.
    std::atomic<u32> freed_seq{0};
    std::atomic<u32> free_waiters{0};
    std::atomic<u32> idle{0};
    std::atomic<bool> stopping{false};

    std::mutex workers_mutex;
    std::vector<std::thread> workers;
};

} // namespace VideoCore
