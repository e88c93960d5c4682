// Detiling throughput of the tiling pass against a plain buffer copy of the same size on the
// same device, for a thin and a thick tile mode. Printed as a ratio (detile bytes per second over
// copy bytes per second). With the software device set VK_ICD_FILENAMES to its manifest.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/tile_manager.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u32 Rounds = 20;
constexpr u32 WarmUpRounds = 2;

// The fastest round: on a shared machine the others measure the neighbours as much as the work.
double TimeRounds(Vulkan::Scheduler& scheduler, const std::function<void()>& work) {
    Clock::duration best = Clock::duration::max();
    for (u32 round = 0; round < Rounds + WarmUpRounds; ++round) {
        const auto start = Clock::now();
        work();
        scheduler.Finish();
        if (round >= WarmUpRounds) {
            best = std::min(best, Clock::now() - start);
        }
    }
    return std::chrono::duration<double>(best).count();
}

VideoCore::ImageInfo Surface(AmdGpu::TileMode mode, u32 width, u32 height, u32 layers) {
    VideoCore::ImageInfo info;
    info.tile_mode = mode;
    info.array_mode = AmdGpu::GetArrayMode(mode);
    info.props.is_tiled = 1;
    info.type = AmdGpu::ImageType::Color2D;
    info.num_bits = 32;
    info.pitch = width;
    info.size = {width, height, 1};
    info.resources = {1, layers};
    info.UpdateSize();
    return info;
}

} // namespace

int main() {
    Vulkan::Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    VideoCore::TileManager tiles{instance, scheduler, runtime};

    const VideoCore::ImageInfo cases[] = {
        Surface(AmdGpu::TileMode::Thin2DThin, 1024, 1024, 1),
        Surface(AmdGpu::TileMode::Thick2DThick, 512, 512, 4),
    };
    for (const auto& info : cases) {
        VideoCore::Buffer source{instance, 0, info.guest_size, VideoCore::MemoryType::DeviceLocal,
                                 "bench source"};
        VideoCore::Buffer target{instance, 0, info.guest_size, VideoCore::MemoryType::DeviceLocal,
                                 "bench target"};
        tiles.GetTilingPipeline(info, false);
        const double copy = TimeRounds(scheduler, [&] {
            const vk::BufferCopy region{0, 0, info.guest_size};
            scheduler.Recorder().copyBuffer(source.Handle(), target.Handle(),
                                            std::span{&region, 1});
        });
        const double detile =
            TimeRounds(scheduler, [&] { tiles.DetileImage(&source, 0, info); });
        std::printf("%s %u bytes: copy %.3f ms, detile %.3f ms, detile/copy throughput %.2fx\n",
                    std::string{AmdGpu::NameOf(info.tile_mode)}.c_str(), info.guest_size,
                    copy * 1e3, detile * 1e3, copy / detile);
    }
    return 0;
}
