// The FSR glue over the scripted SDK back end, whose dispatches copy their input into their
// output: context creation and its failures, the upscale and frame-generation dispatches read back
// from the device, frame timing and the flip decisions.

#include <cmath>

#include "tests/fsr-vulkan/ffx_sdk_test_backend.h"
#include "tests/gpu/fsr_glue_fixture.h"

namespace kel::fsr::test {
namespace {

using ffx_test::Call;
using ffx_test::GetScript;

constexpr u32 kRed = 0xff2040c0u;
constexpr u32 kGreen = 0xff30c020u;
constexpr u32 kBlue = 0xffc02010u;

// Red and blue exchanged.
u32 SwapRb(u32 rgba) {
    return (rgba & 0xff00ff00u) | ((rgba & 0xffu) << 16) | ((rgba >> 16) & 0xffu);
}

class FsrScriptedTest : public FsrGlueTest {
protected:
    void SetUp() override {
        FsrGlueTest::SetUp();
        ffx_test::ResetScript();
    }
    void TearDown() override {
        FsrGlueTest::TearDown();
        EXPECT_EQ(GetScript().live_backend_contexts, 0) << "a context outlived its reset";
    }

    // Every owned object of the glue is empty: nothing was left behind.
    static void ExpectNothingOwned() {
        for (const Owned* owned : {&g.output, &g.down, &g.swapped, &fg.hudless, &fg.current,
                                   &fg.output}) {
            EXPECT_FALSE(owned->image);
            EXPECT_EQ(owned->allocation, nullptr);
        }
        EXPECT_FALSE(fg.view);
        EXPECT_EQ(g.context, nullptr);
        EXPECT_EQ(fg.context, nullptr);
        EXPECT_EQ(GetScript().live_backend_contexts, 0);
    }

    // One game frame: the FSR dispatch and copy-out, then the frame-generation prepare.
    bool GameFrame(const Scene& scene, const TestImage& target, Frame& frame) {
        if (!Dispatch(scene, frame)) {
            return false;
        }
        CopyOut(frame, target);
        FgPrepared prepared{};
        if (!FgPrepare(instance(), frame, prepared)) {
            return false;
        }
        Submit([&](vk::CommandBuffer cmd) { FgRecordPrepare(cmd, frame, prepared); });
        return true;
    }
};

// Each case breaks one step of bringing FSR up; every failure is printed once, keeps the game's
// rendering and leaves no context or image behind.
TEST_F(FsrScriptedTest, CreationFailuresLeaveNothingBehind) {
    struct Case {
        const char* name;
        void (*script)(ffx_test::Script&);
        int owned_budget;
        bool upscale_fails;
        const char* message;
    };
    const Case cases[] = {
        {"no SDK", [](ffx_test::Script& s) { s.present = false; }, -1, true,
         "FSR: context create failed (-6), the game's own resolve stays\n"},
        {"no SDK interface", [](ffx_test::Script& s) { s.Result(Call::GetInterface) = ffx_sdk::FFX_ERROR_BACKEND_API_ERROR; },
         -1, true, "FSR: context create failed (-7), the game's own resolve stays\n"},
        {"upscaler refused after its back end",
         [](ffx_test::Script& s) {
             s.Result(Call::UpscalerCreate) = ffx_sdk::FFX_ERROR_OUT_OF_MEMORY;
             s.backend_before_failure = true;
         },
         -1, true, "FSR: context create failed (-5), the game's own resolve stays\n"},
        {"no output image", [](ffx_test::Script&) {}, 0, true,
         "FSR: output allocation failed, the game's own resolve stays\n"},
        {"no frame-generation images", [](ffx_test::Script&) {}, 2, false,
         "FG: image allocation failed, no frame generation\n"},
        {"no frame-generation view", [](ffx_test::Script&) {}, 4, false,
         "FG: output view failed, no frame generation\n"},
        {"optical flow refused",
         [](ffx_test::Script& s) { s.Result(Call::FlowCreate) = ffx_sdk::FFX_ERROR_INVALID_ARGUMENT; }, -1,
         false, "FG: context create failed (-4), no frame generation\n"},
        {"interpolation refused after its back end",
         [](ffx_test::Script& s) {
             s.Result(Call::InterpCreate) = ffx_sdk::FFX_ERROR_BACKEND_API_ERROR;
             s.backend_before_failure = true;
         },
         -1, false, "FG: context create failed (-7), no frame generation\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Release();
        ffx_test::ResetScript();
        c.script(GetScript());
        SetOwnedBudget(c.owned_budget);
        const Scene scene = MakeScene(kRed);
        const TestImage target = MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 8);
        std::string log = Log([&] {
            for (int i = 0; i < 3; ++i) {
                Frame frame;
                EXPECT_EQ(GameFrame(scene, target, frame), false);
                Advance(16);
            }
        });
        EXPECT_EQ(Count(log, c.message), 1) << log;
        if (c.upscale_fails) {
            EXPECT_TRUE(g.failed);
            EXPECT_FALSE(Upscaling());
            ExpectNothingOwned();
            EXPECT_EQ(Count(log, "FG:"), 0) << log;
        } else {
            // The upscaler runs on; only frame generation is off for the run.
            EXPECT_EQ(Count(log, "FSR: context created at 16x8, output 16x8\n"), 1) << log;
            EXPECT_TRUE(fg.failed);
            for (const Owned* owned : {&fg.hudless, &fg.current, &fg.output}) {
                EXPECT_FALSE(owned->image);
            }
            EXPECT_FALSE(fg.view);
            EXPECT_EQ(fg.context, nullptr);
            EXPECT_EQ(GetScript().live_backend_contexts, 1) << "only the upscaler's";
            EXPECT_EQ(Read(target, vk::ImageLayout::eTransferDstOptimal),
                      std::vector<u32>(16 * 8, kRed));
        }
        bool show = true;
        EXPECT_FALSE(FgBeginDispatch({target.image, 16, 8}, show));
        EXPECT_FALSE(show);
        (void)device().waitIdle();
    }
}

TEST_F(FsrScriptedTest, AntiAliasingReplacesTheResolveAtTheRenderSize) {
    const Scene scene = MakeScene(kRed);
    const TestImage target = MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 8);
    Frame frame;
    std::string log = Log([&] { ASSERT_TRUE(Dispatch(scene, frame, 1)); });
    EXPECT_EQ(Count(log, "FSR: context created at 16x8, output 16x8\n"), 1) << log;
    EXPECT_EQ(Count(log, "FSR: frame 0 phase 1 jitter +0.250 +0.250 mv scale -16 -8 dt 16.67 ms\n"),
              1)
        << log;
    EXPECT_FALSE(Upscaling());
    EXPECT_EQ(frame.output.width, 16u);
    EXPECT_EQ(frame.output.format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_TRUE(frame.reset);
    EXPECT_EQ(GetScript().Calls(Call::UpscalerDispatch), 1);
    CopyOut(frame, target);
    EXPECT_EQ(Read(target.image, 16, 8, vk::ImageLayout::eTransferDstOptimal),
              std::vector<u32>(16 * 8, kRed));

    // A scene of another size never gets a context of its own.
    const Scene other = MakeScene(kGreen, 32, 16);
    Frame refused;
    EXPECT_FALSE(Dispatch(other, refused));
    EXPECT_FALSE(Dispatch(other, refused));
    Log([&] { EXPECT_TRUE(Dispatch(scene, frame)); });
    EXPECT_EQ(GetScript().Calls(Call::UpscalerCreate), 1);
}

// The output size the runtime program names: used only when the answer is non-zero and at least
// the render size.
TEST_F(FsrScriptedTest, OutputSizeComesFromTheRuntimeProgram) {
    struct Case {
        OutputSizeAnswer answer;
        u32 width, height;
    };
    const Case cases[] = {
        {{0, 0, 0}, 16, 8},   {{0, 64, 32}, 16, 8}, {{1, 8, 4}, 16, 8},
        {{1, 32, 4}, 16, 8},  {{1, 16, 8}, 16, 8},  {{1, 32, 16}, 32, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.answer.result << " " << c.answer.width << "x" << c.answer.height);
        Release();
        g_output_size = c.answer;
        const Scene scene = MakeScene(kRed);
        Frame frame;
        Log([&] { ASSERT_TRUE(Dispatch(scene, frame)); });
        EXPECT_EQ(frame.output.width, c.width);
        EXPECT_EQ(frame.output.height, c.height);
        EXPECT_EQ(GetScript().upscaler_create.maxUpscaleSize.width, c.width);
        EXPECT_EQ(Upscaling(), c.width != 16);
        EXPECT_EQ(bool(g.down.image), c.width != 16);
        (void)device().waitIdle();
    }
}

// Upscaled to 32x16: the stand-in SDK copies the 16x8 scene into the output's top-left quarter,
// which the copy-out scales down for the game's target or, with red and blue swapped, copies at
// the output size.
TEST_F(FsrScriptedTest, UpscaledOutputIsScaledDownOrSwapped) {
    g_output_size = {1, 32, 16};
    const Scene scene = MakeScene(kRed);
    Frame frame;
    Log([&] { ASSERT_TRUE(Dispatch(scene, frame)); });
    ASSERT_TRUE(Upscaling());

    const TestImage target = MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 8);
    CopyOut(frame, target);
    const std::vector<u32> down = Read(target.image, 16, 8, vk::ImageLayout::eTransferDstOptimal);
    for (u32 y = 0; y < 4; ++y) {
        for (u32 x = 0; x < 8; ++x) {
            EXPECT_EQ(down[y * 16 + x], kRed) << x << "," << y;
        }
    }

    const TestImage wide = MakeImage(vk::Format::eR8G8B8A8Unorm, 32, 16);
    Log([&] { ASSERT_TRUE(Dispatch(scene, frame)); });
    CopyOut(frame, wide, true);
    const std::vector<u32> swapped = Read(wide.image, 32, 16, vk::ImageLayout::eTransferDstOptimal);
    for (u32 y = 0; y < 8; ++y) {
        for (u32 x = 0; x < 16; ++x) {
            EXPECT_EQ(swapped[y * 32 + x], SwapRb(kRed)) << x << "," << y;
        }
    }
}

// Without upscaling there is no down-scaled image; a target of another size gets the part both
// cover, and a swap that has no image to go through is a plain copy.
TEST_F(FsrScriptedTest, CopyOutToATargetOfAnotherSize) {
    const Scene scene = MakeScene(kRed);
    Frame frame;
    Log([&] { ASSERT_TRUE(Dispatch(scene, frame)); });
    const TestImage small = MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 4);
    CopyOut(frame, small, true);
    EXPECT_EQ(Read(small.image, 8, 4, vk::ImageLayout::eTransferDstOptimal),
              std::vector<u32>(8 * 4, kRed));
    const TestImage large = MakeImage(vk::Format::eR8G8B8A8Unorm, 32, 16);
    CopyOut(frame, large);
    const std::vector<u32> pixels = Read(large.image, 32, 16, vk::ImageLayout::eTransferDstOptimal);
    EXPECT_EQ(pixels[0], kRed);
    EXPECT_EQ(pixels[7 * 32 + 15], kRed);
    EXPECT_EQ(pixels[7 * 32 + 16], 0x11111111u);
    EXPECT_EQ(pixels[8 * 32], 0x11111111u);
}

TEST_F(FsrScriptedTest, FrameTimingAndHistoryResets) {
    const Scene scene = MakeScene(kRed);
    struct Step {
        double gap_ms;
        void (*before)();
        bool reset;
        float frame_ms;
    };
    const Step steps[] = {
        {0, nullptr, true, 16.667f},
        {20, nullptr, false, 20.0f},
        {250, nullptr, false, 16.667f},
        {0.5, nullptr, false, 16.667f},
        {30, [] { SetEnabled(false); SetEnabled(true); }, true, 30.0f},
        {30, nullptr, false, 30.0f},
        {30, [] { SetEnabled(true); }, false, 30.0f},
    };
    u64 id = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(id);
        Advance(step.gap_ms);
        if (step.before) {
            step.before();
        }
        Frame frame;
        Log([&] { ASSERT_TRUE(Dispatch(scene, frame)); });
        EXPECT_EQ(frame.reset, step.reset);
        EXPECT_NEAR(frame.frame_ms, step.frame_ms, 0.01f);
        EXPECT_EQ(frame.frame_id, id);
        EXPECT_EQ(GetScript().upscaler_dispatch.reset, step.reset);
        ++id;
    }
    EXPECT_FALSE(g_restart);
}

TEST_F(FsrScriptedTest, JitterAndSharpeningReachTheSdk) {
    const Scene scene = MakeScene(kRed);
    struct Case {
        s32 phase;
        float jitter;
        int sharpness;
        bool sharpen;
    };
    const Case cases[] = {{1, 0.25f, 0, false}, {2, -0.25f, 50, true}, {0, 0.0f, 100, true},
                          {7, 0.0f, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        SetSharpness(c.sharpness);
        Frame frame;
        Log([&] { ASSERT_TRUE(Dispatch(scene, frame, c.phase)); });
        const auto& d = GetScript().upscaler_dispatch;
        EXPECT_EQ(d.jitterOffset[0], c.jitter);
        EXPECT_EQ(d.jitterOffset[1], c.jitter);
        EXPECT_EQ(d.motionVectorScale[0], -16.0f);
        EXPECT_EQ(d.motionVectorScale[1], -8.0f);
        EXPECT_EQ(d.enableSharpening, c.sharpen);
        EXPECT_FLOAT_EQ(d.sharpness, c.sharpness / 100.0f);
        Advance(16);
    }
}

// A frame whose depth is smaller than the scene is refused before anything is recorded; the refusal is printed for the
// first eight frames only.
TEST_F(FsrScriptedTest, RefusedFramesKeepTheGamesResolve) {
    const Scene scene = MakeScene(kRed);
    std::string log = Log([&] {
        for (int i = 0; i < 10; ++i) {
            Frame frame{};
            ASSERT_TRUE(Prepare(instance(), 16, 8, frame));
            frame.color = scene.color.AsFsr();
            frame.depth = scene.depth.AsFsr();
            frame.depth.width = 8;
            frame.motion = scene.motion.AsFsr();
            EXPECT_FALSE(Check(frame));
        }
    });
    EXPECT_EQ(Count(log, "FSR: dispatch refused (issues 0x20), the game's resolve stays\n"), 8) << log;
    EXPECT_EQ(GetScript().Calls(Call::UpscalerDispatch), 0);
}

TEST_F(FsrScriptedTest, FramesAreInterpolatedBetweenFlips) {
    const TestImage target = MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 8);
    const TestImage flip_image = MakeImage(vk::Format::eR8G8B8A8Srgb, 16, 8);
    const u32 colors[] = {kRed, kGreen, kBlue};
    std::string log;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Scene scene = MakeScene(colors[i]);
        Frame frame;
        log += Log([&] { ASSERT_TRUE(GameFrame(scene, target, frame)); });
        // The flipped picture differs from the HUD-less scene, as a HUD would make it.
        Fill(flip_image, colors[i] ^ 0x00ffffffu, vk::ImageLayout::eTransferSrcOptimal);
        const std::vector<u32> flipped = Read(flip_image, vk::ImageLayout::eTransferSrcOptimal);
        bool show = false;
        log += Log([&] { ASSERT_TRUE(FgBeginDispatch({flip_image.image, 16, 8}, show)); });
        EXPECT_EQ(show, i != 0) << "the first interpolation has nothing before it";
        Submit([&](vk::CommandBuffer cmd) { FgRecordDispatch(cmd, {flip_image.image, 16, 8}); });
        EXPECT_EQ(Read(fg.current.image, 16, 8), flipped);
        EXPECT_NE(flipped[0], colors[i]);
        EXPECT_EQ(Read(fg.output.image, 16, 8, vk::ImageLayout::eShaderReadOnlyOptimal),
                  std::vector<u32>(16 * 8, colors[i]));
        EXPECT_EQ(GetScript().interp_prepare.frameID, u64(i));
        EXPECT_EQ(GetScript().interp_dispatch.frameID, u64(i));
        Advance(16);
    }
    EXPECT_TRUE(FgView());
    EXPECT_EQ(Count(log, "FG: context created at 16x8\n"), 1) << log;
    EXPECT_EQ(Count(log, "FG: dispatch 1 shown 0 dt 16.67 ms\n"), 1) << log;
    EXPECT_EQ(Count(log, "FG: dispatch 2 shown 1 dt 16.00 ms\n"), 1) << log;
    EXPECT_EQ(Count(log, "FG: dispatch 3"), 0) << log;
    EXPECT_EQ(GetStats().fg_skipped.load(), 1u);
    EXPECT_EQ(GetScript().Calls(Call::InterpDispatch), 3);
}

// Flips without a fresh prepare, after a switch change or at another size are skipped, and the
// next prepared frame discards its history.
TEST_F(FsrScriptedTest, FlipsThatAreSkipped) {
    const TestImage target = MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 8);
    const TestImage flip_image = MakeImage(vk::Format::eR8G8B8A8Srgb, 16, 8);
    const TestImage other = MakeImage(vk::Format::eR8G8B8A8Srgb, 32, 16);
    const Scene scene = MakeScene(kRed);
    const auto frame_then_flip = [&](const TestImage& flipped, bool& show) {
        Frame frame;
        EXPECT_TRUE(GameFrame(scene, target, frame));
        Advance(16);
        return FgBeginDispatch({flipped.image, flipped.width, flipped.height}, show);
    };
    bool show = false;
    Log([&] {
        EXPECT_TRUE(frame_then_flip(flip_image, show));
        EXPECT_FALSE(show);
        EXPECT_TRUE(frame_then_flip(flip_image, show));
        EXPECT_TRUE(show);
        // A flip with nothing prepared since the last one.
        EXPECT_FALSE(FgBeginDispatch({flip_image.image, 16, 8}, show));
        EXPECT_FALSE(show);
    });
    EXPECT_EQ(GetStats().fg_skipped.load(), 2u);

    struct Case {
        const char* name;
        void (*before)();
        bool other_size;
    };
    const Case cases[] = {
        {"frame generation switched on", [] { SetFgEnabled(true); }, false},
        {"anti-aliasing switched on", [] { SetEnabled(true); }, false},
        {"flip at another size", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 skipped = GetStats().fg_skipped.load();
        Log([&] {
            if (c.before) {
                c.before();
            }
            EXPECT_FALSE(frame_then_flip(c.other_size ? other : flip_image, show));
            EXPECT_FALSE(show);
            // The next frame starts a fresh history: interpolated, not shown.
            EXPECT_TRUE(frame_then_flip(flip_image, show));
            EXPECT_FALSE(show);
            EXPECT_TRUE(frame_then_flip(flip_image, show));
            EXPECT_TRUE(show);
        });
        EXPECT_EQ(GetStats().fg_skipped.load(), skipped + 2);
    }

    // Frame generation off: nothing is prepared.
    SetFgEnabled(false);
    Frame frame;
    EXPECT_FALSE(GameFrame(scene, target, frame));
}

// 120 ms against an average of about 16 ms is a hitch: counted, the average stays, and the frame
// is prepared with a reset so its interpolation is not shown.
TEST_F(FsrScriptedTest, HitchesResetFrameGeneration) {
    const TestImage target = MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 8);
    const Scene scene = MakeScene(kRed);
    bool show = false;
    const auto frame_then_flip = [&](double gap) {
        Advance(gap);
        Frame frame;
        Dispatch(scene, frame);
        FgPrepared prepared{};
        const bool ok = FgPrepare(instance(), frame, prepared);
        EXPECT_TRUE(ok);
        FgBeginDispatch({target.image, 16, 8}, show);
        return prepared;
    };
    Log([&] {
        for (int i = 0; i < 4; ++i) {
            frame_then_flip(16.667);
        }
        const float average = fg.average_ms;
        EXPECT_NEAR(average, 16.667f, 0.01f);
        EXPECT_TRUE(show);

        const FgPrepared hitch = frame_then_flip(120);
        EXPECT_TRUE(hitch.reset);
        EXPECT_NEAR(hitch.frame_ms, 120.0f, 0.01f);
        EXPECT_EQ(fg.average_ms, average);
        EXPECT_FALSE(show);
        EXPECT_EQ(GetStats().hitches.load(), 1u);
        EXPECT_EQ(GetStats().last_hitch_ms.load(), 120u);

        // 49 ms is below the 50 ms floor: no hitch, and the average moves towards it.
        const FgPrepared slow = frame_then_flip(49);
        EXPECT_FALSE(slow.reset);
        EXPECT_TRUE(show);
        EXPECT_NEAR(fg.average_ms, average + (49.0f - average) * 0.0625f, 0.01f);
        EXPECT_EQ(GetStats().hitches.load(), 1u);
    });
}

// The presenter hands over a generated frame only when the flip shows one; the flip submission
// takes each exactly once, in flip order.
TEST_F(FsrScriptedTest, GeneratedFramesAreTakenOncePerFlip) {
    const TestImage target = MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 8);
    const TestImage flip_image = MakeImage(vk::Format::eR8G8B8A8Srgb, 16, 8);
    const Scene scene = MakeScene(kRed);
    Vulkan::Frame* const pool[] = {reinterpret_cast<Vulkan::Frame*>(0x1000),
                                   reinterpret_cast<Vulkan::Frame*>(0x2000),
                                   reinterpret_cast<Vulkan::Frame*>(0x3000),
                                   reinterpret_cast<Vulkan::Frame*>(0x4000),
                                   reinterpret_cast<Vulkan::Frame*>(0x5000)};
    std::vector<Vulkan::Frame*> taken;
    Log([&] {
        for (int i = 0; i < 5; ++i) {
            if (i == 3) {
                SetFgEnabled(true);
            }
            Frame frame;
            EXPECT_TRUE(GameFrame(scene, target, frame));
            bool show = false;
            FgBeginDispatch({flip_image.image, 16, 8}, show);
            SetGeneratedFrame(show ? pool[i] : nullptr);
            taken.push_back(TakeGeneratedFrame());
            EXPECT_EQ(TakeGeneratedFrame(), nullptr) << "taken twice";
            Advance(16);
        }
    });
    // The first flip has nothing before it; the restart at the fourth skips it and the fifth
    // starts a fresh history.
    const std::vector<Vulkan::Frame*> expected = {nullptr, pool[1], pool[2], nullptr, nullptr};
    EXPECT_EQ(taken, expected);
}

} // namespace
} // namespace kel::fsr::test
