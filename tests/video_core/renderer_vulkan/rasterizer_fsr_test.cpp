// The FSR 3 hooks at the game's resolve, driven by pixel shaders whose binary-info trailers carry
// the hashes of the game's passes. This build has no FSR 3 back end: every frame must keep the
// game's own resolve, and the hooks' captures and counters must still follow the game's passes.
#include <array>
#include <cstring>
#include <string>

#include "rasterizer_draw_fixture.h"
#include "video_core/renderer_vulkan/vk_fsr_hooks.h"

namespace Vulkan::Test {
namespace {

const auto Everywhere = [](u32, u32) { return true; };

class RasterizerFsrTest : public RasterizerDrawTest {
protected:
    void SetUp() override {
        RasterizerDrawTest::SetUp();
        probe = LoadShader("ps_probe", FsrPass::PhaseProbe);
        g_fsr_scene = {};
        g_fsr_programs = {};
        kel::fsr::g_enabled = true;
        fsr_resolves = kel::fsr::g_stats.fsr_resolves.load();
        game_resolves = kel::fsr::g_stats.game_resolves.load();
    }
    void TearDown() override {
        kel::fsr::g_enabled = false;
        RasterizerDrawTest::TearDown();
    }

    // A 64 x 64 linear RGBA8 texture whose texel (x, y) is `value` + x.
    u32* AddTexture(u32 value) {
        u32* texels = reinterpret_cast<u32*>(GuestHeap::Get().Block(Size * Size * 4));
        for (u32 i = 0; i < Size * Size; ++i) {
            texels[i] = (value + i % Size) | 0xFF000000u;
        }
        return texels;
    }
    // The pixel shader samples `texture` at each pixel centre.
    void SampleWith(u64 hash, const u32* texture) {
        SetProgram(regs->ps_program, LoadShader("ps_sample", hash));
        regs->ps_program.settings.num_user_regs = 12;
        const AmdGpu::Image tsharp = Rgba8Tsharp(texture, Size, Size, LinearAligned);
        regs->ps_program.user_data.fill(0);
        std::memcpy(regs->ps_program.user_data.data(), tsharp.raw, sizeof(tsharp.raw));
    }
    // The phase probe reads byte 48 of `buffer`, `bytes` long.
    void ProbeWith(const void* buffer, u32 bytes) {
        SetProgram(regs->ps_program, probe);
        regs->ps_program.settings.num_user_regs = 4;
        regs->ps_program.user_data.fill(0);
        const auto words = BufferWords(buffer, bytes);
        std::memcpy(regs->ps_program.user_data.data(), words.data(), sizeof(words));
    }
    void AddDepth() {
        u8* depth = GuestHeap::Get().Block(Size * Size * 4);
        auto& db = regs->depth_buffer;
        db.z_info.format = AmdGpu::ZFormat::Z32Float;
        db.z_read_base = static_cast<u32>(reinterpret_cast<u64>(depth) >> 8);
        db.z_write_base = db.z_read_base;
        db.depth_size.pitch_tile_max = Size / 8 - 1;
        db.depth_size.height_tile_max = Size / 8 - 1;
        db.depth_slice.tile_max = Size * Size / 64 - 1;
        regs->depth_control.depth_enable = 1;
        regs->depth_control.depth_func = AmdGpu::CompareFunc::Always;
    }
    void Draw(Pm4Builder& b) {
        EmitState(b);
        b.DrawIndexAuto(3);
    }
    void RunDraw() {
        Pm4Builder b;
        Draw(b);
        Submit(b);
        ASSERT_TRUE(EndFrameAndWait());
    }
    FsrScene Scene() {
        FsrScene scene;
        cp->SendCommand<true>([&] { scene = g_fsr_scene; });
        return scene;
    }
    static void ExpectTexture(const u32* pixels, u32 value) {
        ExpectPixels(pixels, Everywhere, [&](float u, float) {
            const u32 x = static_cast<u32>(u * Size);
            const u32 texel = value + x;
            return std::array{(texel & 0xFF) / 255.0f, ((texel >> 8) & 0xFF) / 255.0f,
                              ((texel >> 16) & 0xFF) / 255.0f, 1.0f};
        });
    }

    u8* probe{};
    u64 fsr_resolves{};
    u64 game_resolves{};
};

TEST_F(RasterizerFsrTest, FullPathKnowsTheGamesPassesByTheirTrailer) {
    struct Case {
        const char* name;
        u64 hash;
        bool fsr;
    };
    for (const Case& c : {Case{"scene", FsrPass::SceneCapture, true},
                          Case{"probe", FsrPass::PhaseProbe, true},
                          Case{"dispatch", FsrPass::Dispatch, true},
                          Case{"resolve", FsrPass::ResolveScene, true},
                          Case{"motion resolve", FsrPass::ResolveMotion, true},
                          Case{"quiet", FsrPass::Quiet, true},
                          Case{"other", 0x9501, false}}) {
        SCOPED_TRACE(c.name);
        SetProgram(regs->ps_program, LoadShader("ps_uv", c.hash));
        EXPECT_EQ(FsrFullPath(*regs), c.fsr);
        // Answered again from the program memo.
        EXPECT_EQ(FsrFullPath(*regs), c.fsr);
    }
    // Code without a trailer is no pass of the game, and not fatal.
    u32* bare = reinterpret_cast<u32*>(
        GuestHeap::Get().Block(4 * (AmdGpu::BinaryInfoSearchDwords + 64)));
    bare[0] = 0xBF810000; // s_endpgm
    SetProgram(regs->ps_program, reinterpret_cast<u8*>(bare));
    EXPECT_FALSE(FsrFullPath(*regs));
    regs->ps_program.address = 0;
    EXPECT_FALSE(FsrFullPath(*regs));
    kel::fsr::g_enabled = false;
    SetProgram(regs->ps_program, LoadShader("ps_uv", FsrPass::ResolveMotion));
    EXPECT_FALSE(FsrFullPath(*regs));
}

TEST_F(RasterizerFsrTest, PhaseProbeReadsTheJitterPhaseFromItsBuffer) {
    struct Case {
        const char* name;
        float value;
        u32 bytes;
        int phase;
    };
    float* constants = reinterpret_cast<float*>(GuestHeap::Get().Block(256));
    int frames = 0;
    for (const Case& c : {Case{"phase 1", 1.0f, 64, 1}, Case{"phase 2", 2.0f, 64, 2},
                          Case{"other value", 0.5f, 64, 0},
                          // Too small to hold the value: the probe still counts.
                          Case{"48-byte buffer", 2.0f, 48, 0}}) {
        SCOPED_TRACE(c.name);
        constants[12] = c.value;
        ProbeWith(constants, c.bytes);
        RunDraw();
        const FsrScene scene = Scene();
        EXPECT_EQ(scene.phase, c.phase);
        EXPECT_EQ(scene.frames, ++frames);
    }
    // The probe's own draws are recorded: the last one read past its buffer, which gives 0.
    Pm4Builder none;
    RunAndWriteBack(none);
    EXPECT_EQ(LoadGuest<u32>(targets[0]), 0xFF000000u);
}

TEST_F(RasterizerFsrTest, HooksStayQuietWhileFsrIsOff) {
    kel::fsr::g_enabled = false;
    float* constants = reinterpret_cast<float*>(GuestHeap::Get().Block(256));
    constants[12] = 1.0f;
    ProbeWith(constants, 64);
    RunDraw();
    SampleWith(FsrPass::ResolveMotion, AddTexture(0x102030));
    RunDraw();
    const FsrScene scene = Scene();
    EXPECT_EQ(scene.phase, -1);
    EXPECT_EQ(scene.frames, 0);
    EXPECT_EQ(scene.output_address, 0u);
    EXPECT_EQ(kel::fsr::g_stats.game_resolves.load(), game_resolves);
}

// A whole frame of the game's passes. Without the FSR 3 back end the dispatch cannot be prepared,
// so no resolve is replaced: the game's resolve draws, and each one is counted as the game's.
TEST_F(RasterizerFsrTest, FrameWithoutTheBackEndKeepsTheGamesResolve) {
    AddDepth();
    const u32* scene_colour = AddTexture(0x000010);
    const u32* motion = AddTexture(0x204000);
    float* constants = reinterpret_cast<float*>(GuestHeap::Get().Block(256));
    constants[12] = 1.0f;

    SampleWith(FsrPass::SceneCapture, scene_colour);
    RunDraw();
    ProbeWith(constants, 64);
    RunDraw();
    SampleWith(FsrPass::ResolveMotion, motion);
    RunDraw();
    FsrScene scene = Scene();
    EXPECT_TRUE(scene.color);
    EXPECT_TRUE(scene.depth);
    EXPECT_TRUE(scene.motion);
    EXPECT_EQ(scene.phase, 1);
    EXPECT_EQ(scene.frames, 0);
    EXPECT_EQ(scene.output_address, reinterpret_cast<u64>(targets[0]));
    EXPECT_EQ(kel::fsr::g_stats.game_resolves.load(), game_resolves + 1);

    // Every input is there; only the back end is missing.
    testing::internal::CaptureStderr();
    SampleWith(FsrPass::Dispatch, scene_colour);
    RunDraw();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("FSR: context create failed"), std::string::npos) << err;
    EXPECT_FALSE(Scene().dispatched);

    SampleWith(FsrPass::ResolveMotion, motion);
    targets[0] = AddTarget(0);
    Pm4Builder b;
    Draw(b);
    RunAndWriteBack(b);
    ExpectTexture(targets[0], 0x204000);
    EXPECT_EQ(kel::fsr::g_stats.game_resolves.load(), game_resolves + 2);
    EXPECT_EQ(kel::fsr::g_stats.fsr_resolves.load(), fsr_resolves);
}

} // namespace
} // namespace Vulkan::Test
