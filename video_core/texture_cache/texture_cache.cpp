/*
 * Keeps guest surfaces as Vulkan images: binds them, refills them from guest memory, writes GPU
 * results back and retires what goes unused. The texture and target lookups pass through
 * UpdateImage, which starts tracking and refreshes dirty contents, and then choose a view. Surface
 * metadata is kept beside the images by address, with a revision that guards memoized answers. The
 * collector runs on its own tick counter, which orders images and samplers by last use, while
 * memory pressure decides the age and number to remove. Freed images leave the lookup structures
 * at once, but their slots are erased later.
 */
#include "video_core/texture_cache/texture_cache.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include <xxhash.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/perf_tuning.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/amdgpu/native_pass_entries.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

extern std::atomic<u64> tex_streak_images;

std::atomic<u64> TextureCache::spared{0};
std::atomic<u64> TextureCache::deleted{0};

namespace {

using Perf = Common::Perf::Counter;
constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

// The last free of each image slot, for double-free reports.
struct FreeSite {
    const char* function = nullptr;
    u32 line = 0;
    u64 thread = 0;
    u64 tick = 0;
    VAddr address = 0;
    u64 size = 0;
};
std::mutex free_sites_mutex;
// Never destroyed: the command-processor thread may still free images while the process runs
// its exit-time destructors.
std::map<u32, FreeSite>& free_sites = *new std::map<u32, FreeSite>;
std::atomic<u32> double_frees{0};

u64 ThreadHash() {
    // Only 24 bits are kept, to keep log lines short, so two threads can in principle show the
    // same value.
    return std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0xFFFFFF;
}

Core::MemoryManager& Memory() {
    return *Common::Singleton<Core::MemoryManager>::Instance();
}

// Buffer writes by the GPU made visible to host reads once the submission has completed.
void BarrierToHost(Vulkan::Scheduler& scheduler) {
    // Belongs after the copy commands in the same recording. Waiting for the submission does not
    // by itself make device writes visible to the host.
    const vk::MemoryBarrier2 barrier{
        vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
        vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
    scheduler.Recorder().pipelineBarrier2(vk::DependencyInfo{{}, barrier});
}

// Sizes halve per level and stop at 1: a 256x64 image has a 2x1 level 7. Depth shrinks for volumes
// only; for other images it is 1, since their layers are counted separately.
vk::Extent3D LevelExtent(const ImageInfo& info, u32 level) {
    return {std::max(info.size.width >> level, 1u), std::max(info.size.height >> level, 1u),
            info.props.is_volume ? std::max(info.size.depth >> level, 1u) : 1u};
}

} // namespace

// Derives the starting thresholds from the device budget. For a budget of 4 GiB that is not above
// TARGET_GC_THRESHOLD, trigger is 1 GiB, pressure 1.6 GiB and critical 3.2 GiB.
GcLimits BaseGcLimits(bool has_budget, s64 budget) {
    if (!has_budget) {
        // With a trigger of 0 the collector's early exit on low memory use does not apply.
        return {0, static_cast<u64>(TextureCache::DEFAULT_PRESSURE_GC_MEMORY),
                static_cast<u64>(TextureCache::DEFAULT_CRITICAL_GC_MEMORY), 0};
    }
    // The sums below are signed because terms such as the budget minus 3 GiB go negative on small
    // devices; unsigned, they would wrap to huge limits.
    const s64 p = budget;
    const s64 q = std::min(p, TextureCache::TARGET_GC_THRESHOLD);
    s64 pressure_floor;
    s64 critical_floor;
    // Under 1 GiB the computed values fall below these floors, so pressure is exactly 256 MiB and
    // critical exactly 512 MiB.
    if (p < static_cast<s64>(GiB)) {
        pressure_floor = 256 * MiB;
        critical_floor = 512 * MiB;
    } else {
        pressure_floor = std::min(p >> 2, TextureCache::DEFAULT_PRESSURE_GC_MEMORY);
        critical_floor = std::min(p >> 1, TextureCache::DEFAULT_CRITICAL_GC_MEMORY);
    }
    const s64 pressure =
        std::max(std::min(p - 6 * q / 10, p - static_cast<s64>(GiB)), pressure_floor);
    const s64 critical =
        std::max(std::min(p - q / 5, p - static_cast<s64>(512 * MiB)), critical_floor);
    const s64 trigger = std::max(
        std::max(std::min(6 * p / 10, p - static_cast<s64>(3 * GiB)), s64{0}), (p - q) / 2);
    return {static_cast<u64>(trigger), static_cast<u64>(pressure), static_cast<u64>(critical), 0};
}

// Adjusts the base limits to the current reading. It starts from the base each time, so repeated
// refreshes do not compound.
GcLimits RefreshedGcLimits(const GcLimits& base, u64 card_budget, u64 card_now, u64 forced_budget,
                           bool integrated) {
    // A current value of 0 means there was no reading, and the budget noted at startup stands in.
    const u64 card = card_now != 0 ? card_now : card_budget;
    GcLimits limits = base;
    limits.device_guard = 95 * (card / 100);
    if (!integrated && card <= static_cast<u64>(TextureCache::SMALL_CARD_MEMORY)) {
        // Small discrete cards keep 768 MiB free, but the guard does not drop below half the card.
        // Such a card with 1 GiB gets 512 MiB, since 1024 - 768 is only 256. The test before the
        // subtraction keeps it from wrapping.
        limits.device_guard = std::max(card < 768 * MiB ? 0 : card - 768 * MiB, card / 2);
    }
    // Zero when no budget is forced, which leaves the base limits in place on a discrete card.
    const u64 budget = std::min(forced_budget, card);
    // Divides before multiplying, so large totals cannot overflow; the price is a few bytes lost
    // to rounding. A total of 10,000 MB gives about 9,500, 8,500 and 7,000 MB.
    const auto from = [&](u64 total) {
        limits.critical = 95 * (total / 100);
        limits.pressure = 85 * (total / 100);
        limits.trigger = 7 * (total / 10);
    };
    if (budget != 0) {
        from(budget);
    } else if (integrated && card != 0) {
        from(card);
    }
    // Without a forced budget the limits are compared with the usage of the whole device, so
    // critical must stay within the guard. With one, image bytes are compared instead and
    // GarbageCollectImages checks the guard separately.
    if (forced_budget == 0) {
        limits.critical = std::min(limits.critical, limits.device_guard);
    }
    // Pressure is capped before trigger, so the result keeps trigger <= pressure <= critical
    // whatever the inputs were.
    limits.pressure = std::min(limits.pressure, limits.critical);
    limits.trigger = std::min(limits.trigger, limits.pressure);
    return limits;
}

SamplerLimits SamplerGcLimits(vk::DriverId driver, u32 max_sampler_allocations) {
    // KosmicKrisp reports no usable sampler limit.
    if (static_cast<u32>(driver) == 28) {
        return {768, 896, 960};
    }
    // Widened to 64 bits because drivers may report a limit close to 2^32, and 15 times that
    // overflows 32 bits. A limit of 4000 gives 3000, 3500 and 3750.
    const u64 limit = max_sampler_allocations;
    return {3 * limit / 4, 7 * limit / 8, 15 * limit / 16};
}

} // namespace VideoCore

namespace VideoCore {

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                           BufferCache* buffer_cache_, PageManager& tracker_,
                           MemoryBudgetSource budget_)
    : instance{instance_},
      memory_budget{budget_ ? std::move(budget_) : DeviceBudgetSource(instance_)},
      scheduler{scheduler_}, runtime{runtime_}, liverpool{liverpool_},
      buffer_cache{buffer_cache_}, tracker{tracker_}, tile_manager{instance_, scheduler_, runtime_},
      image_gens{std::make_unique<std::atomic<u32>[]>(NumImageGens)},
      image_uids{std::make_unique<std::atomic<u64>[]>(NumImageGens)},
      page_image_counts{std::make_unique<std::atomic<u32>[]>(NumImagePages)} {
    slot_images.Reserve(2048);
    slot_image_views.Reserve(2048);

    SetSamplerGcLimits(
        SamplerGcLimits(instance.GetDriverID(), instance.GetMaxSamplerAllocationCount()));

    // Without a budget reading the fixed default limits are set and the rest of the setup is
    // skipped.
    if (!memory_budget()) {
        SetGcLimits(BaseGcLimits(false, 0));
        return;
    }
    const s64 budget = static_cast<s64>(instance.GetTotalMemoryBudget());
    // RefreshGcLimits reads base_limits, card_budget_memory and forced_gc_budget, so these must be
    // set before it is called.
    base_limits = BaseGcLimits(true, budget);
    card_budget_memory = static_cast<u64>(budget);
    SetGcLimits(base_limits);
    forced_gc_budget = FORCED_GC_BUDGET;
    RefreshGcLimits();
    std::fprintf(stderr,
                 "TEXTURE_GC budget=%lld MB forced=%llu MB image_budget=%d device_guard=%llu MB "
                 "trigger=%llu MB pressure=%llu MB critical=%llu MB\n",
                 static_cast<long long>(budget >> 20),
                 static_cast<unsigned long long>(forced_gc_budget >> 20),
                 forced_gc_budget != 0 ? 1 : 0,
                 static_cast<unsigned long long>(device_guard_memory >> 20),
                 static_cast<unsigned long long>(trigger_gc_memory >> 20),
                 static_cast<unsigned long long>(pressure_gc_memory >> 20),
                 static_cast<unsigned long long>(critical_gc_memory >> 20));
}

TextureCache::~TextureCache() {
    // Pending deferred deletions name slots of this cache; run them before the pools go.
    scheduler.Finish();
    scheduler.PopPendingOperations();
    samplers.clear();
}

void TextureCache::RefreshGcLimits() {
    // A missing reading is passed on as 0, which makes the calculation fall back to the startup
    // budget.
    const std::optional<MemoryBudgetReading> now = memory_budget();
    SetGcLimits(RefreshedGcLimits(base_limits, card_budget_memory, now ? now->budget : 0,
                                  forced_gc_budget, instance.IsIntegrated()));
}

// Binding preparation.

void TextureCache::UpdateImage(ImageId id) {
    {
        Image& image = slot_images[id];
        const VAddr begin = image.info.guest_address;
        // Fast path without the cache mutex: the image is clean and tracking covers exactly its
        // guest range, so only its last use needs noting. A partly tracked image takes the locked
        // path.
        if (Common::Perf::GetTuning().tex_memo.load(std::memory_order_relaxed) &&
            !(image.flags & ImageFlagBits::Dirty) && image.track_addr == begin &&
            image.track_addr_end == begin + image.info.guest_size) {
            TouchImage(image);
            return;
        }
    }
    std::unique_lock lock{mutex};
    // Tracking starts before the refresh; in the other order, a guest write between the copy and
    // the start of tracking could go unnoticed.
    TrackImage(id);
    TouchImage(slot_images[id]);
    RefreshImage(slot_images[id]);
}

ImageView& TextureCache::FindViewMemoized(ImageId id, const ImageViewInfo& view_info,
                                          bool ensure_guest_samples) {
    // Both paths make the same FindView call. The memo setting only adds the counting of how often
    // an existing view was reused.
    if (!texture_lookup_memo_enabled) {
        return slot_images[id].FindView(view_info, ensure_guest_samples);
    }
    bool reused = false;
    ImageView& view = slot_images[id].FindView(view_info, ensure_guest_samples, &reused);
    ++lookup_counts.view_queries;
    lookup_counts.view_hits += reused ? 1 : 0;
    return view;
}

ImageView& TextureCache::FindTexture(ImageId id, const ImageDesc& desc) {
    if (desc.type == BindingType::Storage) {
        // Set before UpdateImage, so that the refresh in there already spares levels the CPU has
        // not changed, unless GpuDirty asks for a full upload.
        slot_images[id].flags |= ImageFlagBits::GpuModified;
    }
    UpdateImage(id);
    return FindViewMemoized(id, desc.view_info, true);
}

ImageView& TextureCache::FindRenderTarget(ImageId id, const ImageDesc& desc) {
    {
        Image& image = slot_images[id];
        // Marked before the refresh for the same reason as in FindTexture.
        image.flags |= ImageFlagBits::GpuModified;
        image.usage.render_target = 1;
    }
    UpdateImage(id);
    Image& image = slot_images[id];
    const auto& meta = desc.info.meta_info;
    // Rebinding a target with the same metadata address skips this, so its clear bits stay as they
    // are. A new address starts with mask -1, which means that all 32 slice bits count as cleared.
    if (meta.cmask_addr != 0 && meta.cmask_addr != image.info.meta_info.cmask_addr) {
        RegisterSurfaceMeta(meta.cmask_addr, {MetaType::CMask, -1});
        image.info.meta_info.cmask_addr = meta.cmask_addr;
    }
    if (meta.fmask_addr != 0 && meta.fmask_addr != image.info.meta_info.fmask_addr) {
        RegisterSurfaceMeta(meta.fmask_addr, {MetaType::FMask, -1});
        image.info.meta_info.fmask_addr = meta.fmask_addr;
    }
    return image.FindView(desc.view_info);
}

ImageView& TextureCache::FindDepthTarget(ImageId id, const ImageDesc& desc) {
    {
        Image& image = slot_images[id];
        image.flags |= ImageFlagBits::GpuModified;
        image.usage.depth_target = 1;
    }
    UpdateImage(id);
    {
        Image& image = slot_images[id];
        const VAddr htile = desc.info.meta_info.htile_addr;
        if (htile != 0 && htile != image.info.meta_info.htile_addr) {
            // Unlike the colour metadata, the starting mask is the one stored with the image.
            RegisterSurfaceMeta(htile, {MetaType::HTile, image.info.meta_info.htile_clear_mask});
            image.info.meta_info.htile_addr = htile;
        }
    }
    // Takes the cache mutex itself, so it is called after UpdateImage has released it.
    LinkStencilPlane(id, desc);
    return FindViewMemoized(id, desc.view_info, false);
}

// Finds the image standing for the stencil plane of a depth target, or creates one, and points it
// at the depth image. The link holds the uid as well as the id, because a slot can later be used
// for another image.
void TextureCache::LinkStencilPlane(ImageId id, const ImageDesc& desc) {
    const VAddr stencil_addr = desc.info.stencil_addr;
    if (stencil_addr == 0) {
        return;
    }
    std::unique_lock lock{mutex};
    ImageId companion{};
    ForEachImageInRegion(stencil_addr, desc.info.stencil_size, [&](ImageId other, Image& image) {
        const vk::Format format = image.info.pixel_format;
        // The start address must match exactly and the format must be undefined or 8-bit; a mere
        // overlap is not enough. If several images qualify, the last one visited is taken.
        if (image.info.guest_address == stencil_addr &&
            (format == vk::Format::eUndefined || format == vk::Format::eR8Unorm ||
             format == vk::Format::eR8Uint || format == vk::Format::eS8Uint)) {
            companion = other;
        }
    });
    if (!companion) {
        ImageInfo info{};
        info.meta_info.htile_clear_mask = -1;
        info.resources = {1, 1};
        info.size = desc.info.size;
        info.num_samples = 1;
        info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
        info.array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
        info.guest_address = stencil_addr;
        info.guest_size = desc.info.stencil_size;
        companion = slot_images.insert(instance, slot_image_views, info, &runtime);
        RegisterImage(companion);
    }
    Image& stencil = slot_images[companion];
    if (texture_lookup_memo_enabled) {
        ++lookup_counts.stencil_queries;
        // Has to be tested before the link is rewritten below, or each query would count as a hit.
        const bool linked =
            stencil.depth_id == id && stencil.depth_uid == slot_images[id].image_uid;
        lookup_counts.stencil_hits += linked ? 1 : 0;
    }
    TouchImage(stencil);
    stencil.depth_id = id;
    stencil.depth_uid = slot_images[id].image_uid;
}

ImageId TextureCache::RegisterVideoOutSurface(
    const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address) {
    ImageDesc desc{group, address};
    const ImageId id = FindImage(desc);
    std::unique_lock lock{mutex};
    slot_images[id].usage.vo_surface = 1;
    return id;
}

// Refresh.

TextureCache::GuestBytes TextureCache::ObtainGuestBytes(VAddr address, u64 size) {
    // Gives a buffer, an offset and a hash of the guest bytes, either from the buffer cache or,
    // where there is none, from a staging copy.
    if (buffer_cache != nullptr) {
        // The range comes from the guest's T#: one that no arena can hold (past the guest space,
        // or over more than an arena page) has no buffer to read from, and none is asked for.
        if (!buffer_cache->ArenaCanCover(address, size)) {
            // The null buffer tells RefreshImage to leave the image as it is.
            return {nullptr, 0, 0};
        }
        // The buffer cache holds what the GPU wrote to the range, which guest memory may lack.
        const u64 hash = Memory().HashSparseMemory(address, size);
        const auto [buffer, offset] =
            buffer_cache->ObtainBufferForImage(address, static_cast<u32>(size));
        return {const_cast<Buffer*>(buffer), offset, hash};
    }
    const auto staging = runtime.GetStagingPool().Request(size, MemoryType::HostCached, 256);
    Memory().CopySparseMemory(address, staging.mapped, size);
    staging.Flush();
    // Hashing the copy ties the hash to the very bytes that get uploaded, even if the guest writes
    // meanwhile. RefreshImage later compares it with HashSparseMemory, so the two hashes must
    // agree for equal bytes.
    return {staging.buffer, staging.offset, XXH3_64bits(staging.mapped, size)};
}

// Brings a dirty image up to date with guest memory. It narrows the work in steps: first whether
// anything changed, then which levels, and only then is rendering interrupted for an upload.
void TextureCache::RefreshImage(Image& image) {
    // Multisampled images are not filled from guest memory here and keep their flags.
    if (!(image.flags & ImageFlagBits::Dirty) || image.info.num_samples > 1) {
        return;
    }
    const Common::Perf::ScopedTimer timer{Perf::ImageRefreshes, Perf::ImageRefreshNs};
    const ImageInfo& info = image.info;

    // A maybe-dirty image is compared with the guest bytes it was last filled from, over its
    // whole range: a probe of its first texels misses writes anywhere else.
    if ((image.flags & ImageFlagBits::MaybeCpuDirty) && !(image.flags & ImageFlagBits::CpuDirty)) {
        const u64 probe = Memory().HashSparseMemory(info.guest_address, info.guest_size);
        if (probe == image.hash) {
            // Equal hashes mean that the suspected write changed nothing. Only the suspicion is
            // dropped; other dirty flags stay.
            image.flags &= ~ImageFlagBits::MaybeCpuDirty;
            return;
        }
    }
    if (info.resources.levels == 0) {
        image.flags &= ~ImageFlagBits::Dirty;
        return;
    }

    boost::container::small_vector<vk::BufferImageCopy, 14> regions;
    // If the image holds GPU output and only the CPU side is dirty, levels are checked one by one
    // so that GPU results in untouched levels survive. GpuDirty forces a full upload, as hashes of
    // guest memory may not show what the GPU wrote.
    const bool all_levels =
        (image.flags & ImageFlagBits::GpuDirty) || !(image.flags & ImageFlagBits::GpuModified);
    // Takes the recorded write range and resets it for the next round. An empty range of 0 to 0
    // overlaps no level.
    const VAddr written_begin = std::exchange(image.cpu_write_begin, 0);
    const VAddr written_end = std::exchange(image.cpu_write_end, 0);
    for (u32 level = 0; level < info.resources.levels; ++level) {
        const auto& mip = info.mips_layout[level];
        if (!all_levels) {
            const VAddr level_begin = info.guest_address + mip.offset;
            // Overlap of half-open ranges: a write to 0x1800-0x1900 touches a level at 0x1000 of
            // size 0x1000, but not one that begins at 0x1900.
            const bool written = written_begin < level_begin + mip.size && level_begin < written_end;
            const u64 hash = Memory().HashSparseMemory(level_begin, mip.size);
            // A level inside the written range is uploaded even when its hash is unchanged: the
            // CPU may have rewritten the same bytes over a level the GPU has since altered.
            if (!written && level < image.mip_hashes.size() && image.mip_hashes[level] == hash) {
                continue;
            }
            if (level < image.mip_hashes.size()) {
                image.mip_hashes[level] = hash;
            }
        }
        vk::Extent3D extent = LevelExtent(info, level);
        // Vulkan requires a nonzero buffer row length to be at least the copy width, so the width
        // is held to the pitch. The height below follows the same rule.
        if (mip.pitch != 0) {
            extent.width = std::min(extent.width, mip.pitch);
        }
        if (mip.height != 0) {
            extent.height = std::min(extent.height, mip.height);
        }
        // Offsets are relative to the start of the image for now. Stencil is masked out because a
        // buffer copy region may name only one aspect.
        regions.push_back(vk::BufferImageCopy{
            mip.offset, mip.pitch, mip.height,
            {image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil, level, 0,
             info.resources.layers},
            {0, 0, 0}, extent});
    }
    // The level checks found nothing to upload, so the image is clean without any GPU work.
    if (regions.empty()) {
        image.flags &= ~ImageFlagBits::Dirty;
        return;
    }

    // Copy commands are not allowed while rendering is active.
    scheduler.EndRendering();
    Common::Perf::Add(Perf::ImageUploadBytes, info.guest_size);
    const GuestBytes source = ObtainGuestBytes(info.guest_address, info.guest_size);
    if (source.buffer == nullptr) {
        // Nothing is read for it: the image keeps what it holds, as a texture without guest
        // bytes would, and stays clean so that the next use does not ask again.
        LOG_ERROR(Render_Vulkan, "Texture at {:#x} of {} bytes is not in reach of guest memory; "
                  "it is not uploaded", info.guest_address, info.guest_size);
        image.flags &= ~ImageFlagBits::Dirty;
        return;
    }
    // What the image now holds of guest memory, for later maybe-dirty comparisons.
    image.hash = source.hash;
    const auto [buffer, offset] = tile_manager.DetileImage(source.buffer, source.offset, info);
    for (auto& region : regions) {
        // Moves the region to where the detiled data begins: a level at 4096 in data placed at
        // 65536 is read from 69632.
        region.bufferOffset += offset;
    }
    runtime.UploadImage(&image, buffer, std::span{regions.data(), regions.size()});
}

// Write-back.

Common::UniqueFunction<void> TextureCache::RecordWriteBack(Image& image) {
    // Records the GPU copy now and returns the host half as a callback, to be run once the
    // submission has completed. An empty function means there is nothing to write. The callback
    // also gives the staging block back, so a non-empty one has to be run.
    const ImageInfo& info = image.info;
    const vk::ImageAspectFlags aspect =
        info.props.is_depth ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor;
    auto& pool = runtime.GetStagingPool();
    Vulkan::StagingBufferRef staging{};
    u64 write_size = 0;
    if (info.props.is_tiled) {
        // Tiled contents go back in guest layout, every level.
        if (info.guest_size == 0) {
            return {};
        }
        staging = pool.Request(info.guest_size, MemoryType::HostCached, 256, true);
        boost::container::small_vector<vk::BufferImageCopy, 14> copies;
        for (u32 level = 0; level < info.resources.levels; ++level) {
            const auto& mip = info.mips_layout[level];
            copies.push_back(vk::BufferImageCopy{mip.offset, mip.pitch, mip.height,
                                                 {aspect, level, 0, info.resources.layers},
                                                 {0, 0, 0}, LevelExtent(info, level)});
        }
        tile_manager.TileImage(image, std::span{copies.data(), copies.size()}, staging.buffer,
                               staging.offset);
        write_size = info.guest_size;
    } else {
        // Level 0, row by row at the guest pitch. The span is counted in 64 bits and the write
        // never passes the image's guest range.
        const vk::BufferImageCopy region{0, info.pitch, info.size.height,
                                         {aspect, 0, 0, info.resources.layers}, {0, 0, 0},
                                         vk::Extent3D{info.size.width, info.size.height,
                                                      info.size.depth}};
        const u64 span = Vulkan::BufferImageCopySize(region, info.pixel_format);
        write_size = std::min<u64>(span, info.guest_size);
        if (write_size == 0) {
            return {};
        }
        // Requested at the full span, because the GPU copy fills all of it even when write_size
        // was cut to the guest range.
        staging = pool.Request(span, MemoryType::HostCached, 256, true);
        vk::BufferImageCopy copy = region;
        // The region was built with offset 0 to compute its size; the real copy goes to the
        // block's place in the staging buffer.
        copy.bufferOffset = staging.offset;
        runtime.DownloadImage(&image, staging.buffer, std::span{&copy, 1});
    }
    BarrierToHost(scheduler);
    // Copied out because the callback may run after the image is gone: the collector queues a
    // write-back and frees the image right after.
    const VAddr address = info.guest_address;
    return [&pool, staging, address, write_size] {
        // Cached host memory may not be coherent, so stale cache lines must be dropped before the
        // CPU reads the block.
        staging.buffer->Invalidate(staging.offset, write_size);
        Memory().TryWriteBacking(address, staging.mapped, write_size);
        NoteHostWrite();
        pool.FreeDeferred(staging);
    };
}

void TextureCache::DownloadImageMemory(ImageId id, bool sync) {
    Image& image = slot_images[id];
    // An image without GPU output has nothing that guest memory lacks.
    if (!(image.flags & ImageFlagBits::GpuModified)) {
        return;
    }
    auto write = RecordWriteBack(image);
    if (!write) {
        return;
    }
    Common::Perf::Add(Perf::HostWrites, 1);
    // A synchronous caller can rely on guest memory being current on return, at the cost of a full
    // wait for the GPU. Otherwise the write is queued with the scheduler.
    if (sync) {
        scheduler.Finish();
        write();
    } else {
        scheduler.DeferPriorityOperation(std::move(write));
    }
}

void TextureCache::ProcessDownloadImages() {
    std::scoped_lock lock{download_images_mutex};
    download_images.clear();
}

void TextureCache::FreeReplacedImage(ImageId id, std::source_location where) {
    if (!slot_images.is_allocated(id)) {
        ReportDoubleFree(id, where);
        return;
    }
    Image& image = slot_images[id];
    // The image holds the only copy of what the GPU rendered: guest memory gets it before the
    // image goes, and images over the same bytes refresh from it.
    if ((image.flags & ImageFlagBits::GpuModified) && !(image.flags & ImageFlagBits::Dirty) &&
        (image.flags & ImageFlagBits::Registered)) {
        // Synchronous, because the overlapping images marked below may be refreshed from these
        // bytes straight afterwards.
        DownloadImageMemory(id, true);
        const VAddr address = image.info.guest_address;
        const u64 size = image.info.guest_size;
        ForEachImageInRegion(address, size, [&](ImageId other, Image& other_image) {
            if (other != id) {
                // Makes the other images over this range reload, since their contents predate the
                // write-back.
                other_image.flags |= ImageFlagBits::CpuDirty;
                BumpImageGeneration(other);
            }
        });
    }
    FreeImage(id, where);
}

// Surface metadata.

// Every change of which addresses hold metadata moves the revision, so memoized answers of
// IsMeta made before it are not taken again.
void TextureCache::RegisterSurfaceMeta(VAddr address, const MetaDataInfo& info) {
    // An address already present keeps its entry and its clear mask, and the revision moves only
    // when something was really inserted.
    if (surface_metas.emplace(address, info).second) {
        surface_meta_revision.fetch_add(1, std::memory_order_release);
    }
}

void TextureCache::EraseSurfaceMeta(VAddr address) {
    if (surface_metas.erase(address) != 0) {
        surface_meta_revision.fetch_add(1, std::memory_order_release);
    }
}

std::optional<TextureCache::MetaType> TextureCache::IsMeta(VAddr address) const {
    const auto look_up = [&]() -> std::optional<MetaType> {
        const auto it = surface_metas.find(address);
        if (it == surface_metas.end()) {
            return std::nullopt;
        }
        return it->second.type;
    };
    // Without the memo each call searches the table directly, and nothing is counted.
    if (!texture_lookup_memo_enabled) {
        return look_up();
    }
    ++lookup_counts.meta_queries;
    // The acquire pairs with the release in the register and erase functions.
    const u64 revision = surface_meta_revision.load(std::memory_order_acquire);
    // A direct-mapped table of 256 entries. Address 0x300 shifts down to 3, and 3 times the
    // multiplier's low byte 0x15 is 0x3F, so it uses entry 63.
    MetaMemo& memo =
        meta_lookup_memo[(((address >> 8) ^ (address >> 25)) * 0x9E3779B97F4A7C15ull) & 0xFF];
    // The full address is stored, so two addresses sharing an entry evict each other but do not
    // get each other's answer.
    if (memo.revision == revision && memo.address == address) {
        ++lookup_counts.meta_hits;
        return memo.type;
    }
    const std::optional<MetaType> type = look_up();
    // The result is kept only if the table did not change during the search. "Not metadata" is
    // stored as well, as an empty type.
    if (surface_meta_revision.load(std::memory_order_acquire) == revision) {
        memo = {address, revision, type};
    }
    return type;
}

void TextureCache::ReportLookupMemo() const {
    const LookupCounts& c = lookup_counts;
    std::fprintf(stderr,
                 "TEXTURE_LOOKUP_MEMO gc_tick=%llu meta=%llu/%llu view=%llu/%llu "
                 "stencil=%llu/%llu\n",
                 static_cast<unsigned long long>(gc_tick),
                 static_cast<unsigned long long>(c.meta_hits),
                 static_cast<unsigned long long>(c.meta_queries),
                 static_cast<unsigned long long>(c.view_hits),
                 static_cast<unsigned long long>(c.view_queries),
                 static_cast<unsigned long long>(c.stencil_hits),
                 static_cast<unsigned long long>(c.stencil_queries));
}

bool TextureCache::IsMetaCleared(VAddr address, u32 slice) const {
    const auto it = surface_metas.find(address);
    // The mask has 32 bits, so slices 32 apart share one: slice 33 uses bit 1. An unknown address
    // counts as not cleared.
    return it != surface_metas.end() && ((it->second.clear_mask >> (slice % 32)) & 1) != 0;
}

// Reports a pending clear and takes it away in the same call, so it is acted on once. With mask
// 0b1011, slice 1 returns true and leaves 0b1001; a second call returns false.
bool TextureCache::ConsumeMetaClear(VAddr address, u32 slice) {
    const auto it = surface_metas.find(address);
    if (it == surface_metas.end()) {
        return false;
    }
    const u32 bit = 1u << (slice % 32);
    const bool cleared = (static_cast<u32>(it->second.clear_mask) & bit) != 0;
    it.value().clear_mask = static_cast<s32>(static_cast<u32>(it->second.clear_mask) & ~bit);
    return cleared;
}

bool TextureCache::ClearMeta(VAddr address) {
    const auto it = surface_metas.find(address);
    if (it == surface_metas.end()) {
        return false;
    }
    // Sets the bits of all slices at once.
    it.value().clear_mask = -1;
    return true;
}

// Records a clear, or a write that ends one, for a single slice. False means the address holds no
// known metadata and nothing was changed.
bool TextureCache::TouchMeta(VAddr address, u32 slice, bool is_clear) {
    const auto it = surface_metas.find(address);
    if (it == surface_metas.end()) {
        return false;
    }
    const u32 bit = 1u << (slice % 32);
    u32 mask = static_cast<u32>(it->second.clear_mask);
    mask = is_clear ? (mask | bit) : (mask & ~bit);
    it.value().clear_mask = static_cast<s32>(mask);
    return true;
}

// Samplers.

vk::Sampler TextureCache::GetSampler(const AmdGpu::Sampler& sampler,
                                     const AmdGpu::BorderColorBuffer& border_color_base,
                                     bool is_depth) {
    const u64 key = SamplerKey(sampler, is_depth);
    // Held from the search through the insertion, so two threads asking for the same new sampler
    // do not both create it.
    std::scoped_lock lock{samplers_mutex};
    auto it = samplers.find(key);
    if (it == samplers.end()) {
        it = samplers.emplace(key, Sampler{instance, sampler, border_color_base, is_depth}).first;
        it.value().lru_id = sampler_lru_cache.Insert(key, gc_tick);
    } else {
        // Renews its age, which keeps a sampler in use away from GarbageCollectSamplers.
        sampler_lru_cache.Touch(it->second.lru_id, gc_tick);
    }
    return it->second.Handle();
}

u64 TextureCache::NumSamplers() {
    std::scoped_lock lock{samplers_mutex};
    return samplers.size();
}

void TextureCache::GarbageCollectSamplers() {
    // Counted before the lock below is taken, because NumSamplers locks the same mutex.
    total_used_samplers = NumSamplers();
    if (total_used_samplers < trigger_gc_samplers) {
        return;
    }
    std::scoped_lock lock{samplers_mutex};
    u64 ticks_to_destroy = 0;
    u64 deletions = 0;
    // Higher pressure raises both the age a sampler must have and the number that may go. Ages are
    // held to gc_tick so that the cutoff cannot wrap: at tick 10 an age of 16 becomes 10 and the
    // cutoff 0.
    const auto configure = [&](bool allow_aggressive) {
        const bool pressured = total_used_samplers >= pressure_gc_samplers;
        if (allow_aggressive && total_used_samplers >= critical_gc_samplers) {
            ticks_to_destroy = std::min<u64>(gc_tick, 160);
            deletions = 40;
        } else if (pressured) {
            ticks_to_destroy = std::min<u64>(gc_tick, 80);
            deletions = 20;
        } else {
            ticks_to_destroy = std::min<u64>(gc_tick, 16);
            deletions = 10;
        }
    };
    const auto clean_up = [&](u64 key) {
        // The walk cannot be stopped from in here, so once the quota is used up the remaining
        // items are passed over.
        if (deletions == 0) {
            return;
        }
        --deletions;
        const auto it = samplers.find(key);
        if (it == samplers.end()) {
            // The LRU list and the map must hold the same keys; a key missing from the map means
            // they have come apart.
            throw std::out_of_range("Couldn't find key.");
        }
        sampler_lru_cache.Free(it->second.lru_id);
        // Submissions still in flight may sample with it: it is destroyed once the GPU has
        // completed the current tick.
        scheduler.DeferOperation([retired = std::move(it.value())] {});
        // The entry has been moved from, so its handle is empty and erasing it destroys nothing in
        // Vulkan.
        samplers.erase(it);
        samplers_generation.fetch_add(1);
    };
    configure(false);
    sampler_lru_cache.ForEachItemBelow(gc_tick - ticks_to_destroy, clean_up);
    // The count dates from the start and is not lowered by the first pass, so a critical count
    // gets the second pass with a fresh quota of 40.
    if (total_used_samplers >= critical_gc_samplers) {
        configure(true);
        sampler_lru_cache.ForEachItemBelow(gc_tick - ticks_to_destroy, clean_up);
    }
}

// Collection.

void TextureCache::RunGarbageCollector() {
    // Notes which scheduler tick belongs to this collector tick. GarbageCollectImages reads it
    // back to turn an age into a scheduler tick, indexing modulo 256, so the array must have 256
    // entries.
    gc_scheduler_ticks[gc_tick % gc_scheduler_ticks.size()] = scheduler.CurrentTick();
    // Advances the tick in a destructor, so it moves on even when the sampler pass throws.
    struct Advance {
        u64& tick;
        ~Advance() {
            ++tick;
        }
    } advance{gc_tick};
    GarbageCollectImages();
    GarbageCollectSamplers();
    if (texture_lookup_memo_enabled && texture_lookup_stats_enabled && gc_tick != 0 &&
        gc_tick % 1800 == 0) {
        ReportLookupMemo();
    }
}

void TextureCache::GarbageCollectImages() {
    const std::optional<MemoryBudgetReading> reading = memory_budget();
    const bool has_budget = reading.has_value();
    if (gc_tick % 600 == 0) {
        std::fprintf(stderr,
                     "TEXTURE_GC spared=%llu deleted=%llu streak_images=%llu used=%llu MB "
                     "trigger=%llu MB\n",
                     static_cast<unsigned long long>(spared.load()),
                     static_cast<unsigned long long>(deleted.load()),
                     static_cast<unsigned long long>(tex_streak_images.load()),
                     static_cast<unsigned long long>(total_used_memory >> 20),
                     static_cast<unsigned long long>(trigger_gc_memory >> 20));
        if (has_budget) {
            const u64 usage = reading->usage;
            const u64 arena = buffer_cache ? buffer_cache->ArenaResidentBytes(false) : 0;
            const u64 spilled = buffer_cache ? buffer_cache->ArenaResidentBytes(true) : 0;
            // Stops at zero, because the device figure and the cache's own counts come from
            // different sources and need not add up.
            const u64 other = usage > arena + image_bytes ? usage - arena - image_bytes : 0;
            std::fprintf(stderr,
                         "VRAM_BREAKDOWN usage=%llu MB budget_now=%llu MB images=%llu MB "
                         "arena=%llu MB arena_spilled=%llu MB other=%llu MB critical=%llu MB\n",
                         static_cast<unsigned long long>(usage >> 20),
                         static_cast<unsigned long long>(reading->budget >> 20),
                         static_cast<unsigned long long>(image_bytes >> 20),
                         static_cast<unsigned long long>(arena >> 20),
                         static_cast<unsigned long long>(spilled >> 20),
                         static_cast<unsigned long long>(other >> 20),
                         static_cast<unsigned long long>(critical_gc_memory >> 20));
        }
    }
    if (has_budget) {
        const u64 usage = reading->usage;
        // The budget may change while running, so the limits are recomputed every 60 ticks.
        if (gc_tick % 60 == 0) {
            RefreshGcLimits();
        }
        total_used_memory = usage;
        // With a forced budget only image bytes count, unless the device itself runs short. With a
        // guard of 7680 MB, usage of 7700 raises the figure to at least critical, 7200 to at least
        // pressure because it is within 512 MB, and 7000 leaves it alone.
        if (forced_gc_budget != 0) {
            total_used_memory = image_bytes;
            if (usage >= device_guard_memory) {
                total_used_memory = std::max(image_bytes, critical_gc_memory);
            } else if (usage + 512 * MiB >= device_guard_memory) {
                total_used_memory = std::max(image_bytes, pressure_gc_memory);
            }
        }
    }
    if (total_used_memory < trigger_gc_memory) {
        return;
    }

    std::unique_lock lock{mutex};
    bool pressured = false;
    bool aggressive = false;
    u64 ticks_to_destroy = 0;
    u64 deletions = 0;
    u64 visited = 0;
    // One pass over images older than the chosen age. Its settings are captured by reference, so
    // the callback can relax them while the pass runs.
    const auto walk = [&] {
        visited = 0;
        lru_cache.ForEachItemBelow(gc_tick - ticks_to_destroy, [&](ImageId id) {
            if (deletions == 0 || !slot_images.is_allocated(id)) {
                return;
            }
            Image& image = slot_images[id];
            if (!(image.flags & ImageFlagBits::Registered)) {
                return;
            }
            // The ring remembers 256 ticks, so older history cannot be consulted.
            if (std::min<u64>(gc_tick, 255) >= ticks_to_destroy) {
                // At tick 300 with an age of 16 this reads entry 284 % 256 = 28.
                const u64 then = gc_scheduler_ticks[(gc_tick - ticks_to_destroy) % 256];
                // The LRU list calls the image idle, but its last access is no older than the
                // cutoff, so it is spared and made young again. A stored 0 is treated as no
                // record.
                if (then != 0 && image.tick_accessed_last >= then) {
                    spared.fetch_add(1);
                    TouchImage(image);
                    return;
                }
            }
            // Bounds the work of one pass. Spared images do not count towards the 256.
            if (++visited > 256) {
                return;
            }
            if ((image.flags & ImageFlagBits::GpuModified) && !(image.flags & ImageFlagBits::Dirty)) {
                // GPU output is kept and made young again, except under pressure for
                // DisplayLinearAligned images, which are written back and then freed.
                if (!pressured || image.info.tile_mode != AmdGpu::TileMode::DisplayLinearAligned) {
                    lru_cache.Touch(image.lru_id, gc_tick);
                    return;
                }
                deleted.fetch_add(1);
                --deletions;
                // Queued without waiting, so a collection does not stall on the GPU. The copy has
                // to be recorded before FreeImage gives up the image.
                DownloadImageMemory(id, false);
            } else {
                deleted.fetch_add(1);
                --deletions;
            }
            FreeImage(id);
            if (aggressive) {
                // The figure is read again after each free. Once it is below critical the rest of
                // the quota is quartered, for example from 36 to 9.
                if (total_used_memory < critical_gc_memory) {
                    aggressive = false;
                    deletions /= 4;
                }
            } else if (pressured && total_used_memory < critical_gc_memory &&
                       total_used_memory < pressure_gc_memory) {
                // Ending pressure early also puts a stop to freeing GPU-written images in this
                // pass.
                pressured = false;
                deletions /= 2;
            }
        });
    };

    pressured = total_used_memory >= pressure_gc_memory;
    ticks_to_destroy = std::min<u64>(gc_tick, pressured ? 80 : 16);
    deletions = pressured ? 20 : 10;
    walk();
    // Still critical after the first pass: a second one may free up to 40 images, but only those
    // idle for 160 ticks, or since the start if fewer have passed.
    if (total_used_memory >= critical_gc_memory) {
        pressured = total_used_memory >= pressure_gc_memory;
        aggressive = true;
        ticks_to_destroy = std::min<u64>(gc_tick, 160);
        deletions = 40;
        walk();
    }
}

// Freeing.

void TextureCache::FreeImage(ImageId id, std::source_location where) {
    // The slot stays allocated until the deferred erase runs, so the allocation check alone would
    // miss a second free in between; the Registered flag catches it.
    if (!slot_images.is_allocated(id) || !(slot_images[id].flags & ImageFlagBits::Registered)) {
        ReportDoubleFree(id, where);
        return;
    }
    // Comes first because it reads the image's address and size. Untracking and unregistering must
    // precede DeleteImage, which asserts both.
    NoteFree(id, where);
    UntrackImage(id);
    UnregisterImage(id);
    DeleteImage(id);
}

void TextureCache::DeleteImage(ImageId id) {
    Image& image = slot_images[id];
    ASSERT_MSG(image.track_addr == 0 || image.track_addr_end == 0, "Image was not untracked");
    ASSERT_MSG(!(image.flags & ImageFlagBits::Registered), "Image was not unregistered");
    const auto& meta = image.info.meta_info;
    for (const VAddr address : {meta.cmask_addr, meta.fmask_addr, meta.htile_addr}) {
        if (address != 0) {
            EraseSurfaceMeta(address);
        }
    }
    {
        std::scoped_lock lock{download_images_mutex};
        download_images.erase(id.index);
    }
    if (id.index < NumImageGens) {
        // Clears the uid at once, well before the slot is erased, so a uid remembered elsewhere
        // stops matching.
        image_uids[id.index].exchange(0);
    }
    // Keeps the uid reset ahead of taking the recording ticket below.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The deferred destruction waits for native recording that may still use the image's views.
    const u64 ticket = kel::native_passes::RecordingTicket();
    scheduler.DeferOperation([this, id, ticket] {
        kel::native_passes::WaitRecordingBefore(ticket);
        // The view ids are stored in the image, so the views have to be erased before its slot is.
        Image& dead = slot_images[id];
        for (auto& backing : dead.backing_images) {
            for (const Common::SlotId view : backing.image_view_ids) {
                slot_image_views.erase(view);
            }
        }
        slot_images.erase(id);
    });
}

void TextureCache::NoteFree(ImageId id, const std::source_location& where) {
    const Image& image = slot_images[id];
    std::scoped_lock lock{free_sites_mutex};
    // One record per slot index: a later free of the same slot replaces it.
    free_sites[id.index] = FreeSite{where.function_name(), where.line(), ThreadHash(),
                                    scheduler.CurrentTick(), image.info.guest_address,
                                    image.info.guest_size};
}

void TextureCache::ReportDoubleFree(ImageId id, const std::source_location& where) {
    const u32 n = double_frees.fetch_add(1);
    // The count starts at 0, so the first 64 reports are printed and later ones are dropped to
    // keep the log readable.
    if (n > 63) {
        return;
    }
    const bool allocated = slot_images.is_allocated(id);
    // Copied under the lock so that printing happens outside it. With no earlier free on record
    // the defaults remain and the function shows as "?".
    FreeSite first{};
    {
        std::scoped_lock lock{free_sites_mutex};
        if (const auto it = free_sites.find(id.index); it != free_sites.end()) {
            first = it->second;
        }
    }
    std::fprintf(stderr,
                 "TEXTURE_DOUBLE_FREE #%u image %u allocated=%d now: %s line %u thread %llx tick "
                 "%llu | first free: %s line %u thread %llx tick %llu image 0x%llx+0x%llx\n",
                 n, id.index, allocated ? 1 : 0,
                 where.function_name() != nullptr ? where.function_name() : "", where.line(),
                 static_cast<unsigned long long>(ThreadHash()),
                 static_cast<unsigned long long>(scheduler.CurrentTick()),
                 first.function != nullptr ? first.function : "?", first.line,
                 static_cast<unsigned long long>(first.thread),
                 static_cast<unsigned long long>(first.tick),
                 static_cast<unsigned long long>(first.address),
                 static_cast<unsigned long long>(first.size));
}

} // namespace VideoCore
