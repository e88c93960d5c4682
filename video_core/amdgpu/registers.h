/*
 * Lays typed records over the GPU's register words, so the same memory can be written by word
 * number and read as named fields. Regs is a union of the flat word array and a struct whose
 * padding puts each record at its register number, and the static asserts below it hold both views
 * together. SetDefaults must run before a field is read as a reset value; after that the small
 * methods of the records turn raw encodings such as shifted addresses, counts less one and log2
 * values into usable numbers. GetParams follows a program record's address to the guest code,
 * finds the trailer there and returns the code span and hash with the user data.
 */
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "common/types.h"
#include "shader_recompiler/params.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/tiling.h"

namespace AmdGpu {

// Register records are plain overlays on the GPU's 32-bit register words, so a SET packet can copy
// values straight into the register file. Every record below keeps the GPU's own bit positions.

enum class FpRoundMode : u32 { NearestEven = 0, PlusInf = 1, MinInf = 2, ToZero = 3 };
// Enumerators carry the GPU's own codes, so renumbering one changes how a register is decoded. A
// bit field is read into these types without a range check, so a switch over one still needs a
// default for codes that have no name.
enum class FpDenormMode : u32 { InOutFlush = 0, InAllowOutFlush = 1, InFlushOutAllow = 2, InOutAllow = 3 };
enum class ForceEnable : u32 { Off = 0, Enable = 1, Disable = 2 };
enum class ForceSumm : u32 { Off = 0, MinZ = 1, MaxZ = 2, Both = 3 };
// Code 2 has no name here. DepthBuffer::NumBits treats everything except Z32Float as 16 bits wide,
// so Invalid has to be ruled out before a size is computed.
enum class ZFormat : u32 { Invalid = 0, Z16 = 1, Z32Float = 3 };
enum class StencilFormat : u32 { Invalid = 0, Stencil8 = 1 };
// All eight values of a 3-bit field are named, so a field such as depth_func cannot hold an
// unknown comparison.
enum class CompareFunc : u32 {
    Never = 0, Less = 1, Equal = 2, LessEqual = 3, Greater = 4, NotEqual = 5, GreaterEqual = 6, Always = 7,
};
// The sixteen names cover a whole 4-bit field, which is how StencilControl packs six of these
// operations into one word.
enum class StencilFunc : u32 {
    Keep = 0, Zero = 1, Ones = 2, ReplaceTest = 3, ReplaceOp = 4, AddClamp = 5, SubClamp = 6, Invert = 7,
    AddWrap = 8, SubWrap = 9, And = 10, Or = 11, Xor = 12, Nand = 13, Nor = 14, Xnor = 15,
};
// The codes are not contiguous: 11, 12 and everything from 21 up have no name, although the 5-bit
// fields in BlendControl can hold them. A lookup table indexed by this enum needs entries for the
// gaps.
enum class BlendFactor : u32 {
    Zero = 0, One = 1, SrcColor = 2, OneMinusSrcColor = 3, SrcAlpha = 4, OneMinusSrcAlpha = 5,
    DstAlpha = 6, OneMinusDstAlpha = 7, DstColor = 8, OneMinusDstColor = 9, SrcAlphaSaturate = 10,
    ConstantColor = 13, OneMinusConstantColor = 14, Src1Color = 15, InvSrc1Color = 16,
    Src1Alpha = 17, InvSrc1Alpha = 18, ConstantAlpha = 19, OneMinusConstantAlpha = 20,
};
enum class BlendFunc : u32 { Add = 0, Subtract = 1, Min = 2, Max = 3, ReverseSubtract = 4 };
// Read from a full register word rather than from a bit field, so any 32-bit value can turn up.
// The named codes leave gaps at 7, 8 and 14 to 16.
enum class PrimitiveType : u32 {
    None = 0, PointList = 1, LineList = 2, LineStrip = 3, TriangleList = 4, TriangleFan = 5,
    TriangleStrip = 6, PatchPrimitive = 9, AdjLineList = 10, AdjLineStrip = 11, AdjTriangleList = 12,
    AdjTriangleStrip = 13, RectList = 17, LineLoop = 18, QuadList = 19, QuadStrip = 20, Polygon = 21,
};
enum class IndexType : u32 { Index16 = 0, Index32 = 1 };
enum class IndexSwapMode : u32 { None = 0, Swap16 = 1, Swap32 = 2, SwapWord = 3 };
enum class ClipSpace : u32 { MinusWToW = 0, ZeroToW = 1 };
enum class PrimKillCond : u32 { AllVtx = 0, AnyVtx = 1 };
enum class FrontFace : u32 { CounterClockwise = 0, Clockwise = 1 };
enum class PolygonMode : u32 { Point = 0, Line = 1, Fill = 2 };
enum class ProvokingVtxLast : u32 { First = 0, Last = 1 };
enum class OperationMode : u32 {
    Disable = 0, Normal = 1, EliminateFastClear = 2, Resolve = 3, Err = 4, FmaskDecompress = 5,
};
// Each code is the operation's truth table, with 0xCC standing for the source and 0xAA for the
// destination. And is 0xCC & 0xAA = 0x88, Xor is 0xCC ^ 0xAA = 0x66 and Invert is ~0xAA = 0x55.
// BrushXor brings in the third operand, 0xF0, giving 0xF0 ^ 0xAA = 0x5A.
enum class LogicOp : u32 {
    Clear = 0x00, Nor = 0x11, AndInverted = 0x22, CopyInverted = 0x33, AndReverse = 0x44,
    Invert = 0x55, BrushXor = 0x5A, Xor = 0x66, Nand = 0x77, And = 0x88, Equiv = 0x99, Noop = 0xAA,
    OrInverted = 0xBB, Copy = 0xCC, OrReverse = 0xDD, Or = 0xEE, Set = 0xFF,
};
enum class ZOrder : u32 { LateZ = 0, EarlyZLateZ = 1, ReZ = 2, EarlyZReZ = 3 };
enum class ConservativeDepth : u32 { Any = 0, LessThanZ = 1, GreaterThanZ = 2 };
enum class GsScenario : u32 { Off = 0, ScenarioA = 1, ScenarioB = 2, ScenarioG = 3, ScenarioC = 4 };
enum class GsOutputPrimitiveType : u32 { PointList = 0, LineStrip = 1, TriangleStrip = 2 };
// Each value is a whole ShaderStageEnable word, not a list index. LsHs is 0x45, which decodes to
// ls_en 1, hs_en 1 and vs_en 1; EsGs is 0xB0, which decodes to es_en 2, gs_en 1 and vs_en 2. A
// word with further bits set, such as dynamic_hs, equals none of the names.
enum class VgtStages : u32 { Vs = 0, LsHs = 0x45, LsHsEsGs = 0xAD, EsGs = 0xB0 };
enum class TessellationType : u32 { Isoline = 0, Triangle = 1, Quad = 2 };
enum class TessellationPartitioning : u32 { Integer = 0, Pow2 = 1, FracOdd = 2, FracEven = 3 };
enum class TessellationTopology : u32 { Point = 0, Line = 1, TriangleCw = 2, TriangleCcw = 3 };
enum class ShaderExportComp : u32 { None = 0, OneComp = 1, TwoComp = 2, FourCompCompressed = 3, FourComp = 4 };
enum class ShaderExportFormat : u32 {
    Zero = 0, R_32 = 1, GR_32 = 2, AR_32 = 3, ABGR_FP16 = 4, ABGR_UNORM16 = 5, ABGR_SNORM16 = 6,
    ABGR_UINT16 = 7, ABGR_SINT16 = 8, ABGR_32 = 9,
};
enum class EndianSwap : u32 { None = 0, Swap8In16 = 1, Swap8In32 = 2, Swap8In64 = 3 };
// The value picks a row of four in mrt_swizzles, so its order must stay in step with the rows of
// that table.
enum class SwapMode : u32 { Standard = 0, Alternate = 1, StandardReverse = 2, AlternateReverse = 3 };
enum class RoundMode : u32 { ByHalf = 0, Truncate = 1 };

// Twenty register words shared by the six graphics stages: two for the address, two of settings,
// sixteen of user data. Its size is part of the register map, because Regs places the stages by
// counting words from one to the next.
struct ShaderProgram {
    // Holds the program's address divided by 256, so a program starts on a 256-byte boundary and
    // the low eight bits are not stored.
    u64 address : 40;
    u64 : 24;
    struct {
        u32 num_vgprs : 6;
        u32 num_sgprs : 4;
        u32 priority : 2;
        FpRoundMode fp_round_mode32 : 2;
        FpRoundMode fp_round_mode64 : 2;
        FpDenormMode fp_denorm_mode32 : 2;
        FpDenormMode fp_denorm_mode64 : 2;
        u32 : 4;
        u32 vgpr_comp_cnt : 2;
        u32 : 6;
        u32 scratch_en : 1;
        u32 num_user_regs : 5;
        u32 : 1;
        u32 oc_lds_en : 1;
        u32 : 24;
    } settings;
    std::array<u32, 16> user_data;

    template <typename T = u32*>
    T Address() const {
        // The field is widened to a full u64 before the shift, giving a result of up to 48 bits. A
        // stored 0x12345 becomes address 0x1234500. A zero field gives a null pointer, which
        // callers must rule out before reading code through it.
        return reinterpret_cast<T>(u64{address} << 8);
    }
    // The field counts groups of four registers, less one, so 0 means 4 registers and the largest
    // value, 63, means 256.
    u32 NumVgprs() const {
        return (settings.num_vgprs + 1) * 4;
    }
};
static_assert(sizeof(ShaderProgram) == 80);

// Eighty register words for compute, in a different order from ShaderProgram: the dispatch size
// comes first and the user data last. Both records offer the same Address method and user_data
// member, which is what lets GetParams accept either as its Program.
struct ComputeProgram {
    u32 dispatch_initiator;
    u32 dim_x;
    u32 dim_y;
    u32 dim_z;
    u32 start_x;
    u32 start_y;
    u32 start_z;
    // Each of the three words splits into two 16-bit halves, with full in the low half. The words
    // are one per dimension, in x, y, z order.
    struct {
        u16 full;
        u16 partial;
    } num_thread_x, num_thread_y, num_thread_z;
    u32 pad0;
    u32 max_wave_id : 12;
    u32 : 20;
    // Sits at word 12, byte 48, which is a multiple of eight. A 64-bit field at an odd word would
    // make the compiler insert padding and shift all that follows, so keep this in mind when
    // changing the words before it.
    u64 address : 40;
    u64 : 24;
    u32 pad1[4];
    struct {
        u32 num_vgprs : 6;
        u32 num_sgprs : 4;
        u32 : 2;
        FpRoundMode fp_round_mode32 : 2;
        FpRoundMode fp_round_mode64 : 2;
        FpDenormMode fp_denorm_mode32 : 2;
        FpDenormMode fp_denorm_mode64 : 2;
        u32 : 12;
        u32 scratch_en : 1;
        u32 num_user_regs : 5;
        u32 : 1;
        u32 tgid_enable : 3;
        u32 : 5;
        u32 lds_dwords : 9;
        u32 : 8;
    } settings;
    u32 pad2;
    u32 resource_limits;
    // Covers words 22 to 63 of the block, so that user_data begins at word 64 as asserted below.
    u32 pad3[42];
    std::array<u32, 16> user_data;

    template <typename T = u32*>
    T Address() const {
        return reinterpret_cast<T>(u64{address} << 8);
    }
    // Despite the field's name, one unit is 512 bytes, or 128 dwords. A value of 4 gives 2048
    // bytes, and 0 means the program uses no shared memory.
    u32 SharedMemSize() const {
        return settings.lds_dwords * 512;
    }
    // The first factor is widened so the products are taken in 64 bits. With dim_x and dim_y both
    // 65536 and dim_z 1, a 32-bit product would wrap to 0 instead of 4294967296. A zero in any
    // dimension gives zero workgroups.
    u64 NumWorkgroups() const {
        return u64{dim_x} * dim_y * dim_z;
    }
    // Bit i belongs to dimension i, with 0, 1, 2 for x, y, z. A field of 0b101 turns on x and z
    // but not y. Since the field has three bits, an i of 3 to 31 reads as false; from 32 up the
    // shift is undefined.
    bool IsTgidEnabled(u32 i) const {
        return (settings.tgid_enable >> i) & 1;
    }
};
static_assert(sizeof(ComputeProgram) == 320);
// These offsets are asserted as well as the size, because two mistakes in the padding could cancel
// out and leave the total at 320 bytes.
static_assert(offsetof(ComputeProgram, pad1) == 14 * 4);
static_assert(offsetof(ComputeProgram, settings) == 18 * 4);
static_assert(offsetof(ComputeProgram, user_data) == 64 * 4);

struct DepthRenderControl {
    u32 depth_clear_enable : 1;
    u32 stencil_clear_enable : 1;
    u32 depth_copy : 1;
    u32 stencil_copy : 1;
    u32 resummarize_enable : 1;
    u32 stencil_compress_disable : 1;
    u32 depth_compress_disable : 1;
    u32 copy_centroid : 1;
    u32 copy_sample : 1;
    u32 decompress_enable : 1;
    u32 : 22;
};

struct DepthView {
    u32 slice_start : 11;
    u32 : 2;
    // Index of the last slice, not a count.
    u32 slice_max : 11;
    u32 z_read_only : 1;
    u32 stencil_read_only : 1;
    u32 : 6;

    // Counts from slice 0 of the surface, not from slice_start. A view of slices 2 to 5 therefore
    // gives 6, which is the number of layers the surface must have for that view to fit.
    u32 NumSlices() const {
        return slice_max + 1;
    }
};

struct DepthRenderOverride {
    ForceEnable force_hiz_enable : 2;
    ForceEnable force_his_enable0 : 2;
    ForceEnable force_his_enable1 : 2;
    u32 force_shader_z_order : 1;
    u32 fast_z_disable : 1;
    u32 fast_stencil_disable : 1;
    u32 noop_cull_disable : 1;
    u32 force_color_kill : 1;
    u32 force_z_read : 1;
    u32 force_stencil_read : 1;
    ForceEnable force_full_z_range : 2;
    u32 force_qc_smask_conflict : 1;
    u32 disable_viewport_clamp : 1;
    u32 ignore_sc_zrange : 1;
    u32 disable_fully_covered : 1;
    ForceSumm force_z_limit_summ : 2;
    u32 max_tiles_in_dtt : 5;
    u32 disable_tile_rate_tiles : 1;
    u32 force_z_dirty : 1;
    u32 force_stencil_dirty : 1;
    u32 force_z_valid : 1;
    u32 force_stencil_valid : 1;
    u32 preserve_compression : 1;
};

struct Address {
    u32 address;

    VAddr GetAddress() const {
        return address;
    }
};

// Corners are signed here, unlike in ViewportScissor. SetDefaults writes 0x40004000 to the second
// word, which makes the bottom right corner 16384 by 16384 with the top left at 0.
struct Scissor {
    s16 top_left_x;
    s16 top_left_y;
    s16 bottom_right_x;
    s16 bottom_right_y;

    // The subtraction is done in 32 bits, since a span from -16384 to 16384 is 32768 and does not
    // fit in s16. The result is zero or negative when the corners coincide or are crossed.
    s32 GetWidth() const {
        return static_cast<s32>(bottom_right_x) - top_left_x;
    }
    s32 GetHeight() const {
        return static_cast<s32>(bottom_right_y) - top_left_y;
    }
};

struct ZInfo {
    ZFormat format : 2;
    // Log2 of the sample count, so 2 means four samples; DepthBuffer::NumSamples does the
    // conversion.
    u32 num_samples : 2;
    u32 : 9;
    u32 tile_split : 3;
    u32 : 4;
    // Three bits wide, so a depth surface can name just the first eight tile modes, while a colour
    // target has five bits for the same purpose.
    u32 tile_mode_index : 3;
    u32 decompress_on_n_zplanes : 4;
    u32 allow_expclear : 1;
    u32 read_size : 1;
    u32 tile_surface_enable : 1;
    u32 clear_disallowed : 1;
    u32 zrange_precision : 1;
};

// Eight consecutive register words. Reads and writes have separate base addresses for depth and
// for stencil, so the two directions can point at different memory and each has its own validity
// test. The bases are stored in units of 256 bytes.
struct DepthBuffer {
    ZInfo z_info;
    struct {
        StencilFormat format : 1;
        u32 : 31;
    } stencil_info;
    u32 z_read_base;
    u32 stencil_read_base;
    u32 z_write_base;
    u32 stencil_write_base;
    struct {
        u32 pitch_tile_max : 11;
        u32 height_tile_max : 11;
        u32 : 10;
    } depth_size;
    // Number of 8 by 8 tiles in a slice, less one. For 1920 by 1088 that is 32640 tiles, stored as
    // 32639. With Z32Float and one sample GetDepthSliceSize returns 32640 * 4 = 130560 units of 64
    // bytes, which is 8355840 bytes.
    struct {
        u32 tile_max : 22;
        u32 : 10;
    } depth_slice;

    // Both tests are needed: a bound format with no address has no memory behind it, and an
    // address left over from an earlier surface may remain while the format is Invalid.
    bool DepthValid() const {
        return z_read_base != 0 && z_info.format != ZFormat::Invalid;
    }
    bool StencilValid() const {
        return stencil_read_base != 0 && stencil_info.format != StencilFormat::Invalid;
    }
    // The base is widened before the shift; in 32 bits, the top eight bits of the address would be
    // lost. The same holds for the three address methods that follow.
    VAddr DepthAddress() const {
        return VAddr{z_read_base} << 8;
    }
    VAddr StencilAddress() const {
        return VAddr{stencil_read_base} << 8;
    }
    VAddr DepthWriteAddress() const {
        return VAddr{z_write_base} << 8;
    }
    VAddr StencilWriteAddress() const {
        return VAddr{stencil_write_base} << 8;
    }
    // Looks at the write address alone and says nothing about the format, so a caller that needs a
    // usable surface has to check DepthValid too.
    bool DepthWriteValid() const {
        return DepthWriteAddress() != 0;
    }
    bool StencilWriteValid() const {
        return StencilWriteAddress() != 0;
    }
    // The field counts 8-pixel tiles less one, so 239 gives (239 + 1) * 8 = 1920 pixels. This is
    // the padded row length in memory and can be larger than the visible width.
    u32 Pitch() const {
        return (depth_size.pitch_tile_max + 1) * 8;
    }
    u32 Height() const {
        return (depth_size.height_tile_max + 1) * 8;
    }
    u32 NumSamples() const {
        return 1u << z_info.num_samples;
    }
    // Any format other than Z32Float reports 16, Invalid included. GetDepthSliceSize therefore
    // asserts on the format first, rather than return a plausible size for a surface that does not
    // exist.
    u32 NumBits() const {
        return z_info.format == ZFormat::Z32Float ? 32 : 16;
    }
    TileMode GetTileMode() const {
        return static_cast<TileMode>(z_info.tile_mode_index);
    }
    // One slice in units of 64 bytes.
    u64 GetDepthSliceSize() const;
};

struct BorderColorBuffer {
    u64 base_addr : 40;
    u64 : 24;

    VAddr Address() const {
        return VAddr{base_addr} << 8;
    }
};

struct WindowOffset {
    s32 window_x_offset : 16;
    s32 window_y_offset : 16;
};

// Coordinates are unsigned and 15 bits wide, with a flag in the top bit of the first word. The
// reset pair 0x80000000, 0x40004000 reads as top left 0, 0 with window_offset_disable set, and
// bottom right 16384, 16384.
struct ViewportScissor {
    u32 top_left_x : 15;
    u32 : 1;
    u32 top_left_y : 15;
    u32 window_offset_disable : 1;
    u32 bottom_right_x : 15;
    u32 : 1;
    u32 bottom_right_y : 15;
    u32 : 1;
};

struct ColorBufferMask {
    u32 raw;

    // Four bits per colour target, with target 0 lowest. For raw 0x0000070F, target 0 gets 0xF,
    // target 1 gets 0 and target 2 gets 7. The index must be below 8, because a shift by 32 or
    // more is undefined.
    u32 GetMask(u32 i) const {
        return (raw >> (4 * i)) & 0xF;
    }
};

struct BlendConstants {
    float red;
    float green;
    float blue;
    float alpha;
};

struct StencilControl {
    StencilFunc stencil_fail_front : 4;
    StencilFunc stencil_zpass_front : 4;
    StencilFunc stencil_zfail_front : 4;
    StencilFunc stencil_fail_back : 4;
    StencilFunc stencil_zpass_back : 4;
    StencilFunc stencil_zfail_back : 4;
    u32 : 8;
};

// Byte members rather than bit fields, so the layout relies on a little-endian host:
// stencil_test_val is the low byte of the register word.
struct StencilRefMask {
    u8 stencil_test_val;
    u8 stencil_mask;
    u8 stencil_write_mask;
    u8 stencil_op_val;
};

struct ViewportBounds {
    float xscale;
    float xoffset;
    float yscale;
    float yoffset;
    float zscale;
    float zoffset;
};

// Reset gives each of the sixteen viewports the range 0 to 1, since SetDefaults stores 0 and then
// 0x3F800000, the bits of 1.0f.
struct ViewportDepth {
    float zmin;
    float zmax;
};

struct ClipUserData {
    u32 data_x;
    u32 data_y;
    u32 data_z;
    u32 data_w;
};

struct PsInputControl {
    u32 input_offset : 5;
    u32 use_default : 1;
    u32 : 2;
    u32 default_value : 2;
    u32 flat_shade : 1;
    u32 : 21;
};

struct VsOutputConfig {
    u32 : 1;
    u32 export_count_min_one : 5;
    u32 half_pack : 1;
    u32 : 25;
};

// Used for two registers, ps_input_ena and ps_input_addr, which share one bit layout and can
// therefore be compared with each other directly.
struct PsInput {
    union {
        struct {
            u32 persp_sample_ena : 1;
            u32 persp_center_ena : 1;
            u32 persp_centroid_ena : 1;
            u32 persp_pull_model_ena : 1;
            u32 linear_sample_ena : 1;
            u32 linear_center_ena : 1;
            u32 linear_centroid_ena : 1;
            u32 line_stipple_tex_ena : 1;
            u32 pos_x_float_ena : 1;
            u32 pos_y_float_ena : 1;
            u32 pos_z_float_ena : 1;
            u32 pos_w_float_ena : 1;
            u32 front_face_ena : 1;
            u32 ancillary_ena : 1;
            u32 sample_coverage_ena : 1;
            u32 pos_fixed_pt_ena : 1;
            u32 : 16;
        };
        u32 raw;
    };

    // Compares the sixteen named flags and masks off the upper half of the word, so stray bits
    // there cannot make two equal input sets look different.
    bool operator==(const PsInput& other) const {
        return (raw & 0xFFFF) == (other.raw & 0xFFFF);
    }
};

struct BarycentricControl {
    u32 : 24;
    u32 front_face_all_bits : 1;
    u32 : 7;
};

struct ShaderPosFormat {
    ShaderExportComp pos0 : 4;
    ShaderExportComp pos1 : 4;
    ShaderExportComp pos2 : 4;
    ShaderExportComp pos3 : 4;
    u32 : 16;
};

struct ColorExportFormat {
    u32 raw;

    // Returns the raw 4-bit code for target i, which must be below 8. Codes go up to 15 while
    // ShaderExportFormat names 0 to 9, so a cast to that enum can yield an unnamed value.
    u32 GetFormat(u32 i) const {
        return (raw >> (4 * i)) & 0xF;
    }
};

// Colour and alpha each have their own source factor, function and destination factor. The alpha
// set is meaningful when separate_alpha_blend is on; otherwise the colour set governs alpha as
// well.
struct BlendControl {
    BlendFactor color_src_factor : 5;
    BlendFunc color_func : 3;
    BlendFactor color_dst_factor : 5;
    u32 : 3;
    BlendFactor alpha_src_factor : 5;
    BlendFunc alpha_func : 3;
    BlendFactor alpha_dst_factor : 5;
    u32 separate_alpha_blend : 1;
    u32 enable : 1;
    u32 disable_rop3 : 1;
};

// The high part comes first in register order, so the two words cannot be read as one
// little-endian 64-bit value and have to be joined by hand.
struct IndexBufferBase {
    u32 base_addr_hi : 8;
    u32 : 24;
    u32 base_addr_lo;

    // Builds a 40-bit address and clears bit 0, since indices are at least two bytes wide. With
    // 0x12 in the high field and 0x34567801 in the low word the result is 0x1234567800. The high
    // part is widened first, as shifting a 32-bit value by 32 is undefined.
    VAddr Address() const {
        return ((VAddr{base_addr_hi} << 32) + base_addr_lo) & ~VAddr{1};
    }
};

struct DepthControl {
    u32 stencil_enable : 1;
    u32 depth_enable : 1;
    u32 depth_write_enable : 1;
    u32 depth_bounds_enable : 1;
    CompareFunc depth_func : 3;
    u32 backface_enable : 1;
    CompareFunc stencil_ref_func : 3;
    u32 : 9;
    CompareFunc stencil_bf_func : 3;
    u32 : 7;
    u32 enable_color_writes_on_depth_fail : 1;
    u32 disable_color_writes_on_depth_pass : 1;
};

struct ColorControl {
    u32 disable_dual_quad : 1;
    u32 : 2;
    u32 degamma_enable : 1;
    OperationMode mode : 3;
    u32 : 9;
    LogicOp rop3 : 8;
    u32 : 8;
};

struct DepthShaderControl {
    u32 z_export_enable : 1;
    u32 stencil_test_val_export_enable : 1;
    u32 stencil_op_val_export_enable : 1;
    u32 : 1;
    ZOrder z_order : 2;
    u32 kill_enable : 1;
    u32 coverage_to_mask_enable : 1;
    u32 mask_export_enable : 1;
    u32 exec_on_hier_fail : 1;
    u32 exec_on_noop : 1;
    u32 alpha_to_mask_disable : 1;
    u32 depth_before_shader : 1;
    ConservativeDepth conservative_z_export : 2;
    u32 : 17;
};

// The reset word 0x00090000 sets bits 16 and 19, so a fresh register file has clip_disable on and
// clip_space at ZeroToW.
struct ClipperControl {
    u32 user_clip_plane_enable : 6;
    u32 : 10;
    u32 clip_disable : 1;
    u32 : 2;
    ClipSpace clip_space : 1;
    u32 : 1;
    PrimKillCond vtx_kill_or : 1;
    u32 dx_rasterization_kill : 1;
    u32 : 1;
    u32 dx_linear_attr_clip_enable : 1;
    u32 : 1;
    u32 zclip_near_disable : 1;
    u32 zclip_far_disable : 1;
    u32 : 4;

    // True when both planes clip. Turning off just the near or just the far plane already makes
    // this false, so a caller that treats the planes separately must read the two bits itself.
    bool ZclipEnable() const {
        return !zclip_near_disable && !zclip_far_disable;
    }
};

// The reset word 0x00000004 sets bit 2 alone: front faces are clockwise, nothing is culled and
// polygon mode is off.
struct PolygonControl {
    u32 cull_front : 1;
    u32 cull_back : 1;
    FrontFace front_face : 1;
    u32 enable_polygon_mode : 2;
    PolygonMode polygon_mode_front : 3;
    PolygonMode polygon_mode_back : 3;
    u32 enable_polygon_offset_front : 1;
    u32 enable_polygon_offset_back : 1;
    u32 enable_polygon_offset_para : 1;
    u32 : 2;
    u32 enable_window_offset : 1;
    u32 : 2;
    ProvokingVtxLast provoking_vtx_last : 1;
    u32 persp_corr_dis : 1;
    u32 multi_prim_ib_ena : 1;
    u32 : 10;

    // With the enable field at zero the mode fields are ignored and polygons are filled; reading
    // them directly would give Point for a cleared register. When enabled, the front mode stands
    // for both faces and the back mode is not consulted.
    PolygonMode PolyMode() const {
        return enable_polygon_mode != 0 ? polygon_mode_front : PolygonMode::Fill;
    }
    // Packs the two flags into one number: 0 culls nothing, 1 front, 2 back and 3 both. These are
    // the values Vulkan uses for its cull mode flags.
    u32 CullingMode() const {
        return cull_front + 2 * cull_back;
    }
    // Any one of the three enables is enough. They cover front faces, back faces and the separate
    // para case, and PolygonOffset holds the amounts.
    bool NeedsBias() const {
        return enable_polygon_offset_front || enable_polygon_offset_back ||
               enable_polygon_offset_para;
    }
};

struct ViewportControl {
    u32 xscale_enable : 1;
    u32 xoffset_enable : 1;
    u32 yscale_enable : 1;
    u32 yoffset_enable : 1;
    u32 zscale_enable : 1;
    u32 zoffset_enable : 1;
    u32 : 2;
    u32 xy_transformed : 1;
    u32 z_transformed : 1;
    u32 w_transformed : 1;
    u32 perfcounter_ref : 1;
    u32 : 20;
};

struct VsOutputControl {
    u32 clip_distance_enable : 8;
    u32 cull_distance_enable : 8;
    u32 use_vtx_point_size : 1;
    u32 use_vtx_edge_flag : 1;
    u32 use_vtx_render_target_idx : 1;
    u32 use_vtx_viewport_idx : 1;
    u32 use_vtx_kill_flag : 1;
    u32 vs_out_misc_enable : 1;
    u32 vs_out_ccdist0_enable : 1;
    u32 vs_out_ccdist1_enable : 1;
    u32 vs_out_misc_side_bus_ena : 1;
    u32 use_vtx_gs_cut_flag : 1;
    u32 : 6;

    // One bit per distance, with i from 0 to 7. A mask of 0x05 enables distances 0 and 2. An i of
    // 8 to 31 reads as false because the field has eight bits.
    bool IsClipDistEnabled(u32 i) const {
        return (clip_distance_enable >> i) & 1;
    }
    bool IsCullDistEnabled(u32 i) const {
        return (cull_distance_enable >> i) & 1;
    }
};

struct LineControl {
    u32 width_fixed_point;

    // The register counts eighths of a pixel, so 8 gives 1.0 and 12 gives 1.5. A zero register
    // gives a width of 0, with no minimum applied here.
    float Width() const {
        return static_cast<float>(width_fixed_point) * 0.125f;
    }
};

// The maximum comes before the minimum, following register order, so positional initialisation
// must not assume the usual min, max order.
struct TessFactorClamp {
    float hs_max_tess;
    float hs_min_tess;
};

struct GsMode {
    // Three bits wide, so codes 5 to 7 can be read although GsScenario stops at 4.
    GsScenario mode : 3;
    u32 : 1;
    u32 cut_mode : 2;
    u32 : 5;
    u32 gs_c_pack_en : 1;
    u32 : 1;
    u32 es_passthru : 1;
    u32 compute_mode : 1;
    u32 fast_compute_mode : 1;
    u32 element_info_en : 1;
    u32 partial_thd_at_eoi : 1;
    u32 suppress_cuts : 1;
    u32 es_write_optimize : 1;
    u32 gs_write_optimize : 1;
    u32 onchip : 2;
    u32 : 9;
};

struct GsOnchip {
    u32 es_verts_per_subgroup : 11;
    u32 gs_prims_per_subgroup : 11;
    u32 : 10;
};

struct ModeControl {
    u32 msaa_enable : 1;
    u32 vport_scissor_enable : 1;
    u32 line_stripple_enable : 1;
    u32 send_unlit_stiles_to_pkr : 1;
    u32 : 28;
};

struct RingOffset {
    union {
        struct {
            u32 offset : 15;
            u32 : 17;
        };
        u32 raw;
    };
};

struct GsOutPrimitiveType {
    union {
        struct {
            GsOutputPrimitiveType outprim_type : 6;
            GsOutputPrimitiveType outprim_type1 : 6;
            GsOutputPrimitiveType outprim_type2 : 6;
            GsOutputPrimitiveType outprim_type3 : 6;
            u32 reserved : 3;
            u32 unique_type_per_stream : 1;
            u32 : 4;
        };
        u32 raw;
    };

    // Gives the output topology of one stream, 0 to 3. Without unique_type_per_stream the first
    // field serves all streams and the other three are ignored, so they may hold stale values. A
    // stream number above 3 also falls back to the first field.
    GsOutputPrimitiveType GetPrimitiveType(u32 stream) const {
        if (!unique_type_per_stream) {
            return outprim_type;
        }
        switch (stream) {
        case 1:
            return outprim_type1;
        case 2:
            return outprim_type2;
        case 3:
            return outprim_type3;
        default:
            return outprim_type;
        }
    }
};

struct IndexBufferType {
    union {
        struct {
            IndexType index_type : 2;
            IndexSwapMode swap_mode : 2;
            u32 : 28;
        };
        u32 raw;
    };
};

// The same word seen as a known stage combination through VgtStages, or as separate enables. Some
// enables are two bits wide because they also say which kind of program runs in that slot, so any
// non-zero value counts as on.
struct ShaderStageEnable {
    union {
        VgtStages raw;
        struct {
            u32 ls_en : 2;
            u32 hs_en : 1;
            u32 es_en : 2;
            u32 gs_en : 1;
            u32 vs_en : 2;
            u32 dynamic_hs : 1;
            u32 : 23;
        };
    };

    // Uses the same stage numbers as Regs::ProgramForStage: 0 pixel, 1 vertex, 2 geometry, 3
    // export, 4 hull, 5 local. For VgtStages::LsHs, 0x45, stages 4 and 5 are on while 2 and 3 are
    // off.
    bool IsStageEnabled(u32 stage) const {
        switch (stage) {
        case 0:
        case 1:
            // Stages 0 and 1 are reported as on without looking at the word, even at
            // VgtStages::Vs, where all bits are zero. Whether a program is really bound there has
            // to be judged from its address.
            return true;
        case 2:
            return gs_en;
        case 3:
            return es_en != 0;
        case 4:
            return hs_en;
        case 5:
            return ls_en != 0;
        default:
            return false;
        }
    }
};

struct LsHsConfig {
    u32 num_patches : 8;
    u32 hs_input_control_points : 6;
    u32 hs_output_control_points : 6;
    u32 : 12;
};

struct TessellationConfig {
    TessellationType type : 2;
    TessellationPartitioning partitioning : 3;
    TessellationTopology topology : 3;
    u32 : 24;
};

struct PolygonOffset {
    float depth_bias;
    float front_scale;
    float front_offset;
    float back_scale;
    float back_offset;
};

struct GsInstances {
    union {
        struct {
            u32 enable : 2;
            u32 count : 6;
            u32 : 24;
        };
        u32 raw;
    };

    // Both fields must be non-zero. An enable bit with a count of zero is treated as no
    // instancing, so callers can use count as a multiplier or loop bound without a zero case.
    bool IsEnabled() const {
        return enable != 0 && count != 0;
    }
};

struct StreamOutConfig {
    union {
        struct {
            u32 streamout_0_en : 1;
            u32 streamout_1_en : 1;
            u32 streamout_2_en : 1;
            u32 streamout_3_en : 1;
            u32 rast_stream : 3;
            u32 : 1;
            u32 rast_stream_mask : 4;
            u32 : 19;
            u32 use_rast_stream_mask : 1;
        };
        u32 raw;
    };
};

struct StreamOutBufferConfig {
    u32 stream_0_buf_en : 4;
    u32 stream_1_buf_en : 4;
    u32 stream_2_buf_en : 4;
    u32 stream_3_buf_en : 4;
    u32 : 16;
};

struct AaConfig {
    u32 msaa_num_samples : 3;
    u32 : 1;
    u32 aa_mask_centroid_dtmn : 1;
    u32 : 8;
    u32 max_sample_dst : 4;
    u32 : 3;
    u32 msaa_exposed_samples : 3;
    u32 : 1;
    u32 detail_to_exposed_mode : 2;
    u32 : 6;

    // The field is log2 of the count, so 0 gives 1 sample and 3 gives 8. This is the rasteriser's
    // setting, and each depth or colour surface stores its own count.
    u32 NumSamples() const {
        return 1u << msaa_num_samples;
    }
};

// The fields fill the word without a gap, so a change in one width moves all the fields above it.
// ColorBuffer interprets them; format and number_type stay plain integers here because they need
// translation first.
struct Color0Info {
    union {
        struct {
            EndianSwap endian : 2;
            u32 format : 5;
            u32 linear_general : 1;
            u32 number_type : 3;
            SwapMode comp_swap : 2;
            u32 fast_clear : 1;
            u32 compression : 1;
            u32 blend_clamp : 1;
            u32 blend_bypass : 1;
            u32 simple_float : 1;
            RoundMode round_mode : 1;
            u32 cmask_is_linear : 1;
            u32 blend_opt_dont_rd_dst : 3;
            u32 blend_opt_discard_pixel : 3;
            u32 fmask_compression_disable_ci : 1;
            u32 fmask_compress_1frag_only : 1;
            u32 dcc_enable : 1;
            u32 cmask_addr_type : 2;
            u32 alt_tile_mode : 1;
        };
        u32 raw;
    };
};

struct Color0Attrib {
    union {
        struct {
            u32 tile_mode_index : 5;
            u32 fmask_tile_mode_index : 5;
            u32 fmask_bank_height : 2;
            // Samples and fragments are stored separately, as a target may keep fewer colour
            // fragments than it has coverage samples.
            u32 num_samples_log2 : 3;
            u32 num_fragments_log2 : 2;
            u32 force_dst_alpha_1 : 1;
            u32 : 14;
        };
        u32 raw;
    };
};

// Component order of a colour target by its swap mode (rows) and number of components (columns).
extern const std::array<CompMapping, 16> mrt_swizzles;

// One of eight colour targets, fifteen register words long. The trailing padding belongs to the
// stride: without it, the second target in Regs::color_buffers would be read from the wrong
// registers. CMASK and FMASK have base addresses of their own beside the colour data.
struct ColorBuffer {
    u32 base_address;
    struct {
        u32 tile_max : 11;
        u32 : 9;
        u32 fmask_tile_max : 11;
        u32 : 1;
    } pitch;
    // Tiles of 8 by 8 pixels in a slice, less one. With 32639 here, a 32-bit format and one
    // fragment, GetColorSliceSize returns 32640 * 4 = 130560 units of 64 bytes.
    struct {
        u32 tile_max : 22;
        u32 : 10;
    } slice;
    // The low bits have two meanings. They are normally the first slice, but for a linear_general
    // surface the low byte is a byte offset, which Address reads through raw.
    union {
        struct {
            u32 slice_start : 11;
            u32 : 2;
            u32 slice_max : 11;
            u32 : 8;
        };
        u32 raw;
    } view;
    Color0Info info;
    Color0Attrib attrib;
    u32 pad0;
    u32 cmask_base_address;
    struct {
        u32 tile_max : 14;
        u32 : 18;
    } cmask_slice;
    u32 fmask_base_address;
    struct {
        u32 tile_max : 14;
        u32 : 18;
    } fmask_slice;
    u32 clear_word0;
    u32 clear_word1;
    u32 pad1[2];

    // A target counts as bound when it has both an address and a format, so a loop over the eight
    // targets can skip empty slots. Being explicit, it cannot turn a target into an integer by
    // accident.
    explicit operator bool() const {
        return base_address != 0 && info.format != 0;
    }
    // The base has 256-byte granularity, and a linear_general surface adds the missing low byte
    // from the view word. The shifted base ends in eight zero bits, so the OR acts as an addition:
    // base 0x1000 with view 0x40 gives 0x100040.
    VAddr Address() const {
        VAddr address = VAddr{base_address} << 8;
        if (info.linear_general) {
            address |= view.raw & 0xFF;
        }
        return address;
    }
    VAddr CmaskAddress() const {
        return VAddr{cmask_base_address} << 8;
    }
    VAddr FmaskAddress() const {
        return VAddr{fmask_base_address} << 8;
    }
    u32 Pitch() const {
        return (pitch.tile_max + 1) * 8;
    }
    // Height has no field of its own and is derived from the slice size: (32639 + 1) * 64 pixels
    // over a pitch of 1920 gives 1088. Like the pitch, it includes padding. Pitch is at least 8,
    // so the division cannot be by zero, and the product stays within 2^28.
    u32 Height() const {
        return ((slice.tile_max + 1) * 64) / Pitch();
    }
    // Counts stored fragments, not coverage samples, because this is what decides how much memory
    // the surface takes; GetColorSliceSize multiplies by it.
    u32 NumSamples() const {
        return 1u << attrib.num_fragments_log2;
    }
    // For a linear_general surface the slice_start bits hold the byte offset that Address has
    // already applied, so reading them as a slice would count the offset twice.
    u32 BaseSlice() const {
        return info.linear_general ? 0 : view.slice_start;
    }
    // Slices up to and including the last one viewed, counted from slice 0. Subtract BaseSlice to
    // get the number of slices in the view itself.
    u32 NumSlices() const {
        return view.slice_max + 1;
    }
    // The linear_general flag takes priority over the index in the attribute word, which is then
    // not looked at. Use this rather than attrib.tile_mode_index so that the two cannot disagree.
    TileMode GetTileMode() const {
        return info.linear_general ? TileMode::DisplayLinearGeneral
                                   : static_cast<TileMode>(attrib.tile_mode_index);
    }
    bool IsTiled() const {
        const TileMode mode = GetTileMode();
        return mode != TileMode::DisplayLinearAligned && mode != TileMode::DisplayLinearGeneral;
    }
    // A plain cast of the 5-bit code, so the result may be a format with no name or no components.
    // Swizzle handles that case by falling back to the identity order.
    DataFormat GetDataFmt() const {
        return static_cast<DataFormat>(info.format);
    }
    // Code 6 is translated to sRGB by name, while the other codes of the 3-bit field carry over
    // with the same number. This is the format as the register states it, before any remapping.
    NumberFormat GetFixedNumberFormat() const {
        return info.number_type == 6 ? NumberFormat::Srgb
                                     : static_cast<NumberFormat>(info.number_type);
    }
    // The remapping looks at the data format as well, so the result can differ from what
    // number_type says. Pair it with a data format that has been treated in the same way.
    NumberFormat GetNumberFmt() const {
        return RemapNumberFormat(GetFixedNumberFormat(), GetDataFmt());
    }
    // One slice in units of 64 bytes.
    u64 GetColorSliceSize() const;
    // Looks up a row by swap mode and a column by component count. Alternate with four components
    // gives index 1 * 4 + 4 - 1 = 7, which is blue, green, red, alpha.
    CompMapping Swizzle() const;
};
static_assert(sizeof(ColorBuffer) == 60);

struct StreamOutControl {
    u32 offset_update_done : 1;
    u32 : 31;
};

struct VgtNumInstances {
    u32 num_instances;

    // A cleared register means a single instance, so a draw that did not set the count still draws
    // once.
    u32 NumInstances() const {
        return num_instances == 0 ? 1 : num_instances;
    }
};

struct TessFactorMemoryBase {
    u32 base;
};

// The register file, 0xD000 words long and indexed by absolute register number. It is large,
// 212992 bytes, so it is better held by reference than copied onto a stack. Writes through
// reg_array show up in the named fields at once, with no notification or validation.
struct Regs {
    static constexpr u32 NumRegs = 0xD000;

    // The two views share storage, and reading one after writing the other relies on the compiler
    // allowing type punning through a union. The padding counts are words. To name a register
    // inside a gap, split that padding so its parts and the new field add up to the old count.
    union {
        std::array<u32, NumRegs> reg_array;
        struct {
        u32 _pad0[0x2C08];
        // Graphics programs are 0x40 words apart: 20 words of record plus 0x2C of padding. The
        // order in memory is pixel, vertex, geometry, export, hull, local, matching stages 0 to 5
        // in ProgramForStage.
        ShaderProgram ps_program;
        u32 _pad1[0x2C];
        ShaderProgram vs_program;
        u32 _pad2[0x2C];
        ShaderProgram gs_program;
        u32 _pad3[0x2C];
        ShaderProgram es_program;
        u32 _pad4[0x2C];
        ShaderProgram hs_program;
        u32 _pad5[0x2C];
        ShaderProgram ls_program;
        u32 _pad6[0xA4];
        ComputeProgram cs_program;
        u32 _pad7[0x71B0];
        DepthRenderControl depth_render_control;
        u32 _pad8[0x1];
        DepthView depth_view;
        DepthRenderOverride depth_render_override;
        u32 _pad9[0x1];
        Address depth_htile_data_base;
        u32 _pad10[0x2];
        float depth_bounds_min;
        float depth_bounds_max;
        u32 stencil_clear;
        float depth_clear;
        Scissor screen_scissor;
        u32 _pad11[0x2];
        DepthBuffer depth_buffer;
        u32 _pad12[0x8];
        BorderColorBuffer ta_bc_base;
        u32 _pad13[0x5E];
        WindowOffset window_offset;
        ViewportScissor window_scissor;
        u32 _pad14[0xB];
        ColorBufferMask color_target_mask;
        ColorBufferMask color_shader_mask;
        ViewportScissor generic_scissor;
        u32 _pad15[0x2];
        // Each entry takes two words, so entry i starts at register 0xA094 + 2 * i. The depth
        // ranges follow directly at 0xA0B4 with the same stride, and SetDefaults fills both in one
        // loop.
        std::array<ViewportScissor, 16> viewport_scissors;
        std::array<ViewportDepth, 16> viewport_depths;
        u32 _pad16[0x2E];
        u32 index_offset;
        u32 primitive_restart_index;
        u32 _pad17[0x1];
        BlendConstants blend_constants;
        u32 _pad18[0x2];
        StencilControl stencil_control;
        StencilRefMask stencil_ref_front;
        StencilRefMask stencil_ref_back;
        u32 _pad19[0x1];
        std::array<ViewportBounds, 16> viewports;
        std::array<ClipUserData, 6> clip_user_data;
        u32 _pad20[0xA];
        std::array<PsInputControl, 32> ps_inputs;
        VsOutputConfig vs_output_config;
        u32 _pad21[0x1];
        PsInput ps_input_ena;
        PsInput ps_input_addr;
        u32 _pad22[0x1];
        // Reset to 2 by SetDefaults, so a zero here was written later by a packet.
        u32 num_interp;
        u32 _pad23[0x1];
        BarycentricControl barycentric_control;
        u32 _pad24[0xA];
        ShaderPosFormat shader_pos_format;
        ShaderExportFormat z_export_format;
        ColorExportFormat color_export_format;
        u32 _pad25[0x1A];
        std::array<BlendControl, 8> blend_control;
        u32 _pad26[0x11];
        // Register 0xA1F9 holds the high bits and 0xA1FA the low word; join them through Address.
        IndexBufferBase index_base_address;
        u32 _pad27[0x1];
        u32 draw_initiator;
        u32 _pad28[0x3];
        DepthControl depth_control;
        u32 _pad29[0x1];
        ColorControl color_control;
        DepthShaderControl depth_shader_control;
        ClipperControl clipper_control;
        PolygonControl polygon_control;
        ViewportControl viewport_control;
        VsOutputControl vs_output_control;
        u32 _pad30[0x7A];
        LineControl line_control;
        u32 _pad31[0x4];
        TessFactorClamp hs_clamp;
        u32 _pad32[0x7];
        GsMode vgt_gs_mode;
        GsOnchip vgt_gs_onchip_control;
        ModeControl mode_control;
        u32 _pad33[0x5];
        RingOffset vgt_gsvs_ring_offset_1;
        RingOffset vgt_gsvs_ring_offset_2;
        RingOffset vgt_gsvs_ring_offset_3;
        GsOutPrimitiveType vgt_gs_out_prim_type;
        u32 _pad34[0x1];
        u32 index_size;
        u32 max_index_size;
        IndexBufferType index_buffer_type;
        u32 _pad35[0x1];
        u32 enable_primitive_id;
        u32 _pad36[0x3];
        u32 enable_primitive_restart;
        u32 _pad37[0x2];
        u32 vgt_instance_step_rate_0;
        u32 vgt_instance_step_rate_1;
        u32 _pad38[0x1];
        u32 vgt_esgs_ring_itemsize;
        u32 vgt_gsvs_ring_itemsize;
        u32 _pad39[0x21];
        u32 vgt_gs_max_vert_out;
        u32 _pad40[0x6];
        ShaderStageEnable stage_enable;
        LsHsConfig ls_hs_config;
        std::array<u32, 4> vgt_gs_vert_itemsize;
        TessellationConfig tess_config;
        u32 _pad41[0x3];
        PolygonOffset poly_offset;
        GsInstances vgt_gs_instance_cnt;
        StreamOutConfig vgt_strmout_config;
        StreamOutBufferConfig vgt_strmout_buffer_config;
        u32 _pad42[0x11];
        AaConfig aa_config;
        u32 _pad43[0x1F];
        // Target i starts at register 0xA318 + 15 * i, so target 1 is at 0xA327 and the last word
        // of target 7 is 0xA38F.
        std::array<ColorBuffer, 8> color_buffers;
        u32 _pad44[0x1CAF];
        StreamOutControl cp_strmout_cntl;
        u32 _pad45[0x200];
        u32 vgt_esgs_ring_size;
        u32 vgt_gsvs_ring_size;
        PrimitiveType primitive_type;
        u32 _pad46[0x9];
        u32 num_indices;
        VgtNumInstances num_instances;
        u32 _pad47[0x2];
        TessFactorMemoryBase vgt_tf_memory_base;
        // Fills the space after 0xC250 up to 0xCFFF, so the struct view is as long as reg_array.
        u32 _pad48[0xDAF];
        };
    };

    // Clears the whole file, then copies in the window and viewport block, then sets single
    // registers. The clear has to come first, as it would wipe the other values. Registers that
    // are not listed there end up as zero, and anything written before the call is lost.
    void SetDefaults();

    // In line: the pre-walk asks for every stage of every draw, with the stage known where it asks.
    const ShaderProgram* ProgramForStage(u32 stage) const {
        // The numbering agrees with ShaderStageEnable::IsStageEnabled. The pointer is returned
        // whether or not the stage is enabled, so callers should ask that first. It points into
        // this register file, so later register writes change what it shows.
        switch (stage) {
        case 0:
            return &ps_program;
        case 1:
            return &vs_program;
        case 2:
            return &gs_program;
        case 3:
            return &es_program;
        case 4:
            return &hs_program;
        case 5:
            return &ls_program;
        default:
            // Compute is not one of these stages; it uses cs_program, whose record has another
            // type.
            return nullptr;
        }
    }

    // A rectangle list counts as unclipped whatever the clipper register says, so check this
    // rather than clip_disable alone.
    bool IsClipDisabled() const {
        return clipper_control.clip_disable || primitive_type == PrimitiveType::RectList;
    }
};
// Catches a padding count that makes the struct view longer than the array. A view that came out
// shorter would go unnoticed here, which is why the offsets below are checked one by one.
static_assert(sizeof(Regs) == Regs::NumRegs * 4);

// Each field is checked for its register number and for its length in words. When a record
// changes, a failure here names the first field that moved; correct the record or the padding
// before it, not the expected number.
static_assert(offsetof(Regs, ps_program) == 0x2C08 * 4);
static_assert(sizeof(Regs::ps_program) == 20 * 4);
static_assert(offsetof(Regs, vs_program) == 0x2C48 * 4);
static_assert(sizeof(Regs::vs_program) == 20 * 4);
static_assert(offsetof(Regs, gs_program) == 0x2C88 * 4);
static_assert(sizeof(Regs::gs_program) == 20 * 4);
static_assert(offsetof(Regs, es_program) == 0x2CC8 * 4);
static_assert(sizeof(Regs::es_program) == 20 * 4);
static_assert(offsetof(Regs, hs_program) == 0x2D08 * 4);
static_assert(sizeof(Regs::hs_program) == 20 * 4);
static_assert(offsetof(Regs, ls_program) == 0x2D48 * 4);
static_assert(sizeof(Regs::ls_program) == 20 * 4);
static_assert(offsetof(Regs, cs_program) == 0x2E00 * 4);
static_assert(sizeof(Regs::cs_program) == 80 * 4);
static_assert(offsetof(Regs, depth_render_control) == 0xA000 * 4);
static_assert(sizeof(Regs::depth_render_control) == 1 * 4);
static_assert(offsetof(Regs, depth_view) == 0xA002 * 4);
static_assert(sizeof(Regs::depth_view) == 1 * 4);
static_assert(offsetof(Regs, depth_render_override) == 0xA003 * 4);
static_assert(sizeof(Regs::depth_render_override) == 1 * 4);
static_assert(offsetof(Regs, depth_htile_data_base) == 0xA005 * 4);
static_assert(sizeof(Regs::depth_htile_data_base) == 1 * 4);
static_assert(offsetof(Regs, depth_bounds_min) == 0xA008 * 4);
static_assert(sizeof(Regs::depth_bounds_min) == 1 * 4);
static_assert(offsetof(Regs, depth_bounds_max) == 0xA009 * 4);
static_assert(sizeof(Regs::depth_bounds_max) == 1 * 4);
static_assert(offsetof(Regs, stencil_clear) == 0xA00A * 4);
static_assert(sizeof(Regs::stencil_clear) == 1 * 4);
static_assert(offsetof(Regs, depth_clear) == 0xA00B * 4);
static_assert(sizeof(Regs::depth_clear) == 1 * 4);
static_assert(offsetof(Regs, screen_scissor) == 0xA00C * 4);
static_assert(sizeof(Regs::screen_scissor) == 2 * 4);
static_assert(offsetof(Regs, depth_buffer) == 0xA010 * 4);
static_assert(sizeof(Regs::depth_buffer) == 8 * 4);
static_assert(offsetof(Regs, ta_bc_base) == 0xA020 * 4);
static_assert(sizeof(Regs::ta_bc_base) == 2 * 4);
static_assert(offsetof(Regs, window_offset) == 0xA080 * 4);
static_assert(sizeof(Regs::window_offset) == 1 * 4);
static_assert(offsetof(Regs, window_scissor) == 0xA081 * 4);
static_assert(sizeof(Regs::window_scissor) == 2 * 4);
static_assert(offsetof(Regs, color_target_mask) == 0xA08E * 4);
static_assert(sizeof(Regs::color_target_mask) == 1 * 4);
static_assert(offsetof(Regs, color_shader_mask) == 0xA08F * 4);
static_assert(sizeof(Regs::color_shader_mask) == 1 * 4);
static_assert(offsetof(Regs, generic_scissor) == 0xA090 * 4);
static_assert(sizeof(Regs::generic_scissor) == 2 * 4);
static_assert(offsetof(Regs, viewport_scissors) == 0xA094 * 4);
static_assert(sizeof(Regs::viewport_scissors) == 32 * 4);
static_assert(offsetof(Regs, viewport_depths) == 0xA0B4 * 4);
static_assert(sizeof(Regs::viewport_depths) == 32 * 4);
static_assert(offsetof(Regs, index_offset) == 0xA102 * 4);
static_assert(sizeof(Regs::index_offset) == 1 * 4);
static_assert(offsetof(Regs, primitive_restart_index) == 0xA103 * 4);
static_assert(sizeof(Regs::primitive_restart_index) == 1 * 4);
static_assert(offsetof(Regs, blend_constants) == 0xA105 * 4);
static_assert(sizeof(Regs::blend_constants) == 4 * 4);
static_assert(offsetof(Regs, stencil_control) == 0xA10B * 4);
static_assert(sizeof(Regs::stencil_control) == 1 * 4);
static_assert(offsetof(Regs, stencil_ref_front) == 0xA10C * 4);
static_assert(sizeof(Regs::stencil_ref_front) == 1 * 4);
static_assert(offsetof(Regs, stencil_ref_back) == 0xA10D * 4);
static_assert(sizeof(Regs::stencil_ref_back) == 1 * 4);
static_assert(offsetof(Regs, viewports) == 0xA10F * 4);
// Sixteen viewports of six floats each, so viewport i starts at register 0xA10F + 6 * i.
static_assert(sizeof(Regs::viewports) == 96 * 4);
static_assert(offsetof(Regs, clip_user_data) == 0xA16F * 4);
static_assert(sizeof(Regs::clip_user_data) == 24 * 4);
static_assert(offsetof(Regs, ps_inputs) == 0xA191 * 4);
static_assert(sizeof(Regs::ps_inputs) == 32 * 4);
static_assert(offsetof(Regs, vs_output_config) == 0xA1B1 * 4);
static_assert(sizeof(Regs::vs_output_config) == 1 * 4);
static_assert(offsetof(Regs, ps_input_ena) == 0xA1B3 * 4);
static_assert(sizeof(Regs::ps_input_ena) == 1 * 4);
static_assert(offsetof(Regs, ps_input_addr) == 0xA1B4 * 4);
static_assert(sizeof(Regs::ps_input_addr) == 1 * 4);
static_assert(offsetof(Regs, num_interp) == 0xA1B6 * 4);
static_assert(sizeof(Regs::num_interp) == 1 * 4);
static_assert(offsetof(Regs, barycentric_control) == 0xA1B8 * 4);
static_assert(sizeof(Regs::barycentric_control) == 1 * 4);
static_assert(offsetof(Regs, shader_pos_format) == 0xA1C3 * 4);
static_assert(sizeof(Regs::shader_pos_format) == 1 * 4);
static_assert(offsetof(Regs, z_export_format) == 0xA1C4 * 4);
static_assert(sizeof(Regs::z_export_format) == 1 * 4);
static_assert(offsetof(Regs, color_export_format) == 0xA1C5 * 4);
static_assert(sizeof(Regs::color_export_format) == 1 * 4);
static_assert(offsetof(Regs, blend_control) == 0xA1E0 * 4);
static_assert(sizeof(Regs::blend_control) == 8 * 4);
static_assert(offsetof(Regs, index_base_address) == 0xA1F9 * 4);
static_assert(sizeof(Regs::index_base_address) == 2 * 4);
static_assert(offsetof(Regs, draw_initiator) == 0xA1FC * 4);
static_assert(sizeof(Regs::draw_initiator) == 1 * 4);
static_assert(offsetof(Regs, depth_control) == 0xA200 * 4);
static_assert(sizeof(Regs::depth_control) == 1 * 4);
static_assert(offsetof(Regs, color_control) == 0xA202 * 4);
static_assert(sizeof(Regs::color_control) == 1 * 4);
static_assert(offsetof(Regs, depth_shader_control) == 0xA203 * 4);
static_assert(sizeof(Regs::depth_shader_control) == 1 * 4);
static_assert(offsetof(Regs, clipper_control) == 0xA204 * 4);
static_assert(sizeof(Regs::clipper_control) == 1 * 4);
static_assert(offsetof(Regs, polygon_control) == 0xA205 * 4);
static_assert(sizeof(Regs::polygon_control) == 1 * 4);
static_assert(offsetof(Regs, viewport_control) == 0xA206 * 4);
static_assert(sizeof(Regs::viewport_control) == 1 * 4);
static_assert(offsetof(Regs, vs_output_control) == 0xA207 * 4);
static_assert(sizeof(Regs::vs_output_control) == 1 * 4);
static_assert(offsetof(Regs, line_control) == 0xA282 * 4);
static_assert(sizeof(Regs::line_control) == 1 * 4);
static_assert(offsetof(Regs, hs_clamp) == 0xA287 * 4);
static_assert(sizeof(Regs::hs_clamp) == 2 * 4);
static_assert(offsetof(Regs, vgt_gs_mode) == 0xA290 * 4);
static_assert(sizeof(Regs::vgt_gs_mode) == 1 * 4);
static_assert(offsetof(Regs, vgt_gs_onchip_control) == 0xA291 * 4);
static_assert(sizeof(Regs::vgt_gs_onchip_control) == 1 * 4);
static_assert(offsetof(Regs, mode_control) == 0xA292 * 4);
static_assert(sizeof(Regs::mode_control) == 1 * 4);
static_assert(offsetof(Regs, vgt_gsvs_ring_offset_1) == 0xA298 * 4);
static_assert(sizeof(Regs::vgt_gsvs_ring_offset_1) == 1 * 4);
static_assert(offsetof(Regs, vgt_gsvs_ring_offset_2) == 0xA299 * 4);
static_assert(sizeof(Regs::vgt_gsvs_ring_offset_2) == 1 * 4);
static_assert(offsetof(Regs, vgt_gsvs_ring_offset_3) == 0xA29A * 4);
static_assert(sizeof(Regs::vgt_gsvs_ring_offset_3) == 1 * 4);
static_assert(offsetof(Regs, vgt_gs_out_prim_type) == 0xA29B * 4);
static_assert(sizeof(Regs::vgt_gs_out_prim_type) == 1 * 4);
static_assert(offsetof(Regs, index_size) == 0xA29D * 4);
static_assert(sizeof(Regs::index_size) == 1 * 4);
static_assert(offsetof(Regs, max_index_size) == 0xA29E * 4);
static_assert(sizeof(Regs::max_index_size) == 1 * 4);
static_assert(offsetof(Regs, index_buffer_type) == 0xA29F * 4);
static_assert(sizeof(Regs::index_buffer_type) == 1 * 4);
static_assert(offsetof(Regs, enable_primitive_id) == 0xA2A1 * 4);
static_assert(sizeof(Regs::enable_primitive_id) == 1 * 4);
static_assert(offsetof(Regs, enable_primitive_restart) == 0xA2A5 * 4);
static_assert(sizeof(Regs::enable_primitive_restart) == 1 * 4);
static_assert(offsetof(Regs, vgt_instance_step_rate_0) == 0xA2A8 * 4);
static_assert(sizeof(Regs::vgt_instance_step_rate_0) == 1 * 4);
static_assert(offsetof(Regs, vgt_instance_step_rate_1) == 0xA2A9 * 4);
static_assert(sizeof(Regs::vgt_instance_step_rate_1) == 1 * 4);
static_assert(offsetof(Regs, vgt_esgs_ring_itemsize) == 0xA2AB * 4);
static_assert(sizeof(Regs::vgt_esgs_ring_itemsize) == 1 * 4);
static_assert(offsetof(Regs, vgt_gsvs_ring_itemsize) == 0xA2AC * 4);
static_assert(sizeof(Regs::vgt_gsvs_ring_itemsize) == 1 * 4);
static_assert(offsetof(Regs, vgt_gs_max_vert_out) == 0xA2CE * 4);
static_assert(sizeof(Regs::vgt_gs_max_vert_out) == 1 * 4);
static_assert(offsetof(Regs, stage_enable) == 0xA2D5 * 4);
static_assert(sizeof(Regs::stage_enable) == 1 * 4);
static_assert(offsetof(Regs, ls_hs_config) == 0xA2D6 * 4);
static_assert(sizeof(Regs::ls_hs_config) == 1 * 4);
static_assert(offsetof(Regs, vgt_gs_vert_itemsize) == 0xA2D7 * 4);
static_assert(sizeof(Regs::vgt_gs_vert_itemsize) == 4 * 4);
static_assert(offsetof(Regs, tess_config) == 0xA2DB * 4);
static_assert(sizeof(Regs::tess_config) == 1 * 4);
static_assert(offsetof(Regs, poly_offset) == 0xA2DF * 4);
static_assert(sizeof(Regs::poly_offset) == 5 * 4);
static_assert(offsetof(Regs, vgt_gs_instance_cnt) == 0xA2E4 * 4);
static_assert(sizeof(Regs::vgt_gs_instance_cnt) == 1 * 4);
static_assert(offsetof(Regs, vgt_strmout_config) == 0xA2E5 * 4);
static_assert(sizeof(Regs::vgt_strmout_config) == 1 * 4);
static_assert(offsetof(Regs, vgt_strmout_buffer_config) == 0xA2E6 * 4);
static_assert(sizeof(Regs::vgt_strmout_buffer_config) == 1 * 4);
static_assert(offsetof(Regs, aa_config) == 0xA2F8 * 4);
static_assert(sizeof(Regs::aa_config) == 1 * 4);
static_assert(offsetof(Regs, color_buffers) == 0xA318 * 4);
// Eight targets of fifteen words, which fails if ColorBuffer loses its trailing padding.
static_assert(sizeof(Regs::color_buffers) == 120 * 4);
static_assert(offsetof(Regs, cp_strmout_cntl) == 0xC03F * 4);
static_assert(sizeof(Regs::cp_strmout_cntl) == 1 * 4);
static_assert(offsetof(Regs, vgt_esgs_ring_size) == 0xC240 * 4);
static_assert(sizeof(Regs::vgt_esgs_ring_size) == 1 * 4);
static_assert(offsetof(Regs, vgt_gsvs_ring_size) == 0xC241 * 4);
static_assert(sizeof(Regs::vgt_gsvs_ring_size) == 1 * 4);
static_assert(offsetof(Regs, primitive_type) == 0xC242 * 4);
static_assert(sizeof(Regs::primitive_type) == 1 * 4);
static_assert(offsetof(Regs, num_indices) == 0xC24C * 4);
static_assert(sizeof(Regs::num_indices) == 1 * 4);
static_assert(offsetof(Regs, num_instances) == 0xC24D * 4);
static_assert(sizeof(Regs::num_instances) == 1 * 4);
static_assert(offsetof(Regs, vgt_tf_memory_base) == 0xC250 * 4);
static_assert(sizeof(Regs::vgt_tf_memory_base) == 1 * 4);

// The trailer a guest shader program carries after its code.
struct BinaryInfo {
    // Seven characters with no terminator, since version follows at once. Compare it by length, as
    // HasSignature does with memcmp, and not as a C string.
    u8 signature[7];
    u8 version;
    u32 pssl_or_cg : 1;
    u32 cached : 1;
    u32 type : 4;
    u32 source_type : 2;
    // Length of the program's code in bytes, up to 2^24 - 1. GetParams divides it by 4 to get
    // dwords.
    u32 length : 24;
    u8 chunk_usage_base_offset_in_dw;
    u8 num_input_usage_slots;
    u8 is_srt : 1;
    u8 is_srt_used_info_valid : 1;
    u8 is_extended_usage_info : 1;
    u8 reserved2 : 5;
    u8 reserved3;
    // Starts at byte 16, so no hidden padding arises, but it raises the struct's alignment to 8.
    u64 shader_hash;
    u32 crc32;
    u32 : 32;
};
// ReadBinaryInfo copies exactly this many bytes out of the guest's code, and FindBinaryInfo checks
// the same number before it follows the leading literal.
static_assert(sizeof(BinaryInfo) == 32);

// How far past a program's start its binary-info trailer is searched for when the leading
// literal does not name its place.
constexpr u32 BinaryInfoSearchDwords = 0x4000;
// The trailer is only 4-byte aligned inside the guest's code, below what the struct needs, so it
// is handed out as a copy rather than as a reference into the code.
// Fatal when the program has no trailer.
BinaryInfo SearchBinaryInfo(const u32* code);
// Empty when the program has no trailer.
std::optional<BinaryInfo> FindBinaryInfo(const u32* code);

// The user data, code and hash of a shader or compute program, identified by its trailer.
template <typename Program>
Shader::ShaderParams GetParams(const Program& program) {
    // The template keyword is required because Program is a dependent type; without it the angle
    // bracket would parse as a comparison. The address must point at readable code, since the
    // search reads the first word straight away.
    const u32* code = program.template Address<const u32*>();
    // Does not return normally when there is no trailer. Code that must cope with such programs
    // should call FindBinaryInfo itself before coming here.
    const BinaryInfo info = SearchBinaryInfo(code);
    // The span is a view into guest memory and owns nothing, so it is good only while that memory
    // stays mapped and unchanged. The byte length is rounded down to whole dwords: 0x102 bytes
    // give 64 dwords.
    return Shader::ShaderParams{
        .user_data = program.user_data,
        .code = std::span<const u32>(code, static_cast<size_t>(info.length) / 4),
        .hash = info.shader_hash,
    };
}

} // namespace AmdGpu
