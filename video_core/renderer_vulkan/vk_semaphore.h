#pragma once

#include <atomic>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

// The clock of one scheduler: a timeline semaphore with the tick the next submission signals and
// the highest tick the GPU is known to have reached. Every method may be called from any thread.
class Semaphore {
public:
    explicit Semaphore(const Instance& instance);
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    vk::Semaphore Handle() const {
        return *semaphore;
    }

    u64 CurrentTick() const {
        return current_tick.load(std::memory_order_acquire);
    }

    // The tick of the submission being made; ticks are handed out strictly in order.
    u64 NextTick() {
        return current_tick.fetch_add(1, std::memory_order_acq_rel);
    }

    u64 KnownGpuTick() const {
        return gpu_tick.load(std::memory_order_acquire);
    }

    bool IsFree(u64 tick) const {
        return KnownGpuTick() >= tick;
    }

    // Raises the known tick to the device's counter; never lowers it.
    void Refresh();

    // Blocks until the tick is complete. The tick must have been (or be about to be) submitted.
    void Wait(u64 tick);

    // Waits at most `timeout_ns`; true when the tick is complete.
    bool WaitFor(u64 tick, u64 timeout_ns);

private:
    vk::Result WaitOnDevice(u64 tick, u64 timeout_ns);

    const Instance& instance;
    vk::UniqueSemaphore semaphore;
    std::atomic<u64> gpu_tick{0};
    // Read for every draw by the recording thread, the only one that moves it, while the
    // threads that submit and wait raise `gpu_tick`: on a line of its own (the class's size
    // pads the rest of it), so that those writes do not take it from the recording thread's
    // core.
    alignas(64) std::atomic<u64> current_tick{1};
};

} // namespace Vulkan
