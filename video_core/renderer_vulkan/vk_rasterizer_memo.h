#pragma once

// The stage binding memo and the fast draw snapshot: what one stage's binding produced, and what
// the last fully recorded draw looked like, each checked against generation counters before use.

#include <array>
#include <atomic>
#include <cstring>
#include <type_traits>

#include <emmintrin.h>

#include "common/slot_vector.h"
#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_render_state.h"

namespace Shader {
struct Info;
}
namespace AmdGpu {
struct ScoutDraw;
struct ScoutStage;
} // namespace AmdGpu
namespace VideoCore {
class Buffer;
}

namespace Vulkan {

class Pipeline;
class GraphicsPipeline;

// `Bytes` bytes in 16-byte moves and an 8-byte tail: left to memcpy or to an assignment, the few
// dozen bytes of the fast-draw snapshot's blocks and of a binding frame's records become a string
// move whose start-up costs more than the copy.
template <size_t Bytes>
[[gnu::always_inline]] inline void CopyInLine(void* to, const void* from) {
    static_assert(Bytes % 8 == 0 && Bytes >= 8);
    auto* x = static_cast<u8*>(to);
    const auto* y = static_cast<const u8*>(from);
    // Unrolled: the loop's count and branch would cost as much as its moves.
#pragma GCC unroll 16
    for (size_t i = 0; i + 16 <= Bytes; i += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(x + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i)));
    }
    if constexpr (Bytes % 16 != 0) {
        u64 tail;
        std::memcpy(&tail, y + Bytes - 8, 8);
        std::memcpy(x + Bytes - 8, &tail, 8);
    }
}

// `count` records of a trivially copyable type, each copied as above: a binding frame's
// descriptor lists are a write or two long, too short for a string move or a call to pay.
template <typename T>
[[gnu::always_inline]] inline void CopyRecordsInLine(T* to, const T* from, size_t count) {
    static_assert(std::is_trivially_copyable_v<T>);
    for (size_t i = 0; i < count; ++i) {
        CopyInLine<sizeof(T)>(to + i, from + i);
    }
}

// The outcome of binding one graphics stage.
struct StageMemo {
    static constexpr u32 MaxBuffers = 16;
    static constexpr u32 MaxImages = 16;
    static constexpr u32 MaxSamplers = 16;
    static constexpr u32 MaxImageInfos = 32;
    static constexpr u32 MaxWrites = 48;
    static constexpr u8 NoBound = 255;

    struct Write {
        u32 binding;
        u32 count;
        vk::DescriptorType type;
        u16 info_index;
        bool is_buffer;
    };
    struct Bound {
        const VideoCore::Buffer* buffer;
        u64 offset;
        u32 size;
        VAddr address;
    };

    // What every replay reads comes first, in the entry's first two cache lines; then the
    // descriptors, each array's first entries being the ones read; last what only a store or a
    // comparison under another stamp serial reads.
    bool valid;
    bool partial_ok;
    bool uses_stream;
    u8 num_buffers, num_images, num_samplers, num_image_infos, num_writes, num_bound_buffers,
        num_bound_images;
    u32 clip_enable;
    u32 stream_mask;
    // Bit i set when buffer i is copied into the stream buffer afresh by every replay (kinds 1
    // and 2): without any, the descriptors and push offsets are replayed as remembered.
    u32 copy_mask;
    const Shader::Info* info;
    Shader::Backend::Bindings binding_in;
    Shader::Backend::Bindings binding_out;
    // The serial the memo gave `stamp` (see Rasterizer::Impl::memo_stamp_serial): equal serials
    // spare the comparison of the ten counters.
    u64 stamp_serial;
    u64 ta_bc_base;
    u64 tick;
    std::array<u8, MaxBuffers> push_offsets;
    // Per buffer resource: 0 guest buffer, 1 flattened user data, 2 user clip planes.
    std::array<u8, MaxBuffers> flatbuf;
    std::array<u8, MaxBuffers> bound_index;
    VAddr program_base;
    std::array<AmdGpu::Buffer, MaxBuffers> vsharps;
    std::array<vk::DescriptorBufferInfo, MaxBuffers> buffer_infos;
    std::array<Write, MaxWrites> writes;
    std::array<Bound, MaxBuffers> bound_buffers;
    std::array<AmdGpu::Image, MaxImages> tsharps;
    std::array<AmdGpu::Sampler, MaxSamplers> ssharps;
    std::array<vk::DescriptorImageInfo, MaxImageInfos> image_infos;
    std::array<Common::SlotId, MaxImageInfos> bound_images;
    const Pipeline* pipeline;
    Rasterizer::StageMemoStamp stamp;
    // A whole page: in the table every entry is one, so that a replay, whose reads run from the
    // entry's first lines to its last arrays, never crosses into a second page.
    std::array<u8, 296> padding;
};
static_assert(offsetof(StageMemo, vsharps) == 128 && sizeof(StageMemo) == 4096);

// The binding frame's state before a stage is bound afresh.
struct StageMemoCapture {
    bool active;
    Rasterizer::StageMemoStamp stamp;
    u64 stamp_serial;
    u64 tick;
    bool barrier_before;
    Shader::Backend::Bindings binding_in;
    u32 num_buffer_infos;
    u32 num_image_infos;
    u32 write_index;
    u32 num_bound_buffers;
    u32 num_bound_images;
};

struct StageMemoStats {
    u64 checks, hits, stores, verified, mismatches, concurrent, report;
    u64 no_memo, other_info, other_binding, stamp, tick, sharps, target, capacity;
    u64 reject_stamp, reject_barrier, reject_target, reject_capacity, reject_clip;
    u64 cyc_hit, cyc_check, cyc_original, cyc_remember, originals;
    u64 partial_hits, resolved_buffers;
    // Binding frames reused whole, each counted above as the replays of its stages.
    u64 frame_hits;
    std::array<u64, 10> stamp_fields;
    u64 stamp_only_bind_epoch;
    std::array<u64, 8> slot_checks, slot_hits, slot_info, slot_stamp, slot_sharps,
        slot_cyc_original, slot_originals;
};

// A fast draw whose pixel user data alone changed, with no pre-walked stage to take, flattens that
// user data itself and keeps the snapshot when only buffer places moved. On unless switched off.
inline std::atomic<bool> fast_draw_ps_user_data{true};

// What a fast-draw capture takes from its pipeline's stages alone, kept per pipeline and copied
// into the snapshot in one piece: the vertex stage's resource counts and fetched attributes,
// whether the pixel stage's descriptors fit the snapshot (a hit may then flatten its changed user
// data itself) and, when they do, its counts (zero otherwise), and per stage bit i for buffer i
// that is a guest buffer.
struct FastStageCounts {
    u8 num_vs_buffers, num_vs_images, num_vs_samplers, num_fetch;
    bool ps_sharps_kept;
    u8 num_ps_buffers, num_ps_images, num_ps_samplers;
    u16 vs_guest, ps_guest;
};

// The last fully recorded draw, as far as the next draw may reuse it. The stage counts come
// first, with the scalars every hit test reads. Line-aligned, so that the lines below fall as
// their comments say.
struct alignas(64) FastDrawState : FastStageCounts {
    static constexpr u32 MaxResources = 16;
    static constexpr u32 MaxTargets = 9;
    static constexpr u32 MaxBoundBuffers = 40;
    static constexpr u32 MaxFrameBuffers = 32;
    static constexpr u32 MaxFrameImages = 32;
    static constexpr u32 MaxFrameWrites = 16;
    static constexpr u8 NoBound = 255;

    struct Bound {
        const VideoCore::Buffer* buffer;
        u64 offset;
        u32 size;
        bool is_written;
        VAddr address;
    };

    // What every hit test reads comes first: on the first line the scalars it tests, on the
    // second the program registers it compares. A draw of another program, which most draws of
    // alternating pipelines are, is refused after reading these two lines alone.
    bool valid;
    bool captured;
    bool force_rebind;
    u32 stage_enable;
    u32 db_extent;
    u64 context_changes;
    u64 tick;
    u64 bind_epoch;
    // The command processor's count of graphics shader-register writes when the snapshot was
    // last (re)validated: while it stays, the program and user-data registers still hold what
    // the snapshot was compared with or taken from.
    u64 sh_writes;
    u32 num_targets;
    u32 num_bound_buffers;
    std::array<u32, 4> vs_program;
    std::array<u32, 20> ps_program;
    u32 ps_perm;
    const GraphicsPipeline* pipeline;
    u64 flush_seq;
    // The scheduler's rendering-scope count right after its scope was last asked for with the
    // state the snapshot keeps.
    u64 rendering_scope;
    const void* ps_scout_program;
    // The pre-walk record whose vertex stage the last hit took, that stage and the walk's
    // sequence number (records live in pooled storage); null when the last hit took none.
    const AmdGpu::ScoutDraw* vs_scout_draw;
    const AmdGpu::ScoutStage* vs_scout_stage;
    u64 vs_scout_seq;
    // The texture cache's collection tick at the last hit, which found the targets' use noted in
    // that tick and left their binding bits clear.
    u64 targets_tick;
    // The command processor's count of extent-setting sequences when the extents below were last
    // found equal to its own: while it stays, they still are.
    u64 extent_writes;
    std::array<u32, 4> dyn_regs;
    std::array<Common::SlotId, MaxTargets> targets;
    Rasterizer::StageMemoStamp stamp;
    // Taken again only after a setup sequence set them: past what every capture writes.
    std::array<u32, 8> cb_extents;
    // Buffer descriptors are kept for guest buffers alone: the entries of other buffers are
    // never read.
    std::array<AmdGpu::Buffer, MaxResources> vs_vsharps;
    std::array<AmdGpu::Image, MaxResources> vs_tsharps;
    std::array<AmdGpu::Sampler, MaxResources> vs_ssharps;
    std::array<std::pair<u32, u32>, MaxResources> fetch_formats;
    std::array<AmdGpu::Buffer, MaxResources> ps_vsharps;
    std::array<AmdGpu::Image, MaxResources> ps_tsharps;
    std::array<AmdGpu::Sampler, MaxResources> ps_ssharps;
    RenderState state;
    std::array<Bound, MaxBoundBuffers> bound_buffers;
    // The binding frame the snapshot's draw pushed, kept when its pipeline pushes descriptors
    // (the writes, the rasterizer's `fast_writes`, point into the arrays here): a hit whose
    // only change is buffers that moved looks those up alone and pushes the frame again. What
    // every capture writes of it, the flags and the push block, fills the two lines from here.
    alignas(64) bool frame_kept;
    // The frame's image descriptors are the pixel stage's alone, `num_frame_images` of them.
    bool frame_ps_images;
    u8 num_frame_images;
    // Per stage slot, the frame's first buffer descriptor of the stage, which is also its first
    // push offset slot.
    std::array<u8, 6> frame_buffer_base;
    // Per vertex and pixel buffer resource, its range in `bound_buffers`, NoBound for none.
    std::array<u8, MaxResources> vs_bound_index;
    std::array<u8, MaxResources> ps_bound_index;
    Shader::PushData frame_push;
    std::array<vk::DescriptorBufferInfo, MaxFrameBuffers> frame_buffers;
    std::array<vk::DescriptorImageInfo, MaxFrameImages> frame_images;
};

struct FastDrawStats {
    u64 checks, hits, rebinds, ps_rebinds, dyn_updates;
    u64 invalid, state, program, context, occlusion, stamp, vertex, fetch;
    u64 report, capture_rejects, verified, mismatches, stream_equiv;
    // Rebinding hits whose pixel user data the hit flattened itself.
    u64 ps_reflattens;
    // Hits that looked up their moved buffers alone and pushed the kept frame again.
    u64 buffer_moves;
    // Of those, the ones whose pixel stage samples other images of the same kind.
    u64 image_moves;
    // Of those, the ones whose pixel stage's flat user data the pre-walk prepared.
    u64 ps_retakes;
    std::array<u64, 16> reject_why;
};

} // namespace Vulkan
