// The fast draw path: a draw that repeats the last fully recorded one, apart from its vertex data,
// a few dynamic depth and stencil bits or nothing at all, re-records only its vertex and index
// buffers, dynamic state, rendering scope, pipeline bind and draw command.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include <emmintrin.h>

#include "common/perf_tuning.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_word_compare.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_rasterizer_prefetch.h"
#include "video_core/renderer_vulkan/vk_rasterizer_record.h"
#include "video_core/renderer_vulkan/vk_rasterizer_stage_replay.h"
#include "video_core/renderer_vulkan/vk_rasterizer_stamp.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

struct FastDynReg {
    u32 reg;
    u32 mask;
};

// Registers whose change alone leaves the snapshot usable, with the bits the dynamic state
// covers: cull and face and polygon-offset enables; depth-bounds enable, compare functions and
// back-face enable; the two stencil reference and mask words.
constexpr std::array<FastDynReg, 4> kFastDynRegs{{
    {0xA205, 0x3807},
    {0xA200, 0x7007F8},
    {0xA10C, 0xFFFFFFFF},
    {0xA10D, 0xFFFFFFFF},
}};

constexpr u32 RegDbRenderControl = 0xA000;
constexpr u32 RegDbDepthControl = 0xA200;
constexpr u32 RegClipCntl = 0xA204;
constexpr u32 RegStageEnable = 0xA2D5;
constexpr u32 RegPsProgram = 0x2C08;
constexpr u32 RegPsUserData = 0x2C0C;
constexpr u32 RegVsProgram = 0x2C48;
constexpr u32 RegVsUserData = 0x2C4C;
constexpr u32 RegNumIndices = 0xC24C;
constexpr u32 RegNumInstances = 0xC24D;
constexpr u32 ReportEvery = 0x40000;

enum Why : u32 {
    WhyContext = 0,
    WhyStages = 1,
    WhyNoVertex = 2,
    WhyCounts = 3,
    WhyFormatted = 6,
    WhyColourClear = 7,
    WhyDepthClear = 8,
    WhyImages = 9,
    WhyWritten = 10,
    WhyTexel = 11,
    WhyRegs = 12,
    WhyTick = 13,
    WhyBinds = 14,
    WhyStageEnable = 15,
};

std::atomic<u32> g_texel_logs{0};

bool CrashDiagOn() {
    return Common::Perf::g_tuning.gpu_checkpoints.load(std::memory_order_relaxed);
}

u64 SharpSize32(const AmdGpu::Buffer& sharp) {
    return sharp.stride != 0 ? u64{static_cast<u32>(sharp.num_records * sharp.stride)}
                             : u64{sharp.num_records};
}

// The fields of a vertex-buffer descriptor that make up its layout and format rather than its
// place: the first quadword above bit 44 (stride, swizzle) and the last dword.
std::pair<u32, u32> LayoutWords(const AmdGpu::Buffer& sharp) {
    std::array<u32, 4> words;
    std::memcpy(words.data(), &sharp, sizeof(words));
    u64 first;
    std::memcpy(&first, words.data(), 8);
    return {static_cast<u32>(first >> 44), words[3]};
}

// Bit i for buffer i of the stage when it is a guest buffer, whose descriptor a snapshot keeps.
u16 GuestBufferMask(const Shader::Info& stage) {
    u16 mask = 0;
    for (u32 i = 0; i < stage.buffers.size() && i < FastDrawState::MaxResources; ++i) {
        if (stage.buffers[i].buffer_type == Shader::BufferType::Guest) {
            mask |= static_cast<u16>(1u << i);
        }
    }
    return mask;
}

u32 NumSlots(u32 mrt_mask) {
    return mrt_mask == 0 ? 0 : 32 - static_cast<u32>(std::countl_zero(mrt_mask));
}

const AmdGpu::ScoutStage* ScoutStageOf(const AmdGpu::ScoutDraw& draw, Shader::SwStage sw) {
    const u32 num_stages = std::min<u32>(draw.num_stages, AmdGpu::ScoutDraw::MaxStages);
    for (u32 i = 0; i < num_stages; ++i) {
        if (draw.stages[i].sw_stage == static_cast<u8>(sw)) {
            return &draw.stages[i];
        }
    }
    return nullptr;
}

// A stage's buffer descriptors against the ones a snapshot kept: a buffer may only move (base
// and record count, its records staying present or absent, since the permutation marks a buffer
// without records unused), which sets its bit in `moved` and its descriptor in `now`; a
// formatted buffer, another layout or another format refuses the hit. In line in the hit test,
// which calls it for the stages of most hits: as a call of its own, its entry and register saves
// cost a sixth of what it does for a stage with one buffer.
[[gnu::always_inline]] inline bool OnlyBuffersMoved(const Shader::Info& info,
                                                    const std::array<AmdGpu::Buffer, 16>& kept,
                                                    u32 num_buffers, u32& moved,
                                                    std::array<AmdGpu::Buffer, 16>& now) {
    for (u32 i = 0; i < num_buffers; ++i) {
        const Shader::BufferResource& buffer = info.buffers[i];
        if (buffer.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp = buffer.GetSharp(info);
        if (SameBytes(sharp, kept[i])) {
            continue;
        }
        if (buffer.is_formatted || LayoutWords(sharp) != LayoutWords(kept[i]) ||
            (sharp.num_records == 0) != (kept[i].num_records == 0)) {
            return false;
        }
        moved |= 1u << i;
        now[i] = sharp;
    }
    return true;
}

// The hit test's checks of the vertex stage's descriptors against the snapshot: a buffer may only
// move (see OnlyBuffersMoved); images, samplers and the fetched attributes' layouts must stay. A
// refusal counts its miss.
bool VertexResourcesMatch(const FastDrawState& f, FastDrawStats& stats, const Shader::Info& vs,
                          const GraphicsPipeline& pipeline, u32& moved,
                          std::array<AmdGpu::Buffer, 16>& now) {
    if (!OnlyBuffersMoved(vs, f.vs_vsharps, f.num_vs_buffers, moved, now) ||
        !SameImageAndSamplerSharps(vs, f.vs_tsharps, f.num_vs_images, f.vs_ssharps,
                                   f.num_vs_samplers)) {
        ++stats.vertex;
        return false;
    }
    const auto& attributes = pipeline.GetFetchShader().attributes;
    for (u32 i = 0; i < f.num_fetch && i < attributes.size(); ++i) {
        if (LayoutWords(attributes[i].GetSharp(vs)) != f.fetch_formats[i]) {
            ++stats.fetch;
            return false;
        }
    }
    return true;
}

// Whether two T#s differ in their base address alone: another image of the same format, size,
// tiling and view, which nothing the pipeline was made from reads.
bool OnlyAddressDiffers(const AmdGpu::Image& a, const AmdGpu::Image& b) {
    // The address is the first 38 bits of the first quadword: that quadword is compared under a
    // mask and the other three as they are, rather than through copies with the address cleared.
    static_assert(sizeof(AmdGpu::Image) == 32);
    constexpr u64 AddressBits = (u64{1} << 38) - 1;
    u64 x;
    u64 y;
    std::memcpy(&x, &a, sizeof(x));
    std::memcpy(&y, &b, sizeof(y));
    const auto* const rest_a = reinterpret_cast<const u32*>(&a) + 2;
    const auto* const rest_b = reinterpret_cast<const u32*>(&b) + 2;
    // Whether the image is there at all is read.
    return ((x & AddressBits) == 0) == ((y & AddressBits) == 0) &&
           ((x ^ y) & ~AddressBits) == 0 && SameWords<6>(rest_a, rest_b);
}

// The pixel stage's descriptors, read from its flat user data as it stands, against the
// snapshot's: they must be the same, buffers apart that only moved and images whose address alone
// changed (bit i of `images_moved`, the T# in `images_now`). Those are all the permutation reads
// of the user data, so the snapshot's pipeline stays the draw's.
bool PixelSharpsMoved(const FastDrawState& f, const Shader::Info& ps, u32& moved,
                      std::array<AmdGpu::Buffer, 16>& now, u32& images_moved,
                      std::array<AmdGpu::Image, 16>& images_now) {
    if (!f.ps_sharps_kept || !OnlyBuffersMoved(ps, f.ps_vsharps, f.num_ps_buffers, moved, now)) {
        return false;
    }
    for (u32 i = 0; i < f.num_ps_images; ++i) {
        const AmdGpu::Image sharp = ps.images[i].GetSharp(ps);
        if (SameBytes(sharp, f.ps_tsharps[i])) {
            continue;
        }
        if (!OnlyAddressDiffers(sharp, f.ps_tsharps[i])) {
            return false;
        }
        images_moved |= 1u << i;
        images_now[i] = sharp;
    }
    for (u32 i = 0; i < f.num_ps_samplers; ++i) {
        if (!SameBytes(ps.samplers[i].GetSharp(ps), f.ps_ssharps[i])) {
            return false;
        }
    }
    return true;
}

// The pixel stage's user data changed with no pre-walked stage to take: it is flattened afresh
// from the registers, and its descriptors checked as above.
bool PixelUserDataMoved(const FastDrawState& f, Shader::Info& ps, const u32* ps_user_data,
                        u32& moved, std::array<AmdGpu::Buffer, 16>& now, u32& images_moved,
                        std::array<AmdGpu::Image, 16>& images_now) {
    return f.ps_sharps_kept && ps.user_data.data() == ps_user_data && ps.RefreshFlatBuf() &&
           PixelSharpsMoved(f, ps, moved, now, images_moved, images_now);
}

// The pixel program's registers and user data into the snapshot.
[[gnu::always_inline]] inline void KeepPixelProgram(std::array<u32, 20>& kept, const u32* regs) {
    CopyInLine<sizeof(kept)>(kept.data(), regs);
}

VAddr ProgramAddress(const u32* regs, u32 first) {
    const u64 raw = (u64{regs[first + 1]} << 32) | regs[first];
    return (raw & ((u64{1} << 40) - 1)) << 8;
}

// Whether a formatted guest buffer of the stage starts at a target of the snapshot's draw, which
// the draw would then read while writing it; the first few are told on standard error.
bool TexelAliasesTarget(const Shader::Info& stage, const FastDrawState& f,
                        VideoCore::TextureCache& cache) {
    for (const Shader::BufferResource& buffer : stage.buffers) {
        if (!buffer.is_formatted || buffer.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp = buffer.GetSharp(stage);
        const VAddr base = sharp.base_address;
        const u64 size = SharpSize32(sharp);
        for (u32 t = 0; t < f.num_targets && size != 0; ++t) {
            const VideoCore::Image& image = cache.GetImage(f.targets[t]);
            if (image.info.guest_address != base) {
                continue;
            }
            if (g_texel_logs.fetch_add(1, std::memory_order_relaxed) < 16) {
                std::fprintf(stderr,
                             "FAST_DRAW_TEXEL stage=0x%llx base=0x%llx size=0x%llx stride=%u "
                             "records=%u rt=0x%llx rt_size=0x%llx\n",
                             static_cast<unsigned long long>(stage.pgm_hash),
                             static_cast<unsigned long long>(base),
                             static_cast<unsigned long long>(size), static_cast<u32>(sharp.stride),
                             static_cast<u32>(sharp.num_records),
                             static_cast<unsigned long long>(image.info.guest_address),
                             static_cast<unsigned long long>(image.info.guest_size));
            }
            return true;
        }
    }
    return false;
}

[[gnu::always_inline]] inline void CopyAttachment(RenderAttachment& to,
                                                  const RenderAttachment& from) {
    CopyInLine<sizeof(RenderAttachment)>(&to, &from);
}

// A render state into the snapshot as far as its pass reaches: the extent and counts, the depth
// attachment and the colour attachments in use, with those the kept state used past the new
// count cleared. States are built zero-filled, so the kept one ends equal to the state byte for
// byte at a fraction of the cost of copying all nine attachments.
void KeepPass(RenderState& kept, const RenderState& state) {
    const u32 count = std::min<u32>(state.num_color_attachments, state.color_attachments.size());
    const u32 used = std::min<u32>(kept.num_color_attachments, kept.color_attachments.size());
    for (u32 i = 0; i < count; ++i) {
        CopyAttachment(kept.color_attachments[i], state.color_attachments[i]);
    }
    for (u32 i = count; i < used; ++i) {
        CopyAttachment(kept.color_attachments[i], RenderAttachment{});
    }
    CopyAttachment(kept.depth_stencil_attachment, state.depth_stencil_attachment);
    std::memcpy(&kept.width, &state.width, 4 * sizeof(u16));
}

} // namespace

const FastDrawStats& Rasterizer::GetFastDrawStats() const {
    return impl->fast_stats;
}

void Rasterizer::Impl::KeepPixelSharps(const Shader::Info& ps) {
    FastDrawState& f = fast_draw;
    for (u32 bits = f.ps_guest; bits != 0; bits &= bits - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(bits));
        f.ps_vsharps[i] = ps.buffers[i].GetSharp(ps);
    }
    for (u32 i = 0; i < f.num_ps_images; ++i) {
        f.ps_tsharps[i] = ps.images[i].GetSharp(ps);
    }
    for (u32 i = 0; i < f.num_ps_samplers; ++i) {
        f.ps_ssharps[i] = ps.samplers[i].GetSharp(ps);
    }
}

void Rasterizer::Impl::ResizeFastWrites(size_t count) {
    fast_writes.resize(count, boost::container::default_init);
}

// In line in the capture, which every full draw makes, and in the rebinding hit.
[[gnu::always_inline]] inline void Rasterizer::Impl::KeepFastFrame(
    const GraphicsPipeline* pipeline, const FastPipelineTraits& traits) {
    FastDrawState& f = fast_draw;
    f.frame_kept = false;
    if (!pipeline->UsesPushDescriptors() || set_writes.size() > FastDrawState::MaxFrameWrites ||
        buffer_infos.size() != traits.frame_buffers ||
        buffer_infos.size() > FastDrawState::MaxFrameBuffers ||
        image_infos.size() > FastDrawState::MaxFrameImages ||
        bound_buffers.size() != f.num_bound_buffers) {
        return;
    }
    // Taken as they are; only a hit that pushes the frame again points the writes into the
    // snapshot and finds the bound ranges (SettleFastFrame), which a capture of every draw of
    // alternating programs never needs.
    // Within the list's own storage, whose new records are all written below; a list of the
    // same length (the frames a run alternates between) is not resized at all.
    static_assert(FastDrawState::MaxFrameWrites <= Pipeline::DescriptorWrites::static_capacity);
    if (fast_writes.size() != set_writes.size()) [[unlikely]] {
        ResizeFastWrites(set_writes.size());
    }
    CopyRecordsInLine(fast_writes.data(), set_writes.data(), set_writes.size());
    fast_frame_infos = {reinterpret_cast<uintptr_t>(buffer_infos.data()),
                        reinterpret_cast<uintptr_t>(image_infos.data())};
    f.num_frame_images = static_cast<u8>(image_infos.size());
    CopyRecordsInLine(f.frame_buffers.data(), buffer_infos.data(), buffer_infos.size());
    CopyRecordsInLine(f.frame_images.data(), image_infos.data(), image_infos.size());
    static_assert(std::is_trivially_copyable_v<Shader::PushData>);
    CopyInLine<sizeof(Shader::PushData)>(&f.frame_push, &push_data);
    fast_frame_settled = false;
    f.frame_kept = true;
}

bool Rasterizer::Impl::SettleFastFrame() {
    FastDrawState& f = fast_draw;
    fast_frame_settled = true;
    f.frame_kept = false;
    const FastPipelineTraits& traits = FastTraitsOf(f.pipeline);
    // The writes pointed into the binding members at the capture; the kept ones point into the
    // snapshot, which holds the same descriptors at the same indices.
    const auto [buffers_at, images_at] = fast_frame_infos;
    constexpr uintptr_t BufferInfoSize = sizeof(vk::DescriptorBufferInfo);
    constexpr uintptr_t ImageInfoSize = sizeof(vk::DescriptorImageInfo);
    for (vk::WriteDescriptorSet& write : fast_writes) {
        if (write.pNext != nullptr || write.pTexelBufferView != nullptr) {
            return false;
        }
        if (write.pBufferInfo != nullptr) {
            const uintptr_t offset = reinterpret_cast<uintptr_t>(write.pBufferInfo) - buffers_at;
            const size_t index = offset / BufferInfoSize;
            if (offset % BufferInfoSize != 0 ||
                index + write.descriptorCount > traits.frame_buffers) {
                return false;
            }
            write.pBufferInfo = f.frame_buffers.data() + index;
        }
        if (write.pImageInfo != nullptr) {
            const uintptr_t offset = reinterpret_cast<uintptr_t>(write.pImageInfo) - images_at;
            const size_t index = offset / ImageInfoSize;
            if (offset % ImageInfoSize != 0 ||
                index + write.descriptorCount > f.num_frame_images) {
                return false;
            }
            write.pImageInfo = f.frame_images.data() + index;
        }
    }
    // Each stage adds one descriptor per buffer resource, in stage order, and a bound range for
    // each guest buffer bound to a buffer other than the stream ring. The ring and its buffer are
    // made with the cache and live as long as it, so the one the capture's draw wrote through is
    // the one asked for here: a capture, which most draws of alternating programs make, does not
    // follow the pointers to it.
    const vk::Buffer stream = buffer_cache->Stream().Handle();
    u32 next_bound = 0;
    for (u32 j = 0; j < traits.frame_buffers; ++j) {
        const u8 kind = traits.frame_kind[j];
        const vk::Buffer handle = f.frame_buffers[j].buffer;
        u8 bound = FastDrawState::NoBound;
        if ((kind & FastPipelineTraits::FrameGuest) != 0 && handle && handle != stream) {
            if (next_bound >= f.num_bound_buffers ||
                f.bound_buffers[next_bound].buffer->Handle() != handle) {
                return false;
            }
            bound = static_cast<u8>(next_bound++);
        }
        if ((kind & FastPipelineTraits::FrameVertex) != 0) {
            f.vs_bound_index[traits.frame_resource[j]] = bound;
        } else if ((kind & FastPipelineTraits::FramePixel) != 0) {
            f.ps_bound_index[traits.frame_resource[j]] = bound;
        }
    }
    if (next_bound != f.num_bound_buffers) {
        return false;
    }
    f.frame_buffer_base = traits.frame_buffer_base;
    f.frame_ps_images = traits.frame_ps_images;
    f.frame_kept = true;
    return true;
}

bool Rasterizer::Impl::RebindMovedBuffers(u32 vs_moved, u32 ps_moved,
                                          const std::array<AmdGpu::Buffer, 16>& vs_sharps,
                                          const std::array<AmdGpu::Buffer, 16>& ps_sharps,
                                          u64& moved_bound) {
    FastDrawState& f = fast_draw;
    // Both stages' moves in one mask, the pixel stage's above the vertex stage's, gone through in
    // one loop: a table of the two stages, made on every hit, cost as much as the checks of the
    // one buffer most hits move.
    static_assert(FastDrawState::MaxResources == 16);
    const u32 moves = (vs_moved & 0xFFFF) | ps_moved << 16;
    constexpr u32 VertexSlot = static_cast<u32>(Shader::SwStage::Vertex);
    constexpr u32 PixelSlot = static_cast<u32>(Shader::SwStage::Fragment);
    // Checked before anything changes: a move the full bind would bind otherwise (a range it
    // shortens, a buffer past the push block's offset slots) is left to it.
    for (u32 bits = moves; bits != 0; bits &= bits - 1) {
        const u32 bit = static_cast<u32>(std::countr_zero(bits));
        const bool pixel = bit >= 16;
        const u32 i = bit & 15;
        if (f.frame_buffer_base[pixel ? PixelSlot : VertexSlot] + i >=
                Shader::PushData::MaxBuffers ||
            (pixel ? ps_sharps : vs_sharps)[i].GetSize() > StageReplay::MaxReplaySize) {
            f.frame_kept = false;
            return false;
        }
    }
    for (u32 bits = moves; bits != 0; bits &= bits - 1) {
        const u32 bit = static_cast<u32>(std::countr_zero(bits));
        const bool pixel = bit >= 16;
        const u32 i = bit & 15;
        const u32 index = f.frame_buffer_base[pixel ? PixelSlot : VertexSlot] + i;
        const MovedBuffer moved = ResolveMovedBuffer((pixel ? ps_sharps : vs_sharps)[i], false);
        const u8 bound = (pixel ? f.ps_bound_index : f.vs_bound_index)[i];
        // A buffer that gains or loses its bound range changes the frame's layout.
        if ((bound == FastDrawState::NoBound) != (moved.bound.buffer == nullptr)) {
            f.frame_kept = false;
            return false;
        }
        f.frame_buffers[index] = moved.info;
        f.frame_push.buf_offsets[index] = moved.info.buffer ? moved.push_offset : u8{0};
        if (bound != FastDrawState::NoBound) {
            const BoundBuffer& b = moved.bound;
            f.bound_buffers[bound] = {b.buffer, b.offset, static_cast<u32>(b.size), false,
                                      b.address};
            moved_bound |= u64{1} << bound;
        }
    }
    // A lookup that made or replaced a buffer may have retired ones the rest of the frame names.
    if (!(owner.CaptureStageMemoStamp() == f.stamp)) {
        f.frame_kept = false;
        return false;
    }
    return true;
}

bool Rasterizer::Impl::RetexturePixelStage(const Shader::Info& ps, u32 images_moved,
                                           const std::array<AmdGpu::Image, 16>& images_now) {
    FastDrawState& f = fast_draw;
    if (!f.frame_ps_images ||
        !Common::Perf::g_tuning.stage_memo.load(std::memory_order_relaxed)) {
        return false;
    }
    // The pixel stage's binding outcome for its new descriptors, as the binding frame would replay
    // it: stored under the stamp the snapshot holds, from these very sharps, with no image of it a
    // target of this draw.
    const StageMemo& entry =
        HeldStageMemoEntry(static_cast<u32>(Shader::SwStage::Fragment), ps, {},
                           {f.ps_tsharps.data(), images_moved, images_now.data(),
                            f.ps_ssharps.data()});
    const AmdGpu::Regs& regs = Regs();
    if (!entry.valid || entry.info != &ps || entry.binding_in.unified != 0 ||
        entry.binding_in.buffer != 0 || !(entry.stamp == f.stamp) ||
        entry.ta_bc_base != regs.ta_bc_base.Address() ||
        entry.clip_enable != regs.clipper_control.user_clip_plane_enable ||
        entry.num_images != ps.images.size() || entry.num_samplers != ps.samplers.size() ||
        entry.num_image_infos != f.num_frame_images) {
        return false;
    }
    // The stage's descriptors as the hit read them: its moved images, and otherwise the
    // snapshot's images and samplers, which it found equal to the stage's.
    for (u32 i = 0; i < entry.num_images; ++i) {
        if (!SameBytes((images_moved >> i) & 1 ? images_now[i] : f.ps_tsharps[i],
                       entry.tsharps[i])) {
            return false;
        }
    }
    for (u32 i = 0; i < entry.num_samplers; ++i) {
        if (!SameBytes(f.ps_ssharps[i], entry.ssharps[i])) {
            return false;
        }
    }
    if (bound_images.size() + entry.num_bound_images > bound_images.capacity() ||
        !StageMemoImagesUsable(entry)) {
        return false;
    }
    std::copy_n(entry.image_infos.begin(), entry.num_image_infos, f.frame_images.begin());
    BindStageMemoImages(entry);
    return true;
}

const Rasterizer::Impl::FastPipelineTraits& Rasterizer::Impl::FastTraitsOf(
    const GraphicsPipeline* pipeline) {
    const u64 serial = pipeline->Serial();
    for (const FastPipelineTraits& kept : fast_traits) {
        if (kept.serial == serial) {
            return kept;
        }
    }
    return NewFastTraits(pipeline);
}

const Rasterizer::Impl::FastPipelineTraits& Rasterizer::Impl::NewFastTraits(
    const GraphicsPipeline* pipeline) {
    const u64 serial = pipeline->Serial();
    // Replaced in turn: the pipelines a frame alternates between stay.
    FastPipelineTraits& t = fast_traits[next_fast_trait];
    next_fast_trait = (next_fast_trait + 1) % FastTraitSlots;
    t = {};
    t.serial = serial;
    t.why = FastPipelineTraits::Eligible;
    const auto& stages = pipeline->GetStages();
    const Shader::Info* ps = stages[static_cast<u32>(Shader::SwStage::Fragment)];
    const Shader::Info* vs = stages[static_cast<u32>(Shader::SwStage::Vertex)];
    for (const Shader::SwStage sw : {Shader::SwStage::TessellationControl,
                                     Shader::SwStage::TessellationEval, Shader::SwStage::Geometry}) {
        if (stages[static_cast<u32>(sw)] != nullptr) {
            t.why = WhyStages;
            return t;
        }
    }
    if (vs == nullptr) {
        t.why = WhyNoVertex;
        return t;
    }
    for (const Shader::Info* stage : {vs, ps}) {
        if (stage == nullptr) {
            continue;
        }
        if (!StageMemoStageEligible(*stage)) {
            u32 why = WhyCounts;
            for (const Shader::BufferResource& buffer : stage->buffers) {
                if (buffer.is_written) {
                    why = WhyWritten;
                } else if (buffer.buffer_type != Shader::BufferType::Guest &&
                           buffer.buffer_type != Shader::BufferType::Flatbuf &&
                           buffer.buffer_type != Shader::BufferType::ClipPlanes) {
                    why = buffer.is_formatted ? u32{WhyFormatted} : u32{WhyColourClear};
                } else {
                    continue;
                }
                break;
            }
            if (why == WhyCounts) {
                for (const Shader::ImageResource& image : stage->images) {
                    if (image.is_written || image.is_atomic) {
                        why = WhyImages;
                        break;
                    }
                }
            }
            t.why = static_cast<u8>(why);
            return t;
        }
        for (const Shader::BufferResource& buffer : stage->buffers) {
            t.flatbuf |= buffer.buffer_type == Shader::BufferType::Flatbuf;
            t.clip_planes |= buffer.buffer_type == Shader::BufferType::ClipPlanes;
            t.texel |= buffer.is_formatted && buffer.buffer_type == Shader::BufferType::Guest;
        }
    }
    const size_t num_fetch = pipeline->GetFetchShader().attributes.size();
    if (num_fetch > FastDrawState::MaxResources) {
        t.why = WhyFormatted;
        return t;
    }
    // The stage test above bounds the counts to the snapshot's arrays.
    static_assert(StageMemo::MaxBuffers <= FastDrawState::MaxResources &&
                  StageMemo::MaxImages <= FastDrawState::MaxResources &&
                  StageMemo::MaxSamplers <= FastDrawState::MaxResources);
    t.num_fetch = static_cast<u8>(num_fetch);
    t.vs_guest = GuestBufferMask(*vs);
    t.num_vs_buffers = static_cast<u8>(vs->buffers.size());
    t.num_vs_images = static_cast<u8>(vs->images.size());
    t.num_vs_samplers = static_cast<u8>(vs->samplers.size());
    t.ps_sharps_kept = ps != nullptr && ps->fmasks.empty() &&
                       ps->buffers.size() <= FastDrawState::MaxResources &&
                       ps->images.size() <= FastDrawState::MaxResources &&
                       ps->samplers.size() <= FastDrawState::MaxResources;
    if (t.ps_sharps_kept) {
        t.ps_guest = GuestBufferMask(*ps);
        t.num_ps_buffers = static_cast<u8>(ps->buffers.size());
        t.num_ps_images = static_cast<u8>(ps->images.size());
        t.num_ps_samplers = static_cast<u8>(ps->samplers.size());
    }
    t.num_slots = static_cast<u8>(NumSlots(pipeline->GetGraphicsKey().mrt_mask));
    t.keeps_sharps = (t.vs_guest | t.num_vs_images | t.num_vs_samplers | t.num_fetch |
                      t.num_ps_buffers | t.num_ps_images | t.num_ps_samplers) != 0;
    u32 base = 0;
    for (const u32 slot : pipeline->PresentStages()) {
        const Shader::Info& stage = *stages[slot];
        t.frame_buffer_base[slot] = static_cast<u8>(base);
        const u8 indexed = slot == static_cast<u32>(Shader::SwStage::Vertex)
                               ? FastPipelineTraits::FrameVertex
                           : slot == static_cast<u32>(Shader::SwStage::Fragment)
                               ? FastPipelineTraits::FramePixel
                               : u8{0};
        for (u32 i = 0; i < stage.buffers.size(); ++i, ++base) {
            if (base >= FastDrawState::MaxFrameBuffers) {
                continue;
            }
            t.frame_resource[base] = static_cast<u8>(i);
            t.frame_kind[base] =
                (stage.buffers[i].buffer_type == Shader::BufferType::Guest
                     ? FastPipelineTraits::FrameGuest
                     : u8{0}) |
                (i < FastDrawState::MaxResources ? indexed : u8{0});
        }
    }
    // More than a frame holds: no frame is kept.
    t.frame_buffers = static_cast<u8>(std::min<u32>(base, FastDrawState::MaxFrameBuffers + 1));
    // The pixel stage binds first: when no other stage binds an image, the frame's image
    // descriptors are the pixel stage's alone.
    const std::span<const u8> present = pipeline->PresentStages();
    t.frame_ps_images = !present.empty() &&
                        present[0] == static_cast<u8>(Shader::SwStage::Fragment) &&
                        std::all_of(present.begin() + 1, present.end(), [&](u8 slot) {
                            return stages[slot]->images.empty() && stages[slot]->samplers.empty();
                        });
    return t;
}

void Rasterizer::Impl::CaptureFastDraw(const GraphicsPipeline* pipeline, bool,
                                       const RenderState& state) {
    FastDrawState& f = fast_draw;
    f.valid = false;
    f.captured = false;
    if (!FastDrawOn()) {
        return;
    }
    const auto reject = [this](u32 why) {
        ++fast_stats.capture_rejects;
        ++fast_stats.reject_why[why];
    };
    if (attachment_feedback_loop || OcclusionOpen() || CrashDiagOn() ||
        !owner.StageMemoContextEligible()) {
        return reject(WhyContext);
    }
    const FastPipelineTraits& traits = FastTraitsOf(pipeline);
    if (traits.why != FastPipelineTraits::Eligible) {
        return reject(traits.why);
    }
    const auto& stages = pipeline->GetStages();
    const Shader::Info* ps = stages[static_cast<u32>(Shader::SwStage::Fragment)];
    const Shader::Info* vs = stages[static_cast<u32>(Shader::SwStage::Vertex)];
    const AmdGpu::Regs& regs = Regs();
    const u32* raw = regs.reg_array.data();
    f.force_rebind = traits.flatbuf || (traits.clip_planes && (raw[RegClipCntl] & 0x3F) != 0);
    for (u32 i = 0; i < state.num_color_attachments && i < state.color_attachments.size(); ++i) {
        if (state.color_attachments[i].is_clear != 0) {
            return reject(WhyColourClear);
        }
    }
    // A depth clear is kept only when the draw itself clears depth with testing and writing on.
    if (state.depth_stencil_attachment.depth_clear &&
        !((raw[RegDbRenderControl] & 1) && (raw[RegDbDepthControl] & 2) &&
          (raw[RegDbDepthControl] & 4))) {
        return reject(WhyDepthClear);
    }
    // Counted in a local, which the stores into the list would otherwise make the compiler read
    // back after each one.
    u32 num_targets = 0;
    const u32 num_slots = std::min<u32>(traits.num_slots, cb_descs.size());
    for (u32 i = 0; i < num_slots; ++i) {
        if (cb_descs[i].first) {
            f.targets[num_targets++] = cb_descs[i].first;
        }
    }
    if (db_desc.first) {
        f.targets[num_targets++] = db_desc.first;
    }
    f.num_targets = num_targets;
    if (bound_images.size() < num_targets ||
        !std::equal(f.targets.begin(), f.targets.begin() + num_targets, bound_images.begin())) {
        return reject(WhyImages);
    }
    // Only formatted guest buffers can alias a target.
    if (traits.texel && (TexelAliasesTarget(*vs, f, *texture_cache) ||
                         (ps != nullptr && TexelAliasesTarget(*ps, f, *texture_cache)))) {
        return reject(WhyTexel);
    }
    if (bound_buffers.size() > FastDrawState::MaxBoundBuffers) {
        return reject(WhyWritten);
    }
    f.num_bound_buffers = static_cast<u32>(bound_buffers.size());
    for (u32 i = 0; i < f.num_bound_buffers; ++i) {
        const BoundBuffer& b = bound_buffers[i];
        f.bound_buffers[i] = {b.buffer, b.offset, static_cast<u32>(b.size), b.is_written,
                              b.address};
        if (b.is_written) {
            return reject(WhyWritten);
        }
    }

    // The counts come with the pipeline, so a stage without resources is not read at all.
    static_assert(std::is_trivially_copyable_v<FastStageCounts>);
    static_cast<FastStageCounts&>(f) = traits;
    // Pipelines that read no descriptor and fetch nothing, as the programs of many alternating
    // draws, have nothing to keep here: one test for all the lists.
    if (traits.keeps_sharps) {
        for (u32 bits = f.vs_guest; bits != 0; bits &= bits - 1) {
            const u32 i = static_cast<u32>(std::countr_zero(bits));
            f.vs_vsharps[i] = vs->buffers[i].GetSharp(*vs);
        }
        for (u32 i = 0; i < f.num_vs_images; ++i) {
            f.vs_tsharps[i] = vs->images[i].GetSharp(*vs);
        }
        for (u32 i = 0; i < f.num_vs_samplers; ++i) {
            f.vs_ssharps[i] = vs->samplers[i].GetSharp(*vs);
        }
        if (f.ps_sharps_kept && (f.num_ps_buffers | f.num_ps_images | f.num_ps_samplers) != 0) {
            KeepPixelSharps(*ps);
        }
        for (u32 i = 0; i < f.num_fetch; ++i) {
            f.fetch_formats[i] =
                LayoutWords(pipeline->GetFetchShader().attributes[i].GetSharp(*vs));
        }
    }
    KeepPixelProgram(f.ps_program, raw + RegPsProgram);
    std::memcpy(f.vs_program.data(), raw + RegVsProgram, sizeof(f.vs_program));
    f.stage_enable = raw[RegStageEnable];
    // The dynamic registers are taken by FinishFastDraw, which follows every capture.
    // The refresh keeps the record it took for a stage in the stage's own slot.
    const AmdGpu::ScoutStage* taken =
        ps != nullptr ? pipeline_cache->TakenScoutStageAt(
                            static_cast<u32>(Shader::SwStage::Fragment), *ps)
                      : nullptr;
    if (taken != nullptr && taken->valid && taken->resolved) {
        f.ps_scout_program = taken->program;
        f.ps_perm = taken->perm_idx;
    } else {
        f.ps_scout_program = nullptr;
        f.ps_perm = 0;
    }
    // The extents kept are the command processor's while no setup sequence has set them since
    // they were taken or found equal, as the hit test knows them.
    if (liverpool->extent_writes != f.extent_writes) {
        static_assert(sizeof(liverpool->last_cb_extent) == sizeof(f.cb_extents));
        std::memcpy(f.cb_extents.data(), liverpool->last_cb_extent.data(), sizeof(f.cb_extents));
        f.db_extent = liverpool->last_db_extent.raw;
        f.extent_writes = liverpool->extent_writes;
    }
    f.pipeline = pipeline;
    KeepPass(f.state, state);
    f.vs_scout_draw = nullptr;
    KeepFastFrame(pipeline, traits);
    f.captured = true;
}

// In line in its callers: a capture and every hit end with it, and it is mostly the loads and
// stores of the counters.
[[gnu::always_inline]] inline void Rasterizer::Impl::RefreshFastDraw(bool take_stamp) {
    FastDrawState& f = fast_draw;
    const u32* raw = Regs().reg_array.data();
    f.context_changes = owner.DrawContextChanges();
    // Spelled out: as a loop over the table the compiler keeps the loop.
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((f.dyn_regs[I] = raw[kFastDynRegs[I].reg]), ...);
    }(std::make_index_sequence<kFastDynRegs.size()>{});
    f.sh_writes = liverpool->sh_reg_writes;
    f.tick = scheduler.CurrentTick();
    f.bind_epoch = scheduler.GetDynamicState().binds.epoch;
    f.flush_seq = runtime.FlushSeq();
    if (take_stamp) {
        f.stamp = owner.CaptureStageMemoStamp();
    }
}

void Rasterizer::Impl::FinishFastDraw() {
    if (!fast_draw.captured) {
        fast_draw.valid = false;
        return;
    }
    RefreshFastDraw();
    fast_draw.valid = true;
}

bool Rasterizer::Impl::FastDynamicOnlyChange(u32 num_changed) const {
    if (num_changed == 0 || num_changed > 32) {
        return false;
    }
    const auto& changed = liverpool->changed_regs;
    for (u32 i = 0; i < num_changed; ++i) {
        if (std::none_of(kFastDynRegs.begin(), kFastDynRegs.end(),
                         [&](const FastDynReg& d) { return d.reg == changed[i]; })) {
            return false;
        }
    }
    const u32* raw = Regs().reg_array.data();
    for (u32 i = 0; i < kFastDynRegs.size(); ++i) {
        if (((raw[kFastDynRegs[i].reg] ^ fast_draw.dyn_regs[i]) & ~kFastDynRegs[i].mask) != 0) {
            return false;
        }
    }
    return (raw[RegDbRenderControl] & 1) == 0;
}

bool Rasterizer::Impl::TryFastDraw(bool is_indexed, u32 index_offset) {
    FastDrawState& f = fast_draw;
    FastDrawStats& stats = fast_stats;
    ++stats.checks;
    // From now on the command processor lists the context registers it changes.
    liverpool->note_changed_regs = true;
    const u32 num_changed = liverpool->num_changed_regs;
    bool changed = false;
    bool dynamic_only = false;
    if (f.valid) {
        changed = owner.DrawContextChanges() != f.context_changes;
        dynamic_only = changed && FastDynamicOnlyChange(num_changed);
    }
    liverpool->num_changed_regs = 0;
    if (++stats.report > ReportEvery - 1) {
        stats.report = 0;
        ReportFastDraw();
    }
    if (!f.valid) {
        ++stats.invalid;
        return false;
    }
    const u32* raw = Regs().reg_array.data();
    const auto state_miss = [&](u32 why) {
        ++stats.state;
        ++stats.reject_why[why];
        return false;
    };
    if (changed && !dynamic_only) {
        return state_miss(WhyRegs);
    }
    if (scheduler.CurrentTick() != f.tick) {
        return state_miss(WhyTick);
    }
    if (scheduler.GetDynamicState().binds.epoch != f.bind_epoch) {
        return state_miss(WhyBinds);
    }
    if (raw[RegStageEnable] != f.stage_enable) {
        return state_miss(WhyStageEnable);
    }

    // Programs.
    static_assert(sizeof(f.ps_program) == 80 && sizeof(f.vs_program) == 16);
    // With no shader register written since the snapshot was last made or checked, its program
    // registers still equal the command processor's.
    const bool sh_same = liverpool->sh_reg_writes == f.sh_writes;
    const bool ps_code_same = sh_same || SameWords<4>(raw + RegPsProgram, f.ps_program.data());
    const bool vs_same = sh_same || SameWords<4>(raw + RegVsProgram, f.vs_program.data());
    // Another program misses whatever the pre-walk holds, before anything of it is read.
    if (!ps_code_same || !vs_same) {
        ++stats.program;
        ++stats.reject_why[WhyWritten];
        return false;
    }
    return TryFastHit(is_indexed, index_offset, dynamic_only, sh_same);
}

bool Rasterizer::Impl::TryFastHit(bool is_indexed, u32 index_offset, bool dynamic_only,
                                  bool sh_same) {
    FastDrawState& f = fast_draw;
    FastDrawStats& stats = fast_stats;
    const AmdGpu::Regs& regs = Regs();
    const u32* raw = regs.reg_array.data();
    const bool ps_same =
        sh_same || SameWords<16>(raw + RegPsUserData, f.ps_program.data() + 4);
    const GraphicsPipeline* pipeline = f.pipeline;
    const auto& stages = pipeline->GetStages();
    auto* ps = const_cast<Shader::Info*>(stages[static_cast<u32>(Shader::SwStage::Fragment)]);
    auto* vs = const_cast<Shader::Info*>(stages[static_cast<u32>(Shader::SwStage::Vertex)]);
    const AmdGpu::ScoutDraw* scout = liverpool->CurrentScoutDraw();
    const AmdGpu::ScoutStage* taken_ps = nullptr;
    bool ps_reflattened = false;
    // The buffers of each stage that moved, and their descriptors now.
    u32 vs_moved = 0;
    u32 ps_moved = 0;
    std::array<AmdGpu::Buffer, 16> vs_sharps;
    std::array<AmdGpu::Buffer, 16> ps_sharps;
    u32 ps_images_moved = 0;
    std::array<AmdGpu::Image, 16> ps_images;
    // Only the pixel user data may differ now: from a stage the pre-walk prepared, or flattened
    // here.
    if (!ps_same) {
        if (f.ps_scout_program != nullptr && scout != nullptr && ps != nullptr &&
            scout->num_stages > 0) {
            const AmdGpu::ScoutStage* stage = ScoutStageOf(*scout, Shader::SwStage::Fragment);
            if (stage != nullptr && stage->valid && stage->resolved &&
                stage->program == f.ps_scout_program && stage->perm_idx == f.ps_perm &&
                stage->flat != nullptr &&
                stage->flat_size == ps->srt_info.flattened_bufsize_dw &&
                stage->pgm_base == ProgramAddress(raw, RegPsProgram) &&
                SameWords<16>(stage->user_data.data(), raw + RegPsUserData)) {
                taken_ps = stage;
            }
        }
        if (taken_ps == nullptr && ps != nullptr &&
            fast_draw_ps_user_data.load(std::memory_order_relaxed) &&
            PixelUserDataMoved(f, *ps, raw + RegPsUserData, ps_moved, ps_sharps,
                               ps_images_moved, ps_images)) {
            ps_reflattened = true;
        } else if (taken_ps == nullptr) {
            ++stats.program;
            ++stats.reject_why[WhyTexel];
            return false;
        }
    }
    // Only a draw whose programs match has a hit ahead that warms the next draw from it.
    const AmdGpu::ScoutDraw* const next_scout = PrefetchNextFastRecord();
    // The extents are compared only after a setup sequence that may have changed them.
    if (liverpool->extent_writes != f.extent_writes) {
        static_assert(sizeof(liverpool->last_cb_extent) == sizeof(f.cb_extents) &&
                      sizeof(f.cb_extents) == 8 * sizeof(u32));
        u32 cb_extents[8];
        std::memcpy(cb_extents, liverpool->last_cb_extent.data(), sizeof(cb_extents));
        if (!SameWords<8>(cb_extents, f.cb_extents.data()) ||
            liverpool->last_db_extent.raw != f.db_extent) {
            ++stats.context;
            return false;
        }
        f.extent_writes = liverpool->extent_writes;
    }
    if (OcclusionOpen() || CrashDiagOn() || !owner.StageMemoContextEligible()) {
        ++stats.occlusion;
        return false;
    }
    if (!(owner.CaptureStageMemoStamp() == f.stamp)) {
        ++stats.stamp;
        return false;
    }

    // Vertex user data: from the pre-walk when it prepared this very stage, else re-flattened.
    // Draws in one state share their pre-walk record: when this draw's is the one the last hit
    // took its stage from, in the same walk and with no shader register written since, that
    // stage's program address and user data were found equal to the registers then and still are.
    // The last hit also found the stage usable, and a published record does not change, so the
    // stage is taken as it stands and stays remembered.
    pipeline_cache->NoteStageInfosWritten();
    const AmdGpu::ScoutStage* taken_vs = nullptr;
    // The vertex stage's descriptors are read from its flat user data and program base alone. A
    // hit taking its stage from the same record as the last hit, with no shader register written
    // since, reads the very descriptors that hit found in order, so it need not compare them.
    bool vs_resources_checked = false;
    if (scout != nullptr && sh_same && scout == f.vs_scout_draw &&
        liverpool->ScoutSubmissionSeq() == f.vs_scout_seq) {
        taken_vs = f.vs_scout_stage;
        CopyFlat(vs->flattened_ud_buf, taken_vs->flat, taken_vs->flat_size);
        vs_resources_checked = true;
    } else {
        // Remembered again only by a hit that took the stage.
        f.vs_scout_draw = nullptr;
        const AmdGpu::ScoutStage* stage =
            scout != nullptr ? ScoutStageOf(*scout, Shader::SwStage::Vertex) : nullptr;
        if (stage != nullptr && stage->valid && stage->flat != nullptr &&
            stage->flat_size == vs->srt_info.flattened_bufsize_dw &&
            stage->pgm_base == ProgramAddress(raw, RegVsProgram) &&
            SameWords<16>(stage->user_data.data(), raw + RegVsUserData)) {
            CopyFlat(vs->flattened_ud_buf, stage->flat, stage->flat_size);
            taken_vs = stage;
        } else if (!vs->RefreshFlatBuf()) {
            // The slow path refuses the draw the same way and says why.
            ++stats.vertex;
            return false;
        }
    }
    bool rebind = f.force_rebind;
    // A pre-walked pixel stage whose descriptors differ from the snapshot's only in buffers that
    // moved and images whose address alone changed is looked up alone into the kept frame, as a
    // pixel stage flattened again is; any other change binds everything.
    bool ps_retaken = false;
    if (taken_ps != nullptr) {
        CopyFlat(ps->flattened_ud_buf, taken_ps->flat, taken_ps->flat_size);
        ps_retaken = !rebind && fast_draw_ps_user_data.load(std::memory_order_relaxed) &&
                     PixelSharpsMoved(f, *ps, ps_moved, ps_sharps, ps_images_moved, ps_images);
        rebind = !ps_retaken;
    }
    if (!vs_resources_checked &&
        !VertexResourcesMatch(f, stats, *vs, *pipeline, vs_moved, vs_sharps)) {
        return false;
    }
    // Buffers that only moved, or pixel user data flattened again, are looked up alone into the
    // kept frame; without one, or with anything else to bind again, everything is bound.
    bool moved = !rebind && (ps_reflattened || ps_retaken || (vs_moved | ps_moved) != 0);
    if (moved && !(f.frame_kept && (fast_frame_settled || SettleFastFrame()))) {
        moved = false;
        rebind = true;
    }

    // Hit: re-record.
    VideoCore::TextureCache& cache = *texture_cache;
    // A plain hit marks its targets only to clear the marks again before it returns, and so does
    // a hit that only looks up moved buffers: only binding images reads the marks. After a hit in
    // the same collection tick (which left the marks clear and noted the targets' use there), and
    // with no binding open, a plain hit in the same record, or a hit binding no image, has nothing
    // to do with them; one that falls back to binding everything marks them then.
    const u64 gc_tick = cache.GcTick();
    bool targets_settled = !rebind && bound_images.empty() && f.targets_tick == gc_tick &&
                           (moved ? ps_images_moved == 0 : vs_resources_checked);
    // Kept for the plain hit, which creates no image, so the slots do not move meanwhile.
    std::array<VideoCore::Image*, FastDrawState::MaxTargets> target_images;
    const auto mark_targets = [&] {
        for (u32 t = 0; t < f.num_targets; ++t) {
            bound_images.push_back(f.targets[t]);
            target_images[t] = &cache.GetImage(f.targets[t]);
            target_images[t]->binding.is_target = 1;
        }
    };
    if (!targets_settled) {
        mark_targets();
    }
    // The snapshot's state is used in place; only a rendering begun anew builds another, in a
    // member, so that a plain hit does not clear a local record of the state's size.
    const RenderState* state = &f.state;
    bool begun_anew = false;
    u64 moved_bound = 0;
    // Without a moved buffer nothing is looked up, and the stamp stays as the test above found it.
    if (moved &&
        (((vs_moved | ps_moved) != 0 &&
          !RebindMovedBuffers(vs_moved, ps_moved, vs_sharps, ps_sharps, moved_bound)) ||
         (ps_images_moved != 0 && !RetexturePixelStage(*ps, ps_images_moved, ps_images)))) {
        moved = false;
        rebind = true;
        if (targets_settled) {
            targets_settled = false;
            mark_targets();
        }
    }
    if (rebind) {
        pipeline_cache->SetTakenScout(static_cast<u32>(Shader::SwStage::Vertex), vs, taken_vs);
        if (taken_ps != nullptr) {
            pipeline_cache->AddTakenScout(static_cast<u32>(Shader::SwStage::Fragment), ps,
                                          taken_ps);
        }
        if (!BindResources(pipeline)) {
            f.valid = false;
            ResetBindings(false);
            return true;
        }
        for (u32 t = 0; t < f.num_targets; ++t) {
            if (cache.GetImage(f.targets[t]).binding.is_bound) {
                // The draw also samples one of its targets: the attachments need their
                // feedback layouts, which only the full rendering begin works out.
                fast_begun_state = BeginRendering(pipeline);
                state = &fast_begun_state;
                begun_anew = true;
                break;
            }
        }
    }
    // A pipeline without fetched attributes binds no vertex buffers.
    if (f.num_fetch != 0) {
        keep_vertex_input = true;
        BindVertexBuffers(pipeline);
        keep_vertex_input = false;
    }
    u32 first_index = 0;
    if (is_indexed && !BindIndexBuffer(index_offset, first_index)) {
        f.valid = false;
        ResetBindings(false);
        return true;
    }
    if (needs_barrier) {
        runtime.FlushBarriers();
    }
    if (rebind) {
        pipeline->BindResources(scheduler, set_writes, push_data);
    } else if (moved) {
        pipeline->BindResources(scheduler, fast_writes, f.frame_push);
        // The bind cache no longer holds the push of the frame the binding members keep.
        frame_memo.push_epoch = 0;
    }
    if (dynamic_only || begun_anew) {
        UpdateDynamicState(pipeline, is_indexed);
        ++stats.dyn_updates;
    }
    // The snapshot's state was the last asked for: with no scope begun or ended since, the open
    // one is it.
    if (state != &f.state || !scheduler.IsRendering() ||
        scheduler.RenderingScopes() != f.rendering_scope) {
        scheduler.BeginRendering(*state);
        f.rendering_scope = scheduler.RenderingScopes();
    }
    const auto [vertex_offset, instance_offset] =
        GetDrawOffsets(regs, *vs, pipeline->GetFetchShader());
    const LazyBind bind = BindPipelineLazy(vk::PipelineBindPoint::eGraphics, pipeline);
    if (bind == LazyBind::Failed) {
        f.valid = false;
        ResetBindings(false);
        return true;
    }
    const u32 count = raw[RegNumIndices];
    const u32 instances = std::max(raw[RegNumInstances], 1u);
    // Forced in line: left to itself the compiler makes the draw a call of its own, whose register
    // saves cost as much as recording the draw.
    const auto draw = [=](const CommandRecorder& recorder) __attribute__((always_inline)) {
        if (is_indexed) {
            recorder.drawIndexed(count, instances, first_index, static_cast<s32>(vertex_offset),
                                 instance_offset);
        } else {
            recorder.draw(count, instances, vertex_offset, instance_offset);
        }
    };
    RecordAfterBind(scheduler, bind, pipeline, draw);
    NoteDrawCall();
    PrefetchNextFastLookups(next_scout, scout);
    if (taken_vs != nullptr && !vs_resources_checked) {
        f.vs_scout_draw = scout;
        f.vs_scout_stage = taken_vs;
        f.vs_scout_seq = liverpool->ScoutSubmissionSeq();
    }
    // The tick the targets were noted in: a submission during the hit starts another, in which
    // the next hit notes them again.
    f.targets_tick = gc_tick;
    // What a hit that keeps its stamp takes again. Without a context register change the hit
    // test found the context registers (the dynamic ones among them) and the tick as the
    // snapshot keeps them, and only this thread's packets change the registers: shader-register
    // writes (whose registers the test found equal to the snapshot's), a pipeline bind, a barrier
    // flush and, when the hit looked buffers up, a submission of theirs may have moved what it
    // keeps. Recording a plain hit's draw submits nothing.
    const auto refresh_kept = [&](bool looked_up) {
        if (dynamic_only) {
            RefreshFastDraw(false);
            return;
        }
        f.sh_writes = liverpool->sh_reg_writes;
        if (looked_up) {
            f.tick = scheduler.CurrentTick();
        }
        f.bind_epoch = scheduler.GetDynamicState().binds.epoch;
        f.flush_seq = runtime.FlushSeq();
    };

    if (rebind) {
        for (u32 bits = f.vs_guest; bits != 0; bits &= bits - 1) {
            const u32 i = static_cast<u32>(std::countr_zero(bits));
            f.vs_vsharps[i] = vs->buffers[i].GetSharp(*vs);
        }
        if (f.ps_sharps_kept) {
            KeepPixelSharps(*ps);
        }
        bool written = false;
        f.num_bound_buffers =
            std::min<u32>(static_cast<u32>(bound_buffers.size()), FastDrawState::MaxBoundBuffers);
        for (u32 i = 0; i < f.num_bound_buffers; ++i) {
            const BoundBuffer& b = bound_buffers[i];
            f.bound_buffers[i] = {b.buffer, b.offset, static_cast<u32>(b.size), b.is_written,
                                  b.address};
            written |= b.is_written;
        }
        KeepFastFrame(pipeline, FastTraitsOf(pipeline));
        ResetBindings(false);
        f.valid = !(begun_anew || written);
        KeepPixelProgram(f.ps_program, raw + RegPsProgram);
        RefreshFastDraw();
        ++stats.hits;
        ++stats.rebinds;
        if (taken_ps != nullptr) {
            ++stats.ps_rebinds;
        }
        if (ps_reflattened) {
            ++stats.ps_reflattens;
        }
        return true;
    }
    if (targets_settled) {
        // Nothing was marked.
    } else if (bound_images.size() == f.num_targets) {
        // The list holds just the targets added above: their images are at hand.
        for (u32 t = 0; t < f.num_targets; ++t) {
            target_images[t]->binding = {};
        }
    } else {
        for (const VideoCore::ImageId id : bound_images) {
            cache.GetImage(id).binding = {};
        }
    }
    bound_images.clear();
    // The runtime forgot its ranges at the last flush: the snapshot's reads are declared again
    // so that a later write waits for them. Ranges a moved buffer took are new to it.
    const u64 declared = runtime.FlushSeq() != f.flush_seq ? ~u64{0} : moved_bound;
    for (u32 i = 0; i < f.num_bound_buffers && (declared >> i) != 0; ++i) {
        if ((declared >> i) & 1) {
            const FastDrawState::Bound& b = f.bound_buffers[i];
            runtime.AccessBuffer(b.buffer, b.offset, b.size,
                                 vk::PipelineStageFlagBits2::eAllGraphics,
                                 vk::AccessFlagBits2::eShaderRead);
        }
    }
    needs_barrier = false;
    bound_buffers.clear();
    if (moved) {
        // The stamp is kept as the hit test found it, which RebindMovedBuffers found again after
        // the moved buffers' lookups: a change made since, by the vertex or index buffers' lookups
        // or by another thread, is then seen by the next draw, as after a plain hit.
        for (u32 bits = vs_moved; bits != 0; bits &= bits - 1) {
            const u32 i = static_cast<u32>(std::countr_zero(bits));
            f.vs_vsharps[i] = vs_sharps[i];
        }
        for (u32 bits = ps_moved; bits != 0; bits &= bits - 1) {
            const u32 i = static_cast<u32>(std::countr_zero(bits));
            f.ps_vsharps[i] = ps_sharps[i];
        }
        for (u32 bits = ps_images_moved; bits != 0; bits &= bits - 1) {
            const u32 i = static_cast<u32>(std::countr_zero(bits));
            f.ps_tsharps[i] = ps_images[i];
        }
        // Pixel registers found equal to the snapshot's stay so.
        if (!ps_same) {
            KeepPixelProgram(f.ps_program, raw + RegPsProgram);
        }
        refresh_kept(true);
        ++stats.hits;
        ++stats.buffer_moves;
        if (ps_images_moved != 0) {
            ++stats.image_moves;
        }
        if (ps_retaken) {
            ++stats.ps_retakes;
        }
        if (ps_reflattened) {
            ++stats.ps_reflattens;
        }
        return true;
    }
    // A plain hit binds and uploads nothing, so the stamp it was checked against stays: a change
    // made since that check is then seen by the next draw.
    refresh_kept(false);
    ++stats.hits;
    return true;
}

void Rasterizer::Impl::ReportFastDraw() const {
    const FastDrawStats& s = fast_stats;
    using ull = unsigned long long;
    std::fprintf(stderr,
                 "FAST_DRAW checks=%llu hits=%llu rebinds=%llu ps_rebinds=%llu dyn=%llu "
                 "miss[invalid=%llu state=%llu program=%llu context=%llu occlusion=%llu "
                 "stamp=%llu vertex=%llu fetch=%llu] capture_rejects=%llu verified=%llu "
                 "mismatches=%llu\n",
                 ull{s.checks}, ull{s.hits}, ull{s.rebinds}, ull{s.ps_rebinds}, ull{s.dyn_updates},
                 ull{s.invalid}, ull{s.state}, ull{s.program}, ull{s.context}, ull{s.occlusion},
                 ull{s.stamp}, ull{s.vertex}, ull{s.fetch}, ull{s.capture_rejects},
                 ull{s.verified}, ull{s.mismatches});
    const auto& w = s.reject_why;
    std::fprintf(stderr,
                 "FAST_DRAW_STATE stream_equiv=%llu context=%llu tick=%llu binds=%llu "
                 "draw_regs=%llu\n",
                 ull{s.stream_equiv}, ull{w[12]}, ull{w[13]}, ull{w[14]}, ull{w[15]});
    std::fprintf(stderr,
                 "FAST_DRAW_REJECTS %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu\n",
                 ull{w[0]}, ull{w[1]}, ull{w[2]}, ull{w[3]}, ull{w[4]}, ull{w[5]}, ull{w[6]},
                 ull{w[7]}, ull{w[8]}, ull{w[9]}, ull{w[10]}, ull{w[11]});
}

} // namespace Vulkan
