// Compiled guest shaders of the stages around tessellation and geometry, taken the whole road:
// their LDS and ring accesses become the attribute operations of the Vulkan stage, and the
// module passes spirv-val. And a loop carrying a double, run on the device.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/memory.h"
#include "gpu/overrides/recompiler.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/dump.h"
#include "shader_recompiler/ir/patch.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

#include "ir_check.h"
#include "probe_device.h"
#include "whole_road.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace {

using KelTest::WholeRoad::Code;
using KelTest::WholeRoad::Profiles;
using KelTest::WholeRoad::SpirvValReport;
using Shader::HwStage;
using Shader::SwStage;
using Shader::IR::Attribute;
using Shader::IR::Opcode;

// One compiled shader with the records it is translated with, and what came out.
struct StageShader {
    StageShader(HwStage hw, SwStage sw, const char* name, u32 num_user_data)
        : code{Code(name)},
          info{hw, sw, Shader::ShaderParams{.user_data = user_data, .code = code, .hash = 0x6000}},
          runtime_info{hw, sw} {
        runtime_info.props.num_user_data = num_user_data;
        runtime_info.props.num_input_vgprs = 4;
    }

    // Translates and, when that works, emits the module; the log says why either failed.
    void Translate(const Shader::Profile& profile) {
        testing::internal::CaptureStderr();
        auto translated = Shader::TryTranslateProgram(code, pools, info, runtime_info, profile);
        if (translated) {
            program.emplace(std::move(*translated));
            Shader::Backend::Bindings bindings{};
            module = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, *program, bindings);
        }
        log = testing::internal::GetCapturedStderr();
    }

    std::vector<const Shader::IR::Inst*> Find(Opcode op) const {
        std::vector<const Shader::IR::Inst*> found;
        for (const Shader::IR::Block* block : program->blocks) {
            for (const Shader::IR::Inst& inst : *block) {
                if (inst.GetOpcode() == op) {
                    found.push_back(&inst);
                }
            }
        }
        return found;
    }

    void SetSharp(u32 first_register, const AmdGpu::Buffer& sharp) {
        std::memcpy(&user_data[first_register], &sharp, sizeof(sharp));
    }

    std::array<u32, 16> user_data{};
    std::vector<u32> code;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    Shader::Pools pools;
    std::optional<Shader::IR::Program> program;
    std::vector<u32> module;
    std::string log;
};

// The instruction a value comes from, looking through bit casts between f32 and u32.
const Shader::IR::Inst* Source(const Shader::IR::Value& value) {
    Shader::IR::Value current = value;
    while (!current.IsImmediate()) {
        const Shader::IR::Inst* inst = current.Inst();
        if (inst->GetOpcode() != Opcode::BitCastF32U32 &&
            inst->GetOpcode() != Opcode::BitCastU32F32) {
            return inst;
        }
        current = inst->Arg(0);
    }
    return nullptr;
}

// The tessellation constants of the domain shader, in guest memory the memory manager backs.
constexpr VAddr TessConstantsAddress = 0x3E000000;

void AnnounceTessConstants(const Shader::TessellationDataConstantBuffer& constants) {
    static std::array<u8, 4096> backing{};
    static const bool announced = [] {
        KelTest::HostMappings::Get().Record(TessConstantsAddress, backing.size(), backing.data());
        return true;
    }();
    (void)announced;
    std::memcpy(backing.data(), &constants, sizeof(constants));
}

// A domain shader addresses its control points and patch constants in LDS through the
// tessellation constants: the strides come from guest memory, the control-point reads become
// reads of the control point, slot and component the address names, the patch-constant read a
// patch component.
TEST(StageTransform, DomainShaderReadsBecomeControlPointAndPatchReads) {
    Shader::TessellationDataConstantBuffer constants{};
    constants.hs_cp_stride = 32;
    constants.num_patches = 1;
    constants.hs_output_base = 0x200;
    constants.patch_const_base = 0x800;
    constants.patch_const_size = 16;
    AnnounceTessConstants(constants);
    AmdGpu::Buffer sharp{};
    sharp.base_address = TessConstantsAddress;
    sharp.num_records = sizeof(constants);
    for (const Shader::Profile& profile : Profiles()) {
        SCOPED_TRACE(testing::Message() << "subgroup " << profile.subgroup_size);
        StageShader shader{HwStage::Vertex, SwStage::TessellationEval, "ds_tess", 4};
        shader.SetSharp(0, sharp);
        auto& tes = shader.runtime_info.sw.tes;
        tes.tess_type = AmdGpu::TessellationType::Triangle;
        tes.tess_topology = AmdGpu::TessellationTopology::TriangleCw;
        tes.tess_partitioning = AmdGpu::TessellationPartitioning::Integer;
        shader.Translate(profile);
        ASSERT_TRUE(shader.program.has_value()) << shader.log;
        EXPECT_EQ(Shader::IR::Test::CheckSsa(shader.program->blocks), "");
        EXPECT_EQ(tes.hs_output_cp_stride, 32U);
        EXPECT_EQ(shader.info.tess_consts_ptr_base, Shader::IR::ScalarReg::Max);
        EXPECT_EQ(shader.info.tess_consts_dword_offset, 0);
        EXPECT_TRUE(shader.Find(Opcode::LoadSharedU32).empty());
        EXPECT_TRUE(shader.Find(Opcode::ReadConstBuffer).empty());

        // Twelve position components of control points 0 to 2, and byte 20 of control point 2.
        std::set<std::array<u32, 3>> reads;
        for (const Shader::IR::Inst* inst : shader.Find(Opcode::GetTessGenericAttribute)) {
            ASSERT_TRUE(inst->Arg(0).IsImmediate() && inst->Arg(1).IsImmediate() &&
                        inst->Arg(2).IsImmediate())
                << Shader::IR::DumpProgram(*shader.program);
            reads.insert({inst->Arg(0).U32(), inst->Arg(1).U32(), inst->Arg(2).U32()});
        }
        std::set<std::array<u32, 3>> expected{{2, 1, 1}};
        for (u32 point = 0; point < 3; ++point) {
            for (u32 component = 0; component < 4; ++component) {
                expected.insert({point, 0, component});
            }
        }
        EXPECT_EQ(reads, expected) << Shader::IR::DumpProgram(*shader.program);
        const auto patches = shader.Find(Opcode::GetPatch);
        ASSERT_EQ(patches.size(), 1U);
        // Byte 8 of the patch constants: generic patch component 2.
        EXPECT_EQ(static_cast<u32>(patches[0]->Arg(0).Patch()),
                  static_cast<u32>(Shader::IR::Patch::Component0) + 2);
        EXPECT_EQ(shader.info.uses_patches, 1U);

        ASSERT_FALSE(shader.module.empty()) << shader.log;
        EXPECT_EQ(SpirvValReport(shader.module), "");
    }
}

// Ring stores of a geometry shader become the outputs the copy shader exports for the ring
// offset: per emitted vertex, the position read from that input vertex and its parameter.
TEST(StageTransform, GeometryRingStoresBecomeTheCopyShadersOutputs) {
    const std::vector<u32> copy_shader = Code("gs_ring_copy");
    for (const Shader::Profile& profile : Profiles()) {
        SCOPED_TRACE(testing::Message() << "subgroup " << profile.subgroup_size);
        StageShader shader{HwStage::Geometry, SwStage::Geometry, "gs_ring", 9};
        auto& gs = shader.runtime_info.hw.gs;
        KelTest::WholeRoad::SetTriangleStrip(gs, copy_shader);
        gs.in_vertex_data_size = 4;
        gs.out_vertex_data_size = 8;
        shader.Translate(profile);
        ASSERT_TRUE(shader.program.has_value()) << shader.log;
        EXPECT_EQ(Shader::IR::Test::CheckSsa(shader.program->blocks), "");
        EXPECT_EQ(shader.info.gs_copy_data.output_vertices, 3U);
        EXPECT_EQ(shader.info.gs_copy_data.num_comps, 8U);
        EXPECT_TRUE(shader.Find(Opcode::StoreBufferU32).empty());
        EXPECT_TRUE(shader.Find(Opcode::LoadBufferU32).empty());
        const std::string dump = Shader::IR::DumpProgram(*shader.program);

        u32 vertex = 0;
        u32 outputs = 0;
        for (const Shader::IR::Block* block : shader.program->blocks) {
            for (const Shader::IR::Inst& inst : *block) {
                if (inst.GetOpcode() == Opcode::EmitVertex) {
                    ++vertex;
                    continue;
                }
                if (inst.GetOpcode() != Opcode::SetAttribute) {
                    continue;
                }
                ++outputs;
                const Attribute attribute = inst.Arg(0).Attribute();
                const u32 component = inst.Arg(2).U32();
                SCOPED_TRACE(testing::Message() << "vertex " << vertex << " component "
                                                << component << "\n" << dump);
                if (attribute == Attribute::Param0) {
                    const std::array<f32, 4> parameter{static_cast<f32>(vertex), 0.5f, 0.25f,
                                                       1.0f};
                    ASSERT_TRUE(inst.Arg(1).IsImmediate());
                    EXPECT_EQ(inst.Arg(1).F32(), parameter[component]);
                    continue;
                }
                ASSERT_EQ(attribute, Attribute::Position0);
                const Shader::IR::Inst* read = Source(inst.Arg(1));
                ASSERT_NE(read, nullptr);
                ASSERT_EQ(read->GetOpcode(), Opcode::GetAttribute);
                EXPECT_EQ(read->Arg(0).Attribute(), Attribute::Position0);
                EXPECT_EQ(read->Arg(1).U32(), component);
                EXPECT_EQ(read->Arg(2).U32(), vertex);
            }
        }
        EXPECT_EQ(vertex, 3U);
        EXPECT_EQ(outputs, 3U * 8U);

        ASSERT_FALSE(shader.module.empty()) << shader.log;
        EXPECT_EQ(SpirvValReport(shader.module), "");
    }
}

// Ring stores of a vertex shader running before a geometry shader become its position and
// parameter outputs by instruction offset; the offset it skips stays unwritten.
TEST(StageTransform, ExportRingStoresBecomeOutputs) {
    for (const Shader::Profile& profile : Profiles()) {
        SCOPED_TRACE(testing::Message() << "subgroup " << profile.subgroup_size);
        StageShader shader{HwStage::Export, SwStage::Vertex, "es_ring", 4};
        shader.runtime_info.hw.es.vertex_data_size = 8;
        shader.Translate(profile);
        ASSERT_TRUE(shader.program.has_value()) << shader.log;
        EXPECT_TRUE(shader.Find(Opcode::StoreBufferU32).empty());
        std::set<std::pair<Attribute, u32>> written;
        for (const Shader::IR::Inst* inst : shader.Find(Opcode::SetAttribute)) {
            written.insert({inst->Arg(0).Attribute(), inst->Arg(2).U32()});
        }
        const std::set<std::pair<Attribute, u32>> expected{
            {Attribute::Position0, 0}, {Attribute::Position0, 1}, {Attribute::Position0, 2},
            {Attribute::Position0, 3}, {Attribute::Param0, 0},    {Attribute::Param0, 1},
            {Attribute::Param0, 3}};
        EXPECT_EQ(written, expected) << Shader::IR::DumpProgram(*shader.program);
        ASSERT_FALSE(shader.module.empty()) << shader.log;
        EXPECT_EQ(SpirvValReport(shader.module), "");
    }
}

// A loop carrying a double in a guest register pair: translated for the software device, which
// has 64-bit floats, the double crosses the second SSA form as its halves, and each invocation
// stores what the host computes.
TEST(StageTransform, LoopCarryingADoubleComputesOnTheDevice) {
    using Shader::Backend::SPIRV::Test::ProbeDevice;
    ProbeDevice& device = ProbeDevice::Get();
    const Shader::Profile& profile = device.DeviceProfile();
    ASSERT_TRUE(profile.support_float64) << device.DeviceName();
    constexpr u32 Lanes = 8;
    StageShader shader{HwStage::Compute, SwStage::Compute, "cs_double_loop", 4};
    shader.runtime_info.props.num_input_vgprs = 1;
    shader.runtime_info.hw.cs.workgroup_size = {Lanes, 1, 1};
    AmdGpu::Buffer sharp{};
    sharp.base_address = 0x10000;
    sharp.num_records = Lanes * 8;
    sharp.data_format = 4;  // 32 bits
    sharp.num_format = 4;   // unsigned integer
    shader.SetSharp(0, sharp);
    shader.Translate(profile);
    ASSERT_TRUE(shader.program.has_value()) << shader.log;
    const std::string dump = Shader::IR::DumpProgram(*shader.program);
    EXPECT_FALSE(shader.Find(Opcode::FPMul64).empty()) << dump;
    EXPECT_EQ(dump.find("Phi:F64"), std::string::npos) << dump;
    ASSERT_FALSE(shader.module.empty()) << shader.log;
    ASSERT_EQ(SpirvValReport(shader.module), "");

    device.TakeMessages();
    const auto buffers = device.RunCompute(shader.module, {std::vector<u32>(Lanes * 2, ~0U)});
    for (const std::string& message : device.TakeMessages()) {
        ADD_FAILURE() << "validation layer: " << message;
    }
    ASSERT_EQ(buffers.size(), 1U);
    for (u32 lane = 0; lane < Lanes; ++lane) {
        double expected = lane;
        for (u32 trip = 0; trip < 10; ++trip) {
            expected = expected * 1.5 + trip;
        }
        double stored;
        std::memcpy(&stored, &buffers[0][lane * 2], sizeof(stored));
        EXPECT_EQ(stored, expected) << "lane " << lane;
    }
}

} // namespace
