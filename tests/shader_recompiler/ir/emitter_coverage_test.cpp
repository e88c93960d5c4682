/*
 * Calls the builder methods one after another on a single block and then compares what was created
 * with the opcode table. The values made at the start serve as operands for the later calls, and
 * loops repeat a call for the widths, signs or formats that select different opcodes. At the end,
 * the instruction types are held against the table, and each opcode must be either built here or
 * listed in NOT_BUILT, but not both. A new opcode therefore needs a call in this test or an entry
 * in that list.
 */
#include <set>

#include <gtest/gtest.h>

#include "ir_fixture.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::IR {
namespace {

using AmdGpu::NumberFormat;
using Test::IrTest;

// Opcodes that no builder method creates: phis and invalidation are made by the passes,
// the rest are in the table for the back end or have no user.
const std::set<Opcode> NOT_BUILT{
    Opcode::Phi,
    Opcode::Void,
    Opcode::DebugPrint,
    Opcode::GetVcc,
    Opcode::SetVcc,
    Opcode::SharedAtomicInc64,
    Opcode::SharedAtomicDec64,
    Opcode::UndefU1,
    Opcode::UndefU8,
    Opcode::UndefU16,
    Opcode::UndefU32,
    Opcode::UndefU32x2,
    Opcode::UndefU32x3,
    Opcode::UndefU32x4,
    Opcode::UndefF32,
    Opcode::UndefU64,
    Opcode::CompositeInsertU32x2,
    Opcode::CompositeInsertU32x3,
    Opcode::CompositeInsertU32x4,
    Opcode::CompositeInsertF32x2,
    Opcode::CompositeInsertF32x3,
    Opcode::CompositeInsertF32x4,
    Opcode::CompositeShuffleU32x2,
    Opcode::CompositeShuffleU32x3,
    Opcode::CompositeShuffleF32x2,
    Opcode::CompositeShuffleF32x3,
    Opcode::UClamp32,
    Opcode::WarpId,
    Opcode::GroupAny,
};

// Every builder method with operands of the types it accepts. The checker run at the end of the
// test holds every argument against the opcode table, and each result's type is held against the
// table here; together they cover every opcode a method creates.
TEST_F(IrTest, EveryMethodBuildsWellTypedInstructions) {
    // One block is enough, since nothing is executed. Methods meant for different shader stages
    // can stand side by side because the builder just appends instructions.
    Block* const block = NewBlock();
    IREmitter ir{*block};
    // The operands come from instructions, not immediates, so that shortcuts stay out of the way.
    // A shift by an immediate zero, for example, returns its operand and creates no instruction,
    // which would leave the shift opcode uncovered.
    const U1 b = ir.GetScc();
    const U32 u = ir.GetM0();
    // A 64-bit value is made by packing a vector of two U32 components, so this line also covers
    // CompositeConstructU32x2 and PackUint2x32.
    const U64 l = ir.PackUint2x32(ir.CompositeConstruct(u, u));
    const F32 f = ir.BitCast<F32>(u);
    const F64 d = ir.PackDouble2x32(ir.CompositeConstruct(u, u));
    // These conversions cover the narrowing direction. The widening ones come near the end and use
    // the U16 and U8 values made here.
    const U16 h = ir.UConvert(16, u);
    const U8 byte = ir.UConvert(8, u);
    const F16 half = ir.BitCast<F16>(h);
    // The component type and the number of components together select the opcode, hence vectors of
    // two, three and four components for both U32 and F32.
    const Value u2 = ir.CompositeConstruct(u, u);
    const Value u3 = ir.CompositeConstruct(u, u, u);
    const Value u4 = ir.CompositeConstruct(u, u, u, u);
    const Value f2 = ir.CompositeConstruct(f, f);
    const Value f3 = ir.CompositeConstruct(f, f, f);
    const Value f4 = ir.CompositeConstruct(f, f, f, f);
    // Default infos are enough here, because this test looks at opcodes and result types. The flag
    // bits that an info turns into are compared in the golden cases of the emitter tests.
    const BufferInstInfo buffer{};
    const TextureInstInfo texture{};

    (void)ir.BitCast<U32>(f);
    (void)ir.BitCast<U16>(half);
    (void)ir.BitCast<U32>(b);
    (void)ir.ConditionRef(b);
    // Results of the calls around here are dropped with a cast to void where there is one. The
    // instruction is in the block by then, and the block is what the final loops read.
    ir.Prologue();
    ir.Discard();
    // With a condition the same method name creates a different opcode, DiscardCond, so both forms
    // are called.
    ir.Discard(b);
    ir.Barrier();
    ir.WorkgroupMemoryBarrier();
    ir.DeviceMemoryBarrier();
    (void)ir.GetUserData(ScalarReg::S0);
    (void)ir.GetScalarReg(ScalarReg::S2);
    (void)ir.GetVectorReg(VectorReg::V1);
    ir.SetScalarReg(ScalarReg::S1, u);
    ir.SetVectorReg(VectorReg::V2, f);
    (void)ir.GetExec();
    (void)ir.GetVccLo();
    (void)ir.GetVccHi();
    ir.SetScc(b);
    ir.SetExec(b);
    ir.SetVccLo(u);
    ir.SetVccHi(u);
    ir.SetM0(u);
    (void)ir.GetPcLo(u);
    // The inner call is evaluated first, so the read comes before the write in the block. The
    // register carries its own type, here F32, and the read takes its result type from it.
    ir.SetVirtualReg(VirtualReg(0, Type::F32), ir.GetVirtualReg(VirtualReg(1, Type::F32)));
    ir.SetGotoVariable(1, ir.GetGotoVariable(1));
    (void)ir.Condition(Condition::Vccz);
    (void)ir.GetAttribute(Attribute::Param0, 1, 0);
    (void)ir.GetAttributeU1(Attribute::IsFrontFace);
    (void)ir.GetAttributeU32(Attribute::VertexId);
    ir.SetAttribute(Attribute::RenderTarget0, f, 2);
    (void)ir.GetTessGenericAttribute(u, u, u);
    ir.SetTcsGenericAttribute(f, u, u);
    (void)ir.ReadTcsGenericOuputAttribute(u, u, u);
    // Reading one patch value to write another covers GetPatch and SetPatch with one line and
    // gives the write an operand of the right type.
    ir.SetPatch(Patch::Component3, ir.GetPatch(Patch::TessellationLodBottom));

    // These are the three widths the method accepts; 8 is refused with "Invalid bit size 8".
    // Signedness does not change the opcode, so one setting is enough.
    for (const int bits : {16, 32, 64}) {
        (void)ir.LoadShared(bits, false, u, false);
    }
    // The value must match the width given in the first argument: U16 for 16, U32 for 32 and U64
    // for 64. The address is U32 in the three calls.
    ir.WriteShared(16, h, u);
    ir.WriteShared(32, u, u);
    ir.WriteShared(64, l, u);
    // The type of the data selects the 32-bit or the 64-bit opcode, so the body runs once for
    // each. The address stays U32 in both rounds.
    for (const U32U64& data : {U32U64{u}, U32U64{l}}) {
        (void)ir.SharedAtomicIAdd(u, data, false);
        (void)ir.SharedAtomicISub(u, data, false);
        // Minimum and maximum have separate signed and unsigned opcodes. With two widths and two
        // signs, each of the two methods creates four.
        for (const bool is_signed : {false, true}) {
            (void)ir.SharedAtomicIMin(u, data, is_signed, false);
            (void)ir.SharedAtomicIMax(u, data, is_signed, false);
        }
        (void)ir.SharedAtomicAnd(u, data, false);
        (void)ir.SharedAtomicOr(u, data, false);
        (void)ir.SharedAtomicXor(u, data, false);
        (void)ir.SharedAtomicCmpSwap(u, data, data, false);
    }
    (void)ir.SharedAtomicInc(u, false);
    (void)ir.SharedAtomicDec(u, false);
    (void)ir.ReadConst(u2, u);
    (void)ir.ReadConstBuffer(u4, u, buffer);

    (void)ir.LoadBufferU8(u4, u3, buffer);
    (void)ir.LoadBufferU16(u4, u3, buffer);
    (void)ir.LoadBufferU64(u4, u3, buffer);
    (void)ir.LoadBufferFormat(u4, u3, buffer);
    ir.StoreBufferU8(u4, u3, byte, buffer);
    ir.StoreBufferU16(u4, u3, h, buffer);
    ir.StoreBufferU64(u4, u3, l, buffer);
    ir.StoreBufferFormat(u4, u3, f4, buffer);
    // Element count - 1 holds a value with count components, starting with the plain scalar. The
    // store loop below relies on this order.
    const std::array<Value, 4> uvec{u, u2, u3, u4};
    const std::array<Value, 4> fvec{f, f2, f3, f4};
    // One to four dwords is the accepted range; 0 and 5 are refused. For a count of 3 the stores
    // take u3 and f3 and become StoreBufferU32x3 and StoreBufferF32x3.
    for (int count = 1; count <= 4; ++count) {
        (void)ir.LoadBufferU32(count, u4, u3, buffer);
        (void)ir.LoadBufferF32(count, u4, u3, buffer);
        ir.StoreBufferU32(count, u4, u3, uvec[count - 1], buffer);
        ir.StoreBufferF32(count, u4, u3, fvec[count - 1], buffer);
    }
    // These methods take an untyped Value and look at its type at run time. U32 and U64 are the
    // types to cover, since an F32 is refused by the add.
    for (const Value& value : {Value{u}, Value{l}}) {
        (void)ir.BufferAtomicIAdd(u4, u3, value, buffer);
        for (const bool is_signed : {false, true}) {
            (void)ir.BufferAtomicIMin(u4, u3, value, is_signed, buffer);
            (void)ir.BufferAtomicIMax(u4, u3, value, is_signed, buffer);
        }
    }
    (void)ir.BufferAtomicISub(u4, u3, u, buffer);
    (void)ir.BufferAtomicFMin(u4, u3, f, buffer);
    (void)ir.BufferAtomicFMax(u4, u3, f, buffer);
    (void)ir.BufferAtomicInc(u4, u3, buffer);
    (void)ir.BufferAtomicDec(u4, u3, buffer);
    (void)ir.BufferAtomicAnd(u4, u3, u, buffer);
    (void)ir.BufferAtomicOr(u4, u3, u, buffer);
    (void)ir.BufferAtomicXor(u4, u3, u, buffer);
    (void)ir.BufferAtomicSwap(u4, u3, u, buffer);
    (void)ir.BufferAtomicCmpSwap(u4, u3, u, u, buffer);
    (void)ir.BufferAtomicFCmpSwap(u4, u3, f, f, buffer);
    (void)ir.DataAppend(u);
    (void)ir.DataConsume(u);
    (void)ir.LaneId();
    (void)ir.QuadBroadcast(u, u);
    (void)ir.Shuffle(u, u);
    (void)ir.ShuffleXor(u, u);
    (void)ir.ReadFirstLane(u);
    (void)ir.ReadLane(u, u);
    (void)ir.WriteLane(u, u, u);
    (void)ir.BallotFindLsb(ir.Ballot(b));
    (void)ir.InverseBallot(l);

    (void)ir.CompositeConstruct(u2, u2);
    (void)ir.CompositeConstruct(f2, f2);
    // Component 1 exists in vectors of two, three and four components, so one index fits the whole
    // list. The opcode follows from the vector type, which makes six different extracts.
    for (const Value& vector : {u2, u3, u4, f2, f3, f4}) {
        (void)ir.CompositeExtract(vector, 1);
    }
    (void)ir.CompositeShuffle(u4, u4, 0, 5, 2, 7);
    (void)ir.CompositeShuffle(f4, f4, 7, 6, 5, 4);
    (void)ir.Select(b, b, b);
    (void)ir.Select(b, u, u);
    (void)ir.Select(b, f, f);
    (void)ir.Select(b, l, l);
    (void)ir.UnpackUint2x32(l);
    (void)ir.UnpackDouble2x32(d);
    // Float is not in this list because the 4x8 and 2_10_10_10 methods refuse it. The 2x16 methods
    // accept it and get their own calls after the loop, next to the 10_11_11 ones.
    for (const NumberFormat format : {NumberFormat::Unorm, NumberFormat::Snorm, NumberFormat::Uint,
                                      NumberFormat::Sint}) {
        (void)ir.Pack2x16(format, f2);
        (void)ir.Unpack2x16(format, u);
        (void)ir.Pack4x8(format, f4);
        (void)ir.Unpack4x8(format, u);
        (void)ir.Pack2_10_10_10(format, f4);
        (void)ir.Unpack2_10_10_10(format, u);
    }
    (void)ir.Pack2x16(NumberFormat::Float, f2);
    (void)ir.Unpack2x16(NumberFormat::Float, u);
    (void)ir.Pack10_11_11(NumberFormat::Float, f3);
    (void)ir.Unpack10_11_11(NumberFormat::Float, u);

    // Operations in this loop have an opcode for each of the two widths. Those after it are called
    // with F32 alone; FPSub, for one, refuses F64.
    for (const F32F64& x : {F32F64{f}, F32F64{d}}) {
        (void)ir.FPAdd(x, x);
        (void)ir.FPMul(x, x);
        (void)ir.FPDiv(x, x);
        (void)ir.FPFma(x, x, x);
        (void)ir.FPAbs(x);
        (void)ir.FPNeg(x);
        (void)ir.FPRecip(x);
        (void)ir.FPRecipSqrt(x);
        (void)ir.FPSaturate(x);
        (void)ir.FPClamp(x, x, x);
        (void)ir.FPRoundEven(x);
        (void)ir.FPFloor(x);
        (void)ir.FPCeil(x);
        (void)ir.FPTrunc(x);
        (void)ir.FPFract(x);
        (void)ir.FPFrexpSig(x);
        (void)ir.FPFrexpExp(x);
        (void)ir.FPMax(x, x);
        (void)ir.FPMin(x, x);
        // An ordered comparison is false when an operand is NaN and an unordered one is true, so
        // they are separate opcodes. Six comparisons, two orderings and two widths make 24.
        for (const bool ordered : {true, false}) {
            (void)ir.FPEqual(x, x, ordered);
            (void)ir.FPNotEqual(x, x, ordered);
            (void)ir.FPLessThan(x, x, ordered);
            (void)ir.FPGreaterThan(x, x, ordered);
            (void)ir.FPLessThanEqual(x, x, ordered);
            (void)ir.FPGreaterThanEqual(x, x, ordered);
        }
        (void)ir.FPIsNan(x);
        (void)ir.FPIsInf(x);
        (void)ir.ConvertFToS(32, x);
    }
    (void)ir.FPSub(f, f);
    (void)ir.FPMinTri(f, f, f);
    (void)ir.FPMaxTri(f, f, f);
    (void)ir.FPMedTri(f, f, f);
    (void)ir.FPSin(f);
    (void)ir.FPCos(f);
    (void)ir.FPExp2(f);
    (void)ir.FPLog2(f);
    (void)ir.FPSqrt(f);
    (void)ir.FPLdexp(f, u);
    (void)ir.FPPow(f, f);
    (void)ir.FPCmpClass32(f, u);

    // Shift amounts, offsets and bit counts stay U32 even when the base is U64, which is why u is
    // passed next to x.
    for (const U32U64& x : {U32U64{u}, U32U64{l}}) {
        (void)ir.IAdd(x, x);
        (void)ir.ISub(x, x);
        (void)ir.IMul(x, x);
        (void)ir.INeg(x);
        (void)ir.ShiftLeftLogical(x, u);
        (void)ir.ShiftRightLogical(x, u);
        (void)ir.ShiftRightArithmetic(x, u);
        (void)ir.BitwiseAnd(x, x);
        (void)ir.BitwiseOr(x, x);
        (void)ir.BitwiseXor(x, x);
        (void)ir.BitwiseNot(x);
        (void)ir.BitFieldInsert(x, x, u, u);
        (void)ir.BitCount(x);
        (void)ir.FindUMsb(x);
        (void)ir.FindILsb(x);
        // Sign matters for less and greater but not for equality, so IEqual and INotEqual stand
        // outside this loop.
        for (const bool is_signed : {true, false}) {
            (void)ir.ILessThan(x, x, is_signed);
            (void)ir.ILessThanEqual(x, x, is_signed);
            (void)ir.IGreaterThan(x, x, is_signed);
            (void)ir.IGreaterThanEqual(x, x, is_signed);
        }
        (void)ir.IEqual(x, x);
        (void)ir.INotEqual(x, x);
    }
    // These methods are called with 32-bit operands, and the flag picks one opcode of a pair, such
    // as SMulHi or UMulHi.
    for (const bool is_signed : {true, false}) {
        (void)ir.IMulHi(u, u, is_signed);
        (void)ir.IDiv(u, u, is_signed);
        (void)ir.IMod(u, u, is_signed);
        (void)ir.BitFieldExtract(u, u, u, is_signed);
        (void)ir.IMin(u, u, is_signed);
        (void)ir.IMax(u, u, is_signed);
        (void)ir.IMinTri(u, u, u, is_signed);
        (void)ir.IMaxTri(u, u, u, is_signed);
        (void)ir.IMedTri(u, u, u, is_signed);
    }
    (void)ir.IAbs(u);
    (void)ir.BitReverse(u);
    (void)ir.MaskedBitCount(u, u, false);
    (void)ir.FindSMsb(u);
    (void)ir.SClamp(u, u, u);
    (void)ir.LogicalOr(b, b);
    (void)ir.LogicalAnd(b, b);
    (void)ir.LogicalXor(b, b);

    (void)ir.ConvertFToU(32, f);
    (void)ir.ConvertSToF(32, 32, u);
    (void)ir.ConvertSToF(64, 32, u);
    (void)ir.ConvertUToF(32, 16, h);
    (void)ir.ConvertUToF(32, 32, u);
    (void)ir.ConvertUToF(64, 32, u);
    (void)ir.UConvert(32, byte);
    (void)ir.UConvert(32, h);
    (void)ir.UConvert(64, u);
    (void)ir.SConvert(32, byte);
    (void)ir.SConvert(32, h);
    (void)ir.FPConvert(16, f);
    (void)ir.FPConvert(32, half);
    (void)ir.FPConvert(32, d);
    (void)ir.FPConvert(64, f);

    // Both halves of the descriptor are given here, so the handle passes the operand check. The
    // image calls below share this one handle.
    const Value image = ir.ImageHandle(u4, u4);
    (void)ir.ImageSampleRaw(image, u4, f4, f4, f4, f, texture);
    (void)ir.ImageSampleImplicitLod(image, f4, f, u2, texture);
    (void)ir.ImageSampleExplicitLod(image, f2, f, u2, texture);
    (void)ir.ImageSampleDrefImplicitLod(image, f2, f, f, u2, texture);
    (void)ir.ImageSampleDrefExplicitLod(image, f2, f, f, u2, texture);
    (void)ir.ImageGather(image, f2, u2, texture);
    (void)ir.ImageGatherDref(image, f2, u2, f, texture);
    (void)ir.ImageQueryDimension(image, u, b, texture);
    (void)ir.ImageQueryLod(image, f2, texture);
    (void)ir.ImageGradient(image, f2, f2, f2, u2, f, texture);
    (void)ir.ImageRead(image, u2, u, u, texture);
    ir.ImageWrite(image, u2, u, u, f4, texture);
    (void)ir.ImageAtomicIAdd(image, u2, u, texture);
    (void)ir.ImageAtomicIMin(image, u2, u, true, texture);
    (void)ir.ImageAtomicIMin(image, u2, u, false, texture);
    (void)ir.ImageAtomicIMax(image, u2, u, true, texture);
    (void)ir.ImageAtomicIMax(image, u2, u, false, texture);
    (void)ir.ImageAtomicFMax(image, u2, f, texture);
    (void)ir.ImageAtomicFMin(image, u2, f, texture);
    (void)ir.ImageAtomicInc(image, u2, u, texture);
    (void)ir.ImageAtomicDec(image, u2, u, texture);
    (void)ir.ImageAtomicAnd(image, u2, u, texture);
    (void)ir.ImageAtomicOr(image, u2, u, texture);
    (void)ir.ImageAtomicXor(image, u2, u, texture);
    (void)ir.ImageAtomicExchange(image, u2, u, texture);
    (void)ir.ImageAtomicCmpSwap(image, u2, u, u, texture);
    (void)ir.CubeFaceIndex(f, f, f);
    (void)ir.CubeFaceCoordS(f, f, f);
    (void)ir.CubeFaceCoordT(f, f, f);
    (void)ir.CubeFaceMajorAxis(f, f, f);
    ir.EmitVertex();
    ir.EmitPrimitive();
    (void)ir.Memtime();
    ir.Epilogue();

    std::set<Opcode> built;
    for (const Inst& inst : *block) {
        // Helper instructions count as well as the ones a method is named for: Condition with Vccz
        // also creates GetVccHi, GetVccLo, a pack, an InverseBallot and a LogicalNot. The set
        // folds the many repeats.
        built.insert(inst.GetOpcode());
        // A virtual register read has the type of its register, F32 in this test, so there is no
        // fixed table type to compare it with.
        if (inst.GetOpcode() != Opcode::GetVirtualRegister) {
            EXPECT_EQ(inst.Type(), TypeOf(inst.GetOpcode())) << NameOf(inst.GetOpcode());
        }
    }
    // Walks the table by index, which works as long as the opcode values run from 0 without gaps.
    for (size_t index = 0; index < Detail::NUM_OPCODES; ++index) {
        const Opcode op = static_cast<Opcode>(index);
        // Two booleans that differ mean the opcode is in exactly one of the sets. An opcode in
        // neither fails, and so does one that has gained a builder method but is still listed in
        // NOT_BUILT.
        EXPECT_NE(built.contains(op), NOT_BUILT.contains(op)) << NameOf(op);
    }
}

} // namespace
} // namespace Shader::IR
