// A stage prepared through its program, not taken over from the pre-walk, is served by what its
// last preparation gave while everything that preparation stood on holds. Each case draws in a
// base state and again after one change, in one submission; the second draw must render what its
// own state gives, and gets a new pipeline exactly when the change feeds one of its stages'
// permutations. With the entries switched off the same draws give the same bytes.
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "common/perf.h"
#include "common/perf_tuning.h"
#include "rasterizer_draw_fixture.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace Vulkan::Test {
namespace {

using Counter = Common::Perf::Counter;

class RasterizerPreparedStageTest : public RasterizerDrawTest {
protected:
    void SetUp() override {
        auto& tuning = Common::Perf::GetTuning();
        saved_scout = tuning.scout.load();
        saved_memo = tuning.prepared_stage_memo.load();
        // Without the pre-walk every stage is prepared through its program.
        tuning.scout = false;
        RasterizerDrawTest::SetUp();
    }
    void TearDown() override {
        RasterizerDrawTest::TearDown();
        auto& tuning = Common::Perf::GetTuning();
        tuning.scout = saved_scout;
        tuning.prepared_stage_memo = saved_memo;
    }

    struct Rendered {
        std::vector<u32> pixels;
        u32 new_pipelines;
        // Stages the entries served.
        u64 hits;
    };

    // Runs the packets with the entries on or off and reads target 0 back.
    Rendered Run(Pm4Builder& b, bool memo) {
        Common::Perf::GetTuning().prepared_stage_memo = memo;
        const u32 pipelines = raster->GetPipelineCache().NewPipelineCount();
        const u64 hits = Common::Perf::Total(Counter::PreparedStageHits);
        RunAndWriteBack(b);
        Rendered rendered{std::vector<u32>(Size * Size),
                          raster->GetPipelineCache().NewPipelineCount() - pipelines,
                          Common::Perf::Total(Counter::PreparedStageHits) - hits};
        for (u32 i = 0; i < Size * Size; ++i) {
            rendered.pixels[i] = LoadGuest<u32>(&targets[0][i]);
        }
        return rendered;
    }

    bool saved_scout{};
    bool saved_memo{};
};

u32 Texel(u32 x, u32 y, u32 seed) {
    return (x * 4 + seed) % 256 | ((y * 4) % 256) << 8 | ((x ^ y) * 4 + seed * 37) % 256 << 16 |
           0xFFu << 24;
}

// Red and blue traded.
u32 Swapped(u32 texel) {
    return (texel >> 16 & 0xFF) | (texel & 0xFF00FF00u) | (texel & 0xFF) << 16;
}

TEST_F(RasterizerPreparedStageTest, ASecondDrawGetsANewPipelineExactlyWhenItsStagesWould) {
    const u8* ps_sample = LoadShader("ps_sample", 0x9505);
    // A linear 64 x 64 texture per seed: with an all-zero S# (point sampling) each pixel centre
    // reads its own texel.
    const auto texture = [](u32 seed) {
        u32* texels = reinterpret_cast<u32*>(GuestHeap::Get().Block(Size * Size * 4));
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                texels[y * Size + x] = Texel(x, y, seed);
            }
        }
        return Rgba8Tsharp(texels, Size, Size, LinearAligned);
    };
    const AmdGpu::Image first = texture(1);
    const AmdGpu::Image second = texture(2);
    AmdGpu::Image swapped = first;
    swapped.dst_sel_x = 6;
    swapped.dst_sel_z = 4;
    const auto sample = [&](const AmdGpu::Image& tsharp) {
        regs->ps_program.user_data = {};
        std::memcpy(regs->ps_program.user_data.data(), tsharp.raw, sizeof(tsharp.raw));
    };
    const auto base = [&] {
        SetProgram(regs->ps_program, ps_sample);
        regs->ps_program.settings.num_user_regs = 12;
        regs->ps_program.settings.num_vgprs = 0;
        regs->vgt_instance_step_rate_0 = 0;
        sample(first);
    };
    // A change is sent as the guest sends one, in the packets of the registers it changes: the
    // program registers, or the one context register.
    const auto programs = [&](Pm4Builder& b) {
        const u32 index = RegIndex(*regs, regs->ps_program);
        std::vector<u32> payload{index - ShBase};
        const u32* words = regs->reg_array.data() + index;
        payload.insert(payload.end(), words, words + sizeof(AmdGpu::ShaderProgram) / 4);
        b.Packet(AmdGpu::PM4ItOpcode::SetShReg, payload);
    };
    // sRGB texels read back as their linear values.
    const auto linear = [](u32 texel) {
        u32 value = texel & 0xFF000000u;
        for (u32 k = 0; k < 3; ++k) {
            const double c = (texel >> (8 * k) & 0xFF) / 255.0;
            const double l = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
            value |= static_cast<u32>(std::lround(l * 255.0)) << (8 * k);
        }
        return value;
    };
    AmdGpu::Image srgb = first;
    srgb.num_format = static_cast<u64>(AmdGpu::NumberFormat::Srgb);
    const auto of_first = [](u32 x, u32 y) { return Texel(x, y, 1); };
    struct Case {
        const char* name;
        std::function<void(Pm4Builder&)> change;
        std::function<u32(u32, u32)> pixel;
        bool new_pipeline;
        // Stages of the second draw the entries serve.
        u64 hits;
    };
    const Case cases[] = {
        {"nothing changes", [](Pm4Builder&) {}, of_first, false, 2},
        {"another texture at another address",
         [&](Pm4Builder& b) {
             sample(second);
             programs(b);
         },
         [](u32 x, u32 y) { return Texel(x, y, 2); }, false, 2},
        // The key's words hold the swizzle, a sampled image's permutation does not: the stage is
        // looked up again and finds its permutation.
        {"the texture's swizzle trades red and blue",
         [&](Pm4Builder& b) {
             sample(swapped);
             programs(b);
         },
         [](u32 x, u32 y) { return Swapped(Texel(x, y, 1)); }, false, 1},
        {"the texture is read as sRGB",
         [&](Pm4Builder& b) {
             sample(srgb);
             programs(b);
         },
         [&](u32 x, u32 y) { return linear(Texel(x, y, 1)); }, true, 1},
        {"the pixel shader allocates more registers",
         [&](Pm4Builder& b) {
             regs->ps_program.settings.num_vgprs = 1;
             programs(b);
         },
         of_first, true, 1},
        {"a context register only the vertex stage's runtime info reads",
         [&](Pm4Builder& b) {
             regs->vgt_instance_step_rate_0 = 2;
             b.SetContextReg(RegIndex(*regs, regs->vgt_instance_step_rate_0) - ContextBase, {2});
         },
         of_first, true, 0},
        // Without the texture and sampler of the first the vertex stage starts at other
        // bindings, so its entry does not serve either.
        {"another pixel shader",
         [&](Pm4Builder& b) {
             SetProgram(regs->ps_program, ps_uv);
             programs(b);
         },
         [](u32 x, u32 y) { return Pack(Uv((x + 0.5f) / Size, (y + 0.5f) / Size)); }, true, 0},
    };
    const auto packets = [&](const Case& c) {
        Pm4Builder b;
        base();
        EmitState(b);
        b.DrawIndexAuto(3);
        c.change(b);
        b.DrawIndexAuto(3);
        return b;
    };
    // The base state's pipeline is made first, so that each case makes only its change's.
    Pm4Builder warm;
    base();
    EmitState(warm);
    warm.DrawIndexAuto(3);
    Run(warm, true);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pm4Builder with_entries = packets(c);
        const Rendered kept = Run(with_entries, true);
        EXPECT_EQ(kept.new_pipelines, c.new_pipeline ? 1u : 0u);
        // The first draw of a submission finds every entry stale: a submission may follow
        // writes to guest memory.
        EXPECT_EQ(kept.hits, c.hits);
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                const u32 got = kept.pixels[y * Size + x];
                const u32 want = c.pixel(x, y);
                for (u32 k = 0; k < 4; ++k) {
                    const int g = static_cast<int>(got >> (8 * k) & 0xFF);
                    const int w = static_cast<int>(want >> (8 * k) & 0xFF);
                    ASSERT_LE(std::abs(g - w), 1) << "pixel " << x << "," << y << " byte " << k;
                }
            }
        }
        Pm4Builder without_entries = packets(c);
        const Rendered looked_up = Run(without_entries, false);
        EXPECT_EQ(looked_up.new_pipelines, 0u);
        EXPECT_EQ(looked_up.hits, 0u);
        EXPECT_EQ(looked_up.pixels, kept.pixels);
    }
}

// The sequence of a constant block per draw: every draw moves the pixel shader's V# to another
// block, one of them with another stride, which its permutation depends on. Blended by addition,
// every draw's constant shows in red, so a draw bound with the block of the draw before would
// show.
TEST_F(RasterizerPreparedStageTest, AMovedConstantBufferIsBoundForEachDraw) {
    BlendByAddition();
    SetProgram(regs->ps_program, LoadShader("ps_buffer_const", 0x9541));
    regs->ps_program.settings.num_user_regs = 4;
    const std::array<std::array<u32, 4>, 5> blocks{
        ConstantBlock(1.0f / 16, 0), ConstantBlock(1.0f / 8, 0), ConstantBlock(1.0f / 4, 0),
        ConstantBlock(1.0f / 32, 0), ConstantBlock(1.0f / 64, 4)};
    const u32 user_data = RegIndex(*regs, regs->ps_program.user_data) - ShBase;
    const auto packets = [&] {
        Pm4Builder b;
        std::memcpy(regs->ps_program.user_data.data(), blocks[0].data(), sizeof(blocks[0]));
        EmitState(b);
        b.DrawIndexAuto(3);
        for (u32 i = 1; i < blocks.size(); ++i) {
            const std::array<u32, 4>& words = blocks[i];
            b.SetShReg(user_data, {words[0], words[1], words[2], words[3]});
            b.DrawIndexAuto(3);
        }
        return b;
    };
    targets[0] = AddTarget(0);
    Pm4Builder with_entries = packets();
    const Rendered kept = Run(with_entries, true);
    // The first draw's pipeline and the other stride's.
    EXPECT_EQ(kept.new_pipelines, 2u);
    // Both stages of the three moves, and the vertex stage of the new stride.
    EXPECT_EQ(kept.hits, 7u);
    // Every block reached the target once: 0.484375 of 255 in red.
    EXPECT_NEAR(static_cast<double>(kept.pixels[Size * Size / 2 + 9] & 0xFF), 0.484375 * 255,
                1.0);

    targets[0] = AddTarget(0);
    Pm4Builder without_entries = packets();
    const Rendered looked_up = Run(without_entries, false);
    EXPECT_EQ(looked_up.new_pipelines, 0u);
    EXPECT_EQ(looked_up.hits, 0u);
    EXPECT_EQ(looked_up.pixels, kept.pixels);
}

// Draws alternating between two pixel shaders each find their pipeline again through the key
// memo, without searching the recent pipelines or the map; the last draw, with the second shader,
// must show that shader's pixels, the texture's. Without the key memo the draws give the same
// bytes.
TEST_F(RasterizerPreparedStageTest, AlternatingPipelinesAreFoundAgainWithoutASearch) {
    const u8* ps_sample = LoadShader("ps_sample", 0x9505);
    u32* texels = reinterpret_cast<u32*>(GuestHeap::Get().Block(Size * Size * 4));
    std::memset(texels, 0x40, Size * Size * 4);
    const AmdGpu::Image tsharp = Rgba8Tsharp(texels, Size, Size, LinearAligned);
    regs->ps_program.settings.num_user_regs = 12;
    regs->ps_program.user_data = {};
    std::memcpy(regs->ps_program.user_data.data(), tsharp.raw, sizeof(tsharp.raw));
    const u32 program = RegIndex(*regs, regs->ps_program) - ShBase;
    const auto packets = [&] {
        Pm4Builder b;
        SetProgram(regs->ps_program, ps_uv);
        EmitState(b);
        for (u32 i = 0; i < 8; ++i) {
            const u64 code = reinterpret_cast<u64>(i % 2 == 0 ? ps_uv : ps_sample) >> 8;
            b.SetShReg(program, {static_cast<u32>(code), static_cast<u32>(code >> 32)});
            b.DrawIndexAuto(3);
        }
        return b;
    };
    auto& key_memo = Common::Perf::GetTuning().pipeline_key_memo;
    const u64 before = Common::Perf::Total(Counter::PipelineKeyMemoHits);
    const u64 searched = Common::Perf::Total(Counter::RecentPipelineHits);
    Pm4Builder with_memo = packets();
    const Rendered kept = Run(with_memo, true);
    EXPECT_EQ(kept.new_pipelines, 2u);
    // Every draw after the first of each shader.
    EXPECT_GE(Common::Perf::Total(Counter::PipelineKeyMemoHits), before + 6);
    EXPECT_EQ(Common::Perf::Total(Counter::RecentPipelineHits), searched);
    for (u32 i = 0; i < Size * Size; ++i) {
        ASSERT_EQ(kept.pixels[i], 0x40404040u) << "pixel " << i % Size << "," << i / Size;
    }

    key_memo = false;
    const u64 off = Common::Perf::Total(Counter::PipelineKeyMemoHits);
    Pm4Builder without_memo = packets();
    const Rendered looked_up = Run(without_memo, true);
    key_memo = true;
    EXPECT_EQ(Common::Perf::Total(Counter::PipelineKeyMemoHits), off);
    EXPECT_EQ(looked_up.new_pipelines, 0u);
    EXPECT_EQ(looked_up.pixels, kept.pixels);
}

} // namespace
} // namespace Vulkan::Test
