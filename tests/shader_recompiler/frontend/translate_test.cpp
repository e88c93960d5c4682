// Block translation: blocks, branch conditions, the stage prologue and the fetch-shader call.

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/object_pool.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/program.h"

#include "ir_check.h"
#include "translate_fixture.h"

namespace {

using namespace Shader::Gcn;
using KelTest::Gcn::Listing;
using KelTest::Gcn::OneBlock;
using KelTest::Gcn::ThrowingAsserts;
namespace IR = Shader::IR;
using IR::Opcode;
using Shader::HwStage;
using Shader::SwStage;
using Strings = std::vector<std::string>;

// A value as nested text: immediates as numbers, instructions as their operation and arguments.
std::string Text(const IR::Value& value) {
    if (const IR::Inst* inst = value.TryInst()) {
        std::string text = fmt::format("{}(", inst->GetOpcode());
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            text += (i ? ", " : "") + Text(inst->Arg(i));
        }
        return text + ")";
    }
    switch (value.Tag()) {
    case IR::Type::U1:
        return value.U1() ? "true" : "false";
    case IR::Type::U32:
        return fmt::format("{}", value.U32());
    case IR::Type::F32:
        return fmt::format("{}f", value.F32());
    case IR::Type::Attribute:
        return IR::NameOf(value.Attribute());
    case IR::Type::ScalarReg:
        return fmt::format("{}", value.ScalarReg());
    case IR::Type::VectorReg:
        return fmt::format("{}", value.VectorReg());
    default:
        return fmt::format("<{}>", value.Tag());
    }
}

// The register writes of a block, in order, as "reg = value".
Strings Writes(const IR::Block& block) {
    Strings writes;
    for (const IR::Inst& inst : block) {
        switch (inst.GetOpcode()) {
        case Opcode::SetScalarRegister:
        case Opcode::SetVectorRegister: {
            // Registers hold bits: the cast that stores a float is left out.
            const IR::Value value = inst.Arg(1);
            const IR::Inst* cast = value.TryInst();
            const bool is_cast = cast && cast->GetOpcode() == Opcode::BitCastU32F32;
            writes.push_back(Text(inst.Arg(0)) + " = " + Text(is_cast ? cast->Arg(0) : value));
            break;
        }
        case Opcode::SetExec:
            writes.push_back("EXEC = " + Text(inst.Arg(0)));
            break;
        default:
            break;
        }
    }
    return writes;
}

// The prologue of a stage, run on an empty block.
struct Prologue : OneBlock {
    Prologue(HwStage hw, SwStage sw) : OneBlock{hw, sw} {}

    Strings Run() {
        translator.EmitPrologue(block);
        return Writes(*block);
    }
};

TEST(GcnPrologue, StartsWithAllLanesActiveAndTheUserData) {
    Prologue p{HwStage::Compute, SwStage::Compute};
    p.runtime_info.props.num_user_data = 2;
    const Strings writes = p.Run();
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(p.block->front().GetOpcode(), Opcode::Prologue);
    EXPECT_EQ(writes[0], "EXEC = true");
    EXPECT_EQ(writes[1], "SGPR0 = GetUserData(SGPR0)");
    EXPECT_EQ(writes[2], "SGPR1 = GetUserData(SGPR1)");
}

TEST(GcnPrologue, ComputeGetsLocalIdsAndOnlyEnabledWorkgroupIds) {
    Prologue p{HwStage::Compute, SwStage::Compute};
    p.runtime_info.props.num_user_data = 4;
    p.runtime_info.hw.cs.tgid_enable = {false, false, true};
    const Strings writes = p.Run();
    const Strings tail(writes.begin() + 5, writes.end());
    EXPECT_EQ(tail, (Strings{
                        "VGPR0 = GetAttributeU32(LocalInvocationId, 0)",
                        "VGPR1 = GetAttributeU32(LocalInvocationId, 1)",
                        "VGPR2 = GetAttributeU32(LocalInvocationId, 2)",
                        "SGPR4 = GetAttributeU32(WorkgroupId, 2)",
                    }));
}

TEST(GcnPrologue, FragmentInputsFollowTheHardwareOrder) {
    struct Case {
        const char* what;
        u32 addr_flags;
        u32 en_flags;
        bool barycentrics;
        u32 num_samples;
        bool front_face_all_bits;
        Strings expected;
    };
    const Case cases[]{
        {"centre barycentrics and a disabled 1/w", 0b10 | 1u << 11, 0b10, true, 1, false,
         {"VGPR0 = GetAttribute(BaryCoordSmooth, 0, 0)", "VGPR1 = GetAttribute(BaryCoordSmooth, 1, 0)",
          "VGPR2 = 0f"}},
        {"barycentrics counted but not written without device support",
         0b1010 | 1u << 8, 1u << 8, false, 1, false,
         {"VGPR5 = GetAttribute(FragCoord, 0, 0)"}},
        {"pull model, line stipple and 1/w", 1u << 3 | 1u << 7 | 1u << 11, 1u << 11, true, 1,
         false,
         {"VGPR0 = GetAttribute(BaryCoordPullModel, 0, 0)",
          "VGPR1 = GetAttribute(BaryCoordPullModel, 1, 0)",
          "VGPR2 = GetAttribute(BaryCoordPullModel, 2, 0)",
          "VGPR4 = FPRecip32(GetAttribute(FragCoord, 3, 0))"}},
        {"front face as a float and as all bits", 1u << 12, 1u << 12, true, 1, false,
         {"VGPR0 = SelectF32(GetAttributeU1(IsFrontFace, 0), 1f, -1f)"}},
        {"front face with all bits", 1u << 12, 1u << 12, true, 1, true,
         {"VGPR0 = SelectU32(GetAttributeU1(IsFrontFace, 0), 1, 0)"}},
        {"ancillary and coverage with one sample", 3u << 13, 3u << 13, true, 1, false,
         {"VGPR0 = GetAttributeU32(PackedAncillary, 0)",
          "VGPR1 = SelectU32(GetAttributeU1(IsHelperInvocation, 0), 0, 1)"}},
        {"coverage of 32 samples keeps 16 bits", 1u << 14, 1u << 14, true, 32, false,
         {"VGPR0 = SelectU32(GetAttributeU1(IsHelperInvocation, 0), 0, "
          "BitwiseAnd32(GetAttributeU32(SampleMask, 0), 65535))"}},
        {"enabled in the address but not the enable register", 1u << 9 | 1u << 14, 0, true, 4,
         false,
         {"VGPR0 = 0f", "VGPR1 = 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prologue p{HwStage::Fragment, SwStage::Fragment};
        auto& fs = p.runtime_info.hw.fs;
        fs.addr_flags.raw = c.addr_flags;
        fs.en_flags.raw = c.en_flags;
        fs.num_samples = c.num_samples;
        fs.front_face_all_bits = c.front_face_all_bits;
        p.profile.supports_fragment_shader_barycentric = c.barycentrics;
        const Strings writes = p.Run();
        EXPECT_EQ(Strings(writes.begin() + 1, writes.end()), c.expected);
    }
}

TEST(GcnPrologue, TranslatorKnowsWhichBarycentricEachInputRegisterHolds) {
    OneBlock one{HwStage::Fragment, SwStage::Fragment};
    one.runtime_info.hw.fs.addr_flags.raw = 0b1000101;
    const Translator translator{one.info, one.runtime_info, one.profile};
    using A = IR::Attribute;
    const std::array<A, 6> expected{A::BaryCoordSmoothSample, A::BaryCoordSmoothSample,
                                    A::BaryCoordSmoothCentroid, A::BaryCoordSmoothCentroid,
                                    A::BaryCoordNoPerspCentroid, A::BaryCoordNoPerspCentroid};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(translator.vgpr_to_interp[i], expected[i]) << i;
    }
}

TEST(GcnPrologue, TessellationStages) {
    Prologue hull{HwStage::Hull, SwStage::TessellationControl};
    hull.runtime_info.props.num_user_data = 1;
    hull.runtime_info.sw.tcs.offchip_lds_enable = true;
    EXPECT_EQ(hull.Run(), (Strings{"EXEC = true", "SGPR0 = GetUserData(SGPR0)",
                                   "VGPR0 = GetAttributeU32(PrimitiveId, 0)",
                                   "VGPR1 = GetAttributeU32(PackedHullInvocationInfo, 0)",
                                   "SGPR1 = GetAttributeU32(OffChipLdsBase, 0)",
                                   "SGPR2 = GetAttributeU32(TessFactorsBufferBase, 0)"}));

    Prologue domain{HwStage::Vertex, SwStage::TessellationEval};
    EXPECT_EQ(domain.Run(), (Strings{"EXEC = true",
                                     "VGPR0 = GetAttribute(TessellationEvaluationPointU, 0, 0)",
                                     "VGPR1 = GetAttribute(TessellationEvaluationPointV, 0, 0)",
                                     "VGPR2 = 0", "VGPR3 = GetAttributeU32(PrimitiveId, 0)"}));
}

TEST(GcnPrologue, GeometryInputsBecomeVertexIndices) {
    using AmdGpu::PrimitiveType;
    const Strings adjacent_triangles{"VGPR6 = 5", "VGPR5 = 4", "VGPR4 = 3", "VGPR3 = 2", "VGPR1 = 1", "VGPR0 = 0",
                                     "VGPR2 = GetAttributeU32(PrimitiveId, 0)"};
    const Strings triangles{"VGPR3 = 2", "VGPR1 = 1", "VGPR0 = 0", "VGPR2 = GetAttributeU32(PrimitiveId, 0)"};
    const Strings other{"VGPR0 = 0", "VGPR2 = GetAttributeU32(PrimitiveId, 0)"};
    const std::pair<PrimitiveType, Strings> cases[]{
        {PrimitiveType::AdjTriangleStrip, adjacent_triangles},
        {PrimitiveType::AdjLineList,
         {"VGPR4 = 3", "VGPR3 = 2", "VGPR1 = 1", "VGPR0 = 0", "VGPR2 = GetAttributeU32(PrimitiveId, 0)"}},
        {PrimitiveType::RectList, triangles},
        {PrimitiveType::LineStrip, {"VGPR1 = 1", "VGPR0 = 0", "VGPR2 = GetAttributeU32(PrimitiveId, 0)"}},
        {PrimitiveType::TriangleFan, other},
        {PrimitiveType::PointList, other},
    };
    for (const auto& [primitive, expected] : cases) {
        SCOPED_TRACE(static_cast<u32>(primitive));
        Prologue p{HwStage::Geometry, SwStage::Geometry};
        p.runtime_info.hw.gs.in_primitive = primitive;
        const Strings writes = p.Run();
        EXPECT_EQ(Strings(writes.begin() + 1, writes.end()), expected);
    }
}

TEST(GcnPrologue, VertexIdsStepRatesAndIndirectBases) {
    constexpr const char* vertex_id = "VGPR0 = GetAttributeU32(VertexId, 0)";
    {
        // Without input registers only the vertex index is written.
        Prologue p{HwStage::Vertex, SwStage::Vertex};
        EXPECT_EQ(p.Run(), (Strings{"EXEC = true", vertex_id}));
    }
    {
        Prologue p{HwStage::Vertex, SwStage::Vertex};
        p.runtime_info.props.num_input_vgprs = 3;
        p.runtime_info.sw.vs.step_rate_0 = 2;
        EXPECT_EQ(p.Run(), (Strings{"EXEC = true", vertex_id,
                                    "VGPR1 = UDiv32(GetAttributeU32(InstanceId, 0), 2)", "VGPR2 = 0",
                                    "VGPR3 = GetAttributeU32(InstanceId, 0)"}));
    }
    {
        Prologue p{HwStage::Local, SwStage::Vertex};
        p.runtime_info.props.num_input_vgprs = 3;
        p.runtime_info.sw.vs.step_rate_0 = 2;
        EXPECT_EQ(p.Run(), (Strings{"EXEC = true", vertex_id, "VGPR1 = 0",
                                    "VGPR3 = GetAttributeU32(InstanceId, 0)"}));
    }
    {
        // An indirect draw writes its bases into user-data SGPRs named by register offset; the
        // indices become relative to them.
        Prologue p{HwStage::Export, SwStage::Vertex};
        p.runtime_info.props.num_input_vgprs = 3;
        p.runtime_info.sw.vs.vertex_sgpr_offset = 0xCC + 6;
        p.runtime_info.sw.vs.instance_sgpr_offset = 0xCC + 7;
        EXPECT_EQ(p.Run(),
                  (Strings{"EXEC = true", "SGPR6 = GetAttributeU32(BaseVertex, 0)",
                           "SGPR7 = GetAttributeU32(BaseInstance, 0)",
                           "VGPR0 = ISub32(GetAttributeU32(VertexId, 0), GetAttributeU32(BaseVertex, 0))",
                           "VGPR1 = 0", "VGPR2 = 0",
                           "VGPR3 = ISub32(GetAttributeU32(InstanceId, 0), "
                           "GetAttributeU32(BaseInstance, 0))"}));
    }
    {
        // A register offset more than 15 registers past the stage's base names no user data.
        const ThrowingAsserts throwing;
        testing::internal::CaptureStderr();
        Prologue p{HwStage::Vertex, SwStage::Vertex};
        p.runtime_info.sw.vs.vertex_sgpr_offset = 0x4C + 16;
        EXPECT_THROW((void)p.Run(), std::runtime_error);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Out of bounds indirect SGPR copy"),
                  std::string::npos);
    }
}

TEST(GcnPrologue, UnknownStageAndTooManyUserRegistersAreRefused) {
    const ThrowingAsserts throwing;
    {
        Prologue p{HwStage::Compute, static_cast<SwStage>(9)};
        EXPECT_THROW((void)p.Run(), std::runtime_error);
    }
    {
        Prologue p{HwStage::Compute, SwStage::Compute};
        p.runtime_info.props.num_user_data = 17;
        EXPECT_THROW((void)p.Run(), std::runtime_error);
    }
}

} // namespace
