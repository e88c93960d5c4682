// The stage binding memo, the draw lookup prefetch and the fast draw path only save work: the same
// PM4 rendered with them on and off must give the same bytes. The fast path's misses are checked
// one by one, each provoked between two otherwise identical draws.
#include <array>
#include <atomic>
#include <chrono>
#include <bit>
#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

#include "common/pause_guard.h"
#include "common/perf.h"
#include "common/perf_tuning.h"
#include "rasterizer_draw_fixture.h"
#include "tools/tiling/tiling_reference.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/amdgpu/descriptor_fault.h"
#include "video_core/renderer_vulkan/vk_rasterizer_memo.h"

namespace Vulkan::Test {
namespace {

// Context register offsets from the start of the context block.
constexpr u32 StencilRefMask = 0x10C;
constexpr u32 DepthControl = 0x200;
constexpr u32 RenderControl = 0x000;
constexpr u32 GenericScissor = 0x090;
constexpr u32 ColorBase0 = 0x318;

class RasterizerFastDrawTest : public RasterizerDrawTest {
protected:
    void SetUp() override {
        auto& tuning = Common::Perf::GetTuning();
        saved = {tuning.stage_memo.load(), tuning.fast_draw.load(), tuning.bind_prefetch.load(),
                 tuning.scout.load()};
        // The pre-walker runs in both halves, so that only the switched parts differ.
        tuning.scout = true;
        RasterizerDrawTest::SetUp();
    }
    void TearDown() override {
        RasterizerDrawTest::TearDown();
        auto& tuning = Common::Perf::GetTuning();
        tuning.stage_memo = saved[0];
        tuning.fast_draw = saved[1];
        tuning.bind_prefetch = saved[2];
        tuning.scout = saved[3];
    }

    static void Switch(bool memo, bool fast) {
        auto& tuning = Common::Perf::GetTuning();
        tuning.stage_memo = memo;
        tuning.bind_prefetch = memo;
        tuning.fast_draw = fast;
    }

    // Read on the command-processor thread, which owns them.
    FastDrawStats FastStats() {
        FastDrawStats stats{};
        cp->SendCommand<true>([&] { stats = raster->GetFastDrawStats(); });
        return stats;
    }
    StageMemoStats MemoStats() {
        StageMemoStats stats{};
        cp->SendCommand<true>([&] { stats = raster->GetStageMemoStats(); });
        return stats;
    }

    // Three draws in one state, `change`, then a fourth, and the targets written back: after the
    // third draw the memos hold, so the fourth shows what the change does to them.
    void DrawThreeChangeDrawOne(const std::function<void(Pm4Builder&)>& change) {
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(3).DrawIndexAuto(3).DrawIndexAuto(3);
        change(b);
        b.DrawIndexAuto(3);
        EndFrame(b, 4);
        RunAndWriteBack(b);
    }

    // Open work is submitted on every 8th draw call once it has been open long enough, which
    // moves the tick under the fast path. Each frame is made exactly a multiple of 8 calls, with
    // empty draws after the draws that count, so that such a submission falls only there.
    static void EndFrame(Pm4Builder& b, u32 draws) {
        for (; draws % 8 != 0; ++draws) {
            b.DrawIndexAuto(0);
        }
    }

    // A vertex shader reading a constant block through the V# in its four user-data words and a
    // pixel shader of the colour it passes on, blended by addition.
    void UseConstantBlockPrograms() {
        BlendByAddition();
        SetProgram(regs->vs_program, LoadShader("vs_const", 0x7502));
        regs->vs_program.settings.num_user_regs = 4;
        SetProgram(regs->ps_program, LoadShader("ps_colour", 0x9503));
        regs->ps_program.settings.num_user_regs = 0;
    }

    // Ends the frame after `draws` draws, runs it and writes the targets back; the fast path's
    // counters before and after.
    std::pair<FastDrawStats, FastDrawStats> RunCounted(Pm4Builder& b, u32 draws) {
        const FastDrawStats before = FastStats();
        EndFrame(b, draws);
        RunAndWriteBack(b);
        return {before, FastStats()};
    }

    // A program's registers in one packet, as the guest sets them.
    void EmitProgram(Pm4Builder& b, const AmdGpu::ShaderProgram& program) const {
        const u32 index = RegIndex(*regs, program);
        std::vector<u32> payload{index - ShBase};
        const u32* words = regs->reg_array.data() + index;
        payload.insert(payload.end(), words, words + sizeof(AmdGpu::ShaderProgram) / 4);
        b.Packet(AmdGpu::PM4ItOpcode::SetShReg, payload);
    }

    using RasterizerDrawTest::ConstantBlock;

    // A constant block of four floats (`red`, 0, 0, 1) at `at` and the user-data words of its V#,
    // 64 bytes of `format` elements `stride` apart.
    static std::array<u32, 4> ConstantBlock(
        float* at, float red, u32 stride = 0,
        AmdGpu::DataFormat format = AmdGpu::DataFormat::Format32) {
        at[0] = red;
        at[1] = at[2] = 0.0f;
        at[3] = 1.0f;
        const AmdGpu::Buffer sharp = KelTest::Gcn::PlainVsharp(reinterpret_cast<u64>(at), stride,
                                                               64, format,
                                                               AmdGpu::NumberFormat::Float);
        std::array<u32, 4> words;
        std::memcpy(words.data(), &sharp, sizeof(words));
        return words;
    }

    // Target 0 as the guest reads it back.
    std::vector<u32> TargetPixels() const {
        std::vector<u32> bytes(Size * Size);
        for (u32 i = 0; i < bytes.size(); ++i) {
            bytes[i] = LoadGuest<u32>(&targets[0][i]);
        }
        return bytes;
    }

    static void ExpectSamePixels(const std::vector<u32>& full, const std::vector<u32>& fast) {
        ASSERT_EQ(fast.size(), full.size());
        for (u32 i = 0; i < full.size(); ++i) {
            ASSERT_EQ(fast[i], full[i]) << "pixel " << i % Size << "," << i / Size;
        }
    }

    std::array<bool, 4> saved{};
};

// A tiled 64 x 64 RGBA8 texture whose texels depend on `seed`, and its T# in the pixel shader's
// user data (the S# after it stays zero: point sampling).
struct Texture {
    VideoCore::ImageInfo layout;
    u8* memory;
    AmdGpu::Image tsharp;

    static u32 Texel(u32 x, u32 y, u32 seed) {
        return (x * 4 + seed) % 256 | ((y * 4) % 256) << 8 | ((x ^ y) * 4 + seed * 37) % 256 << 16 |
               0xFFu << 24;
    }

    explicit Texture(u32 seed)
        : layout{TilingReference::Surface(AmdGpu::TileMode::Thin1DThin, 32, Size, Size, 1, 1)},
          memory{GuestHeap::Get().Block(layout.guest_size)}, tsharp{} {
        Write(seed);
        tsharp = Rgba8Tsharp(memory, Size, layout.pitch,
                             static_cast<u64>(AmdGpu::TileMode::Thin1DThin));
    }

    void Write(u32 seed) {
        // The model's linear rows are the level's padded pitch apart.
        const u32 row = layout.mips_layout[0].pitch;
        std::vector<u32> texels(layout.guest_size / 4);
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                texels[y * row + x] = Texel(x, y, seed);
            }
        }
        const std::vector<u8> tiled = TilingReference::Tile(
            layout, {reinterpret_cast<const u8*>(texels.data()), texels.size() * 4});
        std::memcpy(memory, tiled.data(), tiled.size());
    }
};

// Several draws with repeated state, then changes of every kind: a dynamic register, the texture,
// a guest write into a bound texture between draws, the shader, the target, and a CPU write into
// a bound texture between frames. Every change draws into its own quarter, so every draw shows.
TEST_F(RasterizerFastDrawTest, SwitchesOnAndOffRenderTheSameBytes) {
    u8* const ps_sample = LoadShader("ps_sample", 0x9505);
    const auto render = [&](bool memo, bool fast) {
        Switch(memo, fast);
        Texture first{1};
        Texture second{2};
        std::array<u32*, 2> outputs{AddTarget(0), AddTarget(0)};
        const auto target = [&](u32* pixels) {
            regs->color_buffers[0].base_address =
                static_cast<u32>(reinterpret_cast<u64>(pixels) >> 8);
        };
        const auto sample = [&](const Texture& texture) {
            SetProgram(regs->ps_program, ps_sample);
            regs->ps_program.settings.num_user_regs = 12;
            regs->ps_program.user_data = {};
            std::memcpy(regs->ps_program.user_data.data(), texture.tsharp.raw,
                        sizeof(texture.tsharp.raw));
        };
        target(outputs[0]);
        sample(first);
        SetScissor(regs->generic_scissor, 0, 0, 32, 32);
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(3).DrawIndexAuto(3).DrawIndexAuto(3);
        // Dynamic state alone.
        b.SetContextReg(StencilRefMask, {0x00FF0102});
        b.DrawIndexAuto(3);
        // The pixel shader's user data alone: the second texture over the same quarter.
        {
            std::vector<u32> words{RegIndex(*regs, regs->ps_program.user_data) - ShBase};
            const auto* raw = reinterpret_cast<const u32*>(second.tsharp.raw);
            words.insert(words.end(), raw, raw + 8);
            b.Packet(AmdGpu::PM4ItOpcode::SetShReg, words);
        }
        b.DrawIndexAuto(3).DrawIndexAuto(3);
        // Another texture.
        sample(second);
        SetScissor(regs->generic_scissor, 32, 0, 64, 32);
        EmitState(b);
        b.DrawIndexAuto(3).DrawIndexAuto(3);
        // The guest's packets write into the first texture before it is sampled again.
        b.WriteData(first.memory, {0xFF00FF00, 0xFF00FF00, 0xFF00FF00, 0xFF00FF00});
        sample(first);
        SetScissor(regs->generic_scissor, 0, 32, 32, 64);
        EmitState(b);
        b.DrawIndexAuto(3).DrawIndexAuto(3);
        // Another shader.
        SetProgram(regs->ps_program, ps_uv);
        regs->ps_program.settings.num_user_regs = 0;
        SetScissor(regs->generic_scissor, 32, 32, 64, 64);
        EmitState(b);
        b.DrawIndexAuto(3).DrawIndexAuto(3);
        // Another target.
        target(outputs[1]);
        sample(second);
        SetScissor(regs->generic_scissor, 0, 0, 64, 64);
        EmitState(b);
        b.DrawIndexAuto(3).DrawIndexAuto(3);
        targets = outputs;
        EndFrame(b, 14);
        RunAndWriteBack(b);

        // The CPU rewrites the second texture between frames.
        second.Write(3);
        target(outputs[0]);
        sample(second);
        SetScissor(regs->generic_scissor, 16, 16, 48, 48);
        Pm4Builder next;
        EmitState(next);
        next.DrawIndexAuto(3).DrawIndexAuto(3).DrawIndexAuto(3);
        EndFrame(next, 3);
        RunAndWriteBack(next);

        std::vector<u32> bytes;
        for (const u32* pixels : outputs) {
            for (u32 i = 0; i < Size * Size; ++i) {
                bytes.push_back(LoadGuest<u32>(&pixels[i]));
            }
        }
        return bytes;
    };

    const auto same = [](const std::vector<u32>& off, const std::vector<u32>& on) {
        ASSERT_EQ(off.size(), on.size());
        for (size_t i = 0; i < off.size(); ++i) {
            ASSERT_EQ(on[i], off[i]) << "target " << i / (Size * Size) << " pixel "
                                     << i % (Size * Size) % Size << ","
                                     << i % (Size * Size) / Size;
        }
    };
    const std::vector<u32> off = render(false, false);
    // With the switches off nothing was tried.
    EXPECT_EQ(FastStats().checks, 0u);
    EXPECT_EQ(MemoStats().checks, 0u);
    // The frame is not blank: the sampled quarters show their textures, the second frame the
    // new texels, and the last draw of the first frame filled the second target.
    EXPECT_EQ(off[3 * Size + 40], Texture::Texel(40, 3, 2));
    EXPECT_EQ(off[3 * Size + 8], Texture::Texel(8, 3, 2));
    EXPECT_EQ(off[20 * Size + 20], Texture::Texel(20, 20, 3));
    EXPECT_NE(off[Size * Size + 5], 0u);
    EXPECT_NE(off[Size * Size + 5], off[Size * Size + 40 * Size + 5]);

    // The memo and the prefetch alone: every draw takes the full path, repeated stages replay.
    same(off, render(true, false));
    const StageMemoStats memo = MemoStats();
    EXPECT_GT(memo.hits, 0u);
    EXPECT_GT(memo.stores, 0u);
    EXPECT_EQ(FastStats().checks, 0u);

    // Everything on: repeated draws take the fast path.
    same(off, render(true, true));
    const FastDrawStats fast = FastStats();
    EXPECT_GT(fast.hits, 0u);
    EXPECT_GT(fast.dyn_updates, 0u);
    EXPECT_GT(MemoStats().checks, memo.checks);
}

// Threaded recording with redundant binds dropped, as the library runs: the recorder thread
// replays the command streams, in which repeated draws follow each other.
class RasterizerMultiDrawTest : public RasterizerFastDrawTest {
protected:
    void SetUp() override {
        auto& tuning = Common::Perf::GetTuning();
        tuning.threaded_recording = true;
        tuning.skip_redundant_binds = true;
        RasterizerFastDrawTest::SetUp();
    }
    void TearDown() override {
        RasterizerFastDrawTest::TearDown();
        auto& tuning = Common::Perf::GetTuning();
        tuning.threaded_recording = false;
        tuning.skip_redundant_binds = false;
        tuning.multi_draw = false;
    }
};

// Blended by addition, every draw of a run shows in the image: each adds to blue. The
// repeated draws, one of them with six vertices, give the same bytes whether the recorder replays
// them one by one or as multi-draw commands, and only the second way issues multi-draws.
TEST_F(RasterizerMultiDrawTest, RunsOfDrawsRenderTheSameAsSingleDraws) {
    AmdGpu::BlendControl& blend = regs->blend_control[0];
    blend.enable = 1;
    blend.color_src_factor = blend.color_dst_factor = AmdGpu::BlendFactor::One;
    blend.alpha_src_factor = blend.alpha_dst_factor = AmdGpu::BlendFactor::One;
    blend.color_func = blend.alpha_func = AmdGpu::BlendFunc::Add;
    const auto render = [&](bool multi_draw) {
        Switch(true, true);
        Common::Perf::GetTuning().multi_draw = multi_draw;
        targets[0] = AddTarget(0);
        const u64 before = Common::Perf::Total(Common::Perf::Counter::RecorderMultiDraws);
        Pm4Builder b;
        EmitState(b);
        // Vertices 3 to 5 make a triangle outside the target.
        b.DrawIndexAuto(3).DrawIndexAuto(3).DrawIndexAuto(6);
        EndFrame(b, 3);
        RunAndWriteBack(b);
        std::vector<u32> pixels(Size * Size);
        for (u32 i = 0; i < Size * Size; ++i) {
            pixels[i] = LoadGuest<u32>(&targets[0][i]);
        }
        return std::pair{pixels,
                         Common::Perf::Total(Common::Perf::Counter::RecorderMultiDraws) - before};
    };
    const auto [single, single_runs] = render(false);
    const auto [merged, merged_runs] = render(true);
    EXPECT_EQ(single_runs, 0u);
    EXPECT_GE(merged_runs, 2u);
    // Three draws, each adding a quarter (64 in the target's 8 bits) to blue everywhere.
    for (const u32 pixel : {single[0], single[Size * Size / 2 + 7], single[Size * Size - 1]}) {
        EXPECT_EQ(pixel >> 16 & 0xFF, 3u * 64);
    }
    ASSERT_EQ(merged.size(), single.size());
    for (std::size_t i = 0; i < single.size(); ++i) {
        ASSERT_EQ(merged[i], single[i]) << "pixel " << i % Size << "," << i / Size;
    }
}

// Draws that repeat the last one skip the draw filter while no register has changed; a register
// written between them brings it back. A colour tile mode naming nothing, set between two fast
// draws, has the third draw refused and reported; the control frame reports nothing.
TEST_F(RasterizerFastDrawTest, ARegisterChangeBringsBackTheDrawFilter) {
    Switch(true, true);
    const u32 attrib = RegIndex(*regs, regs->color_buffers[0].attrib) - ContextBase;
    AmdGpu::Regs spoilt = *regs;
    spoilt.color_buffers[0].attrib.tile_mode_index = 28;
    for (const bool spoil : {false, true}) {
        SCOPED_TRACE(spoil ? "tile mode 28" : "control");
        const u64 faults = AmdGpu::DescriptorFaultCount(AmdGpu::DescriptorFault::ColorTileMode);
        const u64 hits = FastStats().hits;
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(3).DrawIndexAuto(3);
        if (spoil) {
            b.SetContextReg(attrib, {spoilt.color_buffers[0].attrib.raw});
        }
        b.DrawIndexAuto(3);
        // Mended before the empty draws that end the frame, which go through the filter too.
        b.SetContextReg(attrib, {regs->color_buffers[0].attrib.raw});
        EndFrame(b, 3);
        RunAndWriteBack(b);
        EXPECT_EQ(FastStats().hits - hits, spoil ? 1u : 2u);
        EXPECT_EQ(AmdGpu::DescriptorFaultCount(AmdGpu::DescriptorFault::ColorTileMode) - faults,
                  spoil ? 1u : 0u);
    }
}

// With the fast path off, the third of three identical draws replays both stages from the memo
// (the first draw's transitions keep it from being remembered). Each case changes something
// before a fourth draw; the counters it moves are compared with a frame without the change.
TEST_F(RasterizerFastDrawTest, StageMemoMissesOnWhatMakesItStale) {
    Switch(true, false);
    u8* const ps_sample = LoadShader("ps_sample", 0x9505);
    Texture first{1};
    Texture second{2};
    u32* const scratch = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
    SetProgram(regs->ps_program, ps_sample);
    regs->ps_program.settings.num_user_regs = 12;
    std::memcpy(regs->ps_program.user_data.data(), first.tsharp.raw, sizeof(first.tsharp.raw));
    const auto frame = [&](const std::function<void(Pm4Builder&)>& change) {
        Pm4Builder reset;
        EmitState(reset);
        reset.DrawIndexAuto(3);
        EndFrame(reset, 1);
        RunAndWriteBack(reset);
        const StageMemoStats before = MemoStats();
        DrawThreeChangeDrawOne(change);
        const StageMemoStats after = MemoStats();
        return std::array<s64, 4>{
            static_cast<s64>(after.hits - before.hits),
            static_cast<s64>(after.stamp - before.stamp),
            static_cast<s64>(after.sharps - before.sharps),
            static_cast<s64>(after.no_memo + after.other_info - before.no_memo - before.other_info)};
    };
    // The first frame finds the memo empty; the control frame is the second.
    frame([](Pm4Builder&) {});
    const auto control = frame([](Pm4Builder&) {});
    // The third and fourth draws replay both stages.
    ASSERT_GE(control[0], 4);
    struct Case {
        const char* name;
        std::function<void(Pm4Builder&)> change;
        // Against the control frame: hits, stamp misses, descriptor misses and entry misses.
        std::array<s64, 4> delta;
    };
    const std::vector<Case> cases{
        {"nothing", [](Pm4Builder&) {}, {0, 0, 0, 0}},
        {"a guest write between the draws",
         [&](Pm4Builder& b) { b.WriteData(scratch, {1, 2}); }, {-2, 2, 0, 0}},
        {"the border colour base",
         [](Pm4Builder& b) { b.SetContextReg(0x020, {0x1000, 0}); }, {-2, 0, 2, 0}},
        {"another texture",
         [&](Pm4Builder& b) {
             std::vector<u32> words{RegIndex(*regs, regs->ps_program.user_data) - ShBase};
             const auto* raw = reinterpret_cast<const u32*>(second.tsharp.raw);
             words.insert(words.end(), raw, raw + 8);
             b.Packet(AmdGpu::PM4ItOpcode::SetShReg, words);
         },
         // The pixel stage finds no entry; its new texture's upload moves the stamp before the
         // vertex stage is bound.
         {-2, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = frame(c.change);
        for (u32 i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i] - control[i], c.delta[i]) << "counter " << i;
        }
    }
}

// With the fast path off, the third of three identical draws replays both stages, which makes
// its binding frame one the fourth draw may keep whole, pushing nothing when the bind cache still
// holds the frame's push. Each case changes one thing the frame stands on before the fourth draw;
// the frames kept and the pushes recorded are compared with a frame without the change.
class RasterizerFrameMemoTest : public RasterizerFastDrawTest {
protected:
    void SetUp() override {
        Common::Perf::GetTuning().skip_redundant_binds = true;
        RasterizerFastDrawTest::SetUp();
    }
    void TearDown() override {
        RasterizerFastDrawTest::TearDown();
        Common::Perf::GetTuning().skip_redundant_binds = false;
    }

    // A SET_SH_REG of the pixel stage's user data naming `texture`'s T#.
    void SetTexture(Pm4Builder& b, const Texture& texture) const {
        std::vector<u32> words{RegIndex(*regs, regs->ps_program.user_data) - ShBase};
        const auto* raw = reinterpret_cast<const u32*>(texture.tsharp.raw);
        words.insert(words.end(), raw, raw + 8);
        b.Packet(AmdGpu::PM4ItOpcode::SetShReg, words);
    }

    // A SET_SH_REG of the pixel program's address naming `code`, as a guest switches programs.
    void UsePixelCode(Pm4Builder& b, const u8* code) const {
        const u64 address = reinterpret_cast<u64>(code) >> 8;
        b.SetShReg(RegIndex(*regs, regs->ps_program) - ShBase,
                   {static_cast<u32>(address), static_cast<u32>(address >> 32)});
    }

    // Every pixel of the first target holds what the sampling shader read from texture `seed`.
    void ExpectTargetSampled(u32 seed) {
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                ASSERT_EQ(LoadGuest<u32>(&targets[0][y * Size + x]), Texture::Texel(x, y, seed))
                    << "pixel " << x << "," << y;
            }
        }
    }
};

TEST_F(RasterizerFrameMemoTest, AKeptBindingFrameIsBuiltAgainWhenWhatItStandsOnMoves) {
    Switch(true, false);
    u8* const ps_sample = LoadShader("ps_sample", 0x9505);
    u8* const reader = LoadShader("cs_read_texel", 0x7e1b);
    Texture first{1};
    Texture second{2};
    u32* const scratch = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
    u32* const output = reinterpret_cast<u32*>(GuestHeap::Get().Block(Size * Size * 4));
    SetProgram(regs->ps_program, ps_sample);
    regs->ps_program.settings.num_user_regs = 12;
    std::memcpy(regs->ps_program.user_data.data(), first.tsharp.raw, sizeof(first.tsharp.raw));
    const u32 ps_program = RegIndex(*regs, regs->ps_program) - ShBase;
    const u32 xoffset = RegIndex(*regs, regs->viewports[0].xoffset) - ContextBase;
    using Common::Perf::Counter;
    const auto recorded_pushes = [] {
        return static_cast<s64>(Common::Perf::Total(Counter::ConstantPushes) -
                                Common::Perf::Total(Counter::ConstantPushesSkipped));
    };
    const auto frame = [&](const std::function<void(Pm4Builder&)>& change) {
        // Both textures are drawn with first, so that a change from one to the other uploads
        // nothing: only the descriptors move.
        Pm4Builder reset;
        EmitState(reset);
        SetTexture(reset, second);
        reset.DrawIndexAuto(3);
        SetTexture(reset, first);
        reset.DrawIndexAuto(3);
        EndFrame(reset, 2);
        RunAndWriteBack(reset);
        const StageMemoStats before = MemoStats();
        const s64 pushes = recorded_pushes();
        DrawThreeChangeDrawOne(change);
        const StageMemoStats after = MemoStats();
        return std::array<s64, 2>{static_cast<s64>(after.frame_hits - before.frame_hits),
                                  recorded_pushes() - pushes};
    };
    const auto nothing = [](Pm4Builder&) {};
    frame(nothing);
    const auto control = frame(nothing);
    // The fourth draw keeps the third's frame and pushes nothing.
    ASSERT_EQ(control[0], 1);
    // Whatever the other draws push, the change of a case moves it by a known count or, where
    // the change brings work of its own, by none that says anything.
    constexpr s64 Any = 1000;
    struct Case {
        const char* name;
        std::function<void(Pm4Builder&)> change;
        // Against the control frame: frames kept, pushes recorded.
        std::array<s64, 2> delta;
    };
    const std::vector<Case> cases{
        {"nothing", nothing, {0, 0}},
        // Moves the stamp.
        {"a guest write", [&](Pm4Builder& b) { b.WriteData(scratch, {1, 2}); }, {-1, 0}},
        {"the border colour base",
         [](Pm4Builder& b) { b.SetContextReg(0x020, {0x1000, 0}); }, {-1, 0}},
        {"a T# in the user-data registers",
         [&](Pm4Builder& b) { SetTexture(b, second); }, {-1, 0}},
        // The push data carries the viewport transform.
        {"the viewport offset",
         [&](Pm4Builder& b) {
             b.SetContextReg(xoffset, {std::bit_cast<u32>(Size / 2.0f + 1.0f)});
         },
         {-1, 1}},
        // Another pipeline of the same stages: its layout is the first's, through which the
        // frame's push was made and stays.
        {"another blend", [](Pm4Builder& b) { b.SetContextReg(0x1E0, {1u | 1u << 30}); },
         {-1, 0}},
        // Another pipeline, whose own frame is built and pushed.
        {"another pixel shader",
         [&](Pm4Builder& b) {
             const u64 address = reinterpret_cast<u64>(ps_uv) >> 8;
             b.SetShReg(ps_program, {static_cast<u32>(address), static_cast<u32>(address >> 32)});
         },
         {-1, 1}},
        {"a dispatch",
         [&](Pm4Builder& b) { DispatchReader(b, reader, TexelWords(output), output); },
         {-1, Any}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = frame(c.change);
        for (u32 i = 0; i < c.delta.size(); ++i) {
            if (c.delta[i] != Any) {
                EXPECT_EQ(got[i] - control[i], c.delta[i]) << "counter " << i;
            }
        }
    }
}

// Two pipelines over one vertex stage alternate, each keeping its own frame between its draws:
// one whose pixel stage fetches no descriptor, one that samples a texture from its user data. The
// sampling pipeline's frame is armed again after the other's, and then its T# changes: the words
// it watches are its own, so the draw after the change binds afresh and samples the new texture.
TEST_F(RasterizerFrameMemoTest, AlternatingPipelinesEachWatchTheirOwnWords) {
    Switch(true, false);
    u8* const ps_sample = LoadShader("ps_sample", 0x9505);
    Texture first{1};
    Texture second{2};
    SetProgram(regs->ps_program, ps_uv);
    regs->ps_program.settings.num_user_regs = 12;
    std::memcpy(regs->ps_program.user_data.data(), first.tsharp.raw, sizeof(first.tsharp.raw));
    // The frames kept by a frame whose last draw samples `last`.
    const auto frame = [&](const Texture& last) {
        const StageMemoStats before = MemoStats();
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(3).DrawIndexAuto(3).DrawIndexAuto(3);
        UsePixelCode(b, ps_sample);
        b.DrawIndexAuto(3).DrawIndexAuto(3).DrawIndexAuto(3);
        UsePixelCode(b, ps_uv);
        b.DrawIndexAuto(3).DrawIndexAuto(3).DrawIndexAuto(3);
        UsePixelCode(b, ps_sample);
        b.DrawIndexAuto(3).DrawIndexAuto(3);
        SetTexture(b, last);
        b.DrawIndexAuto(3);
        EndFrame(b, 12);
        RunAndWriteBack(b);
        return static_cast<s64>(MemoStats().frame_hits - before.frame_hits);
    };
    // The first frame uploads both textures, so that the change of T# uploads nothing: only the
    // descriptor moves. Frames are drawn until the pipelines compiled in the background are
    // ready and two frames in a row keep as many frames.
    frame(second);
    s64 control = frame(first);
    for (u32 i = 0; i < 16; ++i) {
        const s64 again = frame(first);
        if (again == control) {
            break;
        }
        control = again;
    }
    // The draw before the change kept the frame armed before it; the draw after keeps none.
    ASSERT_GE(control, 1);
    EXPECT_EQ(frame(second), control - 1);
    ASSERT_NO_FATAL_FAILURE(ExpectTargetSampled(2));
}

// Two pipelines drawn in turn, each putting its frame back and reusing it, then a third pipeline
// that binds afresh and the first two once more. The statistics count every reuse once, as the
// replays of its frame's two stages, whenever they are read: a frame of two more turns adds just
// its four reuses to the frames reused and to each stage's checks and hits.
TEST_F(RasterizerFrameMemoTest, FramesPutBackInTurnCountEachReuseOnce) {
    Switch(true, false);
    // Without the pre-walk, whose records the lookups may or may not take, every frame binds the
    // same way.
    Common::Perf::GetTuning().scout = false;
    u8* const colour = LoadShader("ps_colour", 0x9503);
    u8* const ps_sample = LoadShader("ps_sample", 0x9505);
    Texture texture{3};
    regs->ps_program.settings.num_user_regs = 12;
    std::memcpy(regs->ps_program.user_data.data(), texture.tsharp.raw, sizeof(texture.tsharp.raw));
    constexpr u32 Fragment = static_cast<u32>(Shader::SwStage::Fragment);
    constexpr u32 Vertex = static_cast<u32>(Shader::SwStage::Vertex);
    struct Counts {
        u64 frames, checks, hits, ps_checks, ps_hits, vs_checks, vs_hits;
        bool operator==(const Counts&) const = default;
    };
    // A frame of `turns` turns of the two pipelines, the sampling one, and a turn more.
    const auto frame = [&](u32 turns) {
        const StageMemoStats before = MemoStats();
        Pm4Builder b;
        EmitState(b);
        for (u32 i = 0; i < turns; ++i) {
            UsePixelCode(b, ps_uv);
            b.DrawIndexAuto(3);
            UsePixelCode(b, colour);
            b.DrawIndexAuto(3);
        }
        UsePixelCode(b, ps_sample);
        b.DrawIndexAuto(3);
        UsePixelCode(b, ps_uv);
        b.DrawIndexAuto(3);
        UsePixelCode(b, colour);
        b.DrawIndexAuto(3);
        EndFrame(b, 2 * turns + 3);
        RunAndWriteBack(b);
        const StageMemoStats after = MemoStats();
        return Counts{after.frame_hits - before.frame_hits,
                      after.checks - before.checks,
                      after.hits - before.hits,
                      after.slot_checks[Fragment] - before.slot_checks[Fragment],
                      after.slot_hits[Fragment] - before.slot_hits[Fragment],
                      after.slot_checks[Vertex] - before.slot_checks[Vertex],
                      after.slot_hits[Vertex] - before.slot_hits[Vertex]};
    };
    // A program's first frame translates it and the next names its permutations; from then on,
    // frames are drawn until two in a row count the same.
    frame(3);
    frame(3);
    Counts control = frame(3);
    for (u32 i = 0; i < 16; ++i) {
        const Counts again = frame(3);
        if (again == control) {
            break;
        }
        control = again;
    }
    // A pipeline's first draws after the write-back of the frame before bind afresh and arm its
    // frame; from the turn after, each draw puts its pipeline's frame back and reuses it.
    ASSERT_GE(control.frames, 2u);
    const Counts longer = frame(5);
    EXPECT_EQ(longer.frames - control.frames, 4u);
    EXPECT_EQ(longer.checks - control.checks, 8u);
    EXPECT_EQ(longer.hits - control.hits, 8u);
    EXPECT_EQ(longer.ps_checks - control.ps_checks, 4u);
    EXPECT_EQ(longer.ps_hits - control.ps_hits, 4u);
    EXPECT_EQ(longer.vs_checks - control.vs_checks, 4u);
    EXPECT_EQ(longer.vs_hits - control.vs_hits, 4u);
    EXPECT_EQ(frame(3), control);
}

// A sampling pipeline draws, another pipeline draws, and the first draws once more: its frame,
// put aside while the other's was kept, is put back for its last draw as long as nothing it
// stood on moved meanwhile. A changed T# in its user data or a guest write (which moves the
// stamp) made while the other pipeline's frame was kept sends that draw to a full bind, which
// samples what the registers name; the kept frame would have sampled the first texture.
TEST_F(RasterizerFrameMemoTest, AFrameOfAnotherPipelineIsPutBackOnlyWhileItStillHolds) {
    Switch(true, false);
    u8* const ps_sample = LoadShader("ps_sample", 0x9505);
    Texture first{1};
    Texture second{2};
    u32* const scratch = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
    SetProgram(regs->ps_program, ps_sample);
    regs->ps_program.settings.num_user_regs = 12;
    // The frames kept whole, the last draw's texture showing in the target.
    const auto frame = [&](const std::function<void(Pm4Builder&)>& change, u32 seed) {
        const StageMemoStats before = MemoStats();
        Pm4Builder b;
        EmitState(b);
        UsePixelCode(b, ps_sample);
        SetTexture(b, first);
        b.DrawIndexAuto(3).DrawIndexAuto(3).DrawIndexAuto(3);
        UsePixelCode(b, ps_uv);
        b.DrawIndexAuto(3).DrawIndexAuto(3).DrawIndexAuto(3);
        change(b);
        UsePixelCode(b, ps_sample);
        b.DrawIndexAuto(3);
        EndFrame(b, 7);
        RunAndWriteBack(b);
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                EXPECT_EQ(LoadGuest<u32>(&targets[0][y * Size + x]), Texture::Texel(x, y, seed))
                    << "pixel " << x << "," << y;
            }
        }
        return static_cast<s64>(MemoStats().frame_hits - before.frame_hits);
    };
    const auto nothing = [](Pm4Builder&) {};
    // Both textures are uploaded first, so that a change of T# uploads nothing. Frames are drawn
    // until the pipelines compiled in the background are ready and two frames in a row keep as
    // many frames.
    frame([&](Pm4Builder& b) { SetTexture(b, second); }, 2);
    s64 control = frame(nothing, 1);
    for (u32 i = 0; i < 16; ++i) {
        const s64 again = frame(nothing, 1);
        if (again == control) {
            break;
        }
        control = again;
    }
    // The first draws of a frame bind afresh after the write-back of the one before: the other
    // pipeline's third draw keeps the frame its second armed, and the last draw takes the first
    // pipeline's frame put aside, which its third draw armed.
    ASSERT_EQ(control, 2);
    struct Case {
        const char* name;
        std::function<void(Pm4Builder&)> change;
        u32 seed;
    };
    const std::vector<Case> cases{
        {"a T# in the user-data registers", [&](Pm4Builder& b) { SetTexture(b, second); }, 2},
        {"a guest write", [&](Pm4Builder& b) { b.WriteData(scratch, {1, 2}); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame(c.change, c.seed), control - 1);
    }
    EXPECT_EQ(frame(nothing, 1), control);
}

// Three draws sample a texture into the colour target; then the target is moved onto the
// texture's own memory, with nothing else the binding frame reads changed. The fourth draw renders
// into the image it samples, whose binding must be worked out again in a layout both uses share:
// it may not keep the frame of the third, which sampled the image alone. The texture is sampled
// texel for texel into itself, so its memory still holds what it held.
TEST_F(RasterizerFrameMemoTest, ASampledImageThatBecomesTheTargetIsBoundAgain) {
    Switch(true, false);
    SetProgram(regs->ps_program, LoadShader("ps_sample", 0x9505));
    regs->ps_program.settings.num_user_regs = 12;
    Texture texture{1};
    std::memcpy(regs->ps_program.user_data.data(), texture.tsharp.raw, sizeof(texture.tsharp.raw));
    const std::vector<u8> texels(texture.memory, texture.memory + texture.layout.guest_size);
    // The colour target's registers, over the texture in the texture's own tiling.
    AmdGpu::ColorBuffer onto = regs->color_buffers[0];
    onto.base_address = static_cast<u32>(reinterpret_cast<u64>(texture.memory) >> 8);
    onto.pitch.tile_max = texture.layout.pitch / 8 - 1;
    onto.slice.tile_max = texture.layout.pitch * Size / 64 - 1;
    onto.attrib.tile_mode_index = static_cast<u32>(AmdGpu::TileMode::Thin1DThin);
    std::array<u32, 11> onto_words{};
    std::memcpy(onto_words.data(), &onto, sizeof(onto_words));
    const auto frame = [&](bool move) {
        const StageMemoStats before = MemoStats();
        DrawThreeChangeDrawOne([&](Pm4Builder& b) {
            if (move) {
                b.SetContextReg(ColorBase0, onto_words);
                b.Nop({Size << 16 | Size});
            }
        });
        return static_cast<s64>(MemoStats().frame_hits - before.frame_hits);
    };
    frame(false);
    // The fourth draw keeps the third's frame while the target stays where it was.
    ASSERT_EQ(frame(false), 1);
    EXPECT_EQ(frame(true), 0);

    // The fourth draw rendered into the texture's image, which is written back for the check.
    u32 rendered = 0;
    cp->SendCommand<true>([&] {
        VideoCore::TextureCache& cache = raster->GetTextureCache();
        for (const VideoCore::ImageId id : cache.ImagesAt(reinterpret_cast<u64>(texture.memory))) {
            rendered += (cache.GetImage(id).flags & VideoCore::ImageFlagBits::GpuModified) ? 1 : 0;
            cache.DownloadImageMemory(id, true);
        }
    });
    ASSERT_EQ(rendered, 1u);
    for (u32 i = 0; i < texels.size(); i += 4) {
        u32 want = 0;
        std::memcpy(&want, texels.data() + i, 4);
        ASSERT_EQ(LoadGuest<u32>(texture.memory + i), want) << "byte " << i;
    }
    // The first three draws sampled it into the target they found.
    ASSERT_NO_FATAL_FAILURE(ExpectTargetSampled(1));
}

// Open work is submitted at the command processor's eighth draw call once it has been open long
// enough, which a wait for a word the test sets holds it for. In the frame that submits there, the
// draw after the submission keeps the binding frame of the draw before but records its pushes
// again, into a command buffer that holds none; in the other frame that draw is the seventh call
// and pushes nothing. A frame binding a buffer copied into the stream buffer holds only within
// the submission that copied it, and is built again.
TEST_F(RasterizerFrameMemoTest, AKeptFrameIsPushedAgainIntoANewCommandBuffer) {
    Switch(true, false);
    u32* const gate = reinterpret_cast<u32*>(GuestHeap::Get().Block(4096));
    constexpr u32 Equal = 3;
    using Common::Perf::Counter;
    const auto recorded_pushes = [] {
        return static_cast<s64>(Common::Perf::Total(Counter::ConstantPushes) -
                                Common::Perf::Total(Counter::ConstantPushesSkipped));
    };
    const auto frame = [&](bool submit) {
        const StageMemoStats before = MemoStats();
        const s64 pushes = recorded_pushes();
        const u64 draws = Common::Perf::Total(Counter::ConstantPushes);
        std::atomic_ref<u32>{*gate}.store(0);
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(3).DrawIndexAuto(3).DrawIndexAuto(3);
        // The release of the wait is news of guest memory: the fourth draw binds afresh and the
        // fifth replays, which makes its frame one the sixth may keep.
        b.WaitRegMem(Equal, true, reinterpret_cast<u64>(gate), 1, 0xFFFFFFFF);
        b.DrawIndexAuto(3).DrawIndexAuto(3).DrawIndexAuto(0);
        if (submit) {
            b.DrawIndexAuto(0);
        }
        b.DrawIndexAuto(3);
        EndFrame(b, submit ? 8 : 7);
        Submit(b);
        // Every draw counts a push, skipped or not.
        EXPECT_TRUE(
            WaitUntil([&] { return Common::Perf::Total(Counter::ConstantPushes) >= draws + 3; }));
        if (submit) {
            // Longer than the work must be open before the eighth call submits it.
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(WaitUntil([&] {
                return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(2);
            }));
        }
        std::atomic_ref<u32>{*gate}.store(1);
        EXPECT_TRUE(EndFrameAndWait());
        const StageMemoStats after = MemoStats();
        return std::array<s64, 2>{static_cast<s64>(after.frame_hits - before.frame_hits),
                                  recorded_pushes() - pushes};
    };
    struct Case {
        const char* name;
        std::function<void()> setup;
        // The submitting frame against the other: frames kept, pushes recorded. (The other
        // frame's eighth call, an empty draw after the sixth, may submit too, after every draw.)
        std::array<s64, 2> delta;
    };
    u8* const ps_probe = LoadShader("ps_probe", 0x9531);
    const std::vector<Case> cases{
        {"a frame of guest memory alone", [] {}, {0, 1}},
        {"a frame with a small buffer",
         [&] {
             SetProgram(regs->ps_program, ps_probe);
             regs->ps_program.settings.num_user_regs = 4;
             u8* const data = GuestHeap::Get().Block(64);
             const std::array<u32, 4> words = BufferWords(data, 64);
             std::copy(words.begin(), words.end(), regs->ps_program.user_data.begin());
         },
         {-1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        frame(false);
        const auto control = frame(false);
        const auto submitted = frame(true);
        // The sixth draw keeps the fifth's frame.
        EXPECT_GE(control[0], 1);
        for (u32 i = 0; i < c.delta.size(); ++i) {
            EXPECT_EQ(submitted[i] - control[i], c.delta[i]) << "counter " << i;
        }
    }
}

// A full-path draw adds the counts of what the bind cache found held (a kept frame's pushes, an
// empty vertex input) together at its end. The same frames with skipping off, where every bind
// is made and counted where it is made, count the same pushes, vertex inputs and repeated
// contexts and pipelines; with skipping on, the skips were counted too.
TEST_F(RasterizerFrameMemoTest, ADrawCountsWhatItFoundHeldAsADrawThatBindsEverything) {
    Switch(true, false);
    u8* const ps_sample = LoadShader("ps_sample", 0x9505);
    Texture texture{3};
    SetProgram(regs->ps_program, ps_sample);
    regs->ps_program.settings.num_user_regs = 12;
    std::memcpy(regs->ps_program.user_data.data(), texture.tsharp.raw, sizeof(texture.tsharp.raw));
    using Common::Perf::Counter;
    // Counted whether skipping is on or off, then the skips alone.
    constexpr std::array Counted{
        Counter::DrawsSameContext,      Counter::DrawsSamePipeline,
        Counter::ConstantPushes,        Counter::DescriptorPushes,
        Counter::VertexInputSets,       Counter::ConstantPushesSkipped,
        Counter::VertexInputSetsSkipped, Counter::DescriptorPushesSkipped,
    };
    // Counted on the command-processor thread, which has finished the frame when it is read.
    const auto totals = [&] {
        std::array<u64, Counted.size()> values{};
        cp->SendCommand<true>([&] {
            for (u32 i = 0; i < Counted.size(); ++i) {
                values[i] = Common::Perf::Total(Counted[i]);
            }
        });
        return values;
    };
    const auto frame = [&](bool skip) {
        Common::Perf::GetTuning().skip_redundant_binds = skip;
        // The first frame of a switch setting settles the pipeline and the memo.
        Pm4Builder warm;
        EmitState(warm);
        warm.DrawIndexAuto(3).DrawIndexAuto(3);
        EndFrame(warm, 2);
        RunAndWriteBack(warm);
        const auto before = totals();
        Pm4Builder b;
        EmitState(b);
        for (u32 i = 0; i < 6; ++i) {
            b.DrawIndexAuto(3);
        }
        EndFrame(b, 6);
        RunAndWriteBack(b);
        const auto after = totals();
        std::array<u64, Counted.size()> delta{};
        for (u32 i = 0; i < Counted.size(); ++i) {
            delta[i] = after[i] - before[i];
        }
        return delta;
    };
    // The first frame of all uploads and detiles the texture, which pushes work of its own.
    frame(true);
    const auto bound = frame(false);
    const auto skipped = frame(true);
    Common::Perf::GetTuning().skip_redundant_binds = true;
    // Every draw pushes constants: six of them, and five follow one in the same context.
    EXPECT_EQ(skipped[2], 6u);
    EXPECT_EQ(skipped[0], 5u);
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(skipped[i], bound[i]) << "counter " << i;
    }
    // Skips are counted only with skipping on, and the kept frame's and the empty input's were.
    for (u32 i = 5; i < Counted.size(); ++i) {
        EXPECT_EQ(bound[i], 0u) << "counter " << i;
    }
    EXPECT_GE(skipped[5], 4u);
    EXPECT_GE(skipped[6], 4u);
    EXPECT_EQ(skipped[7] != 0, skipped[3] != 0);
}

// Draws that each sample another texture never reuse the frame the draw before kept, so fewer of
// them keep one; a run of draws of one texture after many such draws still reuses its frames
// from within eight draws on, and the target shows the texture the registers name last.
TEST_F(RasterizerFrameMemoTest, ARunOfEqualDrawsAfterManyChangingOnesReusesItsFrames) {
    Switch(true, false);
    SetProgram(regs->ps_program, LoadShader("ps_sample", 0x9505));
    regs->ps_program.settings.num_user_regs = 12;
    Texture first{1};
    Texture second{2};
    constexpr u32 Changing = 32;
    constexpr u32 Equal = 24;
    const auto frame = [&] {
        const StageMemoStats before = MemoStats();
        Pm4Builder b;
        EmitState(b);
        for (u32 i = 0; i < Changing; ++i) {
            SetTexture(b, i % 2 == 0 ? first : second);
            b.DrawIndexAuto(3);
        }
        SetTexture(b, first);
        for (u32 i = 0; i < Equal; ++i) {
            b.DrawIndexAuto(3);
        }
        EndFrame(b, Changing + Equal);
        RunAndWriteBack(b);
        return static_cast<s64>(MemoStats().frame_hits - before.frame_hits);
    };
    // Frames are drawn until the pipelines compiled in the background are ready and two frames
    // in a row keep as many frames.
    s64 control = frame();
    for (u32 i = 0; i < 16; ++i) {
        const s64 again = frame();
        if (again == control) {
            break;
        }
        control = again;
    }
    EXPECT_GE(control, static_cast<s64>(Equal - 8));
    ASSERT_NO_FATAL_FAILURE(ExpectTargetSampled(1));
}

// With the fast path off, a vertex shader reads a constant block through its user data, and each
// draw names another block: small ones, which are copied into the stream buffer, and two large
// ones, bound from guest memory. The frame a draw keeps is reused by the next draw with only the
// block looked up again, also where the block gains or loses its bound range. Blended by
// addition, every draw shows its own block, as with the memo off. All blocks are drawn once
// before the frame that counts, so that no lookup in it has anything to upload.
TEST_F(RasterizerFrameMemoTest, AKeptFrameLooksUpAMovedConstantBlockAlone) {
    UseConstantBlockPrograms();
    const u32 user_data = RegIndex(*regs, regs->vs_program.user_data) - ShBase;
    // Small blocks 0 to 7 and large blocks 8 and 9, in the counted frame's order.
    const std::vector<u32> order{0, 1, 8, 2, 9, 3, 4, 8, 5, 9, 6, 7};
    struct Counts {
        s64 frame_hits, resolved, partial;
    };
    const auto render = [&](bool memo) {
        Switch(memo, false);
        targets[0] = AddTarget(0);
        std::vector<std::array<u32, 4>> blocks;
        for (u32 i = 0; i < 10; ++i) {
            const bool large = i >= 8;
            // Past a gap, and too large to be copied: a range the buffer cache binds memory for.
            if (large) {
                GuestHeap::Get().Block(1 << 20);
            }
            const u32 bytes = large ? 64 << 10 : 64;
            auto* const at = reinterpret_cast<float*>(GuestHeap::Get().Block(bytes));
            ConstantBlock(at, static_cast<float>(large ? (i - 7) * 10 : i + 1) / 255.0f);
            blocks.push_back(BufferWords(at, bytes));
        }
        std::memcpy(regs->vs_program.user_data.data(), blocks[0].data(), sizeof(blocks[0]));
        const auto draw = [&](Pm4Builder& b, u32 block) {
            const std::array<u32, 4>& words = blocks[block];
            b.SetShReg(user_data, {words[0], words[1], words[2], words[3]});
            b.DrawIndexAuto(3);
        };
        Pm4Builder warm;
        EmitState(warm);
        for (u32 i = 0; i < blocks.size(); ++i) {
            draw(warm, i);
        }
        EndFrame(warm, static_cast<u32>(blocks.size()));
        RunAndWriteBack(warm);
        targets[0] = AddTarget(0);
        const StageMemoStats before = MemoStats();
        Pm4Builder b;
        EmitState(b);
        for (const u32 block : order) {
            draw(b, block);
        }
        EndFrame(b, static_cast<u32>(order.size()));
        RunAndWriteBack(b);
        const StageMemoStats after = MemoStats();
        const Counts counts{static_cast<s64>(after.frame_hits - before.frame_hits),
                            static_cast<s64>(after.resolved_buffers - before.resolved_buffers),
                            static_cast<s64>(after.partial_hits - before.partial_hits)};
        return std::pair{TargetPixels(), counts};
    };
    const auto [off, off_counts] = render(false);
    const auto [on, counts] = render(true);
    EXPECT_EQ(off_counts.frame_hits, 0);
    // Small blocks 1 to 8, and each large one twice.
    EXPECT_EQ(off[Size * Size / 2 + 9] & 0xFF, 36u + 2 * 10 + 2 * 20);
    ExpectSamePixels(off, on);
    // The first draws bind the stages afresh, the next replays them with the block looked up
    // again and keeps the frame; the draws after it reuse that frame, less those after a
    // submission made between them, which replay again.
    EXPECT_GE(counts.frame_hits, static_cast<s64>(order.size()) - 5);
    // Every draw after those looks its block up alone, reusing the frame or replaying, and
    // counts it as the replay counts it.
    EXPECT_GE(counts.resolved, static_cast<s64>(order.size()) - 2);
    EXPECT_EQ(counts.partial, counts.resolved);
}

// The same with two pipelines in turn, of one vertex shader and two pixel shaders, each draw
// naming another block: each pipeline's frame is put aside while the other draws and put back
// for its next draw, which looks up only its block. Every draw shows, as with the memo off.
TEST_F(RasterizerFrameMemoTest, FramesPutAsideLookUpTheirMovedBlocksWhenPutBack) {
    UseConstantBlockPrograms();
    u8* const colour = LoadShader("ps_colour", 0x9503);
    const u32 user_data = RegIndex(*regs, regs->vs_program.user_data) - ShBase;
    const u32 ps_address = RegIndex(*regs, regs->ps_program) - ShBase;
    constexpr u32 Draws = 16;
    const auto render = [&](bool memo) {
        Switch(memo, false);
        targets[0] = AddTarget(0);
        auto* const blocks = reinterpret_cast<float*>(GuestHeap::Get().Block(Draws * 64));
        Pm4Builder b;
        EmitState(b);
        for (u32 i = 0; i < Draws; ++i) {
            const u8* const ps = i % 2 == 0 ? colour : ps_uv;
            const u64 address = reinterpret_cast<u64>(ps) >> 8;
            b.SetShReg(ps_address, {static_cast<u32>(address), static_cast<u32>(address >> 32)});
            const auto words = ConstantBlock(blocks + i * 16, static_cast<float>(i + 1) / 255.0f);
            b.SetShReg(user_data, {words[0], words[1], words[2], words[3]});
            b.DrawIndexAuto(3);
        }
        const StageMemoStats before = MemoStats();
        EndFrame(b, Draws);
        RunAndWriteBack(b);
        const StageMemoStats after = MemoStats();
        return std::pair{TargetPixels(), static_cast<s64>(after.frame_hits - before.frame_hits)};
    };
    const auto [off, off_hits] = render(false);
    const auto [on, hits] = render(true);
    EXPECT_EQ(off_hits, 0);
    ExpectSamePixels(off, on);
    // Each pipeline's first draws build its frame; later ones reuse it, less those after a
    // submission made between them.
    EXPECT_GE(hits, static_cast<s64>(Draws) / 4);
}

// Two pipelines in turn on one block, whose frames, put back from their places, the bind cache
// holds the push of: then one pipeline draws a block of its own and the other's frame, put back
// unchanged, must push its block again, as must the first's when it takes the shared block back.
// Every draw shows, as with the memo off.
TEST_F(RasterizerFrameMemoTest, FramesPutBackPushAgainOnceTheOtherPipelinePushedAnotherBlock) {
    UseConstantBlockPrograms();
    u8* const colour = LoadShader("ps_colour", 0x9503);
    const u32 user_data = RegIndex(*regs, regs->vs_program.user_data) - ShBase;
    constexpr u32 Rounds = 3;
    auto* const blocks = reinterpret_cast<float*>(GuestHeap::Get().Block(2 * Rounds * 64));
    const auto render = [&](bool memo) {
        Switch(memo, false);
        targets[0] = AddTarget(0);
        Pm4Builder b;
        EmitState(b);
        const auto draw = [&](const u8* ps, const std::array<u32, 4>& words) {
            UsePixelCode(b, ps);
            b.SetShReg(user_data, {words[0], words[1], words[2], words[3]});
            b.DrawIndexAuto(3);
        };
        for (u32 round = 0; round < Rounds; ++round) {
            const auto shared = ConstantBlock(blocks + round * 32, (round + 1) / 255.0f);
            const auto own = ConstantBlock(blocks + round * 32 + 16, (round + 5) / 255.0f);
            for (u32 turn = 0; turn < 2; ++turn) {
                draw(colour, shared);
                draw(ps_uv, shared);
            }
            draw(colour, own);
            draw(ps_uv, shared);
            draw(colour, shared);
        }
        EndFrame(b, 7 * Rounds);
        RunAndWriteBack(b);
        return TargetPixels();
    };
    const std::vector<u32> off = render(false);
    const std::vector<u32> on = render(true);
    // Six draws of each round's shared block, 1 to 3, and one of its own, 5 to 7.
    EXPECT_EQ(off[Size * Size / 2 + 9] & 0xFF, 6u * 6 + 18);
    ExpectSamePixels(off, on);
}

// With the fast path off, a pixel shader reads the float at byte 48 of the buffer its user data
// names. Once both stages replay, the user data names another buffer: the pixel stage replays
// with that buffer alone looked up again and draws what it holds, exactly as without the memo.
// The new range's upload moves counters of the stamp, so the vertex stage bound after it misses
// by a stamp taken afresh instead of replaying under the one the frame's first replay took. Each
// frame draws from buffers of its own, against a control frame whose buffer stays.
TEST_F(RasterizerFastDrawTest, AMovedBufferIsLookedUpAloneAndTheNextStageTakesTheStampAgain) {
    SetProgram(regs->ps_program, LoadShader("ps_probe", 0x9531));
    regs->ps_program.settings.num_user_regs = 4;
    const u32 user_data = RegIndex(*regs, regs->ps_program.user_data) - ShBase;
    // Past a gap, and too large to be copied into the stream buffer: a range the buffer cache
    // has to bind memory for.
    constexpr u32 Bytes = 64 << 10;
    const auto buffer = [](float value) {
        GuestHeap::Get().Block(1 << 20);
        u8* const data = GuestHeap::Get().Block(Bytes);
        std::memcpy(data + 48, &value, 4);
        return BufferWords(data, Bytes);
    };
    const auto render = [&](bool memo, bool move) {
        Switch(memo, false);
        const std::array<u32, 4> first = buffer(0.25f);
        const std::array<u32, 4> second = buffer(0.75f);
        std::copy(first.begin(), first.end(), regs->ps_program.user_data.begin());
        targets[0] = AddTarget(0);
        const StageMemoStats before = MemoStats();
        DrawThreeChangeDrawOne([&](Pm4Builder& b) {
            if (move) {
                b.SetShReg(user_data, {second[0], second[1], second[2], second[3]});
            }
        });
        const StageMemoStats after = MemoStats();
        const float red = move ? 0.75f : 0.25f;
        ExpectPixels(targets[0], [](u32, u32) { return true; },
                     [red](float, float) { return std::array{red, 0.0f, 0.0f, 1.0f}; });
        return std::array<s64, 5>{
            static_cast<s64>(after.partial_hits - before.partial_hits),
            static_cast<s64>(after.resolved_buffers - before.resolved_buffers),
            static_cast<s64>(after.slot_hits[0] - before.slot_hits[0]),
            static_cast<s64>(after.hits - before.hits),
            static_cast<s64>(after.stamp - before.stamp)};
    };
    EXPECT_EQ(render(false, true), (std::array<s64, 5>{}));
    // The first frame finds the memo empty.
    render(true, false);
    const auto control = render(true, false);
    const auto moved = render(true, true);
    // The third draw replays both stages.
    EXPECT_GE(control[3], 2);
    // Against the control: one partial replay with one buffer looked up, the pixel stage's
    // replays unchanged, and the vertex stage's replay in the fourth draw a stamp miss.
    const std::array<s64, 5> delta{1, 1, 0, -1, 1};
    for (u32 i = 0; i < delta.size(); ++i) {
        EXPECT_EQ(moved[i] - control[i], delta[i]) << "counter " << i;
    }
}

// With the fast path off, a pixel shader reads a constant through a pointer in its user data,
// which every replay of the stage copies into the stream buffer afresh. Here the ring is left with
// room for three of those copies, all in the submission being recorded, so the fourth draw's copy
// has to submit before it can reuse the ring. The draw still shows the constant, and since that
// submission moves none of the stamp's counters, both stages replay as in a control frame with
// the ring left as it was. The submission is seen in the ring itself, not by counting
// submissions: the draw entry also submits open work on its own once it has been open long
// enough, which depends on the machine's speed.
TEST_F(RasterizerFastDrawTest, AReplayWhoseStreamCopyMustSubmitStillReplays) {
    SetProgram(regs->ps_program, LoadShader("ps_const", 0x9532));
    auto* const constant = reinterpret_cast<float*>(GuestHeap::Get().Block(64));
    *constant = 0.5f;
    const u64 address = reinterpret_cast<u64>(constant);
    regs->ps_program.settings.num_user_regs = 2;
    regs->ps_program.user_data[0] = static_cast<u32>(address);
    regs->ps_program.user_data[1] = static_cast<u32>(address >> 32);
    Switch(true, false);
    // The ring's offset, read on the command-processor thread.
    const auto ring = [&] {
        u64 at = 0;
        cp->SendCommand<true>([&] { at = raster->GetBufferCache().Stream().Offset(); });
        return at;
    };
    const auto frame = [&](u32 draws) {
        const StageMemoStats before = MemoStats();
        Pm4Builder b;
        EmitState(b);
        for (u32 i = 0; i < draws; ++i) {
            b.DrawIndexAuto(3);
        }
        EndFrame(b, draws);
        RunAndWriteBack(b);
        const StageMemoStats after = MemoStats();
        ExpectPixels(targets[0], [](u32, u32) { return true; },
                     [](float, float) { return std::array{0.5f, 0.0f, 0.0f, 1.0f}; });
        return std::array<s64, 2>{static_cast<s64>(after.hits - before.hits),
                                  static_cast<s64>(after.stamp - before.stamp)};
    };
    // What one draw's copy takes of the ring, aligned, from two frames of different lengths.
    frame(4);
    const u64 start = ring();
    frame(4);
    const u64 four = ring() - start;
    frame(12);
    const u64 copy = (ring() - start - four * 2) / 8;
    ASSERT_GT(copy, 0u);
    const auto control = frame(4);
    // The third and fourth draws replay both stages.
    ASSERT_EQ(control[0], 4);
    // The ring from its start up to room for three copies at its end, taken in the tick the
    // draws will be recorded in: what the ring held before is older, so taking it over waits for
    // nothing of this tick.
    u64 taken = 0;
    u64 taken_tick = 0;
    cp->SendCommand<true>([&] {
        VideoCore::StreamBuffer& stream = raster->GetBufferCache().Stream();
        taken_tick = scheduler->CurrentTick();
        taken = stream.SizeBytes() - 3 * copy;
        ASSERT_GT(stream.Offset() + taken, stream.SizeBytes());
        stream.Map(taken, 0);
        stream.Commit();
        EXPECT_EQ(stream.Offset(), taken);
        EXPECT_EQ(scheduler->CurrentTick(), taken_tick);
    });
    const auto squeezed = frame(4);
    // The same replays.
    EXPECT_EQ(squeezed[0], control[0]);
    EXPECT_EQ(squeezed[1], control[1]);
    // The fourth copy went to the ring's start, in a later tick than the one the ring was taken
    // in: that tick, still open when the draws began, was submitted for the copy. The draw
    // entry's own submissions come only at every eighth draw call, after this frame's draws.
    cp->SendCommand<true>([&] {
        const VideoCore::StreamBuffer& stream = raster->GetBufferCache().Stream();
        EXPECT_LT(stream.Offset(), taken);
        EXPECT_GT(stream.LastTick(), taken_tick);
    });
}

// A fetch shader reads its vertex buffer through a table the vertex shader's user data points
// at. Pointing at a table whose buffer lies elsewhere keeps the fast path (the new buffer is
// bound); a table whose buffer has another stride does not. Rendered with the fast path off and
// on, the bytes agree.
TEST_F(RasterizerFastDrawTest, MovedVertexBufferKeepsTheFastPathAnotherStrideDoesNot) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    u8* fetch = LoadShader("fetch_interleaved", 0xfe7c);
    SetProgram(regs->vs_program, LoadShader("vs_fetch_instanced", 0x7503));
    SetProgram(regs->ps_program, LoadShader("ps_colour", 0x9503));
    struct Vertex {
        float x, y;
        std::array<u8, 4> rgba;
    };
    const auto quad = [](float x0, u8 blue) {
        auto* vertices = reinterpret_cast<Vertex*>(GuestHeap::Get().Block(128));
        const float x1 = x0 + 1;
        const std::array<Vertex, 6> corners{{{x0, -1, {0, 0, blue, 255}},
                                             {x1, -1, {255, 0, blue, 255}},
                                             {x0, 1, {0, 255, blue, 255}},
                                             {x1, -1, {255, 0, blue, 255}},
                                             {x1, 1, {255, 255, blue, 255}},
                                             {x0, 1, {0, 255, blue, 255}}}};
        std::memcpy(vertices, corners.data(), sizeof(corners));
        return vertices;
    };
    const Vertex* left = quad(-1, 40);
    const Vertex* right = quad(0, 200);
    auto* instances = reinterpret_cast<float*>(GuestHeap::Get().Block(32));
    const auto table = [&](const void* vertices, u32 stride) {
        u32* words = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
        const auto describe = [&](u32 dword, const void* base, u32 bytes_per, u32 records) {
            const AmdGpu::Buffer sharp = Float4Vsharp(base, bytes_per, records);
            std::memcpy(words + dword, &sharp, sizeof(sharp));
        };
        describe(0, vertices, stride, 6);
        describe(4, instances, 16, 1);
        return words;
    };
    const u32* first = table(left, sizeof(Vertex));
    const u32* moved = table(right, sizeof(Vertex));
    const u32* restrided = table(left, 16);
    const auto pointer = [](const void* at) {
        const u64 address = reinterpret_cast<u64>(at);
        return std::array<u32, 2>{static_cast<u32>(address), static_cast<u32>(address >> 32)};
    };
    regs->vs_program.user_data[2] = pointer(first)[0];
    regs->vs_program.user_data[3] = pointer(first)[1];
    regs->vs_program.user_data[4] = pointer(fetch)[0];
    regs->vs_program.user_data[5] = pointer(fetch)[1];
    const u32 table_reg = RegIndex(*regs, regs->vs_program.user_data) - ShBase + 2;

    const auto render = [&](bool fast) {
        Switch(true, fast);
        targets[0] = AddTarget(0);
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(6).DrawIndexAuto(6);
        b.SetShReg(table_reg, {pointer(moved)[0], pointer(moved)[1]});
        b.DrawIndexAuto(6);
        b.SetShReg(table_reg, {pointer(restrided)[0], pointer(restrided)[1]});
        b.DrawIndexAuto(6);
        const FastDrawStats before = FastStats();
        EndFrame(b, 4);
        RunAndWriteBack(b);
        const FastDrawStats after = FastStats();
        std::vector<u32> bytes(Size * Size);
        for (u32 i = 0; i < bytes.size(); ++i) {
            bytes[i] = LoadGuest<u32>(&targets[0][i]);
        }
        return std::tuple{bytes, after.hits - before.hits, after.fetch - before.fetch};
    };
    const auto [full, full_hits, full_fetch] = render(false);
    const auto [fast, fast_hits, fast_fetch] = render(true);
    EXPECT_EQ(full_hits, 0u);
    // The second draw and the one with the moved buffer.
    EXPECT_EQ(fast_hits, 2u);
    EXPECT_EQ(fast_fetch, 1u);
    // Only the moved buffer's draw reaches the right half.
    EXPECT_NE(full[10 * Size + 48], 0u);
    for (u32 i = 0; i < full.size(); ++i) {
        ASSERT_EQ(fast[i], full[i]) << "pixel " << i % Size << "," << i / Size;
    }
}

// Without the pre-walk, a pixel shader whose constant buffer moves between draws keeps the fast
// path: the hit reads the moved V# from the registers and binds it. A V# that also changes the
// buffer's stride refuses the hit, and so does every move with that flattening switched off.
// Blended by addition, every draw's constant shows in red; all three ways give the same bytes.
TEST_F(RasterizerFastDrawTest, MovedPixelConstantBufferKeepsTheFastPath) {
    Common::Perf::GetTuning().scout = false;
    BlendByAddition();
    SetProgram(regs->ps_program, LoadShader("ps_buffer_const", 0x9541));
    regs->ps_program.settings.num_user_regs = 4;
    // Red adds up to 1/16 + 1/8 + 1/4 + 1/32 + 1/64 of the target's range, each part once.
    const std::array<std::array<u32, 4>, 4> moves{ConstantBlock(1.0f / 8, 0),
                                                  ConstantBlock(1.0f / 4, 0),
                                                  ConstantBlock(1.0f / 32, 0),
                                                  ConstantBlock(1.0f / 64, 4)};
    const auto first = ConstantBlock(1.0f / 16, 0);
    std::memcpy(regs->ps_program.user_data.data(), first.data(), sizeof(first));
    const u32 user_data = RegIndex(*regs, regs->ps_program.user_data) - ShBase;

    const auto render = [&](bool fast, bool flatten) {
        Switch(true, fast);
        fast_draw_ps_user_data = flatten;
        targets[0] = AddTarget(0);
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(3);
        for (const auto& words : moves) {
            b.SetShReg(user_data, {words[0], words[1], words[2], words[3]});
            b.DrawIndexAuto(3);
        }
        const FastDrawStats before = FastStats();
        EndFrame(b, 1 + static_cast<u32>(moves.size()));
        RunAndWriteBack(b);
        const FastDrawStats after = FastStats();
        fast_draw_ps_user_data = true;
        std::vector<u32> bytes(Size * Size);
        for (u32 i = 0; i < bytes.size(); ++i) {
            bytes[i] = LoadGuest<u32>(&targets[0][i]);
        }
        return std::tuple{bytes, after.ps_reflattens - before.ps_reflattens,
                          after.program - before.program, after.ps_retakes - before.ps_retakes};
    };
    const auto [full, full_flattened, full_program, full_retakes] = render(false, true);
    const auto [kept, kept_flattened, kept_program, kept_retakes] = render(true, true);
    const auto [plain, plain_flattened, plain_program, plain_retakes] = render(true, false);
    EXPECT_EQ(kept_retakes, 0u);
    EXPECT_EQ(full_flattened, 0u);
    // The three moves of the buffer; the new stride is a program miss.
    EXPECT_EQ(kept_flattened, 3u);
    EXPECT_EQ(kept_program, 1u);
    EXPECT_EQ(plain_flattened, 0u);
    EXPECT_EQ(plain_program, 4u);
    // Every draw's constant reached the target: 0.484375 of 255.
    EXPECT_NEAR(static_cast<double>(full[Size * Size / 2 + 9] & 0xFF), 0.484375 * 255, 1.0);
    for (u32 i = 0; i < full.size(); ++i) {
        ASSERT_EQ(kept[i], full[i]) << "pixel " << i % Size << "," << i / Size;
        ASSERT_EQ(plain[i], full[i]) << "pixel " << i % Size << "," << i / Size;
    }

    // With the pre-walk's stages taken over, the moves of a pre-walked stage are looked up alone
    // too. The walk runs beside the command processor: the frame is rendered again, up to a
    // bound, until a hit took its stage from the walk.
    auto& tuning = Common::Perf::GetTuning();
    tuning.scout = true;
    const bool was_taken = tuning.scout_fast.exchange(true);
    for (u32 attempt = 0; attempt < 8; ++attempt) {
        const auto [walked, walked_flattened, walked_program, retakes] = render(true, true);
        EXPECT_LE(retakes + walked_flattened, 3u);
        EXPECT_LE(walked_program, 1u);
        ASSERT_EQ(walked, full);
        if (retakes != 0) {
            break;
        }
    }
    tuning.scout_fast = was_taken;
}

// A vertex shader whose constant block moves before every draw, as games pack per-draw constants:
// the hit looks the moved block up alone, whether it stays in the buffer that held the last one
// or lands in another allocation, and pushes the kept frame again. A V# that changes the block's
// stride or format is a vertex miss and goes the full way. Blended by addition, every draw's
// constant shows in red, and the fast path gives the full path's bytes, with and without the
// pre-walk.
TEST_F(RasterizerFastDrawTest, MovedVertexConstantBlockIsLookedUpAlone) {
    UseConstantBlockPrograms();
    using AmdGpu::DataFormat;
    // Two allocations of packed blocks, 64 bytes apart.
    std::array<float*, 2> memories{reinterpret_cast<float*>(GuestHeap::Get().Block(1024)),
                                   reinterpret_cast<float*>(GuestHeap::Get().Block(1024))};
    const auto block = [&](u32 memory, u32 index, float red, u32 stride = 0,
                           DataFormat format = DataFormat::Format32) {
        return ConstantBlock(memories[memory] + index * 16, red, stride, format);
    };
    const auto first = block(0, 0, 1.0f / 16);
    std::memcpy(regs->vs_program.user_data.data(), first.data(), sizeof(first));
    const u32 user_data = RegIndex(*regs, regs->vs_program.user_data) - ShBase;
    // Red adds up to 1/16 + 1/8 + ... + 1/256 of the target's range, each part once. The
    // frame's eighth draw call, where a submission may fall, is an empty one.
    const std::array<std::array<u32, 4>, 6> moves{
        block(0, 1, 1.0f / 8),                                // same buffer
        block(1, 3, 1.0f / 4),                                // another allocation
        block(1, 4, 1.0f / 32, 4),                            // another stride: a miss
        block(0, 6, 1.0f / 64, 4),                            // moved again
        block(0, 7, 1.0f / 128, 4, DataFormat::Format32_32),  // another format: a miss
        block(1, 9, 1.0f / 256, 4, DataFormat::Format32_32),  // moved again
    };

    const auto render = [&](bool fast, bool scout) {
        Switch(true, fast);
        Common::Perf::GetTuning().scout = scout;
        targets[0] = AddTarget(0);
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(3);
        for (const auto& words : moves) {
            b.SetShReg(user_data, {words[0], words[1], words[2], words[3]});
            b.DrawIndexAuto(3);
        }
        const FastDrawStats before = FastStats();
        EndFrame(b, 1 + static_cast<u32>(moves.size()));
        RunAndWriteBack(b);
        const FastDrawStats after = FastStats();
        return std::tuple{TargetPixels(), after.buffer_moves - before.buffer_moves,
                          after.vertex - before.vertex, after.rebinds - before.rebinds};
    };
    const auto [full, full_moves, full_vertex, full_rebinds] = render(false, true);
    EXPECT_EQ(full_moves, 0u);
    // Every draw's constant reached the target: 0.49609375 of 255.
    EXPECT_NEAR(static_cast<double>(full[Size * Size / 2 + 9] & 0xFF), 0.49609375 * 255, 1.5);
    for (const bool scout : {true, false}) {
        SCOPED_TRACE(scout ? "with the pre-walk" : "without the pre-walk");
        const auto [fast, moved, vertex, rebinds] = render(true, scout);
        EXPECT_EQ(moved, 4u);
        EXPECT_EQ(vertex, 2u);
        EXPECT_EQ(rebinds, 0u);
        ExpectSamePixels(full, fast);
    }
}

// Draws whose vertex constant block moves every draw, some of them after a change of dynamic
// state alone (the stencil reference, the depth compare function with depth testing off), which
// leaves the pixels alone. A hit that looks its moved block up takes again only what the lookup
// and the draw may have moved, and what a dynamic change moved: every draw after the first hits,
// the changed ones updating the dynamic state, and the target is the full path's.
TEST_F(RasterizerFastDrawTest, MovedBlocksKeepHittingAcrossDynamicChanges) {
    UseConstantBlockPrograms();
    auto* const constants = reinterpret_cast<float*>(GuestHeap::Get().Block(1024));
    const u32 user_data = RegIndex(*regs, regs->vs_program.user_data) - ShBase;
    // Per draw after the first: the dynamic change before it, if any.
    const std::array<std::function<void(Pm4Builder&)>, 6> changes{
        nullptr,
        [](Pm4Builder& b) { b.SetContextReg(StencilRefMask, {0x00FF0102}); },
        nullptr,
        [](Pm4Builder& b) { b.SetContextReg(DepthControl, {u32{3} << 4}); },
        [](Pm4Builder& b) { b.SetContextReg(StencilRefMask, {0x00FF0203}); },
        nullptr,
    };
    const auto render = [&](bool fast) {
        Switch(true, fast);
        targets[0] = AddTarget(0);
        Pm4Builder b;
        EmitState(b);
        // Red adds up to 1/2 + 1/4 + ... + 1/128 of the target's range.
        for (u32 n = 0; n <= changes.size(); ++n) {
            if (n != 0 && changes[n - 1]) {
                changes[n - 1](b);
            }
            const auto words =
                ConstantBlock(constants + n * 16, 1.0f / static_cast<float>(2u << n));
            b.SetShReg(user_data, {words[0], words[1], words[2], words[3]});
            b.DrawIndexAuto(3);
        }
        const auto [before, after] = RunCounted(b, 1 + static_cast<u32>(changes.size()));
        return std::tuple{TargetPixels(), after.hits - before.hits,
                          after.buffer_moves - before.buffer_moves,
                          after.dyn_updates - before.dyn_updates, after.state - before.state};
    };
    const auto [full, full_hits, full_moves, full_dyn, full_state] = render(false);
    EXPECT_EQ(full_hits, 0u);
    EXPECT_NEAR(static_cast<double>(full[Size * Size / 2 + 9] & 0xFF), 127.0 / 128 * 255, 1.5);
    const auto [fast, hits, moves, dyn, state] = render(true);
    EXPECT_EQ(hits, changes.size());
    EXPECT_EQ(moves, changes.size());
    EXPECT_EQ(dyn, 3u);
    EXPECT_EQ(state, 0u);
    ExpectSamePixels(full, fast);
}

// Indexed draws whose vertex constant block moves every draw; the fifth also reads its indices
// from a range past a gap, too large for the stream buffer, whose lookup binds memory for it and
// so moves the stage-memo stamp. That lookup comes after the moved block's, in a hit: the hit
// keeps the stamp its test found, so the sixth draw sees the change and takes the full path
// rather than hitting on a stamp taken after it. Every draw's triangle shows once, as on the full
// path.
TEST_F(RasterizerFastDrawTest, AStampMovedByAHitsIndexLookupIsSeenByTheNextDraw) {
    UseConstantBlockPrograms();
    regs->index_buffer_type.index_type = AmdGpu::IndexType::Index16;
    auto* const constants = reinterpret_cast<float*>(GuestHeap::Get().Block(1024));
    // One triangle, then degenerate ones up to 64 KiB of indices.
    constexpr u32 Indices = 32 << 10;
    const auto indices = [] {
        GuestHeap::Get().Block(1 << 20);
        auto* const words = reinterpret_cast<u16*>(GuestHeap::Get().Block(Indices * 2));
        words[1] = 1;
        words[2] = 2;
        return reinterpret_cast<u64>(words);
    };
    const u32 user_data = RegIndex(*regs, regs->vs_program.user_data) - ShBase;
    const auto render = [&](bool fast) {
        Switch(true, fast);
        targets[0] = AddTarget(0);
        const u64 near = indices();
        const u64 far = indices();
        // Red adds up to 1/2 + 1/4 + ... + 1/64 of the target's range.
        const auto draw = [&](Pm4Builder& b, u32 n, u64 at) {
            const auto words =
                ConstantBlock(constants + n * 16, 1.0f / static_cast<float>(2u << n));
            b.SetShReg(user_data, {words[0], words[1], words[2], words[3]});
            b.DrawIndex2(Indices, at, Indices);
        };
        Pm4Builder b;
        EmitState(b);
        for (u32 n = 0; n < 6; ++n) {
            draw(b, n, n < 4 ? near : far);
        }
        const auto [before, after] = RunCounted(b, 6);
        return std::tuple{TargetPixels(), after.buffer_moves - before.buffer_moves,
                          after.stamp - before.stamp};
    };
    const auto [full, full_moves, full_stamp] = render(false);
    EXPECT_EQ(full_moves, 0u);
    EXPECT_NEAR(static_cast<double>(full[Size * Size / 2 + 9] & 0xFF), 63.0 / 64 * 255, 1.5);
    const auto [fast, moved, stamp] = render(true);
    // The second to the fifth draw move the block; the sixth misses on the stamp.
    EXPECT_EQ(moved, 4u);
    EXPECT_EQ(stamp, 1u);
    ExpectSamePixels(full, fast);
}

// Draws alternating between two pixel shaders, each with its own constant block, and then a
// third program (another vertex shader): every draw whose programs differ from the snapshot's
// misses it on its program and goes the full way, which captures its own. A draw after one of the
// same programs still hits, a moved block among them too. Blended by addition, every draw shows,
// and the fast path gives the full path's bytes.
TEST_F(RasterizerFastDrawTest, EveryProgramChangeTakesTheFullPath) {
    BlendByAddition();
    u8* const vs_const = LoadShader("vs_const", 0x7502);
    u8* const colour = LoadShader("ps_colour", 0x9503);
    regs->vs_program.settings.num_user_regs = 4;
    regs->ps_program.settings.num_user_regs = 0;
    SetProgram(regs->vs_program, vs_const);
    SetProgram(regs->ps_program, colour);
    auto* memory = reinterpret_cast<float*>(GuestHeap::Get().Block(256));
    const auto block = [&](u32 index, float red) {
        return ConstantBlock(memory + index * 16, red);
    };
    const auto a1 = block(0, 1.0f / 64);
    const auto b1 = block(1, 1.0f / 32);
    const auto b2 = block(2, 1.0f / 16);
    const auto a2 = block(3, 1.0f / 8);
    std::memcpy(regs->vs_program.user_data.data(), a1.data(), sizeof(a1));
    const u32 user_data = RegIndex(*regs, regs->vs_program.user_data) - ShBase;
    const u32 ps_address = RegIndex(*regs, regs->ps_program) - ShBase;
    const u32 vs_address = RegIndex(*regs, regs->vs_program) - ShBase;
    const auto lo = [](const u8* code) {
        return static_cast<u32>(reinterpret_cast<u64>(code) >> 8);
    };

    struct Counts {
        u64 checks, hits, invalid, program, changed_code, buffer_moves;
    };
    const auto render = [&](bool fast) {
        Switch(true, fast);
        targets[0] = AddTarget(0);
        Pm4Builder b;
        const auto draw = [&](const u8* ps, const std::array<u32, 4>& words) {
            b.SetShReg(ps_address, {lo(ps), 0});
            b.SetShReg(user_data, {words[0], words[1], words[2], words[3]});
            b.DrawIndexAuto(3);
        };
        EmitState(b);
        draw(colour, a1);
        draw(colour, a1);
        draw(ps_uv, b1);
        draw(colour, a1);
        draw(ps_uv, b1);
        draw(ps_uv, b2);
        // The fixture's vertex shader, whose output the pixel shader writes as it is.
        b.SetShReg(vs_address, {lo(vs), 0});
        draw(colour, a2);
        const FastDrawStats before = FastStats();
        EndFrame(b, 7);
        RunAndWriteBack(b);
        const FastDrawStats after = FastStats();
        const Counts counts{after.checks - before.checks,
                            after.hits - before.hits,
                            after.invalid - before.invalid,
                            after.program - before.program,
                            after.reject_why[10] - before.reject_why[10],
                            after.buffer_moves - before.buffer_moves};
        return std::tuple{TargetPixels(), counts};
    };
    const auto [full, full_counts] = render(false);
    const auto [fast, counts] = render(true);
    EXPECT_EQ(full_counts.hits, 0u);
    EXPECT_EQ(counts.checks, 7u);
    // The first draw finds no snapshot; the second and the moved block's draw hit.
    EXPECT_EQ(counts.invalid, 1u);
    EXPECT_EQ(counts.hits, 2u);
    EXPECT_EQ(counts.buffer_moves, 1u);
    // The third, fourth, fifth and last draws, each on its program registers.
    EXPECT_EQ(counts.program, 4u);
    EXPECT_EQ(counts.changed_code, 4u);
    EXPECT_EQ(counts.invalid + counts.hits + counts.program, counts.checks);
    // Every draw added to the target, the blocks' red among the rest.
    EXPECT_NE(full[Size * Size / 2 + 9] & 0xFF, 0u);
    ExpectSamePixels(full, fast);
}

// Two pipelines in turn, each drawing twice: one whose vertex shader reads a constant block and
// one whose pixel shader reads more buffers than the snapshot keeps, so that each capture of the
// first finds a vertex buffer and each capture of the second is refused. What a capture learnt of
// one pipeline must not be taken for the other: the first's second draw hits only by looking its
// moved block up, and every full draw of the second counts its refusal. Blended by addition, each
// block shows, and the fast path gives the full path's bytes.
TEST_F(RasterizerFastDrawTest, EachPipelineIsCapturedForWhatItReads) {
    BlendByAddition();
    u8* const vs_const = LoadShader("vs_const", 0x7502);
    u8* const colour = LoadShader("ps_colour", 0x9503);
    u8* const many = LoadShader("ps_buffers24", 0x9524);
    constexpr u32 Buffers = 24;
    u8* const values = GuestHeap::Get().Block(Buffers * 64);
    u8* const table = GuestHeap::Get().Block(Buffers * 16);
    for (u32 i = 0; i < Buffers; ++i) {
        const float value = 124.0f + static_cast<float>(i);
        std::memcpy(values + i * 64, &value, 4);
        const std::array<u32, 4> sharp = BufferWords(values + i * 64, 16);
        std::memcpy(table + i * 16, sharp.data(), 16);
    }
    auto* memory = reinterpret_cast<float*>(GuestHeap::Get().Block(6 * 64));
    constexpr u32 Rounds = 3;
    const u32 vs_user_data = RegIndex(*regs, regs->vs_program.user_data) - ShBase;
    const auto programs = [&](Pm4Builder& b) {
        EmitProgram(b, regs->ps_program);
        EmitProgram(b, regs->vs_program);
    };

    const auto render = [&](bool fast) {
        Switch(true, fast);
        targets[0] = AddTarget(0);
        Pm4Builder b;
        EmitState(b);
        for (u32 round = 0; round < Rounds; ++round) {
            // Top half: the constant block's pipeline, its block moved for the second draw.
            b.SetContextReg(GenericScissor, {0, (Size / 2) << 16 | Size});
            SetProgram(regs->vs_program, vs_const);
            regs->vs_program.settings.num_user_regs = 4;
            SetProgram(regs->ps_program, colour);
            regs->ps_program.settings.num_user_regs = 0;
            const auto first = ConstantBlock(memory + round * 32, 1.0f / (256 >> (2 * round)));
            std::memcpy(regs->vs_program.user_data.data(), first.data(), sizeof(first));
            programs(b);
            b.DrawIndexAuto(3);
            const auto second =
                ConstantBlock(memory + round * 32 + 16, 1.0f / (128 >> (2 * round)));
            b.SetShReg(vs_user_data, {second[0], second[1], second[2], second[3]});
            b.DrawIndexAuto(3);
            // Bottom half: the pipeline of many buffers.
            b.SetContextReg(GenericScissor, {(Size / 2) << 16, Size << 16 | Size});
            SetProgram(regs->vs_program, vs);
            regs->vs_program.settings.num_user_regs = 0;
            SetProgram(regs->ps_program, many);
            regs->ps_program.settings.num_user_regs = 2;
            const u64 address = reinterpret_cast<u64>(table);
            regs->ps_program.user_data[0] = static_cast<u32>(address);
            regs->ps_program.user_data[1] = static_cast<u32>(address >> 32);
            programs(b);
            b.DrawIndexAuto(3).DrawIndexAuto(3);
        }
        const FastDrawStats before = FastStats();
        EndFrame(b, 4 * Rounds);
        RunAndWriteBack(b);
        const FastDrawStats after = FastStats();
        FastDrawStats delta{};
        delta.checks = after.checks - before.checks;
        delta.hits = after.hits - before.hits;
        delta.buffer_moves = after.buffer_moves - before.buffer_moves;
        delta.invalid = after.invalid - before.invalid;
        delta.state = after.state - before.state;
        delta.capture_rejects = after.capture_rejects - before.capture_rejects;
        for (u32 i = 0; i < delta.reject_why.size(); ++i) {
            delta.reject_why[i] = after.reject_why[i] - before.reject_why[i];
        }
        return std::tuple{TargetPixels(), delta};
    };
    const auto [full, full_delta] = render(false);
    EXPECT_EQ(full_delta.checks, 0u);
    const auto [fast, delta] = render(true);
    EXPECT_EQ(delta.checks, 4 * Rounds);
    // The first pipeline's first draw follows a draw that was not captured, its second hits;
    // the second pipeline's first draw misses on the scissor and its second finds no snapshot.
    EXPECT_EQ(delta.hits, Rounds);
    EXPECT_EQ(delta.buffer_moves, Rounds);
    EXPECT_EQ(delta.invalid, 2 * Rounds);
    EXPECT_EQ(delta.state, Rounds);
    EXPECT_EQ(delta.reject_why[12], Rounds);
    // Each full draw of the second pipeline is refused for its count of buffers, and nothing else.
    EXPECT_EQ(delta.capture_rejects, 2 * Rounds);
    EXPECT_EQ(delta.reject_why[3], 2 * Rounds);
    // Red adds up 1/256 + 1/128 + ... + 1/8 in the top half, each block once.
    EXPECT_NEAR(static_cast<double>(full[Size / 4 * Size + 9] & 0xFF), 63.0 / 256 * 255, 1.5);
    ExpectSamePixels(full, fast);
}

// Two pipelines in turn whose binding frames have different numbers of writes: a vertex constant
// block with a pixel shader that writes the colour it is given, and the same block with a pixel
// shader that reads a constant block of its own. Each pipeline's second draw moves its vertex
// block, a hit that pushes again the frame its first draw kept, which must then hold that
// pipeline's writes, whichever pipeline's frame was kept before. Blended by addition, each draw
// shows, and the fast path gives the full path's bytes.
TEST_F(RasterizerFastDrawTest, AKeptFrameHoldsItsOwnPipelinesWrites) {
    BlendByAddition();
    u8* const vs_const = LoadShader("vs_const", 0x7502);
    u8* const colour = LoadShader("ps_colour", 0x9503);
    u8* const buffer_const = LoadShader("ps_buffer_const", 0x9541);
    SetProgram(regs->vs_program, vs_const);
    regs->vs_program.settings.num_user_regs = 4;
    auto* memory = reinterpret_cast<float*>(GuestHeap::Get().Block(16 * 64));
    const u32 vs_user_data = RegIndex(*regs, regs->vs_program.user_data) - ShBase;
    constexpr u32 Rounds = 2;
    const auto pixel_program = [&](Pm4Builder& b, const u8* code, u32 user_regs,
                                   const std::array<u32, 4>& words) {
        SetProgram(regs->ps_program, code);
        regs->ps_program.settings.num_user_regs = user_regs;
        std::memcpy(regs->ps_program.user_data.data(), words.data(), sizeof(words));
        EmitProgram(b, regs->ps_program);
    };
    const auto render = [&](bool fast) {
        Switch(true, fast);
        targets[0] = AddTarget(0);
        Pm4Builder b;
        EmitState(b);
        // An empty draw first, so that the frame's eighth draw call, where a submission may
        // fall, is a first draw of a pipeline, which misses anyway.
        b.DrawIndexAuto(0);
        u32 block = 0;
        const auto draw_moved_pair = [&](float red) {
            for (u32 i = 0; i < 2; ++i, ++block) {
                const auto words = ConstantBlock(memory + block * 16, red * (i + 1));
                b.SetShReg(vs_user_data, {words[0], words[1], words[2], words[3]});
                b.DrawIndexAuto(3);
            }
        };
        for (u32 round = 0; round < Rounds; ++round) {
            // The pixel block's red stands for the two draws that read it.
            pixel_program(b, buffer_const, 4, ConstantBlock(memory + (8 + round) * 16, 1.0f / 64));
            draw_moved_pair(0.0f);
            pixel_program(b, colour, 0, {});
            draw_moved_pair(1.0f / (32 >> round));
        }
        const auto [before, after] = RunCounted(b, 1 + 4 * Rounds);
        return std::tuple{TargetPixels(), after.buffer_moves - before.buffer_moves,
                          after.hits - before.hits};
    };
    const auto [full, full_moves, full_hits] = render(false);
    EXPECT_EQ(full_hits, 0u);
    const auto [fast, moves, hits] = render(true);
    // Every pipeline's second draw, and nothing else.
    EXPECT_EQ(moves, 2 * Rounds);
    EXPECT_EQ(hits, 2 * Rounds);
    // Four pixel-block draws of 1/64, and 1/32 + 2/32 + 1/16 + 2/16 from the other pipeline.
    EXPECT_NEAR(static_cast<double>(full[Size * Size / 2 + 9] & 0xFF),
                (4.0 / 64 + 3.0 / 32 + 3.0 / 16) * 255, 1.5);
    ExpectSamePixels(full, fast);
}

// A texture per draw: a T# that differs from the snapshot's in its address alone (another cached
// image of the same format and size) is a hit that takes the image's descriptor from the pixel
// stage's memo and pushes the kept frame again; a texture of another size or number format, or
// another sampler, goes the full way. Each texture is one colour and the draws add up, so a draw
// that sampled the wrong image would show; the fast path gives the full path's bytes.
TEST_F(RasterizerFastDrawTest, ATextureOfTheSameKindIsSwappedIntoTheKeptFrame) {
    u8* const ps_sample = LoadShader("ps_sample", 0x9505);
    BlendByAddition();
    SetProgram(regs->ps_program, ps_sample);
    regs->ps_program.settings.num_user_regs = 12;
    regs->ps_program.user_data = {};
    // One colour throughout reads the same in any tiling.
    const auto texture = [](u32 red, u32 width) {
        Texture t{0};
        std::vector<u32> texels(t.layout.guest_size / 4, red | 0xFF000000u);
        std::memcpy(t.memory, texels.data(), t.layout.guest_size);
        t.tsharp = Rgba8Tsharp(t.memory, width, Size, t.layout.pitch,
                               static_cast<u64>(AmdGpu::TileMode::Thin1DThin));
        return t;
    };
    const Texture t1 = texture(1, Size);
    const Texture t2 = texture(4, Size);
    const Texture narrow = texture(16, Size / 2);
    // Another number format, which the T#'s first word holds beside the address: 64 of red read as
    // sRGB is 13 of linear red.
    Texture srgb = texture(64, Size);
    srgb.tsharp.num_format = static_cast<u64>(AmdGpu::NumberFormat::Srgb);
    AmdGpu::Sampler linear{};
    linear.xy_mag_filter = 1;
    linear.xy_min_filter = 1;
    const u32 user_data = RegIndex(*regs, regs->ps_program.user_data) - ShBase;

    const auto render = [&](bool fast) {
        Switch(true, fast);
        targets[0] = AddTarget(0);
        Pm4Builder b;
        const auto draw = [&](const Texture& t, const AmdGpu::Sampler& sampler) {
            std::vector<u32> words{user_data};
            words.resize(13);
            std::memcpy(words.data() + 1, t.tsharp.raw, 32);
            std::memcpy(words.data() + 9, &sampler, 16);
            b.Packet(AmdGpu::PM4ItOpcode::SetShReg, words);
            b.DrawIndexAuto(3);
        };
        EmitState(b);
        draw(t1, {});
        draw(t2, {});
        draw(t1, {});
        draw(t2, {});
        draw(t1, {});
        draw(narrow, {});
        draw(t1, linear);
        EndFrame(b, 7);
        // Past the eighth call, where a submission may fall: the last draw again, then the other
        // number format.
        draw(t1, linear);
        draw(srgb, linear);
        const FastDrawStats before = FastStats();
        EndFrame(b, 2);
        RunAndWriteBack(b);
        const FastDrawStats after = FastStats();
        return std::tuple{TargetPixels(), after.image_moves - before.image_moves,
                          after.program - before.program, after.ps_retakes - before.ps_retakes};
    };
    auto& tuning = Common::Perf::GetTuning();
    const bool was_taken = tuning.scout_fast.load();
    // The pixel stage's new user data flattened by the hit itself, then taken from the stage the
    // pre-walk prepared, which it can once the first half has translated the shaders. The walk
    // runs beside the command processor, so the second half renders again, up to a bound, until
    // a swap took its stage from the walk.
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "pre-walked stages taken" : "user data flattened by the hit");
        tuning.scout_fast = taken;
        const auto [full, full_moves, full_program, full_retakes] = render(false);
        EXPECT_EQ(full_moves, 0u);
        // 1 + 4 + 1 + 4 + 16 + 1 + 1 + 13 of red.
        EXPECT_NEAR(static_cast<double>(full[Size * Size / 2 + 9] & 0xFF), 41.0, 1.0);
        for (u32 attempt = 0; attempt < (taken ? 8u : 1u); ++attempt) {
            const auto [fast, moves, program, retakes] = render(true);
            // At least the fifth draw, whose texture both earlier draws of it left in the stage
            // memo; the second binds everything. Whether the third and fourth find the stamp they
            // need depends on how the buffer cache backs guest memory (host import or sparse
            // arenas), so they may swap too. Each swap of a pre-walked stage is one of them.
            EXPECT_GE(moves, 1u);
            EXPECT_LE(moves, 3u);
            EXPECT_LE(retakes, taken ? moves : 0u);
            // The narrow texture, the other number format and the other sampler, unless the walk
            // prepared their stages in time, which the hit then binds whole.
            if (taken) {
                EXPECT_LE(program, 3u);
            } else {
                EXPECT_EQ(program, 3u);
            }
            ExpectSamePixels(full, fast);
            if (retakes != 0) {
                break;
            }
        }
    }
    tuning.scout_fast = was_taken;
}

// Every pre-walk record is prefetched once: as the draw after the one being bound, or, when the
// walk had not reached it then, when its own draw is bound. Without the pre-walk nothing is. Once
// the programs are known, the walk's records are complete and the draws in the same state share
// the first one's record, which is prefetched once for all of them.
TEST_F(RasterizerFastDrawTest, EachPreWalkedDrawIsPrefetchedOnce) {
    using Common::Perf::Counter;
    constexpr u32 Draws = 24;
    Switch(true, false);
    for (const u32 frame : {0u, 1u, 2u}) {
        const bool walked = frame > 0;
        SCOPED_TRACE(walked ? "pre-walked" : "not pre-walked");
        Common::Perf::GetTuning().scout = walked;
        const u64 walked_draws = Common::Perf::Total(Counter::ScoutDraws);
        const u64 prefetched = Common::Perf::Total(Counter::PrefetchedDraws);
        const u64 behind = Common::Perf::Total(Counter::ScoutBehind);
        const u64 desyncs = Common::Perf::Total(Counter::ScoutDesyncs);
        const u64 shared_before = Common::Perf::Total(Counter::ScoutSharedDraws);
        Pm4Builder b;
        EmitState(b);
        for (u32 i = 0; i < Draws; ++i) {
            b.DrawIndexAuto(3);
        }
        RunAndWriteBack(b);
        const u64 count = Common::Perf::Total(Counter::PrefetchedDraws) - prefetched;
        const u64 shared = Common::Perf::Total(Counter::ScoutSharedDraws) - shared_before;
        if (!walked) {
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(shared, 0u);
        } else if (Common::Perf::Total(Counter::ScoutBehind) == behind &&
                   Common::Perf::Total(Counter::ScoutDesyncs) == desyncs) {
            // Every draw found its record.
            EXPECT_EQ(count, Draws - shared);
        } else {
            EXPECT_LE(count, Draws - shared);
        }
        // The last frame is walked with its programs known, so all but its first draw share,
        // unless the walk was dropped for coming too late.
        if (frame == 2 && Common::Perf::Total(Counter::ScoutDraws) - walked_draws == Draws) {
            EXPECT_EQ(shared, Draws - 1);
        }
        ExpectPixels(targets[0], [](u32, u32) { return true; }, Uv);
    }
}

// A sampling stage the pre-walk prepared and the lookup took over binds its texture by the key the
// pre-walk worked out; the texels are the same either way.
TEST_F(RasterizerFastDrawTest, TakenOverStagesBindByThePreWalksImageKeys) {
    using Common::Perf::Counter;
    constexpr u32 Draws = 16;
    // Without the stage memo every draw binds its textures.
    Switch(false, false);
    auto& tuning = Common::Perf::GetTuning();
    const bool was_prefetch = tuning.bind_prefetch.exchange(true);
    const bool was_scout = tuning.scout.exchange(true);
    const bool was_fast = tuning.scout_fast.exchange(true);
    Texture texture{5};
    SetProgram(regs->ps_program, LoadShader("ps_sample", 0x9505));
    regs->ps_program.settings.num_user_regs = 12;
    regs->ps_program.user_data = {};
    std::memcpy(regs->ps_program.user_data.data(), texture.tsharp.raw, sizeof(texture.tsharp.raw));
    const auto frame = [&] {
        Pm4Builder b;
        EmitState(b);
        for (u32 i = 0; i < Draws; ++i) {
            b.DrawIndexAuto(3);
        }
        RunAndWriteBack(b);
    };
    // The first frame translates the shaders, so the pre-walk can prepare the next one's.
    frame();
    const u64 taken = Common::Perf::Total(Counter::ScoutFast);
    const u64 keys = Common::Perf::Total(Counter::ScoutTexKeys);
    frame();
    const u64 taken_stages = Common::Perf::Total(Counter::ScoutFast) - taken;
    const u64 used_keys = Common::Perf::Total(Counter::ScoutTexKeys) - keys;
    // The pre-walk runs beside the command processor, so how many draws it prepared in time
    // varies; every taken pixel stage binds its one image by the pre-walk's key.
    EXPECT_LE(used_keys, taken_stages);
    if (taken_stages > 0) {
        EXPECT_GT(used_keys, 0u);
    }
    for (u32 y = 0; y < Size; y += 7) {
        for (u32 x = 0; x < Size; x += 5) {
            ASSERT_EQ(LoadGuest<u32>(&targets[0][y * Size + x]), Texture::Texel(x, y, 5))
                << x << "," << y;
        }
    }
    tuning.scout = was_scout;
    tuning.scout_fast = was_fast;
    tuning.bind_prefetch = was_prefetch;
}

// Each case: a full draw that the fast path captures, then its change, then the same draw. A
// reset frame before each case puts the registers back, so that the case's first draw misses only
// on the submission in between.
TEST_F(RasterizerFastDrawTest, MissReasonsOfTheFastPath) {
    Switch(true, true);
    u8* const other_ps = LoadShader("ps_uv", 0x9501);
    u32* const scratch = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
    using Stat = u64 FastDrawStats::*;
    struct Expect {
        const char* what;
        std::function<u64(const FastDrawStats&)> read;
        u64 delta;
        // What a plain hit adds to this counter.
        u64 control_hit = 0;
    };
    const auto field = [](Stat stat) {
        return [stat](const FastDrawStats& s) { return s.*stat; };
    };
    const auto why = [](u32 index) {
        return [index](const FastDrawStats& s) { return s.reject_why[index]; };
    };
    struct Case {
        const char* name;
        std::function<void(Pm4Builder&)> change;
        std::vector<Expect> expect;
    };
    const std::vector<Case> cases{
        {"nothing changed", [](Pm4Builder&) {},
         {{"hits", field(&FastDrawStats::hits), 1, 1}, {"dyn", field(&FastDrawStats::dyn_updates), 0}}},
        {"a register rewritten with its value",
         [&](Pm4Builder& b) { b.SetContextReg(StencilRefMask, {regs->reg_array[0xA10C]}); },
         {{"hits", field(&FastDrawStats::hits), 1, 1}, {"state", field(&FastDrawStats::state), 0}}},
        {"stencil reference only",
         [](Pm4Builder& b) { b.SetContextReg(StencilRefMask, {0x00FF0102}); },
         {{"hits", field(&FastDrawStats::hits), 1, 1}, {"dyn", field(&FastDrawStats::dyn_updates), 1}}},
        {"depth compare function only",
         [](Pm4Builder& b) { b.SetContextReg(DepthControl, {u32{3} << 4}); },
         {{"hits", field(&FastDrawStats::hits), 1, 1}, {"dyn", field(&FastDrawStats::dyn_updates), 1}}},
        {"depth test enable",
         [](Pm4Builder& b) { b.SetContextReg(DepthControl, {2}); },
         {{"hits", field(&FastDrawStats::hits), 0, 1}, {"regs", why(12), 1}}},
        {"33 dynamic register changes",
         [](Pm4Builder& b) {
             for (u32 i = 0; i < 33; ++i) {
                 b.SetContextReg(StencilRefMask, {i + 1});
             }
         },
         {{"hits", field(&FastDrawStats::hits), 0, 1}, {"regs", why(12), 1}}},
        {"dynamic change while depth clear is enabled",
         [](Pm4Builder& b) {
             b.SetContextReg(RenderControl, {1});
             b.SetContextReg(StencilRefMask, {7});
         },
         {{"hits", field(&FastDrawStats::hits), 0, 1}, {"regs", why(12), 1}}},
        {"scissor",
         [](Pm4Builder& b) { b.SetContextReg(GenericScissor, {0, (32u << 16) | 32u}); },
         {{"hits", field(&FastDrawStats::hits), 0, 1}, {"regs", why(12), 1}}},
        {"the colour target's extent hint only",
         [&](Pm4Builder& b) {
             // The target's setup sequence again with its registers' own values, and the
             // target's real size in the hint behind it.
             const std::span<const u32> cb0{regs->reg_array.data() + 0xA000 + ColorBase0, 11};
             b.SetContextReg(ColorBase0, cb0);
             b.Nop({Size << 16 | Size});
         },
         {{"hits", field(&FastDrawStats::hits), 0, 1},
          {"context", field(&FastDrawStats::context), 1},
          {"regs", why(12), 0}}},
        {"pixel shader address",
         [&](Pm4Builder& b) {
             b.SetShReg(0x08, {static_cast<u32>(reinterpret_cast<u64>(other_ps) >> 8), 0});
         },
         {{"hits", field(&FastDrawStats::hits), 0, 1},
          {"program", field(&FastDrawStats::program), 1},
          {"program regs", why(10), 1}}},
        {"a shader register rewritten with its value",
         [&](Pm4Builder& b) { b.SetShReg(0x0C, {regs->reg_array[0x2C0C]}); },
         {{"hits", field(&FastDrawStats::hits), 1, 1},
          {"program", field(&FastDrawStats::program), 0}}},
        // The shader reads no descriptor: with none of them changed the hit flattens the user
        // data itself and binds again.
        {"pixel user data only", [](Pm4Builder& b) { b.SetShReg(0x0C, {0x1234}); },
         {{"hits", field(&FastDrawStats::hits), 1, 1},
          {"program", field(&FastDrawStats::program), 0},
          {"flattened", field(&FastDrawStats::ps_reflattens), 1},
          {"user data", why(11), 0}}},
        {"guest write between the draws",
         [&](Pm4Builder& b) { b.WriteData(scratch, {1, 2}); },
         {{"hits", field(&FastDrawStats::hits), 0, 1}, {"stamp", field(&FastDrawStats::stamp), 1}}},
        {"indirect draw between the draws",
         [&](Pm4Builder& b) {
             // Zero vertices: records nothing but leaves the snapshot invalid.
             std::memset(scratch, 0, 16);
             b.SetBase(1, reinterpret_cast<u64>(scratch));
             b.Packet(AmdGpu::PM4ItOpcode::DrawIndirect, {0, 0, 0, 2});
         },
         {{"hits", field(&FastDrawStats::hits), 0, 1}, {"invalid", field(&FastDrawStats::invalid), 1}}},
    };

    // The very first check finds no snapshot.
    {
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(3);
        EndFrame(b, 1);
        RunAndWriteBack(b);
        EXPECT_EQ(FastStats().invalid, 1u);
        EXPECT_EQ(FastStats().checks, 1u);
    }
    // A frame of two draws with `change` between them, after a frame that puts the registers
    // back; answers the counters the frame moved.
    const auto frame = [&](const std::function<void(Pm4Builder&)>& change) {
        Pm4Builder reset;
        EmitState(reset);
        reset.DrawIndexAuto(3);
        EndFrame(reset, 1);
        RunAndWriteBack(reset);
        const FastDrawStats before = FastStats();
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(3);
        change(b);
        b.DrawIndexAuto(3);
        EndFrame(b, 2);
        RunAndWriteBack(b);
        return std::pair{before, FastStats()};
    };
    // Whatever the first draw of a frame meets at the frame's start is taken out by a control
    // frame without a change, whose second draw is a plain hit.
    const auto [control_before, control_after] = frame([](Pm4Builder&) {});
    ASSERT_EQ(control_after.hits - control_before.hits, 1u);
    ASSERT_EQ(control_after.checks - control_before.checks, 2u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [before, after] = frame(c.change);
        EXPECT_EQ(after.checks - before.checks, 2u);
        for (const Expect& e : c.expect) {
            const u64 first_draw = e.read(control_after) - e.read(control_before) -
                                   e.control_hit;
            EXPECT_EQ(e.read(after) - e.read(before) - first_draw, e.delta) << e.what;
        }
    }
    // While the game is paused the fast path is not even tried.
    {
        u32 paused = 1;
        kel::pause_guard::counter = &paused;
        const auto [before, after] = frame([](Pm4Builder&) {});
        kel::pause_guard::counter = nullptr;
        kel::pause_guard::active = false;
        EXPECT_EQ(after.checks, before.checks);
        EXPECT_EQ(after.hits, before.hits);
    }
    // Whatever the fast path recorded, the target holds the full-screen triangle.
    ExpectPixels(targets[0], [](u32, u32) { return true; }, Uv);
}

} // namespace
} // namespace Vulkan::Test
