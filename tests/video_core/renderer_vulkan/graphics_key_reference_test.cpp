// An independent check of the kept graphics key. A long, fixed-seed run of draws with random
// register changes, stage outputs, failed stage refreshes, key switches and mixed-sample support
// is refreshed through the keys the pipeline cache keeps across draws, and through the reference
// build, which zeroes a key and fills it step by step from the registers. Every refresh must give
// the reference's bytes exactly, padding included.

#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/vk_graphics_key.h"
#include "video_core/renderer_vulkan/graphics_key_reference.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace Vulkan {
namespace {

using namespace KeyReference;

// The draws' key can be read by anyone but changed only by its refresh, and it stays where its
// memo knows it.
static_assert(std::is_same_v<decltype(std::declval<DrawGraphicsKey&>().Get()),
                             const GraphicsPipelineKey&>);
static_assert(!std::is_copy_constructible_v<DrawGraphicsKey> &&
              !std::is_copy_assignable_v<DrawGraphicsKey> &&
              !std::is_move_constructible_v<DrawGraphicsKey>);

// SplitMix64: the same sequence on every host and standard library.
class Rng {
public:
    explicit Rng(u64 seed) : state{seed} {}
    u64 Next() {
        u64 z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    u32 Word() {
        return static_cast<u32>(Next() >> 32);
    }
    u32 Below(u32 n) {
        return static_cast<u32>((Next() >> 32) % n);
    }
    bool Percent(u32 p) {
        return Below(100) < p;
    }

private:
    u64 state;
};

template <typename T>
void SetRawWord(T& reg, u32 word) {
    static_assert(sizeof(T) == 4);
    std::memcpy(&reg, &word, 4);
}

// Sets a stage refresh's results into the key through its entries, the way the stage refresh
// does: absent stages sometimes set to 0 and sometimes not at all, a stage sometimes set to 0
// before its hash, in either order. A failing refresh stops part way.
bool SetStageEntries(GraphicsStageEntries& entries, const StageOutputs& stages, bool fail,
                     Rng& rng) {
    const u32 cut = fail ? rng.Below(8) : 8;
    const bool reverse = rng.Percent(50);
    for (u32 n = 0; n < 6 && n < cut; ++n) {
        const u32 s = reverse ? 5 - n : n;
        if (stages.hashes[s] != 0) {
            if (rng.Percent(20)) {
                entries.SetStageHash(s, 0);
            }
            entries.SetStageHash(s, stages.hashes[s]);
        } else if (rng.Percent(50)) {
            entries.SetStageHash(s, 0);
        }
    }
    if (cut > 6) {
        for (u32 k = 0; k < stages.num_formats; ++k) {
            entries.SetVertexFormat(k, stages.formats[k]);
        }
    }
    if (cut > 7 && stages.has_outputs) {
        entries.SetColorOutputs(stages.mrt_mask, stages.num_color_attachments);
    }
    if (fail) {
        // What a failing draw set before it failed is not what the reference set.
        if (rng.Percent(50)) {
            entries.SetStageHash(4, rng.Next() | 1);
        }
        if (rng.Percent(50)) {
            entries.SetVertexFormat(rng.Below(32), rng.Word() | 1);
        }
        if (rng.Percent(50)) {
            entries.SetColorOutputs(rng.Below(256), rng.Below(9));
        }
        return false;
    }
    return true;
}

StageOutputs NewStageOutputs(Rng& rng) {
    StageOutputs out;
    const auto hash = [&] { return rng.Percent(30) ? 0x100 + rng.Below(4) : rng.Next() | 1; };
    const bool fragment = rng.Percent(85);
    if (fragment) {
        out.hashes[0] = hash();
        out.has_outputs = true;
        out.mrt_mask = rng.Percent(50) ? (1u << rng.Below(9)) - 1 : rng.Below(256);
        out.num_color_attachments = out.mrt_mask == 0 ? 0 : 32 - std::countl_zero(out.mrt_mask);
    }
    if (rng.Percent(10)) {
        out.hashes[1] = hash();
        out.hashes[2] = hash();
    }
    if (rng.Percent(95)) {
        out.hashes[3] = hash();
    }
    if (rng.Percent(10)) {
        out.hashes[4] = hash();
    }
    static constexpr u32 Common[] = {0, 37, 98, 103, 106, 109};
    out.num_formats = rng.Percent(10) ? rng.Below(33) : rng.Below(5);
    for (u32 k = 0; k < out.num_formats; ++k) {
        out.formats[k] = rng.Percent(80) ? Common[rng.Below(6)] : rng.Word();
    }
    return out;
}

// Codes and number types that occur, most with a host format.
u32 SomeColorFormat(Rng& rng) {
    static constexpr u32 Formats[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19};
    return rng.Percent(90) ? Formats[rng.Below(std::size(Formats))] : rng.Below(32);
}

u32 SomeNumberType(Rng& rng) {
    static constexpr u32 Types[] = {0, 0, 0, 7, 7, 4, 5, 6, 1};
    return rng.Percent(85) ? Types[rng.Below(std::size(Types))] : rng.Below(8);
}

void SetSomeBlend(AmdGpu::Regs& regs, u32 i, Rng& rng) {
    AmdGpu::BlendControl& blend = regs.blend_control[i];
    switch (rng.Below(4)) {
    case 0:
        SetRawWord(blend, rng.Word());
        break;
    case 1: // the self-scaling blend: Min or Max of SrcColor and DstColor
        blend.enable = 1;
        blend.color_func = rng.Percent(50) ? AmdGpu::BlendFunc::Min : AmdGpu::BlendFunc::Max;
        blend.color_src_factor = AmdGpu::BlendFactor::SrcColor;
        blend.color_dst_factor = AmdGpu::BlendFactor::DstColor;
        break;
    case 2:
        blend.enable ^= 1;
        break;
    default:
        blend.color_func = static_cast<AmdGpu::BlendFunc>(rng.Below(5));
        break;
    }
}

void ChangeColorBuffer(AmdGpu::Regs& regs, u32 i, Rng& rng) {
    AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
    switch (rng.Below(9)) {
    case 0:
        cb.base_address = cb.base_address != 0 && rng.Percent(50) ? 0 : 0x1000 + rng.Below(4);
        break;
    case 1:
        cb.info.format = SomeColorFormat(rng);
        break;
    case 2:
        cb.info.number_type = SomeNumberType(rng);
        break;
    case 3:
        cb.info.comp_swap = static_cast<AmdGpu::SwapMode>(rng.Below(4));
        break;
    case 4:
        cb.info.blend_bypass ^= 1;
        break;
    case 5:
        cb.attrib.num_fragments_log2 = rng.Below(4);
        break;
    case 6:
        // The rest of the word: the blend bypass and fields the key does not read.
        cb.info.raw = (rng.Word() & ~0x1FFCu) | (cb.info.raw & 0x1FFCu);
        break;
    case 7:
        cb.attrib.raw = rng.Word();
        break;
    default: // a whole target at once
        cb.base_address = 0x1000 + i;
        cb.info.format = SomeColorFormat(rng);
        cb.info.number_type = SomeNumberType(rng);
        cb.info.comp_swap = static_cast<AmdGpu::SwapMode>(rng.Below(4));
        regs.color_target_mask.raw |= (1 + rng.Below(15)) << (4 * i);
        break;
    }
}

void ChangeRegisters(AmdGpu::Regs& regs, Rng& rng) {
    AmdGpu::DepthBuffer& db = regs.depth_buffer;
    const u32 i = rng.Percent(70) ? rng.Below(3) : rng.Below(8);
    switch (rng.Below(22)) {
    case 0:
        db.z_read_base = rng.Percent(40) ? 0 : 0x100 + rng.Below(3);
        break;
    case 1:
        db.z_info.format = static_cast<AmdGpu::ZFormat>(rng.Below(4));
        break;
    case 2:
        db.z_info.num_samples = rng.Below(4);
        break;
    case 3:
        SetRawWord(db.z_info, rng.Word());
        break;
    case 4:
        db.stencil_read_base = rng.Percent(50) ? 0 : 0x200;
        SetRawWord(db.stencil_info, rng.Word());
        break;
    case 5:
        SetRawWord(regs.depth_render_override, rng.Word());
        break;
    case 6:
        if (rng.Percent(50)) {
            SetRawWord(regs.clipper_control, rng.Word());
        } else {
            regs.clipper_control.zclip_near_disable = rng.Below(2);
            regs.clipper_control.zclip_far_disable = rng.Below(2);
        }
        break;
    case 7:
        if (rng.Percent(50)) {
            SetRawWord(regs.polygon_control, rng.Word());
        } else {
            regs.polygon_control.enable_polygon_mode = rng.Below(4);
            regs.polygon_control.polygon_mode_front = static_cast<AmdGpu::PolygonMode>(rng.Below(8));
        }
        break;
    case 8:
        regs.primitive_type = static_cast<AmdGpu::PrimitiveType>(
            rng.Percent(80) ? rng.Below(22) : rng.Word());
        break;
    case 9:
        SetRawWord(regs.stage_enable, rng.Percent(50) ? rng.Word() : rng.Below(0x200));
        SetRawWord(regs.ls_hs_config, rng.Word());
        break;
    case 10:
        regs.color_control.mode = static_cast<AmdGpu::OperationMode>(
            rng.Percent(15) ? 0 : 1 + rng.Below(7));
        break;
    case 11:
        regs.color_control.rop3 = static_cast<AmdGpu::LogicOp>(rng.Below(256));
        if (rng.Percent(30)) {
            regs.color_control.degamma_enable ^= 1;
        }
        break;
    case 12: {
        const u32 nibble = rng.Percent(20) ? 0 : 1 + rng.Below(15);
        regs.color_target_mask.raw =
            (regs.color_target_mask.raw & ~(0xFu << (4 * i))) | nibble << (4 * i);
        break;
    }
    case 13:
        regs.color_target_mask.raw = rng.Percent(50) ? rng.Word() : 0;
        break;
    case 14:
        regs.color_shader_mask.raw = rng.Word();
        break;
    case 15:
        regs.color_export_format.raw = rng.Percent(50) ? rng.Word() : 0;
        break;
    case 16:
    case 17:
        SetSomeBlend(regs, i, rng);
        break;
    case 18:
        // State that is dynamic and not in the key.
        regs.viewports[0].xscale = static_cast<float>(rng.Below(2000));
        regs.depth_control.depth_enable ^= 1;
        regs.blend_constants.red = static_cast<float>(rng.Below(2));
        regs.polygon_control.cull_back ^= 1;
        break;
    default:
        ChangeColorBuffer(regs, i, rng);
        break;
    }
}

std::string Mismatch(const KeyBytes& want, const GraphicsPipelineKey& key) {
    KeyBytes got;
    std::memcpy(got.data(), &key, KeySize);
    std::ostringstream out;
    u32 shown = 0;
    for (size_t b = 0; b < KeySize && shown < 12; ++b) {
        if (got[b] != want[b]) {
            out << " byte " << b << ": 0x" << std::hex << u32{got[b]} << " for 0x" << u32{want[b]}
                << std::dec << ";";
            ++shown;
        }
    }
    return out.str();
}

bool SameBytes(const KeyBytes& want, const GraphicsPipelineKey& key) {
    return std::memcmp(want.data(), &key, KeySize) == 0;
}

bool SameColorBuffers(const ColorBytes& want, const std::array<Shader::PsColorBuffer, 8>& got) {
    static_assert(sizeof(got) == sizeof(want));
    return std::memcmp(want.data(), got.data(), sizeof(want)) == 0;
}

TEST(GraphicsKeyReferenceTest, KeptKeysMatchAFreshBuildOverAMillionDraws) {
    constexpr u64 Seed = 0x6B65797265663031ULL;
    constexpr u32 Draws = 1'000'000;
    Rng rng{Seed};

    const auto regs_owner = std::make_unique<AmdGpu::Regs>();
    AmdGpu::Regs& regs = *regs_owner;
    regs.reg_array.fill(0);
    // A typical draw to start from: a depth target and two colour targets.
    regs.color_control.mode = AmdGpu::OperationMode::Normal;
    regs.color_control.rop3 = AmdGpu::LogicOp::Copy;
    regs.primitive_type = AmdGpu::PrimitiveType::TriangleList;
    regs.depth_buffer.z_read_base = 0x100;
    regs.depth_buffer.z_info.format = AmdGpu::ZFormat::Z32Float;
    for (u32 i = 0; i < 2; ++i) {
        regs.color_buffers[i].base_address = 0x1000 + i;
        regs.color_buffers[i].info.format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
        regs.color_target_mask.raw |= 0xFu << (4 * i);
    }

    // A second register file, which the draws' key is sometimes refreshed from instead, and the
    // count of context register changes the draws' key is given, as the command processor keeps
    // it: it moves with every change of either file, and says nothing about which file changed.
    const auto other_owner = std::make_unique<AmdGpu::Regs>(regs);
    AmdGpu::Regs* active = &regs;
    u64 context_changes = 0;
    u64 file_switches = 0;

    // The draws' key as the pipeline cache keeps it, and a memo moved between three keys, two of
    // which are written over while the memo serves another.
    DrawGraphicsKey draws_key;
    GraphicsKeyMemo memo;
    std::array<GraphicsPipelineKey, 3> keys;
    u32 current = 0;
    u32 served = 0;

    std::array<StageOutputs, 4> shapes;
    for (StageOutputs& shape : shapes) {
        shape = NewStageOutputs(rng);
    }
    StageOutputs stages = shapes[0];
    MixedSamples mixed{};

    ReferenceStats stats;
    u64 failed = 0, switches = 0, overwritten = 0, unchanged = 0;
    KeyBytes want;
    // The draws' key after its last refresh that returned true, and the generation it had: a
    // refresh that gives other bytes must give another generation.
    KeyBytes last_kept{};
    u64 last_generation = 0;
    bool kept_any = false;
    u64 same_generation = 0;
    for (u32 draw = 0; draw < Draws; ++draw) {
        if (rng.Percent(35)) {
            ++unchanged;
        } else {
            for (u32 n = 1 + rng.Below(3); n != 0; --n) {
                const u32 what = rng.Below(100);
                if (what < 70) {
                    ChangeRegisters(*active, rng);
                    ++context_changes;
                } else if (what < 75) {
                    active = active == &regs ? other_owner.get() : &regs;
                    ++file_switches;
                } else if (what < 90) {
                    if (rng.Percent(25)) {
                        shapes[rng.Below(4)] = NewStageOutputs(rng);
                    }
                    stages = shapes[rng.Below(4)];
                } else if (what < 95) {
                    mixed.amd = rng.Percent(50);
                    mixed.nv = rng.Percent(50);
                } else {
                    const u32 next = (current + 1 + rng.Below(2)) % 3;
                    // Never the key the memo serves: only its refreshes write that one.
                    if (next != served && rng.Percent(50)) {
                        // Bytes the memo never stored into the key it is about to serve.
                        u8* bytes = reinterpret_cast<u8*>(&keys[next]);
                        for (size_t b = 0; b < KeySize; ++b) {
                            bytes[b] = static_cast<u8>(rng.Next());
                        }
                        ++overwritten;
                    }
                    current = next;
                    ++switches;
                }
            }
        }
        const bool fail = rng.Percent(3);
        failed += fail ? 1 : 0;
        const AmdGpu::Regs& live = *active;

        const bool expected = KeyReference::Refresh(want, live, mixed, stages, fail, stats);
        const ColorBytes colours = KeyReference::FillColorBuffers(live);

        // The colour-buffer descriptions are the draw's while its stages are refreshed.
        bool colours_seen = true;
        const bool kept_ok = draws_key.Refresh(
            live, mixed,
            [&](GraphicsStageEntries& entries) {
                colours_seen = SameColorBuffers(colours, draws_key.ColorBuffers());
                return SetStageEntries(entries, stages, fail, rng);
            },
            &context_changes);
        const bool moved_ok = RefreshGraphicsKey(
            keys[current], live, mixed, memo,
            [&](GraphicsStageEntries& entries) { return SetStageEntries(entries, stages, fail, rng); });
        served = current;
        std::array<Shader::PsColorBuffer, 8> filled;
        FillColorBuffers(live, filled);

        ASSERT_TRUE(colours_seen) << "draw " << draw << ": colour buffers during the stage refresh";
        ASSERT_TRUE(SameColorBuffers(colours, filled)) << "draw " << draw << ": FillColorBuffers";
        ASSERT_EQ(kept_ok, expected) << "draw " << draw;
        ASSERT_EQ(moved_ok, expected) << "draw " << draw;
        if (!expected) {
            continue; // the key of a failed refresh is incomplete and not used
        }
        ASSERT_TRUE(SameBytes(want, draws_key.Get()))
            << "draw " << draw << ", the draws' key:" << Mismatch(want, draws_key.Get());
        if (kept_any && draws_key.Generation() == last_generation) {
            ASSERT_TRUE(SameBytes(last_kept, draws_key.Get()))
                << "draw " << draw << ": the key changed but its generation did not:"
                << Mismatch(last_kept, draws_key.Get());
            ++same_generation;
        }
        std::memcpy(last_kept.data(), &draws_key.Get(), KeySize);
        last_generation = draws_key.Generation();
        kept_any = true;
        ASSERT_TRUE(SameBytes(want, keys[current]))
            << "draw " << draw << ", key " << current << ":" << Mismatch(want, keys[current]);
    }

    // The run went down every road it is meant to.
    EXPECT_GT(failed, Draws / 50);
    EXPECT_GT(switches, Draws / 100);
    EXPECT_GT(file_switches, Draws / 100);
    EXPECT_GT(overwritten, Draws / 200);
    EXPECT_GT(unchanged, Draws / 4);
    // Draws that changed nothing keep the generation, so a memo keyed by it is hit.
    EXPECT_GT(same_generation, Draws / 20);
    EXPECT_GT(stats.live_attachments, Draws / 2);
    EXPECT_GT(stats.unwritten_attachments, Draws / 100);
    EXPECT_GT(stats.kept_blends, Draws / 100);
    EXPECT_GT(stats.refused_sample_mixes, Draws / 100);
    EXPECT_GT(stats.accepted_sample_mixes, Draws / 100);
    EXPECT_GT(stats.disabled_colour, Draws / 100);
}

} // namespace
} // namespace Vulkan