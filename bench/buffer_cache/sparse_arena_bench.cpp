// Sparse arenas against host-import arenas in one process, on a device that has both
// (Mesa 25's software device: set VK_ICD_FILENAMES to its manifest):
// - making 64 MiB of fresh guest range resident and submitting it (memory, binds and
//   device-address table for sparse arenas; the table alone for host-import ones);
// - a lookup answered by the synchronisation memo.
// Each pair runs in alternating blocks and keeps its best block; prints the ratios.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/perf.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr VAddr GuestBase = 0x40'0000'0000;
constexpr u64 RangeBytes = 64 << 10;
constexpr u32 Ranges = 64;
constexpr u32 MemoBlocks = 500;
constexpr u32 RoundsPerBlock = 100;
constexpr u64 ResidentBytes = 64ull << 20;
constexpr u32 BindBlocks = 12;
// Fresh guest space for each bind block, away from the looked-up ranges.
constexpr VAddr BindBase = 0x80'0000'0000;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

int Protect(u64, u64, u32) {
    return 1; // nothing writes the guest range here, so no protection is needed
}

// Standard error goes to a file while the work runs: residency logs a line per range.
class CapturedLog {
public:
    CapturedLog() : file{std::tmpfile()} {
        std::fflush(stderr);
        saved = dup(STDERR_FILENO);
        dup2(fileno(file), STDERR_FILENO);
    }
    ~CapturedLog() {
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::fclose(file);
    }

private:
    std::FILE* file;
    int saved = -1;
};

// One cache with the instance's scheduler, and the submit hook the rasterizer installs.
struct Side {
    Side(Vulkan::Instance& instance, VideoCore::ArenaBacking backing, Vulkan::Rasterizer& rast)
        : scheduler{instance}, runtime{instance, scheduler}, page_manager{&rast},
          cache{instance, scheduler, runtime, nullptr, nullptr, page_manager, backing} {
        scheduler.SetSubmitCallback(
            [this](Vulkan::SubmitInfo& info) { cache.SubmitPendingArenaBinds(info, true); });
    }
    ~Side() {
        scheduler.Finish();
        scheduler.SetSubmitCallback({});
    }
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    VideoCore::PageManager page_manager;
    VideoCore::BufferCache cache;
};

[[gnu::noinline]] double BindBlock(Side& side, u32 block) {
    const u64 shift = side.cache.GetSparsePageShift();
    const VAddr address = BindBase + u64{block} * (ResidentBytes * 2);
    const auto start = Clock::now();
    const u64 first = address >> shift;
    const u64 last = (address + ResidentBytes - 1) >> shift;
    side.cache.EnsureResident(side.cache.GetArena(first, last), first, last);
    side.scheduler.Finish();
    return Ms(Clock::now() - start);
}

[[gnu::noinline]] u64 MemoBlock(VideoCore::BufferCache& cache) {
    u64 sink = 0;
    for (u32 r = 0; r < RoundsPerBlock; ++r) {
        for (u32 i = 0; i < Ranges; ++i) {
            sink += cache.ObtainBuffer(GuestBase + i * RangeBytes, RangeBytes, false).second;
        }
    }
    return sink;
}

} // namespace

int main() {
    std::vector<u8> guest(RangeBytes * Ranges);
    KelGpuCallbacks callbacks{};
    callbacks.struct_size = sizeof(callbacks);
    callbacks.protect = Protect;
    Core::SetHostCallbacks(callbacks);
    KelTest::MapFromHost(GuestBase, guest.size(), guest.data());
    Common::Perf::GetTuning().sync_memo = true;

    Vulkan::Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    using VideoCore::ArenaBacking;
    if (!VideoCore::DeviceOffers(instance, ArenaBacking::Sparse) ||
        !VideoCore::DeviceOffers(instance, ArenaBacking::HostImport)) {
        std::fprintf(stderr, "the device needs both sparse residency and host import\n");
        return 2;
    }
    Vulkan::Rasterizer rasterizer{Vulkan::Rasterizer::Device{}, nullptr};
    u64 sink = 0;
    double bind_ms[2] = {1e30, 1e30};
    double memo_ns[2] = {1e30, 1e30};
    {
        CapturedLog log;
        Side sparse{instance, ArenaBacking::Sparse, rasterizer};
        Side host{instance, ArenaBacking::HostImport, rasterizer};
        Side* sides[2] = {&sparse, &host};
        for (u32 block = 0; block < BindBlocks; ++block) {
            for (int s = 0; s < 2; ++s) {
                bind_ms[s] = std::min(bind_ms[s], BindBlock(*sides[s], block));
            }
        }
        // Two lookups of each range: the first creates its region, the second fills the memo.
        for (Side* side : sides) {
            for (int pass = 0; pass < 2; ++pass) {
                for (u32 i = 0; i < Ranges; ++i) {
                    sink += side->cache.ObtainBuffer(GuestBase + i * RangeBytes, RangeBytes, false)
                                .second;
                }
            }
            side->scheduler.Finish();
        }
        for (u32 block = 0; block < MemoBlocks; ++block) {
            for (int s = 0; s < 2; ++s) {
                const auto start = Clock::now();
                sink += MemoBlock(sides[s]->cache);
                memo_ns[s] = std::min(
                    memo_ns[s], std::chrono::duration<double, std::nano>(Clock::now() - start)
                                        .count() /
                                    (double{RoundsPerBlock} * Ranges));
            }
        }
    }
    std::printf("resident 64 MiB: sparse %.2f ms, host-import %.2f ms, ratio %.2f\n", bind_ms[0],
                bind_ms[1], bind_ms[0] / bind_ms[1]);
    std::printf("memo hit: sparse %.1f ns, host-import %.1f ns, ratio %.2f (checksum %llu)\n",
                memo_ns[0], memo_ns[1], memo_ns[0] / memo_ns[1],
                static_cast<unsigned long long>(sink));
    return 0;
}
