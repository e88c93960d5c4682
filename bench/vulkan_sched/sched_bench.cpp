// Recording cost per command and submit latency of the scheduler, each as a ratio against doing
// the same with a plain Vulkan command buffer on the same device. Run on any Vulkan device; with
// the software device set VK_ICD_FILENAMES to its manifest.

#include <chrono>
#include <cstdio>
#include <functional>

#include "common/perf.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr u32 CommandsPerRound = 4096;
constexpr u32 Rounds = 50;
constexpr u32 Submissions = 300;
constexpr u64 TargetBytes = 1 << 20;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The fill pattern every variant records: 4-byte fills walking through the target buffer.
template <typename Fill>
void RecordFills(const Fill& fill) {
    for (u32 i = 0; i < CommandsPerRound; ++i) {
        fill((i * 4) % TargetBytes, i);
    }
}

} // namespace

int main() {
    using namespace Vulkan;
    Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    const vk::Device device = instance.GetDevice();

    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = TargetBytes;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer target_raw = VK_NULL_HANDLE;
    Allocation* allocation = nullptr;
    AllocationInfo allocation_info{};
    CreateBuffer(instance.GetAllocator(), buffer_info, {}, &target_raw, &allocation,
                 &allocation_info);
    const vk::Buffer target{target_raw};

    // Plain command buffer: the baseline.
    auto [pool_result, pool] = device.createCommandPoolUnique(
        {vk::CommandPoolCreateFlagBits::eResetCommandBuffer, instance.GetGraphicsQueueFamilyIndex()});
    auto [alloc_result, cmdbufs] =
        device.allocateCommandBuffers({*pool, vk::CommandBufferLevel::ePrimary, 1});
    const vk::CommandBuffer cmdbuf = cmdbufs[0];
    auto [fence_result, fence] = device.createFenceUnique({});
    if (pool_result != vk::Result::eSuccess || alloc_result != vk::Result::eSuccess ||
        fence_result != vk::Result::eSuccess) {
        std::fprintf(stderr, "setup failed\n");
        return 1;
    }

    // The first rounds include the driver growing its command storage; they are not measured.
    constexpr u32 WarmUpRounds = 5;
    Clock::duration direct_record{};
    for (u32 round = 0; round < Rounds + WarmUpRounds; ++round) {
        (void)cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        const auto start = Clock::now();
        RecordFills([&](u64 offset, u32 value) { cmdbuf.fillBuffer(target, offset, 4, value); });
        if (round >= WarmUpRounds) {
            direct_record += Clock::now() - start;
        }
        (void)cmdbuf.end();
        (void)cmdbuf.reset();
    }

    Clock::duration direct_submit{};
    for (u32 i = 0; i < Submissions; ++i) {
        const auto start = Clock::now();
        (void)cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        (void)cmdbuf.end();
        const vk::SubmitInfo submit{0, nullptr, nullptr, 1, &cmdbuf};
        (void)instance.GetGraphicsQueue().submit(submit, *fence);
        (void)device.waitForFences(*fence, true, UINT64_MAX);
        direct_submit += Clock::now() - start;
        (void)device.resetFences(*fence);
        (void)cmdbuf.reset();
    }

    auto& tuning = Common::Perf::GetTuning();
    tuning.threaded_recording = true;
    tuning.recorder_spin_us = 20;
    const auto measure = [&](bool threaded, Clock::duration& record, Clock::duration& submit) {
        Scheduler scheduler{instance};
        if (threaded) {
            scheduler.AllowThreadedRecording();
        }
        scheduler.Finish();
        const CommandRecorder recorder = scheduler.Recorder();
        for (u32 round = 0; round < Rounds + WarmUpRounds; ++round) {
            const auto start = Clock::now();
            RecordFills(
                [&](u64 offset, u32 value) { recorder.fillBuffer(target, offset, 4, value); });
            if (round >= WarmUpRounds) {
                record += Clock::now() - start;
            }
            scheduler.Finish();
        }
        for (u32 i = 0; i < Submissions; ++i) {
            const auto start = Clock::now();
            scheduler.Finish();
            submit += Clock::now() - start;
        }
    };
    Clock::duration stream_record{}, stream_submit{}, session_record{}, session_submit{};
    measure(true, stream_record, stream_submit);
    measure(false, session_record, session_submit);

    const double commands = static_cast<double>(CommandsPerRound) * Rounds;
    const double direct_ns = Seconds(direct_record) * 1e9 / commands;
    const double stream_ns = Seconds(stream_record) * 1e9 / commands;
    const double session_ns = Seconds(session_record) * 1e9 / commands;
    const double direct_us = Seconds(direct_submit) * 1e6 / Submissions;
    const double stream_us = Seconds(stream_submit) * 1e6 / Submissions;
    const double session_us = Seconds(session_submit) * 1e6 / Submissions;
    std::printf("device: %s\n", instance.GetModelName().c_str());
    std::printf("record ns/command: vulkan %.1f | recorder, streamed %.1f (x%.2f) | recorder, "
                "direct session %.1f (x%.2f)\n",
                direct_ns, stream_ns, stream_ns / direct_ns, session_ns, session_ns / direct_ns);
    std::printf("submit and wait us: vulkan %.1f | scheduler, streamed %.1f (x%.2f) | scheduler, "
                "direct session %.1f (x%.2f)\n",
                direct_us, stream_us, stream_us / direct_us, session_us, session_us / direct_us);

    DestroyBuffer(instance.GetAllocator(), target_raw, allocation);
    return 0;
}
