// The context's module helpers: the workgroup index of the prologue and the vertex-position
// conversions of the epilogue.
#include <bit>

#include <gtest/gtest.h>

#include "context_module.h"
#include "module_view.h"
#include "probe_device.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "spirv_program.h"
#include "spirv_words.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

// Each workgroup of a (4, 5, 6) grid stores its linear index at the slot that its own id names,
// x + 4 y + 20 z, so every slot must end up holding its own number.
TEST(ModuleFunctions, WorkgroupIndexIsLinearInXThenYThenZ) {
    // Serves both as the dispatch size and as the strides of the slot formula, so the two cannot
    // drift apart.
    constexpr std::array<u32, 3> GRID{4, 5, 6};
    TestProgram test;
    Info& info = *test.info;
    info.buffers.count = 1;
    info.buffers[0] = BufferResource{};
    info.buffers[0].used_types = IR::Type::U32;
    info.buffers[0].is_written = true;
    // The context is constructed from this info, so the buffer and the attribute have to be
    // recorded before that happens.
    info.loads.Set(IR::Attribute::WorkgroupIndex, 0);
    ProbeDevice& device = ProbeDevice::Get();
    EmitContext ctx{device.DeviceProfile(), test.runtime_info, info, test.bindings};
    const Id main{BeginMain(ctx)};
    // Has to run inside main and ahead of the store below, which uses the id it leaves in the
    // context.
    ctx.DefineWorkgroupIndex();
    const Id id{ctx.OpLoad(ctx.U32[3], ctx.workgroup_id)};
    const auto component = [&](u32 c) { return ctx.OpCompositeExtract(ctx.U32[1], id, c); };
    // The slot is worked out here from the three components of the workgroup id, apart from the
    // index under test. An error in the helper thus shows up as a wrong number in a slot.
    const Id slot{ctx.OpIAdd(
        ctx.U32[1], component(0),
        ctx.OpIAdd(ctx.U32[1], ctx.OpIMul(ctx.U32[1], component(1), ctx.ConstU32(GRID[0])),
                   ctx.OpIMul(ctx.U32[1], component(2), ctx.ConstU32(GRID[0] * GRID[1]))))};
    const auto& out = ctx.buffers[0].Alias(EmitContext::PointerType::U32);
    // The zero selects the first member of the buffer block, which is the array, and slot then
    // selects the element.
    ctx.OpStore(ctx.OpAccessChain(out.pointer_type, out.id, ctx.u32_zero_value, slot),
                ctx.workgroup_index_id);
    const std::vector<u32> words = FinishMain(ctx, main, spv::ExecutionModel::GLCompute);
    ASSERT_EQ(SiritTest::ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
    EXPECT_NE(ModuleView{words}.Named("workgroup_index"), 0U);

    // There are 120 slots, prefilled with all ones. That value is outside 0 to 119, so a slot that
    // no workgroup wrote cannot pass for a correct one.
    constexpr u32 COUNT = GRID[0] * GRID[1] * GRID[2];
    // Empties the message list first, so that what is reported below comes from this dispatch.
    device.TakeMessages();
    const auto buffers = device.RunCompute(words, {std::vector<u32>(COUNT, ~0U)}, GRID);
    for (const std::string& message : device.TakeMessages()) {
        ADD_FAILURE() << "validation layer: " << message;
    }
    for (u32 i = 0; i < COUNT; ++i) {
        EXPECT_EQ(buffers[0][i], i) << "workgroup slot " << i;
    }
    // A worked point of the formula: workgroup (1, 2, 3) gives 1 + 8 + 60 = 69.
    EXPECT_EQ(buffers[0][1 + 2 * 4 + 3 * 20], 69U);
}

// Emits a vertex main that contains only the requested conversions. Depth comes before clip space,
// and the caller that looks up instructions by position relies on that order.
std::vector<u32> EmitEpilogueConversions(const Profile& profile, bool depth, bool clip,
                                         bool writes_viewport = false) {
    TestProgram test{HwStage::Vertex, SwStage::Vertex};
    if (writes_viewport) {
        test.info->stores.Set(IR::Attribute::ViewportIndex, 0);
    }
    EmitContext ctx{profile, test.runtime_info, *test.info, test.bindings};
    ctx.AddCapability(spv::Capability::DrawParameters);
    const Id main{BeginMain(ctx)};
    if (depth) {
        ConvertDepthMode(ctx);
    }
    if (clip) {
        ConvertPositionToClipSpace(ctx);
    }
    return FinishMain(ctx, main, spv::ExecutionModel::Vertex);
}

TEST(ModuleFunctions, ClipSpaceConversionDividesByHalfTheViewportLimit) {
    struct Case {
        u32 max_width;
        f32 half_width;
    };
    // Limits above what the guest can address keep the guest's 16384-wide range.
    const Case cases[]{{32768, 8192.0f}, {16384, 8192.0f}, {8192, 4096.0f}};
    for (const Case& c : cases) {
        Profile profile{};
        profile.max_viewport_width = c.max_width;
        profile.max_viewport_height = 4096;
        const std::vector<u32> words = EmitEpilogueConversions(profile, true, true);
        ASSERT_EQ(SiritTest::ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
        const ModuleView view{words};
        const auto divisions = view.Of(spv::Op::OpFDiv);
        // One division each for x and y, in that order.
        ASSERT_EQ(divisions.size(), 2U);
        const auto divisor = [&](size_t i) {
            // The operands are result type, result id, dividend and divisor, hence index 3.
            // ConstantValue returns the raw word, which is turned back into a float.
            return std::bit_cast<f32>(view.ConstantValue(divisions[i].operands[3]));
        };
        EXPECT_EQ(divisor(0), c.half_width) << "width " << c.max_width;
        EXPECT_EQ(divisor(1), 2048.0f);
        // The depth conversion halves z + w.
        const auto products = view.Of(spv::Op::OpFMul);
        ASSERT_FALSE(products.empty());
        // The first multiplication in the module belongs to the depth step because that step is
        // emitted first.
        EXPECT_EQ(std::bit_cast<f32>(view.ConstantValue(products[0].operands[3])), 0.5f);
    }
}

TEST(ModuleFunctionsDeathTest, ClipSpaceConversionRefusesMultipleViewports) {
    Profile profile{};
    profile.max_viewport_width = 16384;
    profile.max_viewport_height = 16384;
    // Depth conversion is off, so the clip-space step is the one reached with a viewport store
    // recorded. The expected text must match its message.
    EXPECT_DEATH((void)EmitEpilogueConversions(profile, false, true, true),
                 "Multi-viewport with shader clip space conversion not yet implemented.");
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
