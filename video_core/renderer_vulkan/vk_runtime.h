#pragma once

#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/interval_list.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace AmdGpu {
enum class ImageType : u32;
}

namespace VideoCore {
class BlitHelper;
class Buffer;
struct Image;
struct ImageInfo;
struct SubresourceRange;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Scheduler;

// Transfers of one scheduler and the hazards between them. Per buffer it remembers the byte
// ranges read and written since the last barrier; a caller that finds a new access conflicting
// with a pending one flushes, which records one global memory barrier for everything pending.
//
// Protocol for any command touching buffers: end rendering when the command may not run inside
// it; IsBufferAccessed for every range (check_read_access true for writes); FlushBarriers if any
// answered true; record; AccessBuffer for every range.
class Runtime {
public:
    // Accesses that write, and accesses that read. Indirect-argument reads count as reads, so a
    // later write of the argument bytes waits for the draw or dispatch that read them. The
    // synchronization2 storage and sampled flags (above bit 31) are shader writes and reads too.
    static constexpr vk::AccessFlags2 WRITE_MASK{0x2011540 | 0x400000000};
    static constexpr vk::AccessFlags2 READ_MASK{0x8aae | 0x1 | 0x300000000};

    // Staging bytes a colour/depth copy through a buffer asks for at least.
    static constexpr u64 COPY_BUFFER_SIZE = 128ull << 20;

    Runtime(const Instance& instance, Scheduler& scheduler);
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const Instance& GetInstance() const {
        return instance;
    }

    // The runtime's state belongs to the thread that records for its scheduler.
    void AssertCpRecordingLane() const;
    StagingBufferPool& GetStagingPool() {
        return staging_pool;
    }

    void CopyBuffer(const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
                    std::span<const vk::BufferCopy> copies);
    void FillBuffer(const VideoCore::Buffer* dst, u64 offset, u64 size, u32 value);

    // Image transfers; they live with the images they move.
    bool Transit(VideoCore::Image* image, vk::ImageLayout dst_layout,
                 vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                 const VideoCore::SubresourceRange* subres_range = nullptr);
    void CopyImage(VideoCore::Image* src, VideoCore::Image* dst);
    void CopyMip(VideoCore::Image* src, VideoCore::Image* dst, u32 mip, u32 slice);
    void UploadImage(VideoCore::Image* dst, const VideoCore::Buffer* src,
                     std::span<const vk::BufferImageCopy> upload_copies);
    void DownloadImage(VideoCore::Image* src, const VideoCore::Buffer* dst,
                       std::span<const vk::BufferImageCopy> download_copies);
    // Level 0 of src into dst through the buffer at the offset; refused when the buffer cannot
    // hold it.
    void CopyImageWithBuffer(VideoCore::Image* src, VideoCore::Image* dst,
                             const VideoCore::Buffer* buffer, u64 offset);
    void CopyColorAndDepth(VideoCore::Image* src, VideoCore::Image* dst);
    void CopyDepthStencil(VideoCore::Image* src, VideoCore::Image* dst,
                          const VideoCore::SubresourceRange& sub_range);
    void ResolveImage(VideoCore::Image* src, VideoCore::Image* dst,
                      const VideoCore::SubresourceRange& src_range,
                      const VideoCore::SubresourceRange& dst_range);
    void ClearImage(VideoCore::Image* dst, const VideoCore::SubresourceRange& range,
                    const vk::ClearValue& clear_value);

    // Makes the image's backing of `num_samples` current, creating it on first use; with
    // `copy_backing` the current contents are drawn into it.
    void SetBackingSamples(VideoCore::Image* image, u32 num_samples, bool copy_backing = true);

    // Made on first use, with the texture cache's code.
    VideoCore::BlitHelper& GetBlitHelper();

    void AccessBuffer(const VideoCore::Buffer* handle, u64 offset, u64 size,
                      vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access);
    bool IsBufferAccessed(const VideoCore::Buffer* handle, u64 offset, u64 size,
                          bool check_read_access);
    void FlushBarriers();

    u64 HazardSeq() const {
        return hazard_seq;
    }
    u64 FlushSeq() const {
        return flush_seq;
    }

    // The one buffer whose reads are not tracked by range.
    const VideoCore::Buffer* untracked_reads = nullptr;

private:
    void RecordImageCopy(VideoCore::Image* src, VideoCore::Image* dst,
                         std::span<const vk::ImageCopy> regions);
    // Ends rendering and moves src (when given) and dst to their transfer layouts at `stage`;
    // true when barriers were queued.
    bool TransitForTransfer(VideoCore::Image* src, VideoCore::Image* dst,
                            vk::PipelineStageFlags2 stage);

    struct LazyReadList {
        Common::IntervalList<Common::Interval> merged;
        std::vector<Common::Interval> pending;

        static constexpr bool Lazy() {
            return false;
        }
        void Add(const Common::Interval& range);
        void Merge();
        bool Overlaps(u64 start, u64 end);
        void Clear();
    };
    struct BufferBarriers {
        const VideoCore::Buffer* handle = nullptr;
        LazyReadList read_ranges;
        Common::IntervalList<Common::Interval> write_ranges;
    };

    BufferBarriers& MakeCurrent(const VideoCore::Buffer* handle);

    const Instance& instance;
    Scheduler& scheduler;
    StagingBufferPool staging_pool;
    BufferBarriers* resource = nullptr;
    std::vector<BufferBarriers> resources;
    std::array<u32, 64> resource_slots{};
    std::vector<vk::ImageMemoryBarrier2> image_barriers;
    vk::MemoryBarrier2 memory_barrier;
    u64 hazard_seq = 1;
    u64 flush_seq = 1;
    std::unique_ptr<VideoCore::BlitHelper, void (*)(VideoCore::BlitHelper*)> blit_helper{
        nullptr, nullptr};
};

vk::ImageType ConvertImageType(AmdGpu::ImageType type);

// The layer counts of one copy region between the two surfaces at the given depth, reconciling
// array layers with 3D depth slices.
std::pair<u32, u32> SanitizeCopyLayers(const VideoCore::ImageInfo& src_info,
                                       const VideoCore::ImageInfo& dst_info, u32 depth);

// Bytes a buffer-image copy region spans in its buffer, from its buffer offset. Counted in 64
// bits: a large array or volume spans more than 4 GiB, and a wrapped size would hide hazards.
u64 BufferImageCopySize(const vk::BufferImageCopy& copy, vk::Format pixel_format);

} // namespace Vulkan
