// The reference shares no conversion code with the refresh it checks: it writes the key's bytes
// at offsets of its own and converts the colour registers with tables of its own. It reuses two
// lookups that are tables of their own with their own tests:
// - AmdGpu::NumComponents, the component count of a data format, which picks the column of the
//   swizzle table;
// - LiverpoolToVK::IsKnownColorFormat, whether the host has a format for a colour buffer's
//   format pair. A colour buffer without one is never bound, so the key treats its attachment as
//   not live, and a pipeline is never made for an attachment that the draw cannot have.

#include <algorithm>
#include <utility>

#include "video_core/renderer_vulkan/graphics_key_reference.h"

#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace Vulkan::KeyReference {

namespace {

void Put(KeyBytes& key, size_t offset, u64 value, size_t width) {
    for (size_t b = 0; b < width; ++b) {
        key[offset + b] = static_cast<u8>(value >> (8 * b));
    }
}

// Byte offsets of the key's fields.
constexpr size_t StageHashesAt = 0;
constexpr size_t VertexFormatsAt = 48;
constexpr size_t PatchControlPointsAt = 176;
constexpr size_t NumColorAttachmentsAt = 180;
constexpr size_t ColorBuffersAt = 184;
constexpr size_t BlendControlsAt = 248;
constexpr size_t WriteMasksAt = 280;
constexpr size_t ShaderMaskAt = 312;
constexpr size_t LogicOpAt = 316;
constexpr size_t NumSamplesAt = 320;
constexpr size_t DepthSamplesAt = 321;
constexpr size_t ColorSamplesAt = 322;
constexpr size_t MrtMaskAt = 332;
constexpr size_t DepthWordAt = 336;
constexpr size_t PrimitiveWordAt = 340;

constexpr u8 Z = 0; // the constant Zero
constexpr u8 R = 4, G = 5, B = 6, A = 7;

// [comp_swap][components - 1] = r, g, b, a
constexpr u8 StandardSwizzles[4][4][4] = {
    {{R, Z, Z, Z}, {R, G, Z, Z}, {R, G, B, Z}, {R, G, B, A}},
    {{G, Z, Z, Z}, {R, A, Z, Z}, {R, G, A, Z}, {B, G, R, A}},
    {{B, Z, Z, Z}, {G, R, Z, Z}, {B, G, R, Z}, {A, B, G, R}},
    {{A, Z, Z, Z}, {A, R, Z, Z}, {A, G, R, Z}, {A, R, G, B}},
};

u32 TargetMask(const AmdGpu::Regs& regs, u32 i) {
    return (regs.color_target_mask.raw >> (4 * i)) & 0xF;
}

bool IsLive(const AmdGpu::Regs& regs, u32 i) {
    const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
    return cb.base_address != 0 && cb.info.format != 0 && TargetMask(regs, i) != 0 &&
           LiverpoolToVK::IsKnownColorFormat(cb);
}

bool ColorDisabled(const AmdGpu::Regs& regs) {
    return regs.color_control.mode == AmdGpu::OperationMode::Disable;
}

bool BlendKept(const AmdGpu::Regs& regs, u32 i) {
    return regs.blend_control[i].enable && !regs.color_buffers[i].info.blend_bypass;
}

std::array<u8, 8> ReferenceColorBuffer(const AmdGpu::Regs& regs, u32 i) {
    using NF = AmdGpu::NumberFormat;
    using NC = AmdGpu::NumberConversion;
    std::array<u8, 8> out{};
    const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
    const u32 format = cb.info.format;
    const u32 components = AmdGpu::NumComponents(static_cast<AmdGpu::DataFormat>(format));
    if (components == 0) {
        return out; // no swizzle for such a code: described like an unused attachment
    }
    u32 data_format = format;
    if (format == 7) {
        data_format = 6;
    } else if (format == 8) {
        data_format = 9;
    } else if (format == 18) {
        data_format = 17;
    }
    const bool wide32 = format == 4 || format == 11 || format == 13 || format == 14;
    NF num_format{};
    NC num_conversion = NC::None;
    switch (cb.info.number_type) {
    case 0:
        num_format = wide32 ? NF::Uint : NF::Unorm;
        num_conversion = wide32 ? NC::Uint32ToUnorm : NC::None;
        break;
    case 1:
        num_format = NF::Snorm;
        break;
    case 2:
        num_format = NF::Uint;
        num_conversion = NC::UintToUscaled;
        break;
    case 3:
        num_format = NF::Sint;
        num_conversion = NC::SintToSscaled;
        break;
    case 4:
        num_format = NF::Uint;
        break;
    case 5:
        num_format = NF::Sint;
        break;
    case 6:
        num_format = static_cast<NF>(9); // Srgb
        break;
    case 7:
        num_format = format == 1 ? NF::Uint : NF::Float;
        break;
    }
    const u32 export_format = (regs.color_export_format.raw >> (4 * i)) & 0xF;
    const AmdGpu::BlendControl& blend = regs.blend_control[i];
    const bool self_scale =
        BlendKept(regs, i) &&
        (blend.color_func == AmdGpu::BlendFunc::Min || blend.color_func == AmdGpu::BlendFunc::Max) &&
        blend.color_src_factor == AmdGpu::BlendFactor::SrcColor &&
        blend.color_dst_factor == AmdGpu::BlendFactor::DstColor;
    const u32 word = data_format | static_cast<u32>(num_format) << 6 |
                     static_cast<u32>(num_conversion) << 10 | export_format << 13 |
                     u32{self_scale} << 17;
    out[0] = static_cast<u8>(word);
    out[1] = static_cast<u8>(word >> 8);
    out[2] = static_cast<u8>(word >> 16);

    const u8* standard = StandardSwizzles[static_cast<u32>(cb.info.comp_swap)][components - 1];
    u8 r = standard[0], g = standard[1], b = standard[2], a = standard[3];
    switch (format) {
    case 1:
    case 2:
    case 4:
        for (u8* s : {&r, &g, &b, &a}) {
            *s = *s == A ? R : *s;
        }
        break;
    case 7:
    case 16:
    case 17:
        std::swap(r, b);
        break;
    case 8: {
        const u8 r0 = r, g0 = g, b0 = b, a0 = a;
        r = a0, g = b0, b = g0, a = r0;
        break;
    }
    case 19: {
        const u8 r0 = r, g0 = g, b0 = b, a0 = a;
        r = g0, g = b0, b = a0, a = r0;
        break;
    }
    default:
        break;
    }
    out[3] = r;
    out[4] = g;
    out[5] = b;
    out[6] = a;
    return out;
}

} // namespace

ColorBytes FillColorBuffers(const AmdGpu::Regs& regs) {
    ColorBytes buffers{};
    if (ColorDisabled(regs)) {
        return buffers;
    }
    for (u32 i = 0; i < 8; ++i) {
        if (IsLive(regs, i)) {
            buffers[i] = ReferenceColorBuffer(regs, i);
        }
    }
    return buffers;
}

bool Refresh(KeyBytes& key, const AmdGpu::Regs& regs, const MixedSamples& mixed,
             const StageOutputs& stages, bool stages_fail, ReferenceStats& stats) {
    // Every byte starts at zero; each step below sets only its own fields.
    key.fill(0);
    // Depth-stencil target.
    const AmdGpu::DepthBuffer& db = regs.depth_buffer;
    const u32 z_format = static_cast<u32>(db.z_info.format);
    const bool depth = db.z_read_base != 0 && z_format != 0;
    const bool stencil = db.stencil_read_base != 0 && static_cast<u32>(db.stencil_info.format) != 0;
    const bool depth_target = depth || stencil;
    u32 depth_word = 0;
    if (depth) {
        depth_word |= z_format & 3;
    }
    if (stencil) {
        depth_word |= 1u << 2;
    }
    if (!regs.depth_render_override.disable_viewport_clamp) {
        depth_word |= 1u << 3;
    }
    Put(key, DepthWordAt, depth_word, 4);
    // Primitive word.
    const AmdGpu::ClipperControl& clipper = regs.clipper_control;
    const AmdGpu::PolygonControl& polygon = regs.polygon_control;
    const u32 near_disable = clipper.zclip_near_disable;
    const u32 far_disable = clipper.zclip_far_disable;
    const u32 depth_clip = near_disable == far_disable ? (near_disable == 0 ? 1 : 0) : 0;
    const u32 polygon_mode = polygon.enable_polygon_mode != 0
                                 ? static_cast<u32>(polygon.polygon_mode_front) & 3
                                 : 2;
    const u32 primitive_word = (static_cast<u32>(regs.primitive_type) & 0x1F) |
                               polygon_mode << 5 | static_cast<u32>(clipper.clip_space) << 7 |
                               static_cast<u32>(polygon.provoking_vtx_last) << 8 |
                               depth_clip << 9;
    Put(key, PrimitiveWordAt, primitive_word, 4);
    // Control points, only with a hull stage.
    Put(key, PatchControlPointsAt,
        regs.stage_enable.hs_en ? regs.ls_hs_config.hs_input_control_points : 0, 4);
    // Logic op.
    Put(key, LogicOpAt, static_cast<u32>(regs.color_control.rop3), 4);
    // Sample counts before the colour attachments raise them.
    const u32 depth_samples = depth_target ? 1u << db.z_info.num_samples : 1;
    u32 num_samples = depth_samples;
    Put(key, NumSamplesAt, num_samples, 1);
    Put(key, DepthSamplesAt, depth_samples, 1);
    // Colour shader mask.
    Put(key, ShaderMaskAt, regs.color_shader_mask.raw, 4);
    // Colour-buffer descriptions.
    const ColorBytes buffers = FillColorBuffers(regs);
    for (u32 i = 0; i < 8; ++i) {
        std::memcpy(&key[ColorBuffersAt + 8 * i], buffers[i].data(), 8);
    }
    // What the stage refresh sets.
    for (u32 s = 0; s < 6; ++s) {
        Put(key, StageHashesAt + 8 * s, stages.hashes[s], 8);
    }
    for (u32 k = 0; k < stages.num_formats; ++k) {
        Put(key, VertexFormatsAt + 4 * k, stages.formats[k], 4);
    }
    const u32 mrt_mask = stages.has_outputs ? stages.mrt_mask : 0;
    const u32 attachments = stages.has_outputs ? stages.num_color_attachments : 0;
    Put(key, MrtMaskAt, mrt_mask, 4);
    Put(key, NumColorAttachmentsAt, attachments, 4);
    if (stages_fail) {
        return false;
    }
    // Blending, write masks and sample counts of the attachments the shader writes.
    if (attachments == 0 || ColorDisabled(regs)) {
        stats.disabled_colour += ColorDisabled(regs) ? 1 : 0;
        return true;
    }
    u32 counted = 0;
    bool uniform = true;
    u32 last = 0;
    for (u32 i = 0; i < attachments; ++i) {
        if (!IsLive(regs, i)) {
            continue;
        }
        ++stats.live_attachments;
        if ((mrt_mask >> i & 1) == 0) {
            std::memset(&key[ColorBuffersAt + 8 * i], 0, 8);
            ++stats.unwritten_attachments;
            continue;
        }
        if (BlendKept(regs, i)) {
            Put(key, BlendControlsAt + 4 * i, RawWord(regs.blend_control[i]), 4);
            ++stats.kept_blends;
        }
        const u32 t = TargetMask(regs, i);
        u32 write_mask = 0;
        for (u32 c = 0; c < 4; ++c) {
            if ((t >> c & 1) == 0) {
                continue;
            }
            const u8 s = key[ColorBuffersAt + 8 * i + 3 + c];
            write_mask |= (s >= R && s <= A) ? 1u << (s - R) : 1u << c;
        }
        Put(key, WriteMasksAt + 4 * i, write_mask, 4);
        const u32 count = 1u << regs.color_buffers[i].attrib.num_fragments_log2;
        Put(key, ColorSamplesAt + i, count, 1);
        num_samples = std::max(num_samples, count);
        Put(key, NumSamplesAt, num_samples, 1);
        uniform = uniform && (counted == 0 || count == last);
        last = count;
        ++counted;
    }
    // Sample counts the device cannot mix fall back to the depth target's.
    if (counted == 0) {
        return true;
    }
    bool accepted;
    if (uniform) {
        accepted = !depth_target || last == depth_samples || mixed.nv || mixed.amd;
    } else {
        accepted = mixed.amd;
    }
    if (!accepted) {
        Put(key, NumSamplesAt, depth_samples, 1);
        for (u32 i = 0; i < 8; ++i) {
            Put(key, ColorSamplesAt + i, depth_samples, 1);
        }
        ++stats.refused_sample_mixes;
    } else if (!uniform || (depth_target && last != depth_samples)) {
        ++stats.accepted_sample_mixes;
    }
    return true;
}

} // namespace Vulkan::KeyReference
