// Attribute, patch, barrier and special emitters in the stages they belong to: every module
// validates, and the instructions that carry the rule are where they should be.
#include <gtest/gtest.h>

#include "module_view.h"
#include "probe_device.h"
#include "probe_table.h"
#include "spirv_program.h"
#include "spirv_words.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Attribute;
using IR::Opcode;

// Builds small shader programs in IR by hand, compiles them to SPIR-V and checks which
// instructions come out, so nearly all the rules here are proved from the module text and not from
// a run. A test picks the stage, fills runtime_info and the load and store masks in info, appends
// its ops to one block and hands the program to Finish, which adds the closing Return, emits and
// validates. All of that setup therefore has to come before Finish. A validation failure is
// non-fatal, so the caller still counts instructions through ModuleView and reports both problems.
// The Memtime test goes through the op probe instead.
std::vector<u32> Finish(TestProgram& test, const Profile& profile = Profile{}) {
    test.Return();
    const std::vector<u32> words = test.Emit(profile);
    EXPECT_EQ(SiritTest::ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
    return words;
}

// Blend self-scaling squares the colour, not the alpha.
TEST(AttributeEmitters, RenderTargetSelfScaleSquaresColourOnly) {
    // The same four component writes are emitted with scaling off and on, so the difference in
    // multiplies can only come from blend_self_scale.
    for (const bool self_scale : {false, true}) {
        TestProgram test{HwStage::Fragment, SwStage::Fragment};
        test.runtime_info.hw.fs.color_buffers[0].blend_self_scale = self_scale;
        IR::Block& block = *test.AddBlock();
        for (u32 c = 0; c < 4; ++c) {
            // The mask is set by hand beside each op, since the block is built directly and the
            // emitter is told through info which components are written.
            test.info->stores.Set(Attribute::RenderTarget0, c);
            Op(block, Opcode::SetAttribute,
               {IR::Value{Attribute::RenderTarget0}, Imm(0.5f), Imm(c)});
        }
        const std::vector<u32> words = Finish(test);
        const ModuleView view{words};
        // Components 0, 1 and 2 give one multiply each and component 3 gives none, hence 3 and not
        // 4. The store count stays at 4 in both runs, because scaling changes the value written
        // and not the number of writes.
        EXPECT_EQ(view.Count(spv::Op::OpFMul), self_scale ? 3U : 0U);
        EXPECT_EQ(view.Count(spv::Op::OpStore), 4U);
    }
}

// An integer render target receives the float's bits.
TEST(AttributeEmitters, IntegerOutputsTakeTheBitPattern) {
    TestProgram test{HwStage::Fragment, SwStage::Fragment};
    // The IR value is always an f32, so an unsigned target forces a change of type before the
    // store.
    test.runtime_info.hw.fs.color_buffers[0].num_format = AmdGpu::NumberFormat::Uint;
    test.info->stores.Set(Attribute::RenderTarget0, 0);
    IR::Block& block = *test.AddBlock();
    Op(block, Opcode::SetAttribute, {IR::Value{Attribute::RenderTarget0}, Imm(1.0f), Imm(0U)});
    const std::vector<u32> words = Finish(test);
    const ModuleView view{words};
    // A numeric conversion would use another opcode and leave this at 0. Exactly one is expected
    // because a single component is written.
    EXPECT_EQ(view.Count(spv::Op::OpBitcast), 1U);
}

// Writes the stencil reference on a device with the export and on one without. Without it the
// write has to vanish completely, and the module must still validate although the IR asks for the
// store.
TEST(AttributeEmitters, StencilExportFollowsTheDevice) {
    for (const bool export_supported : {false, true}) {
        TestProgram test{HwStage::Fragment, SwStage::Fragment};
        test.info->stores.Set(Attribute::StencilRef, 0);
        IR::Block& block = *test.AddBlock();
        Op(block, Opcode::SetAttribute, {IR::Value{Attribute::StencilRef}, Imm(1.0f), Imm(0U)});
        Profile profile{};
        profile.supports_shader_stencil_export = export_supported;
        const std::vector<u32> words = Finish(test, profile);
        const ModuleView view{words};
        EXPECT_EQ(view.Count(spv::Op::OpStore), export_supported ? 1U : 0U);
    }
}

// A local shader writes its parameters into the control point the hull stage reads, as wide as
// the stride: slots past it belong to the next control point and are dropped, so the module
// stays valid; with a stride of 0 there is no control point at all.
TEST(AttributeEmitters, LocalStageWritesOnlyTheSlotsOfItsStride) {
    struct Case {
        u32 ls_stride;
        u32 stores;
    };
    // A parameter slot is 16 bytes, and a partly covered slot still counts: stride 32 holds two
    // slots, 20 rounds up to two, 16 holds one and 0 none. With stride 20 the write to component 2
    // of Param1 lies at byte 16 + 2 * 4 = 24, past the stride itself, yet is kept because its slot
    // has begun.
    for (const Case c : {Case{32, 2}, Case{20, 2}, Case{16, 1}, Case{0, 0}}) {
        SCOPED_TRACE(c.ls_stride);
        TestProgram test{HwStage::Local, SwStage::Vertex};
        test.runtime_info.hw.ls.ls_stride = c.ls_stride;
        IR::Block& block = *test.AddBlock();
        for (const Attribute param : {Attribute::Param0, Attribute::Param1}) {
            test.info->stores.Set(param, 2);
            Op(block, Opcode::SetAttribute, {IR::Value{param}, Imm(1.0f), Imm(2U)});
        }
        const std::vector<u32> words = Finish(test);
        const ModuleView view{words};
        EXPECT_EQ(view.Count(spv::Op::OpStore), c.stores) << SiritTest::Disassemble(words);
        // With a stride of 0 the output variable itself must be absent, not just left unwritten.
        EXPECT_EQ(view.Named("out_attrs") != 0, c.ls_stride > 0);
    }
}

// Fragment inputs and built-ins: the KHR barycentrics hold three weights whose last two are the
// guest's two, so component 0 reads element 1.
TEST(AttributeEmitters, FragmentInputsAndBarycentrics) {
    TestProgram test{HwStage::Fragment, SwStage::Fragment};
    test.info->loads.Set(Attribute::FragCoord, 3);
    test.info->loads.Set(Attribute::IsFrontFace, 0);
    test.info->loads.Set(Attribute::BaryCoordSmooth, 0);
    test.info->stores.Set(Attribute::Depth, 0);
    IR::Block& block = *test.AddBlock();
    // The order of these reads matters to the check at the end, which looks at the last composite
    // extract in the module. The barycentric read has to stay the last one that takes a component
    // out of a vector.
    const IR::Value w =
        Op(block, Opcode::GetAttribute, {IR::Value{Attribute::FragCoord}, Imm(3U), Imm(0U)});
    const IR::Value bary =
        Op(block, Opcode::GetAttribute, {IR::Value{Attribute::BaryCoordSmooth}, Imm(0U), Imm(0U)});
    const IR::Value front =
        Op(block, Opcode::GetAttributeU1, {IR::Value{Attribute::IsFrontFace}, Imm(0U)});
    // The sum and the select below join all three reads into the one depth value, so each of them
    // has a use in the finished shader.
    const IR::Value sum = Op(block, Opcode::FPAdd32, {w, bary});
    Op(block, Opcode::SetAttribute,
       {IR::Value{Attribute::Depth}, Op(block, Opcode::SelectF32, {front, sum, Imm(0.0f)}),
        Imm(0U)});
    Profile profile{};
    profile.supports_fragment_shader_barycentric = true;
    const std::vector<u32> words = Finish(test, profile);
    const ModuleView view{words};
    const auto extracts = view.Of(spv::Op::OpCompositeExtract);
    ASSERT_FALSE(extracts.empty());
    // The last operand of OpCompositeExtract is a literal index, not an id, so it is compared
    // directly and needs no ConstantValue lookup.
    EXPECT_EQ(extracts.back().operands.back(), 1U);
}

// Conditional discard opens a block of its own and continues in a new one.
TEST(SpecialEmitters, DiscardsDemoteAndConditionalOnesBranchAround) {
    TestProgram test{HwStage::Fragment, SwStage::Fragment};
    test.info->has_discard = true;
    test.info->loads.Set(Attribute::IsFrontFace, 0);
    IR::Block& block = *test.AddBlock();
    Op(block, Opcode::DiscardCond,
       {Op(block, Opcode::GetAttributeU1, {IR::Value{Attribute::IsFrontFace}, Imm(0U)})});
    // This one is unconditional and lands in the block where the conditional discard continues. A
    // demote does not end its block, so the Return added by Finish can still follow it there.
    Op(block, Opcode::Discard, {});
    const std::vector<u32> words = Finish(test);
    const ModuleView view{words};
    EXPECT_EQ(view.Count(spv::Op::OpDemoteToHelperInvocation), 2U);
    EXPECT_EQ(view.Count(spv::Op::OpSelectionMerge), 1U);
    // The three labels are the entry block, the block that holds the conditional demote and the
    // block after the merge.
    EXPECT_EQ(view.Count(spv::Op::OpLabel), 3U);
}

// Hull-stage patches: interior V is element 1 of the inner levels, a pass-through hull's packed
// invocation info is the constant 0, and its barrier synchronises execution only.
TEST(AttributeEmitters, HullPatchesAndBarrier) {
    // The thread count tells the two cases apart: 1 is the pass-through hull, 3 matches the three
    // input control points.
    for (const bool passthrough : {true, false}) {
        TestProgram test{HwStage::Hull, SwStage::TessellationControl};
        auto& tcs = test.runtime_info.sw.tcs;
        tcs.num_input_control_points = 3;
        tcs.num_threads = passthrough ? 1U : 3U;
        tcs.hs_output_cp_stride = 16;
        tcs.ls_stride = 16;
        tcs.hs_output_base = 0;
        test.info->stores_tess_level_inner = true;
        test.info->stores_tess_level_outer = true;
        test.info->loads.Set(Attribute::PackedHullInvocationInfo, 0);
        test.info->loads.Set(Attribute::InvocationId, 0);
        IR::Block& block = *test.AddBlock();
        // The value is converted and written to a patch below, so the packed info has a real
        // consumer in both cases.
        const IR::Value info = Op(block, Opcode::GetAttributeU32,
                                  {IR::Value{Attribute::PackedHullInvocationInfo}, Imm(0U)});
        Op(block, Opcode::SetPatch,
           {IR::Value{IR::Patch::TessellationLodInteriorV},
            Op(block, Opcode::ConvertF32U32, {info})});
        Op(block, Opcode::SetPatch, {IR::Value{IR::Patch::TessellationLodTop}, Imm(1.0f)});
        Op(block, Opcode::Barrier, {});
        const std::vector<u32> words = Finish(test);
        const ModuleView view{words};
        // With three threads the packed value is computed with one left shift. With one thread it
        // is a constant, so no shift may remain.
        EXPECT_EQ(view.Count(spv::Op::OpShiftLeftLogical), passthrough ? 0U : 1U);
        const auto chains = view.Of(spv::Op::OpAccessChain);
        ASSERT_GE(chains.size(), 2U);
        // The chains come out in the order of the two SetPatch ops. The last operand of each is
        // the id of its final index, which ConstantValue turns into a number.
        EXPECT_EQ(view.ConstantValue(chains[0].operands.back()), 1U) << "interior V";
        EXPECT_EQ(view.ConstantValue(chains[1].operands.back()), 1U) << "top";
        const auto barrier = view.Of(spv::Op::OpControlBarrier);
        ASSERT_EQ(barrier.size(), 1U);
        // The operands of OpControlBarrier are execution scope, memory scope and semantics, all
        // given as ids. Invocation scope together with semantics of 0 orders no memory.
        EXPECT_EQ(view.ConstantValue(barrier[0].operands[1]),
                  static_cast<u32>(spv::Scope::Invocation));
        EXPECT_EQ(view.ConstantValue(barrier[0].operands[2]), 0U);
    }
}

// Emits the three compute barriers in one block. Only the first becomes a control barrier; the
// other two become memory barriers, found in emission order, so index 0 is the workgroup one and
// index 1 the device one.
TEST(SpecialEmitters, ComputeBarriersValidateWithTheirScopes) {
    TestProgram test;
    IR::Block& block = *test.AddBlock();
    Op(block, Opcode::Barrier, {});
    Op(block, Opcode::WorkgroupMemoryBarrier, {});
    Op(block, Opcode::DeviceMemoryBarrier, {});
    const std::vector<u32> words = Finish(test);
    const ModuleView view{words};
    const auto control = view.Of(spv::Op::OpControlBarrier);
    ASSERT_EQ(control.size(), 1U);
    EXPECT_EQ(view.ConstantValue(control[0].operands[1]), static_cast<u32>(spv::Scope::Workgroup));
    EXPECT_EQ(view.ConstantValue(control[0].operands[2]), 0x108U);
    const auto memory = view.Of(spv::Op::OpMemoryBarrier);
    ASSERT_EQ(memory.size(), 2U);
    // OpMemoryBarrier has no execution scope, so its memory scope is operand 0 and its semantics
    // operand 1, each one place earlier than in OpControlBarrier.
    EXPECT_EQ(view.ConstantValue(memory[0].operands[0]), static_cast<u32>(spv::Scope::Workgroup));
    EXPECT_EQ(view.ConstantValue(memory[1].operands[0]), static_cast<u32>(spv::Scope::Device));
    EXPECT_EQ(view.ConstantValue(memory[1].operands[1]), 0xD48U);
}

// Without the subgroup clock the time is the constant 1; with it the clock advances.
TEST(SpecialEmitters, MemtimeReadsTheClockWhereTheDeviceHasOne) {
    // The clock is switched off in a copy of the device's own profile, so this half runs on every
    // device, including those that do have the clock.
    Profile no_clock = ProbeDevice::Get().DeviceProfile();
    no_clock.supports_shader_subgroup_clock = false;
    ExpectTable(
        "Memtime without clock", OpProbeSpec::ForOpcode(Opcode::Memtime), {{}, {}},
        [](const Args&) { return Q(1); }, {}, no_clock);
    if (ProbeDevice::Get().DeviceProfile().supports_shader_subgroup_clock) {
        OpProbeSpec spec = OpProbeSpec::ForOpcode(Opcode::Memtime);
        // The shader has to be marked as using the clock by hand, since the probe's program is
        // built around the bare opcode.
        spec.setup = [](Info& info, RuntimeInfo&) { info.uses_shader_clock = true; };
        OpProbe probe{spec};
        const OpProbeRun run = probe.Run(std::vector<Args>{{}});
        ExpectClean(run);
        // The clock's value cannot be predicted, so the check asks only for a non-zero result.
        EXPECT_NE(AsU64(run.results.at(0)), 0U);
    }
}

TEST(SpecialEmitters, DebugPrintPassesItsFlaggedArgumentCount) {
    TestProgram test;
    IR::Block& block = *test.AddBlock();
    // The instruction is inserted directly, at the block's end, because its flags have to be set
    // on the instruction afterwards.
    IR::Inst* const print =
        &*block.PrependNewInst(block.end(), Opcode::DebugPrint,
                               {IR::Value{"value %u %u"}, Imm(7U), Imm(8U), Imm(9U), Imm(10U)});
    // The flags hold the number of arguments that count. Of the four immediates only 7 and 8 are
    // passed on, which gives 5 + 2 = 7 operands below; passing all four would give 9.
    print->SetFlags<u32>(2);
    const std::vector<u32> words = Finish(test);
    const ModuleView view{words};
    const auto ext = view.Of(spv::Op::OpExtInst);
    ASSERT_EQ(ext.size(), 1U);
    // Result type, result, set, instruction, format, then the two values.
    EXPECT_EQ(ext[0].operands.size(), 7U);
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
