// Draws through the real command processor and the device rasterizer: registers and draw packets
// built here as PM4, llc-built vertex and pixel shaders, render targets in guest memory below
// 4 GiB, lavapipe with validation. Rendered pixels reach guest memory through the texture
// cache's write-back and are compared with what the CPU expects.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/perf.h"
#include "rasterizer_draw_fixture.h"
#include "tools/tiling/tiling_reference.h"
#include "video_core/amdgpu/descriptor_fault.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan::Test {
namespace {

const auto Everywhere = [](u32, u32) { return true; };

// The vertex table of the fetching draws in guest memory: a quad over the target's left half,
// interleaved position and colour bytes, and per-instance data that moves the second instance
// to the right half.
u32* InterleavedQuadTable() {
    u32* table = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
    struct Vertex {
        float x, y;
        std::array<u8, 4> rgba;
    };
    static_assert(sizeof(Vertex) == 12);
    auto* quad = reinterpret_cast<Vertex*>(GuestHeap::Get().Block(6 * sizeof(Vertex)));
    const std::array<Vertex, 6> corners{{{-1, -1, {0, 0, 9, 128}},
                                         {0, -1, {255, 0, 9, 128}},
                                         {-1, 1, {0, 255, 9, 128}},
                                         {0, -1, {255, 0, 9, 128}},
                                         {0, 1, {255, 255, 9, 128}},
                                         {-1, 1, {0, 255, 9, 128}}}};
    std::memcpy(quad, corners.data(), sizeof(corners));
    auto* instances = reinterpret_cast<float*>(GuestHeap::Get().Block(32));
    instances[4] = 1.0f;
    instances[6] = 1.0f;
    const AmdGpu::Buffer vertices = Float4Vsharp(quad, sizeof(Vertex), 6);
    const AmdGpu::Buffer steps = Float4Vsharp(instances, 16, 2);
    std::memcpy(table, &vertices, sizeof(vertices));
    std::memcpy(table + 4, &steps, sizeof(steps));
    return table;
}

// What two instances of that quad leave at (u, v).
std::array<float, 4> Fetched(float u, float v) {
    const bool right = u >= 0.5f;
    return std::array{right ? 2 * u - 1 : 2 * u, v, right ? 1.0f : 0.0f, 128 / 255.0f};
}

// A 64-bit address in user-data registers `reg` and `reg` + 1 of `program`.
void PutAddress(AmdGpu::ShaderProgram& program, u32 reg, const void* at) {
    const u64 address = reinterpret_cast<u64>(at);
    program.user_data[reg] = static_cast<u32>(address);
    program.user_data[reg + 1] = static_cast<u32>(address >> 32);
}

TEST_F(RasterizerDrawTest, FullScreenTriangleFillsTheTarget) {
    Pm4Builder b;
    EmitState(b);
    b.DrawIndexAuto(3);
    RunAndWriteBack(b);
    ExpectPixels(targets[0], Everywhere, Uv);
    EXPECT_EQ(raster->GetPipelineCache().NewPipelineCount(), 1u);
    // The draw path's lookup answers the cache's pipeline for the registers the draw left.
    const GraphicsPipeline* looked_up = raster->LookupNativeGraphicsPipeline();
    ASSERT_NE(looked_up, nullptr);
    EXPECT_EQ(looked_up, raster->GetPipelineCache().GetGraphicsPipeline(raster->DrawRegs()));
    EXPECT_EQ(raster->GetPipelineCache().NewPipelineCount(), 1u);
}

TEST_F(RasterizerDrawTest, ScissorLimitsTheDraw) {
    SetScissor(regs->generic_scissor, 8, 16, 40, 48);
    Pm4Builder b;
    EmitState(b);
    b.DrawIndexAuto(3);
    RunAndWriteBack(b);
    ExpectPixels(
        targets[0], [](u32 x, u32 y) { return x >= 8 && x < 40 && y >= 16 && y < 48; }, Uv);
}

// Write masks are dynamic state that the draw path sets only when they differ from the last it
// set: a draw whose target mask alone changed must still reach every channel it enables.
TEST_F(RasterizerDrawTest, WriteMasksFollowTheTargetMaskFromDrawToDraw) {
    regs->color_target_mask.raw = 0x1;
    Pm4Builder b;
    EmitState(b);
    b.DrawIndexAuto(3);
    regs->color_target_mask.raw = 0xF;
    EmitState(b);
    b.DrawIndexAuto(3);
    RunAndWriteBack(b);
    ExpectPixels(targets[0], Everywhere, Uv);
    EXPECT_EQ(raster->GetPipelineCache().NewPipelineCount(), 2u);
}

// The colour target's memo compares the buffer's registers only when some register changed
// since they last matched: a buffer moved to other memory must take the next draw there. The
// target is set up as the guest sets one up, its registers in one packet and then a NOP with its
// extent, which is what lets the draw path remember it; the second draw into the first target
// finds the target already made and leaves a memo to hit.
TEST_F(RasterizerDrawTest, ADrawAfterItsTargetMovesReachesTheNewTarget) {
    Pm4Builder b;
    const auto draw = [&] { EmitDrawIntoTarget0(b); };
    u32* const first = targets[0];
    draw();
    draw();
    u32* const second = AddTarget(0);
    std::memset(second, 0x5A, Size * Size * 4);
    draw();
    targets[1] = second;
    RunAndWriteBack(b);
    ExpectPixels(first, Everywhere, Uv);
    ExpectPixels(second, Everywhere, Uv);
}

// The rendering begin keeps each colour slot's view while the slot keeps its image and its
// description. A target whose view moves to its other slice stays the same image under a new
// description: the next draw must render into that slice, not through the view it kept.
TEST_F(RasterizerDrawTest, ADrawAfterItsTargetViewMovesToAnotherSliceRendersThere) {
    u32* const slices = reinterpret_cast<u32*>(GuestHeap::Get().Block(2 * Size * Size * 4));
    AmdGpu::ColorBuffer& cb = regs->color_buffers[0];
    cb.base_address = static_cast<u32>(reinterpret_cast<u64>(slices) >> 8);
    cb.view.slice_start = 0;
    cb.view.slice_max = 1;
    targets[0] = slices;
    Pm4Builder b;
    const auto draw = [&] { EmitDrawIntoTarget0(b); };
    // The first draw makes the image, the second leaves a memo to hit, and the third begins
    // rendering from what the second kept.
    draw();
    draw();
    draw();
    const u64 hits = Common::Perf::Total(Common::Perf::Counter::RtMemoHits);
    RunAndWriteBack(b);
    EXPECT_GT(Common::Perf::Total(Common::Perf::Counter::RtMemoHits), hits);
    ExpectPixels(slices, Everywhere, Uv);
    for (u32 i = 0; i < Size * Size; ++i) {
        ASSERT_EQ(LoadGuest<u32>(&slices[Size * Size + i]), 0u) << "pixel " << i;
    }

    cb.view.slice_start = 1;
    b = Pm4Builder{};
    draw();
    draw();
    RunAndWriteBack(b);
    ExpectPixels(slices + Size * Size, Everywhere, Uv);
}

// The target memo holds only while the image is up to date: a target the guest's CPU wrote after
// the last frame must be uploaded again before the next draw, which here covers only part of it.
// A draw through the kept view would write back the last frame's pixels around the scissor.
TEST_F(RasterizerDrawTest, ATargetTheCpuWroteIsUploadedBeforeTheNextDraw) {
    Pm4Builder b;
    const auto draw = [&] { EmitDrawIntoTarget0(b); };
    draw();
    draw();
    RunAndWriteBack(b);
    ExpectPixels(targets[0], Everywhere, Uv);

    std::memset(targets[0], 0, Size * Size * 4);
    SetScissor(regs->generic_scissor, 8, 16, 40, 48);
    b = Pm4Builder{};
    draw();
    const u64 hits = Common::Perf::Total(Common::Perf::Counter::RtMemoHits);
    draw();
    RunAndWriteBack(b);
    // The second draw found the target settled again once the first had uploaded it.
    EXPECT_GT(Common::Perf::Total(Common::Perf::Counter::RtMemoHits), hits);
    ExpectPixels(
        targets[0], [](u32 x, u32 y) { return x >= 8 && x < 40 && y >= 16 && y < 48; }, Uv);
}

// Draws in the same pass reuse the rendering begin of the draw before, and the targets' lookups
// as a whole; each step changes what a slot holds, or which slots the shader writes, between
// draws and must render only into what the slots hold now. Both targets are set up as the guest
// does, with an extent behind each, so that every memo can hold. Each step draws twice with its
// first pixel shader and twice with one that writes both slots; a shader is not a context
// register, so that change comes with no register change.
TEST_F(RasterizerDrawTest, TheRenderingBeginFollowsItsSlotsFromDrawToDraw) {
    targets[1] = AddTarget(1);
    u32* const second = targets[1];
    AmdGpu::ColorBuffer& cb1 = regs->color_buffers[1];
    const u32 second_base = cb1.base_address;
    // Writes target 0 only, with the colour ps_uv writes there.
    u8* const first_only = LoadShader("ps_colour", 0x9503);
    const auto top = [](u32, u32 y) { return y < Size / 2; };
    const auto bottom = [](u32, u32 y) { return y >= Size / 2; };
    const auto both = [](u32, u32) { return true; };
    struct Step {
        const char* name;
        const u8* first_ps;
        // Where the step draws, whether slot 1 keeps its target, and whether the CPU clears that
        // target before the step.
        bool top_half;
        bool second_bound;
        bool clear_second;
        // What the targets hold after the step.
        std::function<bool(u32, u32)> first_drawn;
        std::function<bool(u32, u32)> second_drawn;
    };
    const std::array<Step, 5> steps{{
        {"both slots", ps_uv, true, true, false, top, top},
        {"the shader writes slot 1 again", first_only, false, true, true, both, bottom},
        {"slot 1 loses its target", ps_uv, true, false, false, both, bottom},
        {"the shader writes slot 1 again, which has no target", first_only, true, false, false,
         both, bottom},
        {"slot 1 has its target again", first_only, true, true, false, both, both},
    }};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.clear_second) {
            std::memset(second, 0, Size * Size * 4);
        }
        SetScissor(regs->generic_scissor, 0, step.top_half ? 0 : Size / 2, Size,
                   step.top_half ? Size / 2 : Size);
        cb1.base_address = step.second_bound ? second_base : 0;
        Pm4Builder b;
        SetProgram(regs->ps_program, step.first_ps);
        EmitState(b);
        EmitBothTargets(b);
        // The later draws set the pixel shader alone and leave every context register as is.
        for (u32 i = 0; i < 4; ++i) {
            EmitPixelProgram(b, i < 2 ? step.first_ps : ps_uv);
            b.DrawIndexAuto(3);
        }
        const u64 hits = Common::Perf::Total(Common::Perf::Counter::RtMemoHits);
        RunAndWriteBack(b);
        EXPECT_GT(Common::Perf::Total(Common::Perf::Counter::RtMemoHits), hits);
        ExpectPixels(targets[0], step.first_drawn, Uv);
        ExpectPixels(second, step.second_drawn,
                     [](float u, float v) { return std::array{v, u, 0.75f, 1.0f}; });
    }
}

// A draw that samples its own target, after draws that found that target settled with no
// register changed since: the pass must not be reused as it stood, but begun with the target in
// the layout its sampling put it in. Only the pixel program and its user data change, and those
// are not context registers. The validation layer reports a target left in the attachment layout
// while the draw samples it there; each pixel reads back the texel it covers.
TEST_F(RasterizerDrawTest, ADrawSamplingItsSettledTargetBeginsItsPassAnew) {
    const u8* ps_sample = LoadShader("ps_sample", 0x9505);
    Pm4Builder b;
    EmitDrawIntoTarget0(b);
    b.DrawIndexAuto(3);
    b.DrawIndexAuto(3);
    regs->ps_program.settings.num_user_regs = 12;
    regs->ps_program.user_data = {};
    const AmdGpu::Image tsharp = Rgba8Tsharp(targets[0], Size, Size, LinearAligned);
    std::memcpy(regs->ps_program.user_data.data(), tsharp.raw, sizeof(tsharp.raw));
    EmitPixelProgram(b, ps_sample);
    b.DrawIndexAuto(3);
    // And back to a draw that only renders, whose pass must leave the feedback layout again.
    regs->ps_program.settings.num_user_regs = 0;
    EmitPixelProgram(b, ps_uv);
    b.DrawIndexAuto(3);
    const u64 hits = Common::Perf::Total(Common::Perf::Counter::RtMemoHits);
    RunAndWriteBack(b);
    // Draws after the first took the target from the memo.
    EXPECT_GT(Common::Perf::Total(Common::Perf::Counter::RtMemoHits), hits);
    ExpectPixels(targets[0], Everywhere, Uv);
}

// Two pixel shaders that differ in the slots they write take turns on targets that do not change:
// one writes slots 0 and 1, the other slot 0 alone, and no context register changes between
// their draws. The draws must render as each would alone, and each must take the memo hit of
// every target it renders into and of no other: a pipeline that writes slot 1 after one that did
// not must find slot 1's target, and one that does not write slot 1 must not claim it. The first
// draws make the images and the memos; the counted draws run in a submission of their own.
TEST_F(RasterizerDrawTest, TwoPipelinesOnTheSameTargetsTakeTurns) {
    u8* const first_only = LoadShader("ps_colour", 0x9503);
    const auto second_colour = [](float u, float v) { return std::array{v, u, 0.75f, 1.0f}; };
    struct Case {
        const char* name;
        // Whether slot 1 has a target, and which shader draws first.
        bool second_bound;
        const u8* first_ps;
    };
    for (const Case& c : {Case{"slot 0 only, the one-slot shader first", false, first_only},
                          Case{"both slots, the one-slot shader first", true, first_only},
                          Case{"both slots, the two-slot shader first", true, ps_uv}}) {
        SCOPED_TRACE(c.name);
        targets[0] = AddTarget(0);
        targets[1] = AddTarget(1);
        if (!c.second_bound) {
            regs->color_buffers[1].base_address = 0;
        }
        const u8* const other_ps = c.first_ps == ps_uv ? first_only : ps_uv;
        const auto slots = [&](const u8* ps) { return ps == ps_uv && c.second_bound ? 2u : 1u; };
        Pm4Builder b;
        SetProgram(regs->ps_program, c.first_ps);
        EmitState(b);
        EmitBothTargets(b);
        for (const u8* ps : {c.first_ps, c.first_ps, c.first_ps, other_ps, c.first_ps, other_ps,
                             c.first_ps, other_ps}) {
            EmitPixelProgram(b, ps);
            b.DrawIndexAuto(3);
        }
        ASSERT_TRUE(RunToFence(b));

        b = Pm4Builder{};
        u64 expected_hits = 0;
        for (u32 i = 0; i < 8; ++i) {
            const u8* const ps = i % 2 ? c.first_ps : other_ps;
            EmitPixelProgram(b, ps);
            b.DrawIndexAuto(3);
            expected_hits += slots(ps);
        }
        const u64 hits = Common::Perf::Total(Common::Perf::Counter::RtMemoHits);
        RunAndWriteBack(b);
        EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::RtMemoHits) - hits, expected_hits);
        ExpectPixels(targets[0], Everywhere, Uv);
        ExpectPixels(
            targets[1], [&](u32, u32) { return c.second_bound; }, second_colour);
    }
}

TEST_F(RasterizerDrawTest, TwoTargetsGetTheirOwnExports) {
    targets[1] = AddTarget(1);
    Pm4Builder b;
    EmitState(b);
    b.DrawIndexAuto(3);
    RunAndWriteBack(b);
    ExpectPixels(targets[0], Everywhere, Uv);
    ExpectPixels(targets[1], Everywhere,
                 [](float u, float v) { return std::array{v, u, 0.75f, 1.0f}; });
}

// The vertex shader makes its triangle from the vertex index, so the indices decide what is
// drawn: the full triangle only when the draw starts at the right offset in the index buffer.
TEST_F(RasterizerDrawTest, IndexedDrawsReadIndicesAtTheirOffset) {
    struct Case {
        const char* name;
        bool wide;
        u32 offset;
        bool drawn;
    };
    for (const Case& c : {Case{"16-bit at 3", false, 3, true}, Case{"32-bit at 3", true, 3, true},
                          Case{"16-bit at 0", false, 0, false}}) {
        SCOPED_TRACE(c.name);
        targets[0] = AddTarget(0);
        u8* indices = GuestHeap::Get().Block(64);
        const std::array<u32, 6> values{2, 2, 2, 0, 1, 2};
        for (u32 i = 0; i < values.size(); ++i) {
            if (c.wide) {
                reinterpret_cast<u32*>(indices)[i] = values[i];
            } else {
                reinterpret_cast<u16*>(indices)[i] = static_cast<u16>(values[i]);
            }
        }
        regs->index_buffer_type.index_type =
            c.wide ? AmdGpu::IndexType::Index32 : AmdGpu::IndexType::Index16;
        const u64 base = reinterpret_cast<u64>(indices);
        regs->index_base_address.base_addr_lo = static_cast<u32>(base);
        regs->index_base_address.base_addr_hi = static_cast<u32>(base >> 32);
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexOffset2(6, c.offset, 3);
        RunAndWriteBack(b);
        if (c.drawn) {
            ExpectPixels(targets[0], Everywhere, Uv);
        } else {
            ExpectPixels(targets[0], [](u32, u32) { return false; }, Uv);
        }
    }
}

// A small index buffer is bound whole, with each draw's offset as its first index, so that draws
// at any offset into unchanged indices bind nothing new. Indices the command stream rewrites at
// the same address between two draws, and ones the CPU rewrites between frames, must be read
// anew.
TEST_F(RasterizerDrawTest, IndicesRewrittenAtTheSameAddressAreReadAgain) {
    u16* indices = reinterpret_cast<u16*>(GuestHeap::Get().Block(64));
    const auto words = [](u32 a, u32 b) { return a | b << 16; };
    const u64 base = reinterpret_cast<u64>(indices);
    regs->index_buffer_type.index_type = AmdGpu::IndexType::Index16;
    regs->index_base_address.base_addr_lo = static_cast<u32>(base);
    regs->index_base_address.base_addr_hi = static_cast<u32>(base >> 32);
    // Each draw of a frame is scissored to its own quadrant of the frame's target, which it fills
    // only when it reads 0, 1, 2 at its offset. Returns the target's pixels.
    struct Draw {
        u32 offset;
        bool drawn;
    };
    const auto frame = [&](const std::vector<Draw>& draws,
                           const std::function<void(Pm4Builder&, u32)>& before) {
        targets[0] = AddTarget(0);
        Pm4Builder b;
        for (u32 n = 0; n < draws.size(); ++n) {
            before(b, n);
            const u32 x = Size / 2 * (n % 2);
            const u32 y = Size / 2 * (n / 2);
            SetScissor(regs->generic_scissor, x, y, x + Size / 2, y + Size / 2);
            EmitState(b);
            b.DrawIndexOffset2(6, draws[n].offset, 3);
        }
        RunAndWriteBack(b);
        ExpectPixels(
            targets[0],
            [&](u32 x, u32 y) {
                const u32 n = (x >= Size / 2 ? 1 : 0) + (y >= Size / 2 ? 2 : 0);
                return n < draws.size() && draws[n].drawn;
            },
            Uv);
        std::vector<u32> pixels(Size * Size);
        for (u32 i = 0; i < Size * Size; ++i) {
            pixels[i] = LoadGuest<u32>(&targets[0][i]);
        }
        return pixels;
    };
    const auto run = [&](bool skip) {
        Common::Perf::GetTuning().skip_redundant_binds = skip;
        const std::array<u16, 6> start{2, 2, 2, 0, 1, 2};
        std::memcpy(indices, start.data(), sizeof(start));
        // The second draw reads the first's bytes at another offset; the third and fourth follow
        // a rewrite of the indices they read.
        auto pixels = frame({{3, true}, {0, false}, {0, true}, {3, false}},
                            [&](Pm4Builder& b, u32 n) {
                                if (n == 2) {
                                    b.WriteData(indices, {words(0, 1), words(2, 0)});
                                } else if (n == 3) {
                                    b.WriteData(indices + 2, {words(2, 2), words(2, 2)});
                                }
                            });
        // The CPU puts the first indices back: the next frame reads them.
        std::memcpy(indices, start.data(), sizeof(start));
        const auto again = frame({{0, false}, {3, true}}, [](Pm4Builder&, u32) {});
        pixels.insert(pixels.end(), again.begin(), again.end());
        Common::Perf::GetTuning().skip_redundant_binds = true;
        return pixels;
    };
    // Small reads are copied once while unchanged, as in the product.
    const bool dedup = Common::Perf::GetTuning().stream_dedup.exchange(true);
    const auto recorded = run(false);
    const auto skipped = run(true);
    Common::Perf::GetTuning().stream_dedup = dedup;
    EXPECT_EQ(skipped, recorded);
}

// A depth target in guest memory holds 0.0; the triangle lies at depth 0.0. The compare function
// and a depth clear decide whether it is drawn.
TEST_F(RasterizerDrawTest, DepthTestAgainstADepthTarget) {
    struct Case {
        const char* name;
        AmdGpu::CompareFunc func;
        bool clear_to_one;
        bool drawn;
    };
    for (const Case& c : {Case{"less against 0", AmdGpu::CompareFunc::Less, false, false},
                          Case{"less-equal against 0", AmdGpu::CompareFunc::LessEqual, false, true},
                          Case{"less against a clear to 1", AmdGpu::CompareFunc::Less, true, true},
                          Case{"never", AmdGpu::CompareFunc::Never, true, false}}) {
        SCOPED_TRACE(c.name);
        targets[0] = AddTarget(0);
        u8* depth = GuestHeap::Get().Block(Size * Size * 4);
        auto& db = regs->depth_buffer;
        db.z_info.format = AmdGpu::ZFormat::Z32Float;
        db.z_read_base = static_cast<u32>(reinterpret_cast<u64>(depth) >> 8);
        db.z_write_base = db.z_read_base;
        db.depth_size.pitch_tile_max = Size / 8 - 1;
        db.depth_size.height_tile_max = Size / 8 - 1;
        db.depth_slice.tile_max = Size * Size / 64 - 1;
        regs->depth_control.depth_enable = 1;
        regs->depth_control.depth_write_enable = 1;
        regs->depth_control.depth_func = c.func;
        regs->depth_render_control.depth_clear_enable = c.clear_to_one;
        regs->depth_clear = 1.0f;
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(3);
        RunAndWriteBack(b);
        ExpectPixels(targets[0], [&](u32, u32) { return c.drawn; }, Uv);
    }
}

// The depth target is remembered as the colour targets are: its registers, set up as the guest
// sets them (the eight buffer registers, then a NOP with the extent twelve words behind them), let
// a draw reuse the image and the view the draw before found. A depth buffer moved to other memory
// must be what the next draws test against, and so must the first one again when it comes back.
// Buffer A is cleared to 1.0 by draws that pass nowhere; B keeps the 0.0 of fresh memory. The
// triangle lies at depth 0.0 and, with writes off, passes where the target holds more. Every
// colour target is made up front, so that no step makes a new image but B's.
TEST_F(RasterizerDrawTest, DrawsFollowTheirDepthTargetFromBufferToBuffer) {
    auto& db = regs->depth_buffer;
    db.z_info.format = AmdGpu::ZFormat::Z32Float;
    db.depth_size.pitch_tile_max = Size / 8 - 1;
    db.depth_size.height_tile_max = Size / 8 - 1;
    db.depth_slice.tile_max = Size * Size / 64 - 1;
    regs->depth_control.depth_enable = 1;
    regs->depth_clear = 1.0f;
    const auto place_depth = [&](const u8* depth) {
        db.z_read_base = static_cast<u32>(reinterpret_cast<u64>(depth) >> 8);
        db.z_write_base = db.z_read_base;
    };
    const auto use_colour = [&](u32* pixels) {
        regs->color_buffers[0].base_address = static_cast<u32>(reinterpret_cast<u64>(pixels) >> 8);
        targets[0] = pixels;
    };
    const auto draws = [&](Pm4Builder& b, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            EmitState(b);
            b.SetContextReg(RegIndex(*regs, db) - ContextBase,
                            std::span<const u32>(reinterpret_cast<const u32*>(&db), 8));
            const std::vector<u32> padding(11, 0);
            b.Packet(AmdGpu::PM4ItOpcode::Nop, padding);
            b.Nop({Size | Size << 16});
            b.DrawIndexAuto(3);
        }
    };
    const std::array<u32*, 4> colour{targets[0], AddTarget(0), AddTarget(0), AddTarget(0)};
    u8* const a = GuestHeap::Get().Block(Size * Size * 4);
    u8* const b_block = GuestHeap::Get().Block(Size * Size * 4);
    place_depth(a);
    regs->depth_control.depth_write_enable = 1;
    regs->depth_control.depth_func = AmdGpu::CompareFunc::Never;
    regs->depth_render_control.depth_clear_enable = 1;
    Pm4Builder b;
    for (u32* pixels : colour) {
        use_colour(pixels);
        draws(b, 1);
    }
    regs->depth_control.depth_write_enable = 0;
    regs->depth_control.depth_func = AmdGpu::CompareFunc::Less;
    regs->depth_render_control.depth_clear_enable = 0;
    RunAndWriteBack(b);

    struct Step {
        const char* name;
        u8* depth;
        bool drawn;
    };
    const std::array<Step, 4> steps{{{"A", a, true},
                                     {"moved to B", b_block, false},
                                     {"back to A", a, true},
                                     {"to B again", b_block, false}}};
    for (u32 i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        use_colour(colour[i]);
        place_depth(steps[i].depth);
        b = Pm4Builder{};
        // With new registers the first draw looks the target up, the second leaves a memo to
        // hit, and the third begins rendering from what the second kept.
        draws(b, 3);
        const u64 hits = Common::Perf::Total(Common::Perf::Counter::RtMemoHits);
        RunAndWriteBack(b);
        EXPECT_GT(Common::Perf::Total(Common::Perf::Counter::RtMemoHits), hits);
        ExpectPixels(colour[i], [&](u32, u32) { return steps[i].drawn; }, Uv);
    }
}

// Vertex buffers read by a fetch shader: a position (f32 x 2) and a colour (unorm8 x 4)
// interleaved in one 12-byte stride, and per-instance data in a buffer of its own. Two instances
// of a quad over the left half; the second moves right and takes its blue from its data.
TEST_F(RasterizerDrawTest, FetchShaderDrawReadsInterleavedAndInstanceData) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    u8* fetch = LoadShader("fetch_interleaved", 0xfe7c);
    SetProgram(regs->vs_program, LoadShader("vs_fetch_instanced", 0x7503));
    SetProgram(regs->ps_program, LoadShader("ps_colour", 0x9503));
    PutAddress(regs->vs_program, 2, InterleavedQuadTable());
    PutAddress(regs->vs_program, 4, fetch);
    Pm4Builder b;
    EmitState(b);
    b.Packet(AmdGpu::PM4ItOpcode::NumInstances, {2});
    b.DrawIndexAuto(6);
    RunAndWriteBack(b);
    ExpectPixels(targets[0], Everywhere, Fetched);
}

// Draws that switch between a pipeline fetching vertices through two bindings and one fetching
// none (whose pixel shader also exports to a slot without a target), with scissors and a target
// switch between them, in one command buffer. What a pipeline switch keeps bound (the rendering
// pass, vertex input, pushed constants and descriptors) must be what the next draw needs: the
// pixels are those the CPU expects, and the same with every bind recorded.
TEST_F(RasterizerDrawTest, PipelineSwitchesKeepOnlyWhatTheNextPipelineCanUse) {
    u8* fetch = LoadShader("fetch_interleaved", 0xfe7c);
    u8* vs_fetch = LoadShader("vs_fetch_instanced", 0x7503);
    u8* ps_colour = LoadShader("ps_colour", 0x9503);
    u32* table = InterleavedQuadTable();
    Pm4Builder b;
    // The fetching pipeline: the whole target in two instances, inside the scissor.
    const auto draw_fetched = [&](u32 right, u32 bottom) {
        SetProgram(regs->vs_program, vs_fetch);
        SetProgram(regs->ps_program, ps_colour);
        PutAddress(regs->vs_program, 2, table);
        PutAddress(regs->vs_program, 4, fetch);
        SetScissor(regs->generic_scissor, 0, 0, right, bottom);
        EmitDrawIntoTarget0(b, 6, 2);
    };
    // The pipeline that fetches nothing.
    const auto draw_uv = [&](u32 right, u32 bottom) {
        SetProgram(regs->vs_program, vs);
        SetProgram(regs->ps_program, ps_uv);
        regs->vs_program.user_data = {};
        SetScissor(regs->generic_scissor, 0, 0, right, bottom);
        EmitDrawIntoTarget0(b);
    };
    const auto run = [&](bool skip) {
        Common::Perf::GetTuning().skip_redundant_binds = skip;
        targets[0] = AddTarget(0);
        u32* const first = targets[0];
        b = Pm4Builder{};
        draw_fetched(Size, Size);
        draw_uv(Size / 2, Size);
        draw_fetched(Size / 2, Size / 2);
        draw_uv(Size / 4, Size / 4);
        // Another target between two draws of different pipelines.
        u32* const second = AddTarget(0);
        targets[0] = second;
        // Only written back from here: colour slot 1 stays without a target.
        targets[1] = first;
        draw_fetched(Size, Size);
        draw_uv(Size / 2, Size);
        RunAndWriteBack(b);
        targets[1] = nullptr;
        Common::Perf::GetTuning().skip_redundant_binds = true;
        ExpectPixels(first, Everywhere, [&](float u, float v) {
            if (u < 0.25f && v < 0.25f) {
                return Uv(u, v);
            }
            if (u < 0.5f && v < 0.5f) {
                return Fetched(u, v);
            }
            return u < 0.5f ? Uv(u, v) : Fetched(u, v);
        });
        ExpectPixels(second, Everywhere,
                     [&](float u, float v) { return u < 0.5f ? Uv(u, v) : Fetched(u, v); });
        std::vector<u32> pixels(2 * Size * Size);
        for (u32 i = 0; i < Size * Size; ++i) {
            pixels[i] = LoadGuest<u32>(&first[i]);
            pixels[Size * Size + i] = LoadGuest<u32>(&second[i]);
        }
        return pixels;
    };
    const auto recorded = run(false);
    const auto skipped = run(true);
    EXPECT_EQ(skipped, recorded);
}

// A pixel shader samples a texture the guest wrote in a tiled layout, point-sampled at the target's
// pixel centres. A CPU write to the texture afterwards shows in the next frame's draw. The guest
// bytes come from the CPU tiling model; its linear rows are the level's padded pitch apart, which
// for the macro-tiled modes is wider than the texture (a whole number of macro tiles). Textures
// wider or higher than the target are sampled at every (W / 64)-th texel, so more than one macro
// tile is crossed in each direction.
TEST_F(RasterizerDrawTest, SampledTiledTextureFollowsGuestWrites) {
    using AmdGpu::TileMode;
    struct Case {
        TileMode mode;
        u32 width;
        u32 height;
    };
    const u8* ps_sample = LoadShader("ps_sample", 0x9505);
    const auto texel = [](u32 x, u32 y, u32 frame) {
        return x | y << 8 | ((x ^ y) * 4 + frame * 64) % 256 << 16 | 0xFFu << 24;
    };
    for (const Case& c : {Case{TileMode::Thin1DThin, Size, Size},
                          Case{TileMode::Display2DThin, Size, Size},
                          Case{TileMode::Thin2DThin, Size, Size},
                          Case{TileMode::Thin1DThin, 160, 96},
                          Case{TileMode::Display2DThin, 160, 96},
                          Case{TileMode::Thin2DThin, 160, 96},
                          Case{TileMode::Display2DThin, 48, 80},
                          Case{TileMode::Thin2DThin, 48, 80}}) {
        SCOPED_TRACE(std::string{AmdGpu::NameOf(c.mode)} + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        targets[0] = AddTarget(0);
        SetProgram(regs->ps_program, ps_sample);
        regs->ps_program.settings.num_user_regs = 12;
        regs->ps_program.user_data = {};
        const VideoCore::ImageInfo layout =
            TilingReference::Surface(c.mode, 32, c.width, c.height, 1, 1);
        u8* texture = GuestHeap::Get().Block(layout.guest_size);
        const AmdGpu::Image tsharp =
            Rgba8Tsharp(texture, c.width, c.height, layout.pitch, static_cast<u64>(c.mode));
        // The texture cache must see the same surface the model laid out.
        const VideoCore::ImageInfo bound{tsharp, Shader::ImageResource{}};
        ASSERT_EQ(bound.guest_size, layout.guest_size);
        ASSERT_EQ(bound.mips_layout[0].pitch, layout.mips_layout[0].pitch);
        ASSERT_EQ(bound.mips_layout[0].height, layout.mips_layout[0].height);
        const u32 row = layout.mips_layout[0].pitch;
        ASSERT_GE(row, c.width);
        std::vector<u32> texels(layout.guest_size / 4);
        const auto write_texture = [&](u32 frame) {
            for (u32 y = 0; y < c.height; ++y) {
                for (u32 x = 0; x < c.width; ++x) {
                    texels[y * row + x] = texel(x, y, frame);
                }
            }
            const std::vector<u8> tiled = TilingReference::Tile(
                layout, {reinterpret_cast<const u8*>(texels.data()), texels.size() * 4});
            std::memcpy(texture, tiled.data(), tiled.size());
        };
        write_texture(0);
        std::memcpy(regs->ps_program.user_data.data(), tsharp.raw, sizeof(tsharp.raw));
        // An all-zero S#: point sampling, wrapping. Pixel centre (x + 0.5) / 64 falls in texel
        // (2x + 1) W / 128, never closer than an eighth of a texel to its edge for these sizes.
        const auto expect_frame = [&](u32 frame) {
            for (u32 y = 0; y < Size; ++y) {
                for (u32 x = 0; x < Size; ++x) {
                    const u32 tx = (2 * x + 1) * c.width / (2 * Size);
                    const u32 ty = (2 * y + 1) * c.height / (2 * Size);
                    ASSERT_EQ(LoadGuest<u32>(&targets[0][y * Size + x]), texel(tx, ty, frame))
                        << "frame " << frame << " pixel " << x << "," << y;
                }
            }
        };
        for (u32 frame = 0; frame < 2; ++frame) {
            if (frame != 0) {
                write_texture(frame);
            }
            Pm4Builder b;
            EmitState(b);
            b.DrawIndexAuto(3);
            RunAndWriteBack(b);
            expect_frame(frame);
        }
        // Drawn again with nothing changed, the texture binding is served by the memo.
        const u64 hits = Common::Perf::Total(Common::Perf::Counter::TexMemoHits);
        Pm4Builder again;
        EmitState(again);
        again.DrawIndexAuto(3);
        again.DrawIndexAuto(3);
        RunAndWriteBack(again);
        expect_frame(1);
        EXPECT_GT(Common::Perf::Total(Common::Perf::Counter::TexMemoHits), hits);
    }
}

// The guest's own way to see what it rendered: after the draw, a compute shader reads the target
// as an image and writes its pixels to a buffer, and the end-of-pipe fence after both makes the
// buffer readable. The draw is direct, or indirect with its arguments in guest memory.
// A T# naming a data and number format pair no host format stands for is refused like a null
// one: the draw samples nothing instead of ending the process. Like every other descriptor fault
// it is counted at each bind and logged only for the first of its kind.
TEST_F(RasterizerDrawTest, TextureWithAnUnknownFormatPairSamplesAsNull) {
    const u8* ps_sample = LoadShader("ps_sample", 0x9505);
    u8* texture = GuestHeap::Get().Block(Size * Size * 4 + 256);
    std::memset(texture, 0x7F, Size * Size * 4 + 256);
    const auto draw_with = [&](const AmdGpu::Image& tsharp) {
        return DrawSampling(ps_sample, tsharp);
    };
    const std::vector<u32> null_texture = draw_with(AmdGpu::Image{});
    // Four 8-bit floats: both fields are declared, the pair has no host format.
    AmdGpu::Image unknown = Rgba8Tsharp(texture, Size, Size, LinearAligned);
    unknown.num_format = static_cast<u64>(AmdGpu::NumberFormat::Float);
    ASSERT_FALSE(LiverpoolToVK::IsKnownSurfaceFormat(unknown.GetDataFmt(), unknown.GetNumberFmt()));
    // The same kind 256 bytes on: another descriptor, so its bind is not answered by the memo of
    // the first, and another log line were it logged per bind.
    AmdGpu::Image elsewhere = unknown;
    elsewhere.base_address = unknown.base_address + 1;
    const u64 before = AmdGpu::DescriptorFaultCount(AmdGpu::DescriptorFault::ImageFormat);
    testing::internal::CaptureStderr();
    EXPECT_EQ(draw_with(unknown), null_texture);
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(AmdGpu::DescriptorFaultCount(AmdGpu::DescriptorFault::ImageFormat), before + 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(draw_with(elsewhere), null_texture);
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_EQ(AmdGpu::DescriptorFaultCount(AmdGpu::DescriptorFault::ImageFormat), before + 2);
    const std::string line = "Refusing a T# with a format pair the host has no format for";
    EXPECT_EQ(first.find(line) != std::string::npos, before == 0) << first;
    EXPECT_EQ(second.find(line), std::string::npos) << second;
    for (const std::string* log : {&first, &second}) {
        EXPECT_EQ(log->find("Rejecting invalid T#"), std::string::npos) << *log;
    }
    // The same memory through a known pair is sampled.
    EXPECT_NE(draw_with(Rgba8Tsharp(texture, Size, Size, LinearAligned)), null_texture);
}

// A T# whose range no buffer-cache arena can hold has no bytes to read: one that starts in the
// guest space and runs past its end is refused like a null T#, and no image is made for it.
TEST_F(RasterizerDrawTest, TextureRunningPastTheGuestSpaceSamplesAsNull) {
    const u8* ps_sample = LoadShader("ps_sample", 0x9505);
    VideoCore::TextureCache& cache = raster->GetTextureCache();
    const auto draw_with = [&](const AmdGpu::Image& tsharp) {
        return DrawSampling(ps_sample, tsharp);
    };
    const std::vector<u32> null_texture = draw_with(AmdGpu::Image{});
    // The last 256 bytes below 2^40: the texture's 16 KiB run past them.
    constexpr VAddr Top = (VAddr{1} << 40) - 256;
    const AmdGpu::Image past_the_end =
        Rgba8Tsharp(reinterpret_cast<const void*>(Top), Size, Size, LinearAligned);
    ASSERT_EQ(past_the_end.Address(), Top);
    // Drawn twice: the second draw finds no remembered binding for it either.
    for (int draw = 0; draw < 2; ++draw) {
        SCOPED_TRACE(draw);
        EXPECT_EQ(draw_with(past_the_end), null_texture);
        EXPECT_TRUE(cache.ImagesAt(Top).empty());
    }
}

// A colour buffer naming a format pair without a host format is left unbound: the draw goes on
// without it, its memory untouched, and the other target is drawn.
TEST_F(RasterizerDrawTest, ColourBufferWithAnUnknownFormatPairIsLeftUnbound) {
    targets[1] = AddTarget(1);
    auto& cb = regs->color_buffers[0];
    cb.info.number_type = static_cast<u32>(AmdGpu::NumberFormat::Float);
    ASSERT_FALSE(LiverpoolToVK::IsKnownColorFormat(cb));
    std::memset(targets[0], 0x5A, Size * Size * 4);
    Pm4Builder b;
    EmitState(b);
    b.DrawIndexAuto(3);
    RunAndWriteBack(b);
    for (u32 i = 0; i < Size * Size; i += 97) {
        ASSERT_EQ(LoadGuest<u32>(&targets[0][i]), 0x5A5A5A5Au) << i;
    }
    ExpectPixels(targets[1], Everywhere,
                 [](float u, float v) { return std::array{v, u, 0.75f, 1.0f}; });
}

// A colour buffer whose tile mode, or a depth buffer whose format, names nothing cannot be laid
// out, nor a stencil buffer without a depth plane, nor a primitive type without a topology: the
// draw that would use it is skipped, and the same draw with sound registers after it draws.
TEST_F(RasterizerDrawTest, TargetsThatNameNoTileModeOrDepthFormatSkipTheDraw) {
    struct Case {
        const char* name;
        void (*spoil)(AmdGpu::Regs&, u8* depth);
        void (*mend)(AmdGpu::Regs&);
    };
    const Case cases[] = {
        {"colour tile mode 28",
         [](AmdGpu::Regs& r, u8*) { r.color_buffers[0].attrib.tile_mode_index = 28; },
         [](AmdGpu::Regs& r) { r.color_buffers[0].attrib.tile_mode_index = LinearAligned; }},
        {"z_format 2",
         [](AmdGpu::Regs& r, u8* depth) {
             auto& db = r.depth_buffer;
             db.z_info.format = static_cast<AmdGpu::ZFormat>(2);
             db.z_read_base = static_cast<u32>(reinterpret_cast<u64>(depth) >> 8);
             db.z_write_base = db.z_read_base;
             db.depth_size.pitch_tile_max = Size / 8 - 1;
             db.depth_size.height_tile_max = Size / 8 - 1;
             db.depth_slice.tile_max = Size * Size / 64 - 1;
             r.depth_control.depth_enable = 1;
         },
         [](AmdGpu::Regs& r) {
             r.depth_buffer = {};
             r.depth_control.depth_enable = 0;
         }},
        {"primitive type 7",
         [](AmdGpu::Regs& r, u8*) { r.primitive_type = static_cast<AmdGpu::PrimitiveType>(7); },
         [](AmdGpu::Regs& r) { r.primitive_type = AmdGpu::PrimitiveType::TriangleList; }},
        {"stencil without depth",
         [](AmdGpu::Regs& r, u8* stencil) {
             auto& db = r.depth_buffer;
             db.stencil_info.format = AmdGpu::StencilFormat::Stencil8;
             db.stencil_read_base = static_cast<u32>(reinterpret_cast<u64>(stencil) >> 8);
             db.stencil_write_base = db.stencil_read_base;
             db.depth_size.pitch_tile_max = Size / 8 - 1;
             db.depth_size.height_tile_max = Size / 8 - 1;
             db.depth_slice.tile_max = Size * Size / 64 - 1;
             r.depth_control.stencil_enable = 1;
         },
         [](AmdGpu::Regs& r) {
             r.depth_buffer = {};
             r.depth_control.stencil_enable = 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        targets[0] = AddTarget(0);
        std::memset(targets[0], 0x5A, Size * Size * 4);
        c.spoil(*regs, GuestHeap::Get().Block(Size * Size * 4));
        Pm4Builder bad;
        EmitState(bad);
        bad.DrawIndexAuto(3);
        RunAndWriteBack(bad);
        for (u32 i = 0; i < Size * Size; i += 97) {
            ASSERT_EQ(LoadGuest<u32>(&targets[0][i]), 0x5A5A5A5Au) << i;
        }
        c.mend(*regs);
        Pm4Builder good;
        EmitState(good);
        good.DrawIndexAuto(3);
        RunAndWriteBack(good);
        ExpectPixels(targets[0], Everywhere, Uv);
    }
}

TEST_F(RasterizerDrawTest, ComputeReadsTheRenderedTargetAfterTheFence) {
    constexpr u32 NumThreadX = 0x207, PgmLo = 0x20C, PgmRsrc1 = 0x212, UserData = 0x240;
    constexpr u32 IrqConfirm = 2;
    u8* reader = LoadShader("cs_read_target", 0x6c0ff5e8);
    for (const bool indirect : {false, true}) {
        SCOPED_TRACE(indirect ? "indirect" : "direct");
        targets[0] = AddTarget(0);
        u32* output = reinterpret_cast<u32*>(GuestHeap::Get().Block(Size * Size * 4));
        u32* fence = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
        u32* args = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
        // Vertex count, instance count, first vertex, first instance.
        args[4] = 3;
        args[5] = 1;
        std::fill_n(output, Size * Size, 0xEEEEEEEEu);
        Pm4Builder b;
        EmitState(b);
        if (indirect) {
            b.SetBase(1, reinterpret_cast<u64>(args))
                .Packet(AmdGpu::PM4ItOpcode::DrawIndirect, {16, 0, 0, 2});
        } else {
            b.DrawIndexAuto(3);
        }
        const AmdGpu::Image tsharp = Rgba8Tsharp(targets[0], Size, Size, LinearAligned);
        std::array<u32, 12> user{};
        std::memcpy(user.data(), tsharp.raw, 32);
        const auto out = BufferWords(output, Size * Size * 4);
        std::copy(out.begin(), out.end(), user.begin() + 8);
        const u64 pgm = reinterpret_cast<u64>(reader) >> 8;
        b.SetShReg(NumThreadX, {Size, 1, 1})
            .SetShReg(PgmLo, {static_cast<u32>(pgm), static_cast<u32>(pgm >> 32)})
            .SetShReg(PgmRsrc1, {0x2f0040, (12u << 1) | (1u << 7)});
        std::vector<u32> payload{UserData};
        payload.insert(payload.end(), user.begin(), user.end());
        b.Packet(AmdGpu::PM4ItOpcode::SetShReg, payload);
        b.DispatchDirect(Size, 1, 1, 1).EventWriteEop(fence, IrqConfirm, Data32, 0xF00D);
        Submit(b);
        ASSERT_TRUE(WaitUntil([&] { return LoadGuest<u32>(fence) == 0xF00D; }));
        ExpectPixels(output, Everywhere, Uv);
    }
}

// The other way a game reads back what it rendered: a compute kernel reads the target's memory as
// a texel buffer. Guest memory still holds the old bytes, so the kernel must see the image's
// pixels instead, in the target's own layout: linear, or tiled as the CPU tiling model lays it
// out. A second frame draws the picture flipped and is read through the same kernel.
TEST_F(RasterizerDrawTest, TexelBufferOverTheTargetReadsTheDrawnPixels) {
    using AmdGpu::TileMode;
    u8* reader = LoadShader("cs_read_texel", 0x7e1b);
    const auto flipped = [](float u, float v) { return Uv(u, 1.0f - v); };
    for (const TileMode mode : {TileMode::DisplayLinearAligned, TileMode::Thin1DThin}) {
        SCOPED_TRACE(AmdGpu::NameOf(mode));
        targets[0] = AddTarget(0);
        regs->color_buffers[0].attrib.tile_mode_index = static_cast<u32>(mode);
        const VideoCore::ImageInfo layout = TilingReference::Surface(mode, 32, Size, Size, 1, 1);
        ASSERT_EQ(layout.guest_size, Size * Size * 4);
        u32* output = reinterpret_cast<u32*>(GuestHeap::Get().Block(Size * Size * 4));
        std::memset(targets[0], 0x5A, Size * Size * 4);
        for (const bool flip : {false, true}) {
            SCOPED_TRACE(flip ? "flipped" : "upright");
            regs->viewports[0].yscale = flip ? -(Size / 2.0f) : Size / 2.0f;
            std::fill_n(output, Size * Size, 0xEEEEEEEEu);
            Pm4Builder b;
            EmitState(b);
            b.DrawIndexAuto(3);
            DispatchReader(b, reader, TexelWords(targets[0]), output);
            ASSERT_TRUE(RunToFence(b));
            std::vector<u32> read(Size * Size);
            for (u32 i = 0; i < Size * Size; ++i) {
                read[i] = LoadGuest<u32>(&output[i]);
            }
            if (layout.props.is_tiled) {
                const std::vector<u8> linear = TilingReference::Detile(
                    layout, {reinterpret_cast<const u8*>(read.data()), read.size() * 4});
                std::memcpy(read.data(), linear.data(), read.size() * 4);
            }
            if (flip) {
                ExpectPixels(read.data(), Everywhere, flipped);
            } else {
                ExpectPixels(read.data(), Everywhere, Uv);
            }
        }
        // Only the kernel saw the pixels: guest memory keeps its bytes until the image is
        // written back.
        EXPECT_EQ(LoadGuest<u32>(&targets[0][0]), 0x5A5A5A5Au);
    }
}

// Depth metadata read as a texel buffer reads as "every tile uncompressed", whatever guest memory
// holds: the host depth image keeps no compressed tiles for the words to describe.
TEST_F(RasterizerDrawTest, TexelBufferOverHTileReadsUncompressedTiles) {
    u8* reader = LoadShader("cs_read_texel", 0x7e1b);
    u32* htile = reinterpret_cast<u32*>(GuestHeap::Get().Block(Size * Size * 4));
    u32* output = reinterpret_cast<u32*>(GuestHeap::Get().Block(Size * Size * 4));
    std::fill_n(htile, Size * Size, 0x12345678u);
    using Meta = VideoCore::TextureCache::MetaType;
    // CMask is not refilled: the kernel reads guest memory. HTile reads 0x0000000F words.
    for (const auto& [type, want] : {std::pair{Meta::CMask, 0x12345678u},
                                     std::pair{Meta::HTile, 0x0000000Fu}}) {
        SCOPED_TRACE(static_cast<u32>(type));
        cp->SendCommand<true>([&] {
            VideoCore::TextureCache& cache = raster->GetTextureCache();
            cache.EraseSurfaceMeta(reinterpret_cast<u64>(htile));
            cache.RegisterSurfaceMeta(reinterpret_cast<u64>(htile), {type, 0});
        });
        std::fill_n(output, Size * Size, 0xEEEEEEEEu);
        Pm4Builder b;
        DispatchReader(b, reader, TexelWords(htile), output);
        ASSERT_TRUE(RunToFence(b));
        for (u32 i = 0; i < Size * Size; ++i) {
            ASSERT_EQ(LoadGuest<u32>(&output[i]), want) << i;
        }
    }
    EXPECT_EQ(LoadGuest<u32>(&htile[0]), 0x12345678u);
}

// Operations the guest performs as draws on its targets, recognised from the render-backend
// registers: no triangle is drawn for them.
TEST_F(RasterizerDrawTest, FastClearEliminationClearsThePendingSlicesOnce) {
    u32* cmask = reinterpret_cast<u32*>(GuestHeap::Get().Block(4096));
    auto& cb = regs->color_buffers[0];
    cb.cmask_base_address = static_cast<u32>(reinterpret_cast<u64>(cmask) >> 8);
    cb.info.fast_clear = 1;
    cb.clear_word0 = 0x80402010;
    regs->color_control.mode = AmdGpu::OperationMode::EliminateFastClear;
    const auto colour = [](u32 word) {
        return [word](float, float) {
            std::array<float, 4> c{};
            for (u32 i = 0; i < 4; ++i) {
                c[i] = static_cast<float>((word >> (8 * i)) & 0xFF) / 255.0f;
            }
            return c;
        };
    };
    // The target's metadata is new, so its clear is pending: the elimination writes the clear
    // colour and nothing else.
    Pm4Builder first;
    EmitState(first);
    first.DrawIndexAuto(3);
    RunAndWriteBack(first);
    ExpectPixels(targets[0], Everywhere, colour(0x80402010));
    // Nothing is pending any more: a second elimination with another clear colour changes nothing.
    cb.clear_word0 = 0x10204080;
    Pm4Builder second;
    EmitState(second);
    second.DrawIndexAuto(3);
    RunAndWriteBack(second);
    ExpectPixels(targets[0], Everywhere, colour(0x80402010));
}

} // namespace
} // namespace Vulkan::Test
