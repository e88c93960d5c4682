// Operand accessors of the translator: constants come back as immediates without emitting
// anything; registers, halves and modifiers come back as the IR that computes them.

#include <bit>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

#include "ir_eval.h"

namespace {

using namespace Shader::Gcn;
namespace IR = Shader::IR;
using IR::Opcode;

// Calls the translator's operand accessors directly on hand-built operands, with no decoding step.
// Source accessors return IR values and destination accessors append stores, all in one block that
// the fixture owns. Results are checked in three ways: as immediates, by walking the arguments of
// the instructions behind a value, or by running the block for one lane and comparing registers.
// Tests of refused operands set kel::assert_throws first, so that a failed assertion arrives as
// std::runtime_error.
class OperandAccess : public ::testing::Test {
protected:
    // The translator is constructed without a block, so its emitter has to be pointed at one
    // before an accessor can emit anything.
    OperandAccess() {
        translator.ir = IR::IREmitter{*block};
    }
    // The flag is global, so it is cleared here for the next test, whichever way this one ended.
    ~OperandAccess() override {
        kel::assert_throws = false;
    }

    // What code means depends on the field: a register number for SGPRs and VGPRs, the value
    // itself for a literal, and the encoding number for inline constants and special registers.
    // Modifiers stay at their defaults until a test sets them.
    static InstOperand Operand(OperandField field, u32 code = 0) {
        InstOperand op{};
        op.field = field;
        op.code = code;
        return op;
    }

    // The opcodes of a value's defining chain along the first argument that is an instruction.
    static std::vector<Opcode> Chain(const IR::Value& value) {
        std::vector<Opcode> chain;
        IR::Value v = value;
        while (!v.IsImmediate() && !v.IsEmpty() && v.Inst() != nullptr) {
            const IR::Inst* inst = v.Inst();
            chain.push_back(inst->GetOpcode());
            // Stays empty when all arguments are immediates, and that ends the walk.
            IR::Value next{};
            // Other instruction arguments are not followed. For BitFieldInsert32 this is the old
            // register value and not the inserted one, so a test interested in the latter has to
            // start the chain at Arg(1).
            for (size_t i = 0; i < inst->NumArgs(); ++i) {
                const IR::Value arg = inst->Arg(i);
                if (!arg.IsImmediate()) {
                    next = arg;
                    break;
                }
            }
            v = next;
        }
        return chain;
    }

    // Members are initialized in this order, and it matters: the block is created from both pools,
    // and the translator is given info, runtime_info and profile, so they have to exist first.
    Common::ObjectPool<IR::Inst> inst_pool{8192};
    Common::ObjectPool<IR::Block> block_pool{32};
    IR::Block* block{block_pool.Create(inst_pool)};
    Shader::Info info{Shader::HwStage::Fragment, Shader::SwStage::Fragment, Shader::ShaderParams{}};
    Shader::RuntimeInfo runtime_info = [] {
        Shader::RuntimeInfo r{Shader::HwStage::Fragment, Shader::SwStage::Fragment};
        // Fixes where scratch registers begin: with V0 to V23 allocated, the first scratch
        // register is V24.
        r.props.num_allocated_vgprs = 24;
        return r;
    }();
    Shader::Profile profile{};
    Translator translator{info, runtime_info, profile};

    // The same emitter the accessors use, so anything built through it lands in the same block, in
    // call order.
    IR::IREmitter& ir() {
        return translator.ir;
    }
};

TEST_F(OperandAccess, InlineConstantsAndLiteralsAreImmediates) {
    struct Case {
        OperandField field;
        u32 code;
        u32 bits;
    };
    // Positive integers are the code minus 128, so 192 gives 64. Negative ones are 192 minus the
    // code, so 208 gives -16. The rows cover both ends of each range. A literal carries its value
    // in code.
    const Case cases[] = {
        {OperandField::ConstZero, 128, 0},
        {OperandField::SignedConstIntPos, 129, 1},
        {OperandField::SignedConstIntPos, 192, 64},
        {OperandField::SignedConstIntNeg, 193, 0xFFFFFFFF},
        {OperandField::SignedConstIntNeg, 208, static_cast<u32>(-16)},
        {OperandField::ConstFloatPos_0_5, 240, 0x3F000000},
        {OperandField::ConstFloatNeg_0_5, 241, 0xBF000000},
        {OperandField::ConstFloatPos_1_0, 242, 0x3F800000},
        {OperandField::ConstFloatNeg_1_0, 243, 0xBF800000},
        {OperandField::ConstFloatPos_2_0, 244, 0x40000000},
        {OperandField::ConstFloatNeg_2_0, 245, 0xC0000000},
        {OperandField::ConstFloatPos_4_0, 246, 0x40800000},
        {OperandField::ConstFloatNeg_4_0, 247, 0xC0800000},
        {OperandField::Inv2Pi, 248, 0x3E22F983},
        {OperandField::LiteralConst, 0xDEADBEEF, 0xDEADBEEF},
    };
    for (const Case& c : cases) {
        const InstOperand op = Operand(c.field, c.code);
        // The 16-bit accessor returns the full 32-bit pattern of a constant and does not narrow
        // it: 0.5 stays 0x3F000000 and the literal keeps all its bits.
        const IR::U32 u = translator.GetSrc16<IR::U32>(op);
        ASSERT_TRUE(u.IsImmediate()) << c.code;
        EXPECT_EQ(u.U32(), c.bits) << c.code;
        const IR::F32 f = translator.GetSrc16<IR::F32>(op);
        // Compared as bits because some patterns are NaN when read as a float. Code 193 gives
        // 0xFFFFFFFF, which would not compare equal even to itself.
        EXPECT_EQ(std::bit_cast<u32>(f.F32()), c.bits) << c.code;
        EXPECT_EQ(std::bit_cast<u32>(translator.GetSrcMix(op).F32()), c.bits) << c.code;
        // With no half selected, both results of a packed read repeat the whole constant.
        const auto [lo, hi] = translator.GetSrcPk<IR::U32>(op);
        EXPECT_EQ(lo.U32(), c.bits) << c.code;
        EXPECT_EQ(hi.U32(), c.bits) << c.code;
        EXPECT_EQ(translator.GetSrc<IR::U32>(op).U32(), c.bits) << c.code;
        EXPECT_EQ(std::bit_cast<u32>(translator.GetSrc<IR::F32>(op).F32()), c.bits) << c.code;
    }
    EXPECT_FLOAT_EQ(translator.GetSrc16<IR::F32>(Operand(OperandField::Inv2Pi, 248)).F32(),
                    0.15915494f);
    // Checked after all the reads, so a single instruction emitted by one of them would show.
    EXPECT_TRUE(block->empty()) << "constants must not emit instructions";
}

TEST_F(OperandAccess, DoubleConstants) {
    struct Case {
        OperandField field;
        u32 code;
        u64 bits;
    };
    // Integers are sign-extended as bits and not converted to a double: 130 gives the raw value 2
    // and 193 gives all ones. A literal supplies the upper 32 bits, so 0x3FF00000 becomes 1.0.
    // Float constants take their double encoding.
    const Case cases[] = {
        {OperandField::ConstZero, 128, 0},
        {OperandField::SignedConstIntPos, 130, 2},
        {OperandField::SignedConstIntNeg, 193, 0xFFFFFFFFFFFFFFFFull},
        {OperandField::ConstFloatNeg_2_0, 245, std::bit_cast<u64>(-2.0)},
        {OperandField::ConstFloatPos_0_5, 240, std::bit_cast<u64>(0.5)},
        {OperandField::LiteralConst, 0x3FF00000, std::bit_cast<u64>(1.0)},
    };
    for (const Case& c : cases) {
        const IR::F64 value = translator.GetSrc64<IR::F64>(Operand(c.field, c.code));
        ASSERT_TRUE(value.IsImmediate());
        // The all-ones pattern is a NaN, so only a comparison of bits can match it.
        EXPECT_EQ(std::bit_cast<u64>(value.F64()), c.bits) << c.code;
    }
    // Set only after the accepted constants, so that an unexpected assertion among those is not
    // turned into an exception.
    kel::assert_throws = true;
    EXPECT_THROW((void)translator.GetSrc64<IR::F64>(Operand(OperandField::Inv2Pi, 248)),
                 std::runtime_error);
    EXPECT_THROW((void)translator.GetSrc64<IR::F64>(Operand(OperandField::ExecLo, 126)),
                 std::runtime_error);
}

TEST_F(OperandAccess, SixteenBitHalvesOfRegisters) {
    InstOperand v5 = Operand(OperandField::VectorGPR, 5);
    // Selects the upper half of the register; the second read below clears it to get the lower
    // one.
    v5.op_sel.op_sel = true;
    const IR::U32 high = translator.GetSrc16<IR::U32>(v5);
    // The chain lists the outermost instruction first, so it reads from the final 16-bit extract
    // back to the register.
    EXPECT_EQ(Chain(high), (std::vector{Opcode::BitFieldUExtract, Opcode::BitCastU32F32,
                                        Opcode::CompositeExtractF32x2, Opcode::UnpackUint2x16,
                                        Opcode::GetVectorRegister}));
    // Three steps in from the result: past the field extract and the cast to the element taken
    // from the unpacked pair. Element 1 is the upper half.
    const IR::Inst* extract = high.Inst()->Arg(0).Inst()->Arg(0).Inst();
    EXPECT_EQ(extract->Arg(1).U32(), 1u);
    // The half was already moved down by the unpack, so the field extract starts at bit 0 and
    // takes 16 bits. Its purpose is to fix the upper bits, by zero or sign extension.
    EXPECT_EQ(high.Inst()->Arg(1).U32(), 0u);
    EXPECT_EQ(high.Inst()->Arg(2).U32(), 16u);
    EXPECT_EQ(extract->Arg(0).Inst()->Arg(0).Inst()->Arg(0).VectorReg(), IR::VectorReg::V5);

    v5.op_sel.op_sel = false;
    // The second template argument asks for sign extension, which changes only the outermost
    // instruction.
    const IR::U32 low_signed = translator.GetSrc16<IR::U32, true>(v5);
    EXPECT_EQ(low_signed.Inst()->GetOpcode(), Opcode::BitFieldSExtract);
    EXPECT_EQ(low_signed.Inst()->Arg(0).Inst()->Arg(0).Inst()->Arg(1).U32(), 0u);

    // A float read decodes the half as a 16-bit float, so its chain uses UnpackHalf2x16 and needs
    // no integer extract.
    const IR::F32 half = translator.GetSrc16<IR::F32>(Operand(OperandField::VccLo, 106));
    EXPECT_EQ(Chain(half), (std::vector{Opcode::CompositeExtractF32x2, Opcode::UnpackHalf2x16,
                                        Opcode::GetVccLo}));

    InstOperand s3 = Operand(OperandField::ScalarGPR, 3);
    s3.input_modifier.abs = true;
    s3.input_modifier.neg = true;
    const IR::U32 modified = translator.GetSrc16<IR::U32>(s3);
    // The front of the chain is applied last, so abs comes before neg and the result is the
    // negated absolute value. In the other order abs would undo the negation. For an integer read
    // both are bit operations.
    EXPECT_EQ(Chain(modified).front(), Opcode::BitwiseXor32);
    EXPECT_EQ(Chain(modified).at(1), Opcode::BitwiseAnd32);
    EXPECT_EQ(Chain(modified).back(), Opcode::GetScalarRegister);
    EXPECT_EQ(modified.Inst()->Arg(1).U32(), 0x80000000u);
}

TEST_F(OperandAccess, PackedSourcesSelectAndNegateEachHalf) {
    InstOperand v1 = Operand(OperandField::VectorGPR, 1);
    // op_sel picks the half for the low result and op_sel_hi the half for the high result. True
    // and false together swap the two halves.
    v1.op_sel.op_sel = true;
    v1.op_sel.op_sel_hi = false;
    v1.input_modifier.neg_hi = true;
    const auto [lo, hi] = translator.GetSrcPk<IR::F32>(v1);
    EXPECT_EQ(lo.Inst()->GetOpcode(), Opcode::CompositeExtractF32x2);
    EXPECT_EQ(lo.Inst()->Arg(1).U32(), 1u); // swapped: the low result is the high half
    // neg_hi touches the high result alone; the low one above is a bare extract with no negation
    // around it.
    EXPECT_EQ(hi.Inst()->GetOpcode(), Opcode::FPNeg32);
    EXPECT_EQ(hi.Inst()->Arg(0).Inst()->Arg(1).U32(), 0u);

    // Selecting the upper half of an inline constant gives 0 for the high result, while the low
    // result keeps the full pattern. Without op_sel_hi both would be 0x3F800000.
    InstOperand one = Operand(OperandField::ConstFloatPos_1_0, 242);
    one.op_sel.op_sel_hi = true;
    const auto [clo, chi] = translator.GetSrcPk<IR::U32>(one);
    EXPECT_EQ(clo.U32(), 0x3F800000u);
    EXPECT_EQ(chi.U32(), 0u);

    // Plain neg is the counterpart of neg_hi: the low result is negated, and the high one is only
    // sign-extended.
    InstOperand negated = Operand(OperandField::ScalarGPR, 2);
    negated.input_modifier.neg = true;
    const auto negated_pair = translator.GetSrcPk<IR::U32, true>(negated);
    EXPECT_EQ(negated_pair.first.Inst()->GetOpcode(), Opcode::INeg32);
    EXPECT_EQ(negated_pair.second.Inst()->GetOpcode(), Opcode::BitFieldSExtract);

    kel::assert_throws = true;
    // A packed read refuses SDWA outright, unlike GetSrc16, which logs it and returns zero.
    EXPECT_THROW((void)translator.GetSrcPk<IR::U32>(Operand(OperandField::Sdwa, 249)),
                 std::runtime_error);
}

TEST_F(OperandAccess, MixedPrecisionSources) {
    // Without op_sel_hi the source is an ordinary 32-bit float, so nothing is unpacked.
    InstOperand v7 = Operand(OperandField::VectorGPR, 7);
    EXPECT_EQ(Chain(translator.GetSrcMix(v7)),
              (std::vector{Opcode::BitCastF32U32, Opcode::GetVectorRegister}));
    // In a mixed-precision source op_sel_hi switches to a 16-bit float, and op_sel then says which
    // half to read. neg_hi has another meaning here: it asks for the absolute value, which is
    // taken before neg is applied.
    v7.op_sel.op_sel_hi = true;
    v7.op_sel.op_sel = true;
    v7.input_modifier.neg_hi = true;
    v7.input_modifier.neg = true;
    const IR::F32 half = translator.GetSrcMix(v7);
    EXPECT_EQ(Chain(half), (std::vector{Opcode::FPNeg32, Opcode::FPAbs32,
                                        Opcode::CompositeExtractF32x2, Opcode::UnpackHalf2x16,
                                        Opcode::GetVectorRegister}));
    kel::assert_throws = true;
    EXPECT_THROW((void)translator.GetSrcMix(Operand(OperandField::M0, 124)), std::runtime_error);
    EXPECT_THROW((void)translator.GetSrcMix(Operand(OperandField::ExecLo, 126)), std::runtime_error);
}

TEST_F(OperandAccess, DoubleRegisterPairs) {
    const IR::F64 v4 = translator.GetSrc64<IR::F64>(Operand(OperandField::VectorGPR, 4));
    ASSERT_EQ(v4.Inst()->GetOpcode(), Opcode::PackDouble2x32);
    const IR::Inst* pair = v4.Inst()->Arg(0).Inst();
    EXPECT_EQ(pair->GetOpcode(), Opcode::CompositeConstructU32x2);
    // The named register holds the low word and the next one the high word. Swapping them would
    // still give a valid pair, so the register numbers are checked as well as the opcodes.
    EXPECT_EQ(pair->Arg(0).Inst()->Arg(0).VectorReg(), IR::VectorReg::V4);
    EXPECT_EQ(pair->Arg(1).Inst()->Arg(0).VectorReg(), IR::VectorReg::V5);

    // Naming the low half of VCC stands for the whole 64-bit register.
    const IR::F64 vcc = translator.GetSrc64<IR::F64>(Operand(OperandField::VccLo, 106));
    const IR::Inst* vcc_pair = vcc.Inst()->Arg(0).Inst();
    EXPECT_EQ(vcc_pair->Arg(0).Inst()->GetOpcode(), Opcode::GetVccLo);
    EXPECT_EQ(vcc_pair->Arg(1).Inst()->GetOpcode(), Opcode::GetVccHi);

    InstOperand s8 = Operand(OperandField::ScalarGPR, 8);
    s8.input_modifier.abs = true;
    s8.input_modifier.neg = true;
    // Both modifiers act on the assembled double and not on its words, with abs inside neg.
    const IR::F64 neg_abs = translator.GetSrc64<IR::F64>(s8);
    EXPECT_EQ(Chain(neg_abs).at(0), Opcode::FPNeg64);
    EXPECT_EQ(Chain(neg_abs).at(1), Opcode::FPAbs64);
}

TEST_F(OperandAccess, SixteenBitResultsReplaceOneHalf) {
    InstOperand v2 = Operand(OperandField::VectorGPR, 2);
    v2.op_sel.op_sel = true;
    translator.SetDst16(v2, translator.ir.Imm32(1.5f));
    // The store is the last thing SetDst16 emits, so the end of the block is the place to look for
    // it.
    const IR::Inst& store = block->back();
    ASSERT_EQ(store.GetOpcode(), Opcode::SetVectorRegister);
    EXPECT_EQ(store.Arg(0).VectorReg(), IR::VectorReg::V2);
    // A 16-bit write must keep the other half, so the old register value is read and the new half
    // inserted into it. As a 16-bit float 1.5 is 0x3E00, so a register holding 0xAAAABBBB would
    // become 0x3E00BBBB.
    const IR::Inst* insert = store.Arg(1).Inst();
    ASSERT_EQ(insert->GetOpcode(), Opcode::BitFieldInsert32);
    EXPECT_EQ(insert->Arg(0).Inst()->GetOpcode(), Opcode::GetVectorRegister);
    EXPECT_EQ(insert->Arg(0).Inst()->Arg(0).VectorReg(), IR::VectorReg::V2);
    const std::vector<Opcode> expected{Opcode::ConvertU32U16, Opcode::BitCastU16F16,
                                       Opcode::ConvertF16F32};
    EXPECT_EQ(Chain(insert->Arg(1)), expected);
    // Offset 16 and width 16: op_sel on a destination selects the upper half.
    EXPECT_EQ(insert->Arg(2).U32(), 16u);
    EXPECT_EQ(insert->Arg(3).U32(), 16u);

    InstOperand s4 = Operand(OperandField::ScalarGPR, 4);
    s4.output_modifier.clamp = true;
    // With signed results, clamp limits the value to the signed 16-bit range before it is
    // inserted. 0x12345 is 74565, well above that range.
    translator.SetDst16<true>(s4, translator.ir.Imm32(0x12345u));
    const IR::Inst* clamped = block->back().Arg(1).Inst()->Arg(1).Inst();
    EXPECT_EQ(clamped->GetOpcode(), Opcode::SClamp32);
    EXPECT_EQ(clamped->Arg(1).U32(), static_cast<u32>(-32768));
    // op_sel is not set on this operand, so the value goes into the lower half at offset 0.
    EXPECT_EQ(block->back().Arg(1).Inst()->Arg(2).U32(), 0u);

    kel::assert_throws = true;
    // VCC is accepted as a 16-bit source but not as a 16-bit destination.
    EXPECT_THROW(translator.SetDst16(Operand(OperandField::VccLo, 106), translator.ir.Imm32(1u)),
                 std::runtime_error);
}

TEST_F(OperandAccess, PackedResultsClampAndPack) {
    InstOperand v3 = Operand(OperandField::VectorGPR, 3);
    v3.output_modifier.clamp = true;
    // Unsigned clamping limits each half to 0xFFFF before packing. 0x12345 becomes 0xFFFF and 7
    // stays as it is, so the packed word would be 0x0007FFFF. Without the limit the first value
    // would lose its upper bits and become 0x2345.
    translator.SetDstPk<IR::U32>(v3, {translator.ir.Imm32(0x12345u), translator.ir.Imm32(7u)});
    const IR::Inst& store = block->back();
    ASSERT_EQ(store.GetOpcode(), Opcode::SetVectorRegister);
    const IR::Inst* pack = store.Arg(1).Inst();
    ASSERT_EQ(pack->GetOpcode(), Opcode::PackUint2x16);
    const IR::Inst* pair = pack->Arg(0).Inst();
    for (size_t i = 0; i < 2; ++i) {
        // One conversion lies between the pair and the minimum, hence the extra step through
        // Arg(0).
        const IR::Inst* umin = pair->Arg(i).Inst()->Arg(0).Inst();
        ASSERT_EQ(umin->GetOpcode(), Opcode::UMin32);
        EXPECT_EQ(umin->Arg(0).U32(), i == 0 ? 0x12345u : 7u);
        EXPECT_EQ(umin->Arg(1).U32(), 0xFFFFu);
    }

    // Float results are packed as two 16-bit floats, so the pack opcode follows the template type.
    // An SGPR destination only changes the store.
    translator.SetDstPk<IR::F32>(Operand(OperandField::ScalarGPR, 9),
                                 {translator.ir.Imm32(1.0f), translator.ir.Imm32(2.0f)});
    EXPECT_EQ(block->back().GetOpcode(), Opcode::SetScalarRegister);
    EXPECT_EQ(block->back().Arg(1).Inst()->GetOpcode(), Opcode::PackHalf2x16);

    kel::assert_throws = true;
    EXPECT_THROW(translator.SetDstPk<IR::U32>(Operand(OperandField::Scc, 253),
                                              {translator.ir.Imm32(0u), translator.ir.Imm32(0u)}),
                 std::runtime_error);
}

TEST_F(OperandAccess, UnsupportedSixteenBitSources) {
    // SDWA and DPP words are logged and read as zero; anything else is fatal.
    EXPECT_EQ(translator.GetSrc16<IR::U32>(Operand(OperandField::Sdwa, 249)).U32(), 0u);
    // assert_throws is still off here, so a fatal path would end the test program instead of
    // returning a value.
    EXPECT_EQ(translator.GetSrc16<IR::F32>(Operand(OperandField::Dpp, 250)).F32(), 0.0f);
    kel::assert_throws = true;
    EXPECT_THROW((void)translator.GetSrc16<IR::U32>(Operand(OperandField::M0, 124)),
                 std::runtime_error);
}

TEST_F(OperandAccess, RegisterRangesAndSpecialRegisters) {
    // The last registers of each file read as one half; a double may not run past them.
    EXPECT_EQ(translator.GetSrc16<IR::U32>(Operand(OperandField::ScalarGPR, 103))
                  .Inst()->Arg(0).Inst()->Arg(0).Inst()->Arg(0).Inst()->Arg(0).Inst()->Arg(0)
                  .ScalarReg(),
              IR::ScalarReg::S103);
    EXPECT_EQ(Chain(translator.GetSrcMix(Operand(OperandField::VectorGPR, 255))).back(),
              Opcode::GetVectorRegister);
    // The highest legal pair, V254 with V255 as its upper word.
    const IR::F64 v254 = translator.GetSrc64<IR::F64>(Operand(OperandField::VectorGPR, 254));
    EXPECT_EQ(v254.Inst()->Arg(0).Inst()->Arg(1).Inst()->Arg(0).VectorReg(), IR::VectorReg::V255);
    kel::assert_throws = true;
    // A double starting at V255 or S103 would need a register past the end of its file, so both
    // are refused.
    EXPECT_THROW((void)translator.GetSrc64<IR::F64>(Operand(OperandField::VectorGPR, 255)),
                 std::runtime_error);
    EXPECT_THROW((void)translator.GetSrc64<IR::F64>(Operand(OperandField::ScalarGPR, 103)),
                 std::runtime_error);

    // Which special registers each accessor takes.
    struct Case {
        OperandField field;
        // Whether GetSrc16, GetSrcPk, GetSrcMix and GetSrc64 take the register, in that order.
        bool src16, pk, mix, f64;
    };
    // VccLo is the one special register these four accept. The 32-bit GetSrc takes more of them,
    // as the register source test further down shows.
    const Case cases[] = {
        {OperandField::VccLo, true, true, true, true},
        {OperandField::VccHi, false, false, false, false},
        {OperandField::M0, false, false, false, false},
        {OperandField::ExecLo, false, false, false, false},
        {OperandField::ExecHi, false, false, false, false},
        {OperandField::Scc, false, false, false, false},
        {OperandField::VccZ, false, false, false, false},
        {OperandField::LdsDirect, false, false, false, false},
    };
    for (const Case& c : cases) {
        const InstOperand op = Operand(c.field, static_cast<u32>(c.field));
        // Turns a refusal into false. This relies on assert_throws having been set above;
        // otherwise the first refused register would end the program.
        const auto accepts = [](auto&& read) {
            try {
                read();
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        };
        EXPECT_EQ(accepts([&] { (void)translator.GetSrc16<IR::U32>(op); }), c.src16)
            << static_cast<u32>(c.field);
        EXPECT_EQ(accepts([&] { (void)translator.GetSrcPk<IR::F32>(op); }), c.pk)
            << static_cast<u32>(c.field);
        EXPECT_EQ(accepts([&] { (void)translator.GetSrcMix(op); }), c.mix)
            << static_cast<u32>(c.field);
        EXPECT_EQ(accepts([&] { (void)translator.GetSrc64<IR::F64>(op); }), c.f64)
            << static_cast<u32>(c.field);
    }
}

TEST_F(OperandAccess, ScratchRegistersFollowTheAllocation) {
    // The argument is a key and not a register number. A new key takes the next register after the
    // allocation, and a known key returns the register it already has.
    EXPECT_EQ(translator.GetScratchVgpr(0x40), IR::VectorReg::V24);
    EXPECT_EQ(translator.GetScratchVgpr(0x80), IR::VectorReg::V25);
    EXPECT_EQ(translator.GetScratchVgpr(0x40), IR::VectorReg::V24);
    // Fills the register file. V24 and V25 are taken, which leaves 230 registers up to V255. The
    // loop passes the known keys 0x40 and 0x80 on its way without using up a register, so it ends
    // after 232 keys.
    for (u32 offset = 1; translator.next_vgpr_num <= 255; ++offset) {
        (void)translator.GetScratchVgpr(offset);
    }
    kel::assert_throws = true;
    // A new key with no register left is refused, while the known key below still resolves.
    EXPECT_THROW((void)translator.GetScratchVgpr(0xFFFF), std::runtime_error);
    EXPECT_EQ(translator.GetScratchVgpr(0x80), IR::VectorReg::V25);
}

// 32- and 64-bit sources and destinations, run for one lane.

TEST_F(OperandAccess, RegisterSourcesAndIntegerModifiers) {
    IR::Test::LaneEvaluator lane;
    // A lane above 31 is used so that its EXEC bit falls in the high word and the two halves of
    // EXEC can be told apart.
    lane.regs.lane = 40;
    lane.regs.exec = true;
    lane.regs.scc = true;
    lane.regs.sgpr[5] = 0x12345678;
    lane.regs.vgpr[7] = 0x80000001;
    lane.regs.vcc_lo = 0xA;
    lane.regs.vcc_hi = 0xB;
    lane.regs.m0 = 0xC;
    struct Case {
        InstOperand op;
        u32 bits;
    };
    // Takes the operand by value, so each case gets its own copy with its own modifiers.
    auto with = [](InstOperand op, bool abs, bool neg) {
        op.input_modifier.abs = abs;
        op.input_modifier.neg = neg;
        return op;
    };
    const Case cases[]{
        {Operand(OperandField::ScalarGPR, 5), 0x12345678},
        {Operand(OperandField::VectorGPR, 7), 0x80000001},
        {Operand(OperandField::VccLo, 106), 0xA},
        {Operand(OperandField::VccHi, 107), 0xB},
        {Operand(OperandField::M0, 124), 0xC},
        // Lane 40's EXEC bit is bit 8 of the high half.
        {Operand(OperandField::ExecLo, 126), 0},
        {Operand(OperandField::ExecHi, 127), 1u << 8},
        {Operand(OperandField::Scc, 253), 1},
        // Integer reads with modifiers clear or flip bit 31 only.
        {with(Operand(OperandField::VectorGPR, 7), true, false), 0x00000001},
        {with(Operand(OperandField::ScalarGPR, 5), false, true), 0x92345678},
        {with(Operand(OperandField::VectorGPR, 7), true, true), 0x80000001},
    };
    // All reads are emitted first, then the block runs once, and only then are the values looked
    // up. A value is an instruction of the block, so it has no result before Run.
    std::vector<IR::U32> values;
    for (const Case& c : cases) {
        values.push_back(translator.GetSrc<IR::U32>(c.op));
    }
    lane.Run(*block);
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(lane.Evaluate(values[i]).AsU32(), cases[i].bits) << i;
    }
}

TEST_F(OperandAccess, FloatSourcesUseFloatModifiers) {
    IR::Test::LaneEvaluator lane;
    // Starts out negative so that the order of modifiers shows: abs then neg gives -2.5 again,
    // while neg then abs would give 2.5.
    lane.regs.vgpr[1] = std::bit_cast<u32>(-2.5f);
    lane.regs.vgpr[2] = 0;
    InstOperand abs_neg = Operand(OperandField::VectorGPR, 1);
    abs_neg.input_modifier.abs = true;
    abs_neg.input_modifier.neg = true;
    InstOperand neg_zero = Operand(OperandField::VectorGPR, 2);
    neg_zero.input_modifier.neg = true;
    const IR::F32 a = translator.GetSrc<IR::F32>(abs_neg);
    const IR::F32 b = translator.GetSrc<IR::F32>(neg_zero);
    lane.Run(*block);
    EXPECT_EQ(lane.Evaluate(a).AsF32(), -2.5f);
    // Compared as bits because -0.0 equals 0.0 as a float. Negation must flip the sign bit;
    // computing 0 - x would give +0.0.
    EXPECT_EQ(lane.Evaluate(b).AsU32(), 0x80000000u);
}

TEST_F(OperandAccess, SixtyFourBitMasksAndConstants) {
    IR::Test::LaneEvaluator lane;
    // EXEC read as a mask holds just this lane's bit, hence 1 << 3 among the expected values.
    lane.regs.lane = 3;
    lane.regs.exec = true;
    lane.regs.sgpr[10] = 0x11111111;
    lane.regs.sgpr[11] = 0x22222222;
    lane.regs.vcc_lo = 0x33333333;
    lane.regs.vcc_hi = 0x44444444;
    // Negation of a 64-bit source flips bit 63 and nothing else: the upper word 0x22222222 becomes
    // 0xA2222222 and the lower word is unchanged.
    InstOperand neg = Operand(OperandField::ScalarGPR, 10);
    neg.input_modifier.neg = true;
    // A literal differs here from the double accessor: as an integer it fills the lower 32 bits,
    // while as a double it fills the upper ones.
    const std::pair<InstOperand, u64> cases[]{
        {Operand(OperandField::ScalarGPR, 10), 0x2222222211111111ull},
        {Operand(OperandField::VccLo, 106), 0x4444444433333333ull},
        {Operand(OperandField::ExecLo, 126), 1ull << 3},
        // Inline integers sign-extend, a literal zero-extends, floats are doubles.
        {Operand(OperandField::SignedConstIntNeg, 193), ~0ull},
        {Operand(OperandField::SignedConstIntPos, 192), 64},
        {Operand(OperandField::LiteralConst, 0x80000000), 0x80000000ull},
        {Operand(OperandField::ConstFloatPos_0_5, 240), 0x3FE0000000000000ull},
        {neg, 0xA222222211111111ull},
    };
    std::vector<IR::U64> values;
    for (const auto& [op, bits] : cases) {
        values.push_back(translator.GetSrc64<IR::U64>(op));
    }
    lane.Run(*block);
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(lane.Evaluate(values[i]).AsU64(), cases[i].second) << i;
    }
}

TEST_F(OperandAccess, DestinationsScaleThenClampFloatsAndSplitPairs) {
    InstOperand scaled = Operand(OperandField::VectorGPR, 1);
    scaled.output_modifier.multiplier = 0.5f;
    scaled.output_modifier.clamp = true;
    // Clamp must leave an integer result alone: 7 stays 7, where the float clamp would have
    // limited it to 1.
    InstOperand clamped_int = Operand(OperandField::VectorGPR, 2);
    clamped_int.output_modifier.clamp = true;
    // 1.5 * 0.5 is 0.75: the product is clamped, not the source (which would give 0.5).
    translator.SetDst(scaled, ir().Imm32(1.5f));
    translator.SetDst(clamped_int, ir().Imm32(7u));
    translator.SetDst(Operand(OperandField::M0, 124), ir().Imm32(9u));
    // The lower word goes to the named register and the upper word to the next one, so S20 gets 1
    // and S21 gets 2.
    translator.SetDst64(Operand(OperandField::ScalarGPR, 20), ir().Imm64(u64{0x0000000200000001}));
    // Writes both halves of VCC; the upper one is overwritten by the float store that follows, so
    // the order of these two calls matters.
    translator.SetDst64(Operand(OperandField::VccLo, 106), ir().Imm64(u64{0x0000000400000003}));
    // A float into a 32-bit half of VCC goes in as its bits.
    translator.SetDst(Operand(OperandField::VccHi, 107), ir().Imm32(2.0f));
    // The multiplier works on the double before it is split: 1.5 * 2 = 3.0, spread over V8 and V9.
    InstOperand doubled = Operand(OperandField::VectorGPR, 8);
    doubled.output_modifier.multiplier = 2.0f;
    translator.SetDst64(doubled, ir().Imm64(1.5));
    IR::Test::LaneEvaluator lane;
    // The stores take effect only now, in the order they were emitted.
    lane.Run(*block);
    EXPECT_EQ(std::bit_cast<f32>(lane.regs.vgpr[1]), 0.75f);
    EXPECT_EQ(lane.regs.vgpr[2], 7u);
    EXPECT_EQ(lane.regs.m0, 9u);
    EXPECT_EQ(lane.regs.sgpr[20], 1u);
    EXPECT_EQ(lane.regs.sgpr[21], 2u);
    EXPECT_EQ(lane.regs.vcc_lo, 3u);
    // These are the bits of 2.0f from the later store. The 4 from the 64-bit write must be gone.
    EXPECT_EQ(lane.regs.vcc_hi, 0x40000000u);
    EXPECT_EQ((u64{lane.regs.vgpr[9]} << 32) | lane.regs.vgpr[8], std::bit_cast<u64>(3.0));
}

TEST_F(OperandAccess, MaskWrittenToExecSetsTheLanesBit) {
    translator.SetDst64(Operand(OperandField::ExecLo, 126), ir().Imm64(u64{1} << 35));
    // The same block runs for the lane whose bit is set and for its neighbour.
    for (const u32 lane_id : {35u, 34u}) {
        IR::Test::LaneEvaluator lane;
        lane.regs.lane = lane_id;
        // Each lane starts with the opposite of the expected result, so a store that did nothing
        // would fail for both.
        lane.regs.exec = lane_id != 35;
        lane.Run(*block);
        EXPECT_EQ(lane.regs.exec, lane_id == 35);
    }
}

TEST_F(OperandAccess, OperandsTheAccessorsRefuse) {
    kel::assert_throws = true;
    // Started before the first refusal so that the messages of all of them end up in one log.
    testing::internal::CaptureStderr();
    EXPECT_THROW((void)translator.GetSrc<IR::U32>(Operand(OperandField::Sdwa, 249)),
                 std::runtime_error);
    EXPECT_THROW((void)translator.GetSrc<IR::F32>(Operand(OperandField::Dpp, 250)),
                 std::runtime_error);
    // SCC can be read as an integer, where it gives 0 or 1, but not as a float.
    EXPECT_THROW((void)translator.GetSrc<IR::F32>(Operand(OperandField::Scc, 253)),
                 std::runtime_error);
    EXPECT_THROW((void)translator.GetSrc<IR::U32>(Operand(OperandField::LdsDirect, 254)),
                 std::runtime_error);
    EXPECT_THROW((void)translator.GetSrc64<IR::U64>(Operand(OperandField::VccHi, 107)),
                 std::runtime_error);
    EXPECT_THROW((void)translator.GetSrc64<IR::U64>(Operand(OperandField::Inv2Pi, 248)),
                 std::runtime_error);
    // EXEC can only be written whole: the 64-bit store to the same operand is accepted in the test
    // above.
    EXPECT_THROW(translator.SetDst(Operand(OperandField::ExecLo, 126), ir().Imm32(1u)),
                 std::runtime_error);
    // M0 is a 32-bit register, so the 64-bit store refuses it although SetDst takes it.
    EXPECT_THROW(translator.SetDst64(Operand(OperandField::M0, 124), ir().Imm64(u64{1})),
                 std::runtime_error);
    // Ends the capture before the checks, so that their own failure output is printed normally.
    const std::string log = testing::internal::GetCapturedStderr();
    // An exception alone does not say which check threw it, so the messages are compared too. The
    // refused SCC read has no text in this list.
    for (const char* text : {"unhandled SDWA", "unhandled DPP", "Unexpected operand: 254",
                             "Unexpected operand: 107", "Unexpected operand: 248",
                             "Unknown field 126", "Unexpected operand: 124"}) {
        EXPECT_NE(log.find(text), std::string::npos) << text;
    }
}

} // namespace
