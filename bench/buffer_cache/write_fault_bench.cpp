// A guest write-fault round trip (write-watched page, store, fault handler, unprotect, retried
// store, watch again) against the same protection and signal traffic done by hand: mprotect,
// a SIGSEGV handler that lifts the protection, and mprotect again. Prints the ratio. The sides run
// in alternating blocks and each keeps its fastest block.

#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <memory>

#include "alternate.h"

#include "common/singleton.h"
#include "core/memory.h"
#include "core/signal_dispatch.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "report.h"

namespace {

constexpr VAddr GuestBase = 0x40'0000'0000;
constexpr u64 GuestSize = 1 << 20;
constexpr u64 Page = 4096;
constexpr int Blocks = 40;
constexpr int RoundsPerBlock = 1000;

u8* guest = nullptr;
VideoCore::MemoryTracker* tracker = nullptr;
bool raw_mode = false;

void OnSegv(int, siginfo_t* info, void* context) {
    if (raw_mode) {
        const auto page = reinterpret_cast<uintptr_t>(info->si_addr) & ~(Page - 1);
        mprotect(reinterpret_cast<void*>(page), Page, PROT_READ | PROT_WRITE);
        return;
    }
    if (!Common::Singleton<Core::SignalDispatch>::Instance()->DispatchAccessViolation(
            context, info->si_addr)) {
        signal(SIGSEGV, SIG_DFL);
    }
}

int Protect(u64 address, u64 size, u32 perms) {
    const int prot = ((perms & 1) ? PROT_READ : 0) | ((perms & 2) ? PROT_WRITE : 0);
    return mprotect(reinterpret_cast<void*>(address), size, prot) == 0 ? 1 : 0;
}

} // namespace

namespace Vulkan {
// The rasterizer's memory side over the benchmark's tracker.
Rasterizer::Rasterizer(const Device&, AmdGpu::Liverpool* liverpool_) : liverpool{liverpool_} {
}
Rasterizer::~Rasterizer() = default;
void Rasterizer::RegisterMemory(VAddr, u64) {
}
void Rasterizer::MapMemory(VAddr, u64) {
}
bool Rasterizer::IsMapped(VAddr address, u64 size) {
    return address >= GuestBase && address + size <= GuestBase + GuestSize;
}
bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool) {
    if (!IsMapped(address, size)) {
        return false;
    }
    tracker->InvalidateRegion(address, size, size <= 8, false, [] {});
    return true;
}
bool Rasterizer::ReadMemory(VAddr address, u64 size, bool, u64) {
    return IsMapped(address, size);
}
bool Rasterizer::PrepareDrawPipeFault(bool) {
    return false;
}
} // namespace Vulkan

int main() {
    void* view = mmap(reinterpret_cast<void*>(GuestBase), GuestSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (view != reinterpret_cast<void*>(GuestBase)) {
        std::fprintf(stderr, "cannot map the guest range\n");
        return 1;
    }
    guest = static_cast<u8*>(view);
    KelGpuCallbacks callbacks{};
    callbacks.struct_size = sizeof(callbacks);
    callbacks.protect = Protect;
    Core::SetHostCallbacks(callbacks);
    struct sigaction action {};
    action.sa_sigaction = OnSegv;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);

    Vulkan::Rasterizer rasterizer{Vulkan::Rasterizer::Device{}, nullptr};
    VideoCore::PageManager page_manager{&rasterizer};
    page_manager.OnGpuMap(GuestBase, GuestSize);
    VideoCore::MemoryTracker memory_tracker{page_manager};
    tracker = &memory_tracker;

    volatile u8* const target = guest + 5 * Page + 64;

    // Baseline: protect, fault, unprotect in the handler, retried store.
    const auto raw_block = [&] {
        raw_mode = true;
        for (int i = 0; i < RoundsPerBlock; ++i) {
            mprotect(guest + 5 * Page, Page, PROT_READ);
            *target = static_cast<u8>(i);
        }
    };
    // The library: the page is watched by an upload, the store faults through the page
    // manager's handler, which marks the page CPU-modified and lifts its protection.
    const auto ours_block = [&] {
        raw_mode = false;
        for (int i = 0; i < RoundsPerBlock; ++i) {
            memory_tracker.ForEachUploadRange(GuestBase + 5 * Page, Page, false,
                                              [](VAddr, u64) {});
            *target = static_cast<u8>(i);
        }
    };
    const std::vector<double> best = KelBench::BestOfAlternatingBlocks(Blocks, raw_block, ours_block);
    const double raw = best[0] / RoundsPerBlock;
    const double ours = best[1] / RoundsPerBlock;

    std::printf("write fault round trip: library %.2f us, raw mprotect+SIGSEGV %.2f us, "
                "ratio %.2f (target <= 1.5)\n",
                ours * 1e6, raw * 1e6, ours / raw);
    KelBench::ReportRow("guest write fault / raw mprotect+SIGSEGV", ours * 1e6, raw * 1e6, "us",
                        KelBench::Target::AtMost(1.5));
    return 0;
}
