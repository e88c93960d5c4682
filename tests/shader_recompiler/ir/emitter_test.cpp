/*
 * Compares the instructions created by builder calls with expected text, and checks which operands
 * the builder refuses. A table case is a function that receives a builder and a shared set of
 * typed inputs. Run executes a golden case in a fresh block and cuts the inputs' lines out of the
 * dump, while the failure cases share one block and are matched by message. Smaller tests at the
 * end cover the insertion point, immediates and the run-time check on typed operands. The expected
 * texts depend on the inputs taking the numbers %0 to %14, so a change to Inputs shifts the
 * numbers throughout the golden table.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir_fixture.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::IR {
namespace {

using AmdGpu::NumberFormat;
using Test::IrTest;

// Values of every type the builder dispatches on, made by instructions so that nothing about
// them is immediate.
struct Inputs {
    // Members are initialised in the order of their declaration, so the fields below fix the order
    // of the instructions. It also makes the dependencies work: u32 must exist before u64, f32,
    // f64 and the vectors use it, and u16 before f16.
    explicit Inputs(IREmitter& ir)
        : u1{ir.GetScc()}, u32{ir.GetM0()}, u64{ir.PackUint2x32(ir.CompositeConstruct(u32, u32))},
          f32{ir.BitCast<F32>(u32)}, f64{ir.PackDouble2x32(ir.CompositeConstruct(u32, u32))},
          u8{ir.UConvert(8, u32)}, u16{ir.UConvert(16, u32)}, f16{ir.BitCast<F16>(u16)},
          u32x2{ir.CompositeConstruct(u32, u32)}, u32x3{ir.CompositeConstruct(u32, u32, u32)},
          u32x4{ir.CompositeConstruct(u32, u32, u32, u32)},
          f32x2{ir.CompositeConstruct(f32, f32)},
          f32x4{ir.CompositeConstruct(f32, f32, f32, f32)} {}

    U1 u1;
    U32 u32;
    // Takes two instructions: the vector is %2, which no field holds, and the packed result is %3.
    // The F64 below does the same with %5 and %6.
    U64 u64;
    F32 f32;
    F64 f64;
    U8 u8;
    U16 u16;
    F16 f16;
    // Vectors are held as plain Value, so nothing in their C++ type tells their shape. The builder
    // has to look at the value's type at run time, which the mismatch cases make use of.
    Value u32x2;
    Value u32x3;
    Value u32x4;
    Value f32x2;
    // The last input is %14. With 15 instructions ahead of it, the first result of a case is %15.
    Value f32x4;
};

// One row of the golden table. The name labels a failure, since the cases run inside one test and
// would otherwise be hard to tell apart.
struct GoldenCase {
    const char* name;
    std::function<void(IREmitter&, const Inputs&)> build;
    // The dump of what the case created, after the inputs.
    std::string expected;
    // The builder accepts these operands without a check although the table types them
    // otherwise; the instructions are dropped after the comparison.
    bool loose_types = false;
};

// Runs golden cases and also serves the hand-written tests below. The blocks come from the
// fixture, so what a case builds is still there for the operand check at the end of the test.
class IrEmitterTest : public IrTest {
protected:
    // Dump of only the instructions the build step created; the inputs' results keep their
    // numbers, so they print as %0 (u1), %1 (u32) and so on.
    std::string Run(const GoldenCase& c) {
        // A fresh block for each case keeps the numbering independent of the cases that ran
        // before: the dump covers this block alone and starts again at %0.
        Block* const block = NewBlock();
        IREmitter ir{*block};
        const Inputs inputs{ir};
        // Counts the input instructions, 15 in all. As an instruction prints as one line, this is
        // also the number of dump lines to leave out.
        const size_t first = block->size();
        c.build(ir, inputs);
        const std::string dump = DumpBlocks(std::span<Block* const>{&block, 1});
        std::string created;
        size_t line_number = 0;
        // Skips the header line with the block's number and edges, so that line_number counts
        // instructions from 0.
        size_t position = dump.find('\n') + 1;
        while (position < dump.size()) {
            const size_t end = dump.find('\n', position);
            if (line_number++ >= first) {
                // Drops the four spaces of indentation and puts the newline back. A line such as "
                // %15 = GetExec" has 17 characters, of which 13 remain.
                created += dump.substr(position + 4, end - position - 4) + '\n';
            }
            // Relies on the dump ending in a newline. If find returned npos, adding one would wrap
            // to 0 and the loop would start over.
            position = end + 1;
        }
        if (c.loose_types) {
            // Starts behind the inputs, which are well typed and can stay. The text was taken
            // before this point, so dropping the instructions does not change the result.
            for (auto it = std::next(block->begin(), first); it != block->end(); ++it) {
                it->Invalidate();
            }
        }
        return created;
    }
};

// What the inputs print as: u1 %0, u32 %1, u64 %3, f32 %4, f64 %6, u8 %7, u16 %8, f16 %9,
// u32x2 %10, u32x3 %11, u32x4 %12, f32x2 %13, f32x4 %14; new results start at %15.
const std::vector<GoldenCase> GOLDEN_CASES{
    // Registers, conditions, attributes.
    {"SetScalarRegFromF32",
     [](IREmitter& ir, const Inputs& in) { ir.SetScalarReg(ScalarReg::S3, in.f32); },
     "%15 = BitCastU32F32 %4\nSetScalarRegister SGPR3, %15\n"},
    {"SetVectorRegFromU32",
     [](IREmitter& ir, const Inputs&) { ir.SetVectorReg(VectorReg::V7, ir.Imm32(7U)); },
     "SetVectorRegister VGPR7, 7u\n"},
    {"GetScalarRegAsF32",
     [](IREmitter& ir, const Inputs&) { (void)ir.GetScalarReg<F32>(ScalarReg::S103); },
     "%15 = GetScalarRegister SGPR103\n%16 = BitCastF32U32 %15\n"},
    {"GetUserData", [](IREmitter& ir, const Inputs&) { (void)ir.GetUserData(ScalarReg::S15); },
     "%15 = GetUserData SGPR15\n"},
    {"ConditionVccz", [](IREmitter& ir, const Inputs&) { (void)ir.Condition(Condition::Vccz); },
     "%15 = GetVccHi\n%16 = GetVccLo\n%17 = CompositeConstructU32x2 %16, %15\n"
     "%18 = PackUint2x32 %17\n%19 = InverseBallot %18\n%20 = LogicalNot %19\n"},
    {"ConditionVccnz", [](IREmitter& ir, const Inputs&) { (void)ir.Condition(Condition::Vccnz); },
     "%15 = GetVccHi\n%16 = GetVccLo\n%17 = CompositeConstructU32x2 %16, %15\n"
     "%18 = PackUint2x32 %17\n%19 = InverseBallot %18\n"},
    {"ConditionScc0", [](IREmitter& ir, const Inputs&) { (void)ir.Condition(Condition::Scc0); },
     "%15 = GetScc\n%16 = LogicalNot %15\n"},
    {"ConditionExecnz",
     [](IREmitter& ir, const Inputs&) { (void)ir.Condition(Condition::Execnz); },
     "%15 = GetExec\n"},
    {"ConditionTrueCreatesNothing",
     [](IREmitter& ir, const Inputs&) { (void)ir.Condition(Condition::True); }, ""},
    {"BitCastU1ToU32",
     [](IREmitter& ir, const Inputs& in) { (void)ir.BitCast<U32>(in.u1); },
     "%15 = SelectU32 %0, 1u, 0u\n"},
    {"Attributes",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.GetAttribute(Attribute::Param3, 2, 0);
         // The value is passed before the component index, and the dump shows the same order. A
         // write has no result and takes no number, so the read after it is %16.
         ir.SetAttribute(Attribute::Position0, in.f32, 3);
         (void)ir.GetAttributeU32(Attribute::InstanceId);
     },
     "%15 = GetAttribute Param3, 2u, 0u\nSetAttribute Position0, %4, 3u\n"
     "%16 = GetAttributeU32 InstanceId, 0u\n"},
    {"PatchesAndTessellation",
     [](IREmitter& ir, const Inputs& in) {
         // The inner read runs first and becomes %15. Patches print by number: TessellationLodTop
         // is Patch1 and Component5 is Patch11.
         ir.SetPatch(Patch::Component5, ir.GetPatch(Patch::TessellationLodTop));
         (void)ir.GetTessGenericAttribute(in.u32, ir.Imm32(1U), ir.Imm32(2U));
     },
     "%15 = GetPatch Patch1\nSetPatch Patch11, %15\n%16 = GetTessGenericAttribute %1, 1u, 2u\n"},
    {"VirtualRegistersAndGotoVariables",
     [](IREmitter& ir, const Inputs& in) {
         // The register's type is part of how it prints, as in R2:U64, and it gives the read its
         // result type. The value is kept in a variable and then written to a different register.
         const Value value = ir.GetVirtualReg(VirtualReg(2, Type::U64));
         ir.SetVirtualReg(VirtualReg(3, Type::U64), value);
         ir.SetGotoVariable(4, ir.GetGotoVariable(4));
         // With an operand the call becomes DiscardCond; without one it would be a plain Discard.
         ir.Discard(in.u1);
     },
     "%15 = GetVirtualRegister R2:U64\nSetVirtualRegister R3:U64, %15\n"
     "%16 = GetGotoVariable 4u\nSetGotoVariable 4u, %16\nDiscardCond %0\n"},
    // Shared memory, buffers, lanes.
    {"LoadSharedIgnoresSignedness",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.LoadShared(16, true, in.u32, false);
         (void)ir.LoadShared(16, false, in.u32, false);
         (void)ir.LoadShared(64, false, in.u32, true);
     },
     "%15 = LoadSharedU16 %1\n%16 = LoadSharedU16 %1\n%17 = LoadSharedU64 %1 (flags 0x1)\n"},
    {"WriteShared",
     [](IREmitter& ir, const Inputs& in) { ir.WriteShared(32, in.u32, ir.Imm32(8U), true); },
     "WriteSharedU32 8u, %1 (flags 0x1)\n"},
    {"SharedAtomicsByWidthAndSign",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.SharedAtomicIMin(in.u32, in.u64, false, true);
         (void)ir.SharedAtomicIMax(in.u32, in.u32, true, false);
         (void)ir.SharedAtomicCmpSwap(in.u32, in.u64, in.u64, false);
         (void)ir.SharedAtomicInc(in.u32, true);
     },
     "%15 = SharedAtomicUMin64 %1, %3 (flags 0x1)\n%16 = SharedAtomicSMax32 %1, %1\n"
     "%17 = SharedAtomicCmpSwap64 %1, %3, %3\n%18 = SharedAtomicInc32 %1 (flags 0x1)\n"},
    {"BufferLoadsKeepOnlyTheLowFlagBits",
     [](IREmitter& ir, const Inputs& in) {
         // The same info goes to three different methods, and the expected flags are 0x10014 for
         // each. The offset 5 lands two bits up as 0x14, and typed gives the bit 0x10000.
         BufferInstInfo info{};
         info.inst_offset = 5;
         info.typed = 1;
         // These two fields are set to values that would show if they reached the instruction. The
         // expected flags hold no trace of 0x1234 or 9, so the two do not tell otherwise equal
         // loads apart.
         info.pc = 0x1234;
         info.flatbuf_off_dw = 9;
         (void)ir.LoadBufferU32(3, in.u32x4, in.u32x3, info);
         (void)ir.LoadBufferFormat(in.u32x4, in.u32x3, info);
         (void)ir.ReadConstBuffer(in.u32x4, in.u32, info);
     },
     "%15 = LoadBufferU32x3 %12, %11 (flags 0x10014)\n"
     "%16 = LoadBufferFormatF32 %12, %11 (flags 0x10014)\n"
     "%17 = ReadConstBuffer %12, %1 (flags 0x10014)\n"},
    {"BufferStoresByCount",
     [](IREmitter& ir, const Inputs& in) {
         // The count selects the opcode, and the data has to have that many components: 4 with
         // f32x4 here and 2 with u32x2 below. The empty info prints no flags.
         ir.StoreBufferF32(4, in.u32x4, in.u32x3, in.f32x4, {});
         ir.StoreBufferU32(2, in.u32x4, in.u32x3, in.u32x2, {});
         ir.StoreBufferU8(in.u32x4, in.u32x3, in.u8, {});
     },
     "StoreBufferF32x4 %12, %11, %14\nStoreBufferU32x2 %12, %11, %10\nStoreBufferU8 %12, %11, %7\n"},
    {"BufferAtomicsByWidth",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.BufferAtomicIAdd(in.u32x4, in.u32x3, in.u64, {});
         (void)ir.BufferAtomicIMin(in.u32x4, in.u32x3, in.u32, false, {});
         (void)ir.BufferAtomicIMax(in.u32x4, in.u32x3, in.u64, true, {});
         (void)ir.BufferAtomicCmpSwap(in.u32x4, in.u32x3, in.u32, ir.Imm32(3U), {});
         (void)ir.BufferAtomicInc(in.u32x4, in.u32x3, {});
     },
     "%15 = BufferAtomicIAdd64 %12, %11, %3\n%16 = BufferAtomicUMin32 %12, %11, %1\n"
     "%17 = BufferAtomicSMax64 %12, %11, %3\n%18 = BufferAtomicCmpSwap32 %12, %11, %1, 3u\n"
     "%19 = BufferAtomicInc32 %12, %11\n"},
    {"SingleOpcodeBufferAtomicsTakeAnyValue",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.BufferAtomicISub(in.u32x4, in.u32x3, in.u64, {});
         (void)ir.BufferAtomicAnd(in.u32x4, in.u32x3, in.f32, {});
     },
     "%15 = BufferAtomicISub32 %12, %11, %3\n%16 = BufferAtomicAnd32 %12, %11, %4\n", true},
    {"DataCountersReadExecFirst",
     [](IREmitter& ir, const Inputs&) {
         (void)ir.DataAppend(ir.Imm32(5U));
         (void)ir.DataConsume(ir.Imm32(6U));
     },
     "%15 = GetExec\n%16 = DataAppend 5u, %15\n%17 = GetExec\n%18 = DataConsume 6u, %17\n"},
    {"Lanes",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.BallotFindLsb(ir.Ballot(in.u1));
         (void)ir.WriteLane(in.u32, ir.LaneId(), ir.Imm32(3U));
         (void)ir.ReadConst(in.u32x2, ir.Imm32(4U));
     },
     "%15 = Ballot %0\n%16 = BallotFindLsb %15\n%17 = LaneId\n%18 = WriteLane %1, %17, 3u\n"
     "%19 = ReadConst %10, 4u\n"},
    // Composites, selection, packing, floating point.
    {"CompositeForms",
     [](IREmitter& ir, const Inputs& in) {
         // The form that takes an array picks its opcode from the number of elements. Two elements
         // give CompositeConstructU32x2, the same as passing two values.
         const std::array<Value, 2> pair{in.u32, in.u32};
         (void)ir.CompositeConstruct(pair);
         (void)ir.CompositeConstruct(in.f32x2, in.f32x2);
         (void)ir.CompositeExtract(in.u32x3, 2);
         (void)ir.CompositeShuffle(in.u32x4, in.u32x4, 7, 0, 4, 1);
     },
     "%15 = CompositeConstructU32x2 %1, %1\n%16 = CompositeConstructF32x2x2 %13, %13\n"
     "%17 = CompositeExtractU32x3 %11, 2u\n%18 = CompositeShuffleU32x4 %12, %12, 7u, 0u, 4u, 1u\n"},
    {"SelectByType",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.Select(in.u1, in.u64, in.u64);
         (void)ir.Select(in.u1, in.f32, ir.Imm32(0.5f));
     },
     "%15 = SelectU64 %0, %3, %3\n%16 = SelectF32 %0, %4, 0.5f\n"},
    {"PackingByNumberFormat",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.Pack2x16(NumberFormat::Float, in.f32x2);
         (void)ir.Unpack4x8(NumberFormat::Snorm, in.u32);
         (void)ir.Pack2_10_10_10(NumberFormat::Uint, in.f32x4);
         (void)ir.Unpack10_11_11(NumberFormat::Float, in.u32);
         (void)ir.UnpackUint2x32(in.u64);
     },
     "%15 = PackHalf2x16 %13\n%16 = UnpackSnorm4x8 %1\n%17 = PackUint2_10_10_10 %14\n"
     "%18 = UnpackUfloat10_11_11 %1\n%19 = UnpackUint2x32 %3\n"},
    {"FloatByWidth",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.FPMul(in.f64, in.f64);
         (void)ir.FPSub(in.f32, ir.Imm32(1.0f));
         (void)ir.FPFma(in.f32, in.f32, in.f32);
         (void)ir.FPClamp(in.f64, in.f64, in.f64);
         (void)ir.FPFrexpExp(in.f64);
         (void)ir.FPMinTri(in.f32, in.f32, in.f32);
         (void)ir.FPLdexp(in.f32, in.u32);
     },
     "%15 = FPMul64 %6, %6\n%16 = FPSub32 %4, 1f\n%17 = FPFma32 %4, %4, %4\n"
     "%18 = FPClamp64 %6, %6, %6\n%19 = FPFrexpExp64 %6\n%20 = FPMinTri32 %4, %4, %4\n"
     "%21 = FPLdexp %4, %1\n"},
    {"FloatComparisons",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.FPEqual(in.f64, in.f64, false);
         (void)ir.FPLessThanEqual(in.f32, in.f32, true);
         (void)ir.FPIsNan(in.f64);
     },
     "%15 = FPUnordEqual64 %6, %6\n%16 = FPOrdLessThanEqual32 %4, %4\n%17 = FPIsNan64 %6\n"},
    // Integers.
    {"ShiftByImmediateZeroCreatesNothing",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.ShiftLeftLogical(in.u32, ir.Imm32(0U));
         (void)ir.ShiftRightLogical(in.u64, ir.Imm32(0U));
         (void)ir.ShiftRightArithmetic(in.u64, in.u32);
     },
     "%15 = ShiftRightArithmetic64 %3, %1\n"},
    {"IntegerByWidthAndSign",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.IAdd(in.u64, in.u64);
         (void)ir.IMulHi(in.u32, in.u32, true);
         (void)ir.IMulHi(in.u32, in.u32, false);
         (void)ir.BitFieldExtract(in.u32, ir.Imm32(4U), ir.Imm32(8U), true);
         (void)ir.MaskedBitCount(in.u32, ir.Imm32(1U), true);
         (void)ir.BitCount(in.u64);
         (void)ir.BitFieldInsert(in.u64, in.u64, in.u32, in.u32);
         (void)ir.IMedTri(in.u32, in.u32, in.u32, false);
     },
     "%15 = IAdd64 %3, %3\n%16 = SMulHi %1, %1\n%17 = UMulHi %1, %1\n"
     "%18 = BitFieldSExtract %1, 4u, 8u\n%19 = MaskedBitCount32 %1, 1u, true\n"
     "%20 = BitCount64 %3\n%21 = BitFieldInsert64 %3, %3, %1, %1\n%22 = UMedTri32 %1, %1, %1\n"},
    {"IntegerComparisons",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.ILessThan(in.u64, in.u64, false);
         (void)ir.IGreaterThanEqual(in.u32, in.u32, true);
         (void)ir.IEqual(in.u64, in.u64);
         (void)ir.LogicalXor(in.u1, ir.Imm1(true));
     },
     "%15 = ULessThan64 %3, %3\n%16 = SGreaterThanEqual32 %1, %1\n%17 = IEqual64 %3, %3\n"
     "%18 = LogicalXor %0, true\n"},
    // Conversions, images and the rest.
    {"Conversions",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.ConvertFToS(32, in.f64);
         (void)ir.ConvertFToU(32, in.f32);
         (void)ir.ConvertUToF(32, 16, in.u16);
         (void)ir.ConvertSToF(64, 32, in.u32);
         (void)ir.UConvert(64, in.u32);
         (void)ir.UConvert(32, in.u8);
         (void)ir.SConvert(32, in.u16);
         (void)ir.FPConvert(16, in.f32);
         (void)ir.FPConvert(32, in.f16);
     },
     "%15 = ConvertS32F64 %6\n%16 = ConvertU32F32 %4\n%17 = ConvertF32U16 %8\n"
     "%18 = ConvertF64S32 %1\n%19 = ConvertU64U32 %1\n%20 = ConvertU32U8 %7\n"
     "%21 = ConvertS32S16 %8\n%22 = ConvertF16F32 %4\n%23 = ConvertF32F16 %9\n"},
    {"ImagesCarryTheirInfoWhole",
     [](IREmitter& ir, const Inputs& in) {
         // Unlike the buffer info, this one reaches the instruction with its pc. The expected
         // 0x70800 is 7 shifted left by 16, which is 0x70000, plus 0x800 for is_gather.
         TextureInstInfo info{};
         info.pc = 7;
         info.is_gather = 1;
         // The empty second half prints as <void>. It does not match the operand type in the
         // table, which is why this case is marked as loosely typed.
         const Value handle = ir.ImageHandle(in.u32x4, Value{});
         (void)ir.ImageAtomicIMin(handle, in.u32x2, in.u32, false, info);
         (void)ir.ImageGatherDref(handle, in.f32x2, in.u32x2, in.f32, info);
         // The texel comes last among the operands. Having no result, the write takes no number,
         // and the query after it is %18.
         ir.ImageWrite(handle, in.u32x2, in.u32, ir.Imm32(0U), in.f32x4, {});
         (void)ir.ImageQueryDimension(handle, in.u32, ir.Imm1(false), {});
     },
     "%15 = ImageHandle %12, <void>\n%16 = ImageAtomicUMin32 %15, %10, %1 (flags 0x70800)\n"
     "%17 = ImageGatherDref %15, %13, %10, %4 (flags 0x70800)\n"
     "ImageWrite %15, %10, %1, 0u, %14\n%18 = ImageQueryDimensions %15, %1, false\n",
     // The high half of a 4-word image descriptor is empty.
     true},
    {"CubeGeometryAndClock",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.CubeFaceCoordT(in.f32, in.f32, in.f32);
         // EmitVertex and Barrier have no result, so Memtime between them is %16, directly after
         // the coordinate.
         ir.EmitVertex();
         (void)ir.Memtime();
         ir.Barrier();
     },
     "%15 = CubeFaceCoordT %4, %4, %4\nEmitVertex\n%16 = Memtime\nBarrier\n"},
};

TEST_F(IrEmitterTest, CreatesTheTablesOpcodesInCallOrder) {
    for (const GoldenCase& c : GOLDEN_CASES) {
        // An EXPECT lets the loop go on after a mismatch, so one run reports all the cases that
        // differ.
        EXPECT_EQ(Run(c), c.expected) << c.name;
    }
}

TEST_F(IrEmitterTest, InsertionPoint) {
    Block* const block = NewBlock();
    // Without a position the builder works at the end of the block. It is used again after the
    // other builder has inserted, to show that the two do not disturb each other.
    IREmitter append{*block};
    append.Barrier();
    append.Epilogue();
    // Points at Epilogue. New instructions go in front of it in call order, so GetScc comes before
    // GetExec although both use the same position.
    IREmitter before{*block, std::prev(block->end())};
    (void)before.GetScc();
    (void)before.GetExec();
    // Lands behind Epilogue: the position of this builder is the end of the block, not the
    // instruction it created last.
    append.Discard();
    EXPECT_EQ(Dump(), "Block 0: preds -; succs -\n    Barrier\n    %0 = GetScc\n"
                      "    %1 = GetExec\n    Epilogue\n    Discard\n");
}

TEST_F(IrEmitterTest, ImmediatesAndTypedResults) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    // There is no separate signed type: -1 is stored as U32 with its 32 bits set. The 64-bit form
    // below likewise has all 64 bits set, not just the low half.
    EXPECT_EQ(ir.Imm32(-1).U32(), 0xFFFFFFFFU);
    EXPECT_EQ(ir.Imm32(-1).Type(), Type::U32);
    EXPECT_EQ(ir.Imm64(s64{-1}).U64(), ~u64{0});
    EXPECT_EQ(ir.Imm32(1.0f).Type(), Type::F32);
    // Both sides have the bits 0x3f800000, but equality also takes the type into account, so an
    // F32 never equals a U32.
    EXPECT_NE(Value{ir.Imm32(1.0f)}, Value{ir.Imm32(0x3f800000U)});
    EXPECT_EQ(ir.Imm16(7).Type(), Type::U16);
    // Creating immediates adds no instructions, so the block is still empty at this point.
    EXPECT_TRUE(block->empty());

    const U32 x = ir.GetM0();
    // A shift by an immediate zero hands back the operand itself, so callers must not expect a new
    // instruction from it.
    EXPECT_EQ(Value{ir.ShiftLeftLogical(x, ir.Imm32(0U))}, Value{x});
    // Here and in the next three checks the operand is 64 bits wide but the result is U32. Code
    // that takes the result type from the operand would get these wrong.
    EXPECT_EQ(ir.FPFrexpExp(ir.Imm64(2.0)).Type(), Type::U32);
    EXPECT_EQ(ir.BitCount(ir.Imm64(u64{3})).Type(), Type::U32);
    EXPECT_EQ(ir.FindUMsb(ir.Imm64(u64{3})).Type(), Type::U32);
    EXPECT_EQ(ir.ConvertFToS(32, ir.Imm64(1.0)).Type(), Type::U32);
}

TEST_F(IrEmitterTest, SharedCompareSwapDispatchesOnTheValue) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    const U32 address = ir.Imm32(0U);
    // The two data operands have different widths on purpose. The first is U64 and decides the
    // opcode, and the second is stored as it is, without a comparison of the two types.
    const Value swap = ir.SharedAtomicCmpSwap(address, ir.Imm64(u64{1}), ir.Imm32(2U), false);
    EXPECT_EQ(swap.Inst()->GetOpcode(), Opcode::SharedAtomicCmpSwap64);
    EXPECT_EQ(swap.Inst()->Arg(1), Value{u64{1}});
    // The operand is still the 32-bit 2, not widened to match the 64-bit opcode.
    EXPECT_EQ(swap.Inst()->Arg(2), Value{2U});
    // The 32-bit operand does not suit a 64-bit opcode, so the instruction is dropped before the
    // operand check at the end of the test sees it.
    swap.Inst()->Invalidate();
}

// One refused call and the message it must give. Since several checks can apply to a call, the
// text also shows which of them comes first.
struct FailureCase {
    const char* name;
    std::function<void(IREmitter&, const Inputs&)> build;
    // Some texts stop at "line = ", leaving out the number that follows, so that edits to the
    // builder's source do not break the case.
    std::string text;
};

// Many cases sit just outside a limit: two four-component vectors give shuffle indices 0 to 7, so
// 8 is the first one refused, and element 3 is the first past a three-component vector. Others
// show the order of checks. ConvertFToSSize passes an empty value together with the size 64 and
// expects the complaint about the size, so the size is checked before the type. The empty operands
// in other cases have the type Void.
const std::vector<FailureCase> FAILURE_CASES{
    {"ScalarRegisterMax",
     [](IREmitter& ir, const Inputs&) { (void)ir.GetScalarReg(ScalarReg::Max); },
     "Assertion Failed!"},
    {"VectorRegisterMax",
     [](IREmitter& ir, const Inputs&) { (void)ir.GetVectorReg<F32>(VectorReg::Max); },
     "Assertion Failed!"},
    {"SetScalarRegisterMax",
     [](IREmitter& ir, const Inputs& in) { ir.SetScalarReg(ScalarReg::Max, in.f32); },
     "Assertion Failed!"},
    {"UnknownCondition",
     [](IREmitter& ir, const Inputs&) { (void)ir.Condition(static_cast<Condition>(8)); },
     "Unreachable code!"},
    {"LoadSharedByte",
     [](IREmitter& ir, const Inputs& in) { (void)ir.LoadShared(8, false, in.u32); },
     "Invalid bit size 8"},
    {"WriteShared128",
     [](IREmitter& ir, const Inputs& in) { ir.WriteShared(128, in.u32x4, in.u32); },
     "Invalid bit size 128"},
    {"SharedAtomicEmptyData",
     [](IREmitter& ir, const Inputs& in) { (void)ir.SharedAtomicIAdd(in.u32, U32U64{}, false); },
     "Invalid type = Void, functionName = SharedAtomicIAdd, line = "},
    {"LoadNoDwords",
     [](IREmitter& ir, const Inputs& in) { (void)ir.LoadBufferU32(0, in.u32x4, in.u32x3, {}); },
     "Invalid number of dwords 0"},
    {"StoreFiveDwords",
     [](IREmitter& ir, const Inputs& in) { ir.StoreBufferF32(5, in.u32x4, in.u32x3, in.f32, {}); },
     "Invalid number of dwords 5"},
    {"BufferAtomicAddFloat",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.BufferAtomicIAdd(in.u32x4, in.u32x3, in.f32, {});
     },
     "Invalid type = F32, functionName = BufferAtomicIAdd, line = "},
    {"BufferAtomicMaxVector",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.BufferAtomicIMax(in.u32x4, in.u32x3, in.u32x2, true, {});
     },
     "Invalid type = U32x2, functionName = BufferAtomicIMax, line = "},
    {"ConstructOne",
     [](IREmitter& ir, const Inputs& in) {
         // One below the lower limit. A single value is refused instead of being passed through as
         // a scalar, so callers have to handle a count of one themselves.
         const std::array<Value, 1> one{in.u32};
         (void)ir.CompositeConstruct(one);
     },
     "Composite construct with 1 elements, only 2-4 are supported"},
    {"ConstructFive",
     [](IREmitter& ir, const Inputs& in) {
         // One above the upper limit of four. The elements have the same type, so the count is the
         // only thing to object to.
         const std::array<Value, 5> five{in.u32, in.u32, in.u32, in.u32, in.u32};
         (void)ir.CompositeConstruct(five);
     },
     "Composite construct with 5 elements, only 2-4 are supported"},
    {"ConstructMismatch2",
     [](IREmitter& ir, const Inputs& in) { (void)ir.CompositeConstruct(in.u32, in.f32); },
     "Mismatching types U32 and F32"},
    {"ConstructMismatch3",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.CompositeConstruct(in.u32, in.u32, in.f32);
     },
     "Mismatching types U32, U32, and F32"},
    {"ConstructMismatch4",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.CompositeConstruct(in.f32, in.f32, in.f32, in.u32);
     },
     "Mismatching types F32, F32, F32, and U32"},
    {"ConstructU64Pair",
     [](IREmitter& ir, const Inputs& in) { (void)ir.CompositeConstruct(in.u64, in.u64); },
     "Invalid type = U64, functionName = CompositeConstruct, line = "},
    {"ExtractPastTheEnd",
     [](IREmitter& ir, const Inputs& in) { (void)ir.CompositeExtract(in.u32x3, 3); },
     "Out of bounds element 3"},
    {"ExtractFromScalar",
     [](IREmitter& ir, const Inputs& in) { (void)ir.CompositeExtract(in.u32, 0); },
     "Invalid type = U32, functionName = CompositeExtract, line = "},
    {"ShuffleIndexEight",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.CompositeShuffle(in.u32x4, in.u32x4, 0, 1, 2, 8);
     },
     "One or more out of bounds elements 0, 1, 2, 8"},
    {"ShuffleTwoComponent",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.CompositeShuffle(in.u32x2, in.u32x2, 0, 1, 2, 7);
     },
     "Invalid type = U32x2, functionName = CompositeShuffle, line = "},
    {"ShuffleMismatch",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.CompositeShuffle(in.u32x4, in.f32x4, 0, 1, 2, 3);
     },
     "Mismatching types U32x4 and F32x4"},
    {"SelectF64",
     [](IREmitter& ir, const Inputs& in) { (void)ir.Select(in.u1, in.f64, in.f64); },
     "Invalid type F64"},
    {"SelectMismatch",
     [](IREmitter& ir, const Inputs& in) { (void)ir.Select(in.u1, in.u32, in.f32); },
     "Mismatching types U32 and F32"},
    {"Pack4x8Float",
     [](IREmitter& ir, const Inputs& in) { (void)ir.Pack4x8(NumberFormat::Float, in.f32x4); },
     "Unsupported 4x8 number format: Float"},
    {"Unpack10_11_11Unorm",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.Unpack10_11_11(NumberFormat::Unorm, in.u32);
     },
     "Unsupported 10_11_11 number format: Unorm"},
    {"Pack2x16Srgb",
     [](IREmitter& ir, const Inputs& in) { (void)ir.Pack2x16(NumberFormat::Srgb, in.f32x2); },
     "Unsupported 2x16 number format: Srgb"},
    {"Unpack2_10_10_10Float",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.Unpack2_10_10_10(NumberFormat::Float, in.u32);
     },
     "Unsupported 2_10_10_10 number format: Float"},
    {"FPSubDouble",
     [](IREmitter& ir, const Inputs& in) { (void)ir.FPSub(in.f64, in.f64); },
     "Invalid type = F64, functionName = FPSub, line = "},
    {"FPAddMismatch",
     [](IREmitter& ir, const Inputs& in) { (void)ir.FPAdd(in.f32, in.f64); },
     "Mismatching types F32 and F64"},
    {"FPFmaMismatch",
     [](IREmitter& ir, const Inputs& in) { (void)ir.FPFma(in.f32, in.f32, in.f64); },
     "Mismatching types F32, F32, and F64"},
    {"FPCompareMismatch",
     [](IREmitter& ir, const Inputs& in) { (void)ir.FPLessThan(in.f64, in.f32, false); },
     "Mismatching types F64 and F32"},
    {"FPAbsEmpty",
     [](IREmitter& ir, const Inputs&) { (void)ir.FPAbs(F32F64{}); },
     "Invalid type = Void, functionName = FPAbs, line = "},
    {"IAddMismatch",
     [](IREmitter& ir, const Inputs& in) { (void)ir.IAdd(in.u32, in.u64); },
     "Mismatching types U32 and U64"},
    {"BitFieldInsertMismatch",
     [](IREmitter& ir, const Inputs& in) {
         (void)ir.BitFieldInsert(in.u64, in.u32, in.u32, in.u32);
     },
     "Mismatching types U64 and U32"},
    {"ComparisonMismatch",
     [](IREmitter& ir, const Inputs& in) { (void)ir.INotEqual(in.u64, in.u32); },
     "Mismatching types U64 and U32"},
    {"ShiftEmptyBase",
     [](IREmitter& ir, const Inputs& in) { (void)ir.ShiftLeftLogical(U32U64{}, in.u32); },
     "Invalid type = Void, functionName = ShiftLeftLogical, line = "},
    {"ConvertFToSSize",
     [](IREmitter& ir, const Inputs&) { (void)ir.ConvertFToS(64, F32F64{}); },
     "Invalid destination bitsize 64"},
    {"ConvertFToUSize",
     [](IREmitter& ir, const Inputs& in) { (void)ir.ConvertFToU(64, in.f32); },
     "Invalid destination bitsize 64"},
    {"ConvertFToUDouble",
     [](IREmitter& ir, const Inputs& in) { (void)ir.ConvertFToU(32, in.f64); },
     "Invalid type = F64, functionName = ConvertFToU, line = "},
    {"ConvertUToF64From16",
     [](IREmitter& ir, const Inputs& in) { (void)ir.ConvertUToF(64, 16, in.u16); },
     "Invalid bit size combination dst=64 src=16"},
    {"ConvertSToF32From16",
     [](IREmitter& ir, const Inputs& in) { (void)ir.ConvertSToF(32, 16, in.u16); },
     "Invalid bit size combination dst=32 src=16"},
    {"UConvertSameSize",
     [](IREmitter& ir, const Inputs& in) { (void)ir.UConvert(32, in.u32); },
     "Conversion from U32 to 32 bits"},
    {"UConvertByteToByte",
     [](IREmitter& ir, const Inputs& in) { (void)ir.UConvert(8, in.u8); },
     "Conversion from U8 to 8 bits"},
    {"FPConvertSameSize",
     [](IREmitter& ir, const Inputs& in) { (void)ir.FPConvert(32, in.f32); },
     "Conversion from F32 to 32 bits"},
    {"FPConvertHalfToHalf",
     [](IREmitter& ir, const Inputs& in) { (void)ir.FPConvert(16, in.f16); },
     "Conversion from F16 to 16 bits"},
    {"SConvertTo16",
     [](IREmitter& ir, const Inputs& in) { (void)ir.SConvert(16, in.u8); },
     "Signed Conversion from U8 to 16 bits"},
    {"SConvertFrom32",
     [](IREmitter& ir, const Inputs& in) { (void)ir.SConvert(32, in.u32); },
     "Signed Conversion from U32 to 32 bits"},
};

TEST_F(IrEmitterTest, RefusedOperandsFailBeforeCreatingAnything) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    // One set of inputs serves the whole table, because a refused call is expected to leave
    // nothing behind that could affect the next case.
    const Inputs inputs{ir};
    for (const FailureCase& c : FAILURE_CASES) {
        // Adds the case name to failures reported in this loop body. The check is a single source
        // line, so the line number alone would not tell which case failed.
        SCOPED_TRACE(c.name);
        EXPECT_IR_FAILURE(*block, c.build(ir, inputs), c.text);
    }
}

TEST_F(IrEmitterTest, TypedOperandsRejectOtherTypes) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    // Kept as Value instead of F32, so the compiler no longer knows the type. The check then
    // happens at run time, when the value is converted to the type of the parameter.
    const Value f32 = ir.FPAdd(ir.Imm32(1.0f), ir.Imm32(2.0f));
    const Value wide = ir.IAdd(ir.Imm64(u64{1}), ir.Imm64(u64{2}));
    // The message names the type the parameter wants first and the type it was given second.
    EXPECT_IR_FAILURE(*block, (void)ir.IAbs(f32), "Incompatible types U32 and F32");
    EXPECT_IR_FAILURE(*block, (void)ir.FPSqrt(wide), "Incompatible types F32 and U64");
    // Both operands are F32, so they do not mismatch each other; it is the conversion that fails.
    // A parameter that takes two types lists both, as U32|U64.
    EXPECT_IR_FAILURE(*block, (void)ir.IAdd(f32, f32), "Incompatible types U32|U64 and F32");
    // The same check covers methods that only write a register, not just those that compute a
    // value.
    EXPECT_IR_FAILURE(*block, ir.SetScc(wide), "Incompatible types U1 and U64");
}

} // namespace
} // namespace Shader::IR
