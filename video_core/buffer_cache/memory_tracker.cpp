/*
 * Tracks which parts of the guest address space the CPU or the GPU has modified, and when they
 * were last written. The space is cut into slots of 1 << HIGHER_PAGE_BITS bytes, and CreateRegion
 * gives a slot its RegionManager. Many methods split a range over the regions with IteratePages
 * and merge the answers. Region pointers are published with release and read with acquire, so
 * lookups here need no tracker-wide lock, while region creation and the readback list each have a
 * mutex. A bitmap with one bit per slot gives a quick first answer about CPU changes.
 */
#include "video_core/buffer_cache/memory_tracker.h"

namespace VideoCore {

namespace {
constexpr u64 SUMMARY_WORDS = MemoryTracker::NUM_HIGH_PAGES / 64;

bool InSpace(VAddr address, u64 size) {
    // Comparing the size with the space left avoids address + size, which could wrap. At 0x1000
    // bytes below the limit, a size of 0x2000 fails because only 0x1000 is left.
    return address < MemoryTracker::MAX_CPU_ADDRESS &&
           size <= MemoryTracker::MAX_CPU_ADDRESS - address;
}
} // namespace

MemoryTracker::MemoryTracker(PageManager& tracker_)
    : tracker{&tracker_}, top_tier{std::make_unique<std::atomic<RegionManager*>[]>(NUM_HIGH_PAGES)},
      region_summary{std::make_unique<std::atomic<u64>[]>(SUMMARY_WORDS)} {
    for (u64 i = 0; i < NUM_HIGH_PAGES; ++i) {
        top_tier[i].store(nullptr, std::memory_order_relaxed);
    }
    for (u64 i = 0; i < SUMMARY_WORDS; ++i) {
        // All bits start set, so a slot that has no region yet counts as possibly modified by the
        // CPU.
        region_summary[i].store(~u64{0}, std::memory_order_relaxed);
    }
}

RegionManager* MemoryTracker::CreateRegion(u64 slot) {
    std::scoped_lock lock{region_create_mutex};
    // Another thread may have made the region before this one got the lock, so the slot is checked
    // again.
    if (RegionManager* existing = top_tier[slot].load(std::memory_order_acquire)) {
        return existing;
    }
    if (free_managers.empty()) {
        // Pointers into the batch go to free_managers and later to top_tier, so manager_pool must
        // keep existing batches in place as it grows.
        ManagerBatch& batch = manager_pool.emplace_back();
        for (RegionManager& region : batch.regions) {
            region.Init(tracker, readbacks_mode);
            free_managers.push_back(&region);
        }
    }
    RegionManager* const region = free_managers.back();
    free_managers.pop_back();
    // The region gets its own bit in the summary: slot 130 uses word 2, bit 2.
    region->AssignSummary(&region_summary[slot >> 6], u64{1} << (slot & 63));
    region->SetCpuAddress(slot << HIGHER_PAGE_BITS);
    // Stored only after the region is set up, so a reader that loads the pointer with acquire sees
    // its address and summary bit.
    top_tier[slot].store(region, std::memory_order_release);
    regions_made.fetch_add(1, std::memory_order_acq_rel);
    return region;
}

bool MemoryTracker::IsRegionCpuModified(VAddr address, u64 size) {
    return IteratePages<false>(address, size, [](RegionManager* region, u64 offset, u64 length) {
        // Each region is locked on its own, so for a range over several regions the answer is not
        // a snapshot of one moment.
        std::scoped_lock lock{region->mutex};
        return region->IsRegionModified<Type::CPU>(offset, length);
    });
}

bool MemoryTracker::IsRegionGpuModified(VAddr address, u64 size) {
    return IteratePages<false>(address, size, [](RegionManager* region, u64 offset, u64 length) {
        std::scoped_lock lock{region->mutex};
        return region->IsRegionModified<Type::GPU>(offset, length);
    });
}

// True only if every slot of the range has a region and none reports a CPU change. With
// stable_frames above zero the pages must also pass the region's stability test; zero skips it.
bool MemoryTracker::IsTrackedRangeCpuClean(VAddr address, u64 size, u32 stable_frames) {
    if (size == 0 || !InSpace(address, size)) {
        return false;
    }
    for (u64 slot = address >> HIGHER_PAGE_BITS; slot <= (address + size - 1) >> HIGHER_PAGE_BITS;
         ++slot) {
        // A slot without a region has no record to prove it clean, so it fails the whole range.
        if (top_tier[slot].load(std::memory_order_acquire) == nullptr) {
            return false;
        }
    }
    const bool dirty =
        IteratePages<false>(address, size, [&](RegionManager* region, u64 offset, u64 length) {
            std::scoped_lock lock{region->mutex};
            return region->IsRegionModified<Type::CPU>(offset, length) ||
                   (stable_frames > 0 && !region->IsRegionStable(offset, length, stable_frames));
        });
    return !dirty;
}

// Both answers are read under one lock, so they describe the same moment. The offset is relative
// to the region, and the range must not reach beyond it.
void MemoryTracker::RegionRangeState(RegionManager& region, u64 offset, u64 size,
                                     u32 stable_frames, bool& gpu_modified, bool& cpu_clean) {
    std::scoped_lock lock{region.mutex};
    gpu_modified = region.IsRegionModified<Type::GPU>(offset, size);
    cpu_clean = !region.IsRegionModified<Type::CPU>(offset, size) &&
                (stable_frames == 0 || region.IsRegionStable(offset, size, stable_frames));
}

// Stores the page masks of one word together with what they were computed for. The state sequence
// is read under the same lock as the masks, so it belongs to exactly that state.
void MemoryTracker::FillWordStateMemo(RegionManager& region, u64 word, u32 stable_frames,
                                      WordStateMemo& memo) {
    std::scoped_lock lock{region.mutex};
    // The frame is read once for both the stability test and the memo, so that the memo never
    // claims a frame its answer was not made for.
    const u32 frame = g_tracker_frame.load(std::memory_order_relaxed);
    memo.region = &region;
    memo.word = word;
    memo.state_seq = region.StateSeq();
    memo.frame = frame;
    memo.stable_frames = stable_frames;
    // The region gets only the low 16 bits of the frame, while the memo keeps all 32: frame
    // 0x12345 is passed as 0x2345.
    region.WordState(word, stable_frames, static_cast<u16>(frame), memo.gpu_pages,
                     memo.clean_pages);
}

// A cheap test on the summary bits that takes no region lock. True means only that some slot
// touched by the range may hold CPU changes, perhaps outside the range itself.
bool MemoryTracker::MayHaveCpuModified(VAddr address, u64 size) const {
    if (size == 0 || address >= MAX_CPU_ADDRESS) {
        return false;
    }
    // A range that runs past the limit is cut off, not rejected. The size is capped before the
    // addition so that a huge one cannot wrap the sum.
    const u64 end = std::min(MAX_CPU_ADDRESS, address + std::min(size, MAX_CPU_ADDRESS));
    for (u64 slot = address >> HIGHER_PAGE_BITS; slot <= (end - 1) >> HIGHER_PAGE_BITS; ++slot) {
        if ((region_summary[slot >> 6].load(std::memory_order_acquire) >> (slot & 63)) & 1) {
            return true;
        }
    }
    return false;
}

// Records the CPU version of each slot, or with compare set checks that none has changed since.
// Versions belong to whole slots, so a change outside the range but in the same slot also fails
// the comparison. A recording that returns false may leave the vector partly filled, so it must
// not be used.
bool MemoryTracker::CheckLargeCpuVersions(VAddr address, u64 size, std::vector<u64>& versions,
                                          bool compare) const {
    if (!InSpace(address, size) || size == 0) {
        return false;
    }
    const u64 first = address >> HIGHER_PAGE_BITS;
    // Counts slots touched, not bytes: two bytes across a slot boundary give 2.
    const u64 count = ((address + size - 1) >> HIGHER_PAGE_BITS) - first + 1;
    if (compare && versions.size() != count) {
        return false;
    }
    if (!compare) {
        versions.resize(count);
    }
    for (u64 i = 0; i < count; ++i) {
        RegionManager* const region = top_tier[first + i].load(std::memory_order_acquire);
        if (region == nullptr) {
            return false;
        }
        if (compare) {
            if (versions[i] != region->CpuVersion()) {
                return false;
            }
        } else {
            versions[i] = region->CpuVersion();
        }
    }
    return true;
}

std::array<u64, 2> MemoryTracker::GetWriteTicks(VAddr address, u64 size) {
    std::array<u64, 2> ticks{};
    IteratePages<false>(address, size, [&](RegionManager* region, u64 offset, u64 length) {
        // Every region gets the same array, which starts at zero, so results build up over the
        // range.
        region->GetWriteTicks(offset, length, ticks.data());
        return false;
    });
    return ticks;
}

// Largest answer of the regions in the range, or 0 if none is visited.
template <typename Query>
u64 MemoryTracker::MaxOverRegions(VAddr address, u64 size, Query&& query) {
    u64 result = 0;
    IteratePages<false>(address, size, [&](RegionManager* region, u64 offset, u64 length) {
        result = std::max(result, query(*region, offset, length));
        return false;
    });
    return result;
}

u64 MemoryTracker::GetWriteSeq(VAddr address, u64 size) {
    return MaxOverRegions(address, size, [](RegionManager& region, u64 offset, u64 length) {
        return region.GetWriteSeq(offset, length);
    });
}

u64 MemoryTracker::GetWriteTick(VAddr address, u64 size) {
    return MaxOverRegions(address, size, [](RegionManager& region, u64 offset, u64 length) {
        return region.GetWriteTick(offset, length);
    });
}

bool MemoryTracker::IsReadbackPending(VAddr address, u64 size) {
    // The atomic count spares the mutex in the case where nothing is pending.
    if (num_pending_readbacks.load(std::memory_order_acquire) == 0) {
        return false;
    }
    std::scoped_lock lock{pending_readbacks_mutex};
    for (const auto& [first, end] : pending_readbacks) {
        // Both ranges exclude their end, so a pending 0x1000 to 0x2000 does not overlap a query
        // that starts at 0x2000.
        if (first < address + size && address < end) {
            return true;
        }
    }
    return false;
}

void MemoryTracker::MarkRegionAsCpuModified(VAddr address, u64 size) {
    IteratePages<false>(address, size, [](RegionManager* region, u64 offset, u64 length) {
        // The first operation applies to the CPU state and the second to the GPU state; None
        // leaves that side as it is.
        region->ChangeRegionState<StateOp::Set, StateOp::None, true>(offset, length);
        return false;
    });
}

// Clears only the GPU side, so CPU changes in the range stay recorded. The unnamed flag has no
// effect.
void MemoryTracker::UnmarkRegionAsGpuModified(VAddr address, u64 size, bool) {
    IteratePages<false>(address, size, [](RegionManager* region, u64 offset, u64 length) {
        region->ChangeRegionState<StateOp::None, StateOp::Clear, true>(offset, length);
        return false;
    });
}

u64 MemoryTracker::ExtendWriteFault(VAddr address, u64 size) {
    u64 pages = 0;
    IteratePages<false>(address, size, [&](RegionManager* region, u64 offset, u64 length) {
        pages += region->ExtendWriteFault(offset, length);
        return false;
    });
    return pages;
}

u64 MemoryTracker::SetWriteTick(VAddr address, u64 size, u64 tick, u8 queue, u64 generation,
                                u64 native_epoch) {
    // One number is taken for the whole call, so all regions of a write share it. fetch_add
    // returns the old value, hence the + 1: with the counter at 7, this write gets 8.
    const u64 seq = last_write_seq.fetch_add(1, std::memory_order_acq_rel) + 1;
    IteratePages<false>(address, size, [&](RegionManager* region, u64 offset, u64 length) {
        region->SetWriteTick(offset, length, tick, seq, queue, generation, native_epoch);
        return false;
    });
    return seq;
}

void MemoryTracker::AddPendingReadback(u64 first, u64 end) {
    std::scoped_lock lock{pending_readbacks_mutex};
    pending_readbacks.emplace_back(first, end);
    // Set from the list size under the mutex, so that the quick test in IsReadbackPending follows
    // the list.
    num_pending_readbacks.store(static_cast<u32>(pending_readbacks.size()),
                                std::memory_order_release);
}

// Removes one exact match and ignores a range that is not listed. A range added twice therefore
// stays pending until it is removed twice.
void MemoryTracker::RemovePendingReadback(u64 first, u64 end) {
    std::scoped_lock lock{pending_readbacks_mutex};
    const auto it =
        std::find(pending_readbacks.begin(), pending_readbacks.end(), std::make_pair(first, end));
    if (it != pending_readbacks.end()) {
        pending_readbacks.erase(it);
    }
    num_pending_readbacks.store(static_cast<u32>(pending_readbacks.size()),
                                std::memory_order_release);
}

} // namespace VideoCore
