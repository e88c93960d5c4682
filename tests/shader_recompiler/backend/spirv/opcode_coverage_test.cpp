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
const std::set<std::string_view> STAND_INS{};

// An argument of the right type whose producing instruction is never emitted: its definition is
// preset, which is all an emitter reads of it.
class ArgumentSource {
public:
    // The holder block comes from the program's pools but is not one of its blocks, so nothing
    // placed in it is emitted. It uses those pools for storage, so the TestProgram must outlive
    // this object, as the declaration order in EmitOne ensures.
    explicit ArgumentSource(TestProgram& test) : holder{test.block_pool.Create(test.inst_pool)} {}

    IR::Value Produced(Opcode op) {
        // The producer's own arguments are plain immediates of the types it takes.
        std::vector<IR::Value> args;
        // F32 arguments get 1.0f and all others a U32 zero. That is enough for the producers For()
        // asks for, so check the argument types before adding a producer that takes anything else.
        for (size_t i = 0; i < IR::NumArgsOf(op); ++i) {
            args.push_back(IR::ArgTypeOf(op, i) == Type::F32 ? IR::Value{1.0f} : IR::Value{0U});
        }
        IR::Inst* const inst = &*holder->PrependNewInst(holder->end(), op, args);
        // Ids count up from 0x10000, so the first produced argument is 0x10000 and the next
        // 0x10001. Without a preset definition an emitter would find no id for an instruction that
        // is never emitted itself.
        inst->SetDefinition(next_id++);
        return IR::Value{inst};
    }

    // Picks an argument from the declared type, and from the operation or the position where the
    // type alone is not enough. The immediates get their IR type from the C++ literal: 0U, u64{1},
    // 1.0f and 1.0 are four different types, so the suffixes matter.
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
            // The attribute has to suit the form of the read: a boolean read gets IsFrontFace, an
            // integer read LocalInvocationId, and everything else Param0.
            if (op == Opcode::GetAttributeU1) {
                return IR::Value{IR::Attribute::IsFrontFace};
            }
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
            // Position 1 of an opaque list gets a vector of four floats. Later positions get an
            // empty value, which stands for an operand that was not given.
            return index == 1 ? Produced(Opcode::CompositeConstructF32x4) : IR::Value{};
        default:
            return IR::Value{};
        }
    }

private:
    IR::Block* holder;
    u32 next_id{0x10000};
};

// Declares one of each resource that the arguments may refer to. ArgumentSource passes 0 as
// handle, so entry 0 of each list must exist and permit as much as possible: many access types,
// writes and atomics.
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

// Failed means an assertion other than the unreachable one stopped the emitter. The test accepts
// it for ordinary operations, because it still shows that an emitter was reached.
enum class Outcome { Emitted, Failed, Unreachable, StandIn };

struct Result {
    Outcome outcome;
    std::string log;
    std::string what;
};

// Emits a program whose single block holds just this operation, then sorts the way emission ended
// into an Outcome. Each call builds a new program, so a failed operation leaves nothing in the IR
// for the next one.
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
        // The type of a phi is not fixed by its opcode, so it travels in the instruction's flags
        // and must be set before emission.
        inst->SetFlags(Type::U32);
    }
    Profile profile{};
    profile.supports_workgroup_explicit_memory_layout = true;
    profile.supports_buffer_int64_atomics = true;
    profile.supports_shared_int64_atomics = true;
    // The synthetic level of a storage-image read needs reads by level.
    profile.supports_image_load_store_lod = true;

    Result result{Outcome::Emitted, {}, {}};
    // The failure text goes to stderr, so it has to be captured to be compared later. googletest
    // allows one such capture at a time, which is why it is closed again before this function
    // returns.
    testing::internal::CaptureStderr();
    kel::assert_throws = true;
    try {
        (void)test.Emit(profile);
    } catch (const std::logic_error& error) {
        result = {Outcome::StandIn, {}, error.what()};
    } catch (const std::runtime_error& error) {
        const std::string what = error.what();
        // Both kinds of stop arrive as runtime_error and differ only in their text, so this
        // comparison depends on the exact word used by the assertion code.
        result = {what == "unreachable" ? Outcome::Unreachable : Outcome::Failed, {}, what};
    }
    kel::assert_throws = false;
    result.log = testing::internal::GetCapturedStderr();
    return result;
}

TEST(OpcodeCoverage, EveryOperationReachesAnEmitterOfItsOwn) {
    std::set<std::string_view> stand_ins;
    // Walking the table by index means that a newly added opcode is tested without being listed
    // anywhere in this test.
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
