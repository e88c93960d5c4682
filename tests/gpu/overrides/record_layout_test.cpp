// The stored records against their byte layouts: every field set to a value of its own and read
// back at the offset the format gives, with every other byte of the record zero. A writer and a
// reader that shifted the same field would still agree with each other; these tables do not.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/overrides/pipeline_serialization.h"

namespace {

// A bit field of a record: `bits` bits from bit `shift` of the little-endian value that starts
// at byte `offset`.
struct Place {
    // Counted from the base the caller passes to ReadField or RestIsZero, not from the start of
    // the whole record, so one Place stays valid wherever the structure is embedded.
    size_t offset;
    // May be 8 or more: a bit field that begins in a later byte of its storage unit keeps the
    // unit's offset, as with shift 13 for export_format.
    u32 shift;
    // The sum of shift and bits must not exceed 64, because ReadField gathers the field in a
    // single u64.
    u32 bits;
};

// The full-width case is split off because shifting a u64 by 64 is undefined in C++. For 6 bits
// the other branch gives (1 << 6) - 1 = 0x3F.
u64 Mask(u32 bits) {
    return bits >= 64 ? ~u64{0} : (u64{1} << bits) - 1;
}

// Copies just the bytes the field touches into a zeroed u64, then shifts and masks. The copy puts
// the first byte lowest, so the result is the little-endian value only on a little-endian host.
// There is no bounds check: base + offset + width must lie within the vector.
u64 ReadField(const std::vector<u8>& bytes, size_t base, const Place& place) {
    // Rounds the last bit up to a whole byte. Shift 13 with 4 bits gives (13 + 4 + 7) / 8 = 3
    // bytes, and shift 5 with 2 bits gives 1. Reading no further matters for a field at the very
    // end of the buffer, where a fixed 8-byte copy would run past it.
    const size_t width = (place.shift + place.bits + 7) / 8;
    u64 value = 0;
    std::memcpy(&value, bytes.data() + base + place.offset, width);
    return (value >> place.shift) & Mask(place.bits);
}

// The bytes from `base` to `base + size` with the field's bits cleared: all zero when nothing
// else was written.
bool RestIsZero(std::vector<u8> bytes, size_t base, size_t size, const Place& place) {
    // Clears bit by bit so that a field crossing a byte boundary needs no special case. With
    // offset 0, shift 13 and 4 bits, this clears bits 5 to 7 of byte 1 and bit 0 of byte 2. The
    // vector was taken by value, so the caller's record keeps its bits.
    for (u32 bit = 0; bit < place.bits; ++bit) {
        const size_t at = place.offset * 8 + place.shift + bit;
        bytes[base + at / 8] &= static_cast<u8>(~(1u << (at % 8)));
    }
    // Padding inside the range is scanned too, so a stray nonzero filler byte fails the check just
    // as a misplaced field does.
    for (size_t i = base; i < base + size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Fills a 32-bit register-like structure as a whole, whatever members it is made of. The size
// assertion keeps the copy from leaving part of a larger type unset or writing beyond a smaller
// one.
template <typename T>
void SetRaw(T& field, u32 raw) {
    static_assert(sizeof(T) == 4);
    std::memcpy(&field, &raw, 4);
}

// Sets one field at a time in an otherwise zero Profile and looks at the object's own memory, so
// what is pinned here is the layout of the structure itself. Reordering, inserting or resizing a
// member of Profile fails this test even if no serialisation code changes.
TEST(RecordLayout, EveryProfileFieldHasItsOwnBytes) {
    using Shader::Profile;
    // Pairs a name for the failure trace with a pointer to member, which lets one loop set a
    // different field on each pass.
    struct Word {
        const char* name;
        u32 Profile::*field;
    };
    // The order is part of the test: the entry at index i is expected at byte 4 * i, so this list
    // must follow the declaration order of the structure.
    const Word words[] = {
        {"max_viewport_width", &Profile::max_viewport_width},
        {"max_viewport_height", &Profile::max_viewport_height},
        {"max_shared_memory_size", &Profile::max_shared_memory_size},
        {"supported_spirv", &Profile::supported_spirv},
        {"subgroup_size", &Profile::subgroup_size},
        {"sparse_page_shift", &Profile::sparse_page_shift},
    };
// Uses the name twice, as text for the trace and as the pointer to member, so the two cannot drift
// apart.
#define KEL_FLAG(name) {#name, &Profile::name}
    struct Flag {
        const char* name;
        bool Profile::*field;
    };
    // Order matters here as well: entry i is expected at byte 24 + i, directly after the six
    // words. support_float64, at index 4, must therefore be byte 28.
    const Flag flags[] = {
        KEL_FLAG(support_int8),
        KEL_FLAG(support_int16),
        KEL_FLAG(support_int64),
        KEL_FLAG(support_float16),
        KEL_FLAG(support_float64),
        KEL_FLAG(supports_denorm_behavior_independence),
        KEL_FLAG(supports_rounding_mode_independence),
        KEL_FLAG(support_fp16_denorm_preserve),
        KEL_FLAG(support_fp16_denorm_flush),
        KEL_FLAG(support_fp16_round_to_zero),
        KEL_FLAG(support_fp32_denorm_preserve),
        KEL_FLAG(support_fp32_denorm_flush),
        KEL_FLAG(support_fp32_round_to_zero),
        KEL_FLAG(support_fp64_denorm_preserve),
        KEL_FLAG(support_fp64_denorm_flush),
        KEL_FLAG(support_fp64_round_to_zero),
        KEL_FLAG(support_fp16_signed_zero_inf_nan_preserve),
        KEL_FLAG(support_fp32_signed_zero_inf_nan_preserve),
        KEL_FLAG(support_fp64_signed_zero_inf_nan_preserve),
        KEL_FLAG(supports_image_load_store_lod),
        KEL_FLAG(supports_native_cube_calc),
        KEL_FLAG(supports_trinary_minmax),
        KEL_FLAG(supports_buffer_fp32_atomic_min_max),
        KEL_FLAG(supports_image_fp32_atomic_min_max),
        KEL_FLAG(supports_buffer_int64_atomics),
        KEL_FLAG(supports_shared_int64_atomics),
        KEL_FLAG(supports_workgroup_explicit_memory_layout),
        KEL_FLAG(supports_amd_shader_explicit_vertex_parameter),
        KEL_FLAG(supports_fragment_shader_barycentric),
        KEL_FLAG(supports_shader_subgroup_clock),
        KEL_FLAG(has_broken_spirv_clamp),
        KEL_FLAG(lower_left_origin_mode),
        KEL_FLAG(needs_manual_interpolation),
        KEL_FLAG(needs_lds_barriers),
        KEL_FLAG(lds_barriers_multi_wave),
        KEL_FLAG(wave_memory_barriers),
        KEL_FLAG(needs_buffer_offsets),
        KEL_FLAG(needs_unorm_fixup),
        KEL_FLAG(needs_clip_distance_emulation),
        KEL_FLAG(supports_shader_stencil_export),
    };
#undef KEL_FLAG
    // Six words of 4 bytes and 40 one-byte flags give 24 + 40 = 64. Together with the size check
    // below, this leaves no room for padding or for a member missing from the tables: a new flag
    // must be added to the list and to the expected total.
    ASSERT_EQ(std::size(words) * 4 + std::size(flags), 64u) << "46 fields fill the 64 bytes";
    ASSERT_EQ(sizeof(Profile), 64u);

    // Copies the object representation, not a serialised form, so the bytes are exactly those a
    // raw copy of the structure would store.
    const auto image = [](const Profile& profile) {
        std::vector<u8> bytes(sizeof(Profile));
        std::memcpy(bytes.data(), &profile, sizeof(Profile));
        return bytes;
    };
    // Clears supported_spirv explicitly after the value initialisation, because RestIsZero needs
    // every byte outside the field under test to be zero and any nonzero default would fail it for
    // all the other fields.
    const auto blank = [] {
        Profile profile{};
        profile.supported_spirv = 0;
        return profile;
    };
    for (size_t i = 0; i < std::size(words); ++i) {
        SCOPED_TRACE(words[i].name);
        Profile profile = blank();
        // The upper three bytes differ from one another and the low byte carries the index, so a
        // shifted, byte-swapped or exchanged word reads back wrong. Index 3 gives 0xA1B2C303,
        // expected at byte 12.
        const u32 value = 0xA1B2C300u + static_cast<u32>(i);
        profile.*words[i].field = value;
        const std::vector<u8> bytes = image(profile);
        const Place place{i * 4, 0, 32};
        EXPECT_EQ(ReadField(bytes, 0, place), value);
        EXPECT_TRUE(RestIsZero(bytes, 0, bytes.size(), place));
    }
    for (size_t i = 0; i < std::size(flags); ++i) {
        SCOPED_TRACE(flags[i].name);
        Profile profile = blank();
        profile.*flags[i].field = true;
        const std::vector<u8> bytes = image(profile);
        const Place place{24 + i, 0, 8};
        EXPECT_EQ(ReadField(bytes, 0, place), 1u);
        EXPECT_TRUE(RestIsZero(bytes, 0, bytes.size(), place));
    }
}

// One case for the graphics key: set changes a single field of a fresh key, place is relative to
// the start of the key, and value is the raw number ReadField must return. The value therefore has
// to fit in place.bits.
struct KeyField {
    std::string name;
    std::function<void(Vulkan::GraphicsPipelineKey&)> set;
    Place place;
    u64 value;
};

// Builds the table of expected positions by hand, with literal offsets and not offsetof, so that
// the table cannot follow an accidental change of the structure. Long arrays are represented by
// their first and last elements, which fix both the start and the stride.
std::vector<KeyField> KeyFields() {
    using Key = Vulkan::GraphicsPipelineKey;
    std::vector<KeyField> fields;
    for (u32 k = 0; k < 6; ++k) {
        const u64 value = 0x1020304050607080ull + k;
        // The setter runs after this loop has ended, so k and value are captured by copy; a
        // reference capture would dangle.
        fields.push_back({"stage_hashes " + std::to_string(k),
                          [=](Key& key) { key.stage_hashes[k] = value; }, {8 * k, 0, 64}, value});
    }
    // Element 31 lies at 48 + 4 * 31 = 172 and ends at 176, exactly where patch_control_points
    // begins.
    for (const u32 k : {0u, 31u}) {
        fields.push_back({"vertex_buffer_formats " + std::to_string(k),
                          [=](Key& key) { key.vertex_buffer_formats[k] = 1000054000 + k; },
                          {48 + 4 * k, 0, 32}, 1000054000u + k});
    }
    fields.push_back({"patch_control_points", [](Key& key) { key.patch_control_points = 17; },
                      {176, 0, 32}, 17});
    fields.push_back({"num_color_attachments", [](Key& key) { key.num_color_attachments = 6; },
                      {180, 0, 32}, 6});
    for (const u32 c : {0u, 7u}) {
        // Each colour buffer takes 8 bytes: the last one starts at 184 + 56 = 240 and ends at 248,
        // where blend_controls begins.
        const size_t at = 184 + 8 * c;
        const std::string name = "color_buffers " + std::to_string(c) + " ";
        using Shader::PsColorBuffer;
        // The explicit reference return type is needed: with a deduced type the lambda would
        // return a copy, and the setters could not reach the key. The setters below copy this
        // lambda, and c with it.
        const auto buffer = [c](Key& key) -> PsColorBuffer& { return key.color_buffers[c]; };
        // The five packed fields take bits 0 to 17 in the order data format, number format,
        // conversion, export format, self scale. Each value has both the top and the bottom bit of
        // its field set, such as 45 = 101101 in six bits, so a field that is narrower than
        // expected or moved by one bit reads back differently. The casts allow numbers to be
        // picked for their bit pattern.
        fields.push_back({name + "data_format",
                          [=](Key& key) {
                              buffer(key).data_format = static_cast<AmdGpu::DataFormat>(45);
                          },
                          {at, 0, 6}, 45});
        fields.push_back({name + "num_format",
                          [=](Key& key) {
                              buffer(key).num_format = static_cast<AmdGpu::NumberFormat>(13);
                          },
                          {at, 6, 4}, 13});
        fields.push_back({name + "num_conversion",
                          [=](Key& key) {
                              buffer(key).num_conversion =
                                  static_cast<AmdGpu::NumberConversion>(5);
                          },
                          {at, 10, 3}, 5});
        fields.push_back({name + "export_format",
                          [=](Key& key) {
                              buffer(key).export_format =
                                  static_cast<AmdGpu::ShaderExportFormat>(9);
                          },
                          {at, 13, 4}, 9});
        fields.push_back({name + "blend_self_scale",
                          [=](Key& key) { buffer(key).blend_self_scale = 1; }, {at, 17, 1}, 1});
        const char* const components = "rgba";
        for (u32 s = 0; s < 4; ++s) {
            // The four components get the values 4 to 7 in bytes 3 to 6 of the buffer. Byte 7
            // belongs to no entry and has to stay zero.
            const u64 value = 4 + s;
            fields.push_back({name + "swizzle " + components[s],
                              [=](Key& key) {
                                  buffer(key).swizzle.array[s] =
                                      static_cast<AmdGpu::CompSwizzle>(value);
                              },
                              {at + 3 + s, 0, 8}, value});
        }
    }
    for (const u32 k : {0u, 7u}) {
        // Goes through SetRaw to fill all 32 bits at once, so this entry checks where each control
        // word lies but not how its own bit fields are arranged.
        fields.push_back({"blend_controls " + std::to_string(k),
                          [=](Key& key) { SetRaw(key.blend_controls[k], 0x5EADBEE0u + k); },
                          {248 + 4 * k, 0, 32}, 0x5EADBEE0u + k});
        fields.push_back({"write_masks " + std::to_string(k),
                          [=](Key& key) { key.write_masks[k] = 9 + k; }, {280 + 4 * k, 0, 32},
                          9u + k});
        // One byte per target, so element 7 is at 329. Bytes 330 and 331 are filler before
        // mrt_mask at 332 and must be zero in the record.
        fields.push_back({"color_samples " + std::to_string(k),
                          [=](Key& key) { key.color_samples[k] = static_cast<u8>(2 + k); },
                          {322 + k, 0, 8}, 2u + k});
    }
    fields.push_back({"cb_shader_mask", [](Key& key) { key.cb_shader_mask.raw = 0xF0F0F00F; },
                      {312, 0, 32}, 0xF0F0F00F});
    fields.push_back({"logic_op", [](Key& key) { key.logic_op = AmdGpu::LogicOp::Equiv; },
                      {316, 0, 32}, 153});
    fields.push_back({"num_samples", [](Key& key) { key.num_samples = 8; }, {320, 0, 8}, 8});
    fields.push_back({"depth_samples", [](Key& key) { key.depth_samples = 4; }, {321, 0, 8}, 4});
    fields.push_back({"mrt_mask", [](Key& key) { key.mrt_mask = 0xA5; }, {332, 0, 32}, 0xA5});
    // z_format, stencil_format and depth_clamp_enable share the unit at 336 as bits 0 to 3. The
    // group from prim_type onwards starts afresh at 340, so a field added to the first group can
    // go unnoticed by the second as long as it fits in the unit.
    fields.push_back({"z_format", [](Key& key) { key.z_format = AmdGpu::ZFormat::Z32Float; },
                      {336, 0, 2}, 3});
    fields.push_back({"stencil_format",
                      [](Key& key) { key.stencil_format = AmdGpu::StencilFormat::Stencil8; },
                      {336, 2, 1}, 1});
    fields.push_back({"depth_clamp_enable", [](Key& key) { key.depth_clamp_enable = 1; },
                      {336, 3, 1}, 1});
    fields.push_back({"prim_type",
                      [](Key& key) { key.prim_type = AmdGpu::PrimitiveType::Polygon; },
                      {340, 0, 5}, 21});
    fields.push_back({"polygon_mode",
                      [](Key& key) { key.polygon_mode = AmdGpu::PolygonMode::Fill; },
                      {340, 5, 2}, 2});
    fields.push_back({"clip_space",
                      [](Key& key) { key.clip_space = AmdGpu::ClipSpace::ZeroToW; },
                      {340, 7, 1}, 1});
    // Bit 8 is the first bit of the unit's second byte, so ReadField takes (8 + 1 + 7) / 8 = 2
    // bytes here, while the fields before it need only one.
    fields.push_back({"provoking_vtx_last",
                      [](Key& key) { key.provoking_vtx_last = AmdGpu::ProvokingVtxLast::Last; },
                      {340, 8, 1}, 1});
    fields.push_back({"depth_clip_enable", [](Key& key) { key.depth_clip_enable = 1; },
                      {340, 9, 1}, 1});
    return fields;
}

// Runs each case through GraphicsKeyRecord and checks the key image inside the result. Only the
// key's 344 bytes are examined beyond the total size; what follows them in the record is not
// compared here.
TEST(RecordLayout, EveryGraphicsKeyFieldLiesWhereTheRecordSays) {
    // The key follows two 32-bit words, the same 8 bytes of version and kind that the compute
    // record test reads explicitly.
    constexpr size_t KeyAt = 8;
    for (const KeyField& field : KeyFields()) {
        SCOPED_TRACE(field.name);
        // Declared without braces, so the test depends on the key's own default construction
        // leaving every byte zero, padding included. Stray padding would fail both RestIsZero and
        // the comparison of raw bytes.
        Vulkan::GraphicsPipelineKey key;
        field.set(key);
        const std::vector<u8> record = Vulkan::GraphicsKeyRecord(key, {});
        // An assertion and not an expectation, because the unchecked reads below rely on the
        // record being long enough.
        ASSERT_EQ(record.size(), 1592u);
        EXPECT_EQ(ReadField(record, KeyAt, field.place), field.value);
        EXPECT_TRUE(RestIsZero(record, KeyAt, 344, field.place));
        // The key's own hash and comparison see the same bytes.
        EXPECT_EQ(std::memcmp(record.data() + KeyAt, &key, 344), 0);
    }
}

// The whole record is 4 + 4 + 8 = 16 bytes. The eight bytes of the key value all differ, so a
// swapped half or a reversed order would show.
TEST(RecordLayout, ComputeKeyIsItsValueAfterVersionAndKind) {
    const Vulkan::ComputePipelineKey key{0x8877665544332211ull};
    const std::vector<u8> record = Vulkan::ComputeKeyRecord(key);
    ASSERT_EQ(record.size(), 16u);
    // A literal and not the writer's constant, so changing the format version fails here until
    // this number is updated as well.
    EXPECT_EQ(ReadField(record, 0, {0, 0, 32}), 3u);
    EXPECT_EQ(ReadField(record, 0, {4, 0, 32}), 1u);
    EXPECT_EQ(ReadField(record, 0, {8, 0, 64}), key.value);
}

// One case for the runtime information. The stage pair is part of the case because the same offset
// holds a different member for each stage: byte 36 is step_rate_0 for a vertex stage and
// hs_output_cp_stride for a tessellation control stage.
struct RuntimeField {
    std::string name;
    Shader::SwStage sw;
    Shader::HwStage hw;
    std::function<void(Shader::RuntimeInfo&)> set;
    Place place;
    u64 value;
};

// Offsets count from the start of the runtime image: the two stage words at 0 and 4, the common
// props from 8, the software-stage part from 36 and the hardware-stage part from 64. Values within
// a group mostly differ, so that two exchanged neighbours do not pass for each other.
std::vector<RuntimeField> RuntimeFields() {
    using Shader::HwStage;
    using Shader::RuntimeInfo;
    using Shader::SwStage;
    std::vector<RuntimeField> f;
    // The arguments are not in the order of Place: shift comes last so that whole-byte fields can
    // omit it. A call ending in "at, 4, 4, 13" means four bits wide, value 4, starting at bit 13.
    const auto add = [&](std::string name, SwStage sw, HwStage hw,
                         std::function<void(RuntimeInfo&)> set, size_t offset, u32 bits,
                         u64 value, u32 shift = 0) {
        f.push_back({std::move(name), sw, hw, std::move(set), {offset, shift, bits}, value});
    };
    constexpr SwStage SV = SwStage::Vertex;
    constexpr HwStage HV = HwStage::Vertex;
    // The seven props words fill bytes 8 to 35, ahead of the parts that depend on the stage, and
    // are tried with the vertex stage alone.
    add("props.fp_denorm_mode32", SV, HV,
        [](RuntimeInfo& r) { r.props.fp_denorm_mode32 = AmdGpu::FpDenormMode::InOutAllow; }, 8,
        32, 3);
    add("props.fp_denorm_mode16_64", SV, HV,
        [](RuntimeInfo& r) { r.props.fp_denorm_mode16_64 = AmdGpu::FpDenormMode::InFlushOutAllow; },
        12, 32, 2);
    add("props.fp_round_mode32", SV, HV,
        [](RuntimeInfo& r) { r.props.fp_round_mode32 = static_cast<AmdGpu::FpRoundMode>(3); }, 16,
        32, 3);
    add("props.fp_round_mode16_64", SV, HV,
        [](RuntimeInfo& r) { r.props.fp_round_mode16_64 = static_cast<AmdGpu::FpRoundMode>(1); },
        20, 32, 1);
    add("props.num_user_data", SV, HV, [](RuntimeInfo& r) { r.props.num_user_data = 16; }, 24, 32,
        16);
    add("props.num_input_vgprs", SV, HV, [](RuntimeInfo& r) { r.props.num_input_vgprs = 3; }, 28,
        32, 3);
    add("props.num_allocated_vgprs", SV, HV,
        [](RuntimeInfo& r) { r.props.num_allocated_vgprs = 128; }, 32, 32, 128);

    add("sw.vs.step_rate_0", SV, HV, [](RuntimeInfo& r) { r.sw.vs.step_rate_0 = 71; }, 36, 32, 71);
    add("sw.vs.step_rate_1", SV, HV, [](RuntimeInfo& r) { r.sw.vs.step_rate_1 = 72; }, 40, 32, 72);
    // The two register offsets are 16 bits each and share the word at 44. Writing this one as 32
    // bits would still leave the neighbour zero, but a swap of the pair puts 73 at byte 46 and
    // fails.
    add("sw.vs.vertex_sgpr_offset", SV, HV, [](RuntimeInfo& r) { r.sw.vs.vertex_sgpr_offset = 73; },
        44, 16, 73);
    add("sw.vs.instance_sgpr_offset", SV, HV,
        [](RuntimeInfo& r) { r.sw.vs.instance_sgpr_offset = 74; }, 46, 16, 74);
    add("sw.vs.tess_emulated_primitive", SV, HV,
        [](RuntimeInfo& r) { r.sw.vs.tess_emulated_primitive = true; }, 48, 8, 1);

    constexpr SwStage TC = SwStage::TessellationControl;
    constexpr HwStage HH = HwStage::Hull;
    add("sw.tcs.hs_output_cp_stride", TC, HH,
        [](RuntimeInfo& r) { r.sw.tcs.hs_output_cp_stride = 81; }, 36, 32, 81);
    add("sw.tcs.num_input_control_points", TC, HH,
        [](RuntimeInfo& r) { r.sw.tcs.num_input_control_points = 82; }, 40, 32, 82);
    add("sw.tcs.num_threads", TC, HH, [](RuntimeInfo& r) { r.sw.tcs.num_threads = 83; }, 44, 32,
        83);
    add("sw.tcs.tess_type", TC, HH,
        [](RuntimeInfo& r) { r.sw.tcs.tess_type = AmdGpu::TessellationType::Quad; }, 48, 32, 2);
    // The flag takes a single byte at 52 and ls_stride starts at 56, so bytes 53 to 55 are padding
    // that the record must hold as zero.
    add("sw.tcs.offchip_lds_enable", TC, HH,
        [](RuntimeInfo& r) { r.sw.tcs.offchip_lds_enable = true; }, 52, 8, 1);
    add("sw.tcs.ls_stride", TC, HH, [](RuntimeInfo& r) { r.sw.tcs.ls_stride = 84; }, 56, 32, 84);
    add("sw.tcs.hs_output_base", TC, HH, [](RuntimeInfo& r) { r.sw.tcs.hs_output_base = 85; }, 60,
        32, 85);

    constexpr SwStage TE = SwStage::TessellationEval;
    add("sw.tes.hs_output_cp_stride", TE, HV,
        [](RuntimeInfo& r) { r.sw.tes.hs_output_cp_stride = 91; }, 36, 32, 91);
    add("sw.tes.tess_type", TE, HV,
        [](RuntimeInfo& r) { r.sw.tes.tess_type = AmdGpu::TessellationType::Triangle; }, 40, 32, 1);
    add("sw.tes.tess_topology", TE, HV,
        [](RuntimeInfo& r) { r.sw.tes.tess_topology = AmdGpu::TessellationTopology::TriangleCcw; },
        44, 32, 3);
    add("sw.tes.tess_partitioning", TE, HV,
        [](RuntimeInfo& r) {
            r.sw.tes.tess_partitioning = AmdGpu::TessellationPartitioning::FracEven;
        },
        48, 32, 3);

    // The local and export stages each keep one word at 64, so only the hardware stage stored at
    // byte 4 tells a reader which of the two it is.
    add("hw.ls.ls_stride", SV, HwStage::Local, [](RuntimeInfo& r) { r.hw.ls.ls_stride = 101; }, 64,
        32, 101);
    add("hw.es.vertex_data_size", SV, HwStage::Export,
        [](RuntimeInfo& r) { r.hw.es.vertex_data_size = 102; }, 64, 32, 102);

    constexpr SwStage SG = SwStage::Geometry;
    constexpr HwStage HG = HwStage::Geometry;
    add("hw.gs.num_outputs", SG, HG, [](RuntimeInfo& r) { r.hw.gs.num_outputs = 3; }, 64, 32, 3);
    add("hw.gs.outputs first", SG, HG,
        [](RuntimeInfo& r) { r.hw.gs.outputs[0][0] = Shader::Output::PointSize; }, 68, 8, 1);
    // Outputs are rows of four one-byte entries, so element [2][3] is at 68 + 2 * 4 + 3 = 79, the
    // last byte before num_invocations at 80.
    add("hw.gs.outputs last", SG, HG,
        [](RuntimeInfo& r) { r.hw.gs.outputs[2][3] = Shader::Output::ClipDist7; }, 79, 8, 22);
    add("hw.gs.num_invocations", SG, HG, [](RuntimeInfo& r) { r.hw.gs.num_invocations = 111; },
        80, 32, 111);
    add("hw.gs.output_vertices", SG, HG, [](RuntimeInfo& r) { r.hw.gs.output_vertices = 112; }, 84,
        32, 112);
    add("hw.gs.in_vertex_data_size", SG, HG,
        [](RuntimeInfo& r) { r.hw.gs.in_vertex_data_size = 113; }, 88, 32, 113);
    add("hw.gs.out_vertex_data_size", SG, HG,
        [](RuntimeInfo& r) { r.hw.gs.out_vertex_data_size = 114; }, 92, 32, 114);
    add("hw.gs.in_primitive", SG, HG,
        [](RuntimeInfo& r) { r.hw.gs.in_primitive = AmdGpu::PrimitiveType::AdjTriangleList; }, 96,
        32, 12);
    add("hw.gs.out_primitive first", SG, HG,
        [](RuntimeInfo& r) {
            r.hw.gs.out_primitive[0] = AmdGpu::GsOutputPrimitiveType::TriangleStrip;
        },
        100, 32, 2);
    add("hw.gs.out_primitive last", SG, HG,
        [](RuntimeInfo& r) { r.hw.gs.out_primitive[3] = AmdGpu::GsOutputPrimitiveType::LineStrip; },
        112, 32, 1);
    add("hw.gs.mode", SG, HG, [](RuntimeInfo& r) { r.hw.gs.mode = 4; }, 116, 32, 4);
    // Bytes 120 to 135, between mode and this hash, have no entry in the table. RestIsZero still
    // covers them, so they must be zero in each of the geometry cases.
    add("hw.gs.vs_copy_hash", SG, HG,
        [](RuntimeInfo& r) { r.hw.gs.vs_copy_hash = 0x0123456789ABCDEFull; }, 136, 64,
        0x0123456789ABCDEFull);

    add("hw.vs.num_outputs", SV, HV, [](RuntimeInfo& r) { r.hw.vs.num_outputs = 2; }, 64, 32, 2);
    add("hw.vs.outputs", SV, HV,
        [](RuntimeInfo& r) { r.hw.vs.outputs[1][2] = Shader::Output::CullDist0; }, 74, 8, 7);
    add("hw.vs.emulate_depth_negative_one_to_one", SV, HV,
        [](RuntimeInfo& r) { r.hw.vs.emulate_depth_negative_one_to_one = true; }, 80, 8, 1);
    add("hw.vs.clip_disable", SV, HV, [](RuntimeInfo& r) { r.hw.vs.clip_disable = true; }, 81, 8,
        1);
    add("hw.vs.user_clip_plane_mask", SV, HV,
        [](RuntimeInfo& r) { r.hw.vs.user_clip_plane_mask = 0x3F; }, 84, 32, 0x3F);

    constexpr SwStage SF = SwStage::Fragment;
    constexpr HwStage HF = HwStage::Fragment;
    add("hw.fs.en_flags", SF, HF, [](RuntimeInfo& r) { r.hw.fs.en_flags.raw = 0x4001; }, 64, 32,
        0x4001);
    add("hw.fs.addr_flags", SF, HF, [](RuntimeInfo& r) { r.hw.fs.addr_flags.raw = 0x8002; }, 68,
        32, 0x8002);
    add("hw.fs.num_inputs", SF, HF, [](RuntimeInfo& r) { r.hw.fs.num_inputs = 32; }, 72, 32, 32);
    add("hw.fs.inputs first param_index", SF, HF,
        [](RuntimeInfo& r) { r.hw.fs.inputs[0].param_index = 30; }, 76, 8, 30);
    add("hw.fs.inputs first is_default", SF, HF,
        [](RuntimeInfo& r) { r.hw.fs.inputs[0].is_default = true; }, 77, 8, 1);
    add("hw.fs.inputs first is_flat", SF, HF,
        [](RuntimeInfo& r) { r.hw.fs.inputs[0].is_flat = true; }, 78, 8, 1);
    add("hw.fs.inputs first default_value", SF, HF,
        [](RuntimeInfo& r) { r.hw.fs.inputs[0].default_value = 3; }, 79, 8, 3);
    // Each input takes four bytes, so the last byte of input 31 is 76 + 124 + 3 = 203, directly
    // before the colour buffers at 204. This entry confirms the length of the array as well as its
    // stride.
    add("hw.fs.inputs last default_value", SF, HF,
        [](RuntimeInfo& r) { r.hw.fs.inputs[31].default_value = 2; }, 76 + 31 * 4 + 3, 8, 2);
    // The colour buffers have the same 8-byte packing as in the graphics key, with the export
    // format at bit 13 and the swizzle from byte 3. The last buffer starts at 260 and ends at 268,
    // where z_export_format begins.
    for (const u32 c : {0u, 7u}) {
        const size_t at = 204 + 8 * c;
        const std::string name = "hw.fs.color_buffers " + std::to_string(c) + " ";
        add(name + "data_format", SF, HF,
            [c](RuntimeInfo& r) {
                r.hw.fs.color_buffers[c].data_format = static_cast<AmdGpu::DataFormat>(10);
            },
            at, 6, 10);
        add(name + "export_format", SF, HF,
            [c](RuntimeInfo& r) {
                r.hw.fs.color_buffers[c].export_format =
                    static_cast<AmdGpu::ShaderExportFormat>(4);
            },
            at, 4, 4, 13);
        add(name + "swizzle r", SF, HF,
            [c](RuntimeInfo& r) {
                r.hw.fs.color_buffers[c].swizzle.r = AmdGpu::CompSwizzle::Blue;
            },
            at + 3, 8, 6);
        add(name + "swizzle a", SF, HF,
            [c](RuntimeInfo& r) {
                r.hw.fs.color_buffers[c].swizzle.a = AmdGpu::CompSwizzle::One;
            },
            at + 6, 8, 1);
    }
    add("hw.fs.z_export_format", SF, HF,
        [](RuntimeInfo& r) { r.hw.fs.z_export_format = AmdGpu::ShaderExportFormat::ABGR_32; }, 268,
        32, 9);
    add("hw.fs.num_samples", SF, HF, [](RuntimeInfo& r) { r.hw.fs.num_samples = 16; }, 272, 8, 16);
    add("hw.fs.mrtz_mask", SF, HF, [](RuntimeInfo& r) { r.hw.fs.mrtz_mask = 0xB; }, 273, 8, 0xB);
    add("hw.fs.front_face_all_bits", SF, HF,
        [](RuntimeInfo& r) { r.hw.fs.front_face_all_bits = true; }, 274, 8, 1);
    add("hw.fs.dual_source_blending", SF, HF,
        [](RuntimeInfo& r) { r.hw.fs.dual_source_blending = true; }, 275, 8, 1);
    add("hw.fs.clip_distance_emulation", SF, HF,
        [](RuntimeInfo& r) { r.hw.fs.clip_distance_emulation = true; }, 276, 8, 1);

    constexpr SwStage SC = SwStage::Compute;
    constexpr HwStage HC = HwStage::Compute;
    add("hw.cs.shared_memory_size", SC, HC,
        [](RuntimeInfo& r) { r.hw.cs.shared_memory_size = 0x8000; }, 64, 32, 0x8000);
    // Workgroup sizes are words at 68, 72 and 76, while the enables are single bytes at 80, 81 and
    // 82. Giving each axis its own size exposes an exchange of axes.
    for (u32 k = 0; k < 3; ++k) {
        add("hw.cs.workgroup_size " + std::to_string(k), SC, HC,
            [k](RuntimeInfo& r) { r.hw.cs.workgroup_size[k] = 200 + k; }, 68 + 4 * k, 32, 200 + k);
        add("hw.cs.tgid_enable " + std::to_string(k), SC, HC,
            [k](RuntimeInfo& r) { r.hw.cs.tgid_enable[k] = true; }, 80 + k, 8, 1);
    }
    return f;
}

// Writes a full metadata record for each case but judges only the 280 bytes of runtime information
// in it. The stage words are compared first, since they decide how the rest of the image is to be
// read.
TEST(RecordLayout, EveryRuntimeInfoFieldOfAStageLiesWhereTheMetadataRecordSays) {
    constexpr size_t RuntimeAt = 32;
    for (const RuntimeField& field : RuntimeFields()) {
        SCOPED_TRACE(field.name);
        Shader::Info info{field.hw, field.sw, {}};
        Shader::StageSpecialization spec;
        // The specialisation holds a pointer to info, so info must outlive the call that writes
        // the record.
        spec.info = &info;
        spec.runtime_info = Shader::RuntimeInfo{field.hw, field.sw};
        field.set(spec.runtime_info);
        const std::vector<u8> record = Vulkan::ShaderMetaRecord(info, spec, 1, 0);
        EXPECT_EQ(ReadField(record, RuntimeAt, {0, 0, 32}), static_cast<u32>(field.sw));
        EXPECT_EQ(ReadField(record, RuntimeAt, {4, 0, 32}), static_cast<u32>(field.hw));
        EXPECT_EQ(ReadField(record, RuntimeAt, field.place), field.value);
        // The stage words at 0 and 4 can be nonzero, so the scan starts after them and covers the
        // remaining 280 - 8 = 272 bytes. Moving the base by 8 means taking 8 off the offset: a
        // field at 36 is looked up at 40 + 28 = 68, which is still 32 + 36. No entry in the table
        // may lie below offset 8, or the subtraction would wrap.
        EXPECT_TRUE(RestIsZero(record, RuntimeAt + 8, 272,
                               {field.place.offset - 8, field.place.shift, field.place.bits}));
    }
}

// A vertex stage with a fetch shader: the block after its marker, the attribute
// specialisations, and the spare zero bytes the block leaves at the end of the record.
TEST(RecordLayout, FetchShaderBlockAndAttributeSpecialisations) {
    Shader::Info info{Shader::HwStage::Vertex, Shader::SwStage::Vertex, {}};
    info.pgm_hash = 0x7e57;
    Shader::StageSpecialization spec;
    spec.info = &info;
    spec.runtime_info = Shader::RuntimeInfo{Shader::HwStage::Vertex, Shader::SwStage::Vertex};
    // A reference into spec, so the changes made through it, including the clear near the end of
    // the test, reach the next record written.
    Shader::Gcn::FetchShaderData& fetch = spec.fetch_shader_data;
    fetch.size = 0x30;
    fetch.vertex_offset_sgpr = 2;
    fetch.instance_offset_sgpr = -1;
    fetch.attributes.push_back({4, 3, 2, 8, 1, 12, 13, 7});
    fetch.attributes.push_back({8, 4, 2, 12, 3, 0, 10, 4});
    spec.vs_attribs.push_back({5, AmdGpu::NumberClass::Uint,
                               AmdGpu::CompMapping::Of(AmdGpu::CompSwizzle::Blue,
                                                       AmdGpu::CompSwizzle::Green,
                                                       AmdGpu::CompSwizzle::Red,
                                                       AmdGpu::CompSwizzle::One),
                               AmdGpu::NumberConversion::UintToUscaled});
    spec.vs_attribs.push_back({1, AmdGpu::NumberClass::Float, AmdGpu::CompMapping::Identity(),
                               AmdGpu::NumberConversion::None});

    const std::vector<u8> r = Vulkan::ShaderMetaRecord(info, spec, 2, 0);
    // The marker follows the 32 bytes ahead of the runtime image, the image's 280 bytes, and then
    // 8 and 128 more, which puts it at 448. The positions below build on one another, so a change
    // of size earlier in the record moves them all.
    constexpr size_t MarkerAt = 32 + 280 + 8 + 128;
    constexpr size_t BlockAt = MarkerAt + 8;
    // The block head takes 14 bytes: a 32-bit size, two one-byte register numbers and a 64-bit
    // attribute count. The attributes therefore start at 470, which is not aligned; ReadField
    // copies bytes and so can read there.
    constexpr size_t AttributesAt = BlockAt + 14;
    constexpr size_t VsAttribsAt = AttributesAt + 2 * 8;
    EXPECT_EQ(ReadField(r, MarkerAt, {0, 0, 64}), 104u);
    EXPECT_EQ(ReadField(r, BlockAt, {0, 0, 32}), 0x30u);
    EXPECT_EQ(r[BlockAt + 4], 2);
    // The instance offset of -1 is stored as one signed byte, which reads as 0xFF through the
    // unsigned vector.
    EXPECT_EQ(r[BlockAt + 5], 0xFF);
    EXPECT_EQ(ReadField(r, BlockAt, {6, 0, 64}), 2u);
    // Each attribute is eight single bytes in the order of its initialiser, with no gap between
    // the two, so the list is compared as one run of 16.
    EXPECT_EQ(std::vector<u8>(r.begin() + AttributesAt, r.begin() + VsAttribsAt),
              (std::vector<u8>{4, 3, 2, 8, 1, 12, 13, 7, 8, 4, 2, 12, 3, 0, 10, 4}));
    EXPECT_EQ(ReadField(r, VsAttribsAt, {0, 0, 64}), 2u);
    // Skips the 64-bit count, then takes one element of 12 bytes: a 4-byte divisor, the number
    // class, four swizzle bytes, the conversion and two bytes of padding. The second element hence
    // starts at 8 + 12 = 20.
    const std::vector<u8> first(r.begin() + VsAttribsAt + 8, r.begin() + VsAttribsAt + 20);
    // divisor, number class, swizzle r g b a, then the conversion in the padding.
    EXPECT_EQ(first, (std::vector<u8>{5, 0, 0, 0, 2, 6, 5, 4, 1, 1, 0, 0}));
    EXPECT_EQ(ReadField(r, VsAttribsAt + 20, {0, 0, 32}), 1u);
    EXPECT_EQ(r[VsAttribsAt + 20 + 4], 0);
    // No other lists; then the 6840-byte information image, no user data, the resource-table
    // block, and the spare bytes the block set aside (four once the user-data size is written).
    const size_t InfoAt = VsAttribsAt + 8 + 2 * 12 + 4 * 8;
    EXPECT_EQ(ReadField(r, InfoAt, {6808, 0, 64}), 0x7e57u);
    const size_t SrtEnd = InfoAt + 6840 + 8 + 8 + 4 + 8 + 4 + 8;
    // The parts after the information image add 40 bytes, so SrtEnd is 550 + 6840 + 40 = 7430 and
    // the record is 7434 bytes long.
    ASSERT_EQ(r.size(), SrtEnd + 4);
    EXPECT_EQ(std::vector<u8>(r.end() - 4, r.end()), std::vector<u8>(4, 0));

    // Without attributes the block leaves one spare byte.
    fetch.attributes.clear();
    // Both lists must be emptied to match the size below: 16 bytes of attributes, 24 of
    // specialisations and three of the four spare bytes go away, and 7434 becomes 7391. The counts
    // themselves stay in the record as zeros.
    spec.vs_attribs.clear();
    const std::vector<u8> bare = Vulkan::ShaderMetaRecord(info, spec, 2, 0);
    EXPECT_EQ(bare.size(), BlockAt + 14 + 8 + 4 * 8 + 6840 + 8 + 8 + 4 + 8 + 4 + 8 + 1);
}

} // namespace
