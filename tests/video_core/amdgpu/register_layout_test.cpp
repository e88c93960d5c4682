/*
 * Pins where fields sit inside the register records. Each test hands WalkingOne a record type and
 * a table whose rows name a field with its first and last bit, both inclusive. C++ leaves the
 * placement of bit-fields to the implementation, and a field that changes width moves those
 * declared after it in the same word, so the positions are spelled out here. Bits without a row
 * are either unnamed or simply not listed, so a gap in a table says nothing about the record.
 */
#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/walking_one.h"
#include "video_core/amdgpu/registers.h"

namespace AmdGpu {
namespace {

// Bit positions below count from bit 0 of the record's first word: word w, bit b is 32w + b.

TEST(RegisterLayout, ShaderPrograms) {
    // The address covers word 0 and the low 8 bits of word 1, 40 bits in all. Settings start at
    // word 2 (bit 64) and go on in word 3 (bit 96). User data starts at word 4, so element 15 is
    // word 4 + 15 = 19 and begins at bit 19 * 32 = 608.
    WalkingOne<ShaderProgram>({
        FIELD(ShaderProgram, address, 0, 39),
        FIELD(ShaderProgram, settings.num_vgprs, 64, 69),
        FIELD(ShaderProgram, settings.num_sgprs, 70, 73),
        FIELD(ShaderProgram, settings.priority, 74, 75),
        FIELD(ShaderProgram, settings.fp_round_mode32, 76, 77),
        FIELD(ShaderProgram, settings.fp_round_mode64, 78, 79),
        FIELD(ShaderProgram, settings.fp_denorm_mode32, 80, 81),
        FIELD(ShaderProgram, settings.fp_denorm_mode64, 82, 83),
        FIELD(ShaderProgram, settings.vgpr_comp_cnt, 88, 89),
        FIELD(ShaderProgram, settings.scratch_en, 96, 96),
        FIELD(ShaderProgram, settings.num_user_regs, 97, 101),
        FIELD(ShaderProgram, settings.oc_lds_en, 103, 103),
        FIELD(ShaderProgram, user_data[0], 128, 159),
        FIELD(ShaderProgram, user_data[15], 608, 639),
    });
    // Settings start at word 18 (bit 576) here, yet the listed fields shared with ShaderProgram
    // keep their distance from the start: num_sgprs is at 582 - 576 = 6, as at 70 - 64 above, and
    // scratch_en is at 32 in both. Bit 39 differs in meaning: oc_lds_en there, the first bit of
    // tgid_enable here. User data begins at word 64, so element 15 is word 79, bit 2528.
    WalkingOne<ComputeProgram>({
        FIELD(ComputeProgram, dispatch_initiator, 0, 31),
        FIELD(ComputeProgram, dim_z, 96, 127),
        FIELD(ComputeProgram, num_thread_x.full, 224, 239),
        FIELD(ComputeProgram, num_thread_x.partial, 240, 255),
        FIELD(ComputeProgram, num_thread_z.partial, 304, 319),
        FIELD(ComputeProgram, max_wave_id, 352, 363),
        FIELD(ComputeProgram, address, 384, 423),
        FIELD(ComputeProgram, settings.num_vgprs, 576, 581),
        FIELD(ComputeProgram, settings.num_sgprs, 582, 585),
        FIELD(ComputeProgram, settings.fp_round_mode32, 588, 589),
        FIELD(ComputeProgram, settings.fp_denorm_mode64, 594, 595),
        FIELD(ComputeProgram, settings.scratch_en, 608, 608),
        FIELD(ComputeProgram, settings.num_user_regs, 609, 613),
        FIELD(ComputeProgram, settings.tgid_enable, 615, 617),
        FIELD(ComputeProgram, settings.lds_dwords, 623, 631),
        FIELD(ComputeProgram, resource_limits, 672, 703),
        FIELD(ComputeProgram, user_data[0], 2048, 2079),
        FIELD(ComputeProgram, user_data[15], 2528, 2559),
    });
}

TEST(RegisterLayout, RenderTargets) {
    // One row or group per word: pitch is word 1, slice word 2, view word 3, info word 4 and
    // attrib word 5. The info rows cover all 32 bits from 128 to 159 without a gap, so a wrong
    // width there cannot hide in padding. Word 6 (bits 192 to 223) has no row, but it must keep
    // its place, or cmask_base_address would no longer start at word 7, bit 224.
    WalkingOne<ColorBuffer>({
        FIELD(ColorBuffer, base_address, 0, 31),
        FIELD(ColorBuffer, pitch.tile_max, 32, 42),
        FIELD(ColorBuffer, pitch.fmask_tile_max, 52, 62),
        FIELD(ColorBuffer, slice.tile_max, 64, 85),
        FIELD(ColorBuffer, view.slice_start, 96, 106),
        FIELD(ColorBuffer, view.slice_max, 109, 119),
        FIELD(ColorBuffer, info.endian, 128, 129),
        FIELD(ColorBuffer, info.format, 130, 134),
        FIELD(ColorBuffer, info.linear_general, 135, 135),
        FIELD(ColorBuffer, info.number_type, 136, 138),
        FIELD(ColorBuffer, info.comp_swap, 139, 140),
        FIELD(ColorBuffer, info.fast_clear, 141, 141),
        FIELD(ColorBuffer, info.compression, 142, 142),
        FIELD(ColorBuffer, info.blend_clamp, 143, 143),
        FIELD(ColorBuffer, info.blend_bypass, 144, 144),
        FIELD(ColorBuffer, info.simple_float, 145, 145),
        FIELD(ColorBuffer, info.round_mode, 146, 146),
        FIELD(ColorBuffer, info.cmask_is_linear, 147, 147),
        FIELD(ColorBuffer, info.blend_opt_dont_rd_dst, 148, 150),
        FIELD(ColorBuffer, info.blend_opt_discard_pixel, 151, 153),
        FIELD(ColorBuffer, info.fmask_compression_disable_ci, 154, 154),
        FIELD(ColorBuffer, info.fmask_compress_1frag_only, 155, 155),
        FIELD(ColorBuffer, info.dcc_enable, 156, 156),
        FIELD(ColorBuffer, info.cmask_addr_type, 157, 158),
        FIELD(ColorBuffer, info.alt_tile_mode, 159, 159),
        FIELD(ColorBuffer, attrib.tile_mode_index, 160, 164),
        FIELD(ColorBuffer, attrib.fmask_tile_mode_index, 165, 169),
        FIELD(ColorBuffer, attrib.fmask_bank_height, 170, 171),
        FIELD(ColorBuffer, attrib.num_samples_log2, 172, 174),
        FIELD(ColorBuffer, attrib.num_fragments_log2, 175, 176),
        FIELD(ColorBuffer, attrib.force_dst_alpha_1, 177, 177),
        FIELD(ColorBuffer, cmask_base_address, 224, 255),
        FIELD(ColorBuffer, cmask_slice.tile_max, 256, 269),
        FIELD(ColorBuffer, fmask_base_address, 288, 319),
        FIELD(ColorBuffer, fmask_slice.tile_max, 320, 333),
        FIELD(ColorBuffer, clear_word0, 352, 383),
        FIELD(ColorBuffer, clear_word1, 384, 415),
    });
    // The depth and stencil descriptions take a word each, so stencil_info.format is bit 0 of word
    // 1, written as 32. The base addresses are whole words; only the first and last of that run
    // are listed, at word 2 and word 5, which also fixes the room between them. In word 6 pitch
    // and height are 11 bits each and adjoin at bit 203.
    WalkingOne<DepthBuffer>({
        FIELD(DepthBuffer, z_info.format, 0, 1),
        FIELD(DepthBuffer, z_info.num_samples, 2, 3),
        FIELD(DepthBuffer, z_info.tile_split, 13, 15),
        FIELD(DepthBuffer, z_info.tile_mode_index, 20, 22),
        FIELD(DepthBuffer, z_info.decompress_on_n_zplanes, 23, 26),
        FIELD(DepthBuffer, z_info.allow_expclear, 27, 27),
        FIELD(DepthBuffer, z_info.read_size, 28, 28),
        FIELD(DepthBuffer, z_info.tile_surface_enable, 29, 29),
        FIELD(DepthBuffer, z_info.clear_disallowed, 30, 30),
        FIELD(DepthBuffer, z_info.zrange_precision, 31, 31),
        FIELD(DepthBuffer, stencil_info.format, 32, 32),
        FIELD(DepthBuffer, z_read_base, 64, 95),
        FIELD(DepthBuffer, stencil_write_base, 160, 191),
        FIELD(DepthBuffer, depth_size.pitch_tile_max, 192, 202),
        FIELD(DepthBuffer, depth_size.height_tile_max, 203, 213),
        FIELD(DepthBuffer, depth_slice.tile_max, 224, 245),
    });
}

TEST(RegisterLayout, PipelineState) {
    // The alpha fields repeat the colour fields 16 bits higher: source factor 0 to 4 and 16 to 20,
    // function 5 to 7 and 21 to 23, destination factor 8 to 12 and 24 to 28. Bits 13 to 15
    // separate the halves, and three flags fill the top.
    WalkingOne<BlendControl>({
        FIELD(BlendControl, color_src_factor, 0, 4), FIELD(BlendControl, color_func, 5, 7),
        FIELD(BlendControl, color_dst_factor, 8, 12), FIELD(BlendControl, alpha_src_factor, 16, 20),
        FIELD(BlendControl, alpha_func, 21, 23), FIELD(BlendControl, alpha_dst_factor, 24, 28),
        FIELD(BlendControl, separate_alpha_blend, 29, 29), FIELD(BlendControl, enable, 30, 30),
        FIELD(BlendControl, disable_rop3, 31, 31),
    });
    // The front and back stencil functions are not neighbours: one starts at bit 8, the other at
    // bit 20. Both are three bits wide, as is depth_func. The two colour write flags take the last
    // two bits.
    WalkingOne<DepthControl>({
        FIELD(DepthControl, stencil_enable, 0, 0), FIELD(DepthControl, depth_enable, 1, 1),
        FIELD(DepthControl, depth_write_enable, 2, 2), FIELD(DepthControl, depth_bounds_enable, 3, 3),
        FIELD(DepthControl, depth_func, 4, 6), FIELD(DepthControl, backface_enable, 7, 7),
        FIELD(DepthControl, stencil_ref_func, 8, 10), FIELD(DepthControl, stencil_bf_func, 20, 22),
        FIELD(DepthControl, enable_color_writes_on_depth_fail, 30, 30),
        FIELD(DepthControl, disable_color_writes_on_depth_pass, 31, 31),
    });
    // Despite its name enable_polygon_mode is two bits wide, so the front mode starts at bit 5.
    // Bits 14, 15, 17 and 18 have no row, and losing one of them would shift the flags from bit 16
    // up.
    WalkingOne<PolygonControl>({
        FIELD(PolygonControl, cull_front, 0, 0), FIELD(PolygonControl, cull_back, 1, 1),
        FIELD(PolygonControl, front_face, 2, 2), FIELD(PolygonControl, enable_polygon_mode, 3, 4),
        FIELD(PolygonControl, polygon_mode_front, 5, 7), FIELD(PolygonControl, polygon_mode_back, 8, 10),
        FIELD(PolygonControl, enable_polygon_offset_front, 11, 11),
        FIELD(PolygonControl, enable_polygon_offset_back, 12, 12),
        FIELD(PolygonControl, enable_polygon_offset_para, 13, 13),
        FIELD(PolygonControl, enable_window_offset, 16, 16),
        FIELD(PolygonControl, provoking_vtx_last, 19, 19), FIELD(PolygonControl, persp_corr_dis, 20, 20),
        FIELD(PolygonControl, multi_prim_ib_ena, 21, 21),
    });
    // user_clip_plane_enable is a six-bit field, not a single flag. The flags after it are
    // scattered, with unlisted bits between most of them, so their order alone does not give their
    // positions.
    WalkingOne<ClipperControl>({
        FIELD(ClipperControl, user_clip_plane_enable, 0, 5), FIELD(ClipperControl, clip_disable, 16, 16),
        FIELD(ClipperControl, clip_space, 19, 19), FIELD(ClipperControl, vtx_kill_or, 21, 21),
        FIELD(ClipperControl, dx_rasterization_kill, 22, 22),
        FIELD(ClipperControl, dx_linear_attr_clip_enable, 24, 24),
        FIELD(ClipperControl, zclip_near_disable, 26, 26), FIELD(ClipperControl, zclip_far_disable, 27, 27),
    });
    // Two words, one per corner. Each coordinate has 15 bits, up to 32767, with y starting 16 bits
    // above x: bottom_right_y is word 1, bit 16, so 32 + 16 = 48. Only the first word lists a flag
    // in its top bit.
    WalkingOne<ViewportScissor>({
        FIELD(ViewportScissor, top_left_x, 0, 14), FIELD(ViewportScissor, top_left_y, 16, 30),
        FIELD(ViewportScissor, window_offset_disable, 31, 31),
        FIELD(ViewportScissor, bottom_right_x, 32, 46), FIELD(ViewportScissor, bottom_right_y, 48, 62),
    });
    // Bit 3 is the only hole between 0 and 14. The two fields wider than one bit are z_order and
    // conservative_z_export.
    WalkingOne<DepthShaderControl>({
        FIELD(DepthShaderControl, z_export_enable, 0, 0),
        FIELD(DepthShaderControl, stencil_test_val_export_enable, 1, 1),
        FIELD(DepthShaderControl, stencil_op_val_export_enable, 2, 2),
        FIELD(DepthShaderControl, z_order, 4, 5), FIELD(DepthShaderControl, kill_enable, 6, 6),
        FIELD(DepthShaderControl, coverage_to_mask_enable, 7, 7),
        FIELD(DepthShaderControl, mask_export_enable, 8, 8),
        FIELD(DepthShaderControl, exec_on_hier_fail, 9, 9), FIELD(DepthShaderControl, exec_on_noop, 10, 10),
        FIELD(DepthShaderControl, alpha_to_mask_disable, 11, 11),
        FIELD(DepthShaderControl, depth_before_shader, 12, 12),
        FIELD(DepthShaderControl, conservative_z_export, 13, 14),
    });
    // A selection of fields spread over the word; the last one pins the top bit, so the widths of
    // everything below it must add up to 31.
    WalkingOne<DepthRenderOverride>({
        FIELD(DepthRenderOverride, force_hiz_enable, 0, 1),
        FIELD(DepthRenderOverride, force_his_enable1, 4, 5),
        FIELD(DepthRenderOverride, force_full_z_range, 13, 14),
        FIELD(DepthRenderOverride, force_z_limit_summ, 19, 20),
        FIELD(DepthRenderOverride, max_tiles_in_dtt, 21, 25),
        FIELD(DepthRenderOverride, preserve_compression, 31, 31),
    });
    // Bits 3, 6 to 10 and 12 have no row. From bit 13 to bit 22 the fields adjoin, and a wrong
    // width in one of them would show in those that follow.
    WalkingOne<GsMode>({
        FIELD(GsMode, mode, 0, 2), FIELD(GsMode, cut_mode, 4, 5), FIELD(GsMode, gs_c_pack_en, 11, 11),
        FIELD(GsMode, es_passthru, 13, 13), FIELD(GsMode, compute_mode, 14, 14),
        FIELD(GsMode, fast_compute_mode, 15, 15), FIELD(GsMode, element_info_en, 16, 16),
        FIELD(GsMode, partial_thd_at_eoi, 17, 17), FIELD(GsMode, suppress_cuts, 18, 18),
        FIELD(GsMode, es_write_optimize, 19, 19), FIELD(GsMode, gs_write_optimize, 20, 20),
        FIELD(GsMode, onchip, 21, 22),
    });
    // The clip and cull enables are eight bits each and fill the low half, so clip distance i is
    // bit i and cull distance i is bit 8 + i.
    WalkingOne<VsOutputControl>({
        FIELD(VsOutputControl, clip_distance_enable, 0, 7),
        FIELD(VsOutputControl, cull_distance_enable, 8, 15),
        FIELD(VsOutputControl, use_vtx_point_size, 16, 16),
        FIELD(VsOutputControl, use_vtx_viewport_idx, 19, 19),
        FIELD(VsOutputControl, use_vtx_gs_cut_flag, 25, 25),
    });
    // max_sample_dst runs from bit 13 to bit 16 and so crosses the middle of the word, which rules
    // out describing the register as two 16-bit halves.
    WalkingOne<AaConfig>({
        FIELD(AaConfig, msaa_num_samples, 0, 2), FIELD(AaConfig, aa_mask_centroid_dtmn, 4, 4),
        FIELD(AaConfig, max_sample_dst, 13, 16), FIELD(AaConfig, msaa_exposed_samples, 20, 22),
        FIELD(AaConfig, detail_to_exposed_mode, 24, 25),
    });
    // Four six-bit types stand side by side, number i at bit 6 * i, so outprim_type3 starts at 18.
    // The reserved bits have a row of their own, as they hold unique_type_per_stream at bit 27.
    WalkingOne<GsOutPrimitiveType>({
        FIELD(GsOutPrimitiveType, outprim_type, 0, 5), FIELD(GsOutPrimitiveType, outprim_type1, 6, 11),
        FIELD(GsOutPrimitiveType, outprim_type2, 12, 17), FIELD(GsOutPrimitiveType, outprim_type3, 18, 23),
        FIELD(GsOutPrimitiveType, reserved, 24, 26),
        FIELD(GsOutPrimitiveType, unique_type_per_stream, 27, 27),
    });
    // Widths alternate between two bits and one: ls, es and vs take two, hs and gs one. Treating a
    // two-bit stage as a flag would move the stages after it.
    WalkingOne<ShaderStageEnable>({
        FIELD(ShaderStageEnable, ls_en, 0, 1), FIELD(ShaderStageEnable, hs_en, 2, 2),
        FIELD(ShaderStageEnable, es_en, 3, 4), FIELD(ShaderStageEnable, gs_en, 5, 5),
        FIELD(ShaderStageEnable, vs_en, 6, 7), FIELD(ShaderStageEnable, dynamic_hs, 8, 8),
    });
    // Three fields of 2, 3 and 3 bits fill the lowest byte without a gap.
    WalkingOne<TessellationConfig>({
        FIELD(TessellationConfig, type, 0, 1), FIELD(TessellationConfig, partitioning, 2, 4),
        FIELD(TessellationConfig, topology, 5, 7),
    });
}

} // namespace
} // namespace AmdGpu
