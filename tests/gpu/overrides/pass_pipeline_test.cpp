// The whole pass pipeline over every compiled test shader the translator handles, on device
// profiles that take different paths through it: the result is sound SSA and its resources are
// bound as the passes say.

#include <array>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/overrides/recompiler.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/dump.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

#include "gcn_program.h"
#include "ir_check.h"
#include "whole_road.h"

namespace {

using Shader::HwStage;
using Shader::SwStage;

using KelTest::WholeRoad::Code;
using KelTest::WholeRoad::SpirvValReport;

// One compiled test program, looked up by name, with the stages it is translated as and the number
// of user data dwords it is given. That number must not exceed 16, the size of the array in
// Translated.
struct CompiledShader {
    const char* name;
    HwStage hw;
    SwStage sw;
    u32 num_user_data;
};

// Both table-driven tests walk these rows on every profile, so a new row needs a program that Code
// can find under its name.
constexpr CompiledShader Shaders[]{
    {"cs_uniform_loop", HwStage::Compute, SwStage::Compute, 4},
    {"gs_emit", HwStage::Geometry, SwStage::Geometry, 2},
    {"scalar_loop", HwStage::Compute, SwStage::Compute, 4},
    {"cs_buffer", HwStage::Compute, SwStage::Compute, 5},
    {"cs_lds", HwStage::Compute, SwStage::Compute, 4},
    {"vs_export", HwStage::Vertex, SwStage::Vertex, 1},
    {"ps_interp", HwStage::Fragment, SwStage::Fragment, 1},
    {"ps_image", HwStage::Fragment, SwStage::Fragment, 13},
    {"ifelse", HwStage::Fragment, SwStage::Fragment, 1},
    {"nested_loops", HwStage::Compute, SwStage::Compute, 5},
    {"discard", HwStage::Fragment, SwStage::Fragment, 0},
    {"ps_textured", HwStage::Fragment, SwStage::Fragment, 16},
    {"ps_flat", HwStage::Fragment, SwStage::Fragment, 13},
    {"cs_lds_handoff", HwStage::Compute, SwStage::Compute, 5},
    {"cs_image", HwStage::Compute, SwStage::Compute, 12},
    {"vs_buffer_format", HwStage::Vertex, SwStage::Vertex, 4},
};

using KelTest::WholeRoad::Profiles;

// Keeps a program's code and user data together with the records built from them. The order of the
// members matters: info is initialised from user_data and code, so both have to be declared before
// it. User data is all zero, so a descriptor read from it is zero as well.
struct Translated {
    // The initialiser of info names the member code; the parameter code_ has already been moved
    // from at that point.
    explicit Translated(const CompiledShader& compiled, std::vector<u32> code_)
        : code{std::move(code_)},
          info{compiled.hw, compiled.sw,
               Shader::ShaderParams{.user_data = user_data, .code = code, .hash = 0x5000}},
          runtime_info{compiled.hw, compiled.sw} {
        runtime_info.props.num_user_data = compiled.num_user_data;
        runtime_info.props.num_input_vgprs = 3;
        // Set for every stage, compute or not. The tests fill in the geometry or fragment fields
        // after construction.
        runtime_info.hw.cs.workgroup_size = {64, 2, 1};
        runtime_info.hw.cs.shared_memory_size = 4096;
    }

    std::array<u32, 16> user_data{};
    std::vector<u32> code;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
};

TEST(PassPipeline, EveryTranslatedShaderIsSoundSsa) {
    // Loaded once outside the loops because vs_copy is given a pointer into this vector, which
    // must stay alive through each translation.
    const std::vector<u32> copy_shader = Code("copy_shader");
    // Shared by all translations, so each program is also built from pools that earlier ones have
    // used.
    Shader::Pools pools;
    u32 translated = 0;
    for (const Shader::Profile& profile : Profiles()) {
        for (const CompiledShader& compiled : Shaders) {
            SCOPED_TRACE(testing::Message() << compiled.name << " subgroup "
                                            << profile.subgroup_size);
            Translated shader{compiled, Code(compiled.name)};
            if (compiled.hw == HwStage::Geometry) {
                shader.runtime_info.hw.gs.vs_copy = {copy_shader.data(), copy_shader.size()};
            }
            if (compiled.hw == HwStage::Fragment) {
                shader.runtime_info.hw.fs.addr_flags.raw = 0b10;
                shader.runtime_info.hw.fs.en_flags.raw = 0b10;
                shader.runtime_info.hw.fs.num_inputs = 1;
            }
            // The capture has to end before the first ASSERT, which leaves the test on failure;
            // the captured log then becomes the failure message.
            testing::internal::CaptureStderr();
            const auto program = Shader::TryTranslateProgram(
                shader.code, pools, shader.info, shader.runtime_info, profile);
            const std::string log = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(program.has_value()) << log;
            ++translated;
            // Both checkers return a text that is empty when nothing is wrong, so comparing with
            // "" prints the finding itself.
            EXPECT_EQ(Shader::IR::Test::CheckIr(program->blocks), "");
            EXPECT_EQ(Shader::IR::Test::CheckSsa(program->blocks), "");
            EXPECT_FALSE(shader.info.uses_dma);
            // Every buffer instruction names a bound buffer by an immediate index.
            for (const Shader::IR::Block* block : program->blocks) {
                for (const Shader::IR::Inst& inst : *block) {
                    const auto op = inst.GetOpcode();
                    // The range relies on the order of the opcode enum: whatever is declared
                    // between these two names is taken for a buffer instruction with its buffer
                    // index in argument 0.
                    if (op == Shader::IR::Opcode::ReadConstBuffer ||
                        (op >= Shader::IR::Opcode::LoadBufferU8 &&
                         op <= Shader::IR::Opcode::BufferAtomicFCmpSwap32)) {
                        // Stops here if the argument is not an immediate, since the next line
                        // reads it as one. With one bound buffer, only index 0 passes.
                        ASSERT_TRUE(inst.Arg(0).IsImmediate());
                        EXPECT_LT(inst.Arg(0).U32(), shader.info.buffers.size());
                    }
                }
            }
            // The name is a plain character pointer; without the std::string this would compare
            // addresses instead of text.
            if (std::string{compiled.name} == "cs_uniform_loop") {
                // The constant buffer in user data 0 to 3, read as dwords.
                ASSERT_EQ(shader.info.buffers.size(), 1u);
                const auto& buffer = shader.info.buffers[0];
                EXPECT_EQ(buffer.buffer_type, Shader::BufferType::Guest);
                EXPECT_EQ(buffer.sharp_fetch.summary, Shader::SharpSummary::SingleLoad);
                EXPECT_EQ(buffer.sharp_fetch.offsets[0], 0u);
                EXPECT_EQ(buffer.used_types, Shader::IR::Type::U32);
                EXPECT_FALSE(buffer.is_written);
            }
        }
    }
    // Two profiles times 16 rows gives 32. The factor has to follow the number of profiles, and
    // the check also catches loops that ran over nothing.
    EXPECT_EQ(translated, 2 * std::size(Shaders));
}

// The whole road: every compiled test shader, translated and run through the passes, becomes a
// SPIR-V module that the SPIR-V tools accept for Vulkan 1.3.
TEST(PassPipeline, EveryShaderBecomesAValidModule) {
    const std::vector<u32> copy_shader = Code("copy_shader");
    Shader::Pools pools;
    for (const Shader::Profile& profile : Profiles()) {
        for (const CompiledShader& compiled : Shaders) {
            SCOPED_TRACE(testing::Message() << compiled.name << " subgroup "
                                            << profile.subgroup_size);
            if (std::string{compiled.name} == "cs_image") {
                // Its image takes an integer atomic; the image its zero descriptor stands for is
                // the null image of float texels, on which that atomic is no valid module. It
                // is checked once images are bound from real descriptors.
                continue;
            }
            Translated shader{compiled, Code(compiled.name)};
            if (compiled.hw == HwStage::Geometry) {
                KelTest::WholeRoad::SetTriangleStrip(shader.runtime_info.hw.gs, copy_shader);
            }
            if (compiled.hw == HwStage::Fragment) {
                shader.runtime_info.hw.fs.addr_flags.raw = 0b10;
                shader.runtime_info.hw.fs.en_flags.raw = 0b10;
                shader.runtime_info.hw.fs.num_inputs = 1;
            }
            testing::internal::CaptureStderr();
            const auto program = Shader::TryTranslateProgram(
                shader.code, pools, shader.info, shader.runtime_info, profile);
            std::vector<u32> module;
            // Emission runs inside the capture as well, so its messages reach the log. Without a
            // program it is skipped, and the ASSERT below reports the failure.
            if (program) {
                // Made anew for each module, so no shader continues from the binding numbers of
                // the one before.
                Shader::Backend::Bindings bindings{};
                module = Shader::Backend::SPIRV::EmitSPIRV(profile, shader.runtime_info, *program,
                                                           bindings);
            }
            const std::string log = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(program.has_value()) << log;
            ASSERT_FALSE(module.empty()) << log;
            EXPECT_EQ(SpirvValReport(module), "");
        }
    }
}

} // namespace

namespace {

// Ring reads of a geometry shader become input attributes of the vertex the offset names; the
// copy shader that goes with it is parsed into the shader's record.
TEST(PassPipeline, GeometryRingReadsBecomeInputs) {
    const std::vector<u32> copy_shader = Code("copy_shader");
    std::array<u32, 16> user_data{};
    // This word is not translated here: the program is built by hand below, and only the one pass
    // runs on it.
    const std::vector<u32> code{0};
    Shader::Info info{HwStage::Geometry, SwStage::Geometry,
                      Shader::ShaderParams{.user_data = user_data, .code = code, .hash = 1}};
    Shader::RuntimeInfo runtime_info{HwStage::Geometry, SwStage::Geometry};
    runtime_info.hw.gs.vs_copy = {copy_shader.data(), copy_shader.size()};
    runtime_info.hw.gs.out_vertex_data_size = 64;
    Shader::Pools pools;
    Shader::IR::Program program{info};
    Shader::IR::Block* const block = pools.block_pool.Create(pools.inst_pool);
    program.blocks.push_back(block);
    Shader::IR::IREmitter ir{*block};
    Shader::IR::BufferInstInfo ring{};
    ring.index_enable = 1;
    ring.system_coherent = 1;
    ring.globally_coherent = 1;
    // Emits one ring load with vertex offset 8 and the given scalar offset. Storing the result
    // gives the load a use, so whatever replaces it still shows up in the dump.
    const auto read = [&](u32 soffset) {
        const Shader::IR::Value address =
            ir.CompositeConstruct(ir.Imm32(8U), ir.Imm32(0U), ir.Imm32(soffset));
        ir.StoreBufferU32(1, ir.Imm32(0U), ir.Imm32(0U),
                          Shader::IR::U32{ir.LoadBufferU32(1, ir.Imm32(0U), address, ring)}, {});
    };
    // 1280 is 5 times 256 and 512 is 2 times 256. Counted in groups of four components, 5 is
    // component 1 of the second group, Param0, and 2 is component 2 of the first, Position0. The
    // shared offset of 8 comes out as vertex 2.
    read(1280);
    read(512);
    // Called directly rather than through the pipeline, so the result depends on this pass alone.
    Shader::Optimization::RingAccessElimination(program, runtime_info);
    EXPECT_EQ(Shader::IR::Test::CheckIr(program.blocks), "");
    const std::string dump = Shader::IR::DumpBlocks(program.blocks);
    EXPECT_NE(dump.find("GetAttribute Param0, 1u, 2u"), std::string::npos) << dump;
    EXPECT_NE(dump.find("GetAttribute Position0, 2u, 2u"), std::string::npos) << dump;
    EXPECT_FALSE(info.gs_copy_data.attr_map.empty());
}

} // namespace
