// Recording cost per command and submit-and-wait latency of the scheduler, each as a ratio against
// doing the same with a plain Vulkan command buffer on the same device. The streamed way is timed
// on both of its threads: the producer that records into the stream, and the recorder thread that
// replays it into a command buffer (its CPU time per command, its submission included). The sides
// run in alternating blocks and each keeps its fastest block. With `--busy N`, N threads spin
// beside the benchmark to show the figures on a machine whose cores are taken. Run on any Vulkan
// device; with the software device set VK_ICD_FILENAMES to its manifest.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "alternate.h"
#include "common/perf.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "report.h"

namespace {

constexpr u32 CommandsPerRound = 4096;
constexpr u32 RecordBlocks = 40;
constexpr u32 SubmitBlocks = 15;
constexpr u32 SubmissionsPerBlock = 40;
constexpr u64 TargetBytes = 1 << 20;

// The fill pattern every variant records: 4-byte fills walking through the target buffer.
template <typename Fill>
void RecordFills(const Fill& fill) {
    for (u32 i = 0; i < CommandsPerRound; ++i) {
        fill((i * 4) % TargetBytes, i);
    }
}

// CPU nanoseconds of the scheduler's recorder threads ("brinHost:GpuCommandRecorder", which the
// kernel cuts to "brinHost:GpuCom").
u64 RecorderCpuNs() {
    u64 total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream{task.path() / "comm"}, comm);
        if (comm.rfind("brinHost:GpuCom", 0) != 0) {
            continue;
        }
        u64 ns = 0;
        std::ifstream{task.path() / "schedstat"} >> ns;
        total += ns;
    }
    return total;
}

// Threads that keep cores busy while they live.
class BusyCores {
public:
    explicit BusyCores(u32 count) {
        for (u32 i = 0; i < count; ++i) {
            threads.emplace_back([this] {
                u64 spin = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    spin = spin * 3 + 1;
                }
                sink.fetch_add(spin, std::memory_order_relaxed);
            });
        }
    }
    ~BusyCores() {
        stop = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

private:
    std::atomic<bool> stop{false};
    std::atomic<u64> sink{0};
    std::vector<std::thread> threads;
};

} // namespace

int main(int argc, char** argv) {
    using namespace Vulkan;
    u32 busy = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--busy") == 0) {
            busy = static_cast<u32>(std::strtoul(argv[i + 1], nullptr, 10));
        }
    }
    Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    const vk::Device device = instance.GetDevice();

    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = TargetBytes;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer target_raw = VK_NULL_HANDLE;
    Allocation* allocation = nullptr;
    if (CreateBuffer(instance.GetAllocator(), buffer_info, {}, &target_raw, &allocation,
                     nullptr) != VK_SUCCESS) {
        std::fprintf(stderr, "buffer creation failed\n");
        return 1;
    }
    const vk::Buffer target{target_raw};

    // Plain command buffer: the baseline.
    auto [pool_result, pool] = device.createCommandPoolUnique(
        {vk::CommandPoolCreateFlagBits::eResetCommandBuffer, instance.GetGraphicsQueueFamilyIndex()});
    auto [alloc_result, cmdbufs] =
        device.allocateCommandBuffers({*pool, vk::CommandBufferLevel::ePrimary, 1});
    auto [fence_result, fence] = device.createFenceUnique({});
    if (pool_result != vk::Result::eSuccess || alloc_result != vk::Result::eSuccess ||
        fence_result != vk::Result::eSuccess) {
        std::fprintf(stderr, "setup failed\n");
        return 1;
    }
    const vk::CommandBuffer cmdbuf = cmdbufs[0];

    // The product's settings for the streamed way.
    auto& tuning = Common::Perf::GetTuning();
    tuning.threaded_recording = true;
    tuning.recorder_spin_us = 20;
    Scheduler streamed{instance};
    streamed.AllowThreadedRecording();
    streamed.Finish();
    Scheduler session{instance};
    const CommandRecorder stream_recorder = streamed.Recorder();
    const CommandRecorder session_recorder = session.Recorder();

    const BusyCores busy_cores{busy};

    // Recording. Each side's block is one round of fills; the command buffer's begin and end, and
    // the schedulers' submissions, stay outside the timed part. The recorder thread's CPU time is
    // read around the whole streamed round, its replay and submission included.
    double replay_best = 1e30;
    const auto direct_round = [&] {
        (void)cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        const auto start = std::chrono::steady_clock::now();
        RecordFills([&](u64 offset, u32 value) { cmdbuf.fillBuffer(target, offset, 4, value); });
        const auto done = std::chrono::steady_clock::now();
        (void)cmdbuf.end();
        (void)cmdbuf.reset();
        return done - start;
    };
    // Each side's own timing, kept by hand since the untimed parts sit inside the block.
    double direct_best = 1e30, stream_best = 1e30, session_best = 1e30;
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    for (u32 block = 0; block < RecordBlocks + 3; ++block) {
        const bool counted = block >= 3; // the driver grows its command storage at first
        const double direct = seconds(direct_round());

        const u64 replay_start = RecorderCpuNs();
        auto start = std::chrono::steady_clock::now();
        RecordFills(
            [&](u64 offset, u32 value) { stream_recorder.fillBuffer(target, offset, 4, value); });
        const double stream = seconds(std::chrono::steady_clock::now() - start);
        streamed.Finish();
        const double replay = static_cast<double>(RecorderCpuNs() - replay_start) * 1e-9;

        start = std::chrono::steady_clock::now();
        RecordFills(
            [&](u64 offset, u32 value) { session_recorder.fillBuffer(target, offset, 4, value); });
        const double direct_session = seconds(std::chrono::steady_clock::now() - start);
        session.Finish();
        if (counted) {
            direct_best = std::min(direct_best, direct);
            stream_best = std::min(stream_best, stream);
            session_best = std::min(session_best, direct_session);
            replay_best = std::min(replay_best, replay);
        }
    }

    // Submit and wait of an empty session, as a frame's last submission does.
    const std::vector<double> submit = KelBench::BestOfAlternatingBlocks(
        SubmitBlocks,
        [&] {
            for (u32 i = 0; i < SubmissionsPerBlock; ++i) {
                (void)cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
                (void)cmdbuf.end();
                const vk::SubmitInfo submit_info{0, nullptr, nullptr, 1, &cmdbuf};
                (void)instance.GetGraphicsQueue().submit(submit_info, *fence);
                (void)device.waitForFences(*fence, true, UINT64_MAX);
                (void)device.resetFences(*fence);
                (void)cmdbuf.reset();
            }
        },
        [&] {
            for (u32 i = 0; i < SubmissionsPerBlock; ++i) {
                streamed.Finish();
            }
        },
        [&] {
            for (u32 i = 0; i < SubmissionsPerBlock; ++i) {
                session.Finish();
            }
        });

    const double commands = CommandsPerRound;
    const double direct_ns = direct_best * 1e9 / commands;
    const double stream_ns = stream_best * 1e9 / commands;
    const double replay_ns = replay_best * 1e9 / commands;
    const double session_ns = session_best * 1e9 / commands;
    const double direct_us = submit[0] * 1e6 / SubmissionsPerBlock;
    const double stream_us = submit[1] * 1e6 / SubmissionsPerBlock;
    const double session_us = submit[2] * 1e6 / SubmissionsPerBlock;
    KelBench::PrintHost();
    std::printf("device: %s; busy threads beside: %u\n", instance.GetModelName().c_str(), busy);
    std::printf("record ns/command: vulkan %.1f | streamed producer %.1f (x%.2f), recorder thread "
                "%.1f (x%.2f) | direct session %.1f (x%.2f)\n",
                direct_ns, stream_ns, stream_ns / direct_ns, replay_ns, replay_ns / direct_ns,
                session_ns, session_ns / direct_ns);
    std::printf("submit and wait us: vulkan %.1f | scheduler, streamed %.1f (x%.2f, target <= "
                "1.5) | scheduler, direct session %.1f (x%.2f)\n",
                direct_us, stream_us, stream_us / direct_us, session_us, session_us / direct_us);
    KelBench::ReportRow("streamed recording, producer / direct recording", stream_ns, direct_ns,
                        "ns");
    KelBench::ReportRow("streamed recording, recorder thread / direct recording", replay_ns,
                        direct_ns, "ns");
    KelBench::ReportRow("streamed submit and wait / direct Vulkan", stream_us, direct_us, "us",
                        KelBench::Target::AtMost(1.5));

    DestroyBuffer(instance.GetAllocator(), target_raw, allocation);
    return 0;
}
