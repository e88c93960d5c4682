/*
 * Follows the GPU's progress on a timeline semaphore and keeps the highest counter read so far in
 * `gpu_tick`, so that a tick already known to be reached costs no device call. Wait and WaitFor
 * test that cached tick, raise it with Refresh and test again, and block in WaitOnDevice only if
 * both tests fail. After blocking they refresh once more, so that IsFree on other threads sees the
 * progress too. Device loss, from a query or a wait, goes to GpuCrashDiag before the assertion.
 */
#include <limits>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_crash_diag.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace Vulkan {

Semaphore::Semaphore(const Instance& instance_) : instance{instance_} {
    // The counter starts at 0 like `gpu_tick`, while `current_tick` starts at 1, so the first tick
    // handed out is not free until it is signalled.
    const vk::StructureChain<vk::SemaphoreCreateInfo, vk::SemaphoreTypeCreateInfo> create_info{
        vk::SemaphoreCreateInfo{},
        vk::SemaphoreTypeCreateInfo{vk::SemaphoreType::eTimeline, 0},
    };
    auto [result, handle] = instance.GetDevice().createSemaphoreUnique(create_info.get());
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create master semaphore: {}",
               vk::to_string(result));
    semaphore = std::move(handle);
}

Semaphore::~Semaphore() = default;

void Semaphore::Refresh() {
    u64 expected = gpu_tick.load(std::memory_order_acquire);
    while (true) {
        u64 counter{};
        const vk::Result result =
            instance.GetDevice().getSemaphoreCounterValue(*semaphore, &counter);
        if (result != vk::Result::eSuccess) [[unlikely]] {
            if (result == vk::Result::eErrorDeviceLost) {
                GpuCrashDiag::ReportDeviceLost(instance, "semaphore query");
            }
            ASSERT_MSG(false, "Failed to get master semaphore value: {}", vk::to_string(result));
        }
        // A smaller counter does not replace the known tick: with 9 known and 7 read, 9 stays.
        if (counter < expected) {
            return;
        }
        // An atomic maximum: a lost race re-reads both values instead of storing a stale counter.
        if (gpu_tick.compare_exchange_weak(expected, counter, std::memory_order_acq_rel)) {
            return;
        }
    }
}

vk::Result Semaphore::WaitOnDevice(u64 tick, u64 timeout_ns) {
    const vk::Semaphore handle = *semaphore;
    const vk::SemaphoreWaitInfo wait_info{{}, 1, &handle, &tick};
    const vk::Result result = instance.GetDevice().waitSemaphores(wait_info, timeout_ns);
    if (result == vk::Result::eErrorDeviceLost) [[unlikely]] {
        GpuCrashDiag::ReportDeviceLost(instance, "semaphore wait");
        ASSERT_MSG(false, "Device lost while waiting for the GPU");
    }
    return result;
}

void Semaphore::Wait(u64 tick) {
    if (IsFree(tick)) {
        return;
    }
    Refresh();
    if (IsFree(tick)) {
        return;
    }
    while (true) {
        const vk::Result result = WaitOnDevice(tick, std::numeric_limits<u64>::max());
        if (result == vk::Result::eSuccess) {
            Refresh();
            return;
        }
        // Only a timeout is worth another try; an out-of-memory answer would repeat forever.
        ASSERT_MSG(result == vk::Result::eTimeout, "Failed to wait for master semaphore: {}",
                   vk::to_string(result));
    }
}

bool Semaphore::WaitFor(u64 tick, u64 timeout_ns) {
    if (IsFree(tick)) {
        return true;
    }
    Refresh();
    if (IsFree(tick)) {
        return true;
    }
    const vk::Result result = WaitOnDevice(tick, timeout_ns);
    // Refreshed even after a timeout: the GPU may reach the tick between the timeout and this
    // query, and IsFree then still gives true.
    Refresh();
    return result == vk::Result::eSuccess || IsFree(tick);
}

} // namespace Vulkan
