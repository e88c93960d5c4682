// Decoded fields that the assembler's text does not show (derived control fields, value types,
// operand counts), encodings this GPU generation lacks (built from their bit layouts), and the
// failures of malformed or truncated code.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"
#include "tools/gcn/gcn_code.h"

namespace {

using namespace Shader::Gcn;

// Tests the decoder on chosen instructions, taken either from an assembled listing through
// Assembled or from words put together bit by bit with the small encoders below. Both routes go
// through DecodeWords, which decodes one instruction and can report how many words it took. Tests
// that expect a refusal hold a ThrowingAsserts object, which turns failed assertions into
// exceptions for as long as it lives. The closing tests leave decoding aside and query the
// instruction format table and the opcode names directly.
class ThrowingAsserts {
public:
    ThrowingAsserts() {
        kel::assert_throws = true;
    }
    ~ThrowingAsserts() {
        // Resets to false rather than to an earlier value, so of two nested objects the inner one
        // would end throwing for both. Being a destructor, it also runs when an ASSERT leaves the
        // test early.
        kel::assert_throws = false;
    }
};

// The slice covers exactly the given words, so a decoder that needs more has to fail rather than
// read on. `consumed` is counted in words, while GcnInst::length is in bytes.
GcnInst DecodeWords(const std::vector<u32>& words, std::size_t* consumed = nullptr) {
    GcnCodeSlice slice{words.data(), words.data() + words.size()};
    GcnDecodeContext decoder;
    GcnInst inst = decoder.decodeInstruction(slice);
    if (consumed) {
        *consumed = static_cast<std::size_t>(slice.m_ptr - words.data());
    }
    return inst;
}

// Decodes one instruction of the assembled case listing, found by its canonical text.
GcnInst Assembled(const std::string& text) {
    // Built once, on first use, and shared by the tests. If a text occurs twice in the listing,
    // the later words replace the earlier ones.
    static const auto lines = [] {
        std::map<std::string, std::vector<u32>> map;
        for (const auto& line : KelTest::Gcn::ReadListing(KEL_GCN_DIR "/decode_cases.enc.txt")) {
            map[line.text] = line.Words();
        }
        return map;
    }();
    const auto it = lines.find(text);
    if (it == lines.end()) {
        ADD_FAILURE() << "not in the listing: " << text;
        // An unknown text is reported and gives an empty instruction, so the caller's own checks
        // then run on that and may fail too.
        return {};
    }
    std::size_t consumed = 0;
    GcnInst inst = DecodeWords(it->second, &consumed);
    // Makes each use of a listed case also check that the decoder stops at the end of its words.
    EXPECT_EQ(consumed, it->second.size()) << text;
    return inst;
}

// Bit layouts of encodings the assembler cannot produce for this generation.
u64 Vop3(u32 local, u32 vdst, u32 src0, u32 src1, u32 src2, u32 high_bits = 0) {
    // The ten-bit opcode is split: its low nine bits go to bits 17 to 25 and bit 9 goes to bit 16.
    // Local 771 is 512 + 259, so bit 16 is set and 259 goes into the main field.
    const u32 lo = 0xD0000000u | ((local >> 9) << 16) | ((local & 0x1FF) << 17) | vdst;
    // Each source takes nine bits, in which vector register n is written as 256 + n.
    const u32 hi = src0 | (src1 << 9) | (src2 << 18) | high_bits;
    return u64{lo} | (u64{hi} << 32);
}

std::vector<u32> Words(u64 value) {
    // Low word first, the order in which the decoder reads an instruction.
    return {static_cast<u32>(value), static_cast<u32>(value >> 32)};
}

// The caller passes src0 as a full nine-bit code, so 249, 250 and 255 can be used to announce a
// following word.
u32 Vop1(u32 local, u32 vdst, u32 src0) {
    return 0x7E000000u | (vdst << 17) | (local << 9) | src0;
}

// vsrc1 is a plain vector register number without the 256 that src0 needs. Locals 62 and 63 would
// produce the fixed bits of VOPC and VOP1 instead.
u32 Vop2(u32 local, u32 vdst, u32 src0, u32 vsrc1) {
    return (local << 25) | (vdst << 17) | (vsrc1 << 9) | src0;
}

// The compare opcode is shifted into the place where VOP1 and VOP2 have their destination, so
// there is no destination parameter.
u32 Vopc(u32 local, u32 src0, u32 vsrc1) {
    return 0x7C000000u | (local << 17) | (vsrc1 << 9) | src0;
}

TEST(GcnDecode, EncodingIsIdentifiedFromTheFixedBits) {
    // Several prefixes contain shorter ones: the SOP1, SOPC and SOPP words also begin with the
    // 1011 of SOPK and the 10 of SOP2, and VOP1 and VOPC share the clear top bit of VOP2. The
    // longer match has to win.
    const std::vector<std::pair<u32, InstEncoding>> cases{
        {0xBE800000, InstEncoding::SOP1},   {0xBF810000, InstEncoding::SOPP},
        {0xBF000000, InstEncoding::SOPC},   {0x7E000000, InstEncoding::VOP1},
        {0x7C000000, InstEncoding::VOPC},   {0xD0000000, InstEncoding::VOP3},
        {0xF8000000, InstEncoding::EXP},    {0xCC000000, InstEncoding::VOP3P},
        {0xC8000000, InstEncoding::VINTRP}, {0xD8000000, InstEncoding::DS},
        {0xE0000000, InstEncoding::MUBUF},  {0xE8000000, InstEncoding::MTBUF},
        {0xF0000000, InstEncoding::MIMG},   {0xC0000000, InstEncoding::SMRD},
        {0xB0000000, InstEncoding::SOPK},   {0x80000000, InstEncoding::SOP2},
        {0x00000000, InstEncoding::VOP2},   {0xD4000000, InstEncoding::ILLEGAL},
        {0xDC000000, InstEncoding::ILLEGAL}, {0xE4000000, InstEncoding::ILLEGAL},
        {0xEC000000, InstEncoding::ILLEGAL}, {0xF4000000, InstEncoding::ILLEGAL},
        {0xFC000000, InstEncoding::ILLEGAL},
    };
    for (const auto& [word, encoding] : cases) {
        EXPECT_EQ(GetInstructionEncoding(word), encoding) << std::hex << word;
    }
}

TEST(GcnDecode, ScalarOperandsAndLiterals) {
    const GcnInst mov = Assembled("s_mov_b32 vcc_hi, 0x12345678");
    EXPECT_EQ(mov.opcode, Opcode::S_MOV_B32);
    EXPECT_EQ(mov.encoding, InstEncoding::SOP1);
    EXPECT_EQ(mov.src[0].field, OperandField::LiteralConst);
    EXPECT_EQ(mov.src[0].code, 0x12345678u);
    EXPECT_EQ(mov.dst[0].field, OperandField::VccHi);
    // The length is in bytes and includes the literal word: 4 + 4.
    EXPECT_EQ(mov.length, 8u);
    EXPECT_EQ(mov.category, InstCategory::ScalarALU);

    const GcnInst end = Assembled("s_endpgm");
    EXPECT_EQ(end.opcode, Opcode::S_ENDPGM);
    EXPECT_EQ(end.length, 4u);
    EXPECT_EQ(end.src_count, 0u);
    EXPECT_EQ(end.dst_count, 0u);
    EXPECT_EQ(end.category, InstCategory::FlowControl);

    const GcnInst movk = Assembled("s_movk_i32 vcc_lo, 0x8001");
    EXPECT_EQ(movk.dst[0].field, OperandField::VccLo);
    // The 16-bit immediate is sign-extended: 0x8001 is 32769, and 32769 - 65536 is -32767.
    EXPECT_EQ(movk.control.sopk.simm, -32767);
    EXPECT_EQ(Assembled("s_movk_i32 s5, 0x1234").dst[0].field, OperandField::ScalarGPR);

    const GcnInst setreg = Assembled("s_setreg_imm32_b32 hwreg(HW_REG_MODE), 7");
    // The format row of this opcode lists no sources, as the table test below shows; the trailing
    // literal is what makes the count 1.
    EXPECT_EQ(setreg.src_count, 1u);
    EXPECT_EQ(setreg.src[0].field, OperandField::LiteralConst);
    EXPECT_EQ(setreg.src[0].code, 7u);
    EXPECT_EQ(setreg.length, 8u);

    // Decodes, but with no translator family.
    EXPECT_EQ(Assembled("s_rfe_b64 s[4:5]").category, InstCategory::Undefined);
}

TEST(GcnDecode, VectorSourcesAndDestinations) {
    const GcnInst vgpr = Assembled("v_mov_b32_e32 v0, v255");
    EXPECT_EQ(vgpr.src[0].field, OperandField::VectorGPR);
    // The nine-bit source field holds 511 here; the decoded code is the register number with 256
    // taken off.
    EXPECT_EQ(vgpr.src[0].code, 255u);
    EXPECT_EQ(vgpr.length, 4u);
    const GcnInst literal = Assembled("v_mov_b32_e32 v0, 0x3f800001");
    EXPECT_EQ(literal.src[0].field, OperandField::LiteralConst);
    EXPECT_EQ(literal.src[0].code, 0x3f800001u);
    EXPECT_EQ(literal.length, 8u);

    const GcnInst vopc = Assembled("v_cmp_lt_f32_e32 vcc, v1, v2");
    // The short compare reports no destinations, yet dst[1] is filled in with the implicit VCC
    // mask. The 64-bit form below names its own register pair and counts it.
    EXPECT_EQ(vopc.dst_count, 0u);
    EXPECT_EQ(vopc.dst[1].field, OperandField::VccLo);
    EXPECT_EQ(vopc.dst[1].type, ScalarType::Uint64);
    const GcnInst vop3c = Assembled("v_cmp_lt_f32_e64 s[6:7], v1, v2");
    EXPECT_EQ(vop3c.opcode, vopc.opcode);
    EXPECT_EQ(vop3c.dst_count, 1u);
    EXPECT_EQ(vop3c.dst[1].field, OperandField::ScalarGPR);
    EXPECT_EQ(vop3c.dst[1].code, 6u);

    const GcnInst add = Assembled("v_add_i32_e64 v0, s[2:3], v1, v2");
    EXPECT_EQ(add.dst_count, 2u);
    EXPECT_EQ(add.dst[1].code, 2u);
    EXPECT_EQ(add.dst[1].type, ScalarType::Uint64);

    const GcnInst mad = Assembled("v_mad_u64_u32 v[0:1], s[2:3], v1, v2, v[4:5]");
    // The carry destination in dst[1] is set but not counted, unlike in v_add_i32 above. A count
    // of 1 therefore does not mean that dst[1] is undefined.
    EXPECT_EQ(mad.dst_count, 1u);
    EXPECT_EQ(mad.dst[1].code, 2u);
    EXPECT_EQ(mad.dst[0].type, ScalarType::Uint64);
    // One instruction mixes widths: the factors are 32 bits wide, the addend and the result 64.
    EXPECT_EQ(mad.src[0].type, ScalarType::Uint32);
    EXPECT_EQ(mad.src[2].type, ScalarType::Uint64);
    EXPECT_EQ(Assembled("v_mad_i64_i32 v[0:1], s[2:3], v1, v2, v[4:5]").src[2].type,
              ScalarType::Sint64);
    // The third source is the carry-in mask, one bit per lane, hence a 64-bit type among 32-bit
    // operands.
    EXPECT_EQ(Assembled("v_addc_u32_e64 v0, s[2:3], v1, v2, s[4:5]").src[2].type,
              ScalarType::Uint64);

    const GcnInst madmk = Assembled("v_madmk_f32 v0, v1, 0x40000000, v2");
    EXPECT_EQ(madmk.src_count, 3u);
    // The constant is printed in the middle but stored as the last source.
    EXPECT_EQ(madmk.src[2].field, OperandField::LiteralConst);
    EXPECT_EQ(madmk.src[2].code, 0x40000000u);
    EXPECT_EQ(madmk.src[2].type, ScalarType::Float32);
    EXPECT_EQ(madmk.length, 8u);

    const GcnInst readfirstlane = Assembled("v_readfirstlane_b32 s5, v1");
    // The destination field normally holds a vector register; for this opcode the same bits name a
    // scalar one.
    EXPECT_EQ(readfirstlane.dst[0].field, OperandField::ScalarGPR);
    EXPECT_EQ(readfirstlane.dst[0].code, 5u);
    EXPECT_EQ(readfirstlane.dst[0].type, ScalarType::Uint32);

    const GcnInst interp = Assembled("v_interp_p2_f32 v3, v9, attr5.z");
    EXPECT_EQ(interp.opcode, Opcode::V_INTERP_P2_F32);
    EXPECT_EQ(interp.control.vintrp.attr, 5u);
    EXPECT_EQ(interp.control.vintrp.chan, 2u);
    EXPECT_EQ(interp.category, InstCategory::VectorInterpolation);
}

TEST(GcnDecode, ScalarMemoryDwordCountAndOffset) {
    const GcnInst imm = Assembled("s_load_dwordx8 s[8:15], s[4:5], 0x10");
    // The number of dwords comes from the opcode; the destination field holds just the first
    // register.
    EXPECT_EQ(imm.control.smrd.count, 8u);
    EXPECT_EQ(imm.control.smrd.offset, 0x10u);
    EXPECT_EQ(imm.src[0].code, 2u); // SBASE in units of two registers
    // An immediate offset is kept in the control field, so no second source is filled in.
    EXPECT_EQ(imm.src[1].field, OperandField::Undefined);

    const GcnInst reg = Assembled("s_buffer_load_dwordx16 s[16:31], s[4:7], s3");
    EXPECT_EQ(reg.control.smrd.count, 16u);
    EXPECT_EQ(reg.src[1].field, OperandField::ScalarGPR);
    EXPECT_EQ(reg.src[1].code, 3u);
    EXPECT_EQ(reg.src[1].type, ScalarType::Uint32);

    const GcnInst literal = Assembled("s_buffer_load_dword s5, s[8:11], 0x12345");
    // An offset this large does not fit the instruction word. It follows as a literal and becomes
    // the second source, which makes the instruction eight bytes long.
    EXPECT_EQ(literal.src[1].field, OperandField::LiteralConst);
    EXPECT_EQ(literal.src[1].code, 0x12345u);
    EXPECT_EQ(literal.length, 8u);
    EXPECT_EQ(literal.dst[0].type, ScalarType::Float32);
}

TEST(GcnDecode, DataShareDerivedFields) {
    struct Case {
        const char* text;
        // `dual` marks the two-offset forms and `stride` the st64 forms. In these cases an st64
        // instruction sets `stride` alone, although it has two offsets as well.
        bool dual, stride, relative, sign;
        // Bytes per element, not per instruction: ds_write2st64_b64 writes two values and still
        // has size 8.
        u32 size;
    };
    // `sign` belongs to the sign-extending load: ds_read_i8 sets it, while the signed atomic
    // ds_max_rtn_i64 does not. `relative` is set by the src2 form.
    const Case cases[] = {
        {"ds_write2_b32 v0, v1, v2 offset0:4 offset1:8", true, false, false, false, 4},
        {"ds_write2st64_b64 v0, v[2:3], v[4:5] offset0:1 offset1:2", false, true, false, false, 8},
        {"ds_read_i8 v0, v1", false, false, false, true, 1},
        {"ds_read_u16 v0, v1", false, false, false, false, 2},
        {"ds_add_src2_u32 v1 offset:4", false, false, true, false, 4},
        {"ds_max_rtn_i64 v[0:1], v2, v[4:5]", false, false, false, false, 8},
    };
    for (const Case& c : cases) {
        const auto ds = Assembled(c.text).control.ds;
        EXPECT_EQ(ds.dual, c.dual) << c.text;
        EXPECT_EQ(ds.stride, c.stride) << c.text;
        EXPECT_EQ(ds.relative, c.relative) << c.text;
        EXPECT_EQ(ds.sign, c.sign) << c.text;
        EXPECT_EQ(ds.size, c.size) << c.text;
    }
    // Two-offset forms keep their offsets apart instead of joining them into one 16-bit value.
    EXPECT_EQ(Assembled("ds_write2_b32 v0, v1, v2 offset0:4 offset1:8").control.ds.offset1, 8u);
}

TEST(GcnDecode, BufferComponentCountAndSize) {
    struct Case {
        const char* text;
        u32 count, size;
    };
    // For format and dword accesses the size is four bytes per component, so xyz gives 3 and 12.
    // Byte and short accesses have one component of their own width. The 64-bit compare-and-swap
    // counts 2 and 8, one 64-bit value, although its text names four data registers.
    const Case mubuf[] = {
        {"buffer_load_format_xyz v[0:2], v1, s[4:7], 0 idxen", 3, 12},
        {"buffer_store_format_xy v[0:1], v1, s[4:7], 0 idxen", 2, 8},
        {"buffer_load_sshort v0, v1, s[4:7], 0 offen", 1, 2},
        {"buffer_store_byte v0, v1, s[4:7], 0 offen", 1, 1},
        {"buffer_load_dwordx3 v[0:2], v1, s[4:7], 0 offen", 3, 12},
        {"buffer_atomic_add v0, v1, s[4:7], 0 offen glc", 1, 4},
        {"buffer_atomic_cmpswap_x2 v[0:3], v1, s[4:7], 0 offen glc", 2, 8},
    };
    for (const Case& c : mubuf) {
        const GcnInst inst = Assembled(c.text);
        EXPECT_EQ(inst.control.mubuf.count, c.count) << c.text;
        EXPECT_EQ(inst.control.mubuf.size, c.size) << c.text;
    }
    const GcnInst tbuffer = Assembled(
        "tbuffer_store_format_xyz v[0:2], v1, s[4:7], 0 "
        "format:[BUF_DATA_FORMAT_32_32_32,BUF_NUM_FORMAT_FLOAT] idxen");
    EXPECT_EQ(tbuffer.control.mtbuf.count, 3u);
    EXPECT_EQ(tbuffer.src[2].code, 1u); // SRSRC in units of four registers
    EXPECT_EQ(tbuffer.src[0].type, ScalarType::Uint32);
}

TEST(GcnDecode, ImageModifiersComeFromTheOpcode) {
    // The enumerators are bit positions, so each has to be shifted before it can be compared with
    // the mask.
    const auto bit = [](MimgModifier m) { return 1u << static_cast<u32>(m); };
    struct Case {
        const char* text;
        u32 mod;
    };
    // The suffix letters map to bits one by one: "_c_lz_o" gives Pcf, Level0 and Offset.
    // image_get_lod has "lod" in its name but sets no bit, and the "unorm" flag of a load is kept
    // out of this mask.
    const Case cases[] = {
        {"image_sample_c_lz_o v0, v[4:7], s[8:15], s[16:19] dmask:0x1",
         bit(MimgModifier::Pcf) | bit(MimgModifier::Level0) | bit(MimgModifier::Offset)},
        {"image_sample_c_b_cl_o v0, v[4:11], s[8:15], s[16:19] dmask:0x1",
         bit(MimgModifier::Pcf) | bit(MimgModifier::LodBias) | bit(MimgModifier::LodClamp) |
             bit(MimgModifier::Offset)},
        {"image_sample_cd v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf",
         bit(MimgModifier::CoarseDerivative)},
        {"image_sample v[0:3], v[4:5], s[8:15], s[16:19] dmask:0xf", 0},
        {"image_load v[0:3], v[4:5], s[8:15] dmask:0xf unorm", 0},
        {"image_get_lod v[0:1], v[4:5], s[8:15], s[16:19] dmask:0x3", 0},
    };
    for (const Case& c : cases) {
        const GcnInst inst = Assembled(c.text);
        EXPECT_EQ(inst.control.mimg.mod, c.mod) << c.text;
        // The count stays 0 even for samples, and src[1] is unused; the resource and the sampler
        // are in src[2] and src[3].
        EXPECT_EQ(inst.dst_count, 0u) << c.text;
        EXPECT_EQ(inst.src[1].field, OperandField::Undefined) << c.text;
    }
    EXPECT_EQ(Assembled("image_gather4_c v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1").src[0].type,
              ScalarType::Any);
    // The sampler field counts groups of four registers: s[16:19] gives 16 / 4 = 4.
    EXPECT_EQ(Assembled("image_sample v[0:3], v[4:5], s[8:15], s[16:19] dmask:0xf").src[3].code, 4u);
}

TEST(GcnDecode, ExportControlAndSources) {
    const GcnInst exp = Assembled("exp mrt0 v0, v1, v2, v3 done vm");
    EXPECT_EQ(exp.opcode, Opcode::EXP);
    EXPECT_EQ(exp.category, InstCategory::Export);
    // One enable bit per printed register, so four registers give 0xF.
    EXPECT_EQ(exp.control.exp.en, 0xFu);
    EXPECT_TRUE(exp.control.exp.done);
    EXPECT_EQ(exp.src[3].code, 3u);
    EXPECT_EQ(exp.src[0].type, ScalarType::Float32);
}

TEST(GcnDecode, CompareFamiliesWritingExec) {
    // The x after "cmp" or "cmps" marks the forms that also write EXEC. The signalling
    // v_cmps_lt_f64 lacks it and must not match, nor may an instruction that is no compare at all.
    EXPECT_TRUE(Assembled("v_cmpx_gt_u32_e32 vcc, v1, v2").IsCmpx());
    EXPECT_TRUE(Assembled("v_cmpsx_tru_f64_e32 vcc, v[0:1], v[2:3]").IsCmpx());
    EXPECT_TRUE(Assembled("v_cmpx_class_f64_e32 vcc, v[0:1], v2").IsCmpx());
    EXPECT_TRUE(Assembled("v_cmpx_t_u64_e32 vcc, v[0:1], v[2:3]").IsCmpx());
    EXPECT_FALSE(Assembled("v_cmps_lt_f64_e32 vcc, v[0:1], v[2:3]").IsCmpx());
    EXPECT_FALSE(Assembled("v_cmp_class_f32_e32 vcc, v1, v2").IsCmpx());
    EXPECT_FALSE(Assembled("v_mov_b32_e32 v0, v255").IsCmpx());
}

TEST(GcnDecode, OperandCodesNormalise) {
    // The pairs sit on the edges of the ranges: 129 to 192 fold into the positive constants, 193
    // to 208 into the negative ones and 256 to 511 into vector registers. Codes such as 104 and
    // 209 pass through as their own field value.
    const std::vector<std::pair<u32, OperandField>> cases{
        {0, OperandField::ScalarGPR},          {103, OperandField::ScalarGPR},
        {104, static_cast<OperandField>(104)}, {106, OperandField::VccLo},
        {128, OperandField::ConstZero},        {129, OperandField::SignedConstIntPos},
        {192, OperandField::SignedConstIntPos}, {193, OperandField::SignedConstIntNeg},
        {208, OperandField::SignedConstIntNeg}, {209, static_cast<OperandField>(209)},
        {248, OperandField::Inv2Pi},           {255, OperandField::LiteralConst},
        {256, OperandField::VectorGPR},        {511, OperandField::VectorGPR},
    };
    for (const auto& [code, field] : cases) {
        EXPECT_EQ(GcnDecodeContext::getOperandField(code), field) << code;
    }
    // VGPR 255 through a VOP2 source.
    const GcnInst add = DecodeWords({Vop2(3, 1, 0x1FF, 2)});
    EXPECT_EQ(add.src[0].field, OperandField::VectorGPR);
    EXPECT_EQ(add.src[0].code, 255u);
}

TEST(GcnDecode, Vop3LocalsAboveTheCompactRanges) {
    // Bit 16 is bit 9 of the local opcode: V_ADD_NC_U16 is local 771.
    const GcnInst add = DecodeWords(Words(Vop3(771, 4, 256 + 1, 256 + 2, 0)));
    EXPECT_EQ(add.opcode, Opcode::V_ADD_NC_U16);
    EXPECT_EQ(add.src_count, 2u);
    EXPECT_EQ(add.dst[0].type, ScalarType::Uint16);

    // V_SUBREV_F16 has a row only in its 64-bit form; VOP2 local 59 lies past the VOP2 table.
    const GcnInst subrev = DecodeWords(Words(Vop3(256 + 52, 4, 256 + 1, 256 + 2, 0)));
    EXPECT_EQ(subrev.opcode, Opcode::V_SUBREV_F16);
    // 315 is 256 + 59. It must be looked up as a VOP3 row of its own, because reducing it to VOP2
    // local 59 would find nothing.
    const GcnInst ldexp = DecodeWords(Words(Vop3(315, 4, 256 + 1, 256 + 2, 0)));
    EXPECT_EQ(ldexp.opcode, Opcode::V_LDEXP_F16);

    // OP_SEL bits 12-14 on the sources, 15 on the destination; OMOD 3 is a halving.
    const u64 op_sel = Vop3(771, 4, 256 + 1, 256 + 2, 0) | (u64{0b1010} << 12) | (u64{3} << 59);
    const GcnInst selected = DecodeWords(Words(op_sel));
    EXPECT_FALSE(selected.src[0].op_sel.op_sel);
    EXPECT_TRUE(selected.src[1].op_sel.op_sel);
    EXPECT_TRUE(selected.dst[0].op_sel.op_sel);
    EXPECT_EQ(selected.dst[0].output_modifier.multiplier, 0.5f);
}

TEST(GcnDecode, PackedMathFieldsFromTheirBitLayout) {
    // V_PK_FMA_F16 v3, v1, s2, 1.0 with per-source negates and half selects.
    const u32 lo = 0xCC000000u | (14u << 16) | 3u | (0b011u << 8) | (0b101u << 11) | (1u << 14) |
                   (1u << 15);
    // The high-half selects are split over both words: bits 27 and 28 here belong to sources 0 and
    // 1, while the one for source 2 is bit 14 of the first word. Bits 29 to 31 hold the low
    // negates, and the high negates are bits 8 to 10 of the first word.
    const u32 hi = (256 + 1) | (2u << 9) | (242u << 18) | (0b10u << 27) | (0b110u << 29);
    const GcnInst fma = DecodeWords({lo, hi});
    EXPECT_EQ(fma.opcode, Opcode::V_PK_FMA_F16);
    EXPECT_EQ(fma.encoding, InstEncoding::VOP3P);
    EXPECT_EQ(fma.src_count, 3u);
    EXPECT_EQ(fma.length, 8u);
    EXPECT_EQ(fma.src[0].field, OperandField::VectorGPR);
    EXPECT_EQ(fma.src[1].field, OperandField::ScalarGPR);
    EXPECT_EQ(fma.src[2].field, OperandField::ConstFloatPos_1_0);
    EXPECT_EQ(fma.dst[0].code, 3u);
    EXPECT_TRUE(fma.dst[0].output_modifier.clamp);
    // Indexed by source, with the lowest bit of each field as source 0: the negate field 0b110
    // becomes false, true, true.
    const bool neg[] = {false, true, true};
    const bool neg_hi[] = {true, true, false};
    const bool op_sel[] = {true, false, true};
    const bool op_sel_hi[] = {false, true, true};
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(fma.src[i].input_modifier.neg, neg[i]) << i;
        EXPECT_EQ(fma.src[i].input_modifier.neg_hi, neg_hi[i]) << i;
        EXPECT_EQ(fma.src[i].op_sel.op_sel, op_sel[i]) << i;
        EXPECT_EQ(fma.src[i].op_sel.op_sel_hi, op_sel_hi[i]) << i;
        EXPECT_EQ(fma.src[i].type, ScalarType::Float16) << i;
    }
    // The bit for source 2 is also kept in the control field, apart from the per-source copy
    // checked above.
    EXPECT_EQ(fma.control.vop3p.op_sel_hi_2, 1u);
}

TEST(GcnDecode, SubDwordAddressing) {
    // V_MOV_B32 v1, sext(-|s5|) byte 2 into word 1 of v1, preserving the other bits.
    const u32 sdwa = 5u | (1u << 23) | (2u << 16) | (1u << 19) | (1u << 20) | (1u << 21) |
                     (5u << 8) | (2u << 11) | (1u << 13) | (1u << 14);
    // Source code 249 announces the extra word, which then supplies the real source. Bit 23 there
    // makes the number 5 a scalar register; without it the same number would mean v5. Selector 2
    // is byte 2, selector 5 is word 1, and output modifier 1 doubles the result.
    const GcnInst mov = DecodeWords({Vop1(1, 1, 249), sdwa});
    EXPECT_EQ(mov.length, 8u);
    EXPECT_EQ(mov.src[0].field, OperandField::ScalarGPR);
    EXPECT_EQ(mov.src[0].code, 5u);
    EXPECT_EQ(mov.src[0].sdwa_sel, SdwaSelector::Byte2);
    EXPECT_TRUE(mov.src[0].input_modifier.sext);
    EXPECT_TRUE(mov.src[0].input_modifier.neg);
    EXPECT_TRUE(mov.src[0].input_modifier.abs);
    EXPECT_EQ(mov.dst[0].sdwa_sel, SdwaSelector::Word1);
    EXPECT_EQ(mov.dst[0].sdwa_dst, SdwaDstUnused::Preserve);
    EXPECT_TRUE(mov.dst[0].output_modifier.clamp);
    EXPECT_EQ(mov.dst[0].output_modifier.multiplier, 2.0f);

    // A compare writes the scalar register the SDWA word names.
    const GcnInst cmp = DecodeWords({Vopc(2, 249, 7), 3u | (12u << 8) | (1u << 15)});
    EXPECT_EQ(cmp.src[0].field, OperandField::VectorGPR);
    EXPECT_EQ(cmp.src[0].code, 3u);
    EXPECT_EQ(cmp.dst[0].field, OperandField::ScalarGPR);
    EXPECT_EQ(cmp.dst[0].code, 12u);
    EXPECT_EQ(cmp.dst_count, 0u);

    // Outside VOP1/VOP2/VOPC the word is still consumed.
    std::size_t consumed = 0;
    // The third word is a complete instruction of its own. Consuming two of three words shows that
    // the decoder skips the extra word and then stops.
    const GcnInst scalar = DecodeWords({0xBE800300u | 249u, 0xDEADBEEF, Vop1(0, 0, 0)}, &consumed);
    EXPECT_EQ(scalar.length, 8u);
    EXPECT_EQ(consumed, 2u);
}

TEST(GcnDecode, DataParallelPrimitives) {
    struct Case {
        u32 ctrl;
        DppCtrl op;
        u16 value;
    };
    // Up to 0xFF the whole control value is a lane permutation. The row shifts and rotates keep
    // their distance in the low four bits, so 0x11F is a right shift by 15, and the mirrors carry
    // no value.
    const Case cases[] = {
        {0x1B, DppCtrl::DppQuadPerm, 0x1B},   {0x103, DppCtrl::DppRowShl, 3},
        {0x11F, DppCtrl::DppRowShr, 15},      {0x121, DppCtrl::DppRowRor, 1},
        {0x140, DppCtrl::DppRowMirror, 0},    {0x141, DppCtrl::DppRowHalfMirror, 0},
    };
    for (const Case& c : cases) {
        // The word names the real source v7 in its low byte. Bit 19 is the bound control, bit 21
        // the absolute value of source 0 and bit 22 the negate of source 1; the bank mask 0xA and
        // row mask 0x5 differ so that swapping them would be noticed.
        const u32 dpp = 7u | (c.ctrl << 8) | (1u << 19) | (1u << 21) | (1u << 22) | (0xAu << 24) |
                        (0x5u << 28);
        const GcnInst add = DecodeWords({Vop2(3, 1, 250, 2), dpp});
        // ASSERT rather than EXPECT, because the lines below dereference the optional.
        ASSERT_TRUE(add.src[0].dpp.has_value()) << c.ctrl;
        EXPECT_EQ(add.src[0].field, OperandField::VectorGPR);
        EXPECT_EQ(add.src[0].code, 7u);
        EXPECT_EQ(add.src[0].dpp->op, c.op) << c.ctrl;
        EXPECT_EQ(add.src[0].dpp->value, c.value) << c.ctrl;
        EXPECT_TRUE(add.src[0].dpp->bc);
        EXPECT_EQ(add.src[0].dpp->bank_mask, 0xAu);
        EXPECT_EQ(add.src[0].dpp->row_mask, 0x5u);
        EXPECT_TRUE(add.src[0].input_modifier.abs);
        EXPECT_TRUE(add.src[1].input_modifier.neg);
        EXPECT_EQ(add.length, 8u);
    }
    // Created after the loop, so that it affects just the refused decode. 0x130 falls between the
    // rotate and mirror codes and must not decode as either.
    ThrowingAsserts throwing;
    EXPECT_THROW(DecodeWords({Vop2(3, 1, 250, 2), 0x130u << 8}), std::runtime_error);
}

TEST(GcnDecode, MalformedCodeIsRefused) {
    ThrowingAsserts throwing;
    // The strings label failures and are not compared with the exception text. The two illegal
    // encodings come with a second word, so it cannot be the lack of one that causes the refusal.
    const std::vector<std::pair<const char*, std::vector<u32>>> cases{
        {"illegal encoding", {0xD4000000u, 0}},
        {"illegal encoding", {0xFC000000u, 0}},
        {"VOPC V_CMP_LT_U16 has no complete row", {Vopc(169, 256 + 1, 2)}},
        {"VOP2 V_SUBREV_F16 has no complete row", {Vop2(52, 1, 256 + 1, 2)}},
        {"VOP2 local 59 lies past the table", {Vop2(59, 1, 256 + 1, 2)}},
        {"VOP3 local 471 has no row", Words(Vop3(471, 1, 0, 0, 0))},
        {"nothing to decode", {}},
        {"64-bit instruction with one word", {0xD2060000u}},
        {"literal missing", {Vop1(1, 0, 255)}},
        {"extra literal missing", {Vop2(32, 0, 256 + 1, 2)}},
        {"SDWA word missing", {Vop1(1, 0, 249)}},
        {"DPP word missing", {Vop1(1, 0, 250)}},
    };
    for (const auto& [what, words] : cases) {
        // Copy into storage with a guard word after the span, which must never be read.
        std::vector<u32> storage = words;
        // The guard is a valid one-word instruction, and the slice ends before it. A decoder that
        // overran the span would read a real word and succeed, and the missing exception would
        // fail the test.
        storage.push_back(0x7E000000u);
        GcnCodeSlice slice{storage.data(), storage.data() + words.size()};
        GcnDecodeContext decoder;
        EXPECT_THROW(decoder.decodeInstruction(slice), std::runtime_error) << what;
    }
}

TEST(GcnDecode, BranchPredicatesAndTargets) {
    GcnInst branch{};
    branch.opcode = Opcode::S_BRANCH;
    branch.control.sopp.simm = -3;
    // The offset counts words from the end of the four-byte branch: 0x40 + 4 - 3 * 4 = 0x38.
    EXPECT_EQ(branch.BranchTarget(0x40), 0x40u + 4 - 12);
    EXPECT_TRUE(branch.IsUnconditionalBranch());
    EXPECT_TRUE(branch.IsTerminateInstruction());

    GcnInst fork{};
    fork.opcode = Opcode::S_CBRANCH_JOIN;
    // The join counts as a fork and also ends a block, so both predicates hold for the same
    // opcode.
    EXPECT_TRUE(fork.IsFork());
    EXPECT_TRUE(fork.IsTerminateInstruction());

    GcnInst debug{};
    debug.opcode = Opcode::S_CBRANCH_CDBGUSER;
    ThrowingAsserts throwing;
    // Branches on debugger state are refused outright instead of being classified as conditional
    // or not.
    EXPECT_THROW((void)debug.IsConditionalBranch(), std::runtime_error);
}

} // namespace

namespace {

TEST(GcnFormatTable, RowsFollowTheNamingRulesAndTheirExceptions) {
    using T = ScalarType;
    using C = InstCategory;
    struct Row {
        const char* what;
        InstEncoding encoding;
        u32 local;
        C category;
        u32 src_count;
        T src_type;
        T dst_type;
    };
    // In the VOP3 numbering compares start at 0, VOP2 opcodes at 256 and VOP1 opcodes at 384.
    // V_ADD_F32, local 3, is therefore also found at 259, and V_MOV_B32, local 1, at 385, with the
    // same types.
    const Row rows[] = {
        {"V_ADD_F32", InstEncoding::VOP2, 3, C::VectorALU, 2, T::Float32, T::Float32},
        {"V_CVT_F32_I32", InstEncoding::VOP1, 5, C::VectorALU, 1, T::Sint32, T::Float32},
        {"V_MAD_U64_U32", InstEncoding::VOP3, 374, C::VectorALU, 3, T::Uint32, T::Uint64},
        {"V_LSHL_B64", InstEncoding::VOP3, 353, C::VectorALU, 2, T::Uint64, T::Uint64},
        {"V_TRIG_PREOP_F64", InstEncoding::VOP3, 372, C::VectorALU, 2, T::Float64, T::Float64},
        {"V_CNDMASK_B32 in VOP3", InstEncoding::VOP3, 256, C::VectorALU, 3, T::Uint32, T::Uint32},
        {"V_ADD_F32 in VOP3", InstEncoding::VOP3, 259, C::VectorALU, 2, T::Float32, T::Float32},
        {"V_SUBREV_F16 in VOP3", InstEncoding::VOP3, 308, C::VectorALU, 2, T::Float16, T::Float16},
        {"V_MOV_B32 in VOP3", InstEncoding::VOP3, 385, C::VectorALU, 1, T::Uint32, T::Uint32},
        {"V_QSAD_U8", InstEncoding::VOP3, 370, C::Undefined, 3, T::Uint32, T::Uint32},
        {"S_BCNT1_I32_B64", InstEncoding::SOP1, 16, C::ScalarALU, 1, T::Uint64, T::Sint32},
        {"S_GETPC_B64", InstEncoding::SOP1, 31, C::FlowControl, 0, T::Uint64, T::Uint64},
        {"S_SETPC_B64", InstEncoding::SOP1, 32, C::FlowControl, 1, T::Uint64, T::Uint64},
        {"S_SEXT_I32_I16", InstEncoding::SOP1, 26, C::ScalarALU, 1, T::Sint32, T::Sint32},
        {"S_WAITCNT", InstEncoding::SOPP, 12, C::FlowControl, 0, T::Any, T::Any},
        {"S_TTRACEDATA", InstEncoding::SOPP, 22, C::DebugProfile, 0, T::Any, T::Any},
        {"S_SETHALT", InstEncoding::SOPP, 13, C::Undefined, 0, T::Any, T::Any},
        {"S_SETREG_IMM32_B32", InstEncoding::SOPK, 21, C::FlowControl, 0, T::Uint32, T::Uint32},
        {"S_MEMTIME", InstEncoding::SMRD, 30, C::ScalarMemory, 0, T::Any, T::Uint64},
        {"S_BUFFER_LOAD_DWORD", InstEncoding::SMRD, 8, C::ScalarMemory, 1, T::Float32, T::Float32},
        {"DS_READ_U16", InstEncoding::DS, 60, C::DataShare, 3, T::Uint32, T::Uint32},
        {"BUFFER_ATOMIC_SMAX_X2", InstEncoding::MUBUF, 87, C::VectorMemory, 4, T::Uint64, T::Uint32},
        {"BUFFER_ATOMIC_FMIN_X2", InstEncoding::MUBUF, 95, C::VectorMemory, 4, T::Float64, T::Float64},
        {"IMAGE_GATHER4_C_O", InstEncoding::MIMG, 88, C::VectorMemory, 4, T::Uint32, T::Float32},
        {"IMAGE_ATOMIC_SMIN", InstEncoding::MIMG, 20, C::VectorMemory, 4, T::Sint32, T::Sint32},
        {"TBUFFER_STORE_FORMAT_X", InstEncoding::MTBUF, 4, C::VectorMemory, 4, T::Uint32, T::Float32},
        {"V_INTERP_MOV_F32", InstEncoding::VINTRP, 2, C::VectorInterpolation, 1, T::Float32, T::Float32},
        {"EXP", InstEncoding::EXP, 0, C::Export, 4, T::Float32, T::Any},
        {"V_PK_ASHRREV_I16", InstEncoding::VOP3P, 6, C::VectorALU, 2, T::Sint16, T::Uint16},
        {"V_PK_FMA_F16", InstEncoding::VOP3P, 14, C::VectorALU, 3, T::Float16, T::Float16},
        {"V_MAD_MIXLO_F16", InstEncoding::VOP3P, 33, C::VectorALU, 3, T::Float32, T::Float32},
    };
    for (const Row& row : rows) {
        const InstFormat format = InstructionFormat(row.encoding, row.local);
        EXPECT_EQ(format.inst_category, row.category) << row.what;
        EXPECT_EQ(format.src_count, row.src_count) << row.what;
        EXPECT_EQ(format.src_type, row.src_type) << row.what;
        EXPECT_EQ(format.dst_type, row.dst_type) << row.what;
        // The table gives one destination even to rows that write nothing, such as S_WAITCNT. The
        // decoder corrects this: a decoded s_endpgm has a count of 0.
        EXPECT_EQ(format.dst_count, 1u) << row.what;
    }
    // Rows without a name, and locals past a table, are empty.
    EXPECT_FALSE(InstructionFormat(InstEncoding::SOP1, 0).IsComplete());
    EXPECT_FALSE(InstructionFormat(InstEncoding::VOP2, 59).IsComplete());
    // 1000 lies past the 883 rows checked below, so the lookup has to test its bound instead of
    // reading on.
    EXPECT_FALSE(InstructionFormat(InstEncoding::VOP3, 1000).IsComplete());
    EXPECT_EQ(InstructionFormatRows(InstEncoding::VOP3), 883u);
}

TEST(GcnFormatTable, OpcodeNamesAndAliases) {
    // An enumerator is the base of its opcode map plus the local number, so the number alone tells
    // which map an opcode belongs to.
    EXPECT_EQ(static_cast<u32>(Opcode::V_ADD_NC_U16), OP_MAP_VOP3 + 771);
    EXPECT_EQ(static_cast<u32>(Opcode::V_PK_MAD_I16), OP_MAP_VOP3P);
    // Aliases are equal enumerators, not separate opcodes. The name lookup can therefore return
    // one spelling only: asking for V_CMP_T_I64 gives "V_CMP_TRU_I64".
    EXPECT_EQ(Opcode::V_CMP_T_F32, Opcode::V_CMP_TRU_F32);
    EXPECT_EQ(Opcode::V_CMPX_NE_U64, Opcode::V_CMPX_LG_U64);
    EXPECT_EQ(GetOpcodeName(Opcode::V_CMP_T_I64), "V_CMP_TRU_I64");
    EXPECT_EQ(GetOpcodeName(Opcode::V_QSAD_PK_U16_U8), "V_QSAD_U8");
    EXPECT_EQ(GetOpcodeName(static_cast<Opcode>(OP_MAP_SOP1)), "");
    // Converts an opcode into its local number within the given encoding. V_ADD_F32 gives 256 + 3,
    // V_MOV_B32 gives 384 + 1, and a compare keeps its local number because compares start at 0.
    EXPECT_EQ(mapEncodingOp(InstEncoding::VOP3, Opcode::V_ADD_F32), 259u);
    EXPECT_EQ(mapEncodingOp(InstEncoding::VOP3, Opcode::V_MOV_B32), 385u);
    EXPECT_EQ(mapEncodingOp(InstEncoding::VOP3, Opcode::V_CMP_EQ_U64), 226u);
    EXPECT_EQ(mapEncodingOp(InstEncoding::VOP3, Opcode::V_MAD_F32), 321u);
    EXPECT_EQ(mapEncodingOp(InstEncoding::DS, Opcode::DS_READ_B32), 54u);
}

} // namespace
