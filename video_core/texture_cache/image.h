#pragma once

#include <atomic>
#include <deque>
#include <optional>

#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>

#include "common/perf.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {
class Instance;
class Runtime;
} // namespace Vulkan

namespace VideoCore {

enum ImageFlagBits : u32 {
    Empty = 0,
    MaybeCpuDirty = 1 << 0,
    CpuDirty = 1 << 1,
    GpuDirty = 1 << 2,
    Dirty = MaybeCpuDirty | CpuDirty | GpuDirty,
    GpuModified = 1 << 3,
    Registered = 1 << 6,
};

using ImageId = Common::SlotId;

// Owner of one Vulkan image and its memory; both go together.
class UniqueImage {
public:
    UniqueImage() = default;
    ~UniqueImage();
    UniqueImage(const UniqueImage&) = delete;
    UniqueImage& operator=(const UniqueImage&) = delete;
    UniqueImage(UniqueImage&& other) noexcept;
    UniqueImage& operator=(UniqueImage&& other) noexcept;

    void Create(Vulkan::MemoryAllocator* allocator, const vk::ImageCreateInfo& image_ci);
    void Destroy();

    vk::Image Handle() const {
        return image;
    }
    const vk::ImageCreateInfo& CreateInfo() const {
        return image_ci;
    }
    vk::DeviceSize SizeBytes() const {
        return size_bytes;
    }

private:
    Vulkan::MemoryAllocator* allocator = nullptr;
    Vulkan::Allocation* allocation = nullptr;
    vk::Image image{};
    vk::ImageCreateInfo image_ci{};
    vk::DeviceSize size_bytes = 0;
};

using BarrierList = boost::container::small_vector<vk::ImageMemoryBarrier2, 32>;

struct Image {
    struct State {
        vk::PipelineStageFlags2 pl_stage = vk::PipelineStageFlagBits2::eAllCommands;
        vk::AccessFlags2 access_mask = vk::AccessFlagBits2::eNone;
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;

        bool operator==(const State&) const = default;
    };

    struct BackingImage {
        UniqueImage image;
        State state{};
        std::vector<State> subresource_states;
        State partial_base_state{};
        boost::container::small_vector<u32, 16> dirty_subresources;
        bool dirty_overflow = false;
        u64 state_version = 0;
        struct {
            SubresourceRange range{};
            vk::ImageLayout layout{};
            vk::AccessFlags2 access{};
            vk::PipelineStageFlags2 stage{};
            u64 version = 0;
            bool valid = false;
        } last_partial;
        boost::container::small_vector<ImageViewInfo, 4> image_view_infos;
        boost::container::small_vector<Common::SlotId, 4> image_view_ids;
        u32 num_samples = 1;
    };

    // The most dirty subresources a split image remembers.
    static constexpr u32 MAX_DIRTY_SUBRESOURCES = 64;

    // `runtime` switches sample counts for views that must show the guest's own samples.
    Image(const Vulkan::Instance& instance, Common::SlotVector<ImageView>& slot_image_views,
          const ImageInfo& info, Vulkan::Runtime* runtime = nullptr);
    ~Image() = default;

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    Image(Image&&) = default;
    Image& operator=(Image&&) = default;

    // With `ensure_guest_samples`, an image whose current backing is single-sampled while the
    // guest's is multisampled, or the reverse, is first moved to a backing of the guest's count.
    // `reused`, when given, is set when an existing view answered.
    ImageView& FindView(const ImageViewInfo& view_info, bool ensure_guest_samples = false,
                        bool* reused = nullptr);

    void GetBarriers(BarrierList& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                     vk::PipelineStageFlags2 dst_stage,
                     std::optional<SubresourceRange> subres_range = std::nullopt);
    // The outcomes of GetBarriers that queue nothing for an image in one state throughout, which
    // GetBarriers takes from here: true, with their effects and counts, when the image is already
    // in the layout with the access and no write to wait for; false leaves the decision to the
    // rest of GetBarriers, with nothing changed or counted. In line, so that the layout
    // transition of every draw's targets asks it without a barrier list.
    [[gnu::always_inline]] bool TransitionSettled(vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                           vk::PipelineStageFlags2 dst_stage,
                           const SubresourceRange* subres_range) {
        BackingImage& b = *backing;
        if (!b.subresource_states.empty() || NeedsBarrier(b.state, dst_layout, dst_mask)) {
            return false;
        }
        Common::Perf::Add(Common::Perf::Counter::BarrierCalls, 1);
        if (subres_range != nullptr && *subres_range != SubresourceRange{{0, 0}, info.resources}) {
            b.state.pl_stage |= dst_stage;
            Common::Perf::Add(Common::Perf::Counter::BarrierFastPath, 1);
        }
        return true;
    }

    vk::Image GetImage() const {
        return backing ? backing->image.Handle() : vk::Image{};
    }

    Vulkan::Runtime* runtime;
    const Vulkan::Instance* instance;
    Common::SlotVector<ImageView>* slot_image_views;
    ImageInfo info;
    vk::ImageAspectFlags aspect_mask = vk::ImageAspectFlagBits::eColor;
    vk::SampleCountFlags supported_samples = vk::SampleCountFlagBits::e1;
    u32 flags = ImageFlagBits::Dirty;
    VAddr track_addr = 0;
    VAddr track_addr_end = 0;
    ImageId depth_id{};
    u64 depth_uid = 0;
    vk::ImageUsageFlags usage_flags{};
    vk::FormatFeatureFlags2 format_features{};
    std::deque<BackingImage> backing_images;
    BackingImage* backing = nullptr;
    boost::container::static_vector<u64, ImageInfo::MAX_LEVELS> mip_hashes;
    // The guest bytes a CPU write was seen to hit since the last refresh, [begin, end); empty when
    // begin equals end. A level they touch is uploaded even when its bytes hash as before: after
    // a GPU write the image no longer holds what those bytes were, so equal bytes prove nothing.
    VAddr cpu_write_begin = 0;
    VAddr cpu_write_end = 0;
    u64 image_uid = 0;
    u64 lru_id = 0;
    u64 tick_accessed_last = 0;
    u64 hash = 0;
    struct {
        u32 texture : 1;
        u32 storage : 1;
        u32 render_target : 1;
        u32 depth_target : 1;
        u32 vo_surface : 1;
        u32 : 27;
    } usage{};
    struct {
        u32 is_bound : 1;
        u32 is_target : 1;
        u32 needs_rebind : 1;
        u32 force_general : 1;
        u32 : 28;
    } binding{};

    static inline std::atomic<u64> global_image_uid{0};

private:
    // Accesses after which even a transition to the same layout and access needs a barrier.
    static constexpr vk::AccessFlags2 WriteAccess = vk::AccessFlagBits2::eShaderWrite |
                                                    vk::AccessFlagBits2::eTransferWrite |
                                                    vk::AccessFlagBits2::eMemoryWrite;

    static bool NeedsBarrier(const State& old_state, vk::ImageLayout layout,
                             vk::AccessFlags2 access) {
        return old_state.layout != layout || old_state.access_mask != access ||
               (old_state.access_mask & WriteAccess);
    }
    void AppendBarrier(BarrierList& barriers, std::size_t start, const State& old_state, u32 level,
                       u32 layer, const State& dst);
    void Walk(BarrierList& barriers, std::size_t start, const SubresourceRange& range,
              const State& dst, bool partial);
    void Collapse(const State& dst);
};

} // namespace VideoCore
