/*
 * Checks two filters that keep redundant commands out of a command buffer. DynamicState stores
 * values with dirty flags, and Commit records what is dirty, supported by the device and not
 * waiting for a switched-off test; a fake command buffer logs those commands. BindCache remembers
 * the last pipeline, vertex input, pushes and index buffer, and its Skip calls return true if a
 * bind may be dropped; on false the cache takes the new bind as the current one, if it can hold
 * it. That cache is governed by the process-wide tuning switch skip_redundant_binds and counted in
 * process-wide totals, so the tests compare differences of counters.
 */
#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/perf.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_dynamic_state.h"
#include "call_log.h"

namespace Vulkan {
namespace {

using Test::Call;
using Test::CallLog;
using Flag = DynamicState::Flag;

// The values of Vulkan's stencil face bits, widened to match the logged arguments. BothFaces is
// the two bits together.
constexpr u64 FrontFace = 1;
constexpr u64 BackFace = 2;
constexpr u64 BothFaces = 3;

// Makes a handle from a number. The tests only compare and pass such handles on, so the number
// need not refer to anything, but it must not be 0 where a non-null handle is meant.
template <typename T>
T FakeHandle(u64 value) {
    return T{reinterpret_cast<typename T::CType>(value)};
}

// Commits through a recorder over a fake command buffer whose commands land in a log.
class DynamicStateTest : public ::testing::Test {
protected:
    // Hooks the commands whose calls should land in the log. The feedback-loop command is not
    // among them, so tests of this fixture may ask whether that state needs a commit but do not
    // commit with its support on.
    DynamicStateTest() {
        KEL_HOOK(log, vkCmdSetViewportWithCount, false);
        KEL_HOOK(log, vkCmdSetScissorWithCount, false);
        KEL_HOOK(log, vkCmdSetDepthTestEnable, false);
        KEL_HOOK(log, vkCmdSetDepthWriteEnable, false);
        KEL_HOOK(log, vkCmdSetDepthCompareOp, false);
        KEL_HOOK(log, vkCmdSetDepthBoundsTestEnable, false);
        KEL_HOOK(log, vkCmdSetDepthBounds, false);
        KEL_HOOK(log, vkCmdSetDepthBiasEnable, false);
        KEL_HOOK(log, vkCmdSetDepthBias, false);
        KEL_HOOK(log, vkCmdSetStencilTestEnable, false);
        KEL_HOOK(log, vkCmdSetStencilOp, false);
        KEL_HOOK(log, vkCmdSetStencilReference, false);
        KEL_HOOK(log, vkCmdSetStencilWriteMask, false);
        KEL_HOOK(log, vkCmdSetStencilCompareMask, false);
        KEL_HOOK(log, vkCmdSetPrimitiveRestartEnable, false);
        KEL_HOOK(log, vkCmdSetRasterizerDiscardEnable, false);
        KEL_HOOK(log, vkCmdSetCullMode, false);
        KEL_HOOK(log, vkCmdSetFrontFace, false);
        KEL_HOOK(log, vkCmdSetBlendConstants, false);
        KEL_HOOK(log, vkCmdSetColorWriteMaskEXT, false);
        KEL_HOOK(log, vkCmdSetLineWidth, false);
    }

    // Returns the commands of this commit alone. The tests rely on Take emptying the log, as they
    // expect an empty list from a second commit.
    std::vector<Call> Commit(const DynamicStateSupport& support) {
        state.Commit(support, recorder);
        return log.Take();
    }
    // For tests that care which commands were recorded and in what order, but not about their
    // arguments.
    std::vector<std::string> CommitNames(const DynamicStateSupport& support) {
        std::vector<std::string> names;
        for (const Call& call : Commit(support)) {
            names.push_back(call.name);
        }
        return names;
    }

    CallLog log;
    DynamicState state;
    // The handle must not be null: a recorder with neither a scheduler nor a command buffer fails
    // an assertion when used.
    CommandRecorder recorder{FakeHandle<vk::CommandBuffer>(0x1000)};
};

TEST_F(DynamicStateTest, InvalidatedStateWithEveryTestOff) {
    state.Invalidate();
    // Empty support means that the device has none of the optional features. The expected list
    // also fixes the recording order.
    const std::vector<std::string> without_features = CommitNames({});
    EXPECT_EQ(without_features,
              (std::vector<std::string>{
                  "vkCmdSetViewportWithCount", "vkCmdSetScissorWithCount",
                  "vkCmdSetDepthTestEnable", "vkCmdSetDepthWriteEnable", "vkCmdSetDepthBiasEnable",
                  "vkCmdSetStencilTestEnable", "vkCmdSetPrimitiveRestartEnable",
                  "vkCmdSetRasterizerDiscardEnable", "vkCmdSetCullMode", "vkCmdSetFrontFace",
                  "vkCmdSetBlendConstants", "vkCmdSetLineWidth"}));
    // Conditional states wait for their test; the feedback loop waits for the device forever.
    for (Flag flag : {Flag::DepthCompareOp, Flag::DepthBounds, Flag::DepthBias,
                      Flag::StencilFrontOps, Flag::StencilBackCompareMask,
                      Flag::FeedbackLoopEnabled}) {
        // Staying dirty is what gets these values recorded later, once their test is switched on
        // or the device supports them.
        EXPECT_TRUE(state.IsDirty(flag)) << static_cast<u32>(flag);
    }
    // Missing device features clear their flags without recording.
    for (Flag flag : {Flag::DepthBoundsTestEnabled, Flag::ColorWriteMasks, Flag::LineWidth}) {
        // LineWidth is clean because it was recorded, as the list above shows. The other two have
        // no command in that list and are cleared all the same, so that they do not ask for a
        // commit again.
        EXPECT_FALSE(state.IsDirty(flag)) << static_cast<u32>(flag);
    }
    // Flags are still dirty at this point, yet a second commit records nothing: waiting states do
    // not lead to repeated commands.
    EXPECT_TRUE(Commit({}).empty());

    state.Invalidate();
    const std::vector<std::string> with_features =
        CommitNames({.depth_bounds = true, .color_write_mask = true, .feedback_loop = false});
    EXPECT_EQ(std::count(with_features.begin(), with_features.end(),
                         "vkCmdSetDepthBoundsTestEnable"),
              1);
    EXPECT_EQ(std::count(with_features.begin(), with_features.end(), "vkCmdSetColorWriteMaskEXT"),
              1);
    // Twelve commands become fourteen. The depth bounds themselves are not among the additions,
    // because their test is still off.
    EXPECT_EQ(with_features.size(), without_features.size() + 2);
}

TEST_F(DynamicStateTest, DepthCompareWaitsForTheDepthTest) {
    state.SetDepthCompareOp(vk::CompareOp::eLess);
    // The new compare operation is held back while the depth test is off, since it would have no
    // effect on drawing.
    EXPECT_TRUE(Commit({}).empty());
    state.SetDepthTestEnabled(true);
    const std::vector<Call> calls = Commit({});
    // One change of the test releases both commands, the enable first and then the operation that
    // had waited.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "vkCmdSetDepthTestEnable");
    EXPECT_EQ(calls[1].name, "vkCmdSetDepthCompareOp");
    // Arguments are logged without the command buffer, so index 0 is the command's first own
    // parameter.
    EXPECT_EQ(calls[1].args[0], static_cast<u64>(VK_COMPARE_OP_LESS));
    // Setting the stored values again changes nothing.
    state.SetDepthCompareOp(vk::CompareOp::eLess);
    state.SetDepthTestEnabled(true);
    EXPECT_EQ(state.DirtyFlags(), 0u);
}

// After an invalidation with every test off, the states waiting for their test stay dirty, yet
// nothing is left to commit; turning a test on makes its waiting state due again.
TEST_F(DynamicStateTest, StatesWaitingForTheirTestLeaveNothingToCommit) {
    struct Case {
        const char* gate;
        // The lambdas in the table capture nothing, so they convert to plain function pointers.
        void (*turn_on)(DynamicState&);
        const char* waiting; // the command of the state that waited for the gate
    };
    const Case cases[] = {
        {"depth test", [](DynamicState& s) { s.SetDepthTestEnabled(true); },
         "vkCmdSetDepthCompareOp"},
        {"depth bias", [](DynamicState& s) { s.SetDepthBiasEnabled(true); },
         "vkCmdSetDepthBias"},
        {"stencil test", [](DynamicState& s) { s.SetStencilTestEnabled(true); },
         "vkCmdSetStencilOp"},
        {"depth bounds test", [](DynamicState& s) { s.SetDepthBoundsTestEnabled(true); },
         "vkCmdSetDepthBounds"},
    };
    // Depth bounds must be supported here. Without the feature their flags would be cleared
    // instead of waiting for the test.
    const DynamicStateSupport support{.depth_bounds = true, .feedback_loop = false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gate);
        // Makes everything dirty again, so that a case does not depend on what the one before it
        // has already committed.
        state.Invalidate();
        EXPECT_TRUE(state.NeedsCommit(support));
        EXPECT_FALSE(Commit(support).empty());
        EXPECT_NE(state.DirtyFlags(), 0u) << "waiting states stay dirty";
        // NeedsCommit has to look at the tests and the device support, not just at whether some
        // flag is set; the line above shows that flags are set.
        EXPECT_FALSE(state.NeedsCommit(support));
        EXPECT_TRUE(Commit(support).empty());

        c.turn_on(state);
        EXPECT_TRUE(state.NeedsCommit(support));
        const std::vector<std::string> names = CommitNames(support);
        // Searched for rather than compared by position, since the gate's own enable command is
        // recorded too, and a gate may release several states.
        EXPECT_NE(std::find(names.begin(), names.end(), c.waiting), names.end());
        EXPECT_FALSE(state.NeedsCommit(support));
        // Back to every test off for the next case.
        state.SetDepthTestEnabled(false);
        state.SetDepthBiasEnabled(false);
        state.SetStencilTestEnabled(false);
        state.SetDepthBoundsTestEnabled(false);
    }
    // A feedback-loop state the device does not take is never due; one it takes is.
    Commit(support);
    state.SetAttachmentFeedbackLoopEnabled(true);
    EXPECT_FALSE(state.NeedsCommit({}));
    EXPECT_TRUE(state.NeedsCommit({.feedback_loop = true}));
}

TEST_F(DynamicStateTest, StencilPairsMergeWhenFrontEqualsBack) {
    state.SetStencilTestEnabled(true);
    // Gets the enable command and the states that waited for it out of the way, so that the
    // commits below show the stencil values alone.
    Commit({});
    struct Case {
        u32 front;
        u32 back;
        std::vector<std::pair<u64, u64>> expected; // face mask, value
    };
    // The cases build on each other, since the state keeps what the last one set. After 7/7,
    // setting 1/2 changes both faces to different values and needs two commands, front first.
    // Going from 1/2 to 1/9 leaves the front alone, and from 1/9 to 3/9 the back. One command for
    // both faces is expected when the values set are equal.
    const Case cases[] = {
        {7, 7, {{BothFaces, 7}}},
        {1, 2, {{FrontFace, 1}, {BackFace, 2}}},
        {1, 9, {{BackFace, 9}}}, // only the back changed
        {3, 9, {{FrontFace, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.front << "/" << c.back);
        state.SetStencilReferences(c.front, c.back);
        const std::vector<Call> calls = Commit({});
        ASSERT_EQ(calls.size(), c.expected.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].name, "vkCmdSetStencilReference");
            EXPECT_EQ(calls[i].args, (std::vector<u64>{c.expected[i].first, c.expected[i].second}));
        }
    }
    // Ops compare all four fields; masks follow the same rule.
    const StencilOps ops{vk::StencilOp::eKeep, vk::StencilOp::eReplace, vk::StencilOp::eZero,
                         vk::CompareOp::eEqual};
    StencilOps back = ops;
    // Front and back differ in this last field alone. A comparison that left it out would merge
    // them into one command and lose the back's operation.
    back.compare_op = vk::CompareOp::eAlways;
    state.SetStencilOps(ops, back);
    state.SetStencilWriteMasks(0xFF, 0xFF);
    const std::vector<Call> calls = Commit({});
    // Two commands for the differing operations and one for the equal write masks, with operations
    // before masks.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "vkCmdSetStencilOp");
    EXPECT_EQ(calls[0].args[0], FrontFace);
    EXPECT_EQ(calls[1].name, "vkCmdSetStencilOp");
    EXPECT_EQ(calls[1].args[0], BackFace);
    // Index 4 is the compare operation, after the face mask and the fail, pass and depth-fail
    // operations.
    EXPECT_EQ(calls[1].args[4], static_cast<u64>(VK_COMPARE_OP_ALWAYS));
    EXPECT_EQ(calls[2].name, "vkCmdSetStencilWriteMask");
    EXPECT_EQ(calls[2].args, (std::vector<u64>{BothFaces, 0xFF}));
}

TEST_F(DynamicStateTest, DepthBoundsWithoutTheFeatureRecordNothing) {
    state.SetDepthBoundsTestEnabled(true);
    state.SetDepthBounds(0.25f, 0.75f);
    // Without the feature both flags are cleared and nothing is recorded, although the test is
    // switched on in the stored state.
    EXPECT_TRUE(Commit({}).empty());
    EXPECT_FALSE(state.IsDirty(Flag::DepthBoundsTestEnabled));
    EXPECT_FALSE(state.IsDirty(Flag::DepthBounds));

    state.SetDepthBounds(0.5f, 1.0f);
    const std::vector<Call> calls = Commit({.depth_bounds = true});
    // Only the new bounds are recorded. The enable flag was cleared by the commit before and its
    // value has not changed since, so its command does not appear again.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "vkCmdSetDepthBounds");
    // Floats are logged as their bit patterns, which also makes the comparison exact.
    EXPECT_EQ(calls[0].args, (std::vector<u64>{std::bit_cast<u32>(0.5f), std::bit_cast<u32>(1.0f)}));
}

// NaN compares unequal to itself, so setting it again marks the state dirty. The price is a
// repeated command, not a lost change. With 1.0 the same steps leave the flag clean.
TEST_F(DynamicStateTest, NanAlwaysCountsAsAChange) {
    state.SetLineWidth(std::numeric_limits<float>::quiet_NaN());
    Commit({});
    state.SetLineWidth(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(state.IsDirty(Flag::LineWidth));
    state.SetLineWidth(1.0f);
    Commit({});
    state.SetLineWidth(1.0f);
    EXPECT_FALSE(state.IsDirty(Flag::LineWidth));
}

using Common::Perf::Total;

TEST(CommandRecorder, NeedsASchedulerOrACommandBuffer) {
    const CommandRecorder recorder{vk::CommandBuffer{}};
    // Turns a failed assertion into an exception that the test can catch. The flag is global and
    // must be put back; EXPECT_THROW does not end the test on failure, so the line that does so is
    // still reached.
    kel::assert_throws = true;
    EXPECT_THROW(recorder.draw(3, 1, 0, 0), std::runtime_error);
    kel::assert_throws = false;
}

// Switches the skipping on for each test and off again afterwards, as the switch is global and
// would otherwise carry over into other tests. GoogleTest builds a new fixture for each test, so
// the cache starts out empty.
class BindCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        Common::Perf::GetTuning().skip_redundant_binds = true;
    }
    void TearDown() override {
        Common::Perf::GetTuning().skip_redundant_binds = false;
    }
    DynamicState::BindCache cache;
};

TEST_F(BindCacheTest, Pipelines) {
    using Counter = Common::Perf::Counter;
    const auto graphics = vk::PipelineBindPoint::eGraphics;
    const auto pipeline = FakeHandle<vk::Pipeline>(0x10);
    // The totals run on across tests, so the test keeps the starting value and checks the
    // increase.
    const u64 skipped = Total(Counter::PipelineBindsSkipped);
    EXPECT_FALSE(cache.SkipPipeline(graphics, pipeline));
    EXPECT_TRUE(cache.SkipPipeline(graphics, pipeline));
    EXPECT_EQ(Total(Counter::PipelineBindsSkipped), skipped + 1);
    // The same handle on the other bind point is a different bind.
    EXPECT_FALSE(cache.SkipPipeline(vk::PipelineBindPoint::eCompute, pipeline));
    // A null pipeline is not taken for a repeat, even directly after another null one.
    EXPECT_FALSE(cache.SkipPipeline(graphics, vk::Pipeline{}));
    EXPECT_FALSE(cache.SkipPipeline(graphics, vk::Pipeline{}));
    // Other bind points are never cached or counted.
    const u64 binds = Total(Counter::PipelineBinds);
    EXPECT_FALSE(cache.SkipPipeline(vk::PipelineBindPoint::eRayTracingKHR, pipeline));
    EXPECT_FALSE(cache.SkipPipeline(vk::PipelineBindPoint::eRayTracingKHR, pipeline));
    // Binds at the ray tracing point leave the total alone, so the counter covers less than the
    // number of calls made.
    EXPECT_EQ(Total(Counter::PipelineBinds), binds);
}

// Vulkan drops the dynamic vertex input when a graphics pipeline with static input is bound, so
// the cache must forget it too. If it did not, the next equal input would be skipped and the draw
// would run without it. The third argument of SkipPipeline says that the pipeline takes its vertex
// input dynamically; left out, the input counts as static.
TEST_F(BindCacheTest, GraphicsPipelineWithStaticVertexInputForgetsIt) {
    const vk::VertexInputBindingDescription2EXT binding{0, 16, vk::VertexInputRate::eVertex, 1};
    const vk::VertexInputAttributeDescription2EXT attribute{0, 0, vk::Format::eR32G32Sfloat, 0};
    EXPECT_FALSE(cache.SkipVertexInput({&binding, 1}, {&attribute, 1}));
    EXPECT_TRUE(cache.SkipVertexInput({&binding, 1}, {&attribute, 1}));
    EXPECT_FALSE(cache.SkipPipeline(vk::PipelineBindPoint::eGraphics, FakeHandle<vk::Pipeline>(1)));
    // The same input as before, but the static pipeline in between makes it necessary to record it
    // again.
    EXPECT_FALSE(cache.SkipVertexInput({&binding, 1}, {&attribute, 1}));
    // A pipeline built with dynamic vertex input leaves the input set before it in force; the
    // next with static input replaces it, and so does one of the compute bind point's none.
    EXPECT_FALSE(cache.SkipPipeline(vk::PipelineBindPoint::eGraphics, FakeHandle<vk::Pipeline>(2),
                                    true));
    EXPECT_TRUE(cache.SkipVertexInput({&binding, 1}, {&attribute, 1}));
    EXPECT_FALSE(cache.SkipPipeline(vk::PipelineBindPoint::eCompute, FakeHandle<vk::Pipeline>(3)));
    EXPECT_TRUE(cache.SkipVertexInput({&binding, 1}, {&attribute, 1}));
    EXPECT_FALSE(cache.SkipPipeline(vk::PipelineBindPoint::eGraphics, FakeHandle<vk::Pipeline>(1)));
    EXPECT_FALSE(cache.SkipPipeline(vk::PipelineBindPoint::eGraphics, FakeHandle<vk::Pipeline>(2),
                                    true));
    // Pipeline 1 with static input made the cache forget, and binding the dynamic pipeline 2
    // afterwards does not bring the old input back.
    EXPECT_FALSE(cache.SkipVertexInput({&binding, 1}, {&attribute, 1}));
    vk::VertexInputAttributeDescription2EXT moved = attribute;
    // A change in one attribute's offset is enough to make it a different input.
    moved.offset = 4;
    EXPECT_FALSE(cache.SkipVertexInput({&binding, 1}, {&moved, 1}));
    // 33 bindings cannot be remembered, so the same call afterwards records again.
    const std::vector<vk::VertexInputBindingDescription2EXT> many(33, binding);
    EXPECT_FALSE(cache.SkipVertexInput(many, {&moved, 1}));
    // If the cache had kept the older one-binding input when the 33 bindings went by, this call
    // would be skipped while the command buffer still had the 33 in force.
    EXPECT_FALSE(cache.SkipVertexInput({&binding, 1}, {&moved, 1}));
    EXPECT_TRUE(cache.SkipVertexInput({&binding, 1}, {&moved, 1}));
}

// The in-line skip of an empty input answers as the full comparison would: it skips, counted the
// same, exactly when that call would skip, and otherwise leaves the cache and the counters alone
// for the call that follows it.
TEST_F(BindCacheTest, EmptyVertexInputSkipsAsTheComparisonDoes) {
    using Counter = Common::Perf::Counter;
    const vk::VertexInputBindingDescription2EXT binding{0, 16, vk::VertexInputRate::eVertex, 1};
    const vk::VertexInputAttributeDescription2EXT attribute{0, 0, vk::Format::eR32G32Sfloat, 0};
    struct Case {
        const char* name;
        // A std::function, because some of the setups capture the binding or the attribute and so
        // cannot become function pointers.
        std::function<void(DynamicState::BindCache&)> setup;
        bool skip_on;
    };
    const Case cases[] = {
        {"nothing known", [](DynamicState::BindCache&) {}, true},
        {"empty input set", [](DynamicState::BindCache& c) { c.SkipVertexInput({}, {}); }, true},
        {"empty input set, switch off",
         [](DynamicState::BindCache& c) { c.SkipVertexInput({}, {}); }, false},
        {"one binding set",
         [&](DynamicState::BindCache& c) { c.SkipVertexInput({&binding, 1}, {}); }, true},
        {"one attribute set",
         [&](DynamicState::BindCache& c) { c.SkipVertexInput({}, {&attribute, 1}); }, true},
        {"empty input, then a new pipeline",
         [](DynamicState::BindCache& c) {
             c.SkipVertexInput({}, {});
             // Bound as a pipeline with static vertex input, which makes the cache forget the
             // empty input.
             c.SkipPipeline(vk::PipelineBindPoint::eGraphics, FakeHandle<vk::Pipeline>(3));
         },
         true},
        {"empty input, then forgotten",
         [](DynamicState::BindCache& c) {
             c.SkipVertexInput({}, {});
             c.Forget();
         },
         true},
    };
    // Both totals at one moment, sets first and skipped sets second, so that a loop can compare
    // them by index.
    const auto counts = [] {
        return std::array{Total(Counter::VertexInputSets), Total(Counter::VertexInputSetsSkipped)};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two caches get the same setup. One is asked through the short path and the other through
        // the full comparison, so neither answer can influence the other.
        DynamicState::BindCache inline_cache;
        DynamicState::BindCache compared;
        c.setup(inline_cache);
        c.setup(compared);
        // Set after both setups, so that it governs the calls being compared.
        Common::Perf::GetTuning().skip_redundant_binds = c.skip_on;
        const auto before = counts();
        const bool skipped = inline_cache.SkipEmptyVertexInput();
        const auto after_inline = counts();
        if (!skipped) {
            // A short path that declines must not have counted anything, because the full call
            // that follows counts the same set.
            EXPECT_EQ(after_inline, before);
            // Left as it was, the cache then takes the full call as the other one does.
            EXPECT_EQ(inline_cache.SkipVertexInput({}, {}), compared.SkipVertexInput({}, {}));
            continue;
        }
        // The short path may skip only where the comparison skips. Skipping more often would drop
        // a vertex input that is needed.
        EXPECT_TRUE(compared.SkipVertexInput({}, {}));
        const auto after_compared = counts();
        for (u32 i = 0; i < 2; ++i) {
            // The first difference is what the short path added to a counter, the second what the
            // full call added; they must agree for sets and for skipped sets.
            EXPECT_EQ(after_inline[i] - before[i], after_compared[i] - after_inline[i]);
        }
    }
    Common::Perf::GetTuning().skip_redundant_binds = true;
    // Both answers of the table are reached.
    DynamicState::BindCache cache_once;
    // The loop accepts a short path that declines each time. These lines rule that out: it
    // declines on a new cache and skips once an empty input has been set.
    EXPECT_FALSE(cache_once.SkipEmptyVertexInput());
    EXPECT_FALSE(cache_once.SkipVertexInput({}, {}));
    EXPECT_TRUE(cache_once.SkipEmptyVertexInput());
}

TEST_F(BindCacheTest, PushConstants) {
    const auto layout = FakeHandle<vk::PipelineLayout>(0x20);
    const auto vertex = vk::ShaderStageFlagBits::eVertex;
    // One byte more than the cache can remember, for the oversized push below.
    std::array<u8, 129> bytes{};
    bytes[3] = 9;
    EXPECT_FALSE(cache.SkipPush(layout, vertex, 0, 16, bytes.data()));
    EXPECT_TRUE(cache.SkipPush(layout, vertex, 0, 16, bytes.data()));
    // Compute pushes have their own slot.
    EXPECT_FALSE(cache.SkipPush(layout, vk::ShaderStageFlagBits::eCompute, 0, 16, bytes.data()));
    // The compute push in between did not replace what is remembered for the vertex stage.
    EXPECT_TRUE(cache.SkipPush(layout, vertex, 0, 16, bytes.data()));
    // 129 bytes are never remembered and make the next equal 16-byte push record as well.
    EXPECT_FALSE(cache.SkipPush(layout, vertex, 0, 129, bytes.data()));
    EXPECT_FALSE(cache.SkipPush(layout, vertex, 0, 129, bytes.data()));
    // The oversized push overwrote these bytes in the command buffer, so the older 16-byte entry
    // may no longer answer for them.
    EXPECT_FALSE(cache.SkipPush(layout, vertex, 0, 16, bytes.data()));
    bytes[15] = 1;
    EXPECT_FALSE(cache.SkipPush(layout, vertex, 0, 16, bytes.data()));
    // These twelve bytes repeat part of what was just pushed, but a push counts as equal only if
    // offset and size match as well; being contained in the last one is not enough.
    EXPECT_FALSE(cache.SkipPush(layout, vertex, 4, 12, bytes.data() + 4));
}

// Pushes whose size is a multiple of eight bytes are compared in line, sixteen bytes at a time
// with an eight-byte tail; the others by the call behind them. A difference in any chunk, in the
// tail or in the last byte records again, and every push is counted once either way.
TEST_F(BindCacheTest, PushedBytesAreComparedThroughToTheLastByte) {
    using Counter = Common::Perf::Counter;
    const auto layout = FakeHandle<vk::PipelineLayout>(0x20);
    const auto vertex = vk::ShaderStageFlagBits::eVertex;
    // The sizes cover the different paths: 8 is a tail alone, 12 is no multiple of eight, 16 one
    // chunk, 24 a chunk with a tail, 56 three chunks with a tail, and 128 the largest push that is
    // remembered.
    for (const u32 size : {8u, 12u, 16u, 24u, 56u, 128u}) {
        SCOPED_TRACE(size);
        cache.Forget();
        std::array<u8, 128> last{};
        for (u32 i = 0; i < size; ++i) {
            // Gives the bytes distinct values, since multiplying by the odd 7 does not repeat
            // within 256 steps. Comparing the wrong position would therefore be noticed.
            last[i] = static_cast<u8>(i * 7 + 1);
        }
        // A copy at another address, so that the skip below proves a comparison of contents and
        // not of pointers.
        std::array<u8, 128> now = last;
        const u64 pushes = Total(Counter::ConstantPushes);
        const u64 skipped = Total(Counter::ConstantPushesSkipped);
        EXPECT_FALSE(cache.SkipPush(layout, vertex, 0, size, last.data()));
        EXPECT_TRUE(cache.SkipPush(layout, vertex, 0, size, now.data()));
        // Bytes past the size are not part of the push.
        if (size < now.size()) {
            // Changes the first byte after the push. The guard keeps this inside the array when
            // the push fills all 128 bytes.
            now[size] ^= 0xFF;
        }
        EXPECT_TRUE(cache.SkipPush(layout, vertex, 0, size, now.data()));
        u32 changed = 0;
        // The positions are the edges of the first eight-byte part, the middle, and both sides of
        // the last eight-byte boundary. For size 8, size - 9 wraps around to a huge unsigned
        // number, which the check below drops along with position 8.
        for (const u32 at : {0u, 7u, 8u, size / 2, size - 9, size - 1}) {
            if (at >= size) {
                continue;
            }
            ++changed;
            now = last;
            now[at] ^= 0x80;
            // Three calls per position: the changed bytes record, their repeat is skipped, and
            // going back to the old bytes records again. The last one also restores the starting
            // point for the next position.
            EXPECT_FALSE(cache.SkipPush(layout, vertex, 0, size, now.data())) << "byte " << at;
            EXPECT_TRUE(cache.SkipPush(layout, vertex, 0, size, now.data())) << "byte " << at;
            EXPECT_FALSE(cache.SkipPush(layout, vertex, 0, size, last.data())) << "byte " << at;
        }
        // The same bytes through another layout, stage set or offset are another push.
        EXPECT_FALSE(cache.SkipPush(FakeHandle<vk::PipelineLayout>(0x21), vertex, 0, size,
                                    last.data()));
        EXPECT_FALSE(cache.SkipPush(FakeHandle<vk::PipelineLayout>(0x21),
                                    vertex | vk::ShaderStageFlagBits::eFragment, 0, size,
                                    last.data()));
        EXPECT_FALSE(cache.SkipPush(FakeHandle<vk::PipelineLayout>(0x21),
                                    vertex | vk::ShaderStageFlagBits::eFragment, 8, size,
                                    last.data()));
        // For size 8 four positions remain, 0, 7, 4 and 7 again. That makes 3 + 4 * 3 + 3 = 18
        // pushes, of which 2 + 4 = 6 were skipped.
        EXPECT_EQ(Total(Counter::ConstantPushes), pushes + 3 + changed * 3 + 3);
        EXPECT_EQ(Total(Counter::ConstantPushesSkipped), skipped + 2 + changed);
    }
    // An empty push is never taken for a repeat of the last one.
    cache.Forget();
    const u64 none = 0;
    EXPECT_FALSE(cache.SkipPush(layout, vertex, 0, 0, &none));
    // The first empty push is not held, so the second one is not skipped either.
    EXPECT_FALSE(cache.SkipPush(layout, vertex, 0, 0, &none));
}

// Each descriptor type reads the array Vulkan has it read; types past the core ones, whose data
// come through a chained structure, count as buffer types.
TEST(DescriptorArray, EachTypeReadsItsArray) {
    using Type = vk::DescriptorType;
    // Vulkan's core types have the values 0 to 10. The last four rows lie past them and must still
    // give an answer, Buffers.
    const std::pair<Type, DescriptorArray> cases[] = {
        {Type::eSampler, DescriptorArray::Images},
        {Type::eCombinedImageSampler, DescriptorArray::Images},
        {Type::eSampledImage, DescriptorArray::Images},
        {Type::eStorageImage, DescriptorArray::Images},
        {Type::eUniformTexelBuffer, DescriptorArray::TexelBufferViews},
        {Type::eStorageTexelBuffer, DescriptorArray::TexelBufferViews},
        {Type::eUniformBuffer, DescriptorArray::Buffers},
        {Type::eStorageBuffer, DescriptorArray::Buffers},
        {Type::eUniformBufferDynamic, DescriptorArray::Buffers},
        {Type::eStorageBufferDynamic, DescriptorArray::Buffers},
        {Type::eInputAttachment, DescriptorArray::Images},
        {Type::eInlineUniformBlock, DescriptorArray::Buffers},
        {Type::eAccelerationStructureKHR, DescriptorArray::Buffers},
        {static_cast<Type>(31), DescriptorArray::Buffers},
        {static_cast<Type>(32), DescriptorArray::Buffers},
    };
    for (const auto& [type, array] : cases) {
        SCOPED_TRACE(static_cast<int>(type));
        // A wrong answer here would have the cache read a pointer that Vulkan ignores for the
        // type, and that may therefore be null or stale.
        EXPECT_EQ(DescriptorArrayOf(type), array);
    }
}

// Each field of a write and of each kind of descriptor takes part in the comparison.
TEST_F(BindCacheTest, EveryFieldOfAPushedDescriptorIsCompared) {
    const auto graphics = vk::PipelineBindPoint::eGraphics;
    const auto layout = FakeHandle<vk::PipelineLayout>(0x30);
    // Descriptors together with the writes that point at them. The pointers lead into the object
    // itself, so a copied Frame would still refer to the original; the tests build each one afresh
    // and do not copy it.
    struct Frame {
        std::array<vk::DescriptorBufferInfo, 2> buffers{{{FakeHandle<vk::Buffer>(0x40), 64, 256},
                                                         {FakeHandle<vk::Buffer>(0x41), 0, 16}}};
        std::array<vk::DescriptorImageInfo, 2> images{
            {{FakeHandle<vk::Sampler>(0x60), FakeHandle<vk::ImageView>(0x50),
              vk::ImageLayout::eShaderReadOnlyOptimal},
             {{}, FakeHandle<vk::ImageView>(0x51), vk::ImageLayout::eGeneral}}};
        vk::BufferView texel = FakeHandle<vk::BufferView>(0x70);
        std::array<vk::WriteDescriptorSet, 3> writes;
        // Covers the three arrays a write can read: two buffers at binding 0, two images at
        // binding 2 and one texel buffer view at binding 4.
        Frame() {
            writes[0] = {{}, 0, 0, 2, vk::DescriptorType::eStorageBuffer, nullptr, buffers.data()};
            writes[1] = {{}, 2, 0, 2, vk::DescriptorType::eSampledImage, images.data()};
            writes[2] = {{}, 4, 0, 1, vk::DescriptorType::eUniformTexelBuffer, nullptr, nullptr,
                         &texel};
        }
    };
    // Each change is made to a finished Frame and shows through its writes, which point at the
    // changed members. Apart from the entry for a range and the next offset, a change touches one
    // field, so a field left out of the comparison is named by the trace.
    const std::vector<std::pair<const char*, void (*)(Frame&)>> changes{
        {"buffer", [](Frame& f) { f.buffers[1].buffer = FakeHandle<vk::Buffer>(0x42); }},
        {"offset", [](Frame& f) { f.buffers[1].offset = 4; }},
        {"range", [](Frame& f) { f.buffers[0].range = 128; }},
        {"range and the next offset",
         [](Frame& f) {
             f.buffers[0].range = 128;
             f.buffers[1].offset = 4;
         }},
        {"sampler", [](Frame& f) { f.images[0].sampler = FakeHandle<vk::Sampler>(0x61); }},
        {"view", [](Frame& f) { f.images[1].imageView = FakeHandle<vk::ImageView>(0x52); }},
        {"layout", [](Frame& f) { f.images[1].imageLayout = vk::ImageLayout::eReadOnlyOptimal; }},
        {"texel view", [](Frame& f) { f.texel = FakeHandle<vk::BufferView>(0x71); }},
        {"binding", [](Frame& f) { f.writes[2].dstBinding = 5; }},
        {"array element", [](Frame& f) { f.writes[1].dstArrayElement = 1; }},
        {"count", [](Frame& f) { f.writes[1].descriptorCount = 1; }},
        {"type", [](Frame& f) { f.writes[2].descriptorType = vk::DescriptorType::eStorageTexelBuffer; }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        cache.Forget();
        Frame same;
        EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, same.writes));
        // A second Frame with equal values but other addresses must be skipped, so the comparison
        // follows the pointers. The temporary lives until the end of the statement, long enough
        // for the call.
        EXPECT_TRUE(cache.SkipDescriptors(graphics, layout, 0, Frame{}.writes));
        Frame other;
        change(other);
        // Records with the change, is skipped on repetition, and records once more on going back:
        // the cache holds the latest push and no earlier one.
        EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, other.writes));
        EXPECT_TRUE(cache.SkipDescriptors(graphics, layout, 0, other.writes));
        EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, same.writes));
    }
    // A shorter list of the same first writes is another push, and so is a longer one.
    cache.Forget();
    Frame same;
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, same.writes));
    // The first two writes match the remembered ones, so this depends on comparing the number of
    // writes.
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, {same.writes.data(), 2}));
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, same.writes));
    EXPECT_TRUE(cache.SkipDescriptors(graphics, layout, 0, same.writes));
}

TEST_F(BindCacheTest, PushedDescriptors) {
    const auto graphics = vk::PipelineBindPoint::eGraphics;
    const auto layout = FakeHandle<vk::PipelineLayout>(0x30);
    const vk::DescriptorBufferInfo buffer_info{FakeHandle<vk::Buffer>(0x40), 0, 256};
    const vk::DescriptorImageInfo image_info{{}, FakeHandle<vk::ImageView>(0x50),
                                             vk::ImageLayout::eGeneral};
    std::array<vk::WriteDescriptorSet, 2> writes{
        vk::WriteDescriptorSet{FakeHandle<vk::DescriptorSet>(1), 0, 0, 1,
                               vk::DescriptorType::eStorageBuffer, nullptr, &buffer_info},
        vk::WriteDescriptorSet{FakeHandle<vk::DescriptorSet>(1), 1, 0, 1,
                               vk::DescriptorType::eSampledImage, &image_info},
    };
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, writes));
    // Writes that differ only in dstSet are the same push.
    writes[0].dstSet = writes[1].dstSet = FakeHandle<vk::DescriptorSet>(2);
    // Vulkan ignores dstSet for pushed descriptors, so a difference there must not cost a push.
    EXPECT_TRUE(cache.SkipDescriptors(graphics, layout, 0, writes));
    // A different range, a different layout or another set index record again.
    const vk::DescriptorBufferInfo other_range{FakeHandle<vk::Buffer>(0x40), 0, 128};
    writes[0].pBufferInfo = &other_range;
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, writes));
    EXPECT_TRUE(cache.SkipDescriptors(graphics, layout, 0, writes));
    EXPECT_FALSE(cache.SkipDescriptors(graphics, FakeHandle<vk::PipelineLayout>(0x31), 0, writes));
    // The second call with set index 1 is not skipped either, so that push was not remembered.
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 1, writes));
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 1, writes));

    // Pushes that cannot be remembered leave the slot empty.
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, writes));
    // Shows that the slot works again after a push it could not hold.
    EXPECT_TRUE(cache.SkipDescriptors(graphics, layout, 0, writes));
    const vk::WriteDescriptorSetInlineUniformBlock chained{};
    writes[1].pNext = &chained;
    // A chained structure is not compared, so the push is recorded and not held, and neither is
    // its repeat.
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, writes));
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, writes));
    writes[1].pNext = nullptr;

    // 65 writes are one too many to hold, so the repeat records as well.
    const std::vector<vk::WriteDescriptorSet> too_many_writes(65, writes[0]);
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, too_many_writes));
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, too_many_writes));
    const std::vector<vk::DescriptorBufferInfo> infos(129, buffer_info);
    vk::WriteDescriptorSet big = writes[0];
    // The limit on descriptors is separate from the one on writes: a single write with 129 is
    // refused, while 128 fit and are skipped on repetition.
    big.descriptorCount = 129;
    big.pBufferInfo = infos.data();
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, {&big, 1}));
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, {&big, 1}));
    big.descriptorCount = 128;
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, {&big, 1}));
    EXPECT_TRUE(cache.SkipDescriptors(graphics, layout, 0, {&big, 1}));

    // A push that begins like the remembered one and then grows past what the slot holds, or
    // chains a structure to a later write, is not remembered either, and nor is what it began
    // with.
    const std::array<vk::WriteDescriptorSet, 2> small{writes[0], writes[0]};
    // One descriptor plus 128 makes 129, so the sum over the writes counts. The 128 alone were
    // held a moment ago.
    const std::array<vk::WriteDescriptorSet, 2> grown{writes[0], big};
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, small));
    EXPECT_TRUE(cache.SkipDescriptors(graphics, layout, 0, small));
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, grown));
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, grown));
    // The first write of the refused push equals the start of this one. The cache must have
    // dropped what it held before and not kept a half-matching entry.
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, small));
    EXPECT_TRUE(cache.SkipDescriptors(graphics, layout, 0, small));
    std::array<vk::WriteDescriptorSet, 2> chained_later = small;
    chained_later[1].pNext = &chained;
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, chained_later));
    // Recorded again, because the chained push that came between emptied the slot.
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, small));
    EXPECT_TRUE(cache.SkipDescriptors(graphics, layout, 0, small));
    // A push that differs from the remembered one in a later write only is another push, and is
    // remembered in turn.
    const vk::DescriptorBufferInfo later_range{FakeHandle<vk::Buffer>(0x40), 0, 64};
    std::array<vk::WriteDescriptorSet, 2> later = small;
    later[1].pBufferInfo = &later_range;
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, later));
    EXPECT_TRUE(cache.SkipDescriptors(graphics, layout, 0, later));
    // The changed second write replaced the older entry, so the earlier push is new again.
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, small));
    EXPECT_FALSE(cache.SkipDescriptors(graphics, layout, 0, {&big, 1}));

    // Forgetting one bind point keeps the other.
    EXPECT_FALSE(cache.SkipDescriptors(vk::PipelineBindPoint::eCompute, layout, 0, writes));
    cache.ForgetDescriptors(vk::PipelineBindPoint::eCompute);
    // The graphics push is still held after the compute slot was cleared.
    EXPECT_TRUE(cache.SkipDescriptors(graphics, layout, 0, {&big, 1}));
    EXPECT_FALSE(cache.SkipDescriptors(vk::PipelineBindPoint::eCompute, layout, 0, writes));
}

// The index buffer bound stays bound across pipelines and passes of one command buffer: only the
// same buffer, offset and type again is skipped, and nothing once the cache is forgotten.
TEST_F(BindCacheTest, IndexBuffers) {
    const vk::Buffer buffer = FakeHandle<vk::Buffer>(0x41);
    const vk::IndexType u16 = vk::IndexType::eUint16;
    EXPECT_FALSE(cache.SkipIndexBuffer(buffer, 64, u16));
    EXPECT_TRUE(cache.SkipIndexBuffer(buffer, 64, u16));
    EXPECT_FALSE(cache.SkipPipeline(vk::PipelineBindPoint::eGraphics, FakeHandle<vk::Pipeline>(1)));
    EXPECT_TRUE(cache.SkipIndexBuffer(buffer, 64, u16));
    // From here each call changes one thing, first the offset, then the type, then the buffer, and
    // each change has to record.
    EXPECT_FALSE(cache.SkipIndexBuffer(buffer, 66, u16));
    EXPECT_FALSE(cache.SkipIndexBuffer(buffer, 66, vk::IndexType::eUint32));
    EXPECT_FALSE(cache.SkipIndexBuffer(FakeHandle<vk::Buffer>(0x42), 66, vk::IndexType::eUint32));
    EXPECT_TRUE(cache.SkipIndexBuffer(FakeHandle<vk::Buffer>(0x42), 66, vk::IndexType::eUint32));
    cache.Forget();
    EXPECT_FALSE(cache.SkipIndexBuffer(FakeHandle<vk::Buffer>(0x42), 66, vk::IndexType::eUint32));
    Common::Perf::GetTuning().skip_redundant_binds = false;
    // With the switch off an equal bind is recorded, but the cache keeps what it holds, so the
    // same bind is skipped once the switch is back on.
    EXPECT_FALSE(cache.SkipIndexBuffer(FakeHandle<vk::Buffer>(0x42), 66, vk::IndexType::eUint32));
    Common::Perf::GetTuning().skip_redundant_binds = true;
    EXPECT_TRUE(cache.SkipIndexBuffer(FakeHandle<vk::Buffer>(0x42), 66, vk::IndexType::eUint32));
}

// The push epoch moves with every change of what the cache holds of pushed constants and
// descriptors, and with forgetting them; pushes found equal and every other bind leave it.
TEST_F(BindCacheTest, PushEpochMovesOnlyWithThePushesHeld) {
    const auto graphics = vk::PipelineBindPoint::eGraphics;
    const auto layout = FakeHandle<vk::PipelineLayout>(0x20);
    const auto vertex = vk::ShaderStageFlagBits::eVertex;
    const std::array<u32, 4> values{1, 2, 3, 4};
    const std::array<u32, 4> other_values{1, 2, 3, 5};
    const vk::DescriptorBufferInfo buffer{FakeHandle<vk::Buffer>(0x40), 0, 256};
    const vk::DescriptorBufferInfo other_buffer{FakeHandle<vk::Buffer>(0x40), 16, 256};
    // The write keeps a pointer to its argument, so the argument has to outlive it; both buffer
    // infos live to the end of the test.
    const auto write = [](const vk::DescriptorBufferInfo& info) {
        return vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eUniformBuffer, nullptr,
                                      &info};
    };
    const std::array<vk::WriteDescriptorSet, 1> writes{write(buffer)};
    const std::array<vk::WriteDescriptorSet, 1> other_writes{write(other_buffer)};
    // 200 values of four bytes make 800 bytes, far beyond the 128 the cache can hold.
    const std::array<u32, 200> too_big{};
    const vk::WriteDescriptorSetInlineUniformBlock chain{};
    std::array<vk::WriteDescriptorSet, 1> chained = writes;
    chained[0].pNext = &chain;
    const std::array<vk::VertexInputBindingDescription2EXT, 1> bindings{};

    const auto other_layout = FakeHandle<vk::PipelineLayout>(0x21);
    const auto push = [&](vk::PipelineLayout with, const void* bytes, u32 size) {
        return cache.SkipPush(with, vertex, 0, size, bytes);
    };
    const auto push_descriptors = [&](vk::PipelineLayout with, u32 set, const auto& list) {
        return cache.SkipDescriptors(graphics, with, set, list);
    };

    // Fills the cache, so that the entries for equal pushes below have something to match.
    EXPECT_FALSE(push(layout, values.data(), 16));
    EXPECT_FALSE(push_descriptors(layout, 0, writes));
    const std::vector<std::pair<const char*, std::function<void()>>> unmoving{
        {"equal constants", [&] { EXPECT_TRUE(push(layout, values.data(), 16)); }},
        {"equal descriptors", [&] { EXPECT_TRUE(push_descriptors(layout, 0, writes)); }},
        {"pipeline",
         [&] { EXPECT_FALSE(cache.SkipPipeline(graphics, FakeHandle<vk::Pipeline>(7))); }},
        {"index buffer",
         [&] {
             EXPECT_FALSE(
                 cache.SkipIndexBuffer(FakeHandle<vk::Buffer>(9), 0, vk::IndexType::eUint16));
         }},
        {"vertex input", [&] { EXPECT_FALSE(cache.SkipVertexInput(bindings, {})); }},
    };
    for (const auto& [what, bind] : unmoving) {
        SCOPED_TRACE(what);
        // The epoch is read anew for each entry, so the check is about this one bind and not about
        // the sum of those before it.
        const u64 before = cache.push_epoch;
        bind();
        EXPECT_EQ(cache.push_epoch, before);
    }
    const std::vector<std::pair<const char*, std::function<void()>>> moving{
        {"other constants", [&] { EXPECT_FALSE(push(layout, other_values.data(), 16)); }},
        {"other constant layout", [&] { EXPECT_FALSE(push(other_layout, values.data(), 16)); }},
        {"constants too big to hold", [&] { EXPECT_FALSE(push(layout, too_big.data(), 800)); }},
        {"other descriptors", [&] { EXPECT_FALSE(push_descriptors(layout, 0, other_writes)); }},
        {"other descriptor layout",
         [&] { EXPECT_FALSE(push_descriptors(other_layout, 0, writes)); }},
        {"descriptors of another set", [&] { EXPECT_FALSE(push_descriptors(layout, 1, writes)); }},
        {"descriptors that cannot be held",
         [&] { EXPECT_FALSE(push_descriptors(layout, 0, chained)); }},
        {"descriptors forgotten", [&] { cache.ForgetDescriptors(graphics); }},
        {"everything forgotten", [&] { cache.Forget(); }},
    };
    for (const auto& [what, change] : moving) {
        SCOPED_TRACE(what);
        // The cache holds the first push again before each change.
        push(layout, values.data(), 16);
        push_descriptors(layout, 0, writes);
        EXPECT_TRUE(push(layout, values.data(), 16));
        EXPECT_TRUE(push_descriptors(layout, 0, writes));
        // Read after the restoring pushes, since they can move the epoch themselves.
        const u64 before = cache.push_epoch;
        change();
        // The epoch must grow, but by how much is left open.
        EXPECT_GT(cache.push_epoch, before);
    }
}

TEST_F(BindCacheTest, SwitchOffDropsNothingButKeepsCounting) {
    Common::Perf::GetTuning().skip_redundant_binds = false;
    using Counter = Common::Perf::Counter;
    const u64 binds = Total(Counter::PipelineBinds);
    const u64 skipped = Total(Counter::PipelineBindsSkipped);
    const auto pipeline = FakeHandle<vk::Pipeline>(0x10);
    const auto layout = FakeHandle<vk::PipelineLayout>(0x20);
    const u32 value = 1;
    for (int i = 0; i < 3; ++i) {
        // The same pipeline three times in a row, and no call may be dropped while the switch is
        // off.
        EXPECT_FALSE(cache.SkipPipeline(vk::PipelineBindPoint::eGraphics, pipeline));
        EXPECT_FALSE(cache.SkipPush(layout, vk::ShaderStageFlagBits::eVertex, 0, 4, &value));
        EXPECT_FALSE(cache.SkipVertexInput({}, {}));
        EXPECT_FALSE(cache.SkipDescriptors(vk::PipelineBindPoint::eGraphics, layout, 0, {}));
    }
    // The binds are still counted with the switch off, while the count of skipped ones stands
    // still.
    EXPECT_EQ(Total(Counter::PipelineBinds), binds + 3);
    EXPECT_EQ(Total(Counter::PipelineBindsSkipped), skipped);
    // With the switch on again the remembered state is used at once.
    Common::Perf::GetTuning().skip_redundant_binds = true;
    EXPECT_TRUE(cache.SkipPipeline(vk::PipelineBindPoint::eGraphics, pipeline));
    // An empty list of descriptors is remembered and skipped on repetition, unlike an empty push
    // of constants.
    EXPECT_TRUE(cache.SkipDescriptors(vk::PipelineBindPoint::eGraphics, layout, 0, {}));
    cache.Forget();
    // Once the cache has forgotten, the bind is recorded although the switch is on.
    EXPECT_FALSE(cache.SkipPipeline(vk::PipelineBindPoint::eGraphics, pipeline));
    EXPECT_FALSE(cache.SkipDescriptors(vk::PipelineBindPoint::eGraphics, layout, 0, {}));
}

} // namespace
} // namespace Vulkan
