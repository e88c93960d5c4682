#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#include <emmintrin.h>

#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace Vulkan {

// Device extensions that let colour and depth attachments differ in sample count.
struct MixedSamples {
    bool amd;
    bool nv;
};

// The colour-buffer descriptions of a register file that the key and the fragment runtime info
// share; attachments that are not live stay zero.
void FillColorBuffers(const AmdGpu::Regs& regs, std::array<Shader::PsColorBuffer, 8>& buffers);

// Bytes 184 to 312 of the key, which the colour registers decide: colour buffers, blend controls
// and write masks, in the key's order.
struct KeyColorBlock {
    std::array<Shader::PsColorBuffer, 8> color_buffers{};
    std::array<AmdGpu::BlendControl, 8> blend_controls{};
    std::array<u32, 8> write_masks{};
};
static_assert(sizeof(KeyColorBlock) == 128);
static_assert(offsetof(GraphicsPipelineKey, blend_controls) ==
                  offsetof(GraphicsPipelineKey, color_buffers) + 64 &&
              offsetof(GraphicsPipelineKey, write_masks) ==
                  offsetof(GraphicsPipelineKey, color_buffers) + 96);

// The colour part of the key with the registers it was converted from, kept between refreshes: a
// draw whose colour registers did not change copies it instead of converting them again.
struct ColorKeyMemo {
    // Colour control, target mask and export format, then per attachment with a target mask its
    // index and address flag, info, attributes and blend control.
    static constexpr size_t MaxInputs = 3 + 8 * 4;
    std::array<u32, MaxInputs> inputs{};
    u32 num_inputs{}; // 0 while nothing is remembered
    u32 live{};       // attachments with an address, a format and a target mask
    // The key's colour block when the shader writes every live attachment.
    KeyColorBlock block{};
    std::array<u8, 8> samples{};
    // Over the live attachments: the largest sample count and whether all counts are equal.
    u8 max_samples{};
    bool uniform_samples{true};
};

// Converts the colour registers into the memo and remembers them.
void RebuildColorMemo(ColorKeyMemo& memo, const AmdGpu::Regs& regs);

// Everything of the registers that the colour part of the key is converted from, handed to
// `put` word by word.
template <typename Put>
[[gnu::always_inline]] inline void VisitColorInputs(const AmdGpu::Regs& regs, Put&& put) {
    const auto word_of = [](const auto& reg) {
        static_assert(sizeof(reg) == 4);
        u32 word;
        std::memcpy(&word, &reg, sizeof(word));
        return word;
    };
    put(word_of(regs.color_control));
    put(regs.color_target_mask.raw);
    put(word_of(regs.color_export_format));
    const u32 targets = regs.color_target_mask.raw;
    u32 nibbles = (targets | targets >> 1 | targets >> 2 | targets >> 3) & 0x11111111u;
    for (; nibbles != 0; nibbles &= nibbles - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(nibbles)) / 4;
        const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
        put(i | (cb.base_address != 0 ? 0x100u : 0u));
        put(word_of(cb.info));
        put(word_of(cb.attrib));
        put(word_of(regs.blend_control[i]));
    }
}

// Brings the memo up to date with the colour registers.
[[gnu::always_inline]] inline void RefreshColorMemo(ColorKeyMemo& memo, const AmdGpu::Regs& regs) {
    // Compared as they are read, without branches and without storing them: stores here would
    // delay the comparison of the key that follows a refresh.
    u32 n = 0;
    u32 difference = 0;
    VisitColorInputs(regs, [&](u32 word) { difference |= word ^ memo.inputs[n++]; });
    if (difference != 0 || n != memo.num_inputs) {
        RebuildColorMemo(memo, regs);
    }
}

// The words of the key that the registers alone decide, as the key holds them.
struct KeyRegisterWords {
    u32 patch_control_points;
    u32 depth_samples; // the depth-stencil target's sample count, 1 without one
    bool has_depth_target;
    u64 shader_mask_and_logic_op; // bytes 312 to 320
    u64 depth_and_primitive;      // bytes 336 to 344
};

[[gnu::always_inline]] inline KeyRegisterWords ReadKeyRegisters(const AmdGpu::Regs& regs) {
    const AmdGpu::DepthBuffer& db = regs.depth_buffer;
    const bool has_depth = db.z_read_base != 0 && db.z_info.format != AmdGpu::ZFormat::Invalid;
    const bool has_stencil =
        db.stencil_read_base != 0 && db.stencil_info.format != AmdGpu::StencilFormat::Invalid;
    const auto& clipper = regs.clipper_control;
    const auto& polygon = regs.polygon_control;
    const u32 depth_word =
        (has_depth ? static_cast<u32>(db.z_info.format) & 3 : 0) | (has_stencil ? 1u << 2 : 0) |
        (regs.depth_render_override.disable_viewport_clamp ? 0 : 1u << 3);
    const u32 polygon_mode = polygon.enable_polygon_mode != 0
                                 ? static_cast<u32>(polygon.polygon_mode_front) & 3
                                 : static_cast<u32>(AmdGpu::PolygonMode::Fill);
    const u32 depth_clip = clipper.zclip_near_disable == clipper.zclip_far_disable
                               ? (clipper.zclip_near_disable ? 0 : 1)
                               : 0;
    const u32 primitive_word = (static_cast<u32>(regs.primitive_type) & 0x1F) |
                               polygon_mode << 5 | static_cast<u32>(clipper.clip_space) << 7 |
                               static_cast<u32>(polygon.provoking_vtx_last) << 8 |
                               depth_clip << 9;
    const bool has_target = has_depth || has_stencil;
    return KeyRegisterWords{
        .patch_control_points =
            regs.stage_enable.hs_en ? regs.ls_hs_config.hs_input_control_points : 0,
        .depth_samples = has_target ? 1u << db.z_info.num_samples : 1u,
        .has_depth_target = has_target,
        .shader_mask_and_logic_op = u64{regs.color_shader_mask.raw} |
                                    u64{static_cast<u32>(regs.color_control.rop3)} << 32,
        .depth_and_primitive = u64{depth_word} | u64{primitive_word} << 32,
    };
}

template <typename T>
T LoadKeyBytes(const GraphicsPipelineKey& key, size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const u8*>(&key) + offset, sizeof(value));
    return value;
}

template <typename T>
void StoreKeyBytes(GraphicsPipelineKey& key, size_t offset, T value) {
    std::memcpy(reinterpret_cast<u8*>(&key) + offset, &value, sizeof(value));
}

// Zeroes what the stage refresh fills: the stage hashes, the vertex formats,
// `num_color_attachments` and `mrt_mask`. Plain vector stores: the compiler turns a memset of
// this size into a string instruction whose start-up costs more than the rest of a refresh.
[[gnu::always_inline]] inline void ClearStageEntries(GraphicsPipelineKey& key) {
    constexpr size_t End = offsetof(GraphicsPipelineKey, patch_control_points);
    static_assert(End % 16 == 0);
    u8* const bytes = reinterpret_cast<u8*>(&key);
    [&]<size_t... I>(std::index_sequence<I...>) {
        (_mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + I * 16), _mm_setzero_si128()), ...);
    }(std::make_index_sequence<End / 16>{});
    key.num_color_attachments = 0;
    key.mrt_mask = 0;
}

// Stores the colour block into the key unless the key holds it already.
[[gnu::always_inline]] inline void StoreColorBlock(GraphicsPipelineKey& key, const KeyColorBlock& block) {
    const u8* const from = reinterpret_cast<const u8*>(&block);
    u8* const to = reinterpret_cast<u8*>(&key) + offsetof(GraphicsPipelineKey, color_buffers);
    const auto chunk = [](const u8* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    const __m128i difference = [&]<size_t... I>(std::index_sequence<I...>) {
        return (_mm_xor_si128(chunk(from + I * 16), chunk(to + I * 16)) | ...);
    }(std::make_index_sequence<sizeof(KeyColorBlock) / 16>{});
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(difference, _mm_setzero_si128())) != 0xFFFF) {
        std::memcpy(to, from, sizeof(KeyColorBlock));
    }
}

// The colour block of a draw whose shader leaves some live attachments unwritten, or writes none:
// stores it like StoreColorBlock and returns the written attachments' sample counts, one per
// byte, with their largest count, whether they are all equal and the last one.
u64 StorePartialColorBlock(GraphicsPipelineKey& key, const ColorKeyMemo& memo, u32 live,
                           u32 written, u32& num_samples, bool& uniform, u32& last);

// Everything after the stage entries: the register words, and blend, write masks and sample
// counts of the attachments the fragment shader writes. Stores only what differs from the key.
[[gnu::always_inline]] inline void StoreKeyAttachments(GraphicsPipelineKey& key, const KeyRegisterWords& words,
                                const ColorKeyMemo& memo, const MixedSamples& mixed) {
    const u32 count = key.num_color_attachments;
    const u32 attachments = count >= 8 ? 0xFFu : (1u << count) - 1;
    const u32 live = count == 0 ? 0 : memo.live & attachments;
    const u32 written = live & key.mrt_mask;
    u32 num_samples = words.depth_samples;
    bool uniform = true;
    u32 last = 0;
    u64 samples;
    if (written != 0 && written == memo.live) {
        // The shader writes every live attachment, the common case: the memo's block, zero for
        // the attachments that are not live, is the key's as it stands.
        std::memcpy(&samples, memo.samples.data(), sizeof(samples));
        uniform = memo.uniform_samples;
        last = memo.max_samples;
        num_samples = std::max<u32>(num_samples, last);
        StoreColorBlock(key, memo.block);
    } else {
        samples = StorePartialColorBlock(key, memo, live, written, num_samples, uniform, last);
    }
    if (written != 0) {
        const bool accepted =
            uniform ? !words.has_depth_target || last == words.depth_samples || mixed.nv ||
                          mixed.amd
                    : mixed.amd;
        if (!accepted) {
            num_samples = words.depth_samples;
            samples = words.depth_samples * 0x0101010101010101ULL;
        }
    }

    constexpr size_t Patch = offsetof(GraphicsPipelineKey, patch_control_points);
    constexpr size_t ShaderMask = offsetof(GraphicsPipelineKey, cb_shader_mask);
    constexpr size_t Samples = offsetof(GraphicsPipelineKey, num_samples);
    constexpr size_t LastSamples = Samples + 8;
    constexpr size_t DepthWord = offsetof(GraphicsPipelineKey, mrt_mask) + 4;
    static_assert(ShaderMask + 8 == Samples &&
                  LastSamples + 4 == offsetof(GraphicsPipelineKey, mrt_mask) &&
                  DepthWord + 8 == sizeof(GraphicsPipelineKey));
    const u64 sample_word = num_samples | u64{words.depth_samples} << 8 | samples << 16;
    const u32 last_sample_word = static_cast<u32>(samples >> 48);
    const u64 changed = (LoadKeyBytes<u32>(key, Patch) ^ words.patch_control_points) |
                        (LoadKeyBytes<u64>(key, ShaderMask) ^ words.shader_mask_and_logic_op) |
                        (LoadKeyBytes<u64>(key, Samples) ^ sample_word) |
                        (LoadKeyBytes<u32>(key, LastSamples) ^ last_sample_word) |
                        (LoadKeyBytes<u64>(key, DepthWord) ^ words.depth_and_primitive);
    if (changed != 0) {
        StoreKeyBytes(key, Patch, words.patch_control_points);
        StoreKeyBytes(key, ShaderMask, words.shader_mask_and_logic_op);
        StoreKeyBytes(key, Samples, sample_word);
        StoreKeyBytes(key, LastSamples, last_sample_word);
        StoreKeyBytes(key, DepthWord, words.depth_and_primitive);
    }
}

// Rebuilds the key from the registers. `refresh_stages` fills the stage entries, the vertex
// formats, `mrt_mask` and `num_color_attachments`, and returns false when the draw's stages
// cannot be prepared; the key is then left incomplete and false is returned. The memo carries
// the colour part from one refresh to the next; when `refresh_stages` runs, the draw's
// colour-buffer descriptions are the memo's `block.color_buffers`, not yet the key's.
//
// The key is compared with the previous draw's right after the refresh, and that comparison
// cannot read bytes still on their way to memory from narrower stores before they arrive. So
// everything after the stage entries is composed in registers and compared with what the key
// holds, and only what differs is stored: a draw like the one before leaves those bytes alone.
template <typename RefreshStages>
[[gnu::always_inline]] inline bool RefreshGraphicsKey(GraphicsPipelineKey& key, const AmdGpu::Regs& regs,
                        const MixedSamples& mixed, ColorKeyMemo& memo,
                        RefreshStages&& refresh_stages) {
    ClearStageEntries(key);
    RefreshColorMemo(memo, regs);
    const KeyRegisterWords words = ReadKeyRegisters(regs);
    if (!refresh_stages(key)) {
        return false;
    }
    StoreKeyAttachments(key, words, memo, mixed);
    return true;
}

template <typename RefreshStages>
bool RefreshGraphicsKey(GraphicsPipelineKey& key, const AmdGpu::Regs& regs,
                        const MixedSamples& mixed, RefreshStages&& refresh_stages) {
    ColorKeyMemo memo;
    return RefreshGraphicsKey(key, regs, mixed, memo, refresh_stages);
}

} // namespace Vulkan
