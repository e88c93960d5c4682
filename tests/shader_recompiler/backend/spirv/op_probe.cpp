/*
 * Runs a small piece of IR on the device for many inputs at once and brings the results back as
 * words. OpProbe::Emit wraps the spec's build function in a compute shader that loads each
 * argument from an input buffer, builds the operation and stores its result. RunProbeModule
 * validates that shader, fills the input, dispatches it and collects one result per case. Both
 * sides must agree on the slot layout and the buffer order. CleanFailures and ExpectClean then
 * turn validator and layer messages into test failures.
 */
#include "op_probe.h"

#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "probe_device.h"
#include "spirv_program.h"
#include "spirv_words.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Opcode;
using IR::Type;

// Each argument and each result gets a whole slot whatever its type, so a four-component vector
// fits and offsets do not depend on types.
constexpr u32 SLOT_WORDS = 4;
// These handles are positions: Emit adds the input buffer first and the output second, and
// RunProbeModule passes its two vectors in the same order.
constexpr u32 INPUT_BUFFER = 0;
constexpr u32 OUTPUT_BUFFER = 1;

IR::Value Append(IR::Block& block, Opcode op, std::initializer_list<IR::Value> args) {
    return IR::Value{&*block.PrependNewInst(block.end(), op, args)};
}

IR::Value Imm(u32 value) {
    return IR::Value{value};
}

// Relies on the two, three and four component types of a family being consecutive single-bit
// values, starting at first. Their ratio to first is then 1, 2 or 4; a smaller type divides to 0
// and is refused.
bool IsVector(Type type, Type first) {
    const u32 bits = static_cast<u32>(type) / static_cast<u32>(first);
    return bits == 1 || bits == 2 || bits == 4;
}

// Valid only after IsVector has accepted the type. A ratio of 4 has two trailing zeros and so
// means 2 + 2 = 4 components.
u32 VectorCount(Type type, Type first) {
    return 2 + static_cast<u32>(std::countr_zero(static_cast<u32>(type) /
                                                 static_cast<u32>(first)));
}

// Loads one argument from a dword index. Narrow types are taken from the low bits of a dword, a U1
// is true for any nonzero word, and 64-bit types are packed from two dwords. A type with no rule
// throws while the shader is being built, before anything is dispatched.
IR::Value LoadArgument(IR::Block& block, Type type, const IR::Value& index) {
    const IR::Value handle{Imm(INPUT_BUFFER)};
    const auto load_u32 = [&] { return Append(block, Opcode::LoadBufferU32, {handle, index}); };
    switch (type) {
    case Type::U32:
        return load_u32();
    case Type::F32:
        return Append(block, Opcode::LoadBufferF32, {handle, index});
    case Type::U1:
        return Append(block, Opcode::INotEqual32, {load_u32(), Imm(0)});
    case Type::U8:
        return Append(block, Opcode::ConvertU8U32, {load_u32()});
    case Type::U16:
        return Append(block, Opcode::ConvertU16U32, {load_u32()});
    case Type::F16:
        return Append(block, Opcode::BitCastF16U16,
                      {Append(block, Opcode::ConvertU16U32, {load_u32()})});
    case Type::U64:
        return Append(block, Opcode::PackUint2x32,
                      {Append(block, Opcode::LoadBufferU32x2, {handle, index})});
    case Type::F64:
        return Append(block, Opcode::PackDouble2x32,
                      {Append(block, Opcode::LoadBufferU32x2, {handle, index})});
    default:
        break;
    }
    if (IsVector(type, Type::U32x2)) {
        constexpr std::array ops{Opcode::LoadBufferU32x2, Opcode::LoadBufferU32x3,
                                 Opcode::LoadBufferU32x4};
        return Append(block, ops[VectorCount(type, Type::U32x2) - 2], {handle, index});
    }
    if (IsVector(type, Type::F32x2)) {
        constexpr std::array ops{Opcode::LoadBufferF32x2, Opcode::LoadBufferF32x3,
                                 Opcode::LoadBufferF32x4};
        return Append(block, ops[VectorCount(type, Type::F32x2) - 2], {handle, index});
    }
    throw std::invalid_argument(fmt::format("the op probe cannot load a {}", type));
}

// The reverse of LoadArgument. Narrow results are widened to a dword and a U1 becomes 1 or 0, so
// that each can be compared as plain words.
void StoreResult(IR::Block& block, Type type, const IR::Value& value, const IR::Value& index) {
    const IR::Value handle{Imm(OUTPUT_BUFFER)};
    const auto store = [&](Opcode op, const IR::Value& stored) {
        Append(block, op, {handle, index, stored});
    };
    switch (type) {
    case Type::U32:
        return store(Opcode::StoreBufferU32, value);
    case Type::F32:
        return store(Opcode::StoreBufferF32, value);
    case Type::U1:
        return store(Opcode::StoreBufferU32,
                     Append(block, Opcode::SelectU32, {value, Imm(1), Imm(0)}));
    case Type::U8:
        return store(Opcode::StoreBufferU32, Append(block, Opcode::ConvertU32U8, {value}));
    case Type::U16:
        return store(Opcode::StoreBufferU32, Append(block, Opcode::ConvertU32U16, {value}));
    case Type::F16:
        return store(Opcode::StoreBufferU32,
                     Append(block, Opcode::ConvertU32U16,
                            {Append(block, Opcode::BitCastU16F16, {value})}));
    case Type::U64:
        return store(Opcode::StoreBufferU32x2, Append(block, Opcode::UnpackUint2x32, {value}));
    case Type::F64:
        return store(Opcode::StoreBufferU32x2, Append(block, Opcode::UnpackDouble2x32, {value}));
    default:
        break;
    }
    if (IsVector(type, Type::U32x2)) {
        constexpr std::array ops{Opcode::StoreBufferU32x2, Opcode::StoreBufferU32x3,
                                 Opcode::StoreBufferU32x4};
        return store(ops[VectorCount(type, Type::U32x2) - 2], value);
    }
    if (IsVector(type, Type::F32x2)) {
        constexpr std::array ops{Opcode::StoreBufferF32x2, Opcode::StoreBufferF32x3,
                                 Opcode::StoreBufferF32x4};
        return store(ops[VectorCount(type, Type::F32x2) - 2], value);
    }
    throw std::invalid_argument(fmt::format("the op probe cannot store a {}", type));
}

bool Uses(const OpProbeSpec& spec, Type type) {
    return spec.result_type == type ||
           std::find(spec.arg_types.begin(), spec.arg_types.end(), type) != spec.arg_types.end();
}

// Takes the next free entry, so the order of calls decides which handle a buffer gets.
void AddBuffer(Info& info, bool is_written) {
    BufferResource& buffer = info.buffers[info.buffers.count++];
    buffer = BufferResource{};
    buffer.used_types = Type::U32 | Type::F32;
    buffer.buffer_type = BufferType::Guest;
    buffer.is_written = is_written;
}

} // Anonymous namespace

// Derives the spec from the opcode's own signature, so build passes its arguments straight
// through. The opcode is captured by value because the lambda is kept in the returned spec.
OpProbeSpec OpProbeSpec::ForOpcode(IR::Opcode op) {
    OpProbeSpec spec;
    for (size_t i = 0; i < IR::NumArgsOf(op); ++i) {
        spec.arg_types.push_back(IR::ArgTypeOf(op, i));
    }
    spec.result_type = IR::TypeOf(op);
    spec.build = [op](IR::IREmitter& ir, std::span<const IR::Value> args) {
        const auto it = ir.block->PrependNewInst(ir.insertion_point, op, args);
        return IR::Value{&*it};
    };
    return spec;
}

OpProbe::OpProbe(OpProbeSpec spec_) : OpProbe(std::move(spec_), ProbeDevice::Get().DeviceProfile()) {}

OpProbe::OpProbe(OpProbeSpec spec_, const Profile& profile_)
    : spec{std::move(spec_)}, profile{profile_} {}

std::vector<u32> OpProbe::Emit(u32 lanes) {
    TestProgram test;
    Info& info = *test.info;
    AddBuffer(info, false);
    AddBuffer(info, true);
    info.loads.Set(IR::Attribute::LocalInvocationId, 0);
    info.uses_fp64 = Uses(spec, Type::F64);
    info.uses_fp16 = Uses(spec, Type::F16);
    test.runtime_info.hw.cs.workgroup_size = {lanes, 1, 1};
    // Runs after the defaults are in place, so a spec can add to the buffers and flags or replace
    // them.
    if (spec.setup) {
        spec.setup(info, test.runtime_info);
    }

    IR::Block& block = *test.AddBlock();
    // The whole run is one workgroup of lanes by 1 by 1, so the x component of the local id
    // numbers the lanes from 0.
    const IR::Value lane{Append(block, Opcode::GetAttributeU32,
                                {IR::Value{IR::Attribute::LocalInvocationId}, Imm(0)})};
    const u32 num_args = static_cast<u32>(spec.arg_types.size());
    std::vector<IR::Value> args;
    for (u32 a = 0; a < num_args; ++a) {
        // The index is (lane * num_args + a) * 4. With three arguments, argument 1 of lane 2
        // starts at dword 28. RunProbeModule fills the input with the same formula, so both must
        // change together.
        const IR::Value first{Append(block, Opcode::IMul32, {lane, Imm(num_args * SLOT_WORDS)})};
        const IR::Value index{Append(block, Opcode::IAdd32, {first, Imm(a * SLOT_WORDS)})};
        args.push_back(LoadArgument(block, spec.arg_types[a], index));
    }
    IR::IREmitter ir{block};
    const IR::Value result{spec.build(ir, args)};
    const IR::Value out_index{Append(block, Opcode::IMul32, {lane, Imm(SLOT_WORDS)})};
    // Appended after build has returned, so instructions in build that touch the output buffer are
    // finished before the lane's slot is overwritten.
    StoreResult(block, spec.result_type, result, out_index);
    test.Return();
    return test.Emit(profile);
}

OpProbeRun OpProbe::Run(std::span<const std::vector<ProbeWords>> cases, u32 lanes) {
    // Raised before emitting because the lane count is compiled into the module as its workgroup
    // size and has to match the buffers sized later.
    lanes = std::max(lanes, static_cast<u32>(cases.size()));
    return RunProbeModule(Emit(lanes), cases, spec.arg_types.size(), lanes);
}

// Can be called with a module built elsewhere, so it applies the lower bound on lanes again. If
// validation fails, the run comes back with its errors and no results, and callers must not index
// results in that case.
OpProbeRun RunProbeModule(std::vector<u32> spirv, std::span<const std::vector<ProbeWords>> cases,
                          size_t num_args, u32 lanes) {
    const u32 num_cases = static_cast<u32>(cases.size());
    lanes = std::max(lanes, num_cases);
    OpProbeRun run;
    run.spirv = std::move(spirv);
    run.spirv_errors = SiritTest::ValidateVulkan13(run.spirv);
    if (!run.spirv_errors.empty()) {
        // An invalid module is not handed to the driver.
        return run;
    }
    // At least one word, so that a probe without arguments still has a buffer to bind.
    std::vector<u32> input(std::max<size_t>(lanes * num_args * SLOT_WORDS, 1));
    for (u32 lane = 0; lane < lanes; ++lane) {
        // Lanes beyond the number of cases repeat them in turn: with 3 cases, lane 5 runs case 2.
        const std::vector<ProbeWords>& args = cases[num_cases == 0 ? 0 : lane % num_cases];
        if (args.size() != num_args) {
            throw std::invalid_argument("a probe case needs one value per argument");
        }
        for (size_t a = 0; a < num_args; ++a) {
            std::copy(args[a].begin(), args[a].end(),
                      input.begin() + (lane * num_args + a) * SLOT_WORDS);
        }
    }
    ProbeDevice& device = ProbeDevice::Get();
    // Discards messages left by earlier work, so that those taken after the dispatch belong to
    // this run.
    device.TakeMessages();
    const auto buffers = device.RunCompute(
        run.spirv, {std::move(input), std::vector<u32>(lanes * SLOT_WORDS)}, {1, 1, 1});
    run.device_messages = device.TakeMessages();
    const std::vector<u32>& output = buffers[OUTPUT_BUFFER];
    // Reads back only the first lane of each case; the repeats fill the workgroup but are not
    // compared.
    for (u32 c = 0; c < num_cases; ++c) {
        ProbeWords words{};
        std::copy_n(output.begin() + c * SLOT_WORDS, SLOT_WORDS, words.begin());
        run.results.push_back(words);
    }
    return run;
}

// Returns the problems as text instead of failing at once, so a caller can examine them. The
// disassembly is attached to a validator error because the module was not run and there is nothing
// else to go by.
std::vector<std::string> CleanFailures(const OpProbeRun& run) {
    std::vector<std::string> failures;
    if (!run.spirv_errors.empty()) {
        failures.push_back(fmt::format("the validator refuses the module: {}\n{}", run.spirv_errors,
                                       SiritTest::Disassemble(run.spirv)));
    }
    for (const std::string& message : run.device_messages) {
        failures.push_back("validation layer: " + message);
    }
    return failures;
}

// Reports each problem as a non-fatal failure, so one run can show them all.
void ExpectClean(const OpProbeRun& run) {
    for (const std::string& failure : CleanFailures(run)) {
        ADD_FAILURE() << failure;
    }
}

} // namespace Shader::Backend::SPIRV::Test
