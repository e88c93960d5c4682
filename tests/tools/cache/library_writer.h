/*
 * Turns in-memory pipeline keys, shader profiles and stage specializations into stored byte
 * records, and writes them out as a folder of loose files with a JSON manifest. Fixed layouts are
 * built in zero-filled images at absolute offsets, so padding and fields that do not apply stay
 * zero, while stage metadata of varying length is appended to a growing record. A caller builds
 * the records, names them with the name helpers, collects them in a map and hands that map, with
 * the profile image, to the folder writer. The key image serves twice: it is embedded in the
 * graphics key record and hashed for that record's file name. Values are copied in host byte
 * order, and offsets and entry counts are not checked against the image size.
 */
#pragma once

// A small writer of pipeline libraries for tests, made from the stored record layouts alone:
// every field is taken from the in-memory objects by name and put at the byte offset the format
// gives, with the format's own growth rule for the fetch-shader block. It shares no code with
// the product's record writers, so a field both sides shifted alike still shows.
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "common/path_util.h"
#include "common/sha256.h"
#include "shader_recompiler/profile.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_specialization.h"

namespace KelTest::Library {

// A record under construction: a write of n bytes at the cursor first grows the container by n
// zero bytes when the cursor plus n reaches its length.
class Record {
public:
    void Bytes(const void* data, size_t size) {
        // The comparison includes equality, so a write that would exactly fill the container still
        // grows it. After Grow(10) on an empty record, two 4-byte writes use 8 bytes without
        // growth; a third would reach 12, so the length becomes 14 and 2 zero bytes stay beyond
        // the cursor. Without a prior Grow the length simply follows the cursor.
        if (cursor + size >= bytes.size()) {
            bytes.resize(bytes.size() + size);
        }
        // An empty vector may hand in a null pointer, which memcpy must not receive even for zero
        // bytes.
        if (size != 0) {
            std::memcpy(bytes.data() + cursor, data, size);
        }
        cursor += size;
    }
    // The argument's type decides how many bytes are stored, and nothing is aligned or padded
    // between calls. Constants therefore need an explicit type: u32{7} takes 4 bytes where u64{0}
    // takes 8.
    template <typename T>
    void Put(T value) {
        Bytes(&value, sizeof(T));
    }
    // Adds zero bytes at the end without moving the cursor, so later writes fill them before the
    // container grows again.
    void Grow(size_t size) {
        bytes.resize(bytes.size() + size);
    }

    std::vector<u8> bytes;
    // Next write position; it falls short of the container's length once Grow has been used.
    size_t cursor = 0;
};

// A fixed-size image filled field by field.
template <size_t N>
struct Image {
    // Overwrites sizeof(T) bytes, so the argument's type must have the width of the stored field,
    // and offset plus that width must not pass N.
    template <typename T>
    void At(size_t offset, T value) {
        // Keeps out enums, floats and structs, so a caller has to choose an enum's stored width by
        // a cast or through U.
        static_assert(std::is_integral_v<T>);
        std::memcpy(bytes.data() + offset, &value, sizeof(T));
    }
    // `bits` bits from bit `shift` of the 32-bit word at `offset`.
    void Bits(size_t offset, u32 shift, u32 bits, u32 value) {
        u32 word = 0;
        std::memcpy(&word, bytes.data() + offset, 4);
        // The value is cut to its width and ORed in, so neighbouring fields survive, but writing
        // the same field twice would mix both values. A width of 4 at shift 6 gives mask 0xF and
        // fills bits 6 to 9. The width must stay below 32 for the shift to be defined.
        word |= (value & ((1u << bits) - 1)) << shift;
        std::memcpy(bytes.data() + offset, &word, 4);
    }

    // The zero initializer matters: Bits ORs into these bytes, and gaps between fields reach the
    // files and the key hash as they are.
    std::array<u8, N> bytes{};
};

// Widens or narrows an enum to 32 bits whatever its underlying type, so that At stores exactly 4
// bytes for it.
template <typename E>
u32 U(E value) {
    return static_cast<u32>(value);
}

// Six 32-bit words fill bytes 0 to 23 and forty one-byte flags fill bytes 24 to 63, which uses up
// the image exactly.
inline std::array<u8, 64> ProfileImage(const Shader::Profile& p) {
    Image<64> image;
    const u32 words[] = {p.max_viewport_width, p.max_viewport_height, p.max_shared_memory_size,
                         p.supported_spirv,    p.subgroup_size,       p.sparse_page_shift};
    for (size_t i = 0; i < std::size(words); ++i) {
        image.At(4 * i, words[i]);
    }
    // Position is the format here: entry i lands at byte 24 + i, so reordering the list or
    // inserting into it moves every later flag.
    const bool flags[] = {
        p.support_int8,
        p.support_int16,
        p.support_int64,
        p.support_float16,
        p.support_float64,
        p.supports_denorm_behavior_independence,
        p.supports_rounding_mode_independence,
        p.support_fp16_denorm_preserve,
        p.support_fp16_denorm_flush,
        p.support_fp16_round_to_zero,
        p.support_fp32_denorm_preserve,
        p.support_fp32_denorm_flush,
        p.support_fp32_round_to_zero,
        p.support_fp64_denorm_preserve,
        p.support_fp64_denorm_flush,
        p.support_fp64_round_to_zero,
        p.support_fp16_signed_zero_inf_nan_preserve,
        p.support_fp32_signed_zero_inf_nan_preserve,
        p.support_fp64_signed_zero_inf_nan_preserve,
        p.supports_image_load_store_lod,
        p.supports_native_cube_calc,
        p.supports_trinary_minmax,
        p.supports_buffer_fp32_atomic_min_max,
        p.supports_image_fp32_atomic_min_max,
        p.supports_buffer_int64_atomics,
        p.supports_shared_int64_atomics,
        p.supports_workgroup_explicit_memory_layout,
        p.supports_amd_shader_explicit_vertex_parameter,
        p.supports_fragment_shader_barycentric,
        p.supports_shader_subgroup_clock,
        p.has_broken_spirv_clamp,
        p.lower_left_origin_mode,
        p.needs_manual_interpolation,
        p.needs_lds_barriers,
        p.lds_barriers_multi_wave,
        p.wave_memory_barriers,
        p.needs_buffer_offsets,
        p.needs_unorm_fixup,
        p.needs_clip_distance_emulation,
        p.supports_shader_stencil_export,
    };
    // A forty-first flag would be written at byte 64, past the end of the image.
    static_assert(std::size(flags) == 40);
    for (size_t i = 0; i < std::size(flags); ++i) {
        image.At(24 + i, u8{flags[i]});
    }
    return image.bytes;
}

// A colour-buffer description at `at`: formats in bytes 0-2, the swizzle in bytes 3-6.
template <size_t N>
void PutColorBuffer(Image<N>& image, size_t at, const Shader::PsColorBuffer& cb) {
    // The packed fields end at bit 17, so the 32-bit word they go through never puts anything into
    // its top byte, which holds the first swizzle component.
    image.Bits(at, 0, 6, U(cb.data_format));
    image.Bits(at, 6, 4, U(cb.num_format));
    image.Bits(at, 10, 3, U(cb.num_conversion));
    image.Bits(at, 13, 4, U(cb.export_format));
    image.Bits(at, 17, 1, cb.blend_self_scale);
    for (size_t c = 0; c < 4; ++c) {
        image.At(at + 3 + c, static_cast<u8>(cb.swizzle.array[c]));
    }
}

// The regions follow one another: hashes to byte 47, vertex formats to 175, two counts to 183,
// colour buffers to 247, blend controls to 279, write masks to 311. The bytes no field covers,
// such as 330 and 331, stay zero and still count in the hash that names the key.
inline std::array<u8, 344> KeyImage(const Vulkan::GraphicsPipelineKey& key) {
    Image<344> image;
    for (size_t i = 0; i < 6; ++i) {
        image.At(8 * i, key.stage_hashes[i]);
    }
    for (size_t i = 0; i < 32; ++i) {
        image.At(48 + 4 * i, key.vertex_buffer_formats[i]);
    }
    image.At(176, key.patch_control_points);
    image.At(180, key.num_color_attachments);
    for (size_t i = 0; i < 8; ++i) {
        PutColorBuffer(image, 184 + 8 * i, key.color_buffers[i]);
        const AmdGpu::BlendControl& b = key.blend_controls[i];
        // One 32-bit blend word for each target, so target 2 is at 256. Bits 13 to 15 are not
        // written and remain zero.
        const size_t at = 248 + 4 * i;
        image.Bits(at, 0, 5, U(b.color_src_factor));
        image.Bits(at, 5, 3, U(b.color_func));
        image.Bits(at, 8, 5, U(b.color_dst_factor));
        image.Bits(at, 16, 5, U(b.alpha_src_factor));
        image.Bits(at, 21, 3, U(b.alpha_func));
        image.Bits(at, 24, 5, U(b.alpha_dst_factor));
        image.Bits(at, 29, 1, b.separate_alpha_blend);
        image.Bits(at, 30, 1, b.enable);
        image.Bits(at, 31, 1, b.disable_rop3);
        image.At(280 + 4 * i, key.write_masks[i]);
        image.At(322 + i, key.color_samples[i]);
    }
    image.At(312, key.cb_shader_mask.raw);
    image.At(316, U(key.logic_op));
    image.At(320, key.num_samples);
    image.At(321, key.depth_samples);
    image.At(332, key.mrt_mask);
    // The words at 336 and 340 are bit fields, so each flag shares its word with others and only
    // its shift tells it apart.
    image.Bits(336, 0, 2, U(key.z_format));
    image.Bits(336, 2, 1, U(key.stencil_format));
    image.Bits(336, 3, 1, key.depth_clamp_enable);
    image.Bits(340, 0, 5, U(key.prim_type));
    image.Bits(340, 5, 2, U(key.polygon_mode));
    image.Bits(340, 7, 1, U(key.clip_space));
    image.Bits(340, 8, 1, U(key.provoking_vtx_last));
    image.Bits(340, 9, 1, key.depth_clip_enable);
    return image.bytes;
}

// Vertex inputs and sample count of a graphics key record.
struct VertexInput {
    struct Attribute {
        u32 location, binding, format, offset;
    };
    struct Binding {
        u32 binding, stride, input_rate;
    };
    struct Divisor {
        u32 binding, divisor;
    };
    // Each list may hold at most 32 entries, the room the key record reserves for it.
    std::vector<Attribute> attributes;
    std::vector<Binding> bindings;
    std::vector<Divisor> divisors;
    u32 rasterization_samples = 1;
};

// Each list has 32 fixed slots followed by a 64-bit count, so the record is 1592 bytes long
// however few entries are used. The unused slots stay zero.
inline std::vector<u8> GraphicsKeyRecord(const Vulkan::GraphicsPipelineKey& key,
                                         const VertexInput& input) {
    Image<1592> image;
    image.At(0, u32{3});
    image.At(4, u32{0});
    const std::array<u8, 344> key_image = KeyImage(key);
    // The key image takes bytes 8 to 351, directly before the first attribute slot at 352.
    std::memcpy(image.bytes.data() + 8, key_image.data(), key_image.size());
    for (size_t i = 0; i < input.attributes.size(); ++i) {
        const auto& a = input.attributes[i];
        // Attribute 1 starts at 368. An entry with index 32 would start at 864, which is where the
        // count belongs.
        image.At(352 + 16 * i, a.location);
        image.At(352 + 16 * i + 4, a.binding);
        image.At(352 + 16 * i + 8, a.format);
        image.At(352 + 16 * i + 12, a.offset);
    }
    image.At(352 + 512, u64{input.attributes.size()});
    for (size_t i = 0; i < input.bindings.size(); ++i) {
        const auto& b = input.bindings[i];
        image.At(872 + 12 * i, b.binding);
        image.At(872 + 12 * i + 4, b.stride);
        image.At(872 + 12 * i + 8, b.input_rate);
    }
    image.At(872 + 384, u64{input.bindings.size()});
    for (size_t i = 0; i < input.divisors.size(); ++i) {
        image.At(1264 + 8 * i, input.divisors[i].binding);
        image.At(1264 + 8 * i + 4, input.divisors[i].divisor);
    }
    image.At(1264 + 256, u64{input.divisors.size()});
    image.At(1528, u32{24});
    // The sample count is at byte 1548; everything after it to the end of the record stays zero.
    image.At(1528 + 20, input.rasterization_samples);
    // No tessellation shaders: two empty word lists end the record.
    return {image.bytes.begin(), image.bytes.end()};
}

// The software stage and the hardware stage are tested separately, since each selects its own
// region: bytes 36 to 48 for the former, 64 onwards for the latter. Regions of stages that do not
// match are left zero, so their in-memory members are not read.
inline std::array<u8, 280> RuntimeInfoImage(const Shader::RuntimeInfo& r) {
    using Shader::HwStage;
    using Shader::SwStage;
    Image<280> image;
    image.At(0, U(r.sw_stage));
    image.At(4, U(r.hw_stage));
    image.At(8, U(r.props.fp_denorm_mode32));
    image.At(12, U(r.props.fp_denorm_mode16_64));
    image.At(16, U(r.props.fp_round_mode32));
    image.At(20, U(r.props.fp_round_mode16_64));
    image.At(24, r.props.num_user_data);
    image.At(28, r.props.num_input_vgprs);
    image.At(32, r.props.num_allocated_vgprs);
    if (r.sw_stage == SwStage::Vertex) {
        image.At(36, r.sw.vs.step_rate_0);
        image.At(40, r.sw.vs.step_rate_1);
        image.At(44, r.sw.vs.vertex_sgpr_offset);
        image.At(46, r.sw.vs.instance_sgpr_offset);
        image.At(48, u8{r.sw.vs.tess_emulated_primitive});
    }
    // Three maps of four components take one byte each: map 1, component 2 goes to 68 + 4 + 2 =
    // 74, and the last one to 79, just before the flags at 80.
    const auto outputs = [&](const std::array<Shader::OutputMap, 3>& maps) {
        for (size_t g = 0; g < 3; ++g) {
            for (size_t s = 0; s < 4; ++s) {
                image.At(68 + 4 * g + s, static_cast<u8>(maps[g][s]));
            }
        }
    };
    if (r.hw_stage == HwStage::Vertex) {
        image.At(64, r.hw.vs.num_outputs);
        outputs(r.hw.vs.outputs);
        image.At(80, u8{r.hw.vs.emulate_depth_negative_one_to_one});
        image.At(81, u8{r.hw.vs.clip_disable});
        image.At(84, r.hw.vs.user_clip_plane_mask);
    } else if (r.hw_stage == HwStage::Fragment) {
        const Shader::HwFragmentRuntimeInfo& fs = r.hw.fs;
        image.At(64, fs.en_flags.raw);
        image.At(68, fs.addr_flags.raw);
        image.At(72, fs.num_inputs);
        // All 32 input slots are stored whatever num_inputs says, so slots beyond the count reach
        // the record with whatever they hold. Slot 31 ends at byte 203, and the colour buffers
        // begin at 204.
        for (size_t i = 0; i < 32; ++i) {
            image.At(76 + 4 * i, fs.inputs[i].param_index);
            image.At(77 + 4 * i, u8{fs.inputs[i].is_default});
            image.At(78 + 4 * i, u8{fs.inputs[i].is_flat});
            image.At(79 + 4 * i, fs.inputs[i].default_value);
        }
        for (size_t i = 0; i < 8; ++i) {
            PutColorBuffer(image, 204 + 8 * i, fs.color_buffers[i]);
        }
        image.At(268, U(fs.z_export_format));
        image.At(272, static_cast<u8>(fs.num_samples));
        image.At(273, fs.mrtz_mask);
        image.At(274, u8{fs.front_face_all_bits});
        image.At(275, u8{fs.dual_source_blending});
        image.At(276, u8{fs.clip_distance_emulation});
    }
    return image.bytes;
}

// The metadata record of a vertex or fragment stage.
inline std::vector<u8> ShaderMetaRecord(const Shader::Info& info,
                                        const Shader::StageSpecialization& spec, u64 stage_hash,
                                        u64 perm_idx) {
    // From here on the order of the calls is the layout, as there are no offsets to correct a
    // misplaced field. Each list is preceded by its 64-bit element count.
    Record r;
    r.Put(u32{7});
    r.Put(u32{8});
    r.Put(stage_hash);
    r.Put(perm_idx);
    r.Put(spec.start.unified);
    r.Put(spec.start.buffer);
    const std::array<u8, 280> runtime = RuntimeInfoImage(spec.runtime_info);
    r.Bytes(runtime.data(), runtime.size());
    r.Put(u64{128});
    // The bits are stored as text, highest first, one character each. Bit 70 is read from word 1
    // at position 6 and becomes character 127 - 70 = 57.
    for (int bit = 127; bit >= 0; --bit) {
        r.Put(static_cast<char>((spec.bitset[bit / 64] >> (bit % 64)) & 1 ? '1' : '0'));
    }
    const Shader::Gcn::FetchShaderData& fetch = spec.fetch_shader_data;
    // Without a fetch shader the block shrinks to a single zero word, and no extra room is
    // reserved.
    if (fetch.size == 0) {
        r.Put(u64{0});
    } else {
        r.Put(u64{104});
        // Must come before the block's own fields. With two attributes it reserves 22 bytes; the
        // following writes consume them until one would reach the end, and from then on each write
        // grows the record by its own size. The unused remainder moves along behind the cursor, so
        // a record with a fetch shader ends in at least one zero byte.
        r.Grow(6 + 8 * fetch.attributes.size());
        r.Put(fetch.size);
        r.Put(fetch.vertex_offset_sgpr);
        r.Put(fetch.instance_offset_sgpr);
        r.Put(u64{fetch.attributes.size()});
        for (const Shader::Gcn::VertexAttribute& a : fetch.attributes) {
            const std::array<u8, 8> bytes{a.dest_vgpr,    a.num_elements, a.sgpr_base,
                                          a.dword_offset, a.instance_data, a.inst_offset,
                                          a.data_format,  a.num_format};
            r.Bytes(bytes.data(), bytes.size());
        }
    }
    r.Put(u64{spec.vs_attribs.size()});
    for (const Shader::VsAttribSpecialization& a : spec.vs_attribs) {
        // Elements are built in a padded image instead of being put field by field, because bytes
        // 9 to 11 must be present as zeros.
        Image<12> element;
        element.At(0, a.divisor);
        element.At(4, static_cast<u8>(a.num_class));
        for (size_t c = 0; c < 4; ++c) {
            element.At(5 + c, static_cast<u8>(a.dst_select.array[c]));
        }
        r.Bytes(element.bytes.data(), element.bytes.size());
    }
    r.Put(u64{spec.buffers.size()});
    for (const Shader::BufferSpecialization& b : spec.buffers) {
        Image<12> element;
        element.Bits(0, 0, 14, b.stride);
        element.Bits(0, 14, 1, b.is_formatted);
        element.Bits(0, 15, 1, b.swizzle_enable);
        element.Bits(0, 16, 6, U(b.data_format));
        element.Bits(0, 22, 4, U(b.num_format));
        element.Bits(0, 26, 2, b.index_stride);
        element.Bits(0, 28, 2, b.element_size);
        for (size_t c = 0; c < 4; ++c) {
            element.At(4 + c, static_cast<u8>(b.dst_select.array[c]));
        }
        element.At(8, U(b.num_conversion));
        r.Bytes(element.bytes.data(), element.bytes.size());
    }
    r.Put(u64{spec.images.size()});
    for (const Shader::ImageSpecialization& i : spec.images) {
        Image<24> element;
        // The type is widened to 64 bits, which puts the flags at byte 8.
        element.At(0, u64{U(i.type)});
        element.At(8, u8{i.is_integer});
        element.At(9, u8{i.is_storage});
        element.At(10, u8{i.is_srgb});
        for (size_t c = 0; c < 4; ++c) {
            element.At(11 + c, static_cast<u8>(i.dst_select.array[c]));
        }
        element.At(16, U(i.num_conversion));
        element.At(20, i.num_bindings);
        r.Bytes(element.bytes.data(), element.bytes.size());
    }
    r.Put(u64{spec.fmasks.size()});
    for (const Shader::FMaskSpecialization& f : spec.fmasks) {
        r.Put(f.width);
        r.Put(f.height);
    }
    r.Put(u64{spec.samplers.size()});
    for (const Shader::SamplerSpecialization& s : spec.samplers) {
        // Both flags share one byte, unnormalized in bit 0 and degamma in bit 1, so a sampler with
        // only degamma forced is stored as 2.
        r.Put(static_cast<u8>(u8{s.force_unnormalized} | (u8{s.force_degamma} << 1)));
    }
    // The information image: its layout is pinned beside the type, offset by offset.
    r.Bytes(static_cast<const Shader::InfoPersistent*>(&info), sizeof(Shader::InfoPersistent));
    r.Put(u64{info.flattened_ud_buf.size()});
    for (const u32 word : info.flattened_ud_buf) {
        r.Put(word);
    }
    const Shader::PersistentSrtInfo& srt = info.srt_info;
    // The size counts only when there is a function to copy from; with a null pointer both the
    // size and the code bytes are left out of play by writing 0.
    const u64 walker_size = srt.walker_func ? srt.walker_func_size : 0;
    r.Put(walker_size);
    r.Put(srt.flattened_bufsize_dw);
    r.Put(u64{0}); // no capture walker
    r.Put(srt.capture_schema);
    r.Put(u64{0});
    if (walker_size != 0) {
        // The walker's machine code is copied from its address in memory and comes last, separated
        // from its size by the fields above.
        r.Bytes(reinterpret_cast<const void*>(srt.walker_func), walker_size);
    }
    // Returns the whole container, including any zero bytes that Grow left beyond the cursor.
    return r.bytes;
}

inline std::string Sha256(const std::vector<u8>& bytes) {
    u8 raw[32];
    kel_sha256(bytes.data(), bytes.size(), raw);
    std::string text;
    for (const u8 b : raw) {
        // Two digits for each byte keep leading zeros, so the text is always 64 lowercase
        // characters.
        text += fmt::format("{:02x}", b);
    }
    return text;
}

// Writes the folder: "profile.bin", every record as a loose file, and the manifest.
inline void WriteLibrary(const std::filesystem::path& folder, const std::array<u8, 64>& profile,
                         const std::map<std::string, std::vector<u8>>& records) {
    std::filesystem::create_directories(folder);
    // Opening with "wb" replaces a file of the same name; files with other names already in the
    // folder are left alone.
    const auto write = [&](const std::string& name, const std::vector<u8>& bytes) {
        std::FILE* file = std::fopen((folder / name).c_str(), "wb");
        if (file != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
    };
    const std::vector<u8> profile_bytes(profile.begin(), profile.end());
    write("profile.bin", profile_bytes);
    nlohmann::json manifest{{"schema", 1},
                            {"profile",
                             {{"filename", "profile.bin"},
                              {"size", profile_bytes.size()},
                              {"sha256", Sha256(profile_bytes)}}}};
    // An explicit array, because a default json value is null and an empty record map would
    // otherwise be stored as null instead of [].
    nlohmann::json assets = nlohmann::json::array();
    // The map iterates in name order, so the manifest does not depend on the order in which
    // records were added.
    for (const auto& [name, bytes] : records) {
        write(name, bytes);
        assets.push_back({{"filename", name}, {"size", bytes.size()}, {"sha256", Sha256(bytes)}});
    }
    manifest["assets"] = assets;
    const std::string text = manifest.dump();
    write("manifest.json", std::vector<u8>(text.begin(), text.end()));
}

// Only the key image is hashed, not the vertex inputs or sample count, so records differing in
// just those get the same name. The width 18 includes the 0x prefix and leaves 16 zero-padded
// digits.
inline std::string KeyName(const std::array<u8, 344>& key) {
    return fmt::format("g_{:#018x}.key", XXH3_64bits(key.data(), key.size()));
}

// The permutation index is not part of the name, so a record map can hold one metadata record for
// each stage hash.
inline std::string MetaName(u64 stage_hash) {
    return fmt::format("{:#018x}.meta", stage_hash);
}

// The hash is padded to 16 hex digits while the permutation is plain decimal: hash 0x1f with
// permutation 2 gives 0x000000000000001f_2.spv.
inline std::string SpirvName(u64 pgm_hash, u64 perm_idx) {
    return fmt::format("{:#018x}_{}.spv", pgm_hash, perm_idx);
}

} // namespace KelTest::Library
