/*
 * Writes a GLSL compute shader that performs one operation on the table's cases, runs it through
 * the same probe as our module, and can search our module for the instruction the operation should
 * use. RunReference leads the first path: float-control modes are read from our module, the source
 * is generated and compiled, and the result goes to RunProbeModule. FindInstruction is the second
 * path and works on the SPIR-V words alone. Both rely on the SHAPES table, so a type's GLSL name
 * and its SPIR-V form stay together. The macro has to precede the SPIR-V header, which offers
 * HasResultAndType only when it is set.
 */
#define SPV_ENABLE_UTILITY_CODE
#include <spirv/unified1/spirv.hpp11>

#include "reference_module.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "glsl_compiler.h"
#include "spirv_words.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

// Int says nothing about the sign: the GLSL side uses unsigned types, and the SPIR-V check accepts
// either signedness.
enum class Scalar { Bool, Int, Float };

// How a probe value type looks in GLSL and in SPIR-V: one row per type the reference can carry.
struct TypeShape {
    IR::Type type;
    const char* glsl;
    Scalar scalar;
    // Bits per component, compared with the width operand of OpTypeInt or OpTypeFloat; it is not
    // read for Bool.
    u32 width;
    u32 components;
};

// A new type needs a row here. Unless its components are 32-bit integers or floats, it also needs
// its own case in LoadExpression and StoreWords, whose default paths assume one whole word per
// component.
constexpr std::array SHAPES{
    TypeShape{IR::Type::U1, "bool", Scalar::Bool, 1, 1},
    TypeShape{IR::Type::U32, "uint", Scalar::Int, 32, 1},
    TypeShape{IR::Type::U64, "uint64_t", Scalar::Int, 64, 1},
    TypeShape{IR::Type::F16, "float16_t", Scalar::Float, 16, 1},
    TypeShape{IR::Type::F32, "float", Scalar::Float, 32, 1},
    TypeShape{IR::Type::F64, "double", Scalar::Float, 64, 1},
    TypeShape{IR::Type::U32x2, "uvec2", Scalar::Int, 32, 2},
    TypeShape{IR::Type::U32x3, "uvec3", Scalar::Int, 32, 3},
    TypeShape{IR::Type::U32x4, "uvec4", Scalar::Int, 32, 4},
    TypeShape{IR::Type::F32x2, "vec2", Scalar::Float, 32, 2},
    TypeShape{IR::Type::F32x3, "vec3", Scalar::Float, 32, 3},
    TypeShape{IR::Type::F32x4, "vec4", Scalar::Float, 32, 4},
};

// Throws for a type without a row, Void included, so callers that allow Void as "any type" must
// handle it first.
const TypeShape& ShapeOf(IR::Type type) {
    const auto it = std::ranges::find(SHAPES, type, &TypeShape::type);
    if (it == SHAPES.end()) {
        throw std::invalid_argument(fmt::format("a reference module cannot carry a {}", type));
    }
    return *it;
}

// The GLSL expression that reads a value from the words at `first` of the argument buffer.
std::string LoadExpression(const TypeShape& shape, const std::string& first) {
    // With `first` as "first + 4u", word(1) reads arg_words[first + 4u + 1u].
    const auto word = [&](u32 i) { return fmt::format("arg_words[{} + {}u]", first, i); };
    switch (shape.type) {
    case IR::Type::U1:
        return fmt::format("({} != 0u)", word(0));
    case IR::Type::U32:
        return word(0);
    case IR::Type::U64:
        // The first component of the uvec2 becomes the low half, matching the low-word-first order
        // of the probe words.
        return fmt::format("packUint2x32(uvec2({}, {}))", word(0), word(1));
    case IR::Type::F16:
        // Every half converts to float and back exactly.
        return fmt::format("float16_t(unpackHalf2x16({}).x)", word(0));
    case IR::Type::F32:
        return fmt::format("uintBitsToFloat({})", word(0));
    case IR::Type::F64:
        return fmt::format("packDouble2x32(uvec2({}, {}))", word(0), word(1));
    default:
        break;
    }
    // Vectors are reinterpreted rather than converted: an F32x2 becomes uintBitsToFloat(uvec2(w0,
    // w1)), where w0 and w1 stand for the two buffer reads.
    std::string words;
    for (u32 i = 0; i < shape.components; ++i) {
        words += (i ? ", " : "") + word(i);
    }
    const std::string vector = fmt::format("uvec{}({})", shape.components, words);
    return shape.scalar == Scalar::Float ? fmt::format("uintBitsToFloat({})", vector) : vector;
}

// The words of the result `r`, low first.
std::vector<std::string> StoreWords(const TypeShape& shape) {
    switch (shape.type) {
    case IR::Type::U1:
        return {"(r ? 1u : 0u)"};
    case IR::Type::U32:
        return {"r"};
    case IR::Type::U64:
        return {"unpackUint2x32(r).x", "unpackUint2x32(r).y"};
    case IR::Type::F16:
        // The half lands in the low 16 bits, and the mask keeps the upper half of the word zero.
        return {"(packHalf2x16(vec2(float(r), 0.0)) & 0xFFFFu)"};
    case IR::Type::F32:
        return {"floatBitsToUint(r)"};
    case IR::Type::F64:
        return {"unpackDouble2x32(r).x", "unpackDouble2x32(r).y"};
    default:
        break;
    }
    std::vector<std::string> words;
    for (u32 i = 0; i < shape.components; ++i) {
        words.push_back(shape.scalar == Scalar::Float ? fmt::format("floatBitsToUint(r[{}])", i)
                                                      : fmt::format("r[{}]", i));
    }
    return words;
}

// The result counts as well as the arguments, since a conversion may use a 16-bit or 64-bit type
// on one side only.
bool Uses(const std::vector<IR::Type>& args, IR::Type result, IR::Type type) {
    return result == type || std::ranges::find(args, type) != args.end();
}

// The SPIR-V types of a module by id, and the type of every value with a result type.
struct ModuleTypes {
    explicit ModuleTypes(const std::vector<SiritTest::Instruction>& insts) {
        for (const SiritTest::Instruction& inst : insts) {
            bool has_result = false;
            bool has_type = false;
            spv::HasResultAndType(inst.op, &has_result, &has_type);
            // With both a result and a type, operand 0 is the type id and operand 1 the value's
            // own id.
            if (has_result && has_type && inst.operands.size() >= 2) {
                value_types[inst.operands[1]] = inst.operands[0];
            }
            if (!has_result || has_type || inst.operands.empty()) {
                continue;
            }
            // Instructions with a result but no type include labels and imports besides the type
            // declarations. They do no harm in the map, because Is checks the opcode of what it
            // finds.
            types[inst.operands[0]] = inst;
        }
    }

    bool Is(u32 type_id, IR::Type type) const {
        // Void stands for "any type" in an ExpectedInstruction, so it matches before ShapeOf could
        // throw on it.
        if (type == IR::Type::Void) {
            return true;
        }
        const TypeShape& shape = ShapeOf(type);
        const auto it = types.find(type_id);
        if (it == types.end()) {
            return false;
        }
        const SiritTest::Instruction* scalar = &it->second;
        if (shape.components > 1) {
            // OpTypeVector holds its own id, the component type's id and the count. For F32x3 the
            // count must be 3, and the component must then pass the scalar check below as a 32-bit
            // float.
            if (scalar->op != spv::Op::OpTypeVector || scalar->operands.size() < 3 ||
                scalar->operands[2] != shape.components) {
                return false;
            }
            const auto component = types.find(scalar->operands[1]);
            if (component == types.end()) {
                return false;
            }
            scalar = &component->second;
        }
        // A vector where a scalar is expected fails here, as its opcode is none of the three.
        switch (shape.scalar) {
        case Scalar::Bool:
            return scalar->op == spv::Op::OpTypeBool;
        case Scalar::Int:
            return scalar->op == spv::Op::OpTypeInt && scalar->operands[1] == shape.width;
        case Scalar::Float:
            return scalar->op == spv::Op::OpTypeFloat && scalar->operands[1] == shape.width;
        }
        return false;
    }

    std::map<u32, SiritTest::Instruction> types;
    std::map<u32, u32> value_types;
};

// Returns the id under which the module imports the GLSL instruction set; extended instructions
// refer to the set by that id, which differs from module to module.
std::optional<u32> GlslImport(const std::vector<SiritTest::Instruction>& insts) {
    for (const SiritTest::Instruction& inst : insts) {
        if (inst.op == spv::Op::OpExtInstImport &&
            SiritTest::LiteralString(inst.operands, 1) == "GLSL.std.450") {
            return inst.operands[0];
        }
    }
    return std::nullopt;
}

// Each float-control mode and the capability that allows it.
struct FloatControlMode {
    spv::ExecutionMode mode;
    spv::Capability capability;
};

// Modes outside this table, such as the local size, are not carried over to the reference; it sets
// its own.
constexpr std::array FLOAT_CONTROL_MODES{
    FloatControlMode{spv::ExecutionMode::DenormPreserve, spv::Capability::DenormPreserve},
    FloatControlMode{spv::ExecutionMode::DenormFlushToZero, spv::Capability::DenormFlushToZero},
    FloatControlMode{spv::ExecutionMode::SignedZeroInfNanPreserve,
                     spv::Capability::SignedZeroInfNanPreserve},
    FloatControlMode{spv::ExecutionMode::RoundingModeRTE, spv::Capability::RoundingModeRTE},
    FloatControlMode{spv::ExecutionMode::RoundingModeRTZ, spv::Capability::RoundingModeRTZ},
};

} // Anonymous namespace

std::vector<FloatControl> FloatControlsOf(const std::vector<u32>& spirv) {
    std::vector<FloatControl> controls;
    for (const SiritTest::Instruction& inst : SiritTest::ParseInstructions(spirv)) {
        // A float-control mode has three operands: entry point, mode and the float width it
        // applies to. Other modes can be as long, hence the table lookup below.
        if (inst.op != spv::Op::OpExecutionMode || inst.operands.size() < 3) {
            continue;
        }
        const auto mode = static_cast<spv::ExecutionMode>(inst.operands[1]);
        if (std::ranges::find(FLOAT_CONTROL_MODES, mode, &FloatControlMode::mode) !=
            FLOAT_CONTROL_MODES.end()) {
            controls.push_back({mode, inst.operands[2]});
        }
    }
    return controls;
}

// Generates one invocation per case, all in a single workgroup. The expression can use the
// arguments as a0, a1 and so on, plus whatever `functions` defines.
std::string ReferenceSource(const DeviceReference& reference, const std::vector<IR::Type>& args,
                            IR::Type result, u32 lanes,
                            const std::vector<FloatControl>& float_controls) {
    std::string source = "#version 450\n";
    // This extension provides the spirv_execution_mode declarations written below.
    if (!float_controls.empty()) {
        source += "#extension GL_EXT_spirv_intrinsics : require\n";
    }
    if (Uses(args, result, IR::Type::F16)) {
        source += "#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require\n";
    }
    if (Uses(args, result, IR::Type::U64)) {
        source += "#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require\n";
    }
    // A local size of zero is not valid GLSL, so an empty table still gets one lane.
    source += fmt::format("layout(local_size_x = {}) in;\n", std::max(lanes, 1U));
    for (const FloatControl& control : float_controls) {
        // The lookup is used unchecked, so each mode must be in the table, as it is for a list
        // from FloatControlsOf.
        const auto it =
            std::ranges::find(FLOAT_CONTROL_MODES, control.mode, &FloatControlMode::mode);
        // Round-to-even for 32-bit floats comes out as spirv_execution_mode(capabilities = [4467],
        // 4462, 32), the numbers being the SPIR-V enum values.
        source += fmt::format("spirv_execution_mode(capabilities = [{}], {}, {});\n",
                              static_cast<u32>(it->capability), static_cast<u32>(control.mode),
                              control.width);
    }
    source += "layout(std430, set = 0, binding = 0) readonly buffer Args { uint arg_words[]; };\n"
              "layout(std430, set = 0, binding = 1) writeonly buffer Results {\n"
              "    uint result_words[];\n"
              "};\n";
    source += reference.functions + "\n";
    source += "void main() {\n"
              "    const uint lane = gl_LocalInvocationID.x;\n";
    // Each argument has four words whatever its type. With two arguments, lane 3 starts at word 24
    // and its a1 at word 28.
    source += fmt::format("    const uint first = lane * {}u;\n", args.size() * 4);
    for (size_t a = 0; a < args.size(); ++a) {
        const TypeShape& shape = ShapeOf(args[a]);
        source += fmt::format("    const {} a{} = {};\n", shape.glsl, a,
                              LoadExpression(shape, fmt::format("first + {}u", a * 4)));
    }
    const TypeShape& out = ShapeOf(result);
    // The constructor around the expression converts it to the result type, so an int expression
    // can serve for a uint result.
    source += fmt::format("    const {} r = {}({});\n", out.glsl, out.glsl, reference.expression);
    const std::vector<std::string> words = StoreWords(out);
    for (size_t i = 0; i < words.size(); ++i) {
        // Results are four words apart as well: the high word of a U64 from lane 2 goes to word 9.
        source += fmt::format("    result_words[lane * 4u + {}u] = {};\n", i, words[i]);
    }
    source += "}\n";
    return source;
}

std::vector<u32> CompileReference(const std::string& source) {
    return KelGlsl::CompileGlsl(source, KelGlsl::GlslStage::Compute);
}

ReferenceRun RunReference(const DeviceReference& reference, const std::vector<IR::Type>& args,
                          IR::Type result, std::span<const std::vector<ProbeWords>> cases,
                          const std::vector<u32>& ours) {
    const u32 lanes = static_cast<u32>(cases.size());
    // Our module's modes are repeated in the reference so that denormals and rounding are handled
    // alike in both. An argument or result type without a shape throws out of this function,
    // because the source is written outside the try block.
    const std::string source =
        ReferenceSource(reference, args, result, lanes, FloatControlsOf(ours));
    ReferenceRun ref;
    std::vector<u32> spirv;
    try {
        spirv = CompileReference(source);
    } catch (const std::exception& e) {
        // A compile error becomes a failure with the whole source attached, since the generated
        // text exists nowhere else; `run` stays empty.
        ref.failures.push_back(
            fmt::format("the reference module does not compile: {}\n{}", e.what(), source));
        return ref;
    }
    ref.run = RunProbeModule(std::move(spirv), cases, args.size(), lanes);
    // The run is returned along with its failures, so a caller has to look at `failures` before
    // using the results. The prefix separates them from our own module's.
    for (const std::string& failure : CleanFailures(ref.run)) {
        ref.failures.push_back("reference module " + reference.expression + ": " + failure);
    }
    return ref;
}

std::string FindInstruction(const std::vector<u32>& spirv, const ExpectedInstruction& expected) {
    const std::vector<SiritTest::Instruction> insts = SiritTest::ParseInstructions(spirv);
    const ModuleTypes types{insts};
    const std::optional<u32> glsl = GlslImport(insts);
    // Operands start with the result type and result id, so the first value is at index 2.
    // OpExtInst puts the set id and the instruction number in between, which moves it to 4.
    const size_t first_value = expected.op == spv::Op::OpExtInst ? 4 : 2;
    for (const SiritTest::Instruction& inst : insts) {
        if (inst.op != expected.op || inst.operands.size() <= first_value) {
            continue;
        }
        if (expected.op == spv::Op::OpExtInst &&
            (inst.operands[2] != glsl || inst.operands[3] != expected.extended)) {
            continue;
        }
        if (!types.Is(inst.operands[0], expected.result)) {
            continue;
        }
        // Only the first value operand is checked for its type; for an operation with several, the
        // others are not looked at.
        const auto operand = types.value_types.find(inst.operands[first_value]);
        if (expected.operand == IR::Type::Void ||
            (operand != types.value_types.end() && types.Is(operand->second, expected.operand))) {
            // An empty string means found. One match anywhere in the module is enough; whether its
            // result reaches the output is not examined.
            return {};
        }
    }
    return fmt::format("our module has no {}\n{}", Describe(expected),
                       SiritTest::Disassemble(spirv));
}

// For the name "OpFDiv" with F32 as result and operand this gives "OpFDiv with a float result on a
// float"; a Void part is left out.
std::string Describe(const ExpectedInstruction& expected) {
    std::string text = expected.name;
    if (expected.result != IR::Type::Void) {
        text += fmt::format(" with a {} result", ShapeOf(expected.result).glsl);
    }
    if (expected.operand != IR::Type::Void) {
        text += fmt::format(" on a {}", ShapeOf(expected.operand).glsl);
    }
    return text;
}

// Reads four words whatever the type, and always shows them raw so that NaN payloads and signed
// zeros can be told apart. Types without a case, such as U64 and the vectors, get the raw words
// alone.
std::string ShowValue(const ProbeWords& words, IR::Type type) {
    const std::string raw =
        fmt::format("{:#x} {:#x} {:#x} {:#x}", words[0], words[1], words[2], words[3]);
    switch (type) {
    case IR::Type::U32:
        // Shown as signed, so 0xffffffff reads as -1 in front of the raw words.
        return fmt::format("{} ({})", static_cast<s32>(words[0]), raw);
    case IR::Type::F32:
        return fmt::format("{} ({})", std::bit_cast<f32>(words[0]), raw);
    case IR::Type::F64:
        return fmt::format("{} ({})",
                           std::bit_cast<f64>(u64{words[0]} | (u64{words[1]} << 32)), raw);
    case IR::Type::F16:
        return fmt::format("{} ({})",
                           static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(words[0]))),
                           raw);
    default:
        return raw;
    }
}

} // namespace Shader::Backend::SPIRV::Test
