#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#include <emmintrin.h>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_graphics_key.h"

namespace Vulkan {

namespace {

using AmdGpu::CompSwizzle;
using AmdGpu::DataFormat;
using AmdGpu::NumberConversion;
using AmdGpu::NumberFormat;

// Bit i set when attachment i is live: an address, a format and a target mask. The key is
// rebuilt for every draw, so only attachments with a target mask are looked at.
u32 LiveMask(const AmdGpu::Regs& regs) {
    const u32 targets = regs.color_target_mask.raw;
    u32 nibbles = (targets | targets >> 1 | targets >> 2 | targets >> 3) & 0x11111111u;
    u32 live = 0;
    while (nibbles != 0) {
        const u32 i = static_cast<u32>(std::countr_zero(nibbles)) / 4;
        nibbles &= nibbles - 1;
        const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
        if (cb.base_address != 0 && cb.info.format != 0 && LiverpoolToVK::IsKnownColorFormat(cb)) {
            live |= 1u << i;
        }
    }
    return live;
}

// Formats the colour path stores like a sibling format.
DataFormat KeyDataFormat(u32 format) {
    switch (format) {
    case 7:
        return DataFormat::Format10_11_11;
    case 8:
        return DataFormat::Format2_10_10_10;
    case 18:
        return DataFormat::Format1_5_5_5;
    default:
        return static_cast<DataFormat>(format);
    }
}

void KeyNumberFormat(u32 format, u32 number_type, Shader::PsColorBuffer& out) {
    const bool wide32 = format == 4 || format == 11 || format == 13 || format == 14;
    out.num_conversion = NumberConversion::None;
    switch (number_type) {
    case 0:
        out.num_format = wide32 ? NumberFormat::Uint : NumberFormat::Unorm;
        out.num_conversion = wide32 ? NumberConversion::Uint32ToUnorm : NumberConversion::None;
        break;
    case 1:
        out.num_format = NumberFormat::Snorm;
        break;
    case 2:
        out.num_format = NumberFormat::Uint;
        out.num_conversion = NumberConversion::UintToUscaled;
        break;
    case 3:
        out.num_format = NumberFormat::Sint;
        out.num_conversion = NumberConversion::SintToSscaled;
        break;
    case 4:
        out.num_format = NumberFormat::Uint;
        break;
    case 5:
        out.num_format = NumberFormat::Sint;
        break;
    case 6:
        out.num_format = NumberFormat::Srgb;
        break;
    default:
        out.num_format = format == 1 ? NumberFormat::Uint : NumberFormat::Float;
        break;
    }
}

AmdGpu::CompMapping KeySwizzle(u32 format, AmdGpu::SwapMode swap, u32 components) {
    AmdGpu::CompMapping m = AmdGpu::mrt_swizzles[static_cast<u32>(swap) * 4 + components - 1];
    switch (format) {
    case 1:
    case 2:
    case 4:
        for (CompSwizzle& s : m.array) {
            s = s == CompSwizzle::Alpha ? CompSwizzle::Red : s;
        }
        break;
    case 7:
    case 16:
    case 17:
        std::swap(m.r, m.b);
        break;
    case 8:
        m = AmdGpu::CompMapping::Of(m.a, m.b, m.g, m.r);
        break;
    case 19:
        m = AmdGpu::CompMapping::Of(m.g, m.b, m.a, m.r);
        break;
    default:
        break;
    }
    return m;
}

// Zeroes bytes [Begin, End) of the key with unrolled vector stores. The compiler turns a memset
// of this size, or a loop of such stores, into a string instruction whose start-up costs more than
// the rest of a refresh that hits its memos.
template <size_t Begin, size_t End>
void ZeroKeyBytes(GraphicsPipelineKey& key) {
    static_assert(Begin <= End && End <= sizeof(GraphicsPipelineKey));
    static_assert((End - Begin) % 16 == 0 || (End - Begin) % 16 == 8);
    u8* const bytes = reinterpret_cast<u8*>(&key) + Begin;
    const __m128i zero = _mm_setzero_si128();
    [&]<size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
        (_mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + I * 16), zero), ...);
    }(std::make_index_sequence<(End - Begin) / 16>{});
    if constexpr ((End - Begin) % 16 == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + (End - Begin) - 8), zero);
    }
}

} // namespace

void ClearKey(GraphicsPipelineKey& key) {
    constexpr size_t ColourBegin = offsetof(GraphicsPipelineKey, color_buffers);
    constexpr size_t ColourEnd = offsetof(GraphicsPipelineKey, cb_shader_mask);
    static_assert(offsetof(GraphicsPipelineKey, blend_controls) ==
                      ColourBegin + sizeof(GraphicsPipelineKey::color_buffers) &&
                  offsetof(GraphicsPipelineKey, write_masks) ==
                      offsetof(GraphicsPipelineKey, blend_controls) +
                          sizeof(GraphicsPipelineKey::blend_controls) &&
                  ColourEnd == offsetof(GraphicsPipelineKey, write_masks) +
                                   sizeof(GraphicsPipelineKey::write_masks));
    ZeroKeyBytes<0, ColourBegin>(key);
    ZeroKeyBytes<ColourEnd, sizeof(GraphicsPipelineKey)>(key);
}

void FillColorBuffers(const AmdGpu::Regs& regs, std::array<Shader::PsColorBuffer, 8>& buffers) {
    std::memset(buffers.data(), 0, sizeof(buffers));
    if (regs.color_control.mode == AmdGpu::OperationMode::Disable) {
        return;
    }
    for (u32 live = LiveMask(regs); live != 0; live &= live - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(live));
        const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
        const u32 format = cb.info.format;
        const u32 components = AmdGpu::NumComponents(static_cast<DataFormat>(format));
        // Codes without components have no swizzle; such a buffer is left as unused.
        if (components == 0 || components > 4) {
            continue;
        }
        // Built in a local and stored whole: field stores into the key just cleared would each
        // wait on the clearing store.
        Shader::PsColorBuffer out{};
        out.data_format = KeyDataFormat(format);
        KeyNumberFormat(format, cb.info.number_type, out);
        out.export_format =
            static_cast<AmdGpu::ShaderExportFormat>(regs.color_export_format.GetFormat(i));
        out.swizzle = KeySwizzle(format, cb.info.comp_swap, components);
        const AmdGpu::BlendControl& blend = regs.blend_control[i];
        out.blend_self_scale =
            blend.enable && !cb.info.blend_bypass &&
            (blend.color_func == AmdGpu::BlendFunc::Min ||
             blend.color_func == AmdGpu::BlendFunc::Max) &&
            blend.color_src_factor == AmdGpu::BlendFactor::SrcColor &&
            blend.color_dst_factor == AmdGpu::BlendFactor::DstColor;
        buffers[i] = out;
    }
}

void FillKeyFromRegisters(GraphicsPipelineKey& key, const AmdGpu::Regs& regs,
                          const ColorKeyMemo& memo) {
    const AmdGpu::DepthBuffer& db = regs.depth_buffer;
    const bool has_depth = db.z_read_base != 0 && db.z_info.format != AmdGpu::ZFormat::Invalid;
    const bool has_stencil =
        db.stencil_read_base != 0 && db.stencil_info.format != AmdGpu::StencilFormat::Invalid;
    // The depth and primitive words are composed here and stored whole: field stores into the
    // key just cleared would each wait on the clearing store.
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
    constexpr size_t DepthWord = offsetof(GraphicsPipelineKey, mrt_mask) + 4;
    static_assert(DepthWord + 8 == sizeof(GraphicsPipelineKey));
    std::memcpy(reinterpret_cast<u8*>(&key) + DepthWord, &depth_word, 4);
    std::memcpy(reinterpret_cast<u8*>(&key) + DepthWord + 4, &primitive_word, 4);
    key.patch_control_points =
        regs.stage_enable.hs_en ? regs.ls_hs_config.hs_input_control_points : 0;
    key.logic_op = regs.color_control.rop3;
    const u8 depth_samples = static_cast<u8>((has_depth || has_stencil) ? 1u << db.z_info.num_samples
                                                                        : 1u);
    key.num_samples = depth_samples;
    key.depth_samples = depth_samples;
    key.cb_shader_mask = regs.color_shader_mask;
    key.color_buffers = memo.color_buffers;
}

namespace {

template <typename T>
u32 WordOf(const T& reg) {
    static_assert(sizeof(T) == 4);
    u32 word;
    std::memcpy(&word, &reg, sizeof(word));
    return word;
}

// Everything of the registers that the colour part of the key is converted from, handed to
// `put` word by word.
template <typename Put>
void VisitColorInputs(const AmdGpu::Regs& regs, Put&& put) {
    put(WordOf(regs.color_control));
    put(regs.color_target_mask.raw);
    put(WordOf(regs.color_export_format));
    const u32 targets = regs.color_target_mask.raw;
    u32 nibbles = (targets | targets >> 1 | targets >> 2 | targets >> 3) & 0x11111111u;
    for (; nibbles != 0; nibbles &= nibbles - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(nibbles)) / 4;
        const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
        put(i | (cb.base_address != 0 ? 0x100u : 0u));
        put(WordOf(cb.info));
        put(WordOf(cb.attrib));
        put(WordOf(regs.blend_control[i]));
    }
}

} // namespace

void RefreshColorMemo(ColorKeyMemo& memo, const AmdGpu::Regs& regs) {
    // Compared as they are read, without branches and without storing them: stores here would
    // delay the comparison of the key that follows a refresh.
    u32 n = 0;
    u32 difference = 0;
    VisitColorInputs(regs, [&](u32 word) { difference |= word ^ memo.inputs[n++]; });
    if (difference == 0 && n == memo.num_inputs) {
        return;
    }
    std::array<u32, ColorKeyMemo::MaxInputs> inputs;
    n = 0;
    VisitColorInputs(regs, [&](u32 word) { inputs[n++] = word; });
    memo = ColorKeyMemo{};
    memo.inputs = inputs;
    memo.num_inputs = n;
    FillColorBuffers(regs, memo.color_buffers);
    if (regs.color_control.mode == AmdGpu::OperationMode::Disable) {
        return;
    }
    memo.live = LiveMask(regs);
    for (u32 live = memo.live; live != 0; live &= live - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(live));
        const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
        if (regs.blend_control[i].enable && !cb.info.blend_bypass) {
            memo.blend_controls[i] = regs.blend_control[i];
        }
        const u32 target = regs.color_target_mask.GetMask(i);
        const AmdGpu::CompMapping swizzle = memo.color_buffers[i].swizzle;
        u32 mask = 0;
        for (u32 c = 0; c < 4; ++c) {
            const u32 s = static_cast<u32>(swizzle.array[c]);
            const u32 bit = s >= static_cast<u32>(CompSwizzle::Red) ? s - 4 : c;
            mask |= ((target >> c) & 1) << bit;
        }
        memo.write_masks[i] = mask;
        const u8 samples = static_cast<u8>(1u << cb.attrib.num_fragments_log2);
        memo.uniform_samples =
            memo.uniform_samples && (memo.max_samples == 0 || samples == memo.max_samples);
        memo.max_samples = std::max(memo.max_samples, samples);
        memo.samples[i] = samples;
    }
}

void FillKeyAttachments(GraphicsPipelineKey& key, const ColorKeyMemo& memo,
                        const MixedSamples& mixed) {
    bool any_samples = false;
    bool uniform = true;
    u8 last = 0;
    const u32 attachments = key.num_color_attachments >= 8 ? 0xFFu
                                                            : (1u << key.num_color_attachments) - 1;
    const u32 live = key.num_color_attachments == 0 ? 0 : memo.live & attachments;
    const u32 written = live & key.mrt_mask;
    if (written != 0 && written == memo.live) {
        // The shader writes every live attachment, the common case: the memo's arrays, zero for
        // the attachments that are not live, are the key's as they stand.
        key.blend_controls = memo.blend_controls;
        key.write_masks = memo.write_masks;
        key.color_samples = memo.samples;
        uniform = memo.uniform_samples;
        last = memo.max_samples;
        key.num_samples = std::max(key.num_samples, last);
        any_samples = true;
    } else {
        key.blend_controls = {};
        key.write_masks = {};
        // Live but not written by the shader: nothing of the attachment is in the key.
        for (u32 unwritten = live & ~key.mrt_mask; unwritten != 0; unwritten &= unwritten - 1) {
            const u32 i = static_cast<u32>(std::countr_zero(unwritten));
            std::memset(&key.color_buffers[i], 0, sizeof(key.color_buffers[i]));
        }
        for (u32 rest = written; rest != 0; rest &= rest - 1) {
            const u32 i = static_cast<u32>(std::countr_zero(rest));
            key.blend_controls[i] = memo.blend_controls[i];
            key.write_masks[i] = memo.write_masks[i];
            const u8 samples = memo.samples[i];
            key.color_samples[i] = samples;
            key.num_samples = std::max(key.num_samples, samples);
            uniform = uniform && (!any_samples || samples == last);
            last = samples;
            any_samples = true;
        }
    }
    if (!any_samples) {
        return;
    }
    const bool has_depth_target = key.z_format != AmdGpu::ZFormat::Invalid ||
                                  key.stencil_format != AmdGpu::StencilFormat::Invalid;
    bool accepted;
    if (uniform) {
        accepted = !has_depth_target || last == key.depth_samples || mixed.nv || mixed.amd;
    } else {
        accepted = mixed.amd;
    }
    if (!accepted) {
        key.num_samples = key.depth_samples;
        key.color_samples.fill(key.depth_samples);
    }
}

} // namespace Vulkan
