// Block translation: blocks, branch conditions, the stage prologue and the fetch-shader call.

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "common/object_pool.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/program.h"

#include "tools/guest_heap/guest_words.h"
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
    // Expands operands recursively into one line, such as "UDiv32(GetAttributeU32(InstanceId, 0),
    // 2)". An instruction used twice is printed twice, and the recursion ends only at immediates
    // and instructions without arguments, so the value must not lead back to itself.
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
        // The suffix keeps a float zero apart from an integer zero: the prologue tests expect "0f"
        // for some registers and "0" for others.
        return fmt::format("{}f", value.F32());
    case IR::Type::Attribute:
        return IR::NameOf(value.Attribute());
    case IR::Type::ScalarReg:
        return fmt::format("{}", value.ScalarReg());
    case IR::Type::VectorReg:
        return fmt::format("{}", value.VectorReg());
    default:
        // A type without a case prints its name, so an unexpected value fails as a readable text
        // difference.
        return fmt::format("<{}>", value.Tag());
    }
}

// The register writes of a block, in order, as "reg = value".
Strings Writes(const IR::Block& block) {
    // Keeps only register and EXEC writes, so the expected lists need not name other instructions
    // such as the Prologue opcode.
    Strings writes;
    for (const IR::Inst& inst : block) {
        switch (inst.GetOpcode()) {
        case Opcode::SetScalarRegister:
        case Opcode::SetVectorRegister: {
            // Registers hold bits: the cast that stores a float is left out.
            const IR::Value value = inst.Arg(1);
            const IR::Inst* cast = value.TryInst();
            // TryInst gives null for an immediate, so the pointer is tested before its opcode.
            // Only the outermost cast is dropped; one deeper in the value is still printed.
            const bool is_cast = cast && cast->GetOpcode() == Opcode::BitCastU32F32;
            writes.push_back(Text(inst.Arg(0)) + " = " + Text(is_cast ? cast->Arg(0) : value));
            break;
        }
        case Opcode::SetExec:
            // SetExec names no register, so its value is argument 0 and not argument 1.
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
    // The stage is fixed here, but the runtime info and the profile may still be filled in
    // afterwards: the prologue reads them when Run is called.
    Prologue(HwStage hw, SwStage sw) : OneBlock{hw, sw} {}

    // Meant to be called once for each object, since a second call would add to the same block and
    // return both sets of writes.
    Strings Run() {
        translator.EmitPrologue(block);
        return Writes(*block);
    }
};

TEST(GcnPrologue, StartsWithAllLanesActiveAndTheUserData) {
    Prologue p{HwStage::Compute, SwStage::Compute};
    p.runtime_info.props.num_user_data = 2;
    const Strings writes = p.Run();
    // Fatal, because the lines below index the first three writes.
    ASSERT_GE(writes.size(), 3u);
    // Writes leaves this opcode out, so it is checked on the block itself.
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
    // Skips the EXEC write and the four user-data writes, 1 + 4 = 5. The one enabled workgroup id
    // lands in SGPR4, right behind SGPR0 to SGPR3, so the two disabled ids take up no register.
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
        // Decides which register an input lands in. A set bit uses up its registers even when
        // nothing is written to them: in the second case bits 1 and 3 take 2 + 3 registers, so bit
        // 8 goes to VGPR5. In the third case bit 3 takes VGPR0 to VGPR2 and bit 7 takes VGPR3
        // without a write, which leaves VGPR4 for bit 11.
        u32 addr_flags;
        // Decides whether a counted input gets its real value. Bits 9, 11 and 14 get zero when
        // they are set in addr_flags but not here, as a float for 9 and 11 and as an integer for
        // 14. The pull-model barycentrics are written although bit 3 is not set here.
        u32 en_flags;
        bool barycentrics;
        // With one sample the coverage is just 1, or 0 for a helper invocation; with 32 samples it
        // is the sample mask cut to its low 16 bits by the 65535.
        u32 num_samples;
        // Switches the front-face input from the floats 1 and -1 to the integers 1 and 0.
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
        // A reference into the fixture's own runtime info, so what is set through it is what Run
        // sees.
        auto& fs = p.runtime_info.hw.fs;
        fs.addr_flags.raw = c.addr_flags;
        fs.en_flags.raw = c.en_flags;
        fs.num_samples = c.num_samples;
        fs.front_face_all_bits = c.front_face_all_bits;
        p.profile.supports_fragment_shader_barycentric = c.barycentrics;
        const Strings writes = p.Run();
        // The first write is the EXEC one, which all cases share, so the expected lists leave it
        // out.
        EXPECT_EQ(Strings(writes.begin() + 1, writes.end()), c.expected);
    }
}

TEST(GcnPrologue, TranslatorKnowsWhichBarycentricEachInputRegisterHolds) {
    OneBlock one{HwStage::Fragment, SwStage::Fragment};
    // Bits 0, 2 and 6 are set and each takes two registers, so the pairs VGPR0-1, VGPR2-3 and
    // VGPR4-5 hold the sample, the centroid and the non-perspective centroid barycentrics.
    one.runtime_info.hw.fs.addr_flags.raw = 0b1000101;
    // The register table is filled when a translator is constructed. The fixture's own translator
    // was made before the flags were set, so a new one is needed here.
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
    // The hull stage's own SGPRs follow the user data: with one user register in SGPR0, the
    // off-chip base goes to SGPR1 and the tessellation factor base to SGPR2.
    Prologue hull{HwStage::Hull, SwStage::TessellationControl};
    hull.runtime_info.props.num_user_data = 1;
    hull.runtime_info.sw.tcs.offchip_lds_enable = true;
    EXPECT_EQ(hull.Run(), (Strings{"EXEC = true", "SGPR0 = GetUserData(SGPR0)",
                                   "VGPR0 = GetAttributeU32(PrimitiveId, 0)",
                                   "VGPR1 = GetAttributeU32(PackedHullInvocationInfo, 0)",
                                   "SGPR1 = GetAttributeU32(OffChipLdsBase, 0)",
                                   "SGPR2 = GetAttributeU32(TessFactorsBufferBase, 0)"}));

    // The domain stage gets its primitive id in VGPR3, and VGPR2 in front of it is set to zero
    // instead of being skipped.
    Prologue domain{HwStage::Vertex, SwStage::TessellationEval};
    EXPECT_EQ(domain.Run(), (Strings{"EXEC = true",
                                     "VGPR0 = GetAttribute(TessellationEvaluationPointU, 0, 0)",
                                     "VGPR1 = GetAttribute(TessellationEvaluationPointV, 0, 0)",
                                     "VGPR2 = 0", "VGPR3 = GetAttributeU32(PrimitiveId, 0)"}));
}

TEST(GcnPrologue, GeometryInputsBecomeVertexIndices) {
    using AmdGpu::PrimitiveType;
    // VGPR2 is kept for the primitive id, so vertex indices 0 and 1 go to the register of the same
    // number and later ones move up by one: index 2 is in VGPR3 and index 5 in VGPR6. The expected
    // order also fixes that the highest index is written first.
    const Strings adjacent_triangles{"VGPR6 = 5", "VGPR5 = 4", "VGPR4 = 3", "VGPR3 = 2", "VGPR1 = 1", "VGPR0 = 0",
                                     "VGPR2 = GetAttributeU32(PrimitiveId, 0)"};
    const Strings triangles{"VGPR3 = 2", "VGPR1 = 1", "VGPR0 = 0", "VGPR2 = GetAttributeU32(PrimitiveId, 0)"};
    // A triangle fan gets a single vertex index here, the same as a point list.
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
        // The enumeration value tells the cases apart in a failure message, since the loop has no
        // names for them.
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
        // The first step rate divides the instance index for VGPR1, so at a rate of 2 instance 5
        // reads 2. VGPR3 holds the undivided index.
        p.runtime_info.sw.vs.step_rate_0 = 2;
        EXPECT_EQ(p.Run(), (Strings{"EXEC = true", vertex_id,
                                    "VGPR1 = UDiv32(GetAttributeU32(InstanceId, 0), 2)", "VGPR2 = 0",
                                    "VGPR3 = GetAttributeU32(InstanceId, 0)"}));
    }
    {
        Prologue p{HwStage::Local, SwStage::Vertex};
        p.runtime_info.props.num_input_vgprs = 3;
        // The same settings as for the Vertex stage above, but a Local stage ignores the step
        // rate: VGPR1 is zero and VGPR2 is not written at all.
        p.runtime_info.sw.vs.step_rate_0 = 2;
        EXPECT_EQ(p.Run(), (Strings{"EXEC = true", vertex_id, "VGPR1 = 0",
                                    "VGPR3 = GetAttributeU32(InstanceId, 0)"}));
    }
    {
        // An indirect draw writes its bases into user-data SGPRs named by register offset; the
        // indices become relative to them.
        Prologue p{HwStage::Export, SwStage::Vertex};
        p.runtime_info.props.num_input_vgprs = 3;
        // For an Export stage the register number is the offset less 0xCC, so these two name SGPR6
        // and SGPR7. The expected writes to those registers come before the vertex inputs.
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
        // Capturing has to start before Run, because the message is printed before the exception
        // leaves it.
        testing::internal::CaptureStderr();
        Prologue p{HwStage::Vertex, SwStage::Vertex};
        // The Vertex stage counts from 0x4C, not from 0xCC. An offset of 15 registers would still
        // be accepted, so 16 is the first value that is refused.
        p.runtime_info.sw.vs.vertex_sgpr_offset = 0x4C + 16;
        EXPECT_THROW((void)p.Run(), std::runtime_error);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Out of bounds indirect SGPR copy"),
                  std::string::npos);
    }
}

TEST(GcnPrologue, UnknownStageAndTooManyUserRegistersAreRefused) {
    const ThrowingAsserts throwing;
    {
        // 9 is cast in as a stage value the prologue has no case for, so the refusal comes from
        // the stage alone.
        Prologue p{HwStage::Compute, static_cast<SwStage>(9)};
        EXPECT_THROW((void)p.Run(), std::runtime_error);
    }
    {
        Prologue p{HwStage::Compute, SwStage::Compute};
        // One more than the 16 user-data registers a stage can have.
        p.runtime_info.props.num_user_data = 17;
        EXPECT_THROW((void)p.Run(), std::runtime_error);
    }
}

// Block translation.

const Listing& ScalarCases() {
    // Read on first use and then kept for the rest of the run, so the listing file is opened once
    // however many tests decode from it.
    static const Listing listing{"scalar_cases"};
    return listing;
}

TEST(GcnBlockTranslation, EmptyBlocksAndBranchConditions) {
    const std::vector<GcnInst> insts{ScalarCases().Decode("s_nop 0"),
                                     ScalarCases().Decode("s_getpc_b64 s[0:1]")};
    {
        OneBlock one;
        // The condition is a real one, yet with no instructions nothing is emitted and branch_cond
        // stays empty. Code that reads branch_cond after translating an empty conditional block
        // has to expect that.
        one.translator.Translate(one.block, 0x40, IR::Condition::Scc1, {});
        EXPECT_TRUE(one.block->empty());
        EXPECT_TRUE(one.block->branch_cond.IsEmpty());
    }
    {
        OneBlock one;
        one.translator.Translate(one.block, 0x40, IR::Condition::True, insts);
        EXPECT_TRUE(one.block->branch_cond.IsEmpty());
        EXPECT_EQ(one.Find(Opcode::ConditionRef), nullptr);
        // The program counter of an instruction is the address after it.
        const IR::Inst* pc_lo = one.Find(Opcode::GetPcLo);
        ASSERT_NE(pc_lo, nullptr);
        // The block starts at 0x40 and both s_nop and s_getpc_b64 are 4 bytes long, so the address
        // behind the second one is 0x48.
        EXPECT_EQ(pc_lo->Arg(0).U32(), 0x40u + 4 + 4);
    }
    {
        OneBlock one;
        one.translator.Translate(one.block, 0, IR::Condition::Execz, insts);
        ASSERT_FALSE(one.block->branch_cond.IsEmpty());
        const IR::Inst& last = one.block->back();
        EXPECT_EQ(last.GetOpcode(), Opcode::ConditionRef);
        // branch_cond refers to the very ConditionRef that ends the block, not to a copy of it.
        EXPECT_EQ(one.block->branch_cond.Inst(), &last);
        // Execz asks whether no lane is active, which for the one-lane EXEC value is simply its
        // negation.
        EXPECT_EQ(Text(last.Arg(0)), "LogicalNot(GetExec())");
    }
}

// A vertex shader whose fetch shader loads one attribute through a descriptor in guest memory.
struct FetchCall : OneBlock {
    // Both guest pointers are ready when the body runs, since members are initialised before it.
    // The descriptor table's address goes into user-data dwords 2 and 3 and the fetch code's
    // address into 4 and 5, the registers the calling program vs_fetch takes them from.
    explicit FetchCall(const std::string& fetch_name, HwStage hw = HwStage::Vertex)
        : OneBlock{hw, SwStage::Vertex},
          fetch_code{KelTest::GuestCopy(
              KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/" + fetch_name + ".bin"))} {
        KelTest::PutPointer(user_data, 2, reinterpret_cast<u64>(table));
        KelTest::PutPointer(user_data, 4, reinterpret_cast<u64>(fetch_code));
        info.user_data = user_data;
    }

    // The descriptor the fetch shader's S_LOAD reads: dword 3 holds selects and formats.
    void SetDescriptor(std::array<u32, 4> selects, AmdGpu::DataFormat data_format,
                       AmdGpu::NumberFormat num_format) {
        // Packs four selects of 3 bits each, then the number format from bit 12 and the data
        // format from bit 15. Selects 4, 5, 6, 7 give 4 + 40 + 384 + 3584 = 0xFAC in the low 12
        // bits. The index 4 + 3 is dword 3 of the second four-dword group in the table.
        table[4 + 3] = selects[0] | selects[1] << 3 | selects[2] << 6 | selects[3] << 9 |
                       static_cast<u32>(num_format) << 12 | static_cast<u32>(data_format) << 15;
    }

    // Translation reads the descriptor out of guest memory, so SetDescriptor has to come first
    // when a test cares about formats or selects.
    void Call() {
        translator.Translate(block, 0, IR::Condition::True,
                             KelTest::Gcn::DecodeProgram("vs_fetch"));
    }

    // The selects of the swizzle that feeds the attribute registers.
    std::array<u32, 4> Selects() const {
        // Arguments 2 to 5 of the shuffle are indices into its two source vectors: 0 to 3 pick
        // from the first and 4 to 7 from the second, which holds the attribute. A select of 4 is
        // thus the attribute's first component.
        const IR::Inst* shuffle = Find(Opcode::CompositeShuffleF32x4);
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and the null is handled separately below.
        EXPECT_NE(shuffle, nullptr);
        if (!shuffle) {
            return {};
        }
        return {shuffle->Arg(2).U32(), shuffle->Arg(3).U32(), shuffle->Arg(4).U32(),
                shuffle->Arg(5).U32()};
    }

    u32* fetch_code;
    u32* table = KelTest::GuestWords(16);
    std::array<u32, 16> user_data{};
};

TEST(GcnFetchCall, ExpandsIntoAttributeReads) {
    FetchCall call{"fetch_example"};
    call.SetDescriptor({4, 5, 6, 7}, AmdGpu::DataFormat::Format32_32_32, AmdGpu::NumberFormat::Float);
    call.Call();
    EXPECT_TRUE(call.info.has_fetch_shader);
    // Matches the user-data dword at which the fixture stored the address of the fetch code.
    EXPECT_EQ(call.info.fetch_shader_sgpr_base, 4u);
    // The size is in bytes, so 20 stands for five dwords of fetch code.
    EXPECT_EQ(call.translator.fetch_data.size, 20u);
    EXPECT_EQ(call.Selects(), (std::array<u32, 4>{4, 5, 6, 7}));
    const IR::Inst* shuffle = call.Find(Opcode::CompositeShuffleF32x4);
    ASSERT_NE(shuffle, nullptr);
    EXPECT_EQ(Text(shuffle->Arg(1)),
              "CompositeConstructF32x4(GetAttribute(Param0, 0, 0), GetAttribute(Param0, 1, 0), "
              "GetAttribute(Param0, 2, 0), GetAttribute(Param0, 3, 0))");
    const Strings writes = Writes(*call.block);
    // IR::Value takes a pointer to a mutable instruction; the cast serves the printing alone and
    // nothing is changed through it.
    const std::string swizzled = Text(IR::Value{const_cast<IR::Inst*>(shuffle)});
    // All four components are built and swizzled, but the fetch shader loads three of them, so no
    // write to VGPR7 may appear.
    EXPECT_EQ(writes, (Strings{"VGPR4 = CompositeExtractF32x4(" + swizzled + ", 0)",
                               "VGPR5 = CompositeExtractF32x4(" + swizzled + ", 1)",
                               "VGPR6 = CompositeExtractF32x4(" + swizzled + ", 2)"}));
}

TEST(GcnFetchCall, SelectsFollowTheDataFormat) {
    using AmdGpu::DataFormat;
    // The selects come from the descriptor and expected is what reaches the shuffle. For
    // Format11_11_10 the first and third attribute components trade places, so 4, 5, 6, 7 becomes
    // 6, 5, 4, 7; Format10_10_10_2 reverses all four. In the single-component formats only a 7 is
    // rewritten, to 4, while the constant selects 0 and 1 stay as they are.
    struct Case {
        DataFormat format;
        std::array<u32, 4> selects;
        std::array<u32, 4> expected;
    };
    const Case cases[]{
        // Single-component formats read their one component for alpha.
        {DataFormat::Format32, {7, 7, 1, 0}, {4, 4, 1, 0}},
        {DataFormat::Format8, {4, 7, 0, 7}, {4, 4, 0, 4}},
        {DataFormat::Format11_11_10, {4, 5, 6, 7}, {6, 5, 4, 7}},
        {DataFormat::Format10_10_10_2, {4, 5, 6, 7}, {7, 6, 5, 4}},
        {DataFormat::Format32_32_32_32, {7, 6, 5, 4}, {7, 6, 5, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.format));
        FetchCall call{"fetch_example"};
        call.SetDescriptor(c.selects, c.format, AmdGpu::NumberFormat::Float);
        call.Call();
        EXPECT_EQ(call.Selects(), c.expected);
    }
}

TEST(GcnFetchCall, ScaledFormatsConvertEachComponent) {
    FetchCall call{"fetch_example"};
    call.SetDescriptor({4, 5, 6, 7}, AmdGpu::DataFormat::Format8_8_8_8,
                       AmdGpu::NumberFormat::Uscaled);
    call.Call();
    const IR::Inst* shuffle = call.Find(Opcode::CompositeShuffleF32x4);
    ASSERT_NE(shuffle, nullptr);
    const IR::Inst* values = shuffle->Arg(1).Inst();
    ASSERT_EQ(values->GetOpcode(), Opcode::CompositeConstructF32x4);
    for (size_t c = 0; c < 4; ++c) {
        // A plain float format uses the GetAttribute results directly, as the first fetch test
        // shows. A scaled one must put a conversion in between, so the outer instruction has to be
        // a different one.
        EXPECT_NE(values->Arg(c).Inst()->GetOpcode(), Opcode::GetAttribute) << c;
    }
}

TEST(GcnFetchCall, RefusesCallsItCannotExpand) {
    const ThrowingAsserts throwing;
    {
        // A 33rd attribute has no parameter slot: the call reads none, and the permutation made
        // for it refuses its work.
        FetchCall call{"fetch_33"};
        // This call stands outside EXPECT_THROW on purpose: asserts throw in this scope, so one
        // that fired here would end the test as a failure.
        call.Call();
        EXPECT_TRUE(call.info.has_fetch_shader);
        EXPECT_EQ(call.Find(Opcode::GetAttribute), nullptr);
    }
    {
        // Only vertex-like hardware stages call fetch shaders.
        FetchCall call{"fetch_example", HwStage::Fragment};
        EXPECT_THROW(call.Call(), std::runtime_error);
        // The flag is still unset, so the stage is checked before the info is marked.
        EXPECT_FALSE(call.info.has_fetch_shader);
    }
}

// Whole programs through the graph.
struct GraphTranslation {
    // The graph is built in the body and not in the initialiser list because it needs the decoded
    // instructions, which are stored in the program first. Members are declared so that both pools
    // outlive the program and the graph that point into them.
    explicit GraphTranslation(const std::string& name)
        : info{HwStage::Compute, SwStage::Compute, Shader::ShaderParams{}},
          runtime_info{HwStage::Compute, SwStage::Compute}, program{info} {
        program.ins_list = KelTest::Gcn::DecodeProgram(name);
        cfg = std::make_unique<CFG>(cfg_pool, program.ins_list);
    }

    // Translates the whole graph into the program's blocks. It is kept apart from construction so
    // that a test can prepare error capturing before it.
    void Run() {
        Shader::EmitControlFlowGraph(program, pools, *cfg, runtime_info, profile);
    }

    Shader::Pools pools;
    Common::ObjectPool<Block> cfg_pool{64};
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    Shader::Profile profile{};
    IR::Program program;
    std::unique_ptr<CFG> cfg;
};

TEST(GcnGraphTranslation, OneIrBlockPerGraphBlockLinkedLikeTheGraph) {
    GraphTranslation t{"scalar_loop"};
    t.Run();
    size_t num_cfg_blocks = 0;
    for (const Block& block : *t.cfg) {
        // The counter indexes the program's blocks in step with the graph, so equal pointers below
        // also prove an equal order. The bound is fatal because the next line indexes with it.
        ASSERT_LT(num_cfg_blocks, t.program.blocks.size());
        const IR::Block* ir_block = t.program.blocks[num_cfg_blocks++];
        EXPECT_EQ(block.ir_block, ir_block);
        EXPECT_EQ(ir_block->cfg_block, &block);
        std::vector<const IR::Block*> expected;
        // The taken branch comes first and the fall-through second. A missing branch is null and
        // adds no edge, so a block that ends the program is expected to have no successors.
        for (const Block* next : {block.branch_true, block.branch_false}) {
            if (next) {
                expected.push_back(next->ir_block);
            }
        }
        const auto succ = ir_block->ImmSuccessors();
        EXPECT_EQ(std::vector<const IR::Block*>(succ.begin(), succ.end()), expected);
        const bool conditional = block.cond != IR::Condition::True && block.cond != IR::Condition::False;
        EXPECT_EQ(!ir_block->branch_cond.IsEmpty(), conditional);
    }
    // The loop alone would not notice extra IR blocks behind the last graph block.
    EXPECT_EQ(num_cfg_blocks, t.program.blocks.size());
    ASSERT_EQ(t.program.blocks.size(), 3u);
    // The prologue leads the entry block, ahead of the code translated into it.
    EXPECT_EQ(t.program.blocks[0]->front().GetOpcode(), Opcode::Prologue);
    EXPECT_EQ(t.program.post_order_blocks.size(), 3u);
    // In post-order a block follows the blocks first reached through it, so the entry comes last.
    EXPECT_EQ(t.program.post_order_blocks.back(), t.program.blocks[0]);
    EXPECT_FALSE(t.info.translation_failed);
    // CheckIr returns its findings as text, and an empty text means there are none.
    EXPECT_EQ(Shader::IR::Test::CheckIr(t.program.blocks), "");
}

TEST(GcnGraphTranslation, EveryUnknownOpcodeIsReportedBeforeTheTranslationFails) {
    GraphTranslation t{"scalar_unknown"};
    const ThrowingAsserts throwing;
    // Both the capture and the throwing asserts have to be in place before Run, which prints the
    // messages and then fails.
    testing::internal::CaptureStderr();
    EXPECT_THROW(t.Run(), std::runtime_error);
    const std::string log = testing::internal::GetCapturedStderr();
    // Finding two different opcodes in one log shows that the first unknown one did not stop the
    // translation; the failure is raised after the rest has been looked at.
    EXPECT_NE(log.find("Unknown opcode S_ORN2_B32"), std::string::npos) << log;
    EXPECT_NE(log.find("Unknown opcode S_NOR_B32"), std::string::npos) << log;
    EXPECT_NE(log.find("Shader translation has failed"), std::string::npos) << log;
    EXPECT_TRUE(t.info.translation_failed);
}

// The depth export: which components reach Depth, StencilRef, SampleMask and Null.
TEST(GcnDepthExport, ComponentsFollowTheFormatAndMask) {
    static const Listing listing{"export_cases"};
    using Format = AmdGpu::ShaderExportFormat;
    constexpr const char* all = "exp mrtz v0, v1, v2, v3";
    // The text breaks off inside the register name. A case completes it with the register number,
    // the closing brackets and the half: adding "0)), 1)" gives the high half of VGPR0.
    const std::string half = "CompositeExtractF32x2(UnpackHalf2x16(GetVectorRegister(VGPR";
    struct Case {
        const char* text;
        Format format;
        // Filters the uncompressed formats: GR_32 with 0b0001 loses StencilRef, and ABGR_32 with
        // 0b1110 loses Depth. The compressed case has a mask of 0 and still exports three
        // components, so the mask does not apply there.
        u8 mrtz_mask;
        Strings expected;
    };
    // With every component off even Format::Zero is accepted and exports nothing, although the
    // same format is refused further down once components are on. AR_32 takes Depth from VGPR0 and
    // Null from VGPR3, so a component keeps its own register when those between are left out.
    const Case cases[]{
        {"exp mrtz off, off, off, off", Format::ABGR_32, 0xF, {}},
        {"exp mrtz off, off, off, off", Format::Zero, 0xF, {}},
        {all, Format::GR_32, 0b0011,
         {"Depth = BitCastF32U32(GetVectorRegister(VGPR0))", "StencilRef = BitCastF32U32(GetVectorRegister(VGPR1))"}},
        {all, Format::GR_32, 0b0001, {"Depth = BitCastF32U32(GetVectorRegister(VGPR0))"}},
        {all, Format::R_32, 0b1111, {"Depth = BitCastF32U32(GetVectorRegister(VGPR0))"}},
        {all, Format::AR_32, 0b1111,
         {"Depth = BitCastF32U32(GetVectorRegister(VGPR0))", "Null = BitCastF32U32(GetVectorRegister(VGPR3))"}},
        {all, Format::ABGR_32, 0b1110,
         {"StencilRef = BitCastF32U32(GetVectorRegister(VGPR1))", "SampleMask = BitCastF32U32(GetVectorRegister(VGPR2))",
          "Null = BitCastF32U32(GetVectorRegister(VGPR3))"}},
        // Compressed: both halves of the first register, the low half of the second.
        {"exp mrtz v0, v0, v1, v1 compr", Format::ABGR_FP16, 0,
         {"Depth = " + half + "0)), 0)", "StencilRef = " + half + "0)), 1)",
          "SampleMask = " + half + "1)), 0)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} format {}", c.text, static_cast<u32>(c.format)));
        OneBlock one{HwStage::Fragment, SwStage::Fragment};
        one.runtime_info.hw.fs.z_export_format = c.format;
        one.runtime_info.hw.fs.mrtz_mask = c.mrtz_mask;
        // ExportDepth is called directly, without the Translate step that normally does this, so
        // the emitter has to be pointed at the block by hand.
        one.translator.ir = IR::IREmitter{*one.block};
        one.translator.ExportDepth(listing.Decode(c.text));
        Strings exported;
        for (const IR::Inst* inst : one.Insts()) {
            if (inst->GetOpcode() == Opcode::SetAttribute) {
                // Each of these outputs is a scalar, so the component index has to be 0.
                EXPECT_EQ(inst->Arg(2).U32(), 0u);
                exported.push_back(Text(inst->Arg(0)) + " = " + Text(inst->Arg(1)));
            }
        }
        EXPECT_EQ(exported, c.expected);
    }

    // Created only now, so the accepted cases above run with the normal assert behaviour.
    const ThrowingAsserts throwing;
    // The three ways in which instruction and format disagree: components on with a format that
    // has none, a 16-bit format without compr, and compr with a 32-bit format.
    const std::pair<const char*, Format> refused[]{
        {all, Format::Zero},
        {all, Format::ABGR_FP16},
        {"exp mrtz v0, v0, v1, v1 compr", Format::R_32},
    };
    for (const auto& [text, format] : refused) {
        SCOPED_TRACE(static_cast<u32>(format));
        OneBlock one{HwStage::Fragment, SwStage::Fragment};
        one.runtime_info.hw.fs.z_export_format = format;
        // All bits are set, so no component is masked away before the format is checked.
        one.runtime_info.hw.fs.mrtz_mask = 0xF;
        one.translator.ir = IR::IREmitter{*one.block};
        // A text missing from the listing would throw std::invalid_argument, which is not a
        // std::runtime_error, so a mistyped case cannot pass as a refusal.
        EXPECT_THROW(one.translator.ExportDepth(listing.Decode(text)), std::runtime_error);
    }
}

} // namespace
