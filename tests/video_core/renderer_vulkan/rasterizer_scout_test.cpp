// The pre-walker keeps the stages it prepared while nothing outside their programs' registers
// moved: a later draw whose stage has the same program registers takes that stage whole, and one
// whose stage differs in its user data alone prepares only what they feed. Whatever it keeps, the
// command processor must draw what it draws with no pre-walk at all.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <cstring>
#include <functional>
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
        saved = {tuning.scout.load(), tuning.scout_fast.load(), tuning.fast_draw.load(),
                 tuning.bind_prefetch.load()};
        tuning.scout_fast = true;
        // As the library starts: the records carry the bindings' image keys and buffer ranges.
        tuning.bind_prefetch = true;
        RasterizerDrawTest::SetUp();
    }
    void TearDown() override {
        RasterizerDrawTest::TearDown();
        auto& tuning = Common::Perf::GetTuning();
        tuning.scout = saved[0];
        tuning.scout_fast = saved[1];
        tuning.fast_draw = saved[2];
        tuning.bind_prefetch = saved[3];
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
    void Run(Pm4Builder& pm4) {
        RunAndWriteBack(pm4);
    }
    // The pixels of a new target after the draws `emit` adds.
    std::vector<u32> RenderToTarget(const std::function<void(Pm4Builder&)>& emit) {
        targets[0] = AddTarget(0);
        Pm4Builder pm4;
        emit(pm4);
        RunAndWriteBack(pm4);
        std::vector<u32> bytes(Size * Size);
        for (u32 i = 0; i < bytes.size(); ++i) {
            bytes[i] = LoadGuest<u32>(&targets[0][i]);
        }
        return bytes;
    }

protected:
    std::array<bool, 4> saved{};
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
        ps_copy = RasterizerScoutTest::Load("ps_buffer_const", 0x9541);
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

    // Draws of the first program whose user data go round more values than the walk keeps
    // stages for, and back to ones kept and ones dropped, while a word of the vertex stage's user
    // data, which its program does not read, takes one of two values. Each draw's stages start
    // from another draw's record: none may keep a word of it that its own user data change.
    struct Round {
        char constant;
        u32 vertex_word;
        // The draw whose record this one shares, or its own index.
        size_t shares;
    };
    // The walk keeps four stages per logical stage (ScoutPreparedStages::Size) and shares the
    // records of the last sixteen complete ones it made, which the comments count on.
    static constexpr std::array<Round, 15> Rounds{{
        {'a', 0, 0},
        {'b', 0, 1},  // pixel stage for its user data, vertex stage whole
        {'c', 0, 2},
        {'a', 1, 3},  // pixel stage whole from draw 0's record, vertex stage for its user data
        {'d', 1, 4},
        {'e', 1, 5},
        {'f', 1, 6},  // draw 0's `a` is no longer among the kept stages
        {'a', 0, 0},  // a recent record
        {'f', 1, 6},
        {'b', 1, 9},
        {'b', 1, 9},  // nothing changed
        {'c', 0, 2},
        {'a', 0, 0},
        {'e', 0, 13},
        {'a', 1, 3},
    }};
    static constexpr u64 RoundsReused = 9;
    static constexpr u64 RoundsUserDataRedone = 7;
    // The sum of the draws' constants in the red channel.
    static constexpr double RoundsRed =
        5.0 / 16 + 3.0 / 8 + 2.0 / 32 + 1.0 / 64 + 2.0 / 128 + 2.0 / 256;

    void EmitUserDataRounds(Pm4Builder& pm4, std::vector<size_t>& draws) {
        t.Emit(pm4);
        const u32 vertex_word = RegIndex(*t.Regs(), t.Regs()->vs_program.user_data[15]) - ShBase;
        for (const Round& round : Rounds) {
            SetConstant(pm4, ConstantNamed(round.constant));
            pm4.SetShReg(vertex_word, {round.vertex_word});
            draws.push_back(pm4.Span().size());
            pm4.DrawIndexAuto(3);
        }
        for (size_t padding = draws.size(); padding % 8 != 0; ++padding) {
            pm4.DrawIndexAuto(0);
        }
    }

    // Draws of the first program with a constant of their own each, then one whose constant is
    // that of the draw two before it and whose vertex stage's unread word moved, so that it is
    // in a state of its own. The walk keeps four pixel stages and, after eight kept in a row with
    // none taken whole, only every eighth: the draws after the eighth are not kept, and the last
    // draw's pixel stage is prepared for its user data again rather than taken whole.
    static constexpr u32 NewConstantDraws = 12;
    static constexpr u64 NewConstantsReused = NewConstantDraws - 1;
    static constexpr u64 NewConstantsUserDataRedone = NewConstantDraws + 1;

    void EmitNewConstants(Pm4Builder& pm4, std::vector<size_t>& draws) {
        std::vector<std::array<u32, 4>> constants;
        for (u32 i = 0; i < NewConstantDraws; ++i) {
            constants.push_back(Constant(1.0f / static_cast<float>(i + 2)));
        }
        t.Emit(pm4);
        for (const std::array<u32, 4>& w : constants) {
            SetConstant(pm4, w);
            draws.push_back(pm4.Span().size());
            pm4.DrawIndexAuto(3);
        }
        const u32 vertex_word = RegIndex(*t.Regs(), t.Regs()->vs_program.user_data[15]) - ShBase;
        SetConstant(pm4, constants[NewConstantDraws - 2]);
        pm4.SetShReg(vertex_word, {1});
        draws.push_back(pm4.Span().size());
        pm4.DrawIndexAuto(3);
        pm4.SetShReg(vertex_word, {0});
        for (size_t padding = draws.size(); padding % 8 != 0; ++padding) {
            pm4.DrawIndexAuto(0);
        }
    }

    // Draws of the first program whose user data differ in the constant's descriptor, while the
    // word after it makes the exclusive or of all their words that of the first draw's: kept
    // stages are found by that fold before their words are compared.
    static constexpr std::array<char, 4> FoldRounds{'a', 'b', 'c', 'd'};

    void EmitFoldRounds(Pm4Builder& pm4, std::vector<size_t>& draws) {
        const auto fold = [](const std::array<u32, 4>& w) { return w[0] ^ w[1] ^ w[2] ^ w[3]; };
        t.Emit(pm4);
        for (const char name : FoldRounds) {
            const std::array<u32, 4>& w = ConstantNamed(name);
            pm4.SetShReg(user_data, {w[0], w[1], w[2], w[3], fold(a) ^ fold(w)});
            draws.push_back(pm4.Span().size());
            pm4.DrawIndexAuto(3);
        }
        for (size_t padding = draws.size(); padding % 8 != 0; ++padding) {
            pm4.DrawIndexAuto(0);
        }
    }

    // Draws whose constant goes round more addresses than the walk keeps stages for, while its
    // stride, which keys the pixel stage's permutation, takes one of two values, from the pixel
    // program or from a copy of it at another address: kept stages of the same registers but
    // other user data have other key words, and so do the newest stages of the other address.
    struct StrideRound {
        bool copy;
        u32 constant;
    };
    static constexpr std::array<StrideRound, 13> StrideRounds{{
        {false, 0},
        {true, 1},
        {false, 4}, // the copy's stride, not the stride of the last stage at this address
        {false, 2},
        {true, 3},
        {false, 1},
        {true, 4},
        {false, 0},
        {false, 3},
        {true, 0},
        {false, 4},
        {true, 2},
        {true, 1},
    }};

    void EmitStrideRounds(Pm4Builder& pm4, std::vector<size_t>& draws) {
        t.Emit(pm4);
        for (const StrideRound& round : StrideRounds) {
            pm4.SetShReg(program, {ProgramWord(round.copy ? ps_copy : ps_const), 0});
            SetConstant(pm4, strided[round.constant]);
            draws.push_back(pm4.Span().size());
            pm4.DrawIndexAuto(3);
        }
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
    static std::array<u32, 4> Constant(float value, u32 stride = 0) {
        auto* block = reinterpret_cast<float*>(GuestHeap::Get().Block(256));
        *block = value;
        const AmdGpu::Buffer sharp = KelTest::Gcn::PlainVsharp(
            reinterpret_cast<u64>(block), stride, 64, AmdGpu::DataFormat::Format32,
            AmdGpu::NumberFormat::Float);
        std::array<u32, 4> words;
        std::memcpy(words.data(), &sharp, sizeof(words));
        return words;
    }
    static u32 ProgramWord(const u8* code) {
        return static_cast<u32>(reinterpret_cast<u64>(code) >> 8);
    }
    const std::array<u32, 4>& ConstantNamed(char name) const {
        const std::array<const std::array<u32, 4>*, 6> named{&a, &b, &c, &d, &e, &f};
        return *named[name - 'a'];
    }
    void SetConstant(Pm4Builder& pm4, const std::array<u32, 4>& w) const {
        pm4.SetShReg(user_data, {w[0], w[1], w[2], w[3]});
    }

    RasterizerScoutTest& t;
    u8* ps_const{};
    u8* ps_copy{};
    const std::array<u32, 4> a = Constant(1.0f / 16), b = Constant(1.0f / 8),
                             c = Constant(1.0f / 32), d = Constant(1.0f / 64),
                             e = Constant(1.0f / 128), f = Constant(1.0f / 256);
    // Of strides 0, 4, 0, 0 and 4.
    const std::array<std::array<u32, 4>, 5> strided{Constant(1.0f / 16), Constant(1.0f / 8, 4),
                                                    Constant(1.0f / 32), Constant(1.0f / 64),
                                                    Constant(1.0f / 128, 4)};
    u32 user_data{};
    u32 program{};
};

// The target's pixels after the draws `emit` makes, walked ahead or not, on either path.
std::vector<u32> Render(RasterizerScoutTest& t, bool walked, bool fast,
                        const std::function<void(Pm4Builder&, std::vector<size_t>&)>& emit) {
    auto& tuning = Common::Perf::GetTuning();
    tuning.scout = walked;
    tuning.fast_draw = fast;
    return t.RenderToTarget([&](Pm4Builder& pm4) {
        std::vector<size_t> draws;
        emit(pm4, draws);
    });
}

// Whether every walked render, on both paths, has the pixels of the render without a walk.
void ExpectWalkedRendersAlike(RasterizerScoutTest& t, const std::vector<u32>& alone,
                              const std::function<void(Pm4Builder&, std::vector<size_t>&)>& emit) {
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast path" : "full path");
        const std::vector<u32> walked = Render(t, true, fast, emit);
        for (u32 i = 0; i < alone.size(); ++i) {
            ASSERT_EQ(walked[i], alone[i]) << "pixel " << i % Size << "," << i / Size;
        }
    }
}

TEST_F(RasterizerScoutTest, KeptStagesDrawWhatTheCommandProcessorDrawsAlone) {
    ChangingDraws scene{*this};
    const auto emit = [&](Pm4Builder& pm4, std::vector<size_t>& draws) { scene.Emit(pm4, draws); };
    // The first run also translates the programs, so that the walks after it find them.
    const std::vector<u32> alone = Render(*this, false, false, emit);
    // The constants of the five constant draws: 1/16 + 1/8 + 1/16 + 1/16 + 1/32 of red at least.
    EXPECT_GE(static_cast<double>(alone[Size * Size / 2 + 9] & 0xFF), 0.34375 * 255 - 1.0);
    ExpectWalkedRendersAlike(*this, alone, emit);
}

// Each draw's user data start from a stage prepared for other user data, or from one kept a
// few draws before, or from none when it was dropped.
TEST_F(RasterizerScoutTest, UserDataRoundsDrawWhatTheCommandProcessorDrawsAlone) {
    ChangingDraws scene{*this};
    const auto emit = [&](Pm4Builder& pm4, std::vector<size_t>& draws) {
        scene.EmitUserDataRounds(pm4, draws);
    };
    const std::vector<u32> alone = Render(*this, false, false, emit);
    // Each of the 8-bit sums may round down once.
    EXPECT_GE(static_cast<double>(alone[Size * Size / 2 + 9] & 0xFF),
              ChangingDraws::RoundsRed * 255 - ChangingDraws::Rounds.size());
    ExpectWalkedRendersAlike(*this, alone, emit);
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
// stage afresh.
struct TwoWalks {
    std::unique_ptr<AmdGpu::Scout> threaded;
    std::unique_ptr<AmdGpu::Scout> here;
    std::shared_ptr<AmdGpu::ScoutSubmission> kept;
    std::shared_ptr<AmdGpu::ScoutSubmission> fresh;
};

// Draws `warm` without a walk, which translates the programs and names their permutations in
// their memos (a program's first draw translates it and names none; one drawn again after another
// program names its own), then walks `pm4` both ways; nothing is in flight then, so the walks
// have the cache to themselves. The counters are read between the two walks.
void WalkTwice(RasterizerScoutTest& t, PipelineCache& cache, Pm4Builder& warm, Pm4Builder& pm4,
               u32 num_draws, TwoWalks& walks, u64& reused, u64& redone) {
    Common::Perf::GetTuning().scout = false;
    t.Run(warm);
    const std::span<const u32> dcb = pm4.Span();
    reused = Common::Perf::Total(Counter::ScoutStagesReused);
    redone = Common::Perf::Total(Counter::ScoutStagesUserDataRedone);
    walks.threaded = std::make_unique<AmdGpu::Scout>(cache);
    walks.threaded->Submit(1, dcb);
    const auto start = std::make_unique<AmdGpu::Regs>();
    walks.kept = walks.threaded->Begin(1, *start);
    ASSERT_NE(walks.kept, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (walks.kept->NumPublished() < num_draws && !walks.kept->IsAbandoned() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_EQ(walks.kept->NumPublished(), num_draws);
    walks.threaded->Finish(1);
    reused = Common::Perf::Total(Counter::ScoutStagesReused) - reused;
    redone = Common::Perf::Total(Counter::ScoutStagesUserDataRedone) - redone;

    // Its own thread only waits: nothing is submitted to it.
    walks.here = std::make_unique<AmdGpu::Scout>(cache);
    walks.fresh = std::make_shared<AmdGpu::ScoutSubmission>(*walks.here, 1, dcb);
    walks.here->Walk(*walks.fresh, dcb, 0);
    ASSERT_EQ(walks.fresh->NumPublished(), num_draws);
}

u32 PaddedDraws(const std::vector<size_t>& draws) {
    return static_cast<u32>(draws.size() + (8 - draws.size() % 8) % 8);
}

// Takes each draw's record from both walks, the kept one into `kept`, and checks that they hold
// the same two stages, after `check` (draw index, fresh record, the kept records so far).
template <typename Check>
void CompareRecords(const TwoWalks& walks, std::span<const u32> dcb,
                    const std::vector<size_t>& draws, Check&& check) {
    std::vector<const AmdGpu::ScoutDraw*> kept;
    for (size_t i = 0; i < draws.size(); ++i) {
        SCOPED_TRACE(i);
        const u32* const packet = dcb.data() + draws[i];
        const AmdGpu::ScoutDraw* const k = walks.kept->Next(packet);
        const AmdGpu::ScoutDraw* const f = walks.fresh->Next(packet);
        ASSERT_NE(k, nullptr);
        ASSERT_NE(f, nullptr);
        kept.push_back(k);
        check(i, *f, kept);
        ASSERT_EQ(f->num_stages, 2u);
        ExpectSameStages(*k, *f);
    }
}

// The draws a scene's rounds add, walked both ways after the scene's first draws named the
// programs' permutations in this state, and the counts of the kept walk.
struct RoundsWalk {
    Pm4Builder pm4;
    std::vector<size_t> draws;
    TwoWalks walks;
    u64 reused{};
    u64 redone{};
};
void WalkRoundsTwice(RasterizerScoutTest& t, PipelineCache& cache, ChangingDraws& scene,
                     void (ChangingDraws::*emit)(Pm4Builder&, std::vector<size_t>&),
                     RoundsWalk& run) {
    (scene.*emit)(run.pm4, run.draws);
    Pm4Builder warm;
    std::vector<size_t> warm_draws;
    scene.Emit(warm, warm_draws);
    ASSERT_NO_FATAL_FAILURE(WalkTwice(t, cache, warm, run.pm4, PaddedDraws(run.draws), run.walks,
                                      run.reused, run.redone));
}

// Every draw's record comes out the same.
TEST_F(RasterizerScoutTest, KeptStagesAreTheStagesPreparedAfresh) {
    ChangingDraws scene{*this};
    Pm4Builder pm4;
    std::vector<size_t> draws;
    scene.Emit(pm4, draws);
    TwoWalks walks;
    u64 reused = 0;
    u64 redone = 0;
    ASSERT_NO_FATAL_FAILURE(WalkTwice(*this, raster->GetPipelineCache(), pm4, pm4,
                                      PaddedDraws(draws), walks, reused, redone));
    EXPECT_EQ(reused, ChangingDraws::Reused);
    EXPECT_EQ(redone, ChangingDraws::UserDataRedone);

    CompareRecords(walks, pm4.Span(), draws, [](size_t i, const AmdGpu::ScoutDraw& f,
                                                 const std::vector<const AmdGpu::ScoutDraw*>& kept) {
        EXPECT_EQ(kept[i] == kept[0], i == 0 || i == ChangingDraws::BackToFirstDraw);
        // The program memo names no permutation for the other program in this state; every
        // other draw is prepared to the end.
        if (i != ChangingDraws::OtherProgramDraw) {
            EXPECT_TRUE(f.Complete());
        }
    });
}

// The same for user data going round more values than the walk keeps stages for.
TEST_F(RasterizerScoutTest, UserDataRoundsAreTheStagesPreparedAfresh) {
    ChangingDraws scene{*this};
    RoundsWalk run;
    ASSERT_NO_FATAL_FAILURE(WalkRoundsTwice(*this, raster->GetPipelineCache(), scene,
                                            &ChangingDraws::EmitUserDataRounds, run));
    EXPECT_EQ(run.reused, ChangingDraws::RoundsReused);
    EXPECT_EQ(run.redone, ChangingDraws::RoundsUserDataRedone);

    CompareRecords(run.walks, run.pm4.Span(), run.draws, [](size_t i, const AmdGpu::ScoutDraw& f,
                                                 const std::vector<const AmdGpu::ScoutDraw*>& kept) {
        const size_t shares = ChangingDraws::Rounds[i].shares;
        EXPECT_EQ(kept[i], kept[shares]);
        // A draw with a record of its own has a new one.
        if (shares == i) {
            EXPECT_EQ(std::count(kept.begin(), kept.end(), kept[i]), 1);
        }
        EXPECT_TRUE(f.Complete());
    });
}

// The same for user data that fold alike: each draw's pixel stage is prepared for its own user
// data, its vertex stage taken whole.
TEST_F(RasterizerScoutTest, UserDataOfOneFoldAreTheStagesPreparedAfresh) {
    ChangingDraws scene{*this};
    RoundsWalk run;
    ASSERT_NO_FATAL_FAILURE(WalkRoundsTwice(*this, raster->GetPipelineCache(), scene,
                                            &ChangingDraws::EmitFoldRounds, run));
    EXPECT_EQ(run.reused, ChangingDraws::FoldRounds.size() - 1);
    EXPECT_EQ(run.redone, ChangingDraws::FoldRounds.size() - 1);
    CompareRecords(run.walks, run.pm4.Span(), run.draws, [](size_t, const AmdGpu::ScoutDraw& f,
                                                 const std::vector<const AmdGpu::ScoutDraw*>&) {
        EXPECT_TRUE(f.Complete());
    });
}

// The same for a run of user data new at every draw, of which the walk keeps stages sparsely.
TEST_F(RasterizerScoutTest, NewUserDataAtEveryDrawAreTheStagesPreparedAfresh) {
    ChangingDraws scene{*this};
    RoundsWalk run;
    ASSERT_NO_FATAL_FAILURE(WalkRoundsTwice(*this, raster->GetPipelineCache(), scene,
                                            &ChangingDraws::EmitNewConstants, run));
    EXPECT_EQ(run.reused, ChangingDraws::NewConstantsReused);
    EXPECT_EQ(run.redone, ChangingDraws::NewConstantsUserDataRedone);
    CompareRecords(run.walks, run.pm4.Span(), run.draws, [](size_t i, const AmdGpu::ScoutDraw& f,
                                                 const std::vector<const AmdGpu::ScoutDraw*>& kept) {
        EXPECT_EQ(std::count(kept.begin(), kept.end(), kept[i]), 1) << "a record of its own";
        EXPECT_TRUE(f.Complete());
    });
}

// The same for stages kept with other key words than the stage prepared before them.
TEST_F(RasterizerScoutTest, StagesOfOtherKeyWordsAreTheStagesPreparedAfresh) {
    ChangingDraws scene{*this};
    Pm4Builder pm4;
    std::vector<size_t> draws;
    scene.EmitStrideRounds(pm4, draws);
    // The other scene names the programs' permutations in this state, as the first run of this
    // one names none for its first draw.
    Pm4Builder warm;
    std::vector<size_t> warm_draws;
    scene.Emit(warm, warm_draws);
    Common::Perf::GetTuning().scout = false;
    Run(warm);
    TwoWalks walks;
    u64 reused = 0;
    u64 redone = 0;
    ASSERT_NO_FATAL_FAILURE(WalkTwice(*this, raster->GetPipelineCache(), pm4, pm4,
                                      PaddedDraws(draws), walks, reused, redone));
    EXPECT_GT(redone, 4u);
    std::set<u64> pixel_keys;
    CompareRecords(walks, pm4.Span(), draws, [&](size_t i, const AmdGpu::ScoutDraw& f,
                                                 const std::vector<const AmdGpu::ScoutDraw*>&) {
        EXPECT_TRUE(f.Complete()) << "draw " << i;
        pixel_keys.insert(f.stages[0].memo_key);
    });
    EXPECT_EQ(pixel_keys.size(), 2u) << "one key per stride";
}

} // namespace
} // namespace Vulkan::Test
