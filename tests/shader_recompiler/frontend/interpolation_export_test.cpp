// Parameter interpolation and exports, each assembled by llvm-mc and translated on its own.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "translate_harness.h"

namespace {

using namespace KelTest::Gcn;
using Shader::Gcn::GcnInst;
namespace IR = Shader::IR;
using AmdGpu::CompSwizzle;
using AmdGpu::ShaderExportFormat;
using IR::Opcode;
using Shader::Qualifier;

// Feeds single interpolation and export instructions, or a p1/p2 pair, through the translator and
// checks the IR that comes out. A test fetches decoded instructions by their listing text, sets
// runtime_info and profile on a harness, and only then calls Translate, since those settings
// decide the result. It then compares the printed block body, or walks from the attribute writes
// back to the VGPRs they came from. Facts that are not in the IR, such as qualifiers and the mask
// of written targets, are read from the harness's info. Refusals are checked as process deaths or,
// with kel::assert_throws set, as exceptions.
GcnInst Inst(const std::string& text) {
    return ListingInst("interpolation_export", text);
}

// The (attribute, component, value producer) of every attribute write, in order.
struct AttributeWrite {
    IR::Attribute attribute;
    u32 comp;
    const IR::Inst* value;
};
std::vector<AttributeWrite> AttributeWrites(const IR::Block& block) {
    std::vector<AttributeWrite> writes;
    for (const IR::Inst* inst : TranslateHarness::Find(block, Opcode::SetAttribute)) {
        // SetAttribute keeps its arguments as attribute, value, component, so the last two change
        // places here. "SetAttribute RenderTarget0, %3, 0u" becomes {RenderTarget0, 0, the
        // instruction behind %3}.
        writes.push_back({inst->Arg(0).Attribute(), inst->Arg(2).U32(), inst->Arg(1).TryInst()});
    }
    return writes;
}

// The VGPR a value was read from, through the float view of the register.
IR::VectorReg SourceVgpr(const IR::Inst* value) {
    // Registers are read as raw 32-bit words, so a float use has one bit cast between it and the
    // register read. Stepping over that cast lets callers pass either view.
    if (value->GetOpcode() == Opcode::BitCastF32U32) {
        value = value->Arg(0).Inst();
    }
    // ASSERT macros need a function returning void, so a mismatch is only recorded here and the
    // next line still runs.
    EXPECT_EQ(value->GetOpcode(), Opcode::GetVectorRegister);
    return value->Arg(0).VectorReg();
}

// Runs v_interp instructions on a fragment-stage harness. gtest builds a new fixture for each
// test, so settings do not pass from one test to another, but they do stay in place between the
// cases of a loop inside one test.
class Interpolation : public ::testing::Test {
protected:
    Interpolation() {
        // Centroid-sampled perspective barycentrics in V0 and V1.
        harness.runtime_info.hw.fs.addr_flags.persp_centroid_ena = 1;
    }
    // assert_throws is global and outlives the fixture. Clearing it in the destructor also covers
    // a test that returned early; left set, it would turn the fatal assertions that the death
    // tests wait for into exceptions.
    ~Interpolation() override {
        kel::assert_throws = false;
    }
    // Checked once the test body is done. Translations inside EXPECT_DEATH happen in a child
    // process, so what they do to the harness is not seen here.
    void TearDown() override {
        EXPECT_EQ(harness.Problems(), "");
    }

    // Returns a reference into runtime_info, so a change takes effect at the next Translate. The
    // index is the N of attrN and has to lie within the 32 fragment inputs.
    Shader::HwFragmentRuntimeInfo::PsInput& Input(u32 attr) {
        return harness.runtime_info.hw.fs.inputs[attr];
    }

    TranslateHarness harness{Shader::HwStage::Fragment, Shader::SwStage::Fragment};
};

TEST_F(Interpolation, HardwareInterpolationRecordsTheBarycentricsQualifiers) {
    const GcnInst pair[] = {Inst("v_interp_p1_f32 v2, v0, attr3.y"),
                            Inst("v_interp_p2_f32 v2, v1, attr3.y")};
    const IR::Block& block = harness.Translate(pair);
    // The first half emits nothing; the second reads the interpolated attribute.
    EXPECT_EQ(TranslateHarness::Body(block),
              "    %0 = GetAttribute Param3, 1u, 0u\n"
              "    %1 = BitCastU32F32 %0\n"
              "    SetVectorRegister VGPR2, %1\n");
    // The qualifiers do not show in the IR text. They follow from the barycentric register the
    // pair names: V0 and V1 hold the perspective centroid pair enabled by the fixture, hence
    // Smooth with Centroid. The table is indexed by attribute number.
    EXPECT_EQ(harness.info.fs_interpolation[3].primary, Qualifier::Smooth);
    EXPECT_EQ(harness.info.fs_interpolation[3].auxiliary, Qualifier::Centroid);
}

TEST_F(Interpolation, ManualInterpolationComputesFromTheThreeVertices) {
    // Has to be set before Translate; it is the only difference from the hardware test above,
    // whose instructions are the same.
    harness.profile.needs_manual_interpolation = true;
    // The halves talk to each other through v2, so their order matters. With vertex values 2, 6
    // and 10, I = 0.25 and J = 0.5, the first stores (6 - 2) * 0.25 + 2 = 3, and the second reads
    // that back and stores (10 - 2) * 0.5 + 3 = 7. The second half reads vertex 0 again instead of
    // reusing %0.
    const GcnInst pair[] = {Inst("v_interp_p1_f32 v2, v0, attr3.y"),
                            Inst("v_interp_p2_f32 v2, v1, attr3.y")};
    const IR::Block& block = harness.Translate(pair);
    // p0 + (p1 - p0) * I, then that + (p2 - p0) * J.
    EXPECT_EQ(TranslateHarness::Body(block),
              "    %0 = GetAttribute Param3, 1u, 0u\n"
              "    %1 = GetAttribute Param3, 1u, 1u\n"
              "    %2 = FPSub32 %1, %0\n"
              "    %3 = GetVectorRegister VGPR0\n"
              "    %4 = BitCastF32U32 %3\n"
              "    %5 = FPFma32 %2, %4, %0\n"
              "    %6 = BitCastU32F32 %5\n"
              "    SetVectorRegister VGPR2, %6\n"
              "    %7 = GetAttribute Param3, 1u, 2u\n"
              "    %8 = GetAttribute Param3, 1u, 0u\n"
              "    %9 = FPSub32 %7, %8\n"
              "    %10 = GetVectorRegister VGPR1\n"
              "    %11 = BitCastF32U32 %10\n"
              "    %12 = GetVectorRegister VGPR2\n"
              "    %13 = BitCastF32U32 %12\n"
              "    %14 = FPFma32 %9, %11, %13\n"
              "    %15 = BitCastU32F32 %14\n"
              "    SetVectorRegister VGPR2, %15\n");
    // The shader now reads the value of each vertex by index, so the input must be declared per
    // vertex and no longer Smooth.
    EXPECT_EQ(harness.info.fs_interpolation[3].primary, Qualifier::PerVertex);
}

TEST_F(Interpolation, DefaultInputsReadTheirConstant) {
    // Marks the input as having a constant in place of an interpolated value, so the translation
    // must take it from default_value.
    Input(3).is_default = true;
    Input(3).default_value = 1; // (0, 0, 0, 1)
    struct Case {
        std::string text;
        f32 value;
    };
    // Two components are needed to tell (0, 0, 0, 1) from a constant with the same value
    // everywhere: w must give 1 and y must give 0.
    const Case cases[] = {
        {"v_interp_p2_f32 v2, v1, attr3.w", 1.0f},
        {"v_interp_p2_f32 v2, v1, attr3.y", 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const IR::Block& block = harness.Translate(Inst(c.text));
        const auto writes = TranslateHarness::Find(block, Opcode::SetVectorRegister);
        // Guards the index below: without exactly one register write, writes[0] could be out of
        // range or the wrong store.
        ASSERT_EQ(writes.size(), 1u);
        // Arg(1) of the store is a cast to the register's integer view, and the cast's own
        // argument is the float constant. An interpolated read would have an instruction there and
        // not an immediate.
        EXPECT_EQ(writes[0]->Arg(1).Inst()->Arg(0).F32(), c.value);
    }
}

TEST_F(Interpolation, MovesReadOneVertexOrAVertexDelta) {
    struct Case {
        std::string text;
        // Copied to is_flat of input 0.
        bool flat;
        // Copied to the profile's supports_fragment_shader_barycentric, which allows reads of a
        // chosen vertex.
        bool explicit_vertex;
        Qualifier primary;
        std::string body;
    };
    // Selector p0 reads vertex 0 as it is, while p10 and p20 give vertex 1 or 2 minus vertex 0:
    // with values 2 and 6, p10 yields 4. The first two cases produce the same IR and differ only
    // in the qualifier. The last case sets both flags and shows that per-vertex access wins over
    // flat for a delta.
    const Case cases[] = {
        {"v_interp_mov_f32 v2, p0, attr0.x", true, false, Qualifier::Flat,
         "    %0 = GetAttribute Param0, 0u, 0u\n"
         "    %1 = BitCastU32F32 %0\n"
         "    SetVectorRegister VGPR2, %1\n"},
        {"v_interp_mov_f32 v2, p0, attr0.x", false, true, Qualifier::PerVertex,
         "    %0 = GetAttribute Param0, 0u, 0u\n"
         "    %1 = BitCastU32F32 %0\n"
         "    SetVectorRegister VGPR2, %1\n"},
        {"v_interp_mov_f32 v2, p10, attr0.x", false, true, Qualifier::PerVertex,
         "    %0 = GetAttribute Param0, 0u, 1u\n"
         "    %1 = GetAttribute Param0, 0u, 0u\n"
         "    %2 = FPSub32 %0, %1\n"
         "    %3 = BitCastU32F32 %2\n"
         "    SetVectorRegister VGPR2, %3\n"},
        {"v_interp_mov_f32 v2, p20, attr0.x", true, true, Qualifier::PerVertex,
         "    %0 = GetAttribute Param0, 0u, 2u\n"
         "    %1 = GetAttribute Param0, 0u, 0u\n"
         "    %2 = FPSub32 %0, %1\n"
         "    %3 = BitCastU32F32 %2\n"
         "    SetVectorRegister VGPR2, %3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both settings are written for every case, so none inherits a value from the case before
        // it.
        Input(0).is_flat = c.flat;
        harness.profile.supports_fragment_shader_barycentric = c.explicit_vertex;
        const IR::Block& block = harness.Translate(Inst(c.text));
        EXPECT_EQ(TranslateHarness::Body(block), c.body);
        // Nothing in the loop clears this entry. The first case expects Flat and the second
        // PerVertex, so a qualifier left over from an earlier translation would fail here.
        EXPECT_EQ(harness.info.fs_interpolation[0].primary, c.primary);
    }
}

// Guest fields that index the stage's tables are refused cleanly when past them, as are the
// forms the hardware cannot mean.
TEST_F(Interpolation, RefusesWhatNoTableHolds) {
    // Decoded from a valid instruction first and patched afterwards, so that only the selector is
    // out of range.
    GcnInst bad_selector = Inst("v_interp_mov_f32 v2, p0, attr0.x");
    bad_selector.src[0].code = 3; // the assembler has no name for it
    // Kept out of the table because it needs input 3 marked flat, which is done after the loop.
    GcnInst flat_p2 = Inst("v_interp_p2_f32 v2, v1, attr3.y");
    struct Case {
        std::string what;
        GcnInst inst;
        std::string text;
    };
    // The first two cases sit one past the end of their tables: inputs run from 0 to 31 and input
    // registers from V0 to V15. V15 passes the range check and is refused by the next one, as it
    // holds some other input and not a barycentric. The last case depends on the fixture's
    // defaults, neither flat nor with per-vertex access.
    const Case cases[] = {
        {"attribute 32", Inst("v_interp_p2_f32 v2, v1, attr32.x"),
         "Interpolated attribute 32 is past the 32 fragment inputs"},
        {"barycentric register V16", Inst("v_interp_p2_f32 v2, v16, attr0.x"),
         "Barycentric source V16 is past the 16 fragment input registers"},
        {"register V15 holds no barycentric", Inst("v_interp_p2_f32 v2, v15, attr0.x"),
         "Unhandled barycentric attribute RenderTarget0"},
        {"selector 3", bad_selector, "Invalid V_INTERP_MOV_F32 selector 3"},
        {"delta of a smooth input without per-vertex access",
         Inst("v_interp_mov_f32 v2, p10, attr0.x"), "Assertion Failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The translation runs and dies in a child process, and the text is looked for in that
        // child's error output. The harness in this process is unchanged, so the loop can go on
        // using it.
        EXPECT_DEATH(harness.Translate(c.inst), Literal(c.text));
    }
    // A flat input has one value for the whole primitive, so a p2 step that expects to interpolate
    // it trips an assertion.
    Input(3).is_flat = true;
    EXPECT_DEATH(harness.Translate(flat_p2), Literal("Assertion Failed!"));

    // With throwing assertions the translation stops and the block gets nothing.
    kel::assert_throws = true;
    // Built by hand rather than with harness.Translate, because a call that throws returns no
    // block to look at.
    IR::Block* const block = harness.block_pool.Create(harness.inst_pool);
    Shader::Gcn::Translator translator{harness.info, harness.runtime_info, harness.profile};
    const GcnInst past = Inst("v_interp_p2_f32 v2, v1, attr32.x");
    EXPECT_THROW(translator.Translate(block, 0, IR::Condition::True, std::span{&past, 1}),
                 std::runtime_error);
    // The attribute index is checked before anything is emitted, so a refused instruction leaves
    // no partial IR behind.
    EXPECT_TRUE(block->empty());
}

// Keeps one harness for each stage: colour targets need the fragment stage, positions and
// parameters the vertex stage. Both are checked for problems after a test, including the one it
// did not use.
class Export : public ::testing::Test {
protected:
    ~Export() override {
        kel::assert_throws = false;
    }
    void TearDown() override {
        EXPECT_EQ(fragment.Problems(), "");
        EXPECT_EQ(vertex.Problems(), "");
    }

    Shader::PsColorBuffer& ColorBuffer(u32 index) {
        return fragment.runtime_info.hw.fs.color_buffers[index];
    }
    // Sets both formats, the conversion, the export format and the swizzle together, so a test can
    // call it again without leftovers from its previous setup. The plain 32-bit float format keeps
    // the unorm fixup out of tests that do not ask for it. Tests wanting another format change the
    // field after this call.
    void SetColorBuffer(u32 index, ShaderExportFormat format,
                        AmdGpu::CompMapping swizzle = AmdGpu::CompMapping::Identity()) {
        Shader::PsColorBuffer& cb = ColorBuffer(index);
        cb.data_format = AmdGpu::DataFormat::Format32_32_32_32;
        cb.num_format = AmdGpu::NumberFormat::Float;
        cb.num_conversion = AmdGpu::NumberConversion::None;
        cb.export_format = format;
        cb.swizzle = swizzle;
    }

    TranslateHarness fragment{Shader::HwStage::Fragment, Shader::SwStage::Fragment};
    TranslateHarness vertex{Shader::HwStage::Vertex, Shader::SwStage::Vertex};
};

TEST_F(Export, ColourExportDiscardsOutsideExecThenWritesTheTarget) {
    // ABGR_32 takes all four components as full 32-bit floats, which gives one register read and
    // one write for each.
    SetColorBuffer(0, ShaderExportFormat::ABGR_32);
    // The vm flag makes EXEC the mask of valid pixels. The discard therefore has to come before
    // the first SetAttribute, or a pixel outside EXEC would still reach the target.
    const IR::Block& block = fragment.Translate(Inst("exp mrt0 v0, v1, v2, v3 done vm"));
    EXPECT_EQ(TranslateHarness::Body(block),
              "    %0 = GetExec\n"
              "    %1 = LogicalNot %0\n"
              "    DiscardCond %1\n"
              "    %2 = GetVectorRegister VGPR0\n"
              "    %3 = BitCastF32U32 %2\n"
              "    %4 = GetVectorRegister VGPR1\n"
              "    %5 = BitCastF32U32 %4\n"
              "    %6 = GetVectorRegister VGPR2\n"
              "    %7 = BitCastF32U32 %6\n"
              "    %8 = GetVectorRegister VGPR3\n"
              "    %9 = BitCastF32U32 %8\n"
              "    SetAttribute RenderTarget0, %3, 0u\n"
              "    SetAttribute RenderTarget0, %5, 1u\n"
              "    SetAttribute RenderTarget0, %7, 2u\n"
              "    SetAttribute RenderTarget0, %9, 3u\n");
    // Bit n stands for mrt n, so a lone export to mrt0 leaves just bit 0.
    EXPECT_EQ(fragment.info.mrt_mask, 0b1u);
}

TEST_F(Export, ExportFormatSelectsTheComponentsRead) {
    struct Case {
        ShaderExportFormat format;
        std::vector<u32> comps;
    };
    // AR_32 is the case that is not a simple prefix: it takes components 0 and 3 and skips the two
    // between them.
    const Case cases[] = {
        {ShaderExportFormat::R_32, {0}},
        {ShaderExportFormat::GR_32, {0, 1}},
        {ShaderExportFormat::AR_32, {0, 3}},
        {ShaderExportFormat::ABGR_32, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.format));
        SetColorBuffer(2, c.format);
        const IR::Block& block = fragment.Translate(Inst("exp mrt2 v4, v5, v6, v7"));
        std::vector<u32> comps;
        for (const AttributeWrite& write : AttributeWrites(block)) {
            EXPECT_EQ(write.attribute, IR::Attribute::RenderTarget2);
            // A component keeps its own register even when others are skipped: for AR_32,
            // component 3 must come from V7 and not from V5, the next register in line.
            EXPECT_EQ(SourceVgpr(write.value), IR::VectorReg::V4 + static_cast<s32>(write.comp));
            comps.push_back(write.comp);
        }
        EXPECT_EQ(comps, c.comps);
    }
    // No format, no export; the target still counts as written.
    SetColorBuffer(2, ShaderExportFormat::Zero);
    // The exports in the loop went to the same target, so the mask is cleared to make sure that
    // the bit checked below comes from the next export alone.
    fragment.info.mrt_mask = 0;
    EXPECT_TRUE(fragment.Translate(Inst("exp mrt2 v4, v5, v6, v7")).empty());
    EXPECT_EQ(fragment.info.mrt_mask, 0b100u);
}

TEST_F(Export, DualSourceBlendingFormatsTheSecondSourceByTheFirstBuffer) {
    // Only buffer 0 is given a format, although the export goes to mrt1. A single write shows that
    // R_32 was taken from buffer 0.
    SetColorBuffer(0, ShaderExportFormat::R_32);
    fragment.runtime_info.hw.fs.dual_source_blending = true;
    const IR::Block& block = fragment.Translate(Inst("exp mrt1 v4, v5, v6, v7"));
    const auto writes = AttributeWrites(block);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].attribute, IR::Attribute::RenderTarget1);
    EXPECT_EQ(SourceVgpr(writes[0].value), IR::VectorReg::V4);
    // The mask follows the exported target, bit 1 for mrt1, and not the buffer that supplied the
    // format.
    EXPECT_EQ(fragment.info.mrt_mask, 0b10u);
}

TEST_F(Export, CompressedExportUnpacksHalvesFromTheEnabledRegisters) {
    SetColorBuffer(0, ShaderExportFormat::ABGR_FP16);
    GcnInst inst = Inst("exp mrt0 v0, v0, v1, v1 compr");
    // Each register covers two enable bits in a compressed export. Here one bit of each pair is
    // set, and both registers must still be unpacked in full.
    inst.control.exp.en = 0b0101; // the assembler always enables all four
    const IR::Block& block = fragment.Translate(inst);
    const auto unpacks = TranslateHarness::Find(block, Opcode::UnpackHalf2x16);
    ASSERT_EQ(unpacks.size(), 2u);
    // UnpackHalf2x16 takes the raw register word, so its argument is the register read itself with
    // no float cast between them.
    EXPECT_EQ(unpacks[0]->Arg(0).Inst()->Arg(0).VectorReg(), IR::VectorReg::V0);
    EXPECT_EQ(unpacks[1]->Arg(0).Inst()->Arg(0).VectorReg(), IR::VectorReg::V1);
    const auto writes = AttributeWrites(block);
    ASSERT_EQ(writes.size(), 4u);
    for (u32 comp = 0; comp < 4; ++comp) {
        const IR::Inst* extract = writes[comp].value;
        ASSERT_EQ(extract->GetOpcode(), Opcode::CompositeExtractF32x2);
        // Dividing by 2 picks the register and the remainder picks the half: component 3 is
        // element 1 of the second unpack, the upper half of V1.
        EXPECT_EQ(extract->Arg(0).Inst(), unpacks[comp / 2]);
        EXPECT_EQ(extract->Arg(1).U32(), comp % 2);
    }
}

TEST_F(Export, SwizzleMovesSlotsAndSkipsMissingOnes) {
    // Red reads green and green reads red; blue was not exported by GR_32, so component 2 is
    // not written, nor is alpha, whose One keeps the empty fourth slot.
    SetColorBuffer(0, ShaderExportFormat::GR_32,
                   AmdGpu::CompMapping::Of(CompSwizzle::Green, CompSwizzle::Red, CompSwizzle::Blue,
                                           CompSwizzle::One));
    const IR::Block& block = fragment.Translate(Inst("exp mrt0 v0, v1, v2, v3 done vm"));
    const auto writes = AttributeWrites(block);
    // Component 0 selects green, slot 1, filled from V1. Component 1 selects red, slot 0, filled
    // from V0. Component 2 selects blue, slot 2, which is empty under GR_32.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].comp, 0u);
    EXPECT_EQ(SourceVgpr(writes[0].value), IR::VectorReg::V1);
    EXPECT_EQ(writes[1].comp, 1u);
    EXPECT_EQ(SourceVgpr(writes[1].value), IR::VectorReg::V0);

    // Zero and One keep their own slot, which R_32 leaves empty past the first.
    SetColorBuffer(0, ShaderExportFormat::R_32,
                   AmdGpu::CompMapping::Of(CompSwizzle::Blue, CompSwizzle::Zero, CompSwizzle::Zero,
                                           CompSwizzle::Zero));
    // Component 0 asks for blue in slot 2, and components 1 to 3 keep slots 1 to 3. R_32 fills
    // slot 0 alone, which no component selects, so nothing is written.
    EXPECT_TRUE(
        AttributeWrites(fragment.Translate(Inst("exp mrt0 v0, v1, v2, v3 done vm"))).empty());
}

TEST_F(Export, EightBitNormalizedTargetsGetTheUnormFixup) {
    // Has to come before the two overrides below, since it sets the buffer back to a 32-bit float
    // format.
    SetColorBuffer(0, ShaderExportFormat::R_32);
    ColorBuffer(0).data_format = AmdGpu::DataFormat::Format8_8_8_8;
    ColorBuffer(0).num_format = AmdGpu::NumberFormat::Unorm;
    fragment.profile.needs_unorm_fixup = true;
    const auto writes =
        AttributeWrites(fragment.Translate(Inst("exp mrt0 v0, v1, v2, v3 done vm")));
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(writes[0].value->GetOpcode(), Opcode::FPSub32);
    // Compared as a bit pattern, because the subtracted constant is so small that a tolerant
    // comparison could accept a wrong one.
    EXPECT_EQ(std::bit_cast<u32>(writes[0].value->Arg(1).F32()), 0x37039605u);

    // A float target is left alone.
    ColorBuffer(0).num_format = AmdGpu::NumberFormat::Float;
    // Only the number format has changed since the first export. The 8-bit layout and the profile
    // flag are still set, so the number format alone turns the fixup off.
    const auto plain = AttributeWrites(fragment.Translate(Inst("exp mrt0 v0, v1, v2, v3 done vm")));
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_NE(plain[0].value->GetOpcode(), Opcode::FPSub32);
}

TEST_F(Export, PositionsAndParametersGoToTheirAttributes) {
    // Entry n describes position export n + 1, one output for each component: outputs[0] belongs
    // to pos1 and outputs[1] to pos2. Position 0 needs no entry.
    auto& outputs = vertex.runtime_info.hw.vs.outputs;
    outputs[0] = {Shader::Output::PointSize, Shader::Output::None, Shader::Output::None,
                  Shader::Output::None};
    outputs[1] = {Shader::Output::ClipDist0, static_cast<Shader::Output>(9),
                  static_cast<Shader::Output>(16), Shader::Output::ViewportIndex};
    struct Case {
        std::string text;
        // The number is the component for positions and parameters, but for clip and cull
        // distances it is the index of the distance, whichever component carried it.
        std::vector<std::pair<IR::Attribute, u32>> writes;
    };
    // A component marked off gives no write. In the pos2 case the raw outputs 9 and 16 come out as
    // CullDistance 2 and ClipDistance 1. An export to null still appears as a write to the Null
    // attribute.
    const Case cases[] = {
        {"exp pos0 v0, v1, v2, v3 done",
         {{IR::Attribute::Position0, 0},
          {IR::Attribute::Position0, 1},
          {IR::Attribute::Position0, 2},
          {IR::Attribute::Position0, 3}}},
        // The y component has no output: skipped with a warning.
        {"exp pos1 v4, v5, off, off", {{IR::Attribute::PointSize, 0}}},
        {"exp pos2 v4, v5, v6, v7",
         {{IR::Attribute::ClipDistance, 0},
          {IR::Attribute::CullDistance, 2},
          {IR::Attribute::ClipDistance, 1},
          {IR::Attribute::ViewportIndex, 0}}},
        {"exp param5 v0, v1, v2, off",
         {{IR::Attribute::Param5, 0}, {IR::Attribute::Param5, 1}, {IR::Attribute::Param5, 2}}},
        {"exp param31 v0, off, off, off", {{IR::Attribute::Param31, 0}}},
        {"exp null v0, off, off, off", {{IR::Attribute::Null, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::pair<IR::Attribute, u32>> writes;
        // Started anew for each case so that a warning is tied to the export that caused it. gtest
        // allows one stderr capture at a time, so each start needs its GetCapturedStderr before
        // the next.
        testing::internal::CaptureStderr();
        for (const AttributeWrite& write : AttributeWrites(vertex.Translate(Inst(c.text)))) {
            writes.emplace_back(write.attribute, write.comp);
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(writes, c.writes);
        const bool warned =
            log.find("The y component of Position1 isn't mapped, skipping") != std::string::npos;
        // Works in both directions: the pos1 case must warn, and the others must not.
        EXPECT_EQ(warned, c.text == "exp pos1 v4, v5, off, off") << log;
    }

    // Rect and quad lists drawn through tessellation stages drop the system outputs.
    vertex.runtime_info.sw.vs.tess_emulated_primitive = true;
    testing::internal::CaptureStderr();
    const auto point_size = AttributeWrites(vertex.Translate(Inst("exp pos1 v4, v5, off, off")));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(point_size.empty());
    EXPECT_NE(log.find("PointSize is exported in vertex shader but tessellation-based primitive "
                       "emulation is active. Not implemented yet."),
              std::string::npos)
        << log;
    const auto emulated = AttributeWrites(vertex.Translate(Inst("exp pos2 v4, v5, v6, v7")));
    // The same export gave four writes above, so exactly one is dropped. Only the count is checked
    // here, not which output went.
    EXPECT_EQ(emulated.size(), 3u);
}

TEST_F(Export, RefusesFormsWithoutATranslation) {
    // Replaces the output for the x component of pos1; the number 2 in the expected message is
    // this output's value.
    vertex.runtime_info.hw.vs.outputs[0][0] = Shader::Output::EdgeFlag;
    const GcnInst edge = Inst("exp pos1 v4, v5, off, off");
    EXPECT_DEATH(vertex.Translate(edge), Literal("Unhandled output 2 on attribute Position1"));

    // Instructions are fetched outside EXPECT_DEATH, so that the only thing that can end the child
    // process is the translation.
    const GcnInst compressed_param = Inst("exp param0 v0, v0, v1, v1 compr");
    EXPECT_DEATH(vertex.Translate(compressed_param),
                 Literal("Compressed exports only supported for render targets"));

    // This check and the next are a pair: a full 32-bit format refuses a compressed export, and a
    // half-float format refuses an uncompressed one. Format and compr flag must agree.
    SetColorBuffer(0, ShaderExportFormat::ABGR_32);
    const GcnInst compressed = Inst("exp mrt0 v0, v0, v1, v1 compr");
    EXPECT_DEATH(fragment.Translate(compressed),
                 Literal("Unimplemented compressed export format 9"));
    SetColorBuffer(0, ShaderExportFormat::ABGR_FP16);
    const GcnInst uncompressed = Inst("exp mrt0 v0, v1, v2, v3 done vm");
    EXPECT_DEATH(fragment.Translate(uncompressed),
                 Literal("Unimplemented uncompressed export format 4"));

    // A swizzle select that names no component is refused rather than read past the slots.
    SetColorBuffer(0, ShaderExportFormat::ABGR_32);
    // The array index is the target component and the value is the select. The format now suits
    // the uncompressed export, so the swizzle is the only reason left to refuse it.
    ColorBuffer(0).swizzle.array[2] = static_cast<CompSwizzle>(9);
    EXPECT_DEATH(fragment.Translate(uncompressed),
                 Literal("Colour buffer 0 swizzles component 2 from select 9"));
}

} // namespace
