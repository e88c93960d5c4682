#pragma once

#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

// A queue of its own for readback copies, so that a readback does not wait for
// the graphics command buffer being recorded. It signals its own timeline.
class ReadbackQueue {
public:
    struct Job {
        vk::Buffer src;
        vk::Buffer dst;
        std::span<const vk::BufferCopy> copies;
    };
    struct Wait {
        vk::Semaphore semaphore;
        u64 tick;
    };
    static constexpr size_t MaxWaits = 4;

    explicit ReadbackQueue(const Vulkan::Instance& instance);
    ~ReadbackQueue();

    ReadbackQueue(const ReadbackQueue&) = delete;
    ReadbackQueue& operator=(const ReadbackQueue&) = delete;

    // Records all jobs into one command buffer and submits it after the waits;
    // returns the tick it signals.
    u64 Submit(std::span<const Job> jobs, std::span<const Wait> waits);

    Vulkan::Semaphore& Semaphore() {
        return semaphore;
    }
    bool IsFree(u64 tick) {
        if (semaphore.IsFree(tick)) {
            return true;
        }
        semaphore.Refresh();
        return semaphore.IsFree(tick);
    }

private:
    const Vulkan::Instance& instance;
    Vulkan::Semaphore semaphore;
    Vulkan::CommandPool command_pool;
};

} // namespace VideoCore
