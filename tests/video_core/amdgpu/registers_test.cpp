/*
 * Checks the typed views of the GPU register file and the lookup that finds a shader's trailer in
 * its code. The register tests write raw words by register number, or fill the structs directly,
 * and read them back through named fields and accessors, so a shifted offset or bit field shows up
 * as a wrong value. The trailer tests build small programs in memory, place trailers by dword
 * index and compare what the lookup returns. Programs that stand for guest memory share one
 * mapping that lives as long as the process, so each case must clear it before writing its own.
 */
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "tests/tools/host_mappings/host_mappings.h"
#include "tests/video_core/amdgpu/fatal_guard.h"
#include "video_core/amdgpu/registers.h"

namespace AmdGpu {
namespace {

using enum CompSwizzle;

// Well above the 64 KiB scan window, so there is room for trailers that can be reached through the
// literal but not by scanning.
constexpr size_t ProgramAreaReadable = 320 * 1024;
// The remainder of this 1 MiB stays inaccessible. Literal 0x12345 names dword 2 + 2 * 74565 =
// 149132, byte 596528, which is past the readable part but inside the reservation, so a stray read
// there faults and cannot hit some unrelated mapping.
constexpr size_t ProgramAreaReserved = 1 << 20;

TEST(Registers, DefaultsAndNamedOffsets) {
    auto regs = std::make_unique<Regs>();
    // A nonzero pattern goes in first, so a register that SetDefaults fails to write keeps
    // 0x55555555 and cannot pass for a cleared one.
    regs->reg_array.fill(0x55555555);
    regs->SetDefaults();
    // 0x3F800000 is the bit pattern of 1.0f.
    EXPECT_EQ(regs->reg_array[0xA0B5], 0x3F800000u);
    EXPECT_EQ(regs->reg_array[0xA0B4], 0u);
    EXPECT_EQ(regs->reg_array[0xA00D], 0x40004000u);
    EXPECT_EQ(regs->reg_array[0xA08C], 0xAA99AAAAu);
    EXPECT_EQ(regs->reg_array[0xA0D4], 0x2A00161Au);
    EXPECT_EQ(regs->reg_array[0xA316], 0xEu);
    EXPECT_EQ(regs->reg_array[0xA000], 0u); // everything not listed is cleared
    EXPECT_EQ(regs->reg_array[0xCFFF], 0u);
    EXPECT_EQ(regs->viewport_depths[15].zmax, 1.0f);
    EXPECT_EQ(regs->viewport_scissors[3].bottom_right_x, 0x4000u);
    EXPECT_EQ(regs->viewport_scissors[3].window_offset_disable, 1u);
    EXPECT_EQ(regs->color_target_mask.raw, 0xDEADBEEFu);
    EXPECT_EQ(regs->clipper_control.clip_space, ClipSpace::ZeroToW);
    EXPECT_EQ(regs->polygon_control.PolyMode(), PolygonMode::Fill);
    EXPECT_EQ(regs->num_interp, 2u);

    // Typed views land on their register numbers.
    regs->reg_array[0xC24D] = 0;
    // A register value of zero still means one instance.
    EXPECT_EQ(regs->num_instances.NumInstances(), 1u);
    regs->reg_array[0xC242] = 17;
    EXPECT_TRUE(regs->IsClipDisabled());
    // Each colour buffer takes 15 registers with its info word at index 4, and the format field
    // starts at bit 2 of that word.
    regs->reg_array[0xA318 + 15 * 7 + 4] = 10u << 2; // colour buffer 7 info: Format8_8_8_8
    EXPECT_EQ(regs->color_buffers[7].GetDataFmt(), DataFormat::Format8_8_8_8);
    regs->reg_array[0x2E00 + 64 + 15] = 0xABCD; // last compute user-data register
    EXPECT_EQ(regs->cs_program.user_data[15], 0xABCDu);
    // The four registers before user data hold the address and the settings, so user data 0 sits
    // at offset 4 of a graphics program's block.
    regs->reg_array[0x2D48 + 4] = 7;
    EXPECT_EQ(regs->ProgramForStage(5)->user_data[0], 7u);
    EXPECT_EQ(regs->ProgramForStage(6), nullptr);
    // Only the low byte of the high word counts, and bit 0 of the low word is dropped: 0xFFFFFF12
    // and 0x34567891 combine to 0x12'34567890.
    regs->reg_array[0xA1F9] = 0xFFFFFF12;
    regs->reg_array[0xA1FA] = 0x34567891;
    EXPECT_EQ(regs->index_base_address.Address(), 0x12'34567890ull);
}

TEST(Registers, ProgramFields) {
    auto regs = std::make_unique<Regs>();
    regs->SetDefaults();
    // Program addresses are stored in 256-byte units, low word first, which is why the expected
    // byte address is the combined value shifted left by 8.
    regs->reg_array[0x2C48] = 0x00123456;
    regs->reg_array[0x2C49] = 0x00000078; // high byte of the 40-bit address
    // The lowest field counts vector registers in groups of four, less one: 3 gives (3 + 1) * 4 =
    // 16. The rounding mode starts at bit 12 and the component count at bit 24.
    regs->reg_array[0x2C4A] = 3 | (2u << 12) | (1u << 24);
    // Bit 0 is the scratch flag and the user register count starts right above it, so 9 has to be
    // shifted by one.
    regs->reg_array[0x2C4B] = (9u << 1) | 1;
    const ShaderProgram& vs = regs->vs_program;
    EXPECT_EQ(vs.Address<u64>(), 0x78'00123456ull << 8);
    EXPECT_EQ(vs.NumVgprs(), 16u);
    EXPECT_EQ(vs.settings.fp_round_mode32, FpRoundMode::MinInf);
    EXPECT_EQ(vs.settings.vgpr_comp_cnt, 1u);
    EXPECT_EQ(vs.settings.num_user_regs, 9u);
    EXPECT_EQ(vs.settings.scratch_en, 1u);

    // Taken by reference, so the raw register writes that follow are visible through it.
    ComputeProgram& cs = regs->cs_program;
    // The three dimensions multiply to the workgroup total: 4 * 5 * 6 = 120.
    regs->reg_array[0x2E00 + 1] = 4;
    regs->reg_array[0x2E00 + 2] = 5;
    regs->reg_array[0x2E00 + 3] = 6;
    regs->reg_array[0x2E00 + 7] = 64 | (3u << 16);
    // 5 is binary 101, so from bit 7 upwards the workgroup ids for x and z are enabled and the one
    // for y is not. The 3 at bit 15 is a shared memory size in units of 512 bytes, 1536 in all.
    regs->reg_array[0x2E00 + 19] = (5u << 7) | (3u << 15);
    EXPECT_EQ(cs.NumWorkgroups(), 120u);
    EXPECT_EQ(cs.num_thread_x.full, 64u);
    EXPECT_EQ(cs.num_thread_x.partial, 3u);
    EXPECT_TRUE(cs.IsTgidEnabled(0));
    EXPECT_FALSE(cs.IsTgidEnabled(1));
    EXPECT_TRUE(cs.IsTgidEnabled(2));
    EXPECT_EQ(cs.SharedMemSize(), 3u * 512);
}

// Builds a zeroed colour buffer with only the address, format and component swap set, so every
// other field a test depends on must be set by that test. The base 0x100 is in 256-byte units and
// reads back as byte address 0x10000.
ColorBuffer MakeColorBuffer(DataFormat format, SwapMode swap) {
    ColorBuffer cb{};
    cb.base_address = 0x100;
    cb.info.format = static_cast<u32>(format);
    cb.info.comp_swap = swap;
    return cb;
}

TEST(Registers, ColorBufferAccessors) {
    // The swap mode acts differently by component count: Alternate exchanges red and blue for four
    // components, while AlternateReverse makes a single component come from alpha. Components the
    // format lacks read as Zero.
    EXPECT_EQ(MakeColorBuffer(DataFormat::Format8_8_8_8, SwapMode::Alternate).Swizzle().array,
              (std::array{Blue, Green, Red, Alpha}));
    EXPECT_EQ(MakeColorBuffer(DataFormat::Format8, SwapMode::AlternateReverse).Swizzle().array,
              (std::array{Alpha, Zero, Zero, Zero}));
    EXPECT_EQ(MakeColorBuffer(DataFormat::Format16_16, SwapMode::StandardReverse).Swizzle().array,
              (std::array{Green, Red, Zero, Zero}));
    // Formats without components have no row in the swizzle table; the lookup must stay inside it.
    for (u32 format : {0u, 15u, 23u, 31u}) {
        ColorBuffer cb = MakeColorBuffer(static_cast<DataFormat>(format), SwapMode::AlternateReverse);
        // The fallback is the identity order, even though a reversing swap mode was asked for.
        EXPECT_EQ(cb.Swizzle().array, (std::array{Red, Green, Blue, Alpha})) << format;
    }

    ColorBuffer cb = MakeColorBuffer(DataFormat::Format8_8_8_8, SwapMode::Standard);
    // The base slice is the low 11 bits of the view word: 0x2AB5 & 0x7FF = 0x2B5. The bits set
    // above them must not leak into it.
    cb.view.raw = 0x00002AB5;
    cb.attrib.tile_mode_index = static_cast<u32>(TileMode::Thin2DThin);
    EXPECT_EQ(cb.GetTileMode(), TileMode::Thin2DThin);
    EXPECT_EQ(cb.BaseSlice(), 0x2B5u);
    EXPECT_EQ(cb.Address(), 0x10000u);
    // This flag overrides the tile mode index set earlier and changes how the view word is read:
    // its low byte 0xB5 becomes a byte offset added to 0x10000, and the base slice becomes 0.
    cb.info.linear_general = 1;
    EXPECT_EQ(cb.GetTileMode(), TileMode::DisplayLinearGeneral);
    EXPECT_FALSE(cb.IsTiled());
    EXPECT_EQ(cb.BaseSlice(), 0u);
    EXPECT_EQ(cb.Address(), 0x100B5u);

    // Sizes are stored as a count of 8x8 tiles less one. The pitch is (15 + 1) * 8 = 128, and the
    // height is derived from the slice: 256 * 64 / 128 = 128.
    cb.pitch.tile_max = 15;  // 128 pixels
    cb.slice.tile_max = 255; // 256 tiles of 64 pixels
    cb.attrib.num_fragments_log2 = 2;
    EXPECT_EQ(cb.Pitch(), 128u);
    EXPECT_EQ(cb.Height(), 128u);
    EXPECT_EQ(cb.NumSamples(), 4u);
    EXPECT_EQ(cb.GetColorSliceSize(), 256u * 4 * 4);
    cb.info.number_type = 6;
    EXPECT_EQ(cb.GetFixedNumberFormat(), NumberFormat::Srgb);
    EXPECT_TRUE(static_cast<bool>(cb));
    // An invalid format alone makes the buffer test false, although its address is still set.
    cb.info.format = 0;
    EXPECT_FALSE(static_cast<bool>(cb));
}

TEST(Registers, DepthBufferAccessors) {
    DepthBuffer db{};
    db.z_read_base = 0x40;
    db.z_info.format = ZFormat::Z32Float;
    // The field holds a base-2 logarithm, so 1 means two samples, the final factor in the slice
    // size expected below.
    db.z_info.num_samples = 1;
    // As with colour, tile counts are stored less one: (7 + 1) * 8 = 64 wide and (3 + 1) * 8 = 32
    // high.
    db.depth_size.pitch_tile_max = 7;
    db.depth_size.height_tile_max = 3;
    db.depth_slice.tile_max = 99;
    EXPECT_TRUE(db.DepthValid());
    EXPECT_FALSE(db.StencilValid());
    EXPECT_EQ(db.DepthAddress(), 0x4000u);
    EXPECT_EQ(db.Pitch(), 64u);
    EXPECT_EQ(db.Height(), 32u);
    EXPECT_EQ(db.GetDepthSliceSize(), 100u * 4 * 2);
    db.z_info.format = ZFormat::Z16;
    EXPECT_EQ(db.NumBits(), 16u);
    db.z_info.format = ZFormat::Invalid;
    // While the guard is alive, the fatal error for a format without an element size arrives as an
    // exception the test can catch.
    ThrowOnFatal guard;
    EXPECT_THROW(db.GetDepthSliceSize(), std::runtime_error);
}

TEST(Registers, OtherAccessors) {
    // Each colour buffer owns four bits, lowest first: 0xF3A0 gives 0, 0xA, 3 and 0xF for buffers
    // 0 to 3.
    ColorBufferMask mask{0x0000F3A0};
    EXPECT_EQ(mask.GetMask(1), 0xAu);
    EXPECT_EQ(mask.GetMask(3), 0xFu);
    PolygonControl poly{};
    poly.cull_back = 1;
    poly.enable_polygon_mode = 1;
    poly.polygon_mode_front = PolygonMode::Line;
    EXPECT_EQ(poly.CullingMode(), 2u);
    EXPECT_EQ(poly.PolyMode(), PolygonMode::Line);
    EXPECT_FALSE(poly.NeedsBias());
    // One enabled offset flag is enough to require a depth bias.
    poly.enable_polygon_offset_para = 1;
    EXPECT_TRUE(poly.NeedsBias());
    ClipperControl clip{};
    EXPECT_TRUE(clip.ZclipEnable());
    clip.zclip_far_disable = 1;
    EXPECT_FALSE(clip.ZclipEnable());
    // The width is stored in eighths: 12 / 8 = 1.5.
    LineControl line{12};
    EXPECT_FLOAT_EQ(line.Width(), 1.5f);
    // The right edge lies left of the left edge, so the width is 5 - 10 = -5. It must come back
    // signed and not wrap to a huge value.
    Scissor scissor{10, 20, 5, 70};
    EXPECT_EQ(scissor.GetWidth(), -5);
    EXPECT_EQ(scissor.GetHeight(), 50);
    GsOutPrimitiveType prim{};
    // Each stream has its own type field six bits apart: stream 0 holds 1, stream 1 holds 2. Until
    // unique_type_per_stream is set, stream 1 also reports the type of stream 0.
    prim.raw = 1 | (2u << 6) | (0u << 12);
    EXPECT_EQ(prim.GetPrimitiveType(1), GsOutputPrimitiveType::LineStrip);
    prim.unique_type_per_stream = 1;
    EXPECT_EQ(prim.GetPrimitiveType(1), GsOutputPrimitiveType::TriangleStrip);
    EXPECT_EQ(prim.GetPrimitiveType(0), GsOutputPrimitiveType::LineStrip);
    ShaderStageEnable stages{};
    stages.raw = VgtStages::LsHs;
    EXPECT_TRUE(stages.IsStageEnabled(4));
    EXPECT_TRUE(stages.IsStageEnabled(5));
    EXPECT_FALSE(stages.IsStageEnabled(2));
    GsInstances instances{};
    // The enable bit alone does not count as instancing; the count must be nonzero too.
    instances.enable = 1;
    EXPECT_FALSE(instances.IsEnabled());
    instances.count = 2;
    EXPECT_TRUE(instances.IsEnabled());
    PsInput a{}, b{};
    // The two inputs differ only in their upper 16 bits, which the comparison ignores.
    a.raw = 0xFFFF0003;
    b.raw = 0x00000003;
    EXPECT_TRUE(a == b);
}

// Guest memory for program lookups: the runtime's record holds its first Readable bytes, and the
// pages after them cannot be read at all, so a lookup that reads past the record ends the test.
// Kept for the whole process: the record is never taken back.
u32* GuestProgramArea() {
    // The static initialiser runs once, so the mapping and its record are made a single time. A
    // failure is kept too: later calls also return null, and callers must check for it.
    static u32* const area = [] {
        // The whole range is reserved without access first and only its start is opened
        // afterwards, which guarantees that the pages right behind the readable part belong to
        // this mapping and fault.
        void* const region = mmap(nullptr, ProgramAreaReserved, PROT_NONE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED ||
            mprotect(region, ProgramAreaReadable, PROT_READ | PROT_WRITE) != 0) {
            return static_cast<u32*>(nullptr);
        }
        KelTest::HostMappings::Get().Record(reinterpret_cast<VAddr>(region), ProgramAreaReadable,
                                            static_cast<u8*>(region));
        return static_cast<u32*>(region);
    }();
    return area;
}

// Makes a trailer for a program of 0x40 bytes. The signature field has room for the seven letters
// but no terminator, hence the copy of exactly 7 bytes.
BinaryInfo Trailer(u64 hash) {
    BinaryInfo info{};
    std::memcpy(info.signature, "OrbShdr", 7);
    info.length = 0x40;
    info.shader_hash = hash;
    return info;
}

// Programs that start with s_mov_b32 vcc_hi, <literal> in guest memory: the trailer at the place
// the literal names whatever the program's length, as long as the whole trailer lies in guest
// memory; otherwise the first one within 64 KiB of the start, and none beyond.
TEST(Registers, BinaryInfoFollowsTheLiteralWithinGuestMemory) {
    constexpr u64 Hash = 0x1122334455667788ull;
    constexpr u64 Earlier = 0x99;
    // One past the last readable dword, 81920. A trailer takes 8 dwords, so LastWord - 8 is the
    // last place where a whole one fits.
    constexpr u32 LastWord = ProgramAreaReadable / 4;
    // One program layout with its expected result. Positions are dword indices from the program
    // start, an unset one writes nothing, and an empty expected value means that no trailer may be
    // found.
    struct Case {
        const char* name;
        u32 literal;
        std::optional<u32> trailer_at;    // dword of the trailer with `Hash`
        std::optional<u32> earlier_at;    // dword of a trailer with `Earlier`
        std::optional<u32> signature_at;  // dword of a bare signature, its trailer cut off
        std::optional<u64> expected;
    };
    // The literal n names dword 2 + 2 * n. For 0xFFFFFFFF that is 2^33 dwords, or 32 GiB; worked
    // out in 32 bits it would wrap to 0 and point back at the program start.
    const Case cases[] = {
        // 2 + 2 * 5 = 12; the scan alone would take the one at dword 3.
        {"under 64 KiB", 5, 12, 3, {}, Hash},
        {"80 KiB", 10240, 20482, {}, {}, Hash},
        {"200 KiB", 25587, 51176, {}, {}, Hash},
        {"ending where guest memory ends", (LastWord - 10) / 2, LastWord - 8, {}, {}, Hash},
        // The signature lies in guest memory, the rest of its trailer does not: reading the
        // trailer there would fault.
        {"running past guest memory", (LastWord - 8) / 2, {}, {}, LastWord - 6, {}},
        {"far past guest memory, the scan finds one", 0x12345, {}, 100, {}, Earlier},
        {"32 GiB past the start, the scan finds one", 0xFFFFFFFF, {}, 100, {}, Earlier},
        {"far past guest memory, none within 64 KiB", 0x12345, {}, {}, {}, {}},
        {"naming zeros, the scan finds one near 64 KiB", 7, {}, 15302, {}, Earlier},
        {"naming zeros, the one past 64 KiB is not scanned for", 10240, {}, 20000, {}, {}},
    };
    u32* const code = GuestProgramArea();
    ASSERT_NE(code, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The area is shared by all cases, and a trailer left from the previous one could be
        // picked up by the scan.
        std::memset(code, 0, ProgramAreaReadable);
        code[0] = 0xBEEB03FF;
        code[1] = c.literal;
        if (c.trailer_at) {
            const BinaryInfo info = Trailer(Hash);
            std::memcpy(&code[*c.trailer_at], &info, sizeof(info));
        }
        if (c.earlier_at) {
            const BinaryInfo info = Trailer(Earlier);
            std::memcpy(&code[*c.earlier_at], &info, sizeof(info));
        }
        if (c.signature_at) {
            std::memcpy(&code[*c.signature_at], "OrbShdr", 7);
        }
        const std::optional<BinaryInfo> found = FindBinaryInfo(code);
        // Must stop the test on a mismatch, because the lines after it dereference the result.
        // SearchBinaryInfo is called only when a trailer is expected, since finding none is fatal
        // there.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(found->shader_hash, *c.expected);
            EXPECT_EQ(SearchBinaryInfo(code).shader_hash, *c.expected);
        }
    }
}

TEST(Registers, BinaryInfoSearch) {
    // Code the runtime does not hold as guest memory: its literal is not followed, and the scan
    // finds the first trailer.
    std::vector<u32> code(0x200, 0);
    BinaryInfo info = Trailer(0x1122334455667788ull);
    code[0] = 0xBEEB03FF;
    code[1] = 5;
    std::memcpy(&code[12], &info, sizeof(info));
    EXPECT_EQ(SearchBinaryInfo(code.data()).shader_hash, 0x1122334455667788ull);
    BinaryInfo earlier = info;
    earlier.shader_hash = 0x99;
    // The literal 5 still names dword 12, where the other trailer remains. Getting 0x99 from dword
    // 3 proves that the scan decided, unlike in guest memory.
    std::memcpy(&code[3], &earlier, sizeof(earlier));
    EXPECT_EQ(SearchBinaryInfo(code.data()).shader_hash, 0x99u);
    // Clearing starts at dword 2 to keep the instruction and its literal, which now names zeros.
    std::fill(code.begin() + 2, code.end(), 0);
    std::memcpy(&code[100], &info, sizeof(info));
    EXPECT_EQ(SearchBinaryInfo(code.data()).shader_hash, 0x1122334455667788ull);
    EXPECT_EQ(SearchBinaryInfo(code.data()).length, 0x40u);

    // A program register names the code by its 256-byte unit address.
    struct alignas(256) Code {
        std::array<u32, 64> words{};
    };
    auto program_code = std::make_unique<Code>();
    program_code->words[0] = 0xBEEB03FF;
    program_code->words[1] = 3;
    std::memcpy(&program_code->words[8], &info, sizeof(info));
    ShaderProgram ps{};
    ps.address = reinterpret_cast<u64>(program_code.get()) >> 8;
    ps.user_data[2] = 0x77;
    const Shader::ShaderParams params = GetParams(ps);
    EXPECT_EQ(params.code.data(), program_code->words.data());
    // The length in the trailer is in bytes while the code span counts dwords, so 0x40 bytes
    // become 16 words.
    EXPECT_EQ(params.code.size(), 0x40u / 4);
    EXPECT_EQ(params.hash, 0x1122334455667788ull);
    ASSERT_EQ(params.user_data.size(), 16u);
    EXPECT_EQ(params.user_data[2], 0x77u);

    // 0x4000 dwords are the 64 KiB scan window, and the extra 8 leave room for a whole trailer
    // starting at its end.
    std::vector<u32> none(0x4000 + 8, 0);
    EXPECT_FALSE(FindBinaryInfo(none.data()).has_value());
    ThrowOnFatal guard;
    EXPECT_THROW(SearchBinaryInfo(none.data()), std::runtime_error);
}

// Code words are only 4-byte aligned, so a trailer may start at an address the 8-byte struct
// could not be read at in place: every field still comes out of its own bytes.
TEST(Registers, BinaryInfoAtAFourByteAlignedAddress) {
    std::array<u8, 32> bytes{};
    std::memcpy(bytes.data(), "OrbShdr", 7);
    bytes[7] = 0x5A;                                             // version
    // The fields are packed from bit 0 upwards: 1, 0, 0xB at bit 2, 2 at bit 6 and the 24-bit
    // length at bit 8, giving 0x123456AD.
    const u32 word = 1u | (0u << 1) | (0xBu << 2) | (2u << 6) | (0x123456u << 8);
    std::memcpy(&bytes[8], &word, 4);
    bytes[12] = 0x21;                                            // chunk_usage_base_offset_in_dw
    bytes[13] = 0x07;                                            // num_input_usage_slots
    // The rightmost digit is bit 0, so is_srt is 1, is_srt_used_info_valid 0,
    // is_extended_usage_info 1, and the top five bits form reserved2.
    bytes[14] = 0b10110'1'0'1;                                   // is_srt, extended usage, reserved2
    bytes[15] = 0xEE;                                            // reserved3
    const u64 hash = 0x0123456789ABCDEFull;
    std::memcpy(&bytes[16], &hash, 8);
    const u32 crc = 0xCAFEF00D;
    std::memcpy(&bytes[24], &crc, 4);

    alignas(16) std::array<u32, 64> code{};
    // With the array aligned to 16 bytes, an odd index puts the trailer at 4 bytes past a multiple
    // of 8.
    for (const u32 at : {1u, 3u, 5u}) {
        SCOPED_TRACE(at);
        code.fill(0);
        std::memcpy(&code[at], bytes.data(), bytes.size());
        ASSERT_NE(reinterpret_cast<uintptr_t>(&code[at]) % alignof(BinaryInfo), 0u);
        const std::optional<BinaryInfo> found = FindBinaryInfo(code.data());
        ASSERT_TRUE(found.has_value());
        const BinaryInfo info = SearchBinaryInfo(code.data());
        EXPECT_EQ(std::memcmp(info.signature, "OrbShdr", 7), 0);
        EXPECT_EQ(info.version, 0x5A);
        EXPECT_EQ(info.pssl_or_cg, 1u);
        EXPECT_EQ(info.cached, 0u);
        EXPECT_EQ(info.type, 0xBu);
        EXPECT_EQ(info.source_type, 2u);
        EXPECT_EQ(info.length, 0x123456u);
        EXPECT_EQ(info.chunk_usage_base_offset_in_dw, 0x21);
        EXPECT_EQ(info.num_input_usage_slots, 0x07);
        EXPECT_EQ(info.is_srt, 1u);
        EXPECT_EQ(info.is_srt_used_info_valid, 0u);
        EXPECT_EQ(info.is_extended_usage_info, 1u);
        EXPECT_EQ(info.reserved2, 0b10110u);
        EXPECT_EQ(info.reserved3, 0xEE);
        EXPECT_EQ(info.shader_hash, hash);
        EXPECT_EQ(info.crc32, crc);
        EXPECT_EQ(found->shader_hash, hash);
    }
}

} // namespace
} // namespace AmdGpu
