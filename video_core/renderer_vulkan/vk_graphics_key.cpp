/*
 * Does the slow part of a key refresh: it converts colour registers into the memo and writes the
 * less common key updates. RefreshKeyMemo calls RebuildColorMemo or NoteRegisterInputs when
 * remembered words differ, and both clear `tail_stored` so that RefreshGraphicsKey stores the
 * key's tail again. AdoptKey comes first when the memo meets a new key; ClearStaleEntries and
 * StorePartialColorBlock run after the stage refresh, since they depend on what the stages set.
 */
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
    // Folds each attachment's four mask bits into the lowest one: 0xA0 becomes 0x10, whose bit 4
    // divided by 4 gives attachment 1. VisitColorInputs selects attachments the same way, and the
    // two must agree, or a change to a live attachment would not trigger a rebuild.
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
        // Types 2 and 4 both give Uint and differ only in the conversion, as 3 and 5 do for Sint.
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
    // The table has four entries per swap mode, one per component count: mode 2 with 3 components
    // reads entry 10. `components` must be 1 to 4, which FillColorBuffers checks before calling.
    AmdGpu::CompMapping m = AmdGpu::mrt_swizzles[static_cast<u32>(swap) * 4 + components - 1];
    // Matches the register's own format code, not the sibling that KeyDataFormat returns, so
    // callers must pass it unmapped.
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

} // namespace

void FillColorBuffers(const AmdGpu::Regs& regs, std::array<Shader::PsColorBuffer, 8>& buffers) {
    // This also serves as the result when colour output is disabled. `buffers` is a reference to
    // the array, so sizeof covers all eight entries.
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
        // Vulkan's min and max blend operations ignore the factors, so a min or max that also
        // multiplies each side by itself needs this flag to be told apart.
        out.blend_self_scale =
            blend.enable && !cb.info.blend_bypass &&
            (blend.color_func == AmdGpu::BlendFunc::Min ||
             blend.color_func == AmdGpu::BlendFunc::Max) &&
            blend.color_src_factor == AmdGpu::BlendFactor::SrcColor &&
            blend.color_dst_factor == AmdGpu::BlendFactor::DstColor;
        buffers[i] = out;
    }
}

void RebuildColorMemo(GraphicsKeyMemo& memo, const AmdGpu::Regs& regs) {
    u32 n = 0;
    // Uses the visitor RefreshKeyMemo compares with, so the word order matches. Three targeted
    // attachments give 2 + 3 * 2 = 8 words.
    VisitColorInputs(regs, [&](u64 words) { memo.color_inputs[n++] = words; });
    memo.num_color_inputs = n;
    memo.live = 0;
    // StoreKeyAttachments can copy this block whole, so nothing of an earlier draw may remain in
    // entries that are no longer live.
    memo.block = {};
    memo.samples = {};
    memo.max_samples = 0;
    memo.uniform_samples = true;
    memo.tail_stored = false;
    FillColorBuffers(regs, memo.block.color_buffers);
    if (regs.color_control.mode == AmdGpu::OperationMode::Disable) {
        return;
    }
    memo.live = LiveMask(regs);
    for (u32 live = memo.live; live != 0; live &= live - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(live));
        const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
        // A blend control without effect stays zero, so draws that differ only there share a key.
        if (regs.blend_control[i].enable && !cb.info.blend_bypass) {
            memo.block.blend_controls[i] = regs.blend_control[i];
        }
        const u32 target = regs.color_target_mask.GetMask(i);
        const AmdGpu::CompMapping swizzle = memo.block.color_buffers[i].swizzle;
        u32 mask = 0;
        for (u32 c = 0; c < 4; ++c) {
            const u32 s = static_cast<u32>(swizzle.array[c]);
            // Moves the mask bit to the channel the swizzle selects: with blue in place 0, target
            // bit 0 becomes mask bit 2. Selectors below Red name no channel and keep their own
            // position.
            const u32 bit = s >= static_cast<u32>(CompSwizzle::Red) ? s - 4 : c;
            mask |= ((target >> c) & 1) << bit;
        }
        memo.block.write_masks[i] = mask;
        const u8 samples = static_cast<u8>(1u << cb.attrib.num_fragments_log2);
        // Must run before the maximum is updated: for counts 2 then 4, the 4 has to meet the old 2
        // to be seen as different. A maximum of 0 marks the first live attachment.
        memo.uniform_samples =
            memo.uniform_samples && (memo.max_samples == 0 || samples == memo.max_samples);
        memo.max_samples = std::max(memo.max_samples, samples);
        memo.samples[i] = samples;
    }
}

void NoteRegisterInputs(GraphicsKeyMemo& memo, const AmdGpu::Regs& regs) {
    u32 r = 0;
    VisitRegisterInputs(regs, [&](u64 words) { memo.register_inputs[r++] = words; });
    memo.tail_stored = false;
}

// The stage entries are zeroed because the memo can later clear only entries it recorded itself.
// The converted registers do not depend on the key and are kept.
void AdoptKey(GraphicsKeyMemo& memo, GraphicsPipelineKey& key) {
    std::memset(static_cast<void*>(key.stage_hashes.data()), 0, sizeof(key.stage_hashes));
    key.vertex_buffer_formats.fill(0);
    key.num_color_attachments = 0;
    key.mrt_mask = 0;
    memo.key = &key;
    memo.set_hashes = 0;
    memo.set_formats = 0;
    memo.set_outputs = false;
    memo.tail_stored = false;
}

// Each mask has one bit per index. If the last refresh set stages 0, 1 and 4 and this one 0 and 4,
// `hashes` is 0b10 and only entry 1 is zeroed.
void ClearStaleEntries(GraphicsPipelineKey& key, u32 hashes, u32 formats, bool outputs) {
    for (; hashes != 0; hashes &= hashes - 1) {
        key.stage_hashes[std::countr_zero(hashes)] = 0;
    }
    for (; formats != 0; formats &= formats - 1) {
        key.vertex_buffer_formats[std::countr_zero(formats)] = 0;
    }
    if (outputs) {
        key.num_color_attachments = 0;
        key.mrt_mask = 0;
    }
}

// `num_samples`, `uniform` and `last` are updated in place. The caller starts `num_samples` at the
// depth sample count, so the result is never below it, and with nothing written all three stay as
// passed.
u64 StorePartialColorBlock(GraphicsPipelineKey& key, const GraphicsKeyMemo& memo, u32 live,
                           u32 written, u32& num_samples, bool& uniform, u32& last,
                           bool& stored) {
    KeyColorBlock block{};
    block.color_buffers = memo.block.color_buffers;
    // Blend controls and write masks start at zero and are filled for written attachments only,
    // but the descriptions were copied whole, so those of unwritten attachments are cleared here.
    for (u32 unwritten = live & ~written; unwritten != 0; unwritten &= unwritten - 1) {
        block.color_buffers[std::countr_zero(unwritten)] = {};
    }
    u64 samples = 0;
    bool any = false;
    for (u32 rest = written; rest != 0; rest &= rest - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(rest));
        block.blend_controls[i] = memo.block.blend_controls[i];
        block.write_masks[i] = memo.block.write_masks[i];
        const u32 count = memo.samples[i];
        // Byte i holds attachment i's count: 4 samples on attachments 0 and 2 give 0x040004.
        samples |= u64{count} << (8 * i);
        num_samples = std::max(num_samples, count);
        // `any` keeps the first written attachment from being compared with the caller's initial
        // `last`.
        uniform = uniform && (!any || count == last);
        last = count;
        any = true;
    }
    stored = StoreColorBlock(key, block);
    return samples;
}

} // namespace Vulkan
