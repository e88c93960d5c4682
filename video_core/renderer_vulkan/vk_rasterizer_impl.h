#pragma once

// The device rasterizer's state, shared by its source files only.

#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/interval_list.h"
#include "common/perf_tuning.h"
#include "common/shared_first_mutex.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/vk_occlusion_queries.h"
#include "video_core/renderer_vulkan/vk_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_rasterizer_memo.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/texture_cache/texture_cache.h"

namespace AmdGpu {
struct ComputeProgram;
struct ScoutDraw;
}
namespace Core {
class MemoryManager;
}
namespace VideoCore {
class Buffer;
}

namespace Vulkan {

inline bool FastDrawOn() {
    return Common::Perf::g_tuning.fast_draw.load(std::memory_order_relaxed);
}

class ComputePipeline;
class GraphicsPipeline;
struct GraphicsPipelineKey;

class PipelineCache;

// Returns once the pipeline is ready (true) or its compile has failed (false); with a cache, a
// pipeline still queued is compiled here.
bool WaitPipelineReady(const Pipeline* pipeline, PipelineCache* cache);

// How a pipeline bind was recorded.
enum class LazyBind {
    Bound,
    // Waits on the recorder thread; commands after it run only if the pipeline became ready.
    Deferred,
    // Its compile failed: nothing may be drawn with it.
    Failed,
};

struct LazyBindStats {
    u64 binds;
    u64 wait_ns;
    u64 steals;
};
LazyBindStats GetLazyBindStats();
// Draws recorded by every rasterizer of the process.
u64 DrawCallCount();

using ImageDesc = VideoCore::TextureCache::ImageDesc;
using ImageBinding = std::pair<VideoCore::ImageId, ImageDesc>;

// What the last lookup of one colour target was made from; a draw with the same registers, hint
// and cache generations reuses its image.
struct RtMemo {
    bool valid;
    u32 hint;
    u64 generation;
    u32 image_generation;
    VideoCore::ImageId image_id;
    u64 touched_gc_tick;
    std::array<u32, 15> regs;
    // The command processor's count of register changes when `regs` were last found equal to
    // the live registers: while it stays, they still are.
    u64 context_changes;
};

// The same for the depth target.
struct DbMemo {
    bool valid;
    u32 hint;
    u64 generation;
    u32 image_generation;
    VideoCore::ImageId image_id;
    u64 touched_gc_tick;
    VAddr htile_address;
    u32 depth_view;
    u32 depth_control;
    std::array<u32, 8> regs;
    // As for the colour targets: the count of register changes when the registers above last
    // matched the live ones.
    u64 context_changes;
};

// What BeginRendering last made of one colour slot. While the slot keeps the image and the
// description it had then (the same description serial) and the image keeps its backing, the view
// and the extent are the same: only the checks of the image's live state run again.
struct TargetSettle {
    // 0: nothing remembered.
    u64 desc_serial;
    u64 image_uid;
    const void* backing;
    VideoCore::ImageId image_id;
    vk::ImageView view;
    u16 width;
    u16 height;
    u16 layers;
};

// The same for the depth target: what BeginRendering last made of it, reused while the target
// keeps its image, description and backing. The layout, the clear and the image's live state are
// worked out again on every draw.
struct DepthSettle {
    // 0: nothing remembered.
    u64 desc_serial;
    u64 image_uid;
    const void* backing;
    VideoCore::ImageId image_id;
    vk::ImageView view;
    u32 base_layer;
    u16 width;
    u16 height;
    u16 layers;
};

// What the last draw's targets were as a whole: while the registers (by their change count), the
// texture cache's generation and whether an occlusion query is open are those it was made under,
// and the pipeline writes the slots the kept one wrote but for some of those without a target,
// every target would hit its own memo again, provided its extent hint and its image's
// generation, read live, are unchanged too.
struct TargetsMemo {
    bool valid;
    bool has_depth;
    bool occlusion_open;
    u32 mrt_mask;
    // Colour slots that have a target, and the written slots that have none.
    u32 target_mask;
    u32 open_slots;
    u64 context_changes;
    u64 generation;
};

// What the last rendering begin made of the colour slots as a whole: the state it built (kept in
// `pass_state`) and the extent before any depth target. While the same slots have targets under
// a pipeline with the same attachment count and the same sample counts in those slots, and every
// target is still settled (which holds its id and description), the begin would build the same
// colour attachments again; only the images' live state is checked and marked anew. Never kept
// for a pass that clears a colour target or samples one.
struct PassMemo {
    bool valid;
    // Colour slots that had a target.
    u32 target_mask;
    // The bytes of `color_samples` that belong to those slots.
    u64 samples_mask;
    std::array<u8, 8> color_samples;
    u16 width;
    u16 height;
    u16 layers;
};

// The inputs the register-derived dynamic state was last computed from. While they, and the
// scheduler's record of the state, are unchanged, the computation would set nothing new.
struct DynamicStateMemo {
    bool valid;
    u64 context_changes;
    const void* target;
    u32 index_type;
    bool is_indexed;
    // The state record's change count after the computation.
    u64 record_changes;
    // The colour write masks and feedback-loop switch set last, valid once `blend_set`.
    bool blend_set;
    bool feedback_loop;
    std::array<u32, 8> write_masks;
    // The record's invalidation count when the last call committed what there was to commit.
    // Only a stored value's change or an invalidation makes a state dirty: with neither since,
    // nothing is left to commit. The bind cache's epoch is no help, as it moves with every push.
    u64 invalidations;
    // The serial of the pipeline whose key gave `write_masks`: a pipeline's key never changes,
    // so a draw with the same pipeline has the same masks without comparing them. Not its
    // address, which a pipeline made after that one is destroyed may take over.
    u64 pipeline_serial;
    // `valid` with the masks set: a draw with every input as held here sets no state at all.
    bool settled;
};

// One remembered texture binding: the image and view a T# resolved to.
struct TexMemo {
    u64 key;
    // 0 while the entry waits to be completed.
    u64 generation;
    u32 image_generation;
    VideoCore::ImageId image_id;
    Common::SlotId view_id;
    const void* view_backing;
    VideoCore::ImageViewInfo view_info;
    VideoCore::TextureCache::BindingType type;
};

struct SamplerMemo {
    u64 key;
    u64 generation;
    vk::Sampler sampler;
};

// Where one image binding of the current stage came from.
struct ImageSource {
    const Shader::ImageResource* image_desc;
    AmdGpu::Image tsharp;
    u32 index;
    bool fresh;
    TexMemo* memo;
    const void* view_backing;
    Common::SlotId view_id;
};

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
    // Each of a pipeline's six stages may bind a full resource list of buffers.
    static constexpr u32 MaxBoundBuffers = Shader::PushData::MaxBuffers * 6;
    static constexpr u32 MaxBoundImages = 64;
    static constexpr u32 MaxUnifiedLabels = 256;
    static constexpr u32 MaxSkippedWrites = 32;
    static constexpr u32 NumTexMemoBits = 12;
    static constexpr u32 NumTexMemos = 1u << NumTexMemoBits;
    static constexpr u32 NumSamplerMemoBits = 10;
    static constexpr u32 NumSamplerMemos = 1u << NumSamplerMemoBits;

    Impl(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
         AmdGpu::Liverpool* liverpool, Rasterizer& owner,
         std::function<std::string(std::span<const u32>)> module_check);
    ~Impl();

    // Compute registers of the queue being executed.
    AmdGpu::ComputeProgram& DrawCsRegs() const;

    // Binding frame. Unless `skip_compute_hle`, a compute shader that only copies or clears
    // surface memory is done as image work first, and then nothing is bound (false).
    bool BindResources(const Pipeline* pipeline, bool skip_compute_hle = true);
    bool IsComputeImageCopy(const Pipeline* pipeline);
    bool IsComputeMetaClear(const Pipeline* pipeline);
    bool IsComputeImageClear(const Pipeline* pipeline);
    // False, with the reason logged, when the stage names a buffer kind it cannot bind.
    bool BindBuffers(const Shader::Info& info, Shader::Backend::Bindings& binding);
    void ResetBindings(bool is_compute);
    void RecordSkippedWrites(const Pipeline* pipeline);
    bool ReadsSkippedWrites(VAddr address, u64 size);
    void ClearSkippedWrites(VAddr address, u64 size);

    void DispatchRecord(ComputePipeline* pipeline);

    // Stage binding memo.
    static constexpr u32 StageMemoBits = 11;
    static constexpr u32 StageMemoEntries = 1u << StageMemoBits;
    static constexpr u32 StageMemoSlots = 6;
    bool StageMemoStageEligible(const Shader::Info& info) const;
    StageMemo& StageMemoEntry(u32 slot, const Shader::Info& info,
                              const Shader::Backend::Bindings& bindings);
    // A stage's image and sampler descriptors as its caller read them, one per resource: image i
    // is `moved_images[i]` where bit i of `images_moved` is set, `images[i]` otherwise.
    struct HeldSharps {
        const AmdGpu::Image* images;
        u32 images_moved;
        const AmdGpu::Image* moved_images;
        const AmdGpu::Sampler* samplers;
    };
    // StageMemoEntry for a stage with images whose descriptors the caller holds, which are not
    // read again.
    StageMemo& HeldStageMemoEntry(u32 slot, const Shader::Info& info,
                                  const Shader::Backend::Bindings& bindings,
                                  const HeldSharps& held);
    StageMemo& StageMemoAt(u32 slot, u64 key);
    // Whether every image an entry bound is live and none is a target of the draw being bound;
    // the images into the frame's bound ones, marked bound. In vk_rasterizer_stage_replay.h.
    inline bool StageMemoImagesUsable(const StageMemo& entry) const;
    inline void BindStageMemoImages(const StageMemo& entry);
    // Defined in vk_rasterizer_stage_replay.h, in line in the binding frame.
    inline bool ReplayStageMemo(u32 slot, const Shader::Info& info, const Pipeline* pipeline,
                                Shader::Backend::Bindings& bindings);
    void OpenStageMemoCapture(StageMemoCapture& capture,
                              const Shader::Backend::Bindings& bindings);
    void RememberStageMemo(u32 slot, const Shader::Info& info, const Pipeline* pipeline,
                           const StageMemoCapture& capture,
                           const Shader::Backend::Bindings& bindings);
    void ReportStageMemo() const;
    // Takes the stamp for the frame's replays, advancing the serial when it moved.
    void TakeMemoStamp();
    // The statistics of a replay refused by its stamp.
    void CountStampMiss(u32 slot, const Rasterizer::StageMemoStamp& then);
    // A read-only guest buffer whose V# alone moved, looked up again by itself: its descriptor,
    // the remainder its push offset slot takes, and its bound range (no buffer for none, as for
    // the stream buffer). A range the GPU may still be writing raises `needs_barrier`.
    struct MovedBuffer {
        vk::DescriptorBufferInfo info;
        u8 push_offset;
        BoundBuffer bound;
    };
    // In vk_rasterizer_stage_replay.h.
    inline MovedBuffer ResolveMovedBuffer(const AmdGpu::Buffer& sharp, bool is_formatted);
    // The buffer part of a replay that copies into the stream buffer or looks buffers up again;
    // entry i of `moved_sharps` is the V# of buffer i when bit i of `changed` is set.
    void ReplayStageBuffers(const Shader::Info& info, const StageMemo& entry, u32 first_slot,
                            u32 changed, const AmdGpu::Buffer* moved_sharps);

    // Lookups of the draw ahead, warmed from its pre-walk record.
    void PrefetchDrawLookups(bool is_indexed, u32 index_offset);
    // Its work for a draw that has something to prefetch; out of the line of one that has not.
    [[gnu::noinline]] void PrefetchNewLookups(bool is_indexed, u32 index_offset);
    // True when some stage of the record has buffer ranges.
    bool PrefetchScoutLookups(const AmdGpu::ScoutDraw& draw);
    // PrefetchScoutLookups unless the record was the last one prefetched.
    void PrefetchRecordOnce(const AmdGpu::ScoutDraw& draw, u64 seq);
    // The lookups of the next record whose lines PrefetchNewLookups asked for, as the draw that
    // asked ends.
    void FinishDrawPrefetch();
    // The lines of the records of the draw after next and of `next` (null when its lookups need
    // no warming): of `next` all of them, or once the draw before asked for its stages' heads,
    // the rest. In vk_rasterizer_prefetch.h, with the two below.
    inline void PrefetchComingRecordLines(const AmdGpu::ScoutDraw* next);
    // The stream-copy memo's entries of the record's buffer ranges.
    void WarmStreamSources(const AmdGpu::ScoutDraw& draw);
    // The fast path's warming of the draw after this one, in two steps: as a hit begins, the
    // lines of the coming records' stages; as it ends, from the next one's lines, asked for a
    // draw earlier, the lookups its buffer ranges will make and its stages' flat user data. The
    // first answers the next draw's record, which the second takes with the current one's.
    inline const AmdGpu::ScoutDraw* PrefetchNextFastRecord();
    inline void PrefetchNextFastLookups(const AmdGpu::ScoutDraw* next,
                                        const AmdGpu::ScoutDraw* current) const;

    // Fast draw path.
    bool TryFastDraw(bool is_indexed, u32 index_offset);
    // The rest of the hit test and the hit, for a draw whose programs are the snapshot's; out of
    // line, so that the draws that miss before it pay for none of its frame.
    [[gnu::noinline]] bool TryFastHit(bool is_indexed, u32 index_offset, bool dynamic_only,
                                      bool sh_same);
    // A pixel stage whose images moved (their T#s differ in address alone) takes their
    // descriptors from its stage memo entry for the new T#s into the kept frame. False when there
    // is no such entry to take them from, or another stage binds images too. The hit passes the
    // images that moved (bit i of the mask, the T# in `images_now`).
    bool RetexturePixelStage(const Shader::Info& ps, u32 images_moved,
                             const std::array<AmdGpu::Image, 16>& images_now);
    void CaptureFastDraw(const GraphicsPipeline* pipeline, bool is_indexed,
                         const RenderState& state);
    void FinishFastDraw();
    // The pixel stage's descriptors into the snapshot, as many as its counts there say.
    void KeepPixelSharps(const Shader::Info& ps);
    struct FastPipelineTraits;
    // The binding frame of the draw just bound into the snapshot, when it can be kept.
    void KeepFastFrame(const GraphicsPipeline* pipeline, const FastPipelineTraits& traits);
    // Out of line: the kept frame's writes take another length only when the pipeline does.
    [[gnu::noinline]] void ResizeFastWrites(size_t count);
    // Before its first push, points the kept frame's writes into the snapshot and finds the
    // buffers' bound ranges; false, with the frame dropped, when it cannot be pushed again.
    bool SettleFastFrame();
    // Looks up the moved buffers (bit i of a mask: buffer i of the stage, its new V# in
    // `sharps`) into the kept frame; `moved_bound` gets a bit per bound range replaced. False,
    // with the frame dropped, when the frame's layout would change or a lookup moved the stamp:
    // the hit then binds everything.
    bool RebindMovedBuffers(u32 vs_moved, u32 ps_moved,
                            const std::array<AmdGpu::Buffer, 16>& vs_sharps,
                            const std::array<AmdGpu::Buffer, 16>& ps_sharps, u64& moved_bound);
    // Takes the counters that a hit or a capture leaves the snapshot valid against; the stage
    // memo stamp only with `take_stamp`.
    void RefreshFastDraw(bool take_stamp = true);
    bool FastDynamicOnlyChange(u32 num_changed) const;
    void ReportFastDraw() const;

    // Draws.
    // The counts of one recorded draw, gathered while it is recorded and added to the thread's
    // counter block with one look at it (AddDrawCounts) rather than one per count. Each member
    // counts its events once (1) or not (0).
    struct DrawCounts {
        u8 same_context;
        u8 same_pipeline;
        // A constant push the bind cache already held: a push and a skipped push.
        u8 push_skipped;
        // The same for a descriptor push.
        u8 descriptors_skipped;
        // An empty vertex input the bind cache already held: a set and a skipped set.
        u8 vertex_input_skipped;
    };
    // Whether the vertex input of a pipeline that fetches nothing needs no work: none to set, or
    // the bind cache holds the empty input already (counted in `counts`). In line in the draw.
    inline bool NoFetchInputSettled(const GraphicsPipeline* pipeline, DrawCounts& counts);
    // ResetBindings(false) at the end of a recorded draw, in line in it.
    inline void ResetDrawBindings();

    bool FilterDraw();
    void PeriodicSubmit(Scheduler& target);
    // The submission itself, once the pacing asks for one.
    void SubmitPaced(Scheduler& target);
    // Whether a draw of an unready pipeline is skipped; `direct` draws of few indices are kept
    // in skip mode.
    bool SkipUnready(const Pipeline* pipeline, bool direct);
    void DrawRecord(const GraphicsPipeline* pipeline, bool is_indexed, u32 index_offset);
    void DrawIndirectRecord(const GraphicsPipeline* pipeline, bool is_indexed, VAddr arg_address,
                            u32 offset, u32 stride, u32 max_count, VAddr count_address);
    // A ready pipeline is bound in line, with the recording paths' header; one still compiling
    // goes behind the call below.
    inline LazyBind BindPipelineLazy(vk::PipelineBindPoint bind_point, const Pipeline* pipeline);
    LazyBind BindUnreadyPipeline(vk::PipelineBindPoint bind_point, const Pipeline* pipeline);

    // FSR 3 hooks at the game's resolve. True when the draw must be dropped.
    bool FsrDrawHooks(const GraphicsPipeline* pipeline);
    void FsrCaptureScene(const GraphicsPipeline* pipeline);
    void FsrPhaseProbe(const Shader::Info& ps);
    VideoCore::ImageId FsrLookupTexture(const Shader::Info& ps);
    bool FsrUpscalePass(const GraphicsPipeline* pipeline);
    void FsrDispatch();
    bool FsrResolve(const GraphicsPipeline* pipeline, bool copy);

    // Render targets.
    void PrepareRenderState(const GraphicsPipeline* pipeline);
    // The parts of PrepareRenderState: the whole memo's hit, the slot-by-slot preparation, and
    // keeping the whole memo after it.
    bool ReuseTargets(u32 mrt_mask, u64 context_changes);
    void PrepareTargets(u32 mrt_mask, bool memo_on, u64 context_changes);
    void KeepTargets(u32 mrt_mask, u64 context_changes);
    // The state is the rasterizer's own, valid until the next call.
    const RenderState& BeginRendering(const GraphicsPipeline* pipeline);
    // The colour part of BeginRendering when the pass memo holds: false when it does not.
    bool ReuseColorPass(const GraphicsPipelineKey& key);
    void BuildColorPass(const GraphicsPipelineKey& key);
    // The depth part of BeginRendering, for a draw with a depth target.
    void AttachDepthTarget(RenderState& state);
    void MemoHit(VideoCore::ImageId id, u64& touched_gc_tick);

    // Dynamic state.
    void UpdateDynamicState(const GraphicsPipeline* pipeline, bool is_indexed);
    void UpdateViewportScissorState();
    void UpdateDepthStencilState();
    void UpdatePrimitiveState(bool is_indexed);
    void UpdateColorBlendingState(const GraphicsPipeline* pipeline);

    // Textures, samplers, vertex and index buffers.
    // Fetches the texture memo entry of the key into the processor cache.
    void PrefetchTexMemo(u64 key) const;
    // False when the stage needs more images than a binding frame holds.
    bool BindTextures(const Shader::Info& stage, Shader::Backend::Bindings& binding);
    void BindVertexBuffers(const GraphicsPipeline* pipeline);
    // The part of it for pipelines that fetch attributes.
    void BindFetchedVertexBuffers(const GraphicsPipeline* pipeline, bool dynamic_input);
    // False when no buffer holds the index range: the draw is dropped. `first_index` is what
    // the draw records as its first index.
    bool BindIndexBuffer(u32 index_offset, u32& first_index);
    // Whether a read of the range must wait for earlier GPU work; counts reused checks.
    void NoteVertexRead(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                        bool known_unwritten);

    // DMA: whether a guest range may be written or read in place (the GPU never wrote it).
    bool HostServable(VAddr address, u32 size);
    void ForgetCountedResults(VAddr address, u64 size);
    // Occlusion: the block's pairs as written counters, segment i's count in pair i's end value.
    void WriteOcclusionResults(const VideoCore::Buffer* buffer, u64 offset, u32 pairs,
                               const OcclusionQueries::QueryList& queries);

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
    // The command processor's register file, read many times per draw: kept at hand rather than
    // asked of the owner through a call each time.
    const AmdGpu::Regs* draw_regs{};
    const AmdGpu::Regs& Regs() const {
        return *draw_regs;
    }
    std::weak_ptr<const void> liverpool_lifetime;
    Core::MemoryManager* memory;

    // Destroyed in reverse: the texture cache goes first, since the deferred work it runs on its
    // way out may still reach the buffer cache; both keep references to the page manager.
    std::unique_ptr<VideoCore::PageManager> page_manager;
    std::unique_ptr<VideoCore::BufferCache> buffer_cache;
    std::unique_ptr<VideoCore::TextureCache> texture_cache;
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

    // Render targets of the draw being prepared; an invalid id is a slot without a target.
    std::array<ImageBinding, 8> cb_descs{};
    ImageBinding db_desc{};
    std::array<RtMemo, 8> rt_memos{};
    DbMemo db_memo{};
    std::array<TargetSettle, 8> target_settles{};
    // Advanced whenever a colour slot's id or description is written anew.
    u64 cb_desc_serial{1};
    DepthSettle depth_settle{};
    // Advanced whenever the depth target's id or description is written anew.
    u64 db_desc_serial{1};
    TargetsMemo targets_memo{};
    PassMemo pass_memo{};
    // The state the last rendering begin returned; the draw hands it to the scheduler.
    RenderState pass_state{};
    bool attachment_feedback_loop{};
    DynamicStateMemo dynamic_memo{};
    // What the device takes of the dynamic state; fixed for the device's lifetime.
    DynamicStateSupport dynamic_support{};
    // Set when the dynamic-state computation logged a problem: such a result is not remembered,
    // so the problem is reported for every draw it affects.
    bool dynamic_logged{};

    // Images of the binding frame.
    boost::container::static_vector<vk::DescriptorImageInfo, MaxBoundImages> image_infos;
    boost::container::static_vector<VideoCore::ImageId, MaxBoundImages> bound_images;
    boost::container::static_vector<ImageBinding, MaxBoundImages> image_bindings;
    boost::container::static_vector<ImageSource, MaxBoundImages> image_sources;
    std::unique_ptr<std::array<TexMemo, NumTexMemos>> tex_memos;
    std::unique_ptr<std::array<SamplerMemo, NumSamplerMemos>> sampler_memos;

    // Zeroed pages mapped for the table alone: it is large and most of it is never touched. The
    // table starts at the first huge-page boundary of the mapping.
    struct FreeMemo {
        FreeMemo() : block{nullptr}, length{0} {}
        FreeMemo(void* block_, size_t length_) : block{block_}, length{length_} {}
        void* block;
        size_t length;
        void operator()(StageMemo*) const;
    };
    std::unique_ptr<StageMemo[], FreeMemo> stage_memo_table;
    // Per slot, the entry the last lookup of a stage without images or samplers found: its
    // place follows from the stage and its first bindings alone, so it is not hashed again.
    struct StageMemoPlace {
        const Shader::Info* stage;
        Shader::Backend::Bindings bindings;
        StageMemo* entry;
    };
    std::array<StageMemoPlace, StageMemoSlots> stage_memo_places{};
    StageMemoStats stage_memo_stats{};
    // The stamp the stage memo took last, and a serial advanced whenever a stamp it takes differs
    // from the one before: an entry stored under the current serial was stored under this stamp.
    Rasterizer::StageMemoStamp memo_stamp{};
    u64 memo_stamp_serial{1};
    // Whether `memo_stamp` still holds for the binding frame being built, which takes it once
    // for all of its replays: cleared when a frame begins and after anything in it that may move
    // a counter of the stamp (a stage bound afresh, a buffer looked up again by a replay, a
    // stream copy that had to submit). The frame's border-colour base and clip-plane enables,
    // which no binding changes, are read with it.
    bool memo_stamp_current{};
    u64 memo_bc_base{};
    u32 memo_clip_enable{};

    // Whole-frame bind memo. A graphics binding frame whose every stage was an exact stage-memo
    // replay (nothing copied into the stream buffer, no buffer looked up again) is a function of
    // what those replays compared: the pipeline, the stages' flattened user data and program
    // bases (the words of it the descriptors are fetched from), the stamp, the border-colour
    // base and clip-plane enables, and for stream-buffer bindings the tick. A draw over all of
    // them unchanged, whose viewport push fields are the frame's too, keeps the frame in the
    // binding members as it stands, and its push is left out while the bind cache still holds
    // exactly that push.
    struct FrameMemo {
        static constexpr u32 MaxWatched = 64;
        static constexpr u32 MaxBound = 16;
        // The words of a stage's flattened user data its descriptors are fetched from, with
        // their values: a stage's outcome depends on no other word.
        struct Stage {
            VAddr pgm_base;
            u32 flat_words;
            u32 num_watched;
            std::array<u16, MaxWatched> watched;
            std::array<u32, MaxWatched> values;
        };
        bool valid;
        // Whether the binding members hold this frame: set by the frame that armed or reused
        // it, cleared by every binding frame built otherwise.
        bool current;
        bool needs_tick;
        u8 num_stages;
        // How many of `stages` have words or a program base to compare: the first ones.
        u8 num_checked;
        u8 num_bound_buffers;
        u8 num_bound_images;
        // The last stage's place in `stages` when it has movable buffers (below), else NoPlace.
        u8 movable_place;
        u32 num_writes;
        u32 clip_enable;
        u64 pipeline_serial;
        u64 stamp_serial;
        u64 context_changes;
        u64 tick;
        u64 bc_base;
        // The bind cache's push epoch right after a push of this frame left it holding that push;
        // 0 while no such push was made.
        u64 push_epoch;
        // Reuses not yet added to the stage-memo statistics, which count the stages' replays
        // they stand for once the statistics are read or the frame is replaced.
        u64 uncounted_hits;
        // Of the stages present, those checked first.
        std::array<u8, StageMemoSlots> slots;
        std::array<BoundBuffer, MaxBound> bound_buffers;
        std::array<VideoCore::ImageId, MaxBound> bound_images;
        // Buffers of the last stage bound whose V# may move while the frame is kept: read-only,
        // unformatted guest buffers fetched from words no other resource of the stage reads. A
        // reuse that finds only their words moved looks them up again, as that stage's replay
        // would; no stage is bound after them, so nothing else of the frame stands on what the
        // lookups may move. The stage's bound entries are the tail of `bound_buffers`, from
        // `tail_begin`; `tail_index` holds per buffer resource of the stage its place there.
        // In use while `movable_place` names a stage.
        static constexpr u32 MaxMovable = 4;
        static constexpr u8 NoPlace = 0xFF;
        struct Movable {
            // Bit w for the place w of each of its words in the stage's watched words.
            u64 words;
            u8 resource;
        };
        u8 num_movable;
        // Of the last stage: its first buffer descriptor in the frame, which is also its first
        // offset slot, its first bound entry, and its buffer resources.
        u8 last_buffer_base;
        u8 tail_begin;
        u8 last_num_buffers;
        std::array<u8, StageMemo::MaxBuffers> tail_index;
        std::array<Movable, MaxMovable> movable;
        std::array<Stage, StageMemoSlots> stages;
    };
    // The words a pipeline's frames watch and the order its stages are checked in. They follow
    // from the stages' resources, fixed for the pipeline, and the length of each stage's flat
    // user data, so they are worked out once for a pipeline and those lengths.
    struct FrameWatch {
        // The pipeline's serial; 0 for none.
        u64 serial;
        // Some stage fetches from more words than a frame watches: no frame of it is kept.
        bool full;
        u8 num_checked;
        std::array<u8, StageMemoSlots> slots;
        // Per stage slot, the flat user data's length in words.
        std::array<u32, StageMemoSlots> flat_words;
        // Per place in `slots`.
        std::array<u8, StageMemoSlots> num_watched;
        std::array<std::array<u16, FrameMemo::MaxWatched>, StageMemoSlots> watched;
        // Per place, of each of the first buffer resources: where its words begin and end in
        // `watched`, and whether no other resource of the stage reads any of them.
        std::array<std::array<std::array<u8, 2>, StageMemo::MaxBuffers>, StageMemoSlots>
            buffer_words;
        std::array<u16, StageMemoSlots> exclusive_buffers;
    };
    static constexpr u32 FrameWatchSlots = 4;
    const FrameWatch& FrameWatchOf(const Pipeline* pipeline);
    std::array<FrameWatch, FrameWatchSlots> frame_watches{};
    u32 next_frame_watch{};
    // Reuses the last frame when it still holds; the stage-memo statistics count the replays it
    // stands for.
    bool ReuseFrameMemo(const Pipeline* pipeline);
    void ArmFrameMemo(const Pipeline* pipeline, u32 first_bound_buffer, u32 first_bound_image);
    // The kept frame's movable buffers that the words of its last stage now name elsewhere
    // (bit w of `moved_words` for its watched word w), looked up again into the binding members
    // and the memo; false when some other word moved or a moved buffer is one its stage's replay
    // would not look up alone.
    [[gnu::noinline]] bool RebindFrameBuffers(const Pipeline* pipeline, u64 moved_words);
    // The kept frame's last stage's bound entries once its buffer `resource` gained `bound` or
    // lost its entry (null).
    [[gnu::noinline]] void RelayFrameTail(u32 resource, const BoundBuffer* bound);
    // Where the last stage bound, ArmFrameMemo's movable buffers among its buffers.
    void KeepMovableBuffers(const Pipeline* pipeline, const FrameWatch& watch,
                            u32 first_bound_buffer);
    void CountFrameHits();
    // Pipeline::BindResources for a draw's frame, left out when the bind cache holds its push,
    // which is then counted with the draw's counts. Defined in line in the draw's recording.
    inline void PushFrame(const Pipeline* pipeline, DrawCounts& counts);
    FrameMemo frame_memo{};
    // Kept frames of pipelines other than the kept frame's, put aside with what the binding
    // members held for them when a frame of another pipeline took the members: a draw that
    // returns to such a pipeline puts its frame back and checks it as the kept frame is checked.
    struct ParkedFrame {
        static constexpr u32 MaxWrites = 16;
        static constexpr u32 MaxInfos = 16;
        u8 num_buffer_infos;
        u8 num_image_infos;
        FrameMemo memo;
        Shader::PushData push_data;
        std::array<vk::WriteDescriptorSet, MaxWrites> writes;
        std::array<vk::DescriptorBufferInfo, MaxInfos> buffer_infos;
        std::array<vk::DescriptorImageInfo, MaxInfos> image_infos;
    };
    static constexpr u32 ParkedFrameSlots = 3;
    // Puts the kept frame aside before a frame of `pipeline`, another pipeline's, takes the
    // binding members, in any place but `keep`.
    void ParkFrame(const Pipeline* pipeline, u32 keep = ParkedFrameSlots);
    // Puts back the frame put aside for `pipeline`, if any, as the kept frame.
    bool UnparkFrame(const Pipeline* pipeline);
    // Asked by every draw that keeps no frame of its pipeline: the places' pipelines side by side.
    bool IsParked(u64 serial) const {
        static_assert(ParkedFrameSlots == 3);
        return ((parked_serials[0] == serial) | (parked_serials[1] == serial) |
                (parked_serials[2] == serial)) != 0;
    }
    // Per place, the serial of the pipeline whose frame it holds; 0 for none.
    std::array<u64, ParkedFrameSlots> parked_serials{};
    std::array<ParkedFrame, ParkedFrameSlots> parked_frames{};
    u32 next_parked_frame{};
    // The kept frame was put back from a place that still holds it as it stands, `frame_place`.
    bool frame_parked{};
    u32 frame_place{};
    // Bit i: place i holds reuses of its frame not yet counted, which CountFrameHits counts, as
    // it does before any frame is put aside into a place.
    u32 parked_uncounted{};
    // While a graphics frame is built: whether every stage so far was an exact replay, and
    // whether one of them binds the stream buffer.
    bool frame_exact{};
    bool frame_uses_stream{};
    // While a graphics frame is built: the slots of the stages replayed with a buffer looked up
    // again, and the tick it began in.
    u32 frame_moved_slots{};
    u64 frame_tick{};
    // Frames kept in a row that the next draw of their pipeline did not reuse; from
    // `FrameArmsBeforeBackOff` on, only every `FrameArmBackOff`-th exact frame is kept until one
    // is reused. `frame_armed_unused`: the kept frame was armed by the last draw and not reused.
    static constexpr u32 FrameArmsBeforeBackOff = 8;
    static constexpr u32 FrameArmBackOff = 8;
    u32 frame_unused_arms{};
    u32 frame_arm_skips{};
    bool frame_armed_unused{};

    // Points into the pre-walker's storage; only compared, never read.
    const AmdGpu::ScoutDraw* last_prefetched_draw{};
    u64 last_prefetched_seq{};
    // Whether that record has any buffer range.
    bool last_prefetched_ranges{};
    // The next draw's record whose lookups wait for the end of this draw; null between draws.
    const AmdGpu::ScoutDraw* pending_prefetch_draw{};
    // The record whose lines the last draw asked for as its draw after next.
    const AmdGpu::ScoutDraw* lines_asked_draw{};

    FastDrawState fast_draw{};
    // What a capture finds in a pipeline alone, one entry for each of the last pipelines
    // captured. A pipeline's stages and their resource lists are fixed when it is made, so an
    // entry holds for as long as it names the pipeline by its serial (0: no pipeline), which no
    // other pipeline takes over, as a later one may its address.
    struct FastPipelineTraits : FastStageCounts {
        static constexpr u8 Eligible = 0xFF;
        u64 serial;
        // The first capture reject of the stage table, stage and fetch-attribute tests, or
        // Eligible.
        u8 why;
        // Some stage reads the flat user-data buffer (every hit binds again) or the clip planes
        // (binds again while user clip planes are on).
        bool flatbuf;
        bool clip_planes;
        // Some stage reads a formatted guest buffer: the texel-alias test has work to do.
        bool texel;
        // Colour slots below the highest one the pipeline writes.
        u8 num_slots;
        // A capture has descriptors or fetched attributes to keep: some stage count is not zero.
        bool keeps_sharps;
        // The binding frame's layout, which its stages' resource lists fix: the buffer
        // descriptors all stages add (one per buffer resource, in stage order), where each stage
        // begins, whether the frame's images are the pixel stage's alone, and per descriptor below
        // the frame's limit its resource index and FrameGuest / FrameVertex / FramePixel bits
        // (the last two only for an index the snapshot's bound-range lists hold).
        static constexpr u8 FrameGuest = 1, FrameVertex = 2, FramePixel = 4;
        u8 frame_buffers;
        bool frame_ps_images;
        std::array<u8, 6> frame_buffer_base;
        std::array<u8, FastDrawState::MaxFrameBuffers> frame_resource;
        std::array<u8, FastDrawState::MaxFrameBuffers> frame_kind;
    };
    static constexpr u32 FastTraitSlots = 8;
    std::array<FastPipelineTraits, FastTraitSlots> fast_traits{};
    u32 next_fast_trait{};
    // Found in line; worked out and stored out of it.
    [[gnu::always_inline]] inline const FastPipelineTraits& FastTraitsOf(
        const GraphicsPipeline* pipeline);
    [[gnu::noinline]] const FastPipelineTraits& NewFastTraits(const GraphicsPipeline* pipeline);
    // The kept frame's writes; they point into `fast_draw` once settled, and until then into the
    // binding members of the capture, whose descriptor arrays began at `fast_frame_infos`
    // (buffers, images).
    Pipeline::DescriptorWrites fast_writes;
    bool fast_frame_settled{};
    std::pair<uintptr_t, uintptr_t> fast_frame_infos{};
    FastDrawStats fast_stats{};
    // The rendering state of a fast-path hit that had to begin rendering anew.
    RenderState fast_begun_state{};

    u64 last_draw_context_changes{~u64{0}};
    // The count of register changes when a draw last passed the filter.
    u64 filter_passed_changes{~u64{0}};
    const GraphicsPipeline* last_draw_pipeline{};
    bool keep_vertex_input{};
    // Oldest first.
    boost::container::static_vector<CountedResults, MaxCountedResults> counted_results;

    // Unified guest heap: label writes pending on the GPU and deferred writes not yet handed to
    // the scheduler.
    std::vector<UnifiedLabel> unified_labels;
    std::vector<std::pair<u64, Common::UniqueFunction<void>>> unified_ops;
    bool unified_barrier_pending{};

    // Last, so that it leaves the scheduler's rendering observer before anything else goes.
    std::unique_ptr<OcclusionQueries> occlusion;
    // A draw inside an open query must be counted by it, which only the full path arranges.
    bool OcclusionOpen() const {
        return occlusion && occlusion->AnyOpen();
    }
};

} // namespace Vulkan
