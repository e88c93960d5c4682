#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/perf.h"
#include "common/types.h"
#include "video_core/buffer_cache/region_manager.h"

namespace VideoCore {

// What one hold of a region's lock established about one bitmap word of it: which of its pages are
// GPU-modified and which are clean and stable. It holds while the region's state sequence and the
// tracker frame are those it was read at.
struct WordStateMemo {
    const RegionManager* region = nullptr;
    u64 word = 0;
    u64 state_seq = 0;
    u32 frame = 0;
    u32 stable_frames = 0;
    u64 gpu_pages = 0;
    u64 clean_pages = 0;
};
// Kept by one thread, which reads them without the lock; placed by the word's index.
struct WordStateMemos {
    static constexpr size_t Count = 4;
    std::array<WordStateMemo, Count> entries{};
};

// Directory of region states over the 40-bit guest space: regions are created
// on first need and every guest range is split into per-region pieces.
class MemoryTracker {
public:
    static constexpr u64 MAX_CPU_PAGE_BITS = 40;
    static constexpr u64 MAX_CPU_ADDRESS = u64{1} << MAX_CPU_PAGE_BITS;
    static constexpr u64 NUM_HIGH_PAGES = MAX_CPU_ADDRESS >> HIGHER_PAGE_BITS;
    static constexpr u64 MANAGER_POOL_SIZE = 32;

    explicit MemoryTracker(PageManager& tracker);
    MemoryTracker(const MemoryTracker&) = delete;
    MemoryTracker& operator=(const MemoryTracker&) = delete;

    bool IsRegionCpuModified(VAddr address, u64 size);
    bool IsRegionGpuModified(VAddr address, u64 size);
    // A range of non-zero size inside the space and within one 16 MiB slot.
    static bool InOneSlot(VAddr address, u64 size) {
        return size != 0 && address < MAX_CPU_ADDRESS && size <= MAX_CPU_ADDRESS - address &&
               (address >> HIGHER_PAGE_BITS) == ((address + size - 1) >> HIGHER_PAGE_BITS);
    }
    // In line for a range within one slot that no region tracks, which is never clean.
    bool IsRegionCpuClean(VAddr address, u64 size, u32 stable_frames) {
        if (InOneSlot(address, size) &&
            top_tier[address >> HIGHER_PAGE_BITS].load(std::memory_order_acquire) == nullptr) {
            return false;
        }
        return IsTrackedRangeCpuClean(address, size, stable_frames);
    }
    // What IsRegionGpuModified and IsRegionCpuClean answer for a range of non-zero size within
    // one region, under one hold of its lock; false, with neither answered, for another range.
    // In line up to the region: a range no region tracks yet needs no lock. With `memos`, kept by
    // the calling thread alone, a range within one bitmap word is answered from what an earlier
    // hold of the lock found for that word while the region's state has not moved since. The
    // state such an answer, or that of a range no region tracks, was made at is left in `stamp`,
    // which is emptied for every other answer: for a range no region tracks it is the number of
    // regions made, read before the range was found untracked.
    [[gnu::always_inline]] bool SmallRangeState(VAddr address, u64 size, u32 stable_frames,
                                                bool& gpu_modified, bool& cpu_clean,
                                                WordStateMemos* memos = nullptr,
                                                RangeStateStamp* stamp = nullptr) {
        if (stamp != nullptr) {
            stamp->word = nullptr;
        }
        if (!InOneSlot(address, size)) {
            return false;
        }
        const u64 made = stamp != nullptr ? regions_made.load(std::memory_order_acquire) : 0;
        RegionManager* const region =
            top_tier[address >> HIGHER_PAGE_BITS].load(std::memory_order_acquire);
        if (region == nullptr) {
            // Nothing tracked there: no GPU data, and never found clean.
            gpu_modified = false;
            cpu_clean = false;
            if (stamp != nullptr) {
                *stamp = {&regions_made, made};
            }
            return true;
        }
        const u64 offset = address & HIGHER_PAGE_MASK;
        const u64 first_page = offset / BYTES_PER_PAGE;
        const u64 last_page = (offset + size - 1) / BYTES_PER_PAGE;
        const u64 word = first_page / PAGES_PER_WORD;
        if (memos == nullptr || last_page / PAGES_PER_WORD != word) {
            RegionRangeState(*region, offset, size, stable_frames, gpu_modified, cpu_clean);
            return true;
        }
        WordStateMemo& memo = memos->entries[word % WordStateMemos::Count];
        if (memo.region != region || memo.word != word || memo.stable_frames != stable_frames ||
            memo.state_seq != region->StateSeq() ||
            memo.frame != g_tracker_frame.load(std::memory_order_relaxed)) [[unlikely]] {
            FillWordStateMemo(*region, word, stable_frames, memo);
        }
        const u64 pages = RegionManager::BitRangeMask(first_page % PAGES_PER_WORD,
                                                      last_page % PAGES_PER_WORD);
        gpu_modified = (memo.gpu_pages & pages) != 0;
        cpu_clean = (memo.clean_pages & pages) == pages;
        if (stamp != nullptr) {
            *stamp = {&region->StateSeqWord(), memo.state_seq};
        }
        return true;
    }
    bool MayHaveCpuModified(VAddr address, u64 size) const;
    // The words GetCpuVersions reads: the CPU versions of the range's one or two regions, the
    // second a constant zero when the range lies in one region. Regions live as long as the
    // tracker, so a caller may keep the words and read them again later.
    bool GetCpuVersionWords(VAddr address, u64 size, const std::atomic<u64>* words[2]) const {
        if (size == 0 || address >= MAX_CPU_ADDRESS || size > MAX_CPU_ADDRESS - address) {
            return false;
        }
        const u64 first = address >> HIGHER_PAGE_BITS;
        const u64 last = (address + size - 1) >> HIGHER_PAGE_BITS;
        if (last - first > 1) {
            return false;
        }
        RegionManager* const a = top_tier[first].load(std::memory_order_acquire);
        RegionManager* const b =
            last != first ? top_tier[last].load(std::memory_order_acquire) : a;
        if (a == nullptr || b == nullptr) {
            return false;
        }
        words[0] = &a->CpuVersionWord();
        words[1] = last != first ? &b->CpuVersionWord() : nullptr;
        return true;
    }
    // The version behind a word of GetCpuVersionWords: a range within one region has no second
    // word, and its second version is always 0.
    static u64 LoadVersion(const std::atomic<u64>* word) {
        return word != nullptr ? word->load(std::memory_order_acquire) : 0;
    }
    bool GetCpuVersions(VAddr address, u64 size, u64 versions[2]) const {
        const std::atomic<u64>* words[2];
        if (!GetCpuVersionWords(address, size, words)) {
            return false;
        }
        versions[0] = LoadVersion(words[0]);
        versions[1] = LoadVersion(words[1]);
        return true;
    }
    bool CheckLargeCpuVersions(VAddr address, u64 size, std::vector<u64>& versions,
                               bool compare) const;
    std::array<u64, 2> GetWriteTicks(VAddr address, u64 size);
    u64 GetWriteSeq(VAddr address, u64 size);
    u64 CurrentWriteSeq() const {
        return last_write_seq.load(std::memory_order_acquire);
    }
    u64 GetWriteTick(VAddr address, u64 size);
    // The GPU wrote memory that no region tracks (the unified heap).
    void NoteUnifiedWrite() {
        last_write_seq.fetch_add(1, std::memory_order_acq_rel);
    }
    bool IsReadbackPending(VAddr address, u64 size);

    void MarkRegionAsCpuModified(VAddr address, u64 size);
    void UnmarkRegionAsGpuModified(VAddr address, u64 size, bool is_write);
    u64 ExtendWriteFault(VAddr address, u64 size);
    u64 SetWriteTick(VAddr address, u64 size, u64 tick, u8 queue, u64 generation, u64 native_epoch);
    void AddPendingReadback(u64 first, u64 end);
    void RemovePendingReadback(u64 first, u64 end);

    // Uploads: func(address, size) for every run of CPU-modified pages, which
    // become clean; with `is_written` the whole range becomes GPU-modified too.
    template <typename Func>
    void ForEachUploadRange(VAddr address, u64 size, bool is_written, Func&& func) {
        if (!is_written && Common::Perf::GetTuning().region_summary.load() &&
            !MayHaveCpuModified(address, size)) {
            Common::Perf::Add(Common::Perf::Counter::RegionSummarySkips, 1);
            return;
        }
        const bool summary = Common::Perf::GetTuning().region_summary.load();
        IteratePages<true>(address, size, [&](RegionManager* region, u64 offset, u64 length) {
            if (!is_written && summary && !region->MayHaveCpuModified(offset, length)) {
                return false;
            }
            // The fault handler marks pages under the region's lock: the checks read the
            // bitmaps under it too, and the pass that takes the pages keeps it.
            std::scoped_lock lock{region->mutex};
            if (!is_written) {
                if (region->IsRegionModified<Type::CPU>(offset, length)) {
                    region->ForEachModifiedRangeLocked<Type::CPU, StateOp::Clear, StateOp::None>(
                        offset, length, func);
                }
            } else if (region->IsRegionModified<Type::CPU>(offset, length) ||
                       !region->IsRegionFullyGpuModified(offset, length)) {
                region->ForEachModifiedRangeLocked<Type::CPU, StateOp::Clear, StateOp::Set>(
                    offset, length, func);
            } else {
                Common::Perf::Add(Common::Perf::Counter::WrittenRangeSkips, 1);
            }
            return false;
        });
    }

    // func(address, size) for every run of GPU-modified pages; changes nothing.
    template <typename Func>
    void ForEachDownloadRange(VAddr address, u64 size, Func&& func) {
        IteratePages<false>(address, size, [&](RegionManager* region, u64 offset, u64 length) {
            region->ForEachModifiedRange<Type::GPU, StateOp::None, StateOp::None, true>(
                offset, length, func);
            return false;
        });
    }

    // The region side of a CPU write: pages become CPU-modified, except in pieces
    // that hold GPU bytes, which are left for `on_flush` to read back first.
    template <typename OnFlush>
    void InvalidateRegion(VAddr address, u64 size, bool is_fault, bool, OnFlush&& on_flush) {
        bool gpu_data = false;
        IteratePages<false>(address, size, [&](RegionManager* region, u64 offset, u64 length) {
            const Bounds b = RegionManager::GetBounds(offset, length);
            region->Lock(b);
            struct Release {
                RegionManager* region;
                const Bounds& b;
                ~Release() {
                    region->Unlock(b, false);
                }
            } release{region, b};
            if (is_fault) {
                region->NoteWriteFrame(offset, length);
            }
            if (region->IsRegionModified<Type::GPU>(offset, length)) {
                gpu_data = true;
            } else {
                region->ChangeRegionState<StateOp::Set, StateOp::None, false>(offset, length);
            }
            return false;
        });
        if (gpu_data) {
            on_flush();
        }
    }

    template <typename Func>
    bool WithCleanPageLocked(VAddr page_address, Func&& func) {
        RegionManager* const region = GetRegion(page_address);
        return region != nullptr &&
               region->WithCleanPageLocked(page_address & HIGHER_PAGE_MASK, func);
    }

    void PrefetchRegion(VAddr address) const {
        __builtin_prefetch(&top_tier[(address >> HIGHER_PAGE_BITS) & (NUM_HIGH_PAGES - 1)]);
    }

    // Visits the region pieces of the range in ascending order; a visitor
    // returning true stops the walk. Ranges at or above 2^40 are ignored and
    // ranges running past it are cut there.
    template <bool create, typename Visitor>
    bool IteratePages(VAddr address, u64 size, Visitor&& visitor) {
        if (address >= MAX_CPU_ADDRESS || size == 0) {
            return false;
        }
        size = std::min(size, MAX_CPU_ADDRESS - address);
        while (size > 0) {
            const u64 slot = address >> HIGHER_PAGE_BITS;
            const u64 offset = address & HIGHER_PAGE_MASK;
            const u64 length = std::min(size, HIGHER_PAGE_SIZE - offset);
            RegionManager* region = top_tier[slot].load(std::memory_order_acquire);
            if (region == nullptr && create) {
                region = CreateRegion(slot);
            }
            if (region != nullptr && visitor(region, offset, length)) {
                return true;
            }
            address += length;
            size -= length;
        }
        return false;
    }

    RegionManager* GetRegion(VAddr address) const {
        return address < MAX_CPU_ADDRESS
                   ? top_tier[address >> HIGHER_PAGE_BITS].load(std::memory_order_acquire)
                   : nullptr;
    }

private:
    RegionManager* CreateRegion(u64 slot);
    bool IsTrackedRangeCpuClean(VAddr address, u64 size, u32 stable_frames);
    // SmallRangeState of a piece of `region`, under its lock.
    static void RegionRangeState(RegionManager& region, u64 offset, u64 size, u32 stable_frames,
                                 bool& gpu_modified, bool& cpu_clean);
    static void FillWordStateMemo(RegionManager& region, u64 word, u32 stable_frames,
                                  WordStateMemo& memo);

    // The largest answer of `query` over the region pieces of the range; 0 when none.
    template <typename Query>
    u64 MaxOverRegions(VAddr address, u64 size, Query&& query);

    PageManager* tracker;
    const u32 readbacks_mode = 2;
    std::mutex pending_readbacks_mutex;
    std::vector<std::pair<u64, u64>> pending_readbacks;
    std::atomic<u32> num_pending_readbacks{0};
    std::atomic<u64> last_write_seq{0};
    struct alignas(64) ManagerBatch {
        std::array<RegionManager, MANAGER_POOL_SIZE> regions;
    };
    std::deque<ManagerBatch> manager_pool;
    std::vector<RegionManager*> free_managers;
    std::mutex region_create_mutex;
    std::unique_ptr<std::atomic<RegionManager*>[]> top_tier;
    // Moves on once a region is made, after it is published in `top_tier`.
    std::atomic<u64> regions_made{0};
    std::unique_ptr<std::atomic<u64>[]> region_summary;
};

} // namespace VideoCore
