#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/types.h"
#include "common/unique_function.h"

namespace AmdGpu {
class Liverpool;
struct ComputeProgram;
struct Regs;
} // namespace AmdGpu
namespace VideoCore {
class Buffer;
class BufferCache;
class PageManager;
class TextureCache;
} // namespace VideoCore
namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}

namespace Vulkan {

class GraphicsPipeline;
class Instance;
class Pipeline;
class PipelineCache;
struct StageMemoStats;
struct FastDrawStats;
class Runtime;
class Scheduler;

// What the rasterizer asks of the command processor after an occlusion counter dump.
enum class OcclusionDumpResult : u32 {
    Emulated = 0,
    EmulatedWithBegin = 1,
    Counted = 2,
};

// Translates the command processor's draws, dispatches, copies and fences into GPU work. Every
// method runs on the command-processor thread unless its comment says otherwise.
class Rasterizer {
public:
    struct HostCopy {
        u64 dst;
        u64 src;
        u32 size;
    };

    // What the rasterizer records on: the presenter's instance, its draw scheduler and the
    // runtime over that scheduler. All three outlive the rasterizer. `module_check`, when given,
    // judges every shader module the pipeline cache makes before the driver sees it (the reason
    // it refuses one, or empty); the library gives none.
    struct Device {
        const Instance* instance;
        Scheduler* scheduler;
        Runtime* runtime;
        std::function<std::string(std::span<const u32>)> module_check{};
    };

    // Owns the page manager and the caches for the whole run.
    Rasterizer(const Device& device, AmdGpu::Liverpool* liverpool);
    ~Rasterizer();

    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    Scheduler& GetScheduler();
    Runtime& GetRuntime();
    VideoCore::BufferCache& GetBufferCache();
    VideoCore::TextureCache& GetTextureCache();
    PipelineCache& GetPipelineCache();
    VideoCore::PageManager& GetPageManager();

    // A display buffer the game registered, cached as a video-out surface before its first flip.
    void RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& group,
                                 VAddr address);

    // On any thread.
    bool IsGpuCommandProcessorThreadId(u32 thread_id) const;
    std::thread::id GetGpuCommandProcessorThread() const;
    u32 GetGpuCommandProcessorThreadId() const;

    // On the thread that maps.
    void RegisterMemory(VAddr address, u64 size);
    void MapMemory(VAddr address, u64 size);
    bool IsMapped(VAddr address, u64 size);
    // On any thread.
    bool InvalidateMemory(VAddr address, u64 size, bool locks_held);
    bool ReadMemory(VAddr address, u64 size, bool locks_held, u64 fault_ip);
    bool PrepareDrawPipeFault(bool write);
    // On any thread: runs a write through the host backing of guest memory, which the
    // shader-resource write watches cannot see, after dropping all of them.
    void WithSrtDirectWrite(const std::function<void()>& write);

    // Returns how many of `following_commands` it consumed itself; a non-zero result ends on a
    // packet boundary.
    size_t Draw(bool is_indexed, u32 index_offset, std::span<const u32> following_commands,
                size_t native_packet_budget);
    void DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride, u32 max_count,
                      VAddr count_address, u16 vertex_sgpr_offset, u16 instance_sgpr_offset);
    // Maintenance operations the guest performs as draws.
    void EliminateFastClear();
    void Resolve();
    void DepthStencilCopy(bool is_depth, bool is_stencil);

    void DispatchDirect();
    void DispatchIndirect(VAddr address, u32 offset, u32 size);
    void SetAsyncCompute(bool async);
    // Work of the compute rings is recorded on the graphics queue, so there is nothing to flush.
    void FlushComputeQueue() {}

    void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds);
    void CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds);
    bool CopyBufferHostBatch(std::span<const HostCopy> copies);
    u32 ReadDataFromGds(u32 gds_offset);

    OcclusionDumpResult OcclusionDump(VAddr address, u32 num_counter_pairs);
    bool IsCountedOcclusionResult(VAddr address, std::optional<u32>* value);

    bool DeferUnifiedFence(VAddr address, u32 num_bytes, std::optional<u32> value, bool interrupt,
                           Common::UniqueFunction<void> write);
    bool PendingUnifiedLabel(VAddr address, u32& value);
    void SyncUnifiedRead(VAddr address, u64 size);

    void BeforeGpuThreadWrite(VAddr address, u64 size);
    void OnGpuThreadWrite(VAddr address, u64 size);

    void OnFence();
    void Finish();
    // Returns the tick the submission signals.
    u64 Flush();
    void OnSubmit();
    void RetireReadbacks();
    void FlushUnifiedFences(bool force);

    // The command processor's state of the packet being executed: the only way the rasterizer
    // reads it. Without side effects, on any thread; the extents, the queue and the change count
    // are defined in vk_draw_state.h, as every draw reads them.
    const AmdGpu::Regs& DrawRegs() const;
    AmdGpu::ComputeProgram& DrawCsRegs() const;
    const auto& DrawCbExtents() const;
    const auto& DrawDbExtent() const;
    inline s32 DrawQueue() const;
    bool DrawAsync() const {
        return async_compute_translation;
    }
    inline u64 DrawContextChanges() const;

    // Hooks of a second-stage draw recorder. There is none: every packet, draw, dispatch, copy
    // and fill is recorded on the command-processor thread when it is reached, so each hook
    // declines and its caller does the work itself.
    bool OnDrawWorker() const {
        return false;
    }
    // Asked before every packet, so answered in line.
    bool BeforeDrawPipePacket(u32, const u32*, u32, int) const {
        return false;
    }
    bool PostDrawPipe(const void*, bool, bool, u32, const u64*) {
        return false;
    }
    bool PostDrawPipeGdsFill(VAddr, u32, u32) {
        return false;
    }
    bool PostDrawPipeSubmit() {
        return false;
    }
    bool UseDrawPipe() const {
        return false;
    }
    void DrainDrawPipe(u32 reason);
    void DrainDrawPipeForIdle() {}

    // A compute lane of its own is never split off: compute rings run on the command-processor
    // thread and record on the graphics scheduler, so nothing is pending for it to flush.
    void AscFlush() {}
    bool AscQueueEnabled() const {
        return false;
    }
    bool Qid1RecordContextEnabled() const {
        return false;
    }
    // Always false; `reason` names why the split cannot start.
    bool PrepareCpSplit(std::string& reason) const;

    // Native render passes: the setup at the start of every graphics command buffer (it keeps
    // nothing), the end of a shadow batch's learning, and the pipeline lookup of the ordinary
    // draw path (the cache's answer for the current registers, null included).
    void NativePassesSetup();
    void NativeShadowLearnEnd();
    const GraphicsPipeline* LookupNativeGraphicsPipeline();

    // Debug markers; `from_guest` tells the game's own markers from the packets' scopes.
    void ScopeMarkerBegin(std::string_view name, bool from_guest = false);
    void ScopeMarkerEnd(bool from_guest = false);
    void ScopedMarkerInsert(std::string_view name, bool from_guest = false);
    void ScopedMarkerInsertColor(std::string_view name, u32 color, bool from_guest = false);

    // Frame dump and probe hooks at fixed points of the recording paths. No dump is ever started
    // in this system: callers test IsDumping before they prepare any text, and every hook returns
    // at once, writing no file, no line and no GPU work.
    bool IsDumping() const {
        return false;
    }
    void DumpNote(std::string_view kind, std::string_view text);
    void DumpCommand(std::string_view kind, const Pipeline* pipeline, std::string_view text);
    void DumpAfter(const Pipeline* pipeline);
    void ProbeBuffer(std::string_view label, const VideoCore::Buffer* buffer, u64 offset, u32 size,
                     VAddr guest_address);
    // At the submission that ends a running dump, which never comes.
    void FinishProbes();

    // Host debug scopes around each draw and dispatch; never opened by the device rasterizer.
    const bool host_markers_enabled{false};
    bool async_compute_translation{false};
    u32 asc_copy_vqid{0xFFFFFFFF};
    u64 unified_unsubmitted_tick{0};
    u64 unified_unsubmitted_ns{0};
    u64 unified_last_flush_ns{0};
    // Advanced whenever remembered binding outcomes may have gone stale; 1 at construction.
    std::atomic<u64> bind_epoch{1};

    // Every counter whose movement may make a remembered binding outcome wrong; equal stamps
    // mean nothing of the kind happened between them.
    struct StageMemoStamp {
        u64 upload_epoch;
        u64 host_write_gen;
        u64 mapping_gen;
        u64 arena_gen;
        u64 gpu_write_seq;
        u64 cpu_dirty_seq;
        u64 hazard_seq;
        u64 bind_epoch;
        u64 tex_gen;
        u64 sampler_gen;

        // Every field at once, without a branch per field: the stamps compared are nearly
        // always equal, and every draw compares one. In line: left to itself the compiler made
        // it a call in the binding frame's reuse.
        [[gnu::always_inline]] bool operator==(const StageMemoStamp& o) const {
            return ((upload_epoch ^ o.upload_epoch) | (host_write_gen ^ o.host_write_gen) |
                    (mapping_gen ^ o.mapping_gen) | (arena_gen ^ o.arena_gen) |
                    (gpu_write_seq ^ o.gpu_write_seq) | (cpu_dirty_seq ^ o.cpu_dirty_seq) |
                    (hazard_seq ^ o.hazard_seq) | (bind_epoch ^ o.bind_epoch) |
                    (tex_gen ^ o.tex_gen) | (sampler_gen ^ o.sampler_gen)) == 0;
        }
    };
    static constexpr u32 NumStampFields = 10;
    static_assert(sizeof(StageMemoStamp) == NumStampFields * sizeof(u64),
                  "the stamp's comparison names every field");

    // Read without locks: a counter another thread moves meanwhile only causes a miss. Defined
    // in vk_rasterizer_stamp.h.
    inline StageMemoStamp CaptureStageMemoStamp() const;
    // Whether remembered binding outcomes may be used for the command being executed. Defined in
    // vk_rasterizer_stamp.h: every fast draw asks it.
    inline bool StageMemoContextEligible() const;
    // Read on the command processor's thread: the replays of the binding frames kept whole are
    // added in as the statistics are read.
    const StageMemoStats& GetStageMemoStats() const;
    const FastDrawStats& GetFastDrawStats() const;

    // The device-side state, defined beside the recording paths.
    struct Impl;

private:
    AmdGpu::Liverpool* liverpool;
    Impl* impl{};
};

// Counts one tagged engine marker of the game by its kind; `payload` is its first payload word.
void EngineMarker(const u32* payload);

} // namespace Vulkan
