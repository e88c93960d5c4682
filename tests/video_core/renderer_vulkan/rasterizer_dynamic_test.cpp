// The full draw path computes the dynamic state again only when its inputs changed: a change of
// any of them between two otherwise identical draws in one command buffer must still set the
// state it affects, right before the draw that needs it.
#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "call_log.h"
#include "common/perf_tuning.h"
#include "rasterizer_draw_fixture.h"

namespace Vulkan::Test {
namespace {

class RasterizerDynamicStateTest : public RasterizerDrawTest {
protected:
    void SetUp() override {
        // Every draw takes the full path, recorded as the library records: on the recorder
        // thread, with redundant binds dropped. Recording directly would forget the binds for
        // every draw, and with them what the dynamic state was last set from.
        auto& tuning = Common::Perf::GetTuning();
        saved_fast_draw = tuning.fast_draw.exchange(false);
        saved_threaded = tuning.threaded_recording.exchange(true);
        saved_skip = tuning.skip_redundant_binds.exchange(true);
        RasterizerDrawTest::SetUp();
    }
    void TearDown() override {
        RasterizerDrawTest::TearDown();
        auto& tuning = Common::Perf::GetTuning();
        tuning.fast_draw = saved_fast_draw;
        tuning.threaded_recording = saved_threaded;
        tuning.skip_redundant_binds = saved_skip;
    }

    bool saved_fast_draw{};
    bool saved_threaded{};
    bool saved_skip{};
};

struct Case {
    const char* name;
    std::function<void(AmdGpu::Regs&)> base;
    // Applied between the second and the third draw, through register packets.
    std::function<void(AmdGpu::Regs&)> change;
    // The command that must carry the change.
    const char* command;
    bool indexed = false;
    // The index type is changed by its own packet instead (16 to 32 bits).
    bool index_type_packet = false;
    // The third draw alone is indexed.
    bool third_indexed = false;
    bool needs_list_restart = false;
    bool needs_depth_bounds = false;
};

TEST_F(RasterizerDynamicStateTest, AChangeBetweenEqualDrawsReachesTheCommandBuffer) {
    const auto restart_0xffff = [](AmdGpu::Regs& r) {
        r.enable_primitive_restart = 1;
        r.primitive_restart_index = 0xFFFF;
    };
    const std::vector<Case> cases{
        {"viewport", {}, [](AmdGpu::Regs& r) { r.viewports[0].xscale = 16.0f; },
         "vkCmdSetViewportWithCount"},
        {"scissor", {}, [](AmdGpu::Regs& r) { SetScissor(r.generic_scissor, 8, 8, 40, 40); },
         "vkCmdSetScissorWithCount"},
        {"depth bias on", {},
         [](AmdGpu::Regs& r) { r.polygon_control.enable_polygon_offset_front = 1; },
         "vkCmdSetDepthBiasEnable"},
        {"depth bias value",
         [](AmdGpu::Regs& r) { r.polygon_control.enable_polygon_offset_front = 1; },
         [](AmdGpu::Regs& r) { r.poly_offset.front_offset = 4.0f; }, "vkCmdSetDepthBias"},
        {"depth bounds test", {}, [](AmdGpu::Regs& r) { r.depth_control.depth_bounds_enable = 1; },
         "vkCmdSetDepthBoundsTestEnable", false, false, false, false, true},
        {"rasterizer discard", {},
         [](AmdGpu::Regs& r) { r.clipper_control.dx_rasterization_kill = 1; },
         "vkCmdSetRasterizerDiscardEnable"},
        {"cull mode", {}, [](AmdGpu::Regs& r) { r.polygon_control.cull_back = 1; },
         "vkCmdSetCullMode"},
        {"front face", {},
         [](AmdGpu::Regs& r) { r.polygon_control.front_face = AmdGpu::FrontFace::Clockwise; },
         "vkCmdSetFrontFace"},
        {"line width", {}, [](AmdGpu::Regs& r) { r.line_control.width_fixed_point = 16; },
         "vkCmdSetLineWidth"},
        {"blend constants", {}, [](AmdGpu::Regs& r) { r.blend_constants.red = 0.5f; },
         "vkCmdSetBlendConstants"},
        // A config register rather than a context register: lines are never culled.
        {"primitive type", [](AmdGpu::Regs& r) { r.polygon_control.cull_back = 1; },
         [](AmdGpu::Regs& r) { r.primitive_type = PrimitiveType::LineList; }, "vkCmdSetCullMode"},
        // 0xFFFF restarts 16-bit indices only; the index type has a packet of its own.
        {"index type", restart_0xffff, {}, "vkCmdSetPrimitiveRestartEnable", true, true, false,
         true},
        // 32-bit indices: 0xFFFF restarts nothing, but a draw without indices restarts.
        {"indexed draw",
         [&](AmdGpu::Regs& r) {
             restart_0xffff(r);
             r.index_buffer_type.index_type = AmdGpu::IndexType::Index32;
         },
         {}, "vkCmdSetPrimitiveRestartEnable", false, false, true, true},
    };

    u8* const indices = GuestHeap::Get().Block(64);
    for (u32 i = 0; i < 3; ++i) {
        reinterpret_cast<u32*>(indices)[i] = i;
    }
    const AmdGpu::Regs base = *regs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.needs_list_restart && !instance().IsListRestartSupported()) ||
            (c.needs_depth_bounds && !instance().IsDepthBoundsSupported())) {
            continue;
        }
        *regs = base;
        targets[0] = AddTarget(0);
        regs->index_buffer_type.index_type = c.indexed && !c.index_type_packet
                                                 ? AmdGpu::IndexType::Index32
                                                 : regs->index_buffer_type.index_type;
        const u64 index_base = reinterpret_cast<u64>(indices);
        regs->index_base_address.base_addr_lo = static_cast<u32>(index_base);
        regs->index_base_address.base_addr_hi = static_cast<u32>(index_base >> 32);
        if (c.base) {
            c.base(*regs);
        }
        const auto draw = [](Pm4Builder& b, bool indexed) {
            if (indexed) {
                b.DrawIndexOffset2(3, 0, 3);
            } else {
                b.DrawIndexAuto(3);
            }
        };
        Pm4Builder b;
        EmitState(b);
        draw(b, c.indexed);
        draw(b, c.indexed);
        const AmdGpu::Regs before = *regs;
        if (c.change) {
            c.change(*regs);
        }
        for (u32 reg = ContextBase; reg < ContextBase + 0x400; ++reg) {
            if (regs->reg_array[reg] != before.reg_array[reg]) {
                b.SetContextReg(reg - ContextBase, {regs->reg_array[reg]});
            }
        }
        const u32 type_reg = RegIndex(*regs, regs->primitive_type);
        if (regs->reg_array[type_reg] != before.reg_array[type_reg]) {
            b.SetUconfigReg(type_reg - UconfigBase, {regs->reg_array[type_reg]});
        }
        if (c.index_type_packet) {
            b.Packet(AmdGpu::PM4ItOpcode::IndexType,
                     {static_cast<u32>(AmdGpu::IndexType::Index32)});
        }
        draw(b, c.indexed || c.third_indexed);
        // Open work is submitted on every 8th draw call at most: empty draws make the case 8
        // calls, so that all three draws land in one command buffer.
        for (u32 i = 0; i < 5; ++i) {
            b.DrawIndexAuto(0);
        }

        CallLog log;
        KEL_HOOK(log, vkCmdDraw, true);
        KEL_HOOK(log, vkCmdDrawIndexed, true);
        KEL_HOOK(log, vkCmdSetViewportWithCount, true);
        KEL_HOOK(log, vkCmdSetScissorWithCount, true);
        KEL_HOOK(log, vkCmdSetDepthBiasEnable, true);
        KEL_HOOK(log, vkCmdSetDepthBias, true);
        KEL_HOOK(log, vkCmdSetDepthBoundsTestEnable, true);
        KEL_HOOK(log, vkCmdSetRasterizerDiscardEnable, true);
        KEL_HOOK(log, vkCmdSetCullMode, true);
        KEL_HOOK(log, vkCmdSetFrontFace, true);
        KEL_HOOK(log, vkCmdSetLineWidth, true);
        KEL_HOOK(log, vkCmdSetBlendConstants, true);
        KEL_HOOK(log, vkCmdSetPrimitiveRestartEnable, true);
        Submit(b);
        ASSERT_TRUE(EndFrameAndWait());
        // The recorder thread has replayed the commands once the submission is done.
        scheduler->Finish();

        // The commands of the three draws, split at the draws.
        std::array<u32, 3> count{};
        u32 draws = 0;
        for (const Call& call : log.Take()) {
            if (call.name == "vkCmdDraw" || call.name == "vkCmdDrawIndexed") {
                ++draws;
            } else if (call.name == c.command && draws < count.size()) {
                ++count[draws];
            }
        }
        ASSERT_EQ(draws, 3u);
        EXPECT_EQ(count[1], 0u) << "set again without a change";
        EXPECT_EQ(count[2], 1u) << "the change did not reach the third draw";
        *regs = base;
    }
}

// The colour write masks follow from the pipeline, which a shader register write alone can change:
// a pixel shader writing fewer targets leaves the others' masks empty. A draw that switches to it
// with no context register changed must still set the masks, and a draw that switches back must
// set them again.
TEST_F(RasterizerDynamicStateTest, AProgramSwitchAloneSetsTheWriteMasksOfTheNewPipeline) {
    if (!instance().IsDynamicColorWriteMaskSupported()) {
        GTEST_SKIP() << "the device takes no dynamic colour write masks";
    }
    targets[1] = AddTarget(1);
    // Writes target 0 only, and reads no memory: binding it records nothing outside the
    // command stream.
    const u8* const ps_colour = LoadShader("ps_colour", 0x9503);

    Pm4Builder b;
    EmitState(b);
    b.DrawIndexAuto(3);
    b.DrawIndexAuto(3);
    EmitPixelProgram(b, ps_colour);
    b.DrawIndexAuto(3);
    b.DrawIndexAuto(3);
    EmitPixelProgram(b, ps_uv);
    b.DrawIndexAuto(3);
    // Open work is submitted on every 8th draw call at most: all five draws land in one
    // command buffer.
    for (u32 i = 0; i < 2; ++i) {
        b.DrawIndexAuto(0);
    }
    CallLog log;
    KEL_HOOK(log, vkCmdDraw, true);
    KEL_HOOK(log, vkCmdSetColorWriteMaskEXT, true);
    RunAndWriteBack(b);
    scheduler->Finish();

    std::array<u32, 5> count{};
    u32 draws = 0;
    for (const Call& call : log.Take()) {
        if (call.name == "vkCmdDraw") {
            ++draws;
        } else if (call.name == "vkCmdSetColorWriteMaskEXT" && draws < count.size()) {
            ++count[draws];
        }
    }
    ASSERT_EQ(draws, 5u);
    EXPECT_EQ(count[1], 0u) << "set again without a change";
    EXPECT_EQ(count[2], 1u) << "the switch to one target kept the masks of two";
    EXPECT_EQ(count[3], 0u) << "set again without a change";
    EXPECT_EQ(count[4], 1u) << "the switch back kept the masks of one target";
    // The last draw wrote both targets as the first did.
    ExpectPixels(targets[0], [](u32, u32) { return true; }, Uv);
    ExpectPixels(targets[1], [](u32, u32) { return true; }, [](float u, float v) {
        return std::array<float, 4>{v, u, 0.75f, 1.0f};
    });
}

// A new command buffer starts with no dynamic state: the first draw recorded into it sets the
// state again, though no register changed and the last draw before it had nothing to commit.
TEST_F(RasterizerDynamicStateTest, TheFirstDrawOfACommandBufferSetsTheStateAgain) {
    CallLog log;
    KEL_HOOK(log, vkCmdDraw, true);
    KEL_HOOK(log, vkCmdSetViewportWithCount, true);
    Pm4Builder first;
    EmitState(first);
    for (u32 i = 0; i < 3; ++i) {
        first.DrawIndexAuto(3);
    }
    Submit(first);
    ASSERT_TRUE(EndFrameAndWait());
    Pm4Builder second;
    second.DrawIndexAuto(3);
    Submit(second);
    ASSERT_TRUE(EndFrameAndWait());
    scheduler->Finish();

    std::vector<std::string> names;
    for (const Call& call : log.Take()) {
        names.push_back(call.name);
    }
    ASSERT_EQ(std::count(names.begin(), names.end(), "vkCmdDraw"), 4);
    // Between the last draw of the first submission and the draw of the second.
    const auto last = std::find(names.rbegin(), names.rend(), "vkCmdDraw");
    const auto before_last = std::find(last + 1, names.rend(), "vkCmdDraw");
    EXPECT_NE(std::find(last + 1, before_last, "vkCmdSetViewportWithCount"), before_last)
        << "the draw of the second command buffer had no viewport set";
}

} // namespace
} // namespace Vulkan::Test
