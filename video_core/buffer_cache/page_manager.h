#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/region_definitions.h"

namespace Vulkan {
class Rasterizer;
}

namespace kel::g4 {
// Write watches that the shader-resource-table capture holds on one page. Every
// drop advances the generation so that tokens taken before it fail; it is never
// 0.
struct SrtWriteWatchState {
    u8 count = 0;
    u64 generation = 1;
};
} // namespace kel::g4

namespace VideoCore {

// Turns page watchers into host page protection: a page with write watchers is
// protected against writes, one with a read watcher against every access. Owns
// the guest fault handler through which writes and reads of watched pages reach
// the rasterizer.
class PageManager {
public:
    static constexpr u64 PM_PAGE_BITS = 12;
    static constexpr u64 PM_PAGE_SIZE = u64{1} << PM_PAGE_BITS;

    struct SrtWatchToken {
        u64 page = 0;
        u64 generation = 0;
    };

    // The first page boundary strictly above addr.
    static constexpr VAddr GetNextPageAddr(VAddr addr) {
        return (addr + PM_PAGE_SIZE) & ~(PM_PAGE_SIZE - 1);
    }

    explicit PageManager(Vulkan::Rasterizer* rasterizer);
    ~PageManager();

    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    void OnGpuMap(VAddr address, u64 size);
    void OnGpuUnmap(VAddr address, u64 size);

    void UpdatePageWatchers(VAddr addr, u64 size, PageOp write_op);
    void UpdatePageWatchersForRegion(VAddr base_addr, const Bounds& bounds,
                                     const RegionBits& write_mask, const RegionBits& read_mask,
                                     PageOp write_op, PageOp read_op);

    // While a list is installed on the calling thread, protections that uploads
    // add are recorded as (first page, end page) pairs instead of applied.
    static void DeferProtect(std::vector<std::pair<u64, u64>>* deferred_pages);
    u64 RefreshDeferredProtect(u64 first_page, u64 end_page);

    bool ArmSrtWriteWatch(VAddr address, SrtWatchToken& token);
    bool CheckSrtWriteWatch(const SrtWatchToken& token);
    void ReleaseSrtWriteWatch(const SrtWatchToken& token);
    void InvalidateSrtWriteWatches(VAddr address, u64 size);
    void InvalidateAllSrtWriteWatches();
    bool WithSrtWriteWatchesLocked(std::span<const SrtWatchToken> tokens,
                                   const std::function<bool()>& publish);
    void WithSrtDirectWrite(const std::function<void()>& write);

    // Runs `write` as a direct write of the live page manager, or plainly when
    // there is none.
    static void DirectWrite(const std::function<void()>& write);
    // A page manager is alive and its fault handler answers for guest faults.
    static bool IsActive();

    // The write or read counts of one page, for inspection; none when the page
    // has no state.
    struct PageCounts {
        u32 write_watchers;
        u32 read_watchers;
        u32 srt_watches;
    };
    std::optional<PageCounts> GetPageCounts(VAddr address) const;

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

// Notes one claimed write fault of kernel thread `thread` for the per-frame burst diagnostics.
void NoteWriteFault(u64 addr, u64 rip, Vulkan::Rasterizer* rasterizer, bool srt, u64 caller,
                    u32 thread);

} // namespace VideoCore
