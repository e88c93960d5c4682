// Building a module of about 5000 instructions (arithmetic plus its constants) with the builder,
// against glslang compiling the same compute shader written in GLSL in this process. The sides run
// in alternating blocks and each keeps its fastest block.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <sirit/sirit.h>

#include "alternate.h"
#include "glslang_compile.h"
#include "report.h"

namespace {

using Sirit::Id;
using Sirit::Module;
using spv::StorageClass;

// The 4000 arithmetic instructions come from these rounds; the constants and a small fixed frame
// make up the rest.
constexpr int Rounds = 1000; // four arithmetic instructions per round, about 5000 in all
constexpr std::uint32_t Blocks = 30;
// Builds per block, so that a block of each side takes about as long.
constexpr std::uint32_t BuildsPerBlock = 20;

/// x = (x * a + b) ^ (x >> c), with per-round constants so nothing folds away.
struct RoundConstants {
    std::uint32_t mul, add, shift;
};

// The multiplier is odd, so multiplying modulo 2^32 loses no bits of x, and the addend is at least
// 1. The shift stays between 1 and 13, below the 32 bits where a shift becomes undefined. Round
// 100 gives 203, 4 and 10. Over 1000 rounds the values cover 1049 distinct numbers.
RoundConstants ConstantsOf(int round) {
    return {static_cast<std::uint32_t>(round * 2 + 3), static_cast<std::uint32_t>(round % 97 + 1),
            static_cast<std::uint32_t>(round % 13 + 1)};
}

// Starts from a fresh Module on every call, so each timed build pays for the types, constants,
// body and final assembly, and nothing carries over from the last one.
std::vector<std::uint32_t> BuildModule() {
    Module m{0x00010600};
    m.AddCapability(spv::Capability::Shader);
    const Id void_id = m.TypeVoid();
    const Id u32 = m.TypeUInt(32);
    const Id uvec3 = m.TypeVector(u32, 3);
    const Id gid = m.AddGlobalVariable(m.TypePointer(StorageClass::Input, uvec3), StorageClass::Input);
    m.Decorate(gid, spv::Decoration::BuiltIn, spv::BuiltIn::GlobalInvocationId);
    const Id array = m.TypeRuntimeArray(u32);
    // A stride of 4 bytes packs the uints tightly, matching the std430 layout of the GLSL buffer.
    m.Decorate(array, spv::Decoration::ArrayStride, 4U);
    const Id block = m.TypeStruct(array);
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0U);
    const Id data = m.AddGlobalVariable(m.TypePointer(StorageClass::StorageBuffer, block),
                                        StorageClass::StorageBuffer);
    m.Decorate(data, spv::Decoration::DescriptorSet, 0U);
    m.Decorate(data, spv::Decoration::Binding, 0U);

    const Id main = m.OpFunction(void_id, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_id));
    m.AddLabel();
    const Id index = m.OpCompositeExtract(u32, m.OpLoad(uvec3, gid), 0U);
    // The first index picks member 0 of the block and the second the array element; the same
    // pointer serves the load here and the store after the rounds.
    const Id ptr = m.OpAccessChain(m.TypePointer(StorageClass::StorageBuffer, u32), data,
                                   m.Constant(u32, 0U), index);
    Id x = m.OpLoad(u32, ptr);
    for (int round = 0; round < Rounds; ++round) {
        const RoundConstants c = ConstantsOf(round);
        const Id mixed = m.OpIAdd(u32, m.OpIMul(u32, x, m.Constant(u32, c.mul)), m.Constant(u32, c.add));
        // Both the multiply and the shift must read the x of the previous round, so x takes its
        // new id only once both operands exist.
        x = m.OpBitwiseXor(u32, mixed, m.OpShiftRightLogical(u32, x, m.Constant(u32, c.shift)));
    }
    m.OpStore(ptr, x);
    m.OpReturn();
    m.OpFunctionEnd();
    // The storage buffer is listed beside the input because newer SPIR-V versions want every
    // global the entry point uses in its interface.
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", gid, data);
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 64U, 1U, 1U);
    return m.Assemble();
}

std::string EquivalentGlsl() {
    std::ostringstream glsl;
    glsl << "#version 450\nlayout(local_size_x = 64) in;\n"
            "layout(std430, binding = 0) buffer Data { uint data[]; };\n"
            "void main() {\n  uint i = gl_GlobalInvocationID.x;\n  uint x = data[i];\n";
    for (int round = 0; round < Rounds; ++round) {
        const RoundConstants c = ConstantsOf(round);
        glsl << "  x = (x * " << c.mul << "u + " << c.add << "u) ^ (x >> " << c.shift << "u);\n";
    }
    glsl << "  data[i] = x;\n}\n";
    return glsl.str();
}

} // namespace

int main() {
    const std::string glsl = EquivalentGlsl();
    const std::size_t ours = KelBench::CountSpirvInstructions(BuildModule());
    const std::size_t theirs = KelBench::CountSpirvInstructions(
        KelBench::CompileGlsl(glsl, KelBench::GlslStage::Compute));
    // Printed at the end, so the compiler cannot discard the modules as unused.
    std::size_t sink = 0;
    const std::vector<double> best = KelBench::BestOfAlternatingBlocks(
        Blocks, [&] { sink += KelBench::CompileGlsl(glsl, KelBench::GlslStage::Compute).size(); },
        [&] {
            for (std::uint32_t i = 0; i < BuildsPerBlock; ++i) {
                sink += BuildModule().size();
            }
        });
    const double glslang_ms = best[0] * 1e3;
    // A block holds 20 builds, so a fastest block of 10 ms means 0.5 ms per build; best follows
    // the order of the lambdas, glslang first.
    const double build_ms = best[1] * 1e3 / BuildsPerBlock;
    std::printf("glslang in-process compile %.3f ms (%zu SPIR-V instructions) | module builder "
                "%.4f ms (%zu SPIR-V instructions), ratio %.4f (checksum %zu)\n",
                glslang_ms, theirs, build_ms, ours, build_ms / glslang_ms, sink);
    KelBench::ReportRow("SPIR-V module builder / glslang compile", build_ms, glslang_ms, "ms");
    return 0;
}
