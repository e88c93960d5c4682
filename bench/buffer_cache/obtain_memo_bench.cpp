// The cost of a buffer lookup answered by the synchronisation memo, against a
// plain hash-map lookup of the same keys. Prints the ratio. Run on any Vulkan
// device; with the software device set VK_ICD_FILENAMES to its manifest.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <unordered_map>
#include <utility>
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
#include "report.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr VAddr GuestBase = 0x40'0000'0000;
constexpr u64 RangeBytes = 64 << 10;
constexpr u32 Ranges = 64;
constexpr u32 Blocks = 1000;
constexpr u32 RoundsPerBlock = 100;
constexpr u64 Lookups = u64{Blocks} * RoundsPerBlock * Ranges;

double NsPerLookup(Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count() / (double{RoundsPerBlock} * Ranges);
}

using Map = std::unordered_map<u64, std::pair<const VideoCore::Buffer*, u64>>;

// One timed block of each side, out of line so that neither loop shares registers with the
// timing around it.
[[gnu::noinline]] u64 MemoBlock(VideoCore::BufferCache& cache) {
    u64 sink = 0;
    for (u32 r = 0; r < RoundsPerBlock; ++r) {
        for (u32 i = 0; i < Ranges; ++i) {
            sink += cache.ObtainBuffer(GuestBase + i * RangeBytes, RangeBytes, false).second;
        }
    }
    return sink;
}

[[gnu::noinline]] u64 MapBlock(const Map& map) {
    u64 sink = 0;
    for (u32 r = 0; r < RoundsPerBlock; ++r) {
        for (u32 i = 0; i < Ranges; ++i) {
            const VAddr address = GuestBase + i * RangeBytes;
            sink += map.find((RangeBytes << 40) ^ address)->second.second;
        }
    }
    return sink;
}

int Protect(u64, u64, u32) {
    return 1; // nothing writes the guest range here, so no protection is needed
}

// Standard error goes to a file while the lookups run: making the ranges resident logs a line
// per block, which would bury the result, and a line logged inside the timed loops (which
// would skew them) shows as bytes written while they ran.
class CapturedLog {
public:
    CapturedLog() : file{std::tmpfile()} {
        std::fflush(stderr);
        saved = dup(STDERR_FILENO);
        dup2(fileno(file), STDERR_FILENO);
    }
    ~CapturedLog() {
        Restore();
    }
    u64 Size() const {
        std::fflush(stderr);
        struct stat st{};
        fstat(fileno(file), &st);
        return static_cast<u64>(st.st_size);
    }
    // Puts standard error back; with `replay` the captured lines are printed on it first.
    void Restore(bool replay = false) {
        if (saved < 0) {
            return;
        }
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
        if (replay) {
            std::rewind(file);
            char buffer[4096];
            for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) {
                std::fwrite(buffer, 1, n, stderr);
            }
        }
        std::fclose(file);
    }

private:
    std::FILE* file;
    int saved = -1;
};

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
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    Vulkan::Rasterizer rasterizer{Vulkan::Rasterizer::Device{}, nullptr};
    VideoCore::PageManager page_manager{&rasterizer};
    VideoCore::BufferCache cache{instance, scheduler, runtime, nullptr, nullptr, page_manager};

    CapturedLog log;
    // Two lookups of each range: the first creates its region, the second fills the memo.
    Map map;
    for (int pass = 0; pass < 2; ++pass) {
        for (u32 i = 0; i < Ranges; ++i) {
            const VAddr address = GuestBase + i * RangeBytes;
            map[(RangeBytes << 40) ^ address] = cache.ObtainBuffer(address, RangeBytes, false);
        }
    }
    scheduler.Finish();

    const u64 hits = Common::Perf::Total(Common::Perf::Counter::SyncMemoHits);
    const u64 logged_before = log.Size();
    u64 sink = 0;
    // The two loops run in alternating blocks over the same keys and each keeps its fastest
    // block, so that other work on the machine weighs on neither side.
    double memo_ns = 1e30;
    double map_ns = 1e30;
    for (u32 block = 0; block < Blocks; ++block) {
        auto start = Clock::now();
        sink += MemoBlock(cache);
        memo_ns = std::min(memo_ns, NsPerLookup(Clock::now() - start));
        start = Clock::now();
        sink += MapBlock(map);
        map_ns = std::min(map_ns, NsPerLookup(Clock::now() - start));
    }
    const u64 memo_hits = Common::Perf::Total(Common::Perf::Counter::SyncMemoHits) - hits;
    const u64 logged = log.Size() - logged_before;
    const bool ok = memo_hits == Lookups && logged == 0;
    log.Restore(!ok);
    KelBench::PrintHost();
    std::printf("obtain_buffer memo hit %.1f ns, hash map %.1f ns, ratio %.2f (target <= 1; hits "
                "%llu of %llu, log bytes while timed %llu, checksum %llu)\n",
                memo_ns, map_ns, memo_ns / map_ns, static_cast<unsigned long long>(memo_hits),
                static_cast<unsigned long long>(Lookups), static_cast<unsigned long long>(logged),
                static_cast<unsigned long long>(sink));
    KelBench::ReportRow("buffer memo hit / hash-map find", memo_ns, map_ns, "ns",
                        KelBench::Target::AtMost(1.0));
    return ok ? 0 : 1;
}
