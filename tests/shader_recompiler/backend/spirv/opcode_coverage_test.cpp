// Every row of the IR operation table reaches an emitter of its own. The operations that the
// passes always remove have emitters that fail as unreachable, with the texts listed here once.
#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "spirv_program.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Opcode;
using IR::Type;

// Operations the passes leave no trace of, and the detail their emitters fail with.
const std::map<std::string_view, std::string_view> LEFT_TO_PASSES{
    {"GetScalarRegister", "Unreachable instruction"},
    {"SetScalarRegister", "Unreachable instruction"},
    {"GetVectorRegister", "Unreachable instruction"},
    {"SetVectorRegister", "Unreachable instruction"},
    {"GetVirtualRegister", "Unreachable instruction"},
    {"SetVirtualRegister", "Unreachable instruction"},
    {"GetGotoVariable", "Unreachable instruction"},
    {"SetGotoVariable", "Unreachable instruction"},
    {"GetScc", "Unreachable instruction"},
    {"GetExec", "Unreachable instruction"},
    {"GetVcc", "Unreachable instruction"},
    {"GetVccLo", "Unreachable instruction"},
    {"GetVccHi", "Unreachable instruction"},
    {"GetM0", "Unreachable instruction"},
    {"SetScc", "Unreachable instruction"},
    {"SetExec", "Unreachable instruction"},
    {"SetVcc", "Unreachable instruction"},
    {"SetVccLo", "Unreachable instruction"},
    {"SetVccHi", "Unreachable instruction"},
    {"SetM0", "Unreachable instruction"},
    {"ImageHandle", "Unreachable instruction"},
    {"ImageSampleRaw", "Unreachable instruction"},
    {"MaskedBitCount32", "Unreachable instruction"},
    {"LoadBufferFormatF32", "SPIR-V instruction"},
    {"StoreBufferFormatF32", "SPIR-V instruction"},
    {"DataAppend", "SPIR-V Instruction"},
    {"DataConsume", "SPIR-V Instruction"},
    {"ImageAtomicInc32", "SPIR-V Instruction"},
    {"ImageAtomicDec32", "SPIR-V Instruction"},
    {"UndefU8", "SPIR-V Instruction"},
    {"UndefU16", "SPIR-V Instruction"},
    {"FPCmpClass32", ""},
    {"WarpId", ""},
};

// Emitters still on the throwing stand-in; each entry goes when its emitter lands.
const std::set<std::string_view> STAND_INS{
    "Prologue",
    "Epilogue",
    "Discard",
    "DiscardCond",
    "DebugPrint",
    "ReadConst",
    "ReadConstBuffer",
    "Barrier",
    "WorkgroupMemoryBarrier",
    "DeviceMemoryBarrier",
    "EmitVertex",
    "EmitPrimitive",
    "LoadSharedU16",
    "LoadSharedU32",
    "LoadSharedU64",
    "WriteSharedU16",
    "WriteSharedU32",
    "WriteSharedU64",
    "SharedAtomicIAdd32",
    "SharedAtomicIAdd64",
    "SharedAtomicISub32",
    "SharedAtomicISub64",
    "SharedAtomicSMin32",
    "SharedAtomicSMin64",
    "SharedAtomicUMin32",
    "SharedAtomicUMin64",
    "SharedAtomicSMax32",
    "SharedAtomicSMax64",
    "SharedAtomicUMax32",
    "SharedAtomicUMax64",
    "SharedAtomicInc32",
    "SharedAtomicInc64",
    "SharedAtomicDec32",
    "SharedAtomicDec64",
    "SharedAtomicAnd32",
    "SharedAtomicAnd64",
    "SharedAtomicOr32",
    "SharedAtomicOr64",
    "SharedAtomicXor32",
    "SharedAtomicXor64",
    "SharedAtomicCmpSwap32",
    "SharedAtomicCmpSwap64",
    "GetUserData",
    "GetScalarRegister",
    "SetScalarRegister",
    "GetVectorRegister",
    "SetVectorRegister",
    "GetVirtualRegister",
    "SetVirtualRegister",
    "GetGotoVariable",
    "SetGotoVariable",
    "GetAttribute",
    "GetAttributeU1",
    "GetAttributeU32",
    "SetAttribute",
    "GetPatch",
    "SetPatch",
    "GetTessGenericAttribute",
    "SetTcsGenericAttribute",
    "ReadTcsGenericOuputAttribute",
    "UndefU1",
    "UndefU8",
    "UndefU16",
    "UndefU32",
    "UndefU32x2",
    "UndefU32x3",
    "UndefU32x4",
    "UndefF32",
    "UndefU64",
    "LoadBufferU8",
    "LoadBufferU16",
    "LoadBufferU32",
    "LoadBufferU32x2",
    "LoadBufferU32x3",
    "LoadBufferU32x4",
    "LoadBufferU64",
    "LoadBufferF32",
    "LoadBufferF32x2",
    "LoadBufferF32x3",
    "LoadBufferF32x4",
    "LoadBufferFormatF32",
    "StoreBufferU8",
    "StoreBufferU16",
    "StoreBufferU32",
    "StoreBufferU32x2",
    "StoreBufferU32x3",
    "StoreBufferU32x4",
    "StoreBufferU64",
    "StoreBufferF32",
    "StoreBufferF32x2",
    "StoreBufferF32x3",
    "StoreBufferF32x4",
    "StoreBufferFormatF32",
    "BufferAtomicIAdd32",
    "BufferAtomicIAdd64",
    "BufferAtomicISub32",
    "BufferAtomicSMin32",
    "BufferAtomicSMin64",
    "BufferAtomicUMin32",
    "BufferAtomicUMin64",
    "BufferAtomicFMin32",
    "BufferAtomicSMax32",
    "BufferAtomicSMax64",
    "BufferAtomicUMax32",
    "BufferAtomicUMax64",
    "BufferAtomicFMax32",
    "BufferAtomicInc32",
    "BufferAtomicDec32",
    "BufferAtomicAnd32",
    "BufferAtomicOr32",
    "BufferAtomicXor32",
    "BufferAtomicSwap32",
    "BufferAtomicCmpSwap32",
    "BufferAtomicFCmpSwap32",
    "CompositeConstructU32x2",
    "CompositeConstructU32x3",
    "CompositeConstructU32x4",
    "CompositeConstructU32x2x2",
    "CompositeExtractU32x2",
    "CompositeExtractU32x3",
    "CompositeExtractU32x4",
    "CompositeInsertU32x2",
    "CompositeInsertU32x3",
    "CompositeInsertU32x4",
    "CompositeShuffleU32x2",
    "CompositeShuffleU32x3",
    "CompositeShuffleU32x4",
    "CompositeConstructF32x2",
    "CompositeConstructF32x3",
    "CompositeConstructF32x4",
    "CompositeConstructF32x2x2",
    "CompositeExtractF32x2",
    "CompositeExtractF32x3",
    "CompositeExtractF32x4",
    "CompositeInsertF32x2",
    "CompositeInsertF32x3",
    "CompositeInsertF32x4",
    "CompositeShuffleF32x2",
    "CompositeShuffleF32x3",
    "CompositeShuffleF32x4",
    "SelectU1",
    "SelectU32",
    "SelectF32",
    "SelectU64",
    "BitCastU16F16",
    "BitCastU32F32",
    "BitCastF16U16",
    "BitCastF32U32",
    "PackUint2x32",
    "UnpackUint2x32",
    "PackDouble2x32",
    "UnpackDouble2x32",
    "PackUnorm2x16",
    "UnpackUnorm2x16",
    "PackSnorm2x16",
    "UnpackSnorm2x16",
    "PackUint2x16",
    "UnpackUint2x16",
    "PackSint2x16",
    "UnpackSint2x16",
    "PackHalf2x16",
    "UnpackHalf2x16",
    "PackUnorm4x8",
    "UnpackUnorm4x8",
    "PackSnorm4x8",
    "UnpackSnorm4x8",
    "PackUint4x8",
    "UnpackUint4x8",
    "PackSint4x8",
    "UnpackSint4x8",
    "PackUfloat10_11_11",
    "UnpackUfloat10_11_11",
    "PackUnorm2_10_10_10",
    "UnpackUnorm2_10_10_10",
    "PackSnorm2_10_10_10",
    "UnpackSnorm2_10_10_10",
    "PackUint2_10_10_10",
    "UnpackUint2_10_10_10",
    "PackSint2_10_10_10",
    "UnpackSint2_10_10_10",
    "FPAbs32",
    "FPAbs64",
    "FPAdd32",
    "FPAdd64",
    "FPSub32",
    "FPFma32",
    "FPFma64",
    "FPMax32",
    "FPMax64",
    "FPMin32",
    "FPMin64",
    "FPMinTri32",
    "FPMaxTri32",
    "FPMedTri32",
    "FPMul32",
    "FPMul64",
    "FPDiv32",
    "FPDiv64",
    "FPNeg32",
    "FPNeg64",
    "FPRecip32",
    "FPRecip64",
    "FPRecipSqrt32",
    "FPRecipSqrt64",
    "FPSqrt",
    "FPSin",
    "FPExp2",
    "FPPow",
    "FPLdexp",
    "FPCos",
    "FPLog2",
    "FPSaturate32",
    "FPSaturate64",
    "FPClamp32",
    "FPClamp64",
    "FPRoundEven32",
    "FPRoundEven64",
    "FPFloor32",
    "FPFloor64",
    "FPCeil32",
    "FPCeil64",
    "FPTrunc32",
    "FPTrunc64",
    "FPFract32",
    "FPFract64",
    "FPFrexpSig32",
    "FPFrexpSig64",
    "FPFrexpExp32",
    "FPFrexpExp64",
    "FPOrdEqual32",
    "FPOrdEqual64",
    "FPUnordEqual32",
    "FPUnordEqual64",
    "FPOrdNotEqual32",
    "FPOrdNotEqual64",
    "FPUnordNotEqual32",
    "FPUnordNotEqual64",
    "FPOrdLessThan32",
    "FPOrdLessThan64",
    "FPUnordLessThan32",
    "FPUnordLessThan64",
    "FPOrdGreaterThan32",
    "FPOrdGreaterThan64",
    "FPUnordGreaterThan32",
    "FPUnordGreaterThan64",
    "FPOrdLessThanEqual32",
    "FPOrdLessThanEqual64",
    "FPUnordLessThanEqual32",
    "FPUnordLessThanEqual64",
    "FPOrdGreaterThanEqual32",
    "FPOrdGreaterThanEqual64",
    "FPUnordGreaterThanEqual32",
    "FPUnordGreaterThanEqual64",
    "FPIsNan32",
    "FPIsNan64",
    "FPIsInf32",
    "FPIsInf64",
    "FPCmpClass32",
    "IAdd32",
    "IAdd64",
    "ISub32",
    "ISub64",
    "IMul32",
    "IMul64",
    "SMulHi",
    "UMulHi",
    "SDiv32",
    "UDiv32",
    "SMod32",
    "UMod32",
    "INeg32",
    "INeg64",
    "IAbs32",
    "ShiftLeftLogical32",
    "ShiftLeftLogical64",
    "ShiftRightLogical32",
    "ShiftRightLogical64",
    "ShiftRightArithmetic32",
    "ShiftRightArithmetic64",
    "BitwiseAnd32",
    "BitwiseAnd64",
    "BitwiseOr32",
    "BitwiseOr64",
    "BitwiseXor32",
    "BitwiseXor64",
    "BitFieldInsert32",
    "BitFieldInsert64",
    "BitFieldSExtract",
    "BitFieldUExtract",
    "BitReverse32",
    "BitCount32",
    "BitCount64",
    "BitwiseNot32",
    "BitwiseNot64",
    "MaskedBitCount32",
    "FindSMsb32",
    "FindUMsb32",
    "FindUMsb64",
    "FindILsb32",
    "FindILsb64",
    "SMin32",
    "UMin32",
    "SMax32",
    "UMax32",
    "SMinTri32",
    "UMinTri32",
    "SMaxTri32",
    "UMaxTri32",
    "SMedTri32",
    "UMedTri32",
    "SClamp32",
    "UClamp32",
    "SLessThan32",
    "SLessThan64",
    "ULessThan32",
    "ULessThan64",
    "IEqual32",
    "IEqual64",
    "SLessThanEqual32",
    "SLessThanEqual64",
    "ULessThanEqual32",
    "ULessThanEqual64",
    "SGreaterThan32",
    "SGreaterThan64",
    "UGreaterThan32",
    "UGreaterThan64",
    "INotEqual32",
    "INotEqual64",
    "SGreaterThanEqual32",
    "SGreaterThanEqual64",
    "UGreaterThanEqual32",
    "UGreaterThanEqual64",
    "LogicalOr",
    "LogicalAnd",
    "LogicalXor",
    "LogicalNot",
    "ConvertS32F32",
    "ConvertS32F64",
    "ConvertU32F32",
    "ConvertF16F32",
    "ConvertF32F16",
    "ConvertF32F64",
    "ConvertF64F32",
    "ConvertF32S32",
    "ConvertF32U32",
    "ConvertF64S32",
    "ConvertF64U32",
    "ConvertF32U16",
    "ConvertU16U32",
    "ConvertU32U16",
    "ConvertU64U32",
    "ConvertU8U32",
    "ConvertU32U8",
    "ConvertS32S8",
    "ConvertS32S16",
    "ImageHandle",
    "ImageSampleRaw",
    "ImageSampleImplicitLod",
    "ImageSampleExplicitLod",
    "ImageSampleDrefImplicitLod",
    "ImageSampleDrefExplicitLod",
    "ImageGather",
    "ImageGatherDref",
    "ImageQueryDimensions",
    "ImageQueryLod",
    "ImageGradient",
    "ImageRead",
    "ImageWrite",
    "ImageAtomicIAdd32",
    "ImageAtomicSMin32",
    "ImageAtomicUMin32",
    "ImageAtomicSMax32",
    "ImageAtomicUMax32",
    "ImageAtomicFMax32",
    "ImageAtomicFMin32",
    "ImageAtomicInc32",
    "ImageAtomicDec32",
    "ImageAtomicAnd32",
    "ImageAtomicOr32",
    "ImageAtomicXor32",
    "ImageAtomicExchange32",
    "ImageAtomicCmpSwap32",
    "CubeFaceIndex",
    "CubeFaceCoordS",
    "CubeFaceCoordT",
    "CubeFaceMajorAxis",
    "LaneId",
    "WarpId",
    "QuadBroadcast",
    "Shuffle",
    "ShuffleXor",
    "ReadFirstLane",
    "ReadLane",
    "WriteLane",
    "Ballot",
    "BallotFindLsb",
    "InverseBallot",
    "DataAppend",
    "DataConsume",
    "GroupAny",
    "Memtime",
};

// An argument of the right type whose producing instruction is never emitted: its definition is
// preset, which is all an emitter reads of it.
class ArgumentSource {
public:
    explicit ArgumentSource(TestProgram& test) : holder{test.block_pool.Create(test.inst_pool)} {}

    IR::Value Produced(Opcode op) {
        // The producer's own arguments are plain immediates of the types it takes.
        std::vector<IR::Value> args;
        for (size_t i = 0; i < IR::NumArgsOf(op); ++i) {
            args.push_back(IR::ArgTypeOf(op, i) == Type::F32 ? IR::Value{1.0f} : IR::Value{0U});
        }
        IR::Inst* const inst = &*holder->PrependNewInst(holder->end(), op, args);
        inst->SetDefinition(next_id++);
        return IR::Value{inst};
    }

    IR::Value For(Opcode op, size_t index, Type type) {
        switch (type) {
        case Type::U1:
            return IR::Value{true};
        case Type::U32:
            return IR::Value{0U};
        case Type::F32:
            return IR::Value{1.0f};
        case Type::U64:
            return IR::Value{u64{1}};
        case Type::F64:
            return IR::Value{1.0};
        case Type::U8:
            return Produced(Opcode::UndefU8);
        case Type::U16:
            return Produced(Opcode::UndefU16);
        case Type::F16:
            return Produced(Opcode::ConvertF16F32);
        case Type::U32x2:
            return Produced(Opcode::UndefU32x2);
        case Type::U32x3:
            return Produced(Opcode::UndefU32x3);
        case Type::U32x4:
            return Produced(Opcode::UndefU32x4);
        case Type::F32x2:
            return Produced(Opcode::CompositeConstructF32x2);
        case Type::F32x3:
            return Produced(Opcode::CompositeConstructF32x3);
        case Type::F32x4:
            return Produced(Opcode::CompositeConstructF32x4);
        case Type::Attribute:
            return IR::Value{op == Opcode::GetAttributeU32 ? IR::Attribute::LocalInvocationId
                                                           : IR::Attribute::Param0};
        case Type::Patch:
            return IR::Value{IR::Patch::Component0};
        case Type::ScalarReg:
            return IR::Value{IR::ScalarReg::S0};
        case Type::StringLiteral:
            return IR::Value{"probe"};
        case Type::Opaque:
            // Resource handles come first and are immediates; optional image operands absent.
            if (index == 0 || op == Opcode::DebugPrint) {
                return IR::Value{0U};
            }
            return index == 1 ? Produced(Opcode::CompositeConstructF32x4) : IR::Value{};
        default:
            return IR::Value{};
        }
    }

private:
    IR::Block* holder;
    u32 next_id{0x10000};
};

void AddResources(Info& info) {
    info.buffers.count = 2;
    info.buffers[0] = BufferResource{};
    info.buffers[0].used_types = Type::U8 | Type::U16 | Type::U32 | Type::F32 | Type::U64;
    info.buffers[0].is_written = true;
    info.buffers[1] = BufferResource{};
    info.buffers[1].used_types = Type::U32;
    info.buffers[1].buffer_type = BufferType::Flatbuf;
    info.images.count = 1;
    info.images[0] = ImageResource{};
    info.images[0].is_written = true;
    info.images[0].is_atomic = true;
    info.samplers.count = 1;
    info.shared_types = Type::U16 | Type::U32 | Type::U64;
    info.uses_fp16 = true;
    info.uses_fp64 = true;
    info.uses_pack_10_11_11 = true;
    info.uses_unpack_10_11_11 = true;
    info.uses_lane_id = true;
    for (const auto attribute : {IR::Attribute::LocalInvocationId, IR::Attribute::WorkgroupId,
                                 IR::Attribute::WorkgroupIndex, IR::Attribute::SubgroupLtMask,
                                 IR::Attribute::LocalInvocationIndex}) {
        info.loads.Set(attribute, 0);
    }
}

enum class Outcome { Emitted, Failed, Unreachable, StandIn };

struct Result {
    Outcome outcome;
    std::string log;
    std::string what;
};

Result EmitOne(Opcode op) {
    TestProgram test;
    AddResources(*test.info);
    test.runtime_info.hw.cs.shared_memory_size = 64;
    ArgumentSource source{test};
    IR::Block* const block = test.AddBlock();
    test.Return();
    std::vector<IR::Value> args;
    for (size_t i = 0; i < IR::NumArgsOf(op); ++i) {
        args.push_back(source.For(op, i, IR::ArgTypeOf(op, i)));
    }
    IR::Inst* const inst = &*block->PrependNewInst(block->end(), op, args);
    if (op == Opcode::Phi) {
        inst->SetFlags(Type::U32);
    }
    Profile profile{};
    profile.supports_workgroup_explicit_memory_layout = true;
    profile.supports_buffer_int64_atomics = true;
    profile.supports_shared_int64_atomics = true;

    Result result{Outcome::Emitted, {}, {}};
    testing::internal::CaptureStderr();
    kel::assert_throws = true;
    try {
        (void)test.Emit(profile);
    } catch (const std::logic_error& error) {
        result = {Outcome::StandIn, {}, error.what()};
    } catch (const std::runtime_error& error) {
        const std::string what = error.what();
        result = {what == "unreachable" ? Outcome::Unreachable : Outcome::Failed, {}, what};
    }
    kel::assert_throws = false;
    result.log = testing::internal::GetCapturedStderr();
    return result;
}

TEST(OpcodeCoverage, EveryOperationReachesAnEmitterOfItsOwn) {
    std::set<std::string_view> stand_ins;
    for (u32 index = 0; index < IR::Detail::NUM_OPCODES; ++index) {
        const auto op = static_cast<Opcode>(index);
        const std::string_view name = IR::NameOf(op);
        SCOPED_TRACE(std::string{name});
        const Result result = EmitOne(op);
        if (result.outcome == Outcome::StandIn) {
            // The stand-in names the emitter it stands for, which must be this operation's.
            EXPECT_EQ(result.what, "Emit" + std::string{name} + " is not implemented");
            stand_ins.insert(name);
            continue;
        }
        const auto left = LEFT_TO_PASSES.find(name);
        if (left == LEFT_TO_PASSES.end()) {
            // Anything but an unreachable stop: a real emitter ran, whether or not the synthetic
            // arguments suited it.
            EXPECT_NE(result.outcome, Outcome::Unreachable) << result.log;
            continue;
        }
        EXPECT_EQ(result.outcome, Outcome::Unreachable) << result.log;
        EXPECT_NE(result.log.find("Unreachable code!\n" + std::string{left->second}),
                  std::string::npos)
            << result.log;
    }
    EXPECT_EQ(stand_ins, STAND_INS) << "the stand-in list is out of date";
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
