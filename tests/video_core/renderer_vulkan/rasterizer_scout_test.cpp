// The pre-walker keeps the stages it prepared while nothing outside their programs' registers
// moved: a later draw whose stage has the same program registers takes that stage whole, and one
// whose stage differs in its user data alone prepares only what they feed. Whatever it keeps, the
// command processor must draw what it draws with no pre-walk at all.
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <cstring>
#include <tuple>
#include <vector>

#include "common/perf.h"
#include "common/perf_tuning.h"
#include "rasterizer_draw_fixture.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/scout.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace Vulkan::Test {
namespace {

using Common::Perf::Counter;

// Context register offset from the start of the context block; no draw here tests stencil.
constexpr u32 StencilRefMask = 0x10C;

class RasterizerScoutTest : public RasterizerDrawTest {
protected:
    void SetUp() override {
        auto& tuning = Common::Perf::GetTuning();
        saved = {tuning.scout.load(), tuning.scout_fast.load(), tuning.fast_draw.load()};
        tuning.scout_fast = true;
        RasterizerDrawTest::SetUp();
    }
    void TearDown() override {
        RasterizerDrawTest::TearDown();
        auto& tuning = Common::Perf::GetTuning();
        tuning.scout = saved[0];
        tuning.scout_fast = saved[1];
        tuning.fast_draw = saved[2];
    }

public:
    // For the scene below.
    AmdGpu::Regs* Regs() {
        return regs.get();
    }
    static u8* Load(const std::string& name, u64 hash) {
        return LoadShader(name, hash);
    }
    void Emit(Pm4Builder& pm4) {
        EmitState(pm4);
    }
    const u8* UvShader() const {
        return ps_uv;
    }

protected:
    std::array<bool, 3> saved{};
};

// Additive draws of a pixel shader that outputs the constant in its user data, with a change
// before every draw but the first: each is one a kept stage must not be taken over for.
class ChangingDraws {
public:
    explicit ChangingDraws(RasterizerScoutTest& test) : t{test} {
        AmdGpu::Regs& regs = *t.Regs();
        AmdGpu::BlendControl& blend = regs.blend_control[0];
        blend.enable = 1;
        blend.color_src_factor = blend.color_dst_factor = AmdGpu::BlendFactor::One;
        blend.alpha_src_factor = blend.alpha_dst_factor = AmdGpu::BlendFactor::One;
        blend.color_func = blend.alpha_func = AmdGpu::BlendFunc::Add;
        ps_const = RasterizerScoutTest::Load("ps_buffer_const", 0x9541);
        regs.ps_program.address = reinterpret_cast<u64>(ps_const) >> 8;
        regs.ps_program.settings.num_user_regs = 4;
        std::memcpy(regs.ps_program.user_data.data(), a.data(), sizeof(a));
        user_data = RegIndex(regs, regs.ps_program.user_data) - ShBase;
        program = RegIndex(regs, regs.ps_program) - ShBase;
    }

    // The draws into `pm4`; `draws` gets the offset of each draw packet that draws.
    void Emit(Pm4Builder& pm4, std::vector<size_t>& draws) {
        const auto draw = [&] {
            draws.push_back(pm4.Span().size());
            pm4.DrawIndexAuto(3);
        };
        t.Emit(pm4);
        draw();
        // Other user data of the same program.
        SetConstant(pm4, b);
        draw();
        // The first user data again, which a kept stage was prepared from.
        SetConstant(pm4, a);
        draw();
        // A register outside the programs.
        pm4.SetContextReg(StencilRefMask, {0x55});
        draw();
        // Another program in the same registers, then the first one back with new user data.
        pm4.SetShReg(program, {ProgramWord(t.UvShader()), 0});
        draw();
        pm4.SetShReg(program, {ProgramWord(ps_const), 0});
        SetConstant(pm4, c);
        draw();
        pm4.SetContextReg(StencilRefMask, {0});
        // Open work may be submitted on every 8th draw call: the frame is made a multiple of 8.
        for (size_t padding = draws.size(); padding % 8 != 0; ++padding) {
            pm4.DrawIndexAuto(0);
        }
    }

    // The third draw is back in the first one's state and shares its record. Stages the walk
    // keeps whole: the vertex stage of the second and the sixth draw (the fifth draw's starts at
    // other bindings, after a pixel stage without resources). Stages whose user data alone are
    // prepared again: the pixel stage of the second and of the sixth draw.
    static constexpr u64 Reused = 2;
    static constexpr u64 UserDataRedone = 2;
    static constexpr size_t BackToFirstDraw = 2;
    static constexpr size_t OtherProgramDraw = 4;

private:
    static std::array<u32, 4> Constant(float value) {
        auto* block = reinterpret_cast<float*>(GuestHeap::Get().Block(256));
        *block = value;
        const AmdGpu::Buffer sharp = KelTest::Gcn::PlainVsharp(
            reinterpret_cast<u64>(block), 0, 64, AmdGpu::DataFormat::Format32,
            AmdGpu::NumberFormat::Float);
        std::array<u32, 4> words;
        std::memcpy(words.data(), &sharp, sizeof(words));
        return words;
    }
    static u32 ProgramWord(const u8* code) {
        return static_cast<u32>(reinterpret_cast<u64>(code) >> 8);
    }
    void SetConstant(Pm4Builder& pm4, const std::array<u32, 4>& w) const {
        pm4.SetShReg(user_data, {w[0], w[1], w[2], w[3]});
    }

    RasterizerScoutTest& t;
    u8* ps_const{};
    const std::array<u32, 4> a = Constant(1.0f / 16), b = Constant(1.0f / 8),
                             c = Constant(1.0f / 32);
    u32 user_data{};
    u32 program{};
};

TEST_F(RasterizerScoutTest, KeptStagesDrawWhatTheCommandProcessorDrawsAlone) {
    ChangingDraws scene{*this};
    const auto render = [&](bool walked, bool fast) {
        auto& tuning = Common::Perf::GetTuning();
        tuning.scout = walked;
        tuning.fast_draw = fast;
        targets[0] = AddTarget(0);
        Pm4Builder pm4;
        std::vector<size_t> draws;
        scene.Emit(pm4, draws);
        RunAndWriteBack(pm4);
        std::vector<u32> bytes(Size * Size);
        for (u32 i = 0; i < bytes.size(); ++i) {
            bytes[i] = LoadGuest<u32>(&targets[0][i]);
        }
        return bytes;
    };
    // The first run also translates the programs, so that the walks after it find them.
    const std::vector<u32> alone = render(false, false);
    // The constants of the five constant draws: 1/16 + 1/8 + 1/16 + 1/16 + 1/32 of red at least.
    EXPECT_GE(static_cast<double>(alone[Size * Size / 2 + 9] & 0xFF), 0.34375 * 255 - 1.0);
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast path" : "full path");
        const std::vector<u32> walked = render(true, fast);
        for (u32 i = 0; i < alone.size(); ++i) {
            ASSERT_EQ(walked[i], alone[i]) << "pixel " << i % Size << "," << i / Size;
        }
    }
}

void ExpectSameStages(const AmdGpu::ScoutDraw& kept, const AmdGpu::ScoutDraw& fresh) {
    ASSERT_EQ(kept.num_stages, fresh.num_stages);
    for (u32 i = 0; i < fresh.num_stages; ++i) {
        SCOPED_TRACE(i);
        const AmdGpu::ScoutStage& k = kept.stages[i];
        const AmdGpu::ScoutStage& f = fresh.stages[i];
        ASSERT_TRUE(f.valid);
        EXPECT_TRUE(k.valid);
        EXPECT_EQ(k.resolved, f.resolved);
        EXPECT_EQ(k.hw_stage, f.hw_stage);
        EXPECT_EQ(k.sw_stage, f.sw_stage);
        EXPECT_EQ(k.pgm_base, f.pgm_base);
        EXPECT_EQ(k.user_data, f.user_data);
        EXPECT_EQ(k.program, f.program);
        EXPECT_EQ(k.params_hash, f.params_hash);
        EXPECT_EQ(k.code_dwords, f.code_dwords);
        if (f.resolved) {
            EXPECT_EQ(k.perm_idx, f.perm_idx);
        }
        EXPECT_EQ(k.memo_key, f.memo_key);
        EXPECT_EQ(k.start.unified, f.start.unified);
        EXPECT_EQ(k.start.buffer, f.start.buffer);
        ASSERT_EQ(k.flat_size, f.flat_size);
        EXPECT_EQ(std::vector<u32>(k.flat, k.flat + k.flat_size),
                  std::vector<u32>(f.flat, f.flat + f.flat_size));
        EXPECT_EQ(std::memcmp(k.runtime_info.data(), f.runtime_info.data(),
                              sizeof(Shader::RuntimeInfo)),
                  0);
        ASSERT_EQ(k.num_image_keys, f.num_image_keys);
        for (u32 n = 0; n < f.num_image_keys; ++n) {
            EXPECT_EQ(k.image_keys[n], f.image_keys[n]);
        }
        ASSERT_EQ(k.num_buffer_ranges, f.num_buffer_ranges);
        for (u32 n = 0; n < f.num_buffer_ranges; ++n) {
            EXPECT_EQ(k.buffer_addresses[n], f.buffer_addresses[n]);
            EXPECT_EQ(k.buffer_sizes[n], f.buffer_sizes[n]);
        }
    }
}

// The pipeline cache as the client of two walks of the same buffer: one on a pre-walker's own
// thread, where it keeps the stages it prepared, and one on this thread, where it prepares every
// stage afresh. Every draw's record comes out the same.
TEST_F(RasterizerScoutTest, KeptStagesAreTheStagesPreparedAfresh) {
    ChangingDraws scene{*this};
    Pm4Builder pm4;
    std::vector<size_t> draws;
    scene.Emit(pm4, draws);
    // Drawn once without a walk, which translates the programs and names their permutations in
    // their memos; nothing is in flight afterwards, so the walks below have the cache to
    // themselves.
    Common::Perf::GetTuning().scout = false;
    RunAndWriteBack(pm4);
    PipelineCache& cache = raster->GetPipelineCache();
    const std::span<const u32> dcb = pm4.Span();

    const u64 reused = Common::Perf::Total(Counter::ScoutStagesReused);
    const u64 redone = Common::Perf::Total(Counter::ScoutStagesUserDataRedone);
    AmdGpu::Scout threaded{cache};
    threaded.Submit(1, dcb);
    const auto start = std::make_unique<AmdGpu::Regs>();
    const std::shared_ptr<AmdGpu::ScoutSubmission> kept = threaded.Begin(1, *start);
    ASSERT_NE(kept, nullptr);
    const u32 num_draws = static_cast<u32>(draws.size() + (8 - draws.size() % 8) % 8);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (kept->NumPublished() < num_draws && !kept->IsAbandoned() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_EQ(kept->NumPublished(), num_draws);
    threaded.Finish(1);
    EXPECT_EQ(Common::Perf::Total(Counter::ScoutStagesReused) - reused, ChangingDraws::Reused);
    EXPECT_EQ(Common::Perf::Total(Counter::ScoutStagesUserDataRedone) - redone,
              ChangingDraws::UserDataRedone);

    // Its own thread only waits: nothing is submitted to it.
    AmdGpu::Scout here{cache};
    const auto fresh = std::make_shared<AmdGpu::ScoutSubmission>(here, 1, dcb);
    here.Walk(*fresh, dcb, 0);
    EXPECT_EQ(Common::Perf::Total(Counter::ScoutStagesReused) - reused, ChangingDraws::Reused);
    ASSERT_EQ(fresh->NumPublished(), num_draws);

    std::vector<const AmdGpu::ScoutDraw*> kept_records;
    for (size_t i = 0; i < draws.size(); ++i) {
        SCOPED_TRACE(i);
        const u32* const packet = dcb.data() + draws[i];
        const AmdGpu::ScoutDraw* const k = kept->Next(packet);
        const AmdGpu::ScoutDraw* const f = fresh->Next(packet);
        ASSERT_NE(k, nullptr);
        ASSERT_NE(f, nullptr);
        kept_records.push_back(k);
        EXPECT_EQ(k == kept_records[0], i == 0 || i == ChangingDraws::BackToFirstDraw);
        ASSERT_EQ(f->num_stages, 2u);
        // The program memo names no permutation for the other program in this state; every
        // other draw is prepared to the end.
        if (i != ChangingDraws::OtherProgramDraw) {
            EXPECT_TRUE(f->Complete());
        }
        ExpectSameStages(*k, *f);
    }
}

} // namespace
} // namespace Vulkan::Test
