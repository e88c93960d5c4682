// Emitting an IR compute program of about 4000 operations as a SPIR-V module, against glslang
// compiling the same shader written in GLSL in this process. The sides run in alternating blocks
// and each keeps its fastest block.
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "alternate.h"
#include "common/object_pool.h"
#include "glslang_compile.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"
#include "report.h"

namespace {

using namespace Shader;
using IR::Opcode;
using KelBench::CountSpirvInstructions;

constexpr int Rounds = 1000; // four IR operations per round
constexpr u32 LocalSize = 64;
constexpr u32 Blocks = 30;
// Emissions per block, so that a block of each side takes about as long.
constexpr u32 EmissionsPerBlock = 20;

/// x = (x * a + b) ^ (x >> c), with per-round constants so nothing folds away.
struct RoundConstants {
    u32 mul, add, shift;
};

// Round 0 gives 3, 1 and 1; round 999 gives 2001, 30 and 12. The IR program and the GLSL text both
// draw from this function, which keeps their arithmetic the same.
RoundConstants ConstantsOf(int round) {
    return {static_cast<u32>(round * 2 + 3), static_cast<u32>(round % 97 + 1),
            static_cast<u32>(round % 13 + 1)};
}

/// The program as the translation would hand it over: one block, a resource list and the
/// usage flags the passes record.
class BenchProgram {
public:
    // Fills in by hand what the emitter is given, since no translation or pass runs here.
    // Initialisation follows the order the members are declared in: info must exist before the
    // program that is built from it.
    BenchProgram()
        : info{std::make_unique<Info>(HwStage::Compute, SwStage::Compute, ShaderParams{})},
          program{std::make_unique<IR::Program>(*info)},
          runtime_info{HwStage::Compute, SwStage::Compute} {
        runtime_info.hw.cs.workgroup_size = {LocalSize, 1, 1};
        info->buffers.count = 1;
        // Slot 0 is the one buffer; the handle of 0 passed to the load and store below refers to
        // it.
        info->buffers[0] = BufferResource{};
        info->buffers[0].used_types = IR::Type::U32;
        info->buffers[0].is_written = true;
        // Marks component 0 of the attribute as read, matching the GetAttributeU32 appended below.
        info->loads.Set(IR::Attribute::LocalInvocationId, 0);

        IR::Block* const block = block_pool.Create(inst_pool);
        program->blocks.push_back(block);
        // The control flow is the single block followed by a return, with no branches or loops:
        // the rounds are unrolled into straight-line instructions.
        IR::AbstractSyntaxNode node{};
        node.type = IR::AbstractSyntaxNode::Type::Block;
        node.data.block = block;
        program->syntax_list.push_back(node);
        IR::AbstractSyntaxNode ret{};
        ret.type = IR::AbstractSyntaxNode::Type::Return;
        program->syntax_list.push_back(ret);

        // Inserting before end() puts each instruction last, so call order is program order. The
        // returned value refers to the new instruction and can feed later ones.
        const auto append = [&](Opcode op, std::initializer_list<IR::Value> args) {
            return IR::Value{&*block->PrependNewInst(block->end(), op, args)};
        };
        const IR::Value handle{0U};
        const IR::Value lane{append(Opcode::GetAttributeU32,
                                    {IR::Value{IR::Attribute::LocalInvocationId}, IR::Value{0U}})};
        IR::Value x{append(Opcode::LoadBufferU32, {handle, lane})};
        for (int round = 0; round < Rounds; ++round) {
            const RoundConstants c = ConstantsOf(round);
            const IR::Value product{append(Opcode::IMul32, {x, IR::Value{c.mul}})};
            const IR::Value mixed{append(Opcode::IAdd32, {product, IR::Value{c.add}})};
            const IR::Value shifted{append(Opcode::ShiftRightLogical32, {x, IR::Value{c.shift}})};
            // Replaced last, because the product and the shift both take the previous round's x.
            // With the attribute read, load and store, the block ends up with 4003 instructions.
            x = append(Opcode::BitwiseXor32, {mixed, shifted});
        }
        append(Opcode::StoreBufferU32, {handle, lane, x});
    }

    // Uses fresh bindings for each call, so repeated emissions of the one program start from the
    // same bindings.
    std::vector<u32> Emit() const {
        Backend::Bindings bindings{};
        return Backend::SPIRV::EmitSPIRV(profile, runtime_info, *program, bindings);
    }

private:
    // Declared ahead of the program so that they are destroyed after it: the program holds raw
    // pointers to a block that lives in these pools.
    Common::ObjectPool<IR::Inst> inst_pool{8192};
    Common::ObjectPool<IR::Block> block_pool{4};
    std::unique_ptr<Info> info;
    std::unique_ptr<IR::Program> program;
    RuntimeInfo runtime_info;
    Profile profile{};
};

std::string EquivalentGlsl() {
    std::ostringstream glsl;
    glsl << "#version 450\nlayout(local_size_x = " << LocalSize << ") in;\n"
            "layout(std430, binding = 0) buffer Data { uint data[]; };\n"
            "void main() {\n  uint i = gl_LocalInvocationID.x;\n  uint x = data[i];\n";
    for (int round = 0; round < Rounds; ++round) {
        const RoundConstants c = ConstantsOf(round);
        glsl << "  x = (x * " << c.mul << "u + " << c.add << "u) ^ (x >> " << c.shift << "u);\n";
    }
    glsl << "  data[i] = x;\n}\n";
    return glsl.str();
}

} // namespace

int main() {
    const BenchProgram program;
    std::vector<u32> ours;
    // An untimed first emission: it turns an exception into a message and exit code 1, and
    // supplies the module whose instructions are counted.
    try {
        ours = program.Emit();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "emission failed: %s\n", error.what());
        return 1;
    }
    const std::string glsl = EquivalentGlsl();
    const std::vector<u32> theirs = KelBench::CompileGlsl(glsl, KelBench::GlslStage::Compute);
    size_t sink = 0;
    const std::vector<double> best = KelBench::BestOfAlternatingBlocks(
        Blocks, [&] { sink += KelBench::CompileGlsl(glsl, KelBench::GlslStage::Compute).size(); },
        [&] {
            for (u32 i = 0; i < EmissionsPerBlock; ++i) {
                sink += program.Emit().size();
            }
        });
    const double glslang_ms = best[0] * 1e3;
    const double emit_ms = best[1] * 1e3 / EmissionsPerBlock;
    std::printf("glslang in-process compile %.3f ms (%zu SPIR-V instructions) | emission %.4f ms "
                "(%zu SPIR-V instructions), ratio %.4f (target <= 0.02; checksum %zu)\n",
                glslang_ms, CountSpirvInstructions(theirs), emit_ms,
                CountSpirvInstructions(ours), emit_ms / glslang_ms, sink);
    // The bound is on the ratio: against a compile of 50 ms, an emission of up to 1 ms meets it.
    // The verdict is only printed and leaves the exit code at 0.
    KelBench::ReportRow("SPIR-V emission / glslang compile", emit_ms, glslang_ms, "ms",
                        KelBench::Target::AtMost(0.02));
    return 0;
}
