// Sparse arenas against today's host-import arenas, both caches in one process over one page
// manager, each on a guest range of its own:
// - the guest write-fault round trip through the cache: a lookup uploads and watches a range,
//   the submission goes out, a guest store into it faults, the handler hands the page back to
//   the CPU, and the next lookup uploads it again;
// - a lookup answered by the synchronisation memo;
// - making 64 MiB of fresh guest range resident and submitting it (memory, binds and
//   device-address table for sparse arenas; the table alone for host-import ones).
// Each pair runs in alternating blocks and keeps its best block; prints the ratios sparse /
// host-import. On a device without sparse buffer residency (Mesa 22's software device) the
// sparse side says so and only the host-import figures are printed. With Mesa 25's software
// device set VK_ICD_FILENAMES to its manifest.

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "alternate.h"

#include "common/perf.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "core/signal_dispatch.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "tests/tools/host_mappings/host_mappings.h"
#include "report.h"

namespace {

using VideoCore::ArenaBacking;
using Clock = std::chrono::steady_clock;

constexpr u64 Page = 4096;
// The two guest ranges lie in different arena pages of every arena geometry.
constexpr VAddr SparseGuest = 0x40'0000'0000;
constexpr VAddr HostGuest = 0x80'0000'0000;
constexpr u64 GuestBytes = 8ull << 20;
// Memo lookups: 64 ranges of 64 KiB at the start of each guest range.
constexpr u64 RangeBytes = 64 << 10;
constexpr u32 Ranges = 64;
constexpr u32 MemoBlocks = 500;
constexpr u32 MemoRounds = 100;
// Write faults: a 64 KiB range (read through its arena, not the stream ring) after them.
constexpr u64 FaultOffset = 6ull << 20;
constexpr u64 FaultBytes = 64 << 10;
constexpr u32 FaultBlocks = 30;
constexpr u32 FaultRounds = 50;
// Residency: fresh guest space for each block, away from the ranges above.
constexpr u64 ResidentBytes = 64ull << 20;
constexpr u32 BindBlocks = 12;
constexpr u64 BindOffset = 1ull << 30;

// Guest memory of one side: a memory file seen at the guest address, whose protection the page
// manager changes, and through a writable alias the cache reads it by.
struct GuestRange {
    VAddr base = 0;
    u8* guest = nullptr;
    u8* alias = nullptr;
    int fd = -1;
    explicit GuestRange(VAddr base_) : base{base_} {
        fd = memfd_create("bench guest", 0);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(GuestBytes)) != 0) {
            return;
        }
        void* view = mmap(reinterpret_cast<void*>(base), GuestBytes, PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        void* other = mmap(nullptr, GuestBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == reinterpret_cast<void*>(base) && other != MAP_FAILED) {
            guest = static_cast<u8*>(view);
            alias = static_cast<u8*>(other);
            KelTest::MapFromHost(base, GuestBytes, alias);
        }
    }
    ~GuestRange() {
        if (guest != nullptr) {
            munmap(guest, GuestBytes);
            munmap(alias, GuestBytes);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    bool Contains(VAddr address, u64 size) const {
        return guest != nullptr && address >= base && address + size <= base + GuestBytes;
    }
};

struct Side;
std::vector<Side*> g_sides;

// One cache with its own scheduler, and the submit hook the rasterizer installs.
struct Side {
    Side(Vulkan::Instance& instance, ArenaBacking backing, VAddr base,
         VideoCore::PageManager& page_manager)
        : range{base}, scheduler{instance}, runtime{instance, scheduler},
          cache{instance, scheduler, runtime, nullptr, nullptr, page_manager, backing} {
        page_manager.OnGpuMap(base, GuestBytes);
        scheduler.SetSubmitCallback(
            [this](Vulkan::SubmitInfo& info) { cache.SubmitPendingArenaBinds(info, true); });
        g_sides.push_back(this);
    }
    ~Side() {
        scheduler.Finish();
        scheduler.SetSubmitCallback({});
        std::erase(g_sides, this);
    }
    GuestRange range;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    VideoCore::BufferCache cache;
};

Side* SideOf(VAddr address, u64 size) {
    for (Side* side : g_sides) {
        if (side->range.Contains(address, size)) {
            return side;
        }
    }
    return nullptr;
}

int Protect(u64 address, u64 size, u32 perms) {
    if (SideOf(address, size) == nullptr) {
        return 0;
    }
    const int prot = ((perms & 1) ? PROT_READ : 0) | ((perms & 2) ? PROT_WRITE : 0);
    return mprotect(reinterpret_cast<void*>(address), size, prot) == 0 ? 1 : 0;
}

void OnSegv(int, siginfo_t* info, void* context) {
    if (!Common::Singleton<Core::SignalDispatch>::Instance()->DispatchAccessViolation(
            context, info->si_addr)) {
        signal(SIGSEGV, SIG_DFL);
    }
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

[[gnu::noinline]] u64 MemoBlock(VideoCore::BufferCache& cache, VAddr base) {
    u64 sink = 0;
    for (u32 r = 0; r < MemoRounds; ++r) {
        for (u32 i = 0; i < Ranges; ++i) {
            sink += cache.ObtainBuffer(base + i * RangeBytes, RangeBytes, false).second;
        }
    }
    return sink;
}

[[gnu::noinline]] void FaultBlock(Side& side) {
    const VAddr address = side.range.base + FaultOffset;
    volatile u8* const target = side.range.guest + FaultOffset + 5 * Page + 64;
    for (u32 i = 0; i < FaultRounds; ++i) {
        side.cache.ObtainBuffer(address, FaultBytes, false);
        side.scheduler.Flush();
        *target = static_cast<u8>(i);
    }
    side.scheduler.Finish();
}

void BindBlock(Side& side, u32 block) {
    const u64 shift = side.cache.GetSparsePageShift();
    const VAddr address = side.range.base + BindOffset + u64{block} * (ResidentBytes * 2);
    const u64 first = address >> shift;
    const u64 last = (address + ResidentBytes - 1) >> shift;
    side.cache.EnsureResident(side.cache.GetArena(first, last), first, last);
    side.scheduler.Finish();
}

} // namespace

namespace VideoCore {
// The benchmark's thread is the command processor that owns both caches.
bool BufferCache::IsCpThread() const {
    return true;
}
void BufferCache::RunOnCpThread(bool, const std::function<void()>& func) {
    func();
}
} // namespace VideoCore

namespace Vulkan {
// The rasterizer's guest-memory side: each guest range is answered by its own cache.
Rasterizer::Rasterizer(const Device&, AmdGpu::Liverpool* liverpool_) : liverpool{liverpool_} {
}
Rasterizer::~Rasterizer() = default;
void Rasterizer::RegisterMemory(VAddr, u64) {
}
void Rasterizer::MapMemory(VAddr, u64) {
}
bool Rasterizer::IsMapped(VAddr address, u64 size) {
    return SideOf(address, size) != nullptr;
}
bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool locks_held) {
    Side* const side = SideOf(address, size);
    if (side == nullptr) {
        return false;
    }
    side->cache.InvalidateMemory(address, size, locks_held);
    return true;
}
bool Rasterizer::ReadMemory(VAddr address, u64 size, bool locks_held, u64 rip) {
    Side* const side = SideOf(address, size);
    if (side == nullptr) {
        return false;
    }
    side->cache.ReadMemory(address, size, false, locks_held, rip);
    return true;
}
bool Rasterizer::PrepareDrawPipeFault(bool) {
    return true;
}
} // namespace Vulkan

int main() {
    KelGpuCallbacks callbacks{};
    callbacks.struct_size = sizeof(callbacks);
    callbacks.protect = Protect;
    Core::SetHostCallbacks(callbacks);
    struct sigaction action {};
    action.sa_sigaction = OnSegv;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    Common::Perf::GetTuning().sync_memo = true;

    Vulkan::Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    if (!VideoCore::DeviceOffers(instance, ArenaBacking::HostImport)) {
        std::fprintf(stderr, "the device has no host import: no baseline to compare with\n");
        return 2;
    }
    const bool sparse = VideoCore::DeviceOffers(instance, ArenaBacking::Sparse);
    Vulkan::Rasterizer rasterizer{Vulkan::Rasterizer::Device{}, nullptr};
    VideoCore::PageManager page_manager{&rasterizer};

    u64 sink = 0;
    std::vector<double> fault_s;
    std::vector<double> memo_s;
    std::vector<double> bind_s;
    std::vector<double> faults_per_round;
    bool mapped = true;
    {
        CapturedLog log;
        std::vector<std::unique_ptr<Side>> sides;
        if (sparse) {
            sides.push_back(
                std::make_unique<Side>(instance, ArenaBacking::Sparse, SparseGuest, page_manager));
        }
        sides.push_back(
            std::make_unique<Side>(instance, ArenaBacking::HostImport, HostGuest, page_manager));
        for (const auto& side : sides) {
            mapped = mapped && side->range.guest != nullptr;
        }
        if (mapped) {
            // Each timed pair: the sides in the order above, alternating block by block.
            const auto measure = [&](u32 blocks, auto&& run) {
                if (sides.size() == 2) {
                    return KelBench::BestOfAlternatingBlocks(
                        blocks, [&] { run(*sides[0]); }, [&] { run(*sides[1]); });
                }
                return KelBench::BestOfAlternatingBlocks(blocks, [&] { run(*sides[0]); });
            };

            // Two lookups of each range: the first creates its region, the second fills the memo.
            for (const auto& side : sides) {
                for (int pass = 0; pass < 2; ++pass) {
                    for (u32 i = 0; i < Ranges; ++i) {
                        sink += side->cache
                                    .ObtainBuffer(side->range.base + i * RangeBytes, RangeBytes,
                                                  false)
                                    .second;
                    }
                }
                side->scheduler.Finish();
            }
            memo_s = measure(MemoBlocks,
                             [&](Side& side) { sink += MemoBlock(side.cache, side.range.base); });

            // A first round of each, untimed: the arena and the region exist before timing.
            for (const auto& side : sides) {
                FaultBlock(*side);
            }
            for (const auto& side : sides) {
                const u64 before = Common::Perf::Total(Common::Perf::Counter::FaultWrites);
                FaultBlock(*side);
                faults_per_round.push_back(
                    static_cast<double>(Common::Perf::Total(Common::Perf::Counter::FaultWrites) -
                                        before) /
                    FaultRounds);
            }
            fault_s = measure(FaultBlocks, [&](Side& side) { FaultBlock(side); });

            std::vector<u32> next(sides.size(), 0);
            bind_s = measure(BindBlocks, [&](Side& side) {
                const size_t index = &side == sides[0].get() ? 0 : 1;
                BindBlock(side, next[index]++);
            });
        }
    }
    if (!mapped) {
        std::fprintf(stderr, "cannot map the guest ranges\n");
        return 1;
    }
    const size_t host = sparse ? 1 : 0;
    const auto report = [&](const char* what, const std::vector<double>& best, double scale,
                            const char* unit) {
        if (sparse) {
            std::printf("%s: sparse %.2f %s, host-import %.2f %s, ratio %.2f\n", what,
                        best[0] * scale, unit, best[host] * scale, unit, best[0] / best[host]);
            KelBench::ReportRow(std::string{"sparse arena / host import, "} + what,
                                best[0] * scale, best[host] * scale, unit);
        } else {
            std::printf("%s: host-import %.2f %s; sparse skipped: the device has no sparse "
                        "buffer residency\n",
                        what, best[host] * scale, unit);
        }
    };
    report("write fault round trip", fault_s, 1e6 / FaultRounds, "us");
    report("memo hit", memo_s, 1e9 / (double{MemoRounds} * Ranges), "ns");
    report("resident 64 MiB", bind_s, 1e3, "ms");
    // A round trip that did not fault would time lookups alone.
    if (sparse) {
        std::printf("write faults per round: sparse %.2f, host-import %.2f (checksum %llu)\n",
                    faults_per_round[0], faults_per_round[host],
                    static_cast<unsigned long long>(sink));
    } else {
        std::printf("write faults per round: host-import %.2f (checksum %llu)\n",
                    faults_per_round[host], static_cast<unsigned long long>(sink));
    }
    return 0;
}
