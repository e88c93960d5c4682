/*
 * Batches buffer copies into a single-use command buffer, submits it to the instance's readback
 * queue and returns the timeline tick signalled on completion. The copied data is ready for the
 * host only once that tick is reached. The command pool is built on the same semaphore that the
 * submissions signal.
 */
#include "common/assert.h"
#include "common/perf.h"
#include "video_core/buffer_cache/readback_queue.h"
#include "video_core/renderer_vulkan/vk_asc_family.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_crash_diag.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {

namespace {

// The pool is created on the readback family: the family is chosen per thread
// at the moment the pool is made.
Vulkan::CommandPool MakePool(const Vulkan::Instance& instance, Vulkan::Semaphore* semaphore) {
    struct FamilyScope {
        FamilyScope() {
            if (kel::asc_family::readback_family != -1) {
                kel::asc_family::pool_family = kel::asc_family::readback_family;
            }
        }
        // Runs after the returned pool is constructed, so the override covers exactly that
        // construction and later pools on this thread do not inherit it.
        ~FamilyScope() {
            kel::asc_family::pool_family = -1;
        }
    } scope;
    return Vulkan::CommandPool{instance, semaphore};
}

} // namespace

// The semaphore must be initialised before the pool, which receives its address.
ReadbackQueue::ReadbackQueue(const Vulkan::Instance& instance_)
    : instance{instance_}, semaphore{instance_}, command_pool{MakePool(instance_, &semaphore)} {
}

// Submitted work may still use the command buffers and the semaphore, so the queue drains before
// the members are destroyed.
ReadbackQueue::~ReadbackQueue() {
    (void)instance.GetReadbackQueue().waitIdle();
}

u64 ReadbackQueue::Submit(std::span<const Job> jobs, std::span<const Wait> waits) {
    const vk::CommandBuffer cmdbuf = command_pool.Commit();
    Vulkan::Check(cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    for (const Job& job : jobs) {
        cmdbuf.copyBuffer(job.src, job.dst, job.copies);
    }
    // Reaching the tick does not by itself make the copies visible to host reads; this barrier
    // does.
    const vk::MemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eCopy,
                                     vk::AccessFlagBits2::eTransferWrite,
                                     vk::PipelineStageFlagBits2::eHost,
                                     vk::AccessFlagBits2::eHostRead};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    Vulkan::Check(cmdbuf.end());

    const u64 signal_tick = semaphore.NextTick();
    std::array<vk::Semaphore, MaxWaits> wait_semas{};
    std::array<u64, MaxWaits> wait_ticks{};
    std::array<vk::PipelineStageFlags, MaxWaits> wait_stages{};
    u32 num_waits = 0;
    for (const Wait& wait : waits) {
        // A timeline value is never below 0, so such a wait is already met and takes no slot.
        // Ticks 7, 0, 9 fill slots 0 and 1, and only those count towards MaxWaits.
        if (wait.tick == 0) {
            continue;
        }
        ASSERT_MSG(num_waits < MaxWaits, "Readback submission with more than {} waits", MaxWaits);
        wait_semas[num_waits] = wait.semaphore;
        wait_ticks[num_waits] = wait.tick;
        wait_stages[num_waits] = vk::PipelineStageFlagBits::eTransfer;
        ++num_waits;
    }
    const vk::Semaphore signal = semaphore.Handle();
    const vk::TimelineSemaphoreSubmitInfo timeline{num_waits, wait_ticks.data(), 1, &signal_tick};
    const vk::SubmitInfo info{num_waits, wait_semas.data(), wait_stages.data(), 1, &cmdbuf, 1,
                              &signal, &timeline};
    const vk::Result result = instance.GetReadbackQueue().submit(info);
    // Device loss is reported before the assertion below fails on the same result.
    if (result == vk::Result::eErrorDeviceLost) {
        Vulkan::GpuCrashDiag::ReportDeviceLost(instance, "readback submit");
    }
    ASSERT_MSG(result == vk::Result::eSuccess, "Readback submit failed: {}", vk::to_string(result));
    Common::Perf::Add(Common::Perf::Counter::ReadbackQueueSubmits, 1);
    return signal_tick;
}

} // namespace VideoCore
