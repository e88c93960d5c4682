#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>

#include "common/assert.h"
#include "common/lru_cache.h"
#include "common/unique_function.h"
#include "common/multi_level_page_table.h"
#include "common/slot_vector.h"
#include "common/perf_tuning.h"
#include "common/types.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/buffer_cache/residency.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/tile_manager.h"

namespace Vulkan {
class Instance;
class Scheduler;
class Runtime;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;
class PageManager;

// A mutex that knows its holder, so that a path reached both with and without it held takes it
// only when the calling thread does not hold it already.
class OwnedMutex {
public:
    void lock() {
        mutex.lock();
        owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
        if (!mutex.try_lock()) {
            return false;
        }
        owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void unlock() {
        owner.store(std::thread::id{}, std::memory_order_relaxed);
        mutex.unlock();
    }
    bool HeldByCurrentThread() const {
        return owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    std::mutex mutex;
    std::atomic<std::thread::id> owner{};
};

// The memory thresholds of image collection, in bytes, and the device usage at which the device
// counts as full.
struct GcLimits {
    u64 trigger = 0;
    u64 pressure = 0;
    u64 critical = 0;
    u64 device_guard = 0;

    bool operator==(const GcLimits&) const = default;
};

// Thresholds derived once from the device budget `budget` (bytes); without the budget extension
// the fixed defaults.
GcLimits BaseGcLimits(bool has_budget, s64 budget);
// Thresholds in force for the budget the device reports now (`card`, 0 when unknown).
GcLimits RefreshedGcLimits(const GcLimits& base, u64 card_budget, u64 card_now, u64 forced_budget,
                           bool integrated);
struct SamplerLimits {
    u64 trigger;
    u64 pressure;
    u64 critical;
};
SamplerLimits SamplerGcLimits(vk::DriverId driver, u32 max_sampler_allocations);


class TextureCache {
public:
    struct Traits {
        using Entry = boost::container::small_vector<ImageId, 16>;
        static constexpr u64 ADDRESS_SPACE_BITS = 40;
        static constexpr u64 PAGE_BITS = 20;
        static constexpr u64 L1_BITS = 10;
    };
    static constexpr u64 PAGE_BITS = Traits::PAGE_BITS;
    static constexpr u64 NumImagePages = u64{1} << (Traits::ADDRESS_SPACE_BITS - PAGE_BITS);
    static constexpr u32 NumImageGens = 65536;
    static constexpr u64 NumFramesBeforeRemoval = 32;

    static constexpr s64 DEFAULT_PRESSURE_GC_MEMORY = 1536ll << 20;
    static constexpr s64 DEFAULT_CRITICAL_GC_MEMORY = 3ll << 30;
    static constexpr s64 TARGET_GC_THRESHOLD = 8ll << 30;
    static constexpr s64 SMALL_CARD_MEMORY = 12ll << 30;
    static constexpr u64 FORCED_GC_BUDGET = 3500ull << 20;

    enum class BindingType : u32 {
        Texture = 0,
        Storage = 1,
        RenderTarget = 2,
        DepthTarget = 3,
        VideoOut = 4,
    };

    struct ImageDesc {
        ImageDesc() = default;
        ImageDesc(const AmdGpu::Image& image, const Shader::ImageResource& desc);
        ImageDesc(const AmdGpu::ColorBuffer& buffer, AmdGpu::Liverpool::CbDbExtent hint);
        ImageDesc(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view,
                  AmdGpu::DepthControl control, VAddr htile_address,
                  AmdGpu::Liverpool::CbDbExtent hint, bool write_buffer);
        ImageDesc(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr cpu_address);

        ImageInfo info;
        ImageViewInfo view_info;
        BindingType type{BindingType::Texture};
    };

    enum class MetaType : u32 {
        CMask = 0,
        FMask = 1,
        HTile = 2,
    };
    struct MetaDataInfo {
        MetaType type;
        s32 clear_mask;
    };

    // What overlap resolution answers for one cached image.
    struct OverlapResult {
        ImageId image;
        s32 mip;
        s32 slice;
        bool operator==(const OverlapResult&) const = default;
    };

    // Without a buffer cache, images are filled straight from guest memory. `budget` reads
    // the device's memory budget and usage (the device's own without one); a source that
    // reports none makes collection run on the fixed thresholds.
    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool,
                 BufferCache* buffer_cache, PageManager& tracker,
                 MemoryBudgetSource budget = {});
    ~TextureCache();

    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // Lookup.
    ImageId FindImage(ImageDesc& desc, bool exact_fmt = false);

    // Binding preparation.
    ImageView& FindTexture(ImageId id, const ImageDesc& desc);
    ImageView& FindRenderTarget(ImageId id, const ImageDesc& desc);
    ImageView& FindDepthTarget(ImageId id, const ImageDesc& desc);
    // The part of FindDepthTarget that finds or makes the image of a separate stencil plane and
    // links it to the depth image `id`; nothing when the description has no stencil address.
    void LinkStencilPlane(ImageId id, const ImageDesc& desc);
    void UpdateImage(ImageId id);
    ImageView& FindViewMemoized(ImageId id, const ImageViewInfo& view_info,
                                bool ensure_guest_samples);

    // A display buffer the game registered: looked up and marked as a video-out surface, so the
    // flip finds it cached. VideoOut announces its buffers on the command-processor thread.
    ImageId RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& group,
                                    VAddr address);

    void RefreshImage(Image& image);

    // Registration and the indexes.
    void RegisterImage(ImageId id);
    void UnregisterImage(ImageId id);
    template <typename Func>
    static void ForEachPage(VAddr address, u64 size, Func&& func) {
        const u64 first = address >> PAGE_BITS;
        const u64 last = (address + size - 1) >> PAGE_BITS;
        if (size == 0 || last < first) {
            return;
        }
        for (u64 page = first; page <= last; ++page) {
            func(page);
        }
    }
    template <typename Func>
    void ForEachImageInRegion(VAddr address, u64 size, Func&& func);
    // The id must name a live image; the invalid id of a lookup that found nothing is fatal.
    // In line, with the touch's test: every draw asks for its targets.
    [[gnu::always_inline]] Image& GetImage(ImageId id) {
        ASSERT_MSG(slot_images.is_allocated(id), "No cached image with id {:#x}", id.index);
        Image& image = slot_images[id];
        TouchImage(image);
        return image;
    }
    // As GetImage, for an id whose image is known registered: the caller saw it under the current
    // collection generation, which every unregistration advances before the slot can be freed.
    [[gnu::always_inline]] Image& GetRegisteredImage(ImageId id) {
        Image& image = slot_images[id];
        TouchImage(image);
        return image;
    }
    // Marks the image used in this collection tick; only its first touch in a tick moves it in
    // the LRU order.
    [[gnu::always_inline]] void TouchImage(const Image& image) {
        const u64 i = image.lru_id;
        if (i < lru_touched.size() && lru_touched[i] == gc_tick + 1) [[likely]] {
            return;
        }
        TouchImageFirst(i);
    }
    bool HasImagesInRange(VAddr address, u64 size) const;
    // The image registered at exactly the address, or the invalid id. With `ensure_valid` only
    // images whose GPU-written contents are current count, so a fresh image that still waits
    // for its first upload is not found; callers choose, and check the id before using it.
    ImageId FindImageFromRange(VAddr address, u64 size, bool ensure_valid);

    // Page tracking.
    void TrackImage(ImageId id);
    void TrackImageHead(ImageId id);
    void TrackImageTail(ImageId id);
    void UntrackImage(ImageId id);
    void UntrackImageHead(ImageId id);
    void UntrackImageTail(ImageId id);
    void MarkAsMaybeDirty(ImageId id, Image& image);
    void BumpImageGeneration(ImageId id);
    void BumpGeneration() {
        generation.fetch_add(1);
    }
    u64 Generation() const {
        return generation.load();
    }
    // In line: memo hits ask for it on every draw.
    u32 ImageGeneration(ImageId id) const {
        return id.index >= NumImageGens ? 0 : image_gens[id.index].load();
    }

    // Coherence with guest memory.
    void InvalidateMemory(VAddr address, u64 size);
    void InvalidateMemoryFromGPU(VAddr address, u64 size);
    void DownloadImageMemory(ImageId id, bool sync);
    void ProcessDownloadImages();

    // Surface metadata.
    void RegisterSurfaceMeta(VAddr address, const MetaDataInfo& info);
    void EraseSurfaceMeta(VAddr address);
    // With the lookup memo on, answers come from a small table keyed by address and the metadata
    // registry's revision first. Called on the command-processor thread only.
    std::optional<MetaType> IsMeta(VAddr address) const;
    bool IsMetaCleared(VAddr address, u32 slice) const;
    bool ConsumeMetaClear(VAddr address, u32 slice);
    bool ClearMeta(VAddr address);
    bool TouchMeta(VAddr address, u32 slice, bool is_clear);

    // Samplers.
    vk::Sampler GetSampler(const AmdGpu::Sampler& sampler,
                           const AmdGpu::BorderColorBuffer& border_color_base, bool is_depth);
    u64 NumSamplers();
    u64 SamplersGeneration() const {
        return samplers_generation.load();
    }

    // Budgets and collection.
    void RefreshGcLimits();
    void RunGarbageCollector();
    void GarbageCollectImages();
    void GarbageCollectSamplers();

    // Freeing.
    void FreeImage(ImageId id, std::source_location where = std::source_location::current());

    // Inspection.
    const Common::SlotVector<Image>& Images() const {
        return slot_images;
    }
    bool IsLive(ImageId id) const {
        return slot_images.is_allocated(id);
    }
    u64 TotalUsedMemory() const {
        return total_used_memory;
    }
    u64 ImageBytes() const {
        return image_bytes;
    }
    GcLimits Limits() const {
        return {trigger_gc_memory, pressure_gc_memory, critical_gc_memory, device_guard_memory};
    }
    SamplerLimits SamplerThresholds() const {
        return {trigger_gc_samplers, pressure_gc_samplers, critical_gc_samplers};
    }
    // The thresholds in force. The cache sets them itself at construction and, with a device
    // budget, from the budget every 60 collections; until then, those set here hold.
    void SetGcLimits(const GcLimits& limits) {
        trigger_gc_memory = limits.trigger;
        pressure_gc_memory = limits.pressure;
        critical_gc_memory = limits.critical;
        device_guard_memory = limits.device_guard;
    }
    void SetSamplerGcLimits(const SamplerLimits& limits) {
        trigger_gc_samplers = limits.trigger;
        pressure_gc_samplers = limits.pressure;
        critical_gc_samplers = limits.critical;
    }
    u64 GcTick() const {
        return gc_tick;
    }
    // Hits of the metadata, view and stencil lookups, counted while the lookup memo is on and
    // printed every 1800 collections while lookup statistics are on.
    struct LookupCounts {
        u64 meta_queries, meta_hits, view_queries, view_hits, stencil_queries, stencil_hits;
    };
    LookupCounts LookupMemoCounts() const {
        return lookup_counts;
    }
    // Counts a view lookup answered from a view the caller kept, as the lookup would have.
    void NoteViewReused() {
        if (texture_lookup_memo_enabled) {
            ++lookup_counts.view_queries;
            ++lookup_counts.view_hits;
        }
    }
    void ReportLookupMemo() const;

    // Fixed from the run-time switches when the cache is made.
    const bool texture_lookup_memo_enabled{Common::Perf::GetTuning().tex_memo.load()};
    const bool texture_lookup_stats_enabled{Common::Perf::GetTuning().perf_log.load()};
    // Slots whose LRU entry is live, least recent first.
    std::vector<ImageId> LruOrder() const;
    std::vector<ImageId> ImagesAt(VAddr address) const;
    TileManager& GetTileManager() {
        return tile_manager;
    }

    static std::atomic<u64> spared;
    static std::atomic<u64> deleted;

    // Guards lookup, registration, tracking and collection. Not recursive; the exact-range lookup
    // checks the holder so that it can be reached both with and without it held.
    OwnedMutex mutex;

private:
    OverlapResult ResolveOverlap(const ImageInfo& image_info, BindingType binding,
                                 ImageId cache_image_id, ImageId merged_image_id);
    ImageId ResolveDepthOverlap(const ImageInfo& requested_info, BindingType binding,
                                ImageId cache_image_id);
    ImageId ExpandImage(const ImageInfo& info, ImageId image_id);
    // Inserts an image for the surface, not yet registered.
    ImageId CreateImage(const ImageInfo& info);
    void LogUnresolvableOverlap(const Image& cache_image, const ImageInfo& requested,
                                ImageId merged_image_id, BindingType binding);
    void ReportTiledLayout(const ImageInfo& info);
    bool SafeToDelete(const Image& image) const;
    // Frees an image the lookup gives up; GPU-rendered contents that guest memory lacks are
    // written back first.
    void FreeReplacedImage(ImageId id, std::source_location where = std::source_location::current());

    void DeleteImage(ImageId id);
    void NoteFree(ImageId id, const std::source_location& where);
    void ReportDoubleFree(ImageId id, const std::source_location& where);

    // Records the write-back of a GPU-modified image in guest layout; the bytes reach guest
    // memory when the returned function runs after the GPU finished the copy. Nothing when the
    // image has no guest bytes to write.
    Common::UniqueFunction<void> RecordWriteBack(Image& image);

    // The current bytes of the guest range in a buffer the GPU can read, and their hash.
    struct GuestBytes {
        Buffer* buffer;
        u64 offset;
        u64 hash;
    };
    GuestBytes ObtainGuestBytes(VAddr address, u64 size);

    bool HoldsCache() const {
        return mutex.HeldByCurrentThread();
    }

    const Vulkan::Instance& instance;
    MemoryBudgetSource memory_budget;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    AmdGpu::Liverpool* liverpool;
    BufferCache* buffer_cache;
    PageManager& tracker;
    TileManager tile_manager;

    Common::SlotVector<Image> slot_images;
    Common::SlotVector<ImageView> slot_image_views;

    tsl::robin_map<u64, Sampler> samplers;
    std::unordered_set<u32> download_images;

    u64 total_used_memory = 0;
    u64 trigger_gc_memory = 0;
    u64 pressure_gc_memory = 0;
    u64 critical_gc_memory = 0;
    GcLimits base_limits{};
    u64 card_budget_memory = 0;
    u64 forced_gc_budget = 0;
    u64 device_guard_memory = 0;
    u64 image_bytes = 0;

    u64 total_used_samplers = 0;
    u64 trigger_gc_samplers = 0;
    u64 pressure_gc_samplers = 0;
    u64 critical_gc_samplers = 0;

    u64 gc_tick = 0;
    std::array<u64, 256> gc_scheduler_ticks{};

    Common::LeastRecentlyUsedCache<ImageId, u64> lru_cache;
    std::vector<u64> lru_touched;
    void TouchImageFirst(u64 lru_id);
    Common::LeastRecentlyUsedCache<u64, u64> sampler_lru_cache;

    Common::MultiLevelPageTable<Traits> page_table;
    std::atomic<u64> generation{1};
    std::atomic<u64> samplers_generation{1};
    std::unique_ptr<std::atomic<u32>[]> image_gens;
    std::unique_ptr<std::atomic<u64>[]> image_uids;
    std::unique_ptr<std::atomic<u32>[]> page_image_counts;
    tsl::robin_map<VAddr, boost::container::small_vector<ImageId, 2>> image_address_index;

    std::mutex samplers_mutex;
    std::mutex download_images_mutex;

    tsl::robin_map<VAddr, MetaDataInfo> surface_metas;
    std::atomic<u64> surface_meta_revision{1};
    struct MetaMemo {
        VAddr address;
        u64 revision; // 0: empty
        std::optional<MetaType> type;
    };
    mutable std::array<MetaMemo, 256> meta_lookup_memo{};
    mutable LookupCounts lookup_counts{};
};

template <typename Func>
void TextureCache::ForEachImageInRegion(VAddr address, u64 size, Func&& func) {
    boost::container::small_vector<ImageId, 16> visited;
    std::unordered_set<u32> visited_set;
    const VAddr end = address + size;
    ForEachPage(address, size == 0 ? 1 : size, [&](u64 page) {
        if (page >= NumImagePages) {
            return;
        }
        const auto* entry = page_table.find(page << PAGE_BITS);
        if (entry == nullptr) {
            return;
        }
        // The list may not change under the walk, but the function may free images: iterate a
        // copy of the page's ids.
        const Traits::Entry ids = *entry;
        for (const ImageId id : ids) {
            Image& image = slot_images[id];
            const VAddr image_begin = image.info.guest_address;
            const VAddr image_end = image_begin + image.info.guest_size;
            const bool overlaps = size == 0 ? (image_begin < address && address < image_end)
                                            : (image_begin < end && address < image_end);
            if (!overlaps) {
                continue;
            }
            if (visited.size() <= 31) {
                if (std::find(visited.begin(), visited.end(), id) != visited.end()) {
                    continue;
                }
            } else {
                if (visited_set.empty()) {
                    for (const ImageId seen : visited) {
                        visited_set.insert(seen.index);
                    }
                }
                if (!visited_set.insert(id.index).second) {
                    continue;
                }
            }
            visited.push_back(id);
            func(id, image);
        }
    });
}

} // namespace VideoCore
