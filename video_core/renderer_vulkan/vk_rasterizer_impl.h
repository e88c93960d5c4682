#pragma once

// The device rasterizer's state, shared by its source files only.

#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/interval_list.h"
#include "common/shared_first_mutex.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace AmdGpu {
struct ComputeProgram;
}
namespace Core {
class MemoryManager;
}
namespace VideoCore {
class Buffer;
class TextureCache;
}

namespace Vulkan {

class ComputePipeline;

// A guest buffer range bound by the current draw or dispatch.
struct BoundBuffer {
    const VideoCore::Buffer* buffer;
    u64 offset;
    u64 size;
    bool is_written;
    VAddr address;
};

// A label value the GPU will store once the tick of the work ahead of it completes.
struct UnifiedLabel {
    VAddr address;
    u32 value;
    u64 tick;
    bool compute;
};

// A guest range that a draw or dispatch skipped while its pipeline was compiling would have
// written.
struct SkippedWrite {
    VAddr start;
    VAddr end;
    const Pipeline* pipeline;
};

// An occlusion result block whose words the rasterizer wrote itself, so waits on it need not read
// guest memory.
struct CountedResults {
    VAddr address;
    u32 num_pairs;
    u32 num_counts;
};

struct Rasterizer::Impl {
    static constexpr u32 MaxCountedResults = 64;
    static constexpr u32 MaxBoundBuffers = Shader::PushData::MaxBuffers;
    static constexpr u32 MaxBoundImages = 64;
    static constexpr u32 MaxUnifiedLabels = 256;
    static constexpr u32 MaxSkippedWrites = 32;

    Impl(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
         AmdGpu::Liverpool* liverpool, Rasterizer& owner);
    ~Impl();

    // Compute registers of the queue being executed.
    AmdGpu::ComputeProgram& DrawCsRegs() const;

    // Binding frame.
    bool BindResources(const Pipeline* pipeline);
    void BindBuffers(const Shader::Info& info, Shader::Backend::Bindings& binding);
    void ResetBindings(bool is_compute);
    void RecordSkippedWrites(const Pipeline* pipeline);
    bool ReadsSkippedWrites(VAddr address, u64 size) const;
    void ClearSkippedWrites(VAddr address, u64 size);

    void DispatchRecord(ComputePipeline* pipeline);

    // DMA: whether a guest range may be written or read in place (the GPU never wrote it).
    bool HostServable(VAddr address, u32 size);
    void ForgetCountedResults(VAddr address, u64 size);

    // Submission hook of the graphics scheduler.
    void OnSchedulerSubmit(SubmitInfo& info);

    Rasterizer& owner;
    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    // Where commands, barriers and hazard queries go: always the graphics ones, since no
    // compute queue of its own is ever made.
    Scheduler* active_scheduler;
    Runtime* active_runtime;
    AmdGpu::Liverpool* liverpool;
    std::weak_ptr<const void> liverpool_lifetime;
    Core::MemoryManager* memory;

    // Destroyed in reverse: the buffer cache keeps a pointer to the texture cache, and both keep
    // references to the page manager.
    std::unique_ptr<VideoCore::PageManager> page_manager;
    std::unique_ptr<VideoCore::TextureCache> texture_cache;
    std::unique_ptr<VideoCore::BufferCache> buffer_cache;
    std::unique_ptr<PipelineCache> pipeline_cache;

    Common::IntervalList<Common::Interval> mapped_ranges;
    mutable Common::SharedFirstMutex mapped_ranges_mutex;

    // Binding frame of the current draw or dispatch.
    Pipeline::DescriptorWrites set_writes;
    u32 set_write_index{};
    boost::container::static_vector<vk::DescriptorBufferInfo, MaxBoundBuffers> buffer_infos;
    boost::container::static_vector<BoundBuffer, MaxBoundBuffers> bound_buffers;
    Shader::PushData push_data{};
    bool needs_barrier{};

    boost::container::static_vector<SkippedWrite, MaxSkippedWrites> skipped_writes;
    // Oldest first.
    boost::container::static_vector<CountedResults, MaxCountedResults> counted_results;

    // Unified guest heap: label writes pending on the GPU and deferred writes not yet handed to
    // the scheduler.
    std::vector<UnifiedLabel> unified_labels;
    std::vector<std::pair<u64, Common::UniqueFunction<void>>> unified_ops;
    bool unified_barrier_pending{};
};

} // namespace Vulkan
