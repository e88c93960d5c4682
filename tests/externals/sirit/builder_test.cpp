// Word-level behaviour of the builder: deduplication, section order, encodings, phis, labels.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <sirit/sirit.h>

#include "spirv_words.h"

namespace SiritTest {
namespace {

using Sirit::Id;
using Sirit::Module;
using spv::Op;
using Words = std::vector<std::uint32_t>;

std::size_t CountOps(const std::vector<Instruction>& insts, Op op) {
    // The cast turns the signed count from std::count_if into the unsigned type that expectations
    // such as 2U compare with.
    return static_cast<std::size_t>(
        std::count_if(insts.begin(), insts.end(), [op](const Instruction& i) { return i.op == op; }));
}

/// The instruction of opcode `op` whose result id (after its result type) is `id`.
const Instruction& FindResult(const std::vector<Instruction>& insts, Op op, Id id) {
    // Works only for opcodes that carry a result type, where operand 0 is the type and operand 1
    // the result id. OpTypeInt or OpString keep their id in operand 0 and cannot be looked up
    // here.
    const auto it = std::find_if(insts.begin(), insts.end(), [&](const Instruction& inst) {
        return inst.op == op && inst.operands.size() > 1 && inst.operands[1] == id.value;
    });
    // Throwing keeps the end iterator from being dereferenced below; gtest reports the exception
    // as a failure of the running test.
    if (it == insts.end()) {
        throw std::runtime_error("instruction not found");
    }
    // The reference points into the caller's vector, so that vector must be a named variable that
    // outlives it, not a temporary.
    return *it;
}

/// Opens `main` with a first block so body instructions have somewhere to go.
Id OpenMain(Module& m) {
    // The void id serves both as the function's result type and as the return type inside the
    // function type; the two must agree for the module to validate.
    const Id void_id = m.TypeVoid();
    const Id main = m.OpFunction(void_id, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_id));
    m.AddLabel();
    return main;
}

// Ends the block that is still open, so a test must not have written its own terminator there. The
// entry point, execution mode and capability may come after the body because the builder sorts
// them into their sections. Global variables the body uses go in `interfaces`.
void CloseMain(Module& m, Id main, Sirit::IdList interfaces = {}) {
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", interfaces);
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 1U, 1U, 1U);
    m.AddCapability(spv::Capability::Shader);
}

// Asks for each declaration twice and compares ids, then assembles the module and counts opcodes,
// so that a repeat which returned the old id but still emitted an instruction would be caught too.
TEST(SiritBuilder, TypesConstantsAndUndefAreDeduplicated) {
    Module m;
    const Id u32 = m.TypeUInt(32);
    const Id s32 = m.TypeSInt(32);
    const Id f32 = m.TypeFloat(32);
    EXPECT_EQ(m.TypeUInt(32), u32);
    EXPECT_NE(s32, u32);
    EXPECT_EQ(m.TypeVector(f32, 4), m.TypeVector(f32, 4));
    EXPECT_NE(m.TypeVector(f32, 4), m.TypeVector(f32, 3));
    // The emit context decorates a runtime array and its block once, relying on this.
    EXPECT_EQ(m.TypeRuntimeArray(u32), m.TypeRuntimeArray(u32));
    // Struct equality rests on the member ids, so this holds only because the inner runtime array
    // is deduplicated first.
    EXPECT_EQ(m.TypeStruct(m.TypeRuntimeArray(u32)), m.TypeStruct(m.TypeRuntimeArray(u32)));
    EXPECT_NE(m.TypeRuntimeArray(u32), m.TypeRuntimeArray(f32));
    EXPECT_EQ(m.TypePointer(spv::StorageClass::Input, f32), m.TypePointer(spv::StorageClass::Input, f32));
    EXPECT_NE(m.TypePointer(spv::StorageClass::Input, f32), m.TypePointer(spv::StorageClass::Output, f32));
    EXPECT_EQ(m.TypeFunction(m.TypeVoid()), m.TypeFunction(m.TypeVoid()));
    EXPECT_EQ(m.TypeFunction(u32, f32), m.TypeFunction(u32, f32));
    EXPECT_NE(m.TypeFunction(u32, f32), m.TypeFunction(u32));
    EXPECT_EQ(m.TypeSampler(), m.TypeSampler());

    const Id five = m.Constant(u32, 5U);
    EXPECT_EQ(m.Constant(u32, 5U), five);
    EXPECT_EQ(m.Constant(u32, 5), five) << "the literal's C++ type does not matter, its value does";
    // Same value, but the type is part of a constant's identity: signed 5 and unsigned 5 need
    // separate ids.
    EXPECT_NE(m.Constant(s32, 5), five);
    EXPECT_NE(m.Constant(u32, 6U), five);
    EXPECT_NE(m.Constant(f32, 5.0f), five);
    const Id bool_id = m.TypeBool();
    EXPECT_EQ(m.ConstantTrue(bool_id), m.ConstantTrue(bool_id));
    EXPECT_NE(m.ConstantTrue(bool_id), m.ConstantFalse(bool_id));
    // An array type names its length by constant id, so two requests match only if the constant 3
    // is deduplicated as well.
    const Id arr = m.TypeArray(u32, m.Constant(u32, 3U));
    EXPECT_EQ(arr, m.TypeArray(u32, m.Constant(u32, 3U)));
    EXPECT_EQ(m.ConstantComposite(arr, five, five, five), m.ConstantComposite(arr, five, five, five));
    EXPECT_NE(m.ConstantComposite(arr, five, five, five),
              m.ConstantComposite(arr, five, five, m.Constant(u32, 6U)));
    EXPECT_EQ(m.OpUndef(u32), m.OpUndef(u32));
    EXPECT_NE(m.OpUndef(u32), m.OpUndef(f32));
    EXPECT_EQ(m.String("hash"), m.String("hash"));

    const auto insts = ParseInstructions(m.Assemble());
    // Two integer types are left from all the requests above, u32 and s32; likewise the two
    // composites are {5, 5, 5} and {5, 5, 6}.
    EXPECT_EQ(CountOps(insts, Op::OpTypeInt), 2U);
    EXPECT_EQ(CountOps(insts, Op::OpTypeRuntimeArray), 2U);
    EXPECT_EQ(CountOps(insts, Op::OpTypeStruct), 1U);
    EXPECT_EQ(CountOps(insts, Op::OpConstantComposite), 2U);
    EXPECT_EQ(CountOps(insts, Op::OpUndef), 2U);
    EXPECT_EQ(CountOps(insts, Op::OpString), 1U);
    // Deduplication hands out no ids it then drops: every id below the bound is defined once.
    std::vector<std::uint32_t> defined;
    for (const auto& inst : insts) {
        // OpMemoryModel defines no id, so it would put an unrelated operand into the list.
        if (inst.op == Op::OpMemoryModel) {
            continue;
        }
        // Constants and undefs have their result type in operand 0 and their id in operand 1; the
        // type declarations and OpString here have the id in operand 0.
        const bool typed = inst.op == Op::OpConstant || inst.op == Op::OpConstantTrue ||
                           inst.op == Op::OpConstantFalse || inst.op == Op::OpConstantComposite ||
                           inst.op == Op::OpUndef;
        defined.push_back(inst.operands[typed ? 1 : 0]);
    }
    // Sorting brings equal ids next to each other, so adjacent_find reports any id that is defined
    // twice.
    std::sort(defined.begin(), defined.end());
    EXPECT_EQ(std::adjacent_find(defined.begin(), defined.end()), defined.end());
    // Header word 3 is the id bound, one above the largest id. With ids starting at 1 and no gaps,
    // ten definitions give a bound of 11; an id handed out and then dropped would make the bound
    // larger than that.
    EXPECT_EQ(defined.size() + 1, m.Assemble()[3]);
}

// Requests declarations while a function is already open, then checks both the validator's verdict
// and the order of the sections in the assembled words.
TEST(SiritBuilder, SectionsFollowTheLayoutWhateverTheCallOrder) {
    Module m{0x00010500};
    // Start with the function body, then ask for everything that belongs before it.
    const Id main = OpenMain(m);
    const Id u32 = m.TypeUInt(32);
    // The initializer must be a constant id, and the variable is declared at module scope although
    // the function body is being written at this point.
    const Id var = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Private, u32),
                                       spv::StorageClass::Private, m.Constant(u32, 7U));
    const Id loaded = m.OpLoad(u32, var);
    m.OpStore(var, m.OpBitReverse(u32, m.OpIAdd(u32, loaded, m.Constant(u32, 1U))));
    m.Name(var, "counter");
    m.Decorate(m.TypeRuntimeArray(u32), spv::Decoration::ArrayStride, 4U);
    const Id f32 = m.TypeFloat(32);
    // The result is unused; the call is there to pull in the GLSL.std.450 import, which is counted
    // at the end of the test.
    m.OpFAbs(f32, m.Constant(f32, -1.0f));
    m.String("0x1234");
    // From SPIR-V 1.4 on, an entry point lists every global variable it uses, Private ones
    // included, hence `var`.
    CloseMain(m, main, var);
    m.AddExtension("SPV_KHR_storage_buffer_storage_class");
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Words words = m.Assemble();
    ASSERT_EQ(ValidateVulkan13(words), "") << Disassemble(words);

    // Maps an opcode to the position of its section. Types, constants and global variables share
    // rank 9 because they may be interleaved as their dependencies require.
    const auto rank = [](Op op) {
        switch (op) {
        case Op::OpCapability: return 0;
        case Op::OpExtension: return 1;
        case Op::OpExtInstImport: return 2;
        case Op::OpMemoryModel: return 3;
        case Op::OpEntryPoint: return 4;
        case Op::OpExecutionMode: return 5;
        case Op::OpString: return 6;
        case Op::OpName: case Op::OpMemberName: return 7;
        case Op::OpDecorate: case Op::OpMemberDecorate: return 8;
        case Op::OpTypeVoid: case Op::OpTypeInt: case Op::OpTypeFloat: case Op::OpTypeFunction:
        case Op::OpTypePointer: case Op::OpTypeRuntimeArray: case Op::OpConstant:
        case Op::OpVariable: return 9;
        // Function bodies land here, and so does any opcode not listed above. A test extended
        // with, say, a vector type needs a case for it, or the next rank 9 instruction is reported
        // as misplaced.
        default: return 10;
        }
    };
    const auto insts = ParseInstructions(words);
    int previous = 0;
    for (const auto& inst : insts) {
        const int r = rank(inst.op);
        EXPECT_GE(r, previous) << "opcode " << static_cast<int>(inst.op) << " out of its section";
        // Keeping the maximum means one stray instruction does not lower the bar: after ranks 9
        // and 7, a following 8 is still compared with 9 and reported.
        previous = std::max(previous, r);
    }
    EXPECT_EQ(words[0], spv::MagicNumber);
    EXPECT_EQ(words[1], 0x00010500U);
    EXPECT_EQ(CountOps(insts, Op::OpMemoryModel), 1U);
    EXPECT_EQ(CountOps(insts, Op::OpExtInstImport), 1U);
}

// Repeats a capability and an extension, then uses extended instructions to see that each set is
// imported once, at first use.
TEST(SiritBuilder, CapabilitiesExtensionsAndImportsAreSets) {
    Module m;
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::Int64);
    m.AddCapability(spv::Capability::Shader);
    m.AddExtension("SPV_KHR_shader_clock");
    m.AddExtension("SPV_KHR_shader_clock");
    auto insts = ParseInstructions(m.Assemble());
    EXPECT_EQ(CountOps(insts, Op::OpCapability), 2U);
    EXPECT_EQ(CountOps(insts, Op::OpExtension), 1U);
    EXPECT_EQ(CountOps(insts, Op::OpExtInstImport), 0U) << "nothing is imported before first use";

    // The same module goes on being built after the first Assemble, so assembling must leave it
    // usable.
    const Id main = OpenMain(m);
    const Id f32 = m.TypeFloat(32);
    const Id u32 = m.TypeUInt(32);
    const Id a = m.Constant(f32, 1.0f);
    const Id min = m.OpFMin(f32, a, a);
    m.OpFMax(f32, min, a);
    // Two different instructions of the AMD set follow each other; the second must reuse the
    // import and extension that the first brought in.
    m.OpUMin3AMD(u32, m.Constant(u32, 1U), m.Constant(u32, 2U), m.Constant(u32, 3U));
    m.OpUMax3AMD(u32, m.Constant(u32, 1U), m.Constant(u32, 2U), m.Constant(u32, 3U));
    CloseMain(m, main);
    const Words words = m.Assemble();
    insts = ParseInstructions(words);
    std::vector<std::string> imports;
    std::vector<std::string> extensions;
    for (const auto& inst : insts) {
        if (inst.op == Op::OpExtInstImport) {
            imports.push_back(LiteralString(inst.operands, 1));
        } else if (inst.op == Op::OpExtension) {
            extensions.push_back(LiteralString(inst.operands, 0));
        }
    }
    EXPECT_EQ(imports, (std::vector<std::string>{"GLSL.std.450", "SPV_AMD_shader_trinary_minmax"}));
    // An AMD set is only legal with its extension, which importing it declares.
    EXPECT_EQ(extensions,
              (std::vector<std::string>{"SPV_KHR_shader_clock", "SPV_AMD_shader_trinary_minmax"}));
    // Operands of an OpExtInst are result type, result id, set id, instruction number, then the
    // arguments. FMin with two arguments therefore has six, and the number sits at index 3.
    const Instruction& fmin = FindResult(insts, Op::OpExtInst, min);
    ASSERT_EQ(fmin.operands.size(), 6U);
    EXPECT_EQ(fmin.operands[3], 37U) << "GLSL.std.450 FMin";
    EXPECT_EQ(ValidateVulkan13(words), "") << Disassemble(words);
}

struct ConstantCase {
    const char* what;
    int width;
    bool is_float;
    // Ignored when `is_float` is set, since the float type is requested by width alone.
    bool is_signed;
    Sirit::Literal value;
    // Expected literal words only, low-order word first, without the result type and id that
    // precede them.
    std::vector<std::uint32_t> words;
};

// Builds each constant in a fresh module and compares the literal words that were emitted. Narrow
// signed integers fill the word by sign extension, while unsigned integers and halves leave the
// upper bits zero.
TEST(SiritBuilder, ConstantsAreEncodedAtTheWidthOfTheirType) {
    // For example, 0x1FF cut to 8 bits is 0xFF, and 0x123456789 splits into the low word
    // 0x23456789 and the high word 1. The largest half is 65504, so 1.0e6 becomes infinity,
    // 0x7C00.
    const std::vector<ConstantCase> cases{
        {"u8 keeps the low byte", 8, false, false, 0x1FFU, {0xFFU}},
        {"s8 -1 is sign-extended", 8, false, true, -1, {0xFFFFFFFFU}},
        {"s16 -2 is sign-extended", 16, false, true, -2, {0xFFFFFFFEU}},
        {"u16 is zero-extended", 16, false, false, 0xFFFFU, {0x0000FFFFU}},
        {"u32 from a negative literal", 32, false, false, -1, {0xFFFFFFFFU}},
        {"u64 from a 32-bit literal", 64, false, false, 1U, {1U, 0U}},
        {"s64 -1 spans both words", 64, false, true, -1, {0xFFFFFFFFU, 0xFFFFFFFFU}},
        {"u64 high word", 64, false, false, std::uint64_t{0x123456789ULL}, {0x23456789U, 0x1U}},
        {"f32 1.0", 32, true, true, 1.0f, {0x3F800000U}},
        {"f32 from a double", 32, true, true, 0.5, {0x3F000000U}},
        {"f32 two pi bits", 32, true, true, 6.2831855f, {0x40C90FDBU}},
        {"f64 1.0", 64, true, true, 1.0, {0U, 0x3FF00000U}},
        {"f64 from a float", 64, true, true, -2.0f, {0U, 0xC0000000U}},
        {"f16 1.0", 16, true, true, 1.0f, {0x3C00U}},
        {"f16 -2.0 stays in 16 bits", 16, true, true, -2.0f, {0xC000U}},
        {"f16 largest normal", 16, true, true, 65504.0f, {0x7BFFU}},
        {"f16 smallest subnormal", 16, true, true, 5.9604645e-8f, {0x0001U}},
        {"f16 overflow is infinity", 16, true, true, 1.0e6f, {0x7C00U}},
    };
    for (const ConstantCase& c : cases) {
        Module m;
        const Id type = c.is_float ? m.TypeFloat(c.width) : m.TypeInt(c.width, c.is_signed);
        const Id constant = m.Constant(type, c.value);
        const auto insts = ParseInstructions(m.Assemble());
        const Instruction& inst = FindResult(insts, Op::OpConstant, constant);
        // Skips the result type and result id, leaving one word for widths up to 32 and two for
        // 64.
        const std::vector<std::uint32_t> literal(inst.operands.begin() + 2, inst.operands.end());
        EXPECT_EQ(literal, c.words) << c.what;
    }
    Module m;
    // A plain literal has no meaning for a vector type, so the builder must refuse it rather than
    // pick an encoding.
    EXPECT_THROW(m.Constant(m.TypeVector(m.TypeFloat(32), 2), 1.0f), std::invalid_argument);
}

// Checks that a label id can be a branch target before its block exists, and that it keeps the
// same id once placed.
TEST(SiritBuilder, LabelsAreAllocatedAheadAndPlacedLater) {
    Module m;
    const Id main = OpenMain(m);
    // OpLabel only reserves an id; the block begins where AddLabel is given that id.
    const Id later = m.OpLabel();
    const Id last = m.OpLabel();
    m.OpBranch(later);
    m.AddLabel(later);
    m.OpBranch(last);
    m.AddLabel(last);
    CloseMain(m, main);
    const Words words = m.Assemble();
    const auto insts = ParseInstructions(words);
    std::vector<std::uint32_t> placed;
    std::vector<std::uint32_t> targets;
    for (const auto& inst : insts) {
        if (inst.op == Op::OpLabel) {
            placed.push_back(inst.operands[0]);
        } else if (inst.op == Op::OpBranch) {
            targets.push_back(inst.operands[0]);
        }
    }
    // One label comes from OpenMain and two from the AddLabel calls. Five would mean that
    // reserving a label also emitted it.
    ASSERT_EQ(placed.size(), 3U);
    EXPECT_EQ(targets, (std::vector<std::uint32_t>{later.value, last.value}));
    EXPECT_EQ(placed[1], later.value);
    EXPECT_EQ(placed[2], last.value);
    EXPECT_EQ(ValidateVulkan13(words), "") << Disassemble(words);
}

// Creates two phis without values, patches them through one callback and checks the exact operand
// words. The made-up value ids are not defined anywhere and the function stays open, so the module
// is parsed but not validated.
TEST(SiritBuilder, DeferredPhisArePatchedInCreationOrderPairByPair) {
    Module m;
    const Id u32 = m.TypeUInt(32);
    OpenMain(m);
    std::vector<Id> labels;
    // Labels 0 and 1 feed the first phi and 2 to 41 the second; the remaining three stay unused.
    for (int i = 0; i < 45; ++i) {
        labels.push_back(m.OpLabel());
    }
    const Id first = m.DeferredOpPhi(u32, labels[0], labels[1]);
    // More predecessors than any fixed in-place capacity a caller might keep.
    const std::vector<Id> many(labels.begin() + 2, labels.begin() + 42);
    const Id second = m.DeferredOpPhi(u32, many);
    std::vector<std::pair<std::size_t, std::uint32_t>> calls;
    // The callback runs once per predecessor and receives its index within the phi plus the parent
    // given at creation. What it returns replaces both the value and the parent.
    m.PatchDeferredPhi([&](std::size_t index, Id parent) {
        calls.emplace_back(index, parent.value);
        // Values are distinct per call; the parent may be rewritten (the last block of a
        // predecessor that opened blocks of its own).
        return std::pair{Id{1000 + static_cast<std::uint32_t>(calls.size())},
                         Id{parent.value + 500}};
    });
    ASSERT_EQ(calls.size(), 42U);
    EXPECT_EQ(calls[0], (std::pair<std::size_t, std::uint32_t>{0, labels[0].value}));
    EXPECT_EQ(calls[1], (std::pair<std::size_t, std::uint32_t>{1, labels[1].value}));
    // The index starts again at 0 for the second phi, so it alone does not tell a caller which phi
    // is being patched.
    for (std::size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(calls[2 + i], (std::pair<std::size_t, std::uint32_t>{i, many[i].value}));
    }
    const auto insts = ParseInstructions(m.Assemble());
    const Instruction& a = FindResult(insts, Op::OpPhi, first);
    // Result type and id come first, then value and parent pairs: 1001 from the first call with
    // label 0 + 500, and 1002 from the second with label 1 + 500.
    EXPECT_EQ(a.operands, (std::vector<std::uint32_t>{u32.value, first.value, 1001,
                                                       labels[0].value + 500, 1002,
                                                       labels[1].value + 500}));
    const Instruction& b = FindResult(insts, Op::OpPhi, second);
    // Two leading ids plus 40 pairs of two words make 82 operands.
    ASSERT_EQ(b.operands.size(), 2U + 80U);
    // The first phi used up calls one and two, so this phi starts with the value of call three.
    EXPECT_EQ(b.operands[2], 1003U);
    // Pair 39 occupies operands 80 and 81, so the last word is its rewritten parent.
    EXPECT_EQ(b.operands[81], many[39].value + 500);
}

// SPIR-V requires function variables to open the first block. One variable is requested at the
// start and one from a later block, and both must end up right after the first label.
TEST(SiritBuilder, FunctionVariablesGoToTheTopOfTheFirstBlock) {
    Module m;
    const Id u32 = m.TypeUInt(32);
    const Id main = OpenMain(m);
    const Id ptr = m.TypePointer(spv::StorageClass::Function, u32);
    const Id early = m.AddLocalVariable(ptr, spv::StorageClass::Function);
    m.OpStore(early, m.Constant(u32, 1U));
    const Id next = m.OpLabel();
    m.OpBranch(next);
    m.AddLabel(next);
    // By now the first block is already terminated, so the builder has to insert this variable
    // behind the current write position.
    const Id late = m.AddLocalVariable(ptr, spv::StorageClass::Function, m.Constant(u32, 2U));
    m.OpStore(early, m.OpLoad(u32, late));
    CloseMain(m, main);
    const Words words = m.Assemble();
    ASSERT_EQ(ValidateVulkan13(words), "") << Disassemble(words);
    const auto insts = ParseInstructions(words);
    const auto label = std::find_if(insts.begin(), insts.end(),
                                    [](const Instruction& i) { return i.op == Op::OpLabel; });
    ASSERT_NE(label, insts.end());
    // Guarantees that the two instructions after the label exist before they are read below.
    ASSERT_GE(insts.end() - label, 3);
    EXPECT_EQ((label + 1)->op, Op::OpVariable);
    EXPECT_EQ((label + 1)->operands[1], early.value);
    EXPECT_EQ((label + 2)->op, Op::OpVariable);
    // Variables keep their creation order, early before late.
    EXPECT_EQ((label + 2)->operands[1], late.value);

    // Without an open function there is no first block to hold the variable, so the request must
    // throw.
    Module outside;
    EXPECT_THROW(outside.AddLocalVariable(ptr, spv::StorageClass::Function), std::logic_error);
}

// Image operands are optional trailing words. When present, a mask comes first and its ids follow;
// when absent, even a zero mask must not be written.
TEST(SiritBuilder, ImageOperandMaskIsWrittenOnlyWhenPresent) {
    Module m;
    const Id f32 = m.TypeFloat(32);
    const Id vec4 = m.TypeVector(f32, 4);
    const Id image = m.TypeSampledImage(
        m.TypeImage(f32, spv::Dim::Dim2D, 0, false, false, 1, spv::ImageFormat::Unknown));
    OpenMain(m);
    // Undefined values are enough as operands because only the encoding is examined; this module
    // is not validated.
    const Id si = m.OpUndef(image);
    const Id coord = m.OpUndef(m.TypeVector(f32, 2));
    const Id lod = m.Constant(f32, 2.0f);
    const Id with = m.OpImageSampleExplicitLod(vec4, si, coord, spv::ImageOperandsMask::Lod, lod);
    const Id without = m.OpImageSampleImplicitLod(vec4, si, coord);
    const auto insts = ParseInstructions(m.Assemble());
    // The Lod bit is 0x2, and the id of the level follows the mask directly.
    EXPECT_EQ(FindResult(insts, Op::OpImageSampleExplicitLod, with).operands,
              (std::vector<std::uint32_t>{vec4.value, with.value, si.value, coord.value, 0x2,
                                          lod.value}));
    EXPECT_EQ(FindResult(insts, Op::OpImageSampleImplicitLod, without).operands,
              (std::vector<std::uint32_t>{vec4.value, without.value, si.value, coord.value}));
}

// After each rejected call the module goes on being used, and the final validation shows that no
// stray words were left behind.
TEST(SiritBuilder, MisuseThrowsAndLeavesTheModuleIntact) {
    Module m;
    const Id u32 = m.TypeUInt(32);
    EXPECT_THROW(m.OpIAdd(u32, u32, u32), std::logic_error) << "no function is open";
    const Id main = OpenMain(m);
    const Id one = m.Constant(u32, 1U);
    // The word count field cannot describe this: the instruction must not be half-written.
    const std::vector<Id> too_many(70000, one);
    // The word count has 16 bits, so an instruction can hold at most 65535 words, fewer than the
    // 70000 constituents alone.
    EXPECT_THROW(m.OpCompositeConstruct(m.TypeVector(u32, 4), too_many), std::length_error);
    m.OpIAdd(u32, one, one);
    CloseMain(m, main);
    const Words words = m.Assemble();
    EXPECT_EQ(ValidateVulkan13(words), "") << Disassemble(words);
}

} // namespace
} // namespace SiritTest
